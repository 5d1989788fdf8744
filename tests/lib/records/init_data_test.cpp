/*
 * Checks the reader and writer of the record that is handed to an application as init_data.xml. A
 * fixture is parsed and its fields checked, then written and parsed again, and the two records are
 * compared by a chain of helpers that goes from the whole record down to host, devices, proxy and
 * preferences. Further tests feed in cut, damaged, oversized and out-of-range input and look at
 * the return code, the stored values or the messages on standard error. The helpers share the SAME
 * macros, which are defined in the first of them and removed in the last, so their order matters.
 */
#include "korvi/init_data.h"

#include "korvi/error_codes.h"
#include "tests/support/init_data_text.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

// Silences standard error for a scope: the reader reports every damaged file there.
class QUIET_STDERR {
public:
    // Descriptor 2 itself is redirected, so output that bypasses stdio is silenced as well. The
    // flush comes first so that text already buffered still reaches the old target, and dup saves
    // that target before dup2 replaces it.
    QUIET_STDERR() : saved_(dup(2)) {
        fflush(stderr);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        close(null_fd);
    }
    ~QUIET_STDERR() {
        // Flushing before the switch back sends what is still buffered to /dev/null and not to the
        // restored stream.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

std::string fixture(const char* name) {
    return read_all(std::string(KORVI_TEST_DATA_DIR) + "/" + name);
}

std::string write_text(const APP_INIT_DATA& aid) {
    std::string text;
    // A failed write is recorded but does not stop the test, so the caller then works with
    // whatever text was produced.
    EXPECT_TRUE(write_init_data_text(aid, text));
    return text;
}

// The caller's label is attached to each failure through SCOPED_TRACE, since the same fields are
// compared for the CPU and for three kinds of GPU.
void expect_same_opencl(const OPENCL_DEVICE_PROP& a, const OPENCL_DEVICE_PROP& b,
                        const char* where) {
    SCOPED_TRACE(where);
// The macros expand to a and b, so a helper that uses them must name its two parameters that way.
// Being preprocessor names they outlive this function and serve the helpers below.
#define SAME(f) EXPECT_EQ(a.f, b.f) << #f
// Character arrays need the string form: EXPECT_EQ would compare their addresses, which differ
// between two records.
#define SAME_STR(f) EXPECT_STREQ(a.f, b.f) << #f
    SAME_STR(name);
    SAME_STR(vendor);
    SAME(vendor_id);
    SAME(available);
    SAME(half_fp_config);
    SAME(single_fp_config);
    SAME(double_fp_config);
    SAME(endian_little);
    SAME(execution_capabilities);
    SAME_STR(extensions);
    SAME(global_mem_size);
    SAME(local_mem_size);
    SAME(max_clock_frequency);
    SAME(max_compute_units);
    SAME_STR(opencl_platform_version);
    SAME_STR(opencl_device_version);
    SAME(device_version_number);
    SAME(driver_revision);
    SAME_STR(opencl_driver_version);
}

void expect_same_common(const COPROC& a, const COPROC& b) {
    SAME_STR(type);
    SAME(count);
    SAME(peak_flops);
    SAME(have_cuda);
    SAME(have_cal);
    SAME(have_opencl);
    SAME(available_ram);
    // The whole arrays are compared and not just the first count places, so leftovers behind the
    // last device also show up as a difference.
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) SAME(device_nums[i]);
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
        SAME(pci_infos[i].bus_id);
        SAME(pci_infos[i].device_id);
        SAME(pci_infos[i].domain_id);
    }
    expect_same_opencl(a.opencl_prop, b.opencl_prop, b.type);
}

