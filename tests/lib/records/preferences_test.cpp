/*
 * Checks how global preferences are read from XML, brought into range and written back, and when
 * time windows suspend work. Most tests send literal XML through parse(), which fills a
 * GLOBAL_PREFS, a GLOBAL_PREFS_MASK and a found flag. Values and mask bits are checked separately,
 * because a value can be stored while its bit stays unset. written() goes the other way and
 * returns the text, which is often compared whole, so element order and number format are pinned
 * too. The time window tests need no XML and work on plain hours or on a local time built with
 * mktime.
 */
#include "korvi/preferences.h"

#include "korvi/error_codes.h"
#include "lib/base/time_utils.h"
#include "tests/support/xml_doc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

using namespace korvi;

namespace {

// The return value is the parser's error code, 0 on success. The venue outcome and the mask come
// back through the reference arguments.
int parse(GLOBAL_PREFS& p, const std::string& text, const char* venue, bool& found,
          GLOBAL_PREFS_MASK& mask) {
    XML_DOC d(text, false);
    return p.parse(d.xp, venue, found, mask);
}

// A null mask selects the full writer, any other the subset writer, so both can be compared
// through one call.
std::string written(const GLOBAL_PREFS& p, const GLOBAL_PREFS_MASK* mask) {
    // Shared by all calls, but the return statement copies the text into a std::string first. Two
    // calls in one expression, as in the round-trip test, therefore do not overwrite each other's
    // result.
    static char buf[16384];
    MIOFILE out;
    out.init_buf_write(buf, sizeof(buf));
    if (mask) {
        p.write_subset(out, *mask);
    } else {
        p.write(out);
    }
    return buf;
}

// Settings stand before, inside and after the venue, so each position can be told apart: max_cpus
// is 3 outside and 5 inside, and idle_time_to_run comes only after the venue.
const char VENUES[] =
    "<global_preferences>\n"
    "   <max_cpus>3</max_cpus>\n"
    "   <disk_max_used_gb>20</disk_max_used_gb>\n"
    "   <source_project>http://p.example/</source_project>\n"
    "   <day_prefs><day_of_week>2</day_of_week><start_hour>1</start_hour>"
    "<end_hour>2</end_hour></day_prefs>\n"
    "   <venue name=\"home\">\n"
    "      <max_cpus>5</max_cpus>\n"
    "      <run_on_batteries/>\n"
    "   </venue>\n"
    "   <idle_time_to_run>9</idle_time_to_run>\n"
    "</global_preferences>\n";

}  // namespace

// With a matching venue, its contents alone decide the result: earlier values fall back to
// defaults, apart from source_project, and reading ends with the venue.
TEST(GlobalPrefs, MatchingVenueReplacesWhatCameBefore) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool found = false;
    ASSERT_EQ(parse(p, VENUES, "home", found, mask), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(p.max_cpus, 5);
    EXPECT_EQ(p.disk_max_used_gb, 1000);           // back to the default
    EXPECT_STREQ(p.source_project, "http://p.example/");  // kept across the venue
    EXPECT_FALSE(p.cpu_hours.week.days[2].in_use);  // discarded with the rest
    EXPECT_TRUE(p.run_on_batteries);
    EXPECT_FALSE(p.run_if_user_active);             // clear_bools inside the venue
    EXPECT_EQ(p.idle_time_to_run, 3);               // after the venue: not read
    EXPECT_TRUE(mask.max_cpus);
    EXPECT_TRUE(mask.run_on_batteries);
    // The 20 read before the venue had its own element, so this shows that the mask is reset along
    // with the values.
    EXPECT_FALSE(mask.disk_max_used_gb);
}

TEST(GlobalPrefs, OtherVenueIsSkipped) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    // Starts as true so that the check below proves parse() writes the flag even when no venue
    // matches.
    bool found = true;
    ASSERT_EQ(parse(p, VENUES, "work", found, mask), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(p.max_cpus, 3);
    EXPECT_EQ(p.disk_max_used_gb, 20);
    EXPECT_EQ(p.idle_time_to_run, 9);
    // The element occurs only in the skipped home venue. False is what an absent boolean gives on
    // reading, although defaults() would make this one true.
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_TRUE(p.cpu_hours.week.days[2].in_use);
    EXPECT_TRUE(mask.idle_time_to_run);

    // With no host venue, a venue without a name is the matching one.
    ASSERT_EQ(parse(p,
                    "<global_preferences><max_cpus>3</max_cpus><venue><max_cpus>4</max_cpus>"
                    "</venue><max_cpus>8</max_cpus></global_preferences>",
                    "", found, mask),
              0);
    EXPECT_TRUE(found);
    // The three candidates differ: 3 precedes the venue, 4 is inside it and 8 follows it. Only
    // reading the venue and then stopping gives 4.
    EXPECT_EQ(p.max_cpus, 4);
}

