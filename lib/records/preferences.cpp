/*
 * Holds the computing preferences: their defaults, their reading and writing as XML, and the hour
 * windows that decide when activity is suspended. The table MASKED_PREFERENCES drives defaults,
 * parse_masked_preference and write_subset, while write lists its elements by hand. Reading
 * through parse starts from a reset record and then hands over to parse_override, which changes
 * just what the input mentions and notes it in a GLOBAL_PREFS_MASK. That mask later tells
 * write_subset what to emit. A venue section matching the host's venue replaces the general
 * preferences instead of adding to them.
 */
#include "korvi/preferences.h"

#include "korvi/error_codes.h"
#include "lib/base/time_utils.h"
#include "lib/xml/xml_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include "lib/xml/miofile.h"
#include "lib/xml/parse.h"

using namespace korvi;

namespace {

using MASK_FLAG = bool GLOBAL_PREFS_MASK::*;

// Every flag of the mask, in bit order.
constexpr MASK_FLAG ALL_FLAGS[] = {
    &GLOBAL_PREFS_MASK::battery_charge_min_pct,
    &GLOBAL_PREFS_MASK::battery_max_temperature,
    &GLOBAL_PREFS_MASK::confirm_before_connecting,
    &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes,
    &GLOBAL_PREFS_MASK::cpu_usage_limit,
    &GLOBAL_PREFS_MASK::daily_xfer_limit_mb,
    &GLOBAL_PREFS_MASK::daily_xfer_period_days,
    &GLOBAL_PREFS_MASK::disk_interval,
    &GLOBAL_PREFS_MASK::disk_max_used_gb,
    &GLOBAL_PREFS_MASK::disk_max_used_pct,
    &GLOBAL_PREFS_MASK::disk_min_free_gb,
    &GLOBAL_PREFS_MASK::dont_verify_images,
    &GLOBAL_PREFS_MASK::end_hour,
    &GLOBAL_PREFS_MASK::hangup_if_dialed,
    &GLOBAL_PREFS_MASK::idle_time_to_run,
    &GLOBAL_PREFS_MASK::leave_apps_in_memory,
    &GLOBAL_PREFS_MASK::max_bytes_sec_down,
    &GLOBAL_PREFS_MASK::max_bytes_sec_up,
    &GLOBAL_PREFS_MASK::max_cpus,
    &GLOBAL_PREFS_MASK::max_ncpus_pct,
    &GLOBAL_PREFS_MASK::net_end_hour,
    &GLOBAL_PREFS_MASK::net_start_hour,
    &GLOBAL_PREFS_MASK::network_wifi_only,
    &GLOBAL_PREFS_MASK::ram_max_used_busy_pct,
    &GLOBAL_PREFS_MASK::ram_max_used_idle_pct,
    &GLOBAL_PREFS_MASK::run_if_user_active,
    &GLOBAL_PREFS_MASK::run_gpu_if_user_active,
    &GLOBAL_PREFS_MASK::run_on_batteries,
    &GLOBAL_PREFS_MASK::start_hour,
    &GLOBAL_PREFS_MASK::suspend_cpu_usage,
    &GLOBAL_PREFS_MASK::suspend_if_no_recent_input,
    &GLOBAL_PREFS_MASK::vm_max_used_pct,
    &GLOBAL_PREFS_MASK::work_buf_additional_days,
    &GLOBAL_PREFS_MASK::work_buf_min_days,
};
// This checks the length of the list, not its contents: a flag added to the mask but not listed
// still compiles, and clear, set_all and are_prefs_set would pass over it.
static_assert(sizeof(ALL_FLAGS) / sizeof(ALL_FLAGS[0]) == 34, "one entry per mask bit");

// The ones a simple settings view shows.
constexpr MASK_FLAG SIMPLE_FLAGS[] = {
    &GLOBAL_PREFS_MASK::cpu_usage_limit,  &GLOBAL_PREFS_MASK::disk_max_used_gb,
    &GLOBAL_PREFS_MASK::end_hour,         &GLOBAL_PREFS_MASK::idle_time_to_run,
    &GLOBAL_PREFS_MASK::net_end_hour,     &GLOBAL_PREFS_MASK::net_start_hour,
    &GLOBAL_PREFS_MASK::run_if_user_active, &GLOBAL_PREFS_MASK::run_on_batteries,
    &GLOBAL_PREFS_MASK::start_hour,
};

// The preferences that carry a mask bit, one row each, in the order write_subset writes them,
// with the value each has by default. Reading tries them in any order: their tags differ.
enum PREF_KIND { PREF_REAL, PREF_FLAG, PREF_WHOLE };

// What reading does with a value before storing it.
enum PREF_RULE {
    // Percentages and amounts under this rule are stored without a range check, so code that uses
    // them cannot assume one.
    AS_READ,
    NOT_NEGATIVE,            // a negative value becomes 0
    CLAMPED_TO_PERCENT,      // clamped to 0..100
    PERIOD_OR_HOUR,          // below 0.0001 becomes 60 (minutes)
    PERCENT_AS_FRACTION,     // stored divided by 100
    ZERO_PERCENT_IS_ALL,     // 0 counts as 100, then stored divided by 100
    TAKEN_IF_PERCENT,        // taken only above 0 and at most 100, else ignored
    TAKEN_IF_NOT_NEGATIVE,   // taken only at 0 or above, else ignored
    READ_WITHOUT_MASK,       // stored as read, but reading leaves its mask bit alone
};

// Which member pointers are set depends on kind: flag for PREF_FLAG, whole for PREF_WHOLE, and for
// PREF_REAL either real alone or hours together with bound. The others are null and must not be
// followed, so test kind first, and for a real go through real_field.
struct MASKED_PREFERENCE {
    const char* tag;
    MASK_FLAG mask;
    PREF_KIND kind;
    PREF_RULE rule;
    double GLOBAL_PREFS::*real;    // PREF_REAL outside the hour windows
    TIME_PREFS GLOBAL_PREFS::*hours;  // PREF_REAL of an hour window, with `bound`
    double TIME_SPAN::*bound;
    bool GLOBAL_PREFS::*flag;      // PREF_FLAG
    int GLOBAL_PREFS::*whole;      // PREF_WHOLE
    double by_default;             // as stored; a flag's is 0 or 1; none for an hour window
};

// These small builders fill in the unused pointers with null, so that a table row cannot name a
// field that disagrees with its kind.
constexpr MASKED_PREFERENCE real(const char* tag, MASK_FLAG mask, double GLOBAL_PREFS::*field,
                                 double by_default, PREF_RULE rule = AS_READ) {
    return {tag, mask, PREF_REAL, rule, field, nullptr, nullptr, nullptr, nullptr, by_default};
}
// The default of 0 is a filler. With real left null, defaults skips the row and clears the whole
// window instead.
constexpr MASKED_PREFERENCE hour(const char* tag, MASK_FLAG mask, TIME_PREFS GLOBAL_PREFS::*hours,
                                 double TIME_SPAN::*bound) {
    return {tag, mask, PREF_REAL, AS_READ, nullptr, hours, bound, nullptr, nullptr, 0};
}
constexpr MASKED_PREFERENCE flag(const char* tag, MASK_FLAG mask, bool GLOBAL_PREFS::*field,
                                 bool by_default, PREF_RULE rule = AS_READ) {
    return {tag, mask, PREF_FLAG, rule, nullptr, nullptr, nullptr, field, nullptr,
            by_default ? 1.0 : 0.0};
}
// The rule has no default argument here, so each whole-number row has to state how negative input
// is treated.
constexpr MASKED_PREFERENCE whole(const char* tag, MASK_FLAG mask, int GLOBAL_PREFS::*field,
                                  int by_default, PREF_RULE rule) {
    return {tag, mask, PREF_WHOLE, rule, nullptr, nullptr, nullptr, nullptr, field,
            static_cast<double>(by_default)};
}

using MASK = GLOBAL_PREFS_MASK;
using PREFS = GLOBAL_PREFS;
// A new preference needs a row here, a mask flag in ALL_FLAGS and, if the full output should carry
// it, a line in write. Defaults are in stored units: vm_max_used_pct has 0.75 here but reads and
// writes as 75. A flag whose default is true also needs a line in clear_bools if its absence from
// a file is to mean false.
constexpr MASKED_PREFERENCE MASKED_PREFERENCES[] = {
    flag("run_on_batteries", &MASK::run_on_batteries, &PREFS::run_on_batteries, true),
    flag("run_if_user_active", &MASK::run_if_user_active, &PREFS::run_if_user_active, true),
    flag("run_gpu_if_user_active", &MASK::run_gpu_if_user_active,
         &PREFS::run_gpu_if_user_active, false),
    real("idle_time_to_run", &MASK::idle_time_to_run, &PREFS::idle_time_to_run, 3),
    real("suspend_if_no_recent_input", &MASK::suspend_if_no_recent_input,
         &PREFS::suspend_if_no_recent_input, 0),
    real("suspend_cpu_usage", &MASK::suspend_cpu_usage, &PREFS::suspend_cpu_usage, 25),
    hour("start_hour", &MASK::start_hour, &PREFS::cpu_hours, &TIME_SPAN::start_hour),
    hour("end_hour", &MASK::end_hour, &PREFS::cpu_hours, &TIME_SPAN::end_hour),
    hour("net_start_hour", &MASK::net_start_hour, &PREFS::net_hours, &TIME_SPAN::start_hour),
    hour("net_end_hour", &MASK::net_end_hour, &PREFS::net_hours, &TIME_SPAN::end_hour),
    flag("leave_apps_in_memory", &MASK::leave_apps_in_memory, &PREFS::leave_apps_in_memory, false),
    real("battery_charge_min_pct", &MASK::battery_charge_min_pct,
         &PREFS::battery_charge_min_pct, 95),
    real("battery_max_temperature", &MASK::battery_max_temperature,
         &PREFS::battery_max_temperature, 45),
    flag("confirm_before_connecting", &MASK::confirm_before_connecting,
         &PREFS::confirm_before_connecting, true),
    flag("hangup_if_dialed", &MASK::hangup_if_dialed, &PREFS::hangup_if_dialed, false),
    flag("dont_verify_images", &MASK::dont_verify_images, &PREFS::dont_verify_images, false),
    real("work_buf_min_days", &MASK::work_buf_min_days,
         &PREFS::work_buf_min_days, 0.1, NOT_NEGATIVE),
    real("work_buf_additional_days", &MASK::work_buf_additional_days,
         &PREFS::work_buf_additional_days, 0.5, NOT_NEGATIVE),
    real("max_ncpus_pct", &MASK::max_ncpus_pct, &PREFS::max_ncpus_pct, 0, CLAMPED_TO_PERCENT),
    whole("max_cpus", &MASK::max_cpus, &PREFS::max_cpus, 0, NOT_NEGATIVE),
    real("cpu_scheduling_period_minutes", &MASK::cpu_scheduling_period_minutes,
         &PREFS::cpu_scheduling_period_minutes, 60, PERIOD_OR_HOUR),
    real("disk_interval", &MASK::disk_interval, &PREFS::disk_interval, 60, NOT_NEGATIVE),
    real("disk_max_used_gb", &MASK::disk_max_used_gb, &PREFS::disk_max_used_gb, 1000),
    real("disk_max_used_pct", &MASK::disk_max_used_pct, &PREFS::disk_max_used_pct, 90),
    real("disk_min_free_gb", &MASK::disk_min_free_gb, &PREFS::disk_min_free_gb, 0.1),
    real("vm_max_used_pct", &MASK::vm_max_used_pct,
         &PREFS::vm_max_used_fraction, 0.75, PERCENT_AS_FRACTION),
    real("ram_max_used_busy_pct", &MASK::ram_max_used_busy_pct,
         &PREFS::ram_max_used_busy_fraction, 0.5, ZERO_PERCENT_IS_ALL),
    real("ram_max_used_idle_pct", &MASK::ram_max_used_idle_pct,
         &PREFS::ram_max_used_idle_fraction, 0.9, ZERO_PERCENT_IS_ALL),
    real("max_bytes_sec_up", &MASK::max_bytes_sec_up, &PREFS::max_bytes_sec_up, 0, NOT_NEGATIVE),
    real("max_bytes_sec_down", &MASK::max_bytes_sec_down,
         &PREFS::max_bytes_sec_down, 0, NOT_NEGATIVE),
    real("cpu_usage_limit", &MASK::cpu_usage_limit, &PREFS::cpu_usage_limit, 100, TAKEN_IF_PERCENT),
    real("daily_xfer_limit_mb", &MASK::daily_xfer_limit_mb, &PREFS::daily_xfer_limit_mb, 0,
         TAKEN_IF_NOT_NEGATIVE),
    whole("daily_xfer_period_days", &MASK::daily_xfer_period_days,
          &PREFS::daily_xfer_period_days, 0, TAKEN_IF_NOT_NEGATIVE),
    flag("network_wifi_only", &MASK::network_wifi_only,
         &PREFS::network_wifi_only, false, READ_WITHOUT_MASK),
};

// Names the rules under which apply_rule divides by 100, so that write_subset can multiply back. A
// new rule that divides must be added here too, or a value would shrink a hundredfold with each
// write and read.
bool is_stored_as_fraction(PREF_RULE rule) {
    return rule == PERCENT_AS_FRACTION || rule == ZERO_PERCENT_IS_ALL;
}

// Applies `rule` to a value just read; false when the value is to be ignored.
bool apply_rule(PREF_RULE rule, double& value) {
    // The value is changed in place, in the units of the XML on entry and in stored units on
    // return.
    switch (rule) {
        case AS_READ:
        case READ_WITHOUT_MASK:
            return true;
        case NOT_NEGATIVE:
            if (value < 0) value = 0;
            return true;
        // So 150 is stored as 100 and -5 as 0.
        case CLAMPED_TO_PERCENT:
            if (value < 0) value = 0;
            if (value > 100) value = 100;
            return true;
        // Zero and negative input both land on 60, while a short period such as 0.5 is kept.
        case PERIOD_OR_HOUR:
            if (value < 0.0001) value = 60;
            return true;
        case ZERO_PERCENT_IS_ALL:
            // The zero test must precede the division: 0 becomes 100 and is stored as 1.0, while
            // 50 is stored as 0.5.
            if (!value) value = 100;
            value /= 100;
            return true;
        case PERCENT_AS_FRACTION:
            // Zero has no special meaning here and stays 0, unlike in the case above.
            value /= 100;
            return true;
        case TAKEN_IF_PERCENT:
            // For cpu_usage_limit, 100 is accepted, while 0 and 120 are refused and leave the
            // earlier limit standing.
            return value > 0 && value <= 100;
        case TAKEN_IF_NOT_NEGATIVE:
            // Zero is accepted here; -1 is refused and the earlier value stays, where NOT_NEGATIVE
            // would have stored 0.
            return value >= 0;
    }
    return true;
}

// Valid for PREF_REAL rows only, since in the others both hours and real are null. For an hour
// window the expression first picks the TIME_PREFS member of prefs and then the start or end
// inside it. Returning a reference lets parse_masked_preference assign through it.
double& real_field(GLOBAL_PREFS& prefs, const MASKED_PREFERENCE& pref) {
    return pref.hours ? prefs.*pref.hours.*pref.bound : prefs.*pref.real;
}
double real_field(const GLOBAL_PREFS& prefs, const MASKED_PREFERENCE& pref) {
    return pref.hours ? prefs.*pref.hours.*pref.bound : prefs.*pref.real;
}

// Reads the current element if it is one of the masked preferences: stores it by its rule and
// sets its mask bit. False when the element is none of them (or its value did not parse).
bool parse_masked_preference(GLOBAL_PREFS& prefs, XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    // Each row is offered the element in turn, and a row whose tag does not match simply passes it
    // on. The cost is one attempt per row, which is why the tags must be distinct.
    for (const MASKED_PREFERENCE& pref : MASKED_PREFERENCES) {
        // All three kinds pass through one double so that a single apply_rule serves them; an int
        // of 32 bits fits in a double exactly.
        double value;
        if (pref.kind == PREF_FLAG) {
            bool read;
            if (!xp.parse_bool(pref.tag, read)) continue;
            value = read;
        } else if (pref.kind == PREF_WHOLE) {
            int read;
            if (!xp.parse_int(pref.tag, read)) continue;
            value = read;
        } else if (!xp.parse_double(pref.tag, value)) {
            continue;
        }
        // Returning true for a refused value keeps parse_override from reporting a known element
        // as unexpected.
        if (!apply_rule(pref.rule, value)) return true;  // consumed; field and bit unchanged
        switch (pref.kind) {
            case PREF_FLAG: prefs.*pref.flag = value != 0; break;
            case PREF_WHOLE: prefs.*pref.whole = static_cast<int>(value); break;
            case PREF_REAL: real_field(prefs, pref) = value; break;
        }
        // Of the rows, network_wifi_only is the one exempted: reading it changes the field, but a
        // subset written with the resulting mask does not include it.
        if (pref.rule != READ_WITHOUT_MASK) mask.*pref.mask = true;
        return true;
    }
    return false;
}

}  // namespace