void expect_same_host(const HOST_INFO& a, const HOST_INFO& b) {
    SAME(timezone);
    SAME_STR(domain_name);
    SAME_STR(ip_addr);
    SAME_STR(host_cpid);
    SAME(p_ncpus);
    SAME_STR(p_vendor);
    SAME_STR(p_model);
    SAME_STR(p_features);
    SAME(p_fpops);
    SAME(p_iops);
    SAME(p_membw);
    SAME(p_calculated);
    SAME(p_vm_extensions_disabled);
    SAME(m_nbytes);
    SAME(m_cache);
    SAME(m_swap);
    SAME(d_total);
    SAME(d_free);
    SAME_STR(os_name);
    SAME_STR(os_version);
    SAME_STR(virtualbox_version);
    SAME(cpu_opencl_prop_present);
    expect_same_opencl(a.cpu_opencl_prop, b.cpu_opencl_prop, "cpu");

    SAME(coprocs.resource_count);
    // The count check before this does not stop the test on failure, so the loop runs to a's count
    // even if b has fewer entries.
    for (int i = 0; i < a.coprocs.resource_count; i++) SAME_STR(coprocs.entries[i].type);
    expect_same_common(a.coprocs.nvidia, b.coprocs.nvidia);
    expect_same_common(a.coprocs.ati, b.coprocs.ati);
    expect_same_common(a.coprocs.intel_gpu, b.coprocs.intel_gpu);
    SAME(coprocs.nvidia.cuda_version);
    SAME(coprocs.nvidia.driver_version);
    // memcmp compares the struct as raw bytes. If it has padding, those bytes must match too, so
    // both records have to be cleared the same way before they are filled.
    EXPECT_EQ(0, memcmp(&a.coprocs.nvidia.cuda_prop, &b.coprocs.nvidia.cuda_prop,
                        sizeof(CUDA_DEVICE_PROP)));
    SAME_STR(coprocs.ati.name);
    SAME_STR(coprocs.ati.cal_version);
    SAME(coprocs.ati.cal_version_number);
    SAME(coprocs.ati.atirt_detected);
    SAME(coprocs.ati.amdrt_detected);
    EXPECT_EQ(0, memcmp(&a.coprocs.ati.cal_attribs, &b.coprocs.ati.cal_attribs,
                        sizeof(CAL_DEVICE_ATTRIBS)));
    SAME_STR(coprocs.intel_gpu.name);
    SAME_STR(coprocs.intel_gpu.version);
}

void expect_same_prefs(const GLOBAL_PREFS& a, const GLOBAL_PREFS& b) {
    SAME(mod_time);
    SAME(battery_charge_min_pct);
    SAME(battery_max_temperature);
    SAME(confirm_before_connecting);
    SAME(cpu_scheduling_period_minutes);
    SAME(cpu_usage_limit);
    SAME(daily_xfer_limit_mb);
    SAME(daily_xfer_period_days);
    SAME(disk_interval);
    SAME(disk_max_used_gb);
    SAME(disk_max_used_pct);
    SAME(disk_min_free_gb);
    SAME(dont_verify_images);
    SAME(hangup_if_dialed);
    SAME(idle_time_to_run);
    SAME(leave_apps_in_memory);
    SAME(max_bytes_sec_down);
    SAME(max_bytes_sec_up);
    SAME(max_cpus);
    SAME(max_ncpus_pct);
    SAME(network_wifi_only);
    SAME(ram_max_used_busy_fraction);
    SAME(ram_max_used_idle_fraction);
    SAME(run_gpu_if_user_active);
    SAME(run_if_user_active);
    SAME(run_on_batteries);
    SAME(suspend_cpu_usage);
    SAME(suspend_if_no_recent_input);
    SAME(vm_max_used_fraction);
    SAME(work_buf_additional_days);
    SAME(work_buf_min_days);
    SAME_STR(source_project);
    // A pointer to member lets one loop body compare both schedules, first the computing hours and
    // then the network hours, with their general limits and the seven days.
    for (const TIME_PREFS GLOBAL_PREFS::*hours : {&GLOBAL_PREFS::cpu_hours, &GLOBAL_PREFS::net_hours}) {
        const TIME_PREFS& x = a.*hours;
        const TIME_PREFS& y = b.*hours;
        EXPECT_EQ(x.start_hour, y.start_hour);
        EXPECT_EQ(x.end_hour, y.end_hour);
        for (int d = 0; d < 7; d++) {
            EXPECT_EQ(x.week.days[d].in_use, y.week.days[d].in_use) << d;
            EXPECT_EQ(x.week.days[d].start_hour, y.week.days[d].start_hour) << d;
            EXPECT_EQ(x.week.days[d].end_hour, y.week.days[d].end_hour) << d;
        }
    }
}

void expect_same_proxy(const PROXY_INFO& a, const PROXY_INFO& b) {
    SAME(configured);
    SAME(use_http_proxy);
    SAME(use_http_auth);
    SAME_STR(http_server_name);
    SAME(http_server_port);
    SAME_STR(http_user_name);
    SAME_STR(http_user_passwd);
    SAME(use_socks_proxy);
    SAME_STR(socks_server_name);
    SAME(socks_server_port);
    SAME_STR(socks5_user_name);
    SAME_STR(socks5_user_passwd);
    SAME_STR(no_proxy);
}