TEST(GlobalPrefs, RangeRules) {
    // The pointer to member lets one loop check a different double field for each row. mask_set
    // tells whether the element should leave a bit in the mask.
    struct CASE {
        const char* element;
        double GLOBAL_PREFS::*field;
        double want;
        bool mask_set;
    };
    // Out-of-range input is not treated alike. A cpu_usage_limit of 0 or 150 becomes 100 and sets
    // no bit, while max_ncpus_pct is clamped to 0..100 and does set one. The RAM and VM
    // percentages are stored as fractions, so 40 becomes 0.4, but 0 means 1.0 for busy RAM and
    // stays 0 for VM. A disk_max_used_pct of -5 is kept as it is.
    const CASE cases[] = {
        {"<cpu_usage_limit>0</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100, false},
        {"<cpu_usage_limit>150</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 100, false},
        {"<cpu_usage_limit>40</cpu_usage_limit>", &GLOBAL_PREFS::cpu_usage_limit, 40, true},
        {"<max_ncpus_pct>150</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 100, true},
        {"<max_ncpus_pct>-3</max_ncpus_pct>", &GLOBAL_PREFS::max_ncpus_pct, 0, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>",
         &GLOBAL_PREFS::ram_max_used_busy_fraction, 1.0, true},
        {"<ram_max_used_idle_pct>40</ram_max_used_idle_pct>",
         &GLOBAL_PREFS::ram_max_used_idle_fraction, 0.4, true},
        {"<vm_max_used_pct>0</vm_max_used_pct>", &GLOBAL_PREFS::vm_max_used_fraction, 0, true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60, true},
        {"<work_buf_min_days>-1</work_buf_min_days>", &GLOBAL_PREFS::work_buf_min_days, 0, true},
        {"<disk_interval>-1</disk_interval>", &GLOBAL_PREFS::disk_interval, 0, true},
        {"<max_bytes_sec_down>-1</max_bytes_sec_down>", &GLOBAL_PREFS::max_bytes_sec_down, 0,
         true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", &GLOBAL_PREFS::daily_xfer_limit_mb, 0,
         false},
        {"<disk_max_used_pct>-5</disk_max_used_pct>", &GLOBAL_PREFS::disk_max_used_pct, -5, true},
    };
    for (const CASE& c : cases) {
        // New objects for each row, so a value or bit left by an earlier row cannot satisfy a
        // later one.
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        bool found;
        ASSERT_EQ(parse(p, std::string("<global_preferences>") + c.element +
                               "</global_preferences>",
                        "", found, mask),
                  0);
        EXPECT_DOUBLE_EQ(p.*c.field, c.want) << c.element;
        // Asking for any bit at all is precise enough here, because each input holds a single
        // element.
        EXPECT_EQ(mask.are_prefs_set(), c.mask_set) << c.element;
    }

    // Two elements share this input, so their bits are checked by name. Both negatives become 0,
    // but only max_cpus is marked as set; are_prefs_set() could not show that difference.
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool found;
    ASSERT_EQ(parse(p,
                    "<global_preferences><max_cpus>-2</max_cpus><daily_xfer_period_days>-1"
                    "</daily_xfer_period_days></global_preferences>",
                    "", found, mask),
              0);
    EXPECT_EQ(p.max_cpus, 0);
    EXPECT_TRUE(mask.max_cpus);
    EXPECT_EQ(p.daily_xfer_period_days, 0);
    EXPECT_FALSE(mask.daily_xfer_period_days);
}

// An empty document and defaults() leave booleans in different states. Reading turns absent ones
// off, except network_wifi_only, which ends up true; defaults() gives the opposite for that flag,
// run_on_batteries, run_if_user_active and confirm_before_connecting. Changing a boolean default
// therefore does not change what a document without that element yields.
TEST(GlobalPrefs, ClearBoolsVersusDefaults) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool found;
    ASSERT_EQ(parse(p, "<global_preferences>\n</global_preferences>\n", "", found, mask), 0);
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_FALSE(p.run_if_user_active);
    EXPECT_FALSE(p.leave_apps_in_memory);
    EXPECT_FALSE(p.confirm_before_connecting);
    EXPECT_FALSE(p.hangup_if_dialed);
    EXPECT_FALSE(p.dont_verify_images);
    EXPECT_TRUE(p.network_wifi_only);
    EXPECT_FALSE(p.run_gpu_if_user_active);
    EXPECT_FALSE(mask.are_prefs_set());

    GLOBAL_PREFS d;
    // Set beforehand so that defaults() has to reset it actively; otherwise the false below could
    // be just the initial value.
    d.run_gpu_if_user_active = true;
    d.defaults();
    EXPECT_TRUE(d.run_on_batteries);
    EXPECT_TRUE(d.run_if_user_active);
    EXPECT_TRUE(d.confirm_before_connecting);
    EXPECT_FALSE(d.network_wifi_only);
    EXPECT_FALSE(d.run_gpu_if_user_active);
    EXPECT_EQ(d.suspend_cpu_usage, 25);
    EXPECT_EQ(d.disk_min_free_gb, 0.1);
    EXPECT_EQ(d.vm_max_used_fraction, 0.75);
}

TEST(GlobalPrefs, FutureModTimeBecomesNow) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool found;
    // Taken before parsing, so the replaced time can be bracketed between two clock readings
    // instead of compared with an exact value.
    double before = dtime();
    ASSERT_EQ(parse(p, "<global_preferences><mod_time>4000000000</mod_time></global_preferences>",
                    "", found, mask),
              0);
    EXPECT_GE(p.mod_time, before);
    EXPECT_LE(p.mod_time, dtime());
    ASSERT_EQ(parse(p, "<global_preferences><mod_time>1000</mod_time></global_preferences>", "",
                    found, mask),
              0);
    // A time in the past is kept unchanged, so only later times are replaced by the clock.
    EXPECT_EQ(p.mod_time, 1000);
}

// Four blocks cover the cases: day 3 with an unknown tag, one with no day, one with day 9, and day
// 4 with network hours only. The second and third are dropped without making parse() fail.
TEST(GlobalPrefs, DayPrefs) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool found;
    // Capturing must begin before parse() runs. The exact comparison afterwards also shows that
    // the two dropped blocks print nothing.
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse(p,
                    "<global_preferences>\n"
                    "<day_prefs><day_of_week>3</day_of_week><end_hour>5</end_hour>"
                    "<odd>x</odd></day_prefs>\n"
                    "<day_prefs><net_start_hour>1</net_start_hour></day_prefs>\n"
                    "<day_prefs><day_of_week>9</day_of_week><start_hour>1</start_hour>"
                    "</day_prefs>\n"
                    "<day_prefs><day_of_week>4</day_of_week><net_end_hour>7</net_end_hour>"
                    "</day_prefs>\n"
                    "<max_cpus>2</max_cpus>\n"
                    "</global_preferences>\n",
                    "", found, mask),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<odd>' in GLOBAL_PREFS::parse_day; skipping\n");
    EXPECT_TRUE(p.cpu_hours.week.days[3].in_use);
    // Only end_hour was given, so the missing start counts as 0 and the day's window is 0 to 5.
    EXPECT_EQ(p.cpu_hours.week.days[3].start_hour, 0);
    EXPECT_EQ(p.cpu_hours.week.days[3].end_hour, 5);
    // Processor and network hours are tracked separately: a day entry with only one kind leaves
    // the other unused, and the writer below emits only the kind in use.
    EXPECT_FALSE(p.net_hours.week.days[3].in_use);
    EXPECT_TRUE(p.net_hours.week.days[4].in_use);
    EXPECT_FALSE(p.cpu_hours.week.days[4].in_use);
    EXPECT_EQ(p.max_cpus, 2);  // a dropped day_prefs does not stop the reading

    MIOFILE out;
    char buf[1024];
    out.init_buf_write(buf, sizeof(buf));
    p.write_day_prefs(out);
    EXPECT_STREQ(buf,
                 "   <day_prefs>\n      <day_of_week>3</day_of_week>\n"
                 "      <start_hour>0.00</start_hour>\n      <end_hour>5.00</end_hour>\n"
                 "   </day_prefs>\n"
                 "   <day_prefs>\n      <day_of_week>4</day_of_week>\n"
                 "      <net_start_hour>0.00</net_start_hour>\n"
                 "      <net_end_hour>7.00</net_end_hour>\n   </day_prefs>\n");

    // With no day in use nothing is written, so the empty result relies on init_buf_write clearing
    // the text left in buf by the previous write.
    GLOBAL_PREFS none;
    out.init_buf_write(buf, sizeof(buf));
    none.write_day_prefs(out);
    EXPECT_STREQ(buf, "");
}