// ---- TIME_SPAN, WEEK_PREFS, TIME_PREFS

bool TIME_SPAN::suspended(double hour) const {
    double s = start_hour, e = end_hour;
    if (s == e) return false;
    if (s == 0 && e == 24) return false;
    if (s == 24 && e == 0) return true;
    // With a window of 9 to 17, 8.5 and 17.5 are suspended, while 9, 12 and 17 are not.
    if (s < e) return hour < s || hour > e;
    // With a window of 22 to 6, the suspended part is 6 up to but not including 22, so 23 and 3
    // are allowed.
    return e <= hour && hour < s;  // the window spans midnight
}

// Names the same cases that suspended tests: SPAN_ALWAYS goes with a window that never suspends,
// SPAN_NEVER with one that does so at every hour.
int TIME_SPAN::mode() const {
    if (start_hour == end_hour) return SPAN_ALWAYS;
    if (start_hour == 0 && end_hour == 24) return SPAN_ALWAYS;
    if (start_hour == 24 && end_hour == 0) return SPAN_NEVER;
    return SPAN_BETWEEN;
}

// Days run from 0 to 6 and are looked up by tm_wday, so 0 is Sunday. A day outside the range is
// ignored without a report, which also guards the array index.
void WEEK_PREFS::set(int day, double start, double end) {
    if (day < 0 || day > 6) return;
    days[day].in_use = true;
    days[day].start_hour = start;
    days[day].end_hour = end;
}