// Everything the file carries except project_preferences, which nests on every round trip.
void expect_same(const APP_INIT_DATA& a, const APP_INIT_DATA& b) {
    SAME(major_version);
    SAME(minor_version);
    SAME(release);
    SAME(app_version);
    SAME_STR(app_name);
    SAME_STR(symstore);
    SAME_STR(acct_mgr_url);
    SAME(userid);
    SAME(teamid);
    SAME(hostid);
    SAME_STR(user_name);
    SAME_STR(team_name);
    SAME_STR(project_dir);
    SAME_STR(korvi_dir);
    SAME_STR(wu_name);
    SAME_STR(result_name);
    SAME_STR(authenticator);
    SAME(slot);
    SAME(client_pid);
    SAME(user_total_credit);
    SAME(user_expavg_credit);
    SAME(host_total_credit);
    SAME(host_expavg_credit);
    SAME(resource_share_fraction);
    SAME(starting_elapsed_time);
    SAME(using_sandbox);
    SAME(rsc_fpops_est);
    SAME(rsc_fpops_bound);
    SAME(rsc_memory_bound);
    SAME(rsc_disk_bound);
    SAME(computation_deadline);
    SAME(fraction_done_start);
    SAME(fraction_done_end);
    SAME_STR(gpu_type);
    SAME(gpu_device_num);
    SAME(gpu_opencl_dev_index);
    SAME(gpu_usage);
    SAME(ncpus);
    SAME(vbox_window);
    SAME(checkpoint_period);
    SAME(shm_key);
    SAME(wu_cpu_time);
    expect_same_host(a.host_info, b.host_info);
    expect_same_proxy(a.proxy_info, b.proxy_info);
    // This is the last use of the SAME macros; a helper added after this function would not find
    // them.
    expect_same_prefs(a.global_preferences, b.global_preferences);
#undef SAME
#undef SAME_STR
}

// The rest of the start tag's line (here only its newline) is kept as the first line.
const char PROJECT_PREFS[] =
    "<project_preferences>\n"
    "\n"
    "<color_scheme>Tahiti Sunset</color_scheme>\n"
    "<max_frames_sec>30</max_frames_sec>\n"
    "</project_preferences>\n";

}  // namespace