TEST(GlobalPrefs, TruncatedInputAndFiles) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    bool found;
    EXPECT_EQ(parse(p, "<global_preferences><max_cpus>7</max_cpus>", "", found, mask),
              ERR_XML_PARSE);
    // Values read before the input broke off stay in place. parse() does not roll back, so a
    // caller that needs the old settings after an error must keep its own copy.
    EXPECT_EQ(p.max_cpus, 7);
    EXPECT_EQ(parse(p, "<global_preferences><day_prefs><day_of_week>1</day_of_week>", "", found,
                    mask),
              ERR_XML_PARSE);

    EXPECT_EQ(p.parse_file("/nonexistent/dir/prefs.xml", "", found), ERR_FOPEN);
    // mkstemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/prefs_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "<global_preferences><max_cpus>11</max_cpus></global_preferences>\n";
    // The terminating null is left out, so the file holds only the XML text.
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    close(fd);
    EXPECT_EQ(p.parse_file(path, "", found), 0);
    EXPECT_EQ(p.max_cpus, 11);
    unlink(path);
}

TEST(GlobalPrefs, WriteSubsetFollowsTheMask) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    // With no bit set even the enclosing global_preferences element is left out.
    EXPECT_EQ(written(p, &mask), "");

    p.max_cpus = 4;
    p.ram_max_used_busy_fraction = 0.25;
    p.cpu_hours.week.set(0, 1, 2);
    mask.max_cpus = true;
    // The mask bit is named for the percentage while the preference holds a fraction, so 0.25 is
    // written as 25.000000.
    mask.ram_max_used_busy_pct = true;
    mask.run_on_batteries = true;
    // Elements follow the writer's own order, not the order in which bits were set:
    // run_on_batteries was set last but comes first. The day entry appears although none of the
    // three bits set here is named for it.
    EXPECT_EQ(written(p, &mask),
              "<global_preferences>\n"
              "   <run_on_batteries>1</run_on_batteries>\n"
              "   <max_cpus>4</max_cpus>\n"
              "   <ram_max_used_busy_pct>25.000000</ram_max_used_busy_pct>\n"
              "   <day_prefs>\n      <day_of_week>0</day_of_week>\n"
              "      <start_hour>1.00</start_hour>\n      <end_hour>2.00</end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n");

    // The full writer leaves max_cpus out when it is 0.
    EXPECT_NE(written(p, nullptr).find("   <max_cpus>4</max_cpus>\n   <day_prefs>"),
              std::string::npos);
    // Searching for the bare name also rules out an element written with the value 0.
    p.max_cpus = 0;
    EXPECT_EQ(written(p, nullptr).find("max_cpus"), std::string::npos);
}