// A null span leaves the day as it was; it does not unset it. The span's own in_use is not
// consulted, so the day becomes active in any case.
void WEEK_PREFS::set(int day, TIME_SPAN* span) {
    if (!span) return;
    set(day, span->start_hour, span->end_hour);
}

void WEEK_PREFS::unset(int day) {
    if (day < 0 || day > 6) return;
    // The hours stay in place and merely stop counting, because TIME_PREFS::suspended looks at
    // in_use first.
    days[day].in_use = false;
}

void WEEK_PREFS::clear() {
    for (TIME_SPAN& d : days) d = TIME_SPAN();
}

// Equal ends stand for no restriction, so a cleared TIME_PREFS suspends nothing once the week is
// cleared as well.
void TIME_PREFS::clear() {
    start_hour = 0;
    end_hour = 0;
    week.clear();
}

// Takes a time in seconds since the epoch and judges it by the local clock. A day in use replaces
// the general window completely; the two are not combined. A window spanning midnight is applied
// within one calendar day: 22 to 6 set for Monday covers Monday's early and late hours, and
// Tuesday at 1 is judged by Tuesday's window or the general one.
bool TIME_PREFS::suspended(double now) const {
    time_t t = static_cast<time_t>(now);
    struct tm tm;
    // If the time cannot be converted, the answer is not suspended.
    if (!localtime_r(&t, &tm)) return false;
    // The division is by a double, so minutes and seconds count: 13:30:00 gives 13.5.
    double hour = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 3600.0;
    if (tm.tm_wday >= 0 && tm.tm_wday < 7 && week.days[tm.tm_wday].in_use) {
        return week.days[tm.tm_wday].suspended(hour);
    }
    return TIME_SPAN::suspended(hour);
}