TEST(InitData, FixtureReadsEveryElement) {
    APP_INIT_DATA aid;
    // A failed parse ends the test at once, since the checks below would then only repeat the same
    // failure.
    ASSERT_EQ(parse_init_data_text(fixture("init_data.xml"), aid), 0);

    EXPECT_EQ(aid.major_version, 7);
    EXPECT_EQ(aid.release, 3);
    EXPECT_STREQ(aid.app_name, "hydra_fold");
    EXPECT_EQ(aid.teamid, -12);
    EXPECT_EQ(aid.hostid, 42);
    EXPECT_STREQ(aid.user_name, "Ann & Bob <3");
    // The byte 0xe9 is not valid UTF-8 on its own here; the reader hands it through unchanged
    // while it decodes the entity before it.
    EXPECT_STREQ(aid.team_name, "R&D \xe9quipe");
    ASSERT_NE(aid.project_preferences, nullptr);
    EXPECT_STREQ(aid.project_preferences, PROJECT_PREFS);
    EXPECT_EQ(aid.slot, 3);  // the unknown block holding another slot was skipped whole
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_TRUE(aid.vbox_window);
    EXPECT_EQ(aid.gpu_device_num, 1);
    EXPECT_DOUBLE_EQ(aid.fraction_done_end, 0.9);
    EXPECT_DOUBLE_EQ(aid.rsc_fpops_est, 1e13);

    const HOST_INFO& h = aid.host_info;
    EXPECT_STREQ(h.p_model, "Intel(R) Core(TM) i7 & friends [Family 6 Model 158]");
    EXPECT_STREQ(h.p_features, "fpu vme sse2 avx avx2");
    EXPECT_EQ(h.p_fpops, 4.5e9);
    EXPECT_STREQ(h.product_name, "");
    EXPECT_TRUE(h.cpu_opencl_prop_present);
    EXPECT_EQ(h.cpu_opencl_prop.device_version_number, 201);
    EXPECT_EQ(h.cpu_opencl_prop.driver_revision, 0);  // "(Build 10)" holds no number

    const COPROCS& c = h.coprocs;
    EXPECT_EQ(c.resource_count, 4);
    EXPECT_STREQ(c.entries[0].type, "CPU");
    EXPECT_STREQ(c.entries[1].type, "NVIDIA");
    EXPECT_STREQ(c.entries[2].type, "ATI");
    EXPECT_STREQ(c.entries[3].type, "intel_gpu");
    // The CUDA formula applied to the fixture: 1.7335e9 * 20 * 192 * 2 = 1.331328e13.
    EXPECT_EQ(c.nvidia.peak_flops, 1733500.0 * 1000 * 20 * 192 * 2);
    EXPECT_EQ(c.nvidia.available_ram, 8589934592.0);
    EXPECT_EQ(c.nvidia.cuda_prop.maxGridSize[0], 2147483647);
    EXPECT_EQ(c.nvidia.cuda_prop.maxThreadsDim[2], 64);
    EXPECT_EQ(c.nvidia.pci_infos[1].bus_id, 2);
    EXPECT_EQ(c.nvidia.pci_infos[1].domain_id, 1);
    EXPECT_EQ(c.nvidia.opencl_prop.driver_revision, 47057);
    // The request fields are read when present, although the writer leaves them out; the round
    // trip below shows them back at their defaults.
    EXPECT_EQ(c.nvidia.req_secs, 10);
    EXPECT_EQ(c.ati.cal_version_number, 10041848);
    // Free memory is derived from localRAM in megabytes: 3072 * 1048576 = 3221225472 bytes.
    EXPECT_EQ(c.ati.available_ram, 3072.0 * 1048576);
    EXPECT_EQ(c.ati.peak_flops, 3.7888e12);
    EXPECT_EQ(c.ati.opencl_prop.driver_revision, 108440);
    EXPECT_TRUE(c.ati.atirt_detected);
    EXPECT_EQ(c.intel_gpu.peak_flops, 24.0 * 1150 * 8 * 1e6);
    EXPECT_EQ(c.intel_gpu.available_ram, 1717986918.0);

    const PROXY_INFO& p = aid.proxy_info;
    EXPECT_TRUE(p.configured);
    EXPECT_STREQ(p.http_user_passwd, "pa<ss&word");
    // The autodetect fields stay empty after a read; the golden file test has to set them by hand
    // to see them written.
    EXPECT_STREQ(p.autodetect_server_name, "");
    EXPECT_EQ(p.autodetect_port, 0);

    const GLOBAL_PREFS& g = aid.global_preferences;
    EXPECT_FALSE(g.run_on_batteries);  // the "home" venue does not match the empty venue
    EXPECT_EQ(g.max_cpus, 6);
    EXPECT_TRUE(g.run_if_user_active);
    EXPECT_EQ(g.max_ncpus_pct, 100);
    EXPECT_EQ(g.work_buf_min_days, 0);
    EXPECT_EQ(g.cpu_scheduling_period_minutes, 60);
    EXPECT_EQ(g.ram_max_used_busy_fraction, 1.0);
    EXPECT_EQ(g.cpu_usage_limit, 100);
    EXPECT_EQ(g.max_bytes_sec_up, 0);
    EXPECT_FALSE(g.network_wifi_only);
    EXPECT_TRUE(g.host_specific);
    EXPECT_TRUE(g.cpu_hours.week.days[1].in_use);
    // The two schedules keep separate days: day 1 is restricted for computing but not for the
    // network, and day 6 is restricted for the network.
    EXPECT_FALSE(g.net_hours.week.days[1].in_use);
    EXPECT_TRUE(g.net_hours.week.days[6].in_use);
    // Hours are fractional, so 17.75 stands for 17:45.
    EXPECT_EQ(g.cpu_hours.week.days[1].end_hour, 17.75);
}

// Reads the fixture, writes it and reads the result, so a field that one side handles differently
// from the other shows up as a difference between the two records.
TEST(InitData, WrittenFixtureReadsBackFieldByField) {
    APP_INIT_DATA first, second;
    ASSERT_EQ(parse_init_data_text(fixture("init_data.xml"), first), 0);
    std::string written = write_text(first);
    ASSERT_EQ(parse_init_data_text(written, second), 0);
    expect_same(first, second);

    // What the format does not carry: request fields, the scheduler and host flag.
    EXPECT_EQ(second.host_info.coprocs.nvidia.req_secs, 0);
    EXPECT_EQ(second.host_info.coprocs.nvidia.estimated_delay, -1);
    EXPECT_STREQ(second.global_preferences.source_scheduler, "");
    EXPECT_FALSE(second.global_preferences.host_specific);

    // Project preferences were written inside another start and end tag; the first end tag
    // read closes the element, so the inner start tag becomes a line of the text.
    ASSERT_NE(second.project_preferences, nullptr);
    EXPECT_STREQ(second.project_preferences,
                 "<project_preferences>\n\n<project_preferences>\n\n"
                 "<color_scheme>Tahiti Sunset</color_scheme>\n"
                 "<max_frames_sec>30</max_frames_sec>\n"
                 "</project_preferences>\n");

    // Apart from that element, a third generation is byte-identical to the second.
    auto without_project_prefs = [](std::string s) {
        std::string::size_type from = s.find("<project_preferences>");
        std::string::size_type to = s.find("<team_name>");
        if (from != std::string::npos && to != std::string::npos) s.erase(from, to - from);
        return s;
    };
    // Without the cut this could not hold, because each round trip puts one more start tag and
    // blank line in front of the preferences.
    EXPECT_EQ(without_project_prefs(write_text(second)), without_project_prefs(written));
}