TEST(GlobalPrefs, WriteThenParseKeepsEveryWrittenValue) {
    GLOBAL_PREFS p;
    p.max_cpus = 3;
    p.cpu_usage_limit = 55;
    p.vm_max_used_fraction = 0.5;
    p.network_wifi_only = true;
    p.run_gpu_if_user_active = true;
    p.net_hours.start_hour = 23;
    // Day hours are written with two decimals, so 3.5 and 4.25 survive the trip exactly. A value
    // with finer digits would be rounded.
    p.net_hours.week.set(5, 3.5, 4.25);
    GLOBAL_PREFS q;
    GLOBAL_PREFS_MASK mask;
    bool found;
    ASSERT_EQ(parse(q, written(p, nullptr), "", found, mask), 0);
    EXPECT_EQ(written(q, nullptr), written(p, nullptr));
    // Comparing the two texts cannot reveal a field the writer leaves out, since it would be
    // absent from both. These direct checks cover that gap for two fields.
    EXPECT_EQ(q.max_cpus, 3);
    EXPECT_TRUE(q.network_wifi_only);
}

TEST(GlobalPrefsMask, SetAllAndQueries) {
    GLOBAL_PREFS_MASK m;
    EXPECT_FALSE(m.are_prefs_set());
    m.set_all();
    EXPECT_TRUE(m.are_prefs_set());
    // set_all() leaves this one bit out, so code that wants it must set it explicitly.
    EXPECT_FALSE(m.suspend_cpu_usage);
    EXPECT_TRUE(m.work_buf_min_days);
    m.clear();
    m.disk_interval = true;
    EXPECT_TRUE(m.are_prefs_set());
    // disk_interval counts as a set preference but not as a simple one, whereas net_start_hour
    // below counts as both.
    EXPECT_FALSE(m.are_simple_prefs_set());
    m.net_start_hour = true;
    EXPECT_TRUE(m.are_simple_prefs_set());
}