// ---- GLOBAL_PREFS_MASK

void GLOBAL_PREFS_MASK::clear() {
    for (MASK_FLAG f : ALL_FLAGS) this->*f = false;
}

// One flag is deliberately left out after the loop, so write_subset with this mask omits
// suspend_cpu_usage. The reset has to follow the loop, which would otherwise turn the flag on
// again.
void GLOBAL_PREFS_MASK::set_all() {
    for (MASK_FLAG f : ALL_FLAGS) this->*f = true;
    suspend_cpu_usage = false;
}

// False means that write_subset has nothing to write, and it then emits no element at all.
bool GLOBAL_PREFS_MASK::are_prefs_set() const {
    for (MASK_FLAG f : ALL_FLAGS) {
        if (this->*f) return true;
    }
    return false;
}

// Can be false while are_prefs_set is true, for example when max_ncpus_pct is the only flag set.
bool GLOBAL_PREFS_MASK::are_simple_prefs_set() const {
    for (MASK_FLAG f : SIMPLE_FLAGS) {
        if (this->*f) return true;
    }
    return false;
}

// ---- GLOBAL_PREFS

GLOBAL_PREFS::GLOBAL_PREFS() {
    cpu_hours.clear();
    net_hours.clear();
    // Set here and not in init, so a later parse, which calls init, leaves this flag alone.
    override_file_present = false;
    init();
}