// Compares the complete output, so a change in the order, spacing, number format or escaping of a
// line fails here even if the reader would still accept it.
TEST(InitData, WriterMatchesGoldenFileByteForByte) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parse_init_data_text(fixture("init_data.xml"), aid), 0);
    // Fields the reader never sets, so that every optional line is present.
    snprintf(aid.host_info.product_name, sizeof(aid.host_info.product_name), "Box <7> & co");
    aid.proxy_info.autodetect_protocol = 2;
    snprintf(aid.proxy_info.autodetect_server_name,
             sizeof(aid.proxy_info.autodetect_server_name), "wpad.example.com");
    aid.proxy_info.autodetect_port = 8080;
    aid.global_preferences.override_file_present = true;
    EXPECT_EQ(write_text(aid), fixture("init_data_golden.xml"));
}

TEST(InitData, EmptyRootGivesClearedRecord) {
    APP_INIT_DATA aid;
    aid.slot = 5;
    // The pointer is left to the record and the test does not free it. Parsing must reset it to
    // null although the input has no such element.
    aid.project_preferences = strdup("<project_preferences>\n</project_preferences>\n");
    ASSERT_EQ(parse_init_data_text("<app_init_data>\n</app_init_data>\n", aid), 0);
    // The 5 set above is gone: unlike the host record on its own, this reader starts from a
    // cleared record.
    EXPECT_EQ(aid.slot, 0);
    EXPECT_EQ(aid.project_preferences, nullptr);
    // Device numbers default to -1 because 0 is a valid device.
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    EXPECT_EQ(aid.fraction_done_start, 0);
    // The end of the progress range reads 1 when the input does not give it, so an absent range
    // means 0 to 1.
    EXPECT_EQ(aid.fraction_done_end, 1);
    EXPECT_EQ(aid.proxy_info.http_server_port, 80);
    EXPECT_EQ(aid.global_preferences.disk_max_used_gb, 1000);
    EXPECT_TRUE(aid.global_preferences.run_on_batteries);
    EXPECT_EQ(aid.host_info.coprocs.resource_count, 1);

    // Written, an empty record has neither names nor project preferences.
    std::string w = write_text(aid);
    // Empty names are left out of the output, while an empty gpu_type is still written as a pair
    // of tags.
    EXPECT_EQ(w.find("<user_name>"), std::string::npos);
    EXPECT_EQ(w.find("<team_name>"), std::string::npos);
    EXPECT_EQ(w.find("<app_name>"), std::string::npos);
    EXPECT_EQ(w.find("<project_preferences>"), std::string::npos);
    EXPECT_NE(w.find("<gpu_type></gpu_type>\n"), std::string::npos);
}

// Empty input, a foreign root and input that ends inside an element fail. Stray text, an end tag
// without a start, a byte-order mark and CRLF line ends are tolerated.
TEST(InitData, ReaderErrors) {
    struct CASE {
        const char* text;
        int result;
    };
    const CASE cases[] = {
        {"", ERR_XML_PARSE},
        {"<other_root>\n</other_root>\n", ERR_XML_PARSE},
        {"<app_init_data>\n<slot>3</slot>\n", ERR_XML_PARSE},
        {"<app_init_data>\n<project_preferences>\n<a>1</a>\n", ERR_XML_PARSE},
        {"<app_init_data>\n<global_preferences>\n<max_cpus>2</max_cpus>\n", ERR_XML_PARSE},
        // Errors inside host_info and proxy_info are ignored; the end of input is not.
        {"<app_init_data>\n<proxy_info>\n<http_server_port>1</http_server_port>\n", ERR_XML_PARSE},
        {"<?xml version=\"1.0\"?>\n<app_init_data>\nstray text\n</slot>\n</app_init_data>\n", 0},
        // A file written by an editor that puts a byte-order mark first, with CRLF lines.
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<app_init_data>\r\n<slot>3</slot>\r\n</app_init_data>\r\n", 0},
    };
    for (const CASE& c : cases) {
        APP_INIT_DATA aid;
        EXPECT_EQ(parse_init_data_text(c.text, aid), c.result) << c.text;
    }
    // A NUL byte, in the preferences copied line by line or anywhere else, is a fault rather
    // than a value cut short.
    for (const std::string& text :
         {std::string("<app_init_data>\n<project_preferences>\n<a>1\0</a>\n"
                      "</project_preferences>\n</app_init_data>\n", 88),
          std::string("<app_init_data>\n<wu_name>w\0x</wu_name>\n</app_init_data>\n", 56)}) {
        // The lengths 88 and 56 are given because a plain literal would end at the embedded NUL.
        // The first is 16 + 22 + 10 + 23 + 17 bytes, line by line, so editing either text means
        // counting again.
        APP_INIT_DATA aid;
        EXPECT_EQ(parse_init_data_text(text, aid), ERR_XML_PARSE);
        EXPECT_EQ(aid.project_preferences, nullptr);
    }
}