TEST(TimeSpan, WindowsAndModes) {
    struct CASE {
        double start, end, hour;
        bool suspended;
    };
    // A window with start after end runs across midnight: 22 to 6 allows 23.5 and 5.9, and
    // suspends from exactly 6.0 until 22.0. An ordinary window includes its end, so 8 to 17 still
    // allows 17.0 and suspends at 17.01. Equal hours never suspend, and 24 to 0 suspends even at
    // noon.
    const CASE cases[] = {
        {22, 6, 23.5, false}, {22, 6, 5.9, false},  {22, 6, 6.0, true},  {22, 6, 21.99, true},
        {22, 6, 22.0, false}, {8, 17, 8.0, false},  {8, 17, 17.0, false}, {8, 17, 17.01, true},
        {8, 17, 7.99, true},  {5, 5, 3, false},     {0, 24, 12, false},  {24, 0, 12, true},
    };
    for (const CASE& c : cases) {
        TIME_SPAN s;
        s.start_hour = c.start;
        s.end_hour = c.end;
        EXPECT_EQ(s.suspended(c.hour), c.suspended) << c.start << "-" << c.end << " at " << c.hour;
    }
    struct MODE_CASE {
        double start, end;
        int mode;
    };
    // Equal hours count as always, like 0 to 24. A start of 24 is not enough for SPAN_NEVER: 24 to
    // 5 is still an ordinary window.
    const MODE_CASE modes[] = {
        {0, 24, SPAN_ALWAYS}, {5, 5, SPAN_ALWAYS}, {24, 0, SPAN_NEVER},
        {24, 5, SPAN_BETWEEN}, {8, 17, SPAN_BETWEEN},
    };
    for (const MODE_CASE& m : modes) {
        TIME_SPAN s;
        s.start_hour = m.start;
        s.end_hour = m.end;
        EXPECT_EQ(s.mode(), m.mode) << m.start << "-" << m.end;
    }
}