// Resets the preference values and hour windows but not the source, mod_time or host_specific,
// which are init's part. parse_override depends on that split when it starts over inside a
// matching venue.
void GLOBAL_PREFS::defaults() {
    for (const MASKED_PREFERENCE& pref : MASKED_PREFERENCES) {
        switch (pref.kind) {
            case PREF_FLAG: this->*pref.flag = pref.by_default != 0; break;
            case PREF_WHOLE: this->*pref.whole = static_cast<int>(pref.by_default); break;
            case PREF_REAL:
                if (pref.real) this->*pref.real = pref.by_default;  // the hours are cleared below
                break;
        }
    }
    cpu_hours.clear();
    net_hours.clear();
}

void GLOBAL_PREFS::init() {
    defaults();
    memset(source_project, 0, sizeof(source_project));
    memset(source_scheduler, 0, sizeof(source_scheduler));
    mod_time = 0;
    host_specific = false;
}

// Run after defaults when reading a complete set of preferences, so that an absent flag counts as
// false even where its default is true: run_on_batteries starts as true and must be given to stay
// so. The order matters, because defaults would bring the true values back. network_wifi_only goes
// the other way and becomes true, though its default is false.
void GLOBAL_PREFS::clear_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// Reads a complete set: nothing from before the call survives in the preferences. To layer a
// partial set over existing values, call parse_override directly.
int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    init();
    clear_bools();
    return parse_override(xp, host_venue, found_venue, mask);
}