// Stray texts are said up to a cap, then counted: the log stays bounded by what it reports.
TEST(InitData, RepeatedNotesAreCapped) {
    std::string text = "<app_init_data>\n";
    // An empty tag before each stray word keeps the 300 texts apart, so each is a note of its own.
    for (int i = 0; i < 300; i++) text += "<x/>stray\n";
    text += "</app_init_data>\n";
    APP_INIT_DATA aid;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_init_data_text(text, aid), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // 100 notes are shown and one closing line counts the other 200, which makes 101 line ends.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 101) << err;
    EXPECT_NE(err.find("\nunexpected text in init_data.xml: 200 more lines like this not shown\n"),
              std::string::npos)
        << err;
}

// Numbers that reach the client, a checkpoint or a division are kept finite and in range.
TEST(InitData, NumbersOutOfRangeAreClamped) {
    struct CASE {
        const char* element;
        const char* value;
        double APP_INIT_DATA::*field;
        double want;
    };
    // A bad value ends up as the field's harmless limit: 0 for times and counts, 1 for the end of
    // the progress range. Infinity becomes 0 and not a large number, and 7 is brought down to 1,
    // while ordinary values such as 12.5 pass unchanged.
    const CASE cases[] = {
        {"wu_cpu_time", "inf", &APP_INIT_DATA::wu_cpu_time, 0},
        {"wu_cpu_time", "nan", &APP_INIT_DATA::wu_cpu_time, 0},
        {"wu_cpu_time", "-5", &APP_INIT_DATA::wu_cpu_time, 0},
        {"wu_cpu_time", "12.5", &APP_INIT_DATA::wu_cpu_time, 12.5},
        {"checkpoint_period", "-1", &APP_INIT_DATA::checkpoint_period, 0},
        {"ncpus", "nan", &APP_INIT_DATA::ncpus, 0},
        {"starting_elapsed_time", "-inf", &APP_INIT_DATA::starting_elapsed_time, 0},
        {"fraction_done_start", "-0.5", &APP_INIT_DATA::fraction_done_start, 0},
        {"fraction_done_start", "0.25", &APP_INIT_DATA::fraction_done_start, 0.25},
        {"fraction_done_end", "7", &APP_INIT_DATA::fraction_done_end, 1},
        {"fraction_done_end", "nan", &APP_INIT_DATA::fraction_done_end, 1},
        {"fraction_done_end", "0.5", &APP_INIT_DATA::fraction_done_end, 0.5},
    };
    for (const CASE& c : cases) {
        APP_INIT_DATA aid;
        const std::string text = std::string("<app_init_data>\n<") + c.element + ">" + c.value +
                                 "</" + c.element + ">\n</app_init_data>\n";
        ASSERT_EQ(parse_init_data_text(text, aid), 0) << text;
        // The member pointer in the row picks the field, so one loop covers six different fields.
        EXPECT_EQ(aid.*c.field, c.want) << c.element << " " << c.value;
    }
}

TEST(InitData, NamesAreDecodedOnceAndEscapedOnWrite) {
    // A name that holds an entity-like text must survive write and read unchanged.
    APP_INIT_DATA aid;
    snprintf(aid.user_name, sizeof(aid.user_name), "a&amp;b <x>");
    snprintf(aid.team_name, sizeof(aid.team_name), "T&T");
    std::string w = write_text(aid);
    // Each ampersand is escaped even where it already starts something like an entity, so "&amp;"
    // turns into "&amp;amp;". Decoding once gives the name back; a second decoding would shorten
    // it to "a&b <x>".
    EXPECT_NE(w.find("<team_name>T&amp;T</team_name>\n<user_name>a&amp;amp;b &lt;x></user_name>\n"),
              std::string::npos);
    APP_INIT_DATA back;
    ASSERT_EQ(parse_init_data_text(w, back), 0);
    EXPECT_STREQ(back.user_name, "a&amp;b <x>");
    EXPECT_STREQ(back.team_name, "T&T");
}