TEST(TimePrefs, WeekdayEntryReplacesTheDailyWindow) {
    // Monday 21 December 2026, 10:30 local time.
    struct tm tm = {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 21;
    tm.tm_hour = 10;
    tm.tm_min = 30;
    // A negative value makes mktime work out whether daylight saving time applies, so 10:30 is
    // right in whatever time zone the test runs.
    tm.tm_isdst = -1;
    double monday = static_cast<double>(mktime(&tm));
    // mktime fills in the weekday, counted from Sunday as 0. The week entries use the same
    // numbering, so set(1, ...) below must mean this day.
    ASSERT_EQ(tm.tm_wday, 1);

    TIME_PREFS t;
    EXPECT_FALSE(t.suspended(monday));
    t.start_hour = 22;
    t.end_hour = 6;
    // 10:30 lies outside the daily window of 22 to 6.
    EXPECT_TRUE(t.suspended(monday));
    t.week.set(1, 10, 11);
    // The Monday entry is used instead of the daily window, not in addition to it; otherwise 10:30
    // would still be suspended.
    EXPECT_FALSE(t.suspended(monday));
    EXPECT_TRUE(t.suspended(monday + 3600));  // 11:30
    t.week.set(9, 0, 1);                      // ignored
    t.week.unset(1);
    // Removing the entry brings the daily window back into force.
    EXPECT_TRUE(t.suspended(monday));
    t.clear();
    // The weekday entry is already gone, so this shows that clear() also drops the 22 to 6 window.
    EXPECT_FALSE(t.suspended(monday));
}

TEST(GlobalPrefs, WriteSubsetOfEveryBitKeepsItsOrderAndFormat) {
    GLOBAL_PREFS p;
    p.max_cpus = 6;
    p.daily_xfer_period_days = 2;
    p.cpu_hours.start_hour = 7.5;
    p.net_hours.end_hour = 21;
    p.network_wifi_only = true;
    GLOBAL_PREFS_MASK mask;
    mask.set_all();
    // Needed because set_all() does not include this bit.
    mask.suspend_cpu_usage = true;
    // Pins the complete order and the formats: booleans as 0 or 1, max_cpus and
    // daily_xfer_period_days as whole numbers, the rest with six decimals. Fractions appear as
    // percentages, so 0.75 becomes 75.000000. start_hour comes from cpu_hours and net_end_hour
    // from net_hours.
    EXPECT_EQ(written(p, &mask),
              "<global_preferences>\n"
              "   <run_on_batteries>1</run_on_batteries>\n"
              "   <run_if_user_active>1</run_if_user_active>\n"
              "   <run_gpu_if_user_active>0</run_gpu_if_user_active>\n"
              "   <idle_time_to_run>3.000000</idle_time_to_run>\n"
              "   <suspend_if_no_recent_input>0.000000</suspend_if_no_recent_input>\n"
              "   <suspend_cpu_usage>25.000000</suspend_cpu_usage>\n"
              "   <start_hour>7.500000</start_hour>\n"
              "   <end_hour>0.000000</end_hour>\n"
              "   <net_start_hour>0.000000</net_start_hour>\n"
              "   <net_end_hour>21.000000</net_end_hour>\n"
              "   <leave_apps_in_memory>0</leave_apps_in_memory>\n"
              "   <battery_charge_min_pct>95.000000</battery_charge_min_pct>\n"
              "   <battery_max_temperature>45.000000</battery_max_temperature>\n"
              "   <confirm_before_connecting>1</confirm_before_connecting>\n"
              "   <hangup_if_dialed>0</hangup_if_dialed>\n"
              "   <dont_verify_images>0</dont_verify_images>\n"
              "   <work_buf_min_days>0.100000</work_buf_min_days>\n"
              "   <work_buf_additional_days>0.500000</work_buf_additional_days>\n"
              "   <max_ncpus_pct>0.000000</max_ncpus_pct>\n"
              "   <max_cpus>6</max_cpus>\n"
              "   <cpu_scheduling_period_minutes>60.000000</cpu_scheduling_period_minutes>\n"
              "   <disk_interval>60.000000</disk_interval>\n"
              "   <disk_max_used_gb>1000.000000</disk_max_used_gb>\n"
              "   <disk_max_used_pct>90.000000</disk_max_used_pct>\n"
              "   <disk_min_free_gb>0.100000</disk_min_free_gb>\n"
              "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
              "   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"
              "   <ram_max_used_idle_pct>90.000000</ram_max_used_idle_pct>\n"
              "   <max_bytes_sec_up>0.000000</max_bytes_sec_up>\n"
              "   <max_bytes_sec_down>0.000000</max_bytes_sec_down>\n"
              "   <cpu_usage_limit>100.000000</cpu_usage_limit>\n"
              "   <daily_xfer_limit_mb>0.000000</daily_xfer_limit_mb>\n"
              "   <daily_xfer_period_days>2</daily_xfer_period_days>\n"
              "   <network_wifi_only>1</network_wifi_only>\n"
              "</global_preferences>\n");

    // Reading it back sets the same bits, but for network_wifi_only, which reading never masks.
    GLOBAL_PREFS q;
    GLOBAL_PREFS_MASK read_mask;
    bool found;
    ASSERT_EQ(parse(q, written(p, &mask), "", found, read_mask), 0);
    EXPECT_TRUE(q.network_wifi_only);
    EXPECT_FALSE(read_mask.network_wifi_only);
    // The bit is removed from the original mask so that both sides omit the element. Comparing the
    // texts then compares the masks as well, since a lost or extra bit would show as a lost or
    // extra line.
    mask.network_wifi_only = false;
    EXPECT_EQ(written(q, &read_mask), written(p, &mask));
}

// The empty venue name makes this strict. A tag wrongly taken for a nameless venue would count as
// the matching one and turn found true.
TEST(GlobalPrefs, OnlyTheVenueElementOpensAVenue) {
    // A stray end tag or a tag that merely contains the word must not hide what follows.
    const char* inputs[] = {
        "<global_preferences></venue><max_cpus>4</max_cpus></global_preferences>",
        "<global_preferences><venue_note>x</venue_note><max_cpus>4</max_cpus>"
        "</global_preferences>",
    };
    for (const char* input : inputs) {
        GLOBAL_PREFS p;
        GLOBAL_PREFS_MASK mask;
        bool found = true;
        ASSERT_EQ(parse(p, input, "", found, mask), 0) << input;
        EXPECT_EQ(p.max_cpus, 4) << input;
        EXPECT_FALSE(found) << input;
    }
}