// Reads one day_prefs element whose opening tag has already been matched, and consumes it through
// the closing tag. Values are gathered in locals and stored only at the end, because day_of_week
// may come after the hours.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    // Lies outside 0 to 6, so an element that never names its day is rejected at the closing tag.
    int day_of_week = -1;
    bool has_cpu = false, has_net = false;
    double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;
    // A day's hours count for its computing or network range once either end is given.
    auto hour = [&xp](const char* tag, double& value, bool& given) {
        if (!xp.parse_double(tag, value)) return false;
        given = true;
        return true;
    };

    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/day_prefs")) {
            if (day_of_week < 0 || day_of_week > 6) return ERR_XML_PARSE;
            // The two ranges are set independently, so a day may limit computing and leave the
            // network to the general window. An end that was not given counts as 0: start_hour 8
            // alone gives the window 8 to 0, which suspends from midnight until 8.
            if (has_cpu) cpu_hours.week.set(day_of_week, start_hour, end_hour);
            if (has_net) net_hours.week.set(day_of_week, net_start_hour, net_end_hour);
            return 0;
        }
        if (xp.parse_int("day_of_week", day_of_week)) continue;
        // The chain stops at the first tag that matches, so at most one value is taken per
        // element.
        if (hour("start_hour", start_hour, has_cpu) || hour("end_hour", end_hour, has_cpu) ||
            hour("net_start_hour", net_start_hour, has_net) ||
            hour("net_end_hour", net_end_hour, has_net))
            continue;
        xp.skip_unexpected(xp.item_text, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_PARSE;
}