TEST(InitData, LongValuesAreCutToTheirFields) {
    std::string name(300, 'n');
    std::string gpu(100, 'g');
    APP_INIT_DATA aid;
    ASSERT_EQ(parse_init_data_text("<app_init_data>\n<app_name>" + name + "</app_name>\n<gpu_type>" + gpu +
                             "</gpu_type>\n<gpu_device_num>x</gpu_device_num>\n</app_init_data>\n",
                         aid),
              0);
    // Of 300 characters 255 are kept, and of 100 characters 63, each followed by a NUL. An
    // overlong value is cut and does not fail the parse.
    EXPECT_EQ(std::string(aid.app_name), std::string(255, 'n'));
    EXPECT_EQ(std::string(aid.gpu_type), std::string(63, 'g'));
    EXPECT_EQ(aid.gpu_device_num, -1);  // did not convert, skipped
}

TEST(InitData, CopyIsDeepAndSelfAssignmentSafe) {
    APP_INIT_DATA a;
    ASSERT_EQ(parse_init_data_text(fixture("init_data.xml"), a), 0);
    APP_INIT_DATA b(a);
    ASSERT_NE(b.project_preferences, nullptr);
    // The copy needs a text block of its own. With a shared pointer, changing or freeing the text
    // in one record would affect the other.
    EXPECT_NE(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    expect_same(a, b);

    APP_INIT_DATA c;
    c = a;
    // Changing the source after the assignment shows that the target owns separate text. The
    // comparison below still holds because it leaves the project preferences out.
    a.project_preferences[1] = 'X';
    EXPECT_STREQ(c.project_preferences, PROJECT_PREFS);
    expect_same(a, c);

    APP_INIT_DATA& alias = c;
    // Source and target are the same object here. An assignment that released its old text before
    // copying it would read freed memory.
    c = alias;
    EXPECT_STREQ(c.project_preferences, PROJECT_PREFS);

    APP_INIT_DATA empty;
    // Assigning an empty record must also drop the text the target held, leaving a null pointer
    // and not an old one.
    c = empty;
    EXPECT_EQ(c.project_preferences, nullptr);
    EXPECT_STREQ(c.app_name, "");
}

TEST(InitData, TruncatedOrDamagedFilesNeverCrashTheReader) {
    const std::string text = fixture("init_data.xml");
    const std::string::size_type end = text.find("</app_init_data>");
    ASSERT_NE(end, std::string::npos);
    // Created after the setup checks; it stays active until the test ends, across both loops.
    QUIET_STDERR quiet;
    for (std::string::size_type n = 0; n < text.size(); n++) {
        APP_INIT_DATA aid;
        int retval = parse_init_data_text(text.substr(0, n), aid);
        // The record counts as complete only once the closing root tag is there in full. A shorter
        // prefix has to be refused, and a longer one lacks nothing but trailing text and must be
        // accepted.
        if (n < end + strlen("</app_init_data>")) {
            ASSERT_NE(retval, 0) << "prefix of " << n << " bytes";
        } else {
            ASSERT_EQ(retval, 0);
        }
    }
    // The fixed seed makes mt19937 give the same sequence on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(20261222);
    for (int round = 0; round < 300; round++) {
        std::string damaged = text;
        for (int k = 0; k < 8; k++) {
            // The list has 10 characters, mostly XML punctuation, and the index stays at 9 or
            // below, so the literal's closing NUL is never picked.
            damaged[rng() % damaged.size()] = static_cast<char>("<>/ \n&;0x9"[rng() % 10]);
        }
        APP_INIT_DATA aid;
        // The return code is ignored because a damaged text may still parse. What counts is that
        // reading returns and that the record, even half filled, can be written.
        parse_init_data_text(damaged, aid);
        write_text(aid);  // whatever was read can be written
    }
}

TEST(InitData, HostileCountsStayWithinTheArrays) {
    std::string text = "<app_init_data>\n<host_info>\n<coprocs>\n";
    // Each of the 12 blocks asks for far more devices than there is room for and brings 70 PCI
    // entries for 64 places. Together with the CPU they would need 13 entries in a table of 8.
    for (int k = 0; k < 12; k++) {
        text += "<coproc_cuda>\n<count>100000</count>\n";
        for (int i = 0; i < 70; i++) {
            text += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>\n";
        }
        text += "</coproc_cuda>\n";
    }
    text += "</coprocs>\n</host_info>\n<global_preferences>\n"
            "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour></day_prefs>\n"
            "<day_prefs><day_of_week>-1</day_of_week></day_prefs>\n"
            "</global_preferences>\n</app_init_data>\n";
    APP_INIT_DATA aid;
    ASSERT_EQ(parse_init_data_text(text, aid), 0);
    const COPROCS& c = aid.host_info.coprocs;
    EXPECT_EQ(c.resource_count, MAX_RSC);
    // The count itself is kept as read, so code that walks the device arrays must not rely on it
    // as a bound.
    EXPECT_EQ(c.nvidia.count, 100000);
    EXPECT_EQ(c.nvidia.pci_infos[63].bus_id, 63);
    // Days run from 0 to 6, so the entries for day 7 and day -1 must be dropped and no day may end
    // up restricted.
    for (int d = 0; d < 7; d++) EXPECT_FALSE(aid.global_preferences.cpu_hours.week.days[d].in_use);

    std::string w = write_text(aid);
    size_t n = 0;
    for (size_t at = w.find("<pci_info>"); at != std::string::npos; at = w.find("<pci_info>", at + 1)) {
        n++;
    }
    // Despite the count of 100000 the writer stops at the 64 places of the array, and it writes
    // the device once although 12 blocks were read.
    EXPECT_EQ(n, 64u);
}

TEST(InitData, WriteErrorIsReported) {
    // On Linux this device accepts an open but fails writes with "no space left". Small output can
    // sit in the stdio buffer, so the error may come up only when it is flushed.
    FILE* f = fopen("/dev/full", "w");
    if (!f) GTEST_SKIP() << "no /dev/full";
    APP_INIT_DATA aid;
    EXPECT_EQ(write_init_data_file(f, aid), ERR_FWRITE);
    fclose(f);
}

TEST(InitData, DamagedProxyElementNeverShowsThePassword) {
    // An item too long for the parser breaks off the proxy reader inside the element.
    std::string text = "<app_init_data>\n<proxy_info>\n"
                       "<http_user_passwd>topsecret</http_user_passwd>\n"
                       "<socks5_user_passwd>x" + std::string(5000, 'p') + "tail-secret"
                       "</socks5_user_passwd>\n</proxy_info>\n<slot>4</slot>\n</app_init_data>\n";
    APP_INIT_DATA aid;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_init_data_text(text, aid), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // A run of p's would be a piece of the long value, so this catches a message that quotes the
    // item where the proxy reader broke off.
    EXPECT_EQ(err.find("pppp"), std::string::npos) << err;
    // The slot comes after the damaged element, so reading it shows that the outer reader carried
    // on behind the proxy block.
    EXPECT_EQ(aid.slot, 4);
}

// The record is filled from the fixture first, so a field that clear forgets keeps its value and
// shows up in the text. The expected end of the progress range is 0 here, whereas parsing an empty
// root gives 1: that default comes from reading and not from clear.
TEST(InitData, ClearReachesEveryFieldOfAFullRecord) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parse_init_data_text(fixture("init_data.xml"), aid), 0);
    aid.clear();
    const std::string w = write_text(aid);
    // The comparison stops where host_info begins, so it covers the plain fields at the top. No
    // name lines are expected, because cleared names are empty and therefore not written.
    EXPECT_EQ(w.substr(0, w.find("<host_info>")),
              "<app_init_data>\n"
              "<major_version>0</major_version>\n<minor_version>0</minor_version>\n"
              "<release>0</release>\n<app_version>0</app_version>\n<userid>0</userid>\n"
              "<teamid>0</teamid>\n<hostid>0</hostid>\n<shm_key>0</shm_key>\n<slot>0</slot>\n"
              "<client_pid>0</client_pid>\n<wu_cpu_time>0.000000</wu_cpu_time>\n"
              "<starting_elapsed_time>0.000000</starting_elapsed_time>\n"
              "<using_sandbox>0</using_sandbox>\n"
              "<user_total_credit>0.000000</user_total_credit>\n"
              "<user_expavg_credit>0.000000</user_expavg_credit>\n"
              "<host_total_credit>0.000000</host_total_credit>\n"
              "<host_expavg_credit>0.000000</host_expavg_credit>\n"
              "<resource_share_fraction>0.000000</resource_share_fraction>\n"
              "<checkpoint_period>0.000000</checkpoint_period>\n"
              "<fraction_done_start>0.000000</fraction_done_start>\n"
              "<fraction_done_end>0.000000</fraction_done_end>\n"
              "<gpu_type></gpu_type>\n<gpu_device_num>-1</gpu_device_num>\n"
              "<gpu_opencl_dev_index>-1</gpu_opencl_dev_index>\n<gpu_usage>0.000000</gpu_usage>\n"
              "<ncpus>0.000000</ncpus>\n<rsc_fpops_est>0.000000</rsc_fpops_est>\n"
              "<rsc_fpops_bound>0.000000</rsc_fpops_bound>\n"
              "<rsc_memory_bound>0.000000</rsc_memory_bound>\n"
              "<rsc_disk_bound>0.000000</rsc_disk_bound>\n"
              "<computation_deadline>0.000000</computation_deadline>\n"
              "<vbox_window>0</vbox_window>\n");
    EXPECT_EQ(aid.project_preferences, nullptr);
}