// Changes only the fields the input mentions, unless a matching venue is found. The mask is
// rebuilt from nothing and describes this input alone. Returns 0 at the closing global_preferences
// tag or at the end of the matching venue, and ERR_XML_PARSE if the tags run out first; by then
// values already read have been stored.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    char attrs[256] = "", venue_name[256];
    double mod_time_read;
    bool in_venue = false, in_correct_venue = false;

    found_venue = false;
    mask.clear();

    while (!xp.get_tag(attrs, sizeof(attrs))) {
        if (!xp.item_is_tag) continue;
        // The opening tag may still be ahead, as in parse_file, or already consumed by the caller,
        // so meeting it is allowed but not required.
        if (xp.match_tag("global_preferences")) continue;
        if (xp.match_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.match_tag("/venue")) {
                // The matching venue has the last word: reading ends here, and general preferences
                // placed after it are not looked at.
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            // Elements of a venue meant for other hosts are dropped here, before any of the
            // parsing below can store them.
            if (!in_correct_venue) continue;
        } else if (xp.match_tag("venue")) {
            // Only the venue element itself: a stray </venue> or a tag that merely contains
            // the word must not open a section and hide the preferences after it.
            in_venue = true;
            parse_attr(attrs, "name", venue_name, sizeof(venue_name));
            // A null host_venue is treated as an empty name.
            if (!strcmp(venue_name, host_venue ? host_venue : "")) {
                // The venue stands alone, so general preferences read so far are discarded along
                // with their mask bits. If the general part allowed run_on_batteries and the venue
                // does not mention it, the result is false. The source and mod_time are not
                // touched and carry over.
                defaults();
                clear_bools();
                mask.clear();
                in_correct_venue = true;
                found_venue = true;
            } else {
                in_correct_venue = false;
            }
            continue;
        }

        if (xp.parse_str("source_project", source_project, sizeof(source_project))) continue;
        if (xp.parse_str("source_scheduler", source_scheduler, sizeof(source_scheduler))) continue;
        if (xp.parse_double("mod_time", mod_time_read)) {
            double now = dtime();
            // A modification time in the future is cut back to the present; one in the past is
            // kept as read.
            mod_time = mod_time_read > now ? now : mod_time_read;
            continue;
        }
        if (xp.match_tag("day_prefs")) {
            parse_day(xp);  // a day without a valid day_of_week is dropped; reading goes on
            continue;
        }
        // The unexpected-tag report further down must remain the last resort, after each known
        // element has been tried.
        if (parse_masked_preference(*this, xp, mask)) continue;
        if (xp.parse_bool("host_specific", host_specific)) continue;
        xp.skip_unexpected(xp.item_text, false, "GLOBAL_PREFS::parse_override");
    }
    return ERR_XML_PARSE;
}

// If the file cannot be opened, neither the preferences nor found_venue is touched, so check the
// return value before using found_venue. The mask is local and dropped, since a complete read has
// no need to know which values were given.
int GLOBAL_PREFS::parse_file(const char* filename, const char* host_venue, bool& found_venue) {
    FILE* f = fopen(filename, "r");
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    GLOBAL_PREFS_MASK mask;
    int retval = parse(xp, host_venue, found_venue, mask);
    fclose(f);
    return retval;
}

// Writes the full set whatever was read or left at its default. The arguments must follow the
// order of the placeholders exactly, because printf pairs them by position. The three fractions
// are multiplied by 100 to match their percent tags, so 0.75 goes out as 75.000000.
int GLOBAL_PREFS::write(MIOFILE& out) const {
    out.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        source_project, mod_time, battery_charge_min_pct, battery_max_temperature,
        run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
        suspend_if_no_recent_input, suspend_cpu_usage, cpu_hours.start_hour, cpu_hours.end_hour,
        net_hours.start_hour, net_hours.end_hour, leave_apps_in_memory ? 1 : 0,
        confirm_before_connecting ? 1 : 0, hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0,
        work_buf_min_days, work_buf_additional_days, max_ncpus_pct,
        cpu_scheduling_period_minutes, disk_interval, disk_max_used_gb, disk_max_used_pct,
        disk_min_free_gb, vm_max_used_fraction * 100, ram_max_used_busy_fraction * 100,
        ram_max_used_idle_fraction * 100, idle_time_to_run, max_bytes_sec_up,
        max_bytes_sec_down, cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days,
        override_file_present ? 1 : 0, network_wifi_only ? 1 : 0);
    // Zero is left out; a reader going through parse starts max_cpus at 0 and so ends up with the
    // same value.
    if (max_cpus) out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

// Writes the preferences whose bits are set, in table order, which suits an override file read
// back with parse_override. With an empty mask it writes nothing and still returns 0.
int GLOBAL_PREFS::write_subset(MIOFILE& out, const GLOBAL_PREFS_MASK& mask) const {
    if (!mask.are_prefs_set()) return 0;
    out.printf("<global_preferences>\n");
    for (const MASKED_PREFERENCE& pref : MASKED_PREFERENCES) {
        if (!(mask.*pref.mask)) continue;
        switch (pref.kind) {
            case PREF_FLAG:
                out.printf("   <%s>%d</%s>\n", pref.tag, (this->*pref.flag) ? 1 : 0, pref.tag);
                break;
            case PREF_WHOLE:
                out.printf("   <%s>%d</%s>\n", pref.tag, this->*pref.whole, pref.tag);
                break;
            case PREF_REAL: {
                double value = real_field(*this, pref);
                // Undoes the division made on reading: a stored 0.5 is written as 50.
                if (is_stored_as_fraction(pref.rule)) value *= 100;
                out.printf("   <%s>%f</%s>\n", pref.tag, value, pref.tag);
                break;
            }
        }
    }
    // Day windows have no mask bit of their own, so they are written whenever any other bit is
    // set.
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

// Emits one element for each day with a computing or network window, in the form parse_day reads.
// A range not in use is left out entirely, because writing its hours would make parse_day activate
// it.
void GLOBAL_PREFS::write_day_prefs(MIOFILE& out) const {
    for (int i = 0; i < 7; i++) {
        const TIME_SPAN& cpu = cpu_hours.week.days[i];
        const TIME_SPAN& net = net_hours.week.days[i];
        if (!cpu.in_use && !net.in_use) continue;
        out.printf(
            "   <day_prefs>\n"
            "      <day_of_week>%d</day_of_week>\n",
            i);
        if (cpu.in_use) {
            // Two decimals hold a window to a hundredth of an hour, or 36 seconds, so 8.333 comes
            // back as 8.33.
            out.printf(
                "      <start_hour>%.02f</start_hour>\n"
                "      <end_hour>%.02f</end_hour>\n",
                cpu.start_hour, cpu.end_hour);
        }
        if (net.in_use) {
            out.printf(
                "      <net_start_hour>%.02f</net_start_hour>\n"
                "      <net_end_hour>%.02f</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
}
