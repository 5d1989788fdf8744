#include "korvi/init_data.h"

#include "korvi/error_codes.h"
#include "lib/base/repeat_cap.h"
#include "lib/xml/miofile.h"
#include "lib/xml/parse.h"
#include "lib/xml/xml_text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace korvi;

namespace {

char* dup_text(const char* s) {
    return s ? strdup(s) : nullptr;
}

template <size_t N>
void copy_array(char (&dst)[N], const char (&src)[N]) {
    memcpy(dst, src, N);
    dst[N - 1] = 0;
}

}  // namespace

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
}

APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    copy_fields(other);
    project_preferences = dup_text(other.project_preferences);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    if (this == &other) return *this;
    char* pp = dup_text(other.project_preferences);
    free(project_preferences);
    project_preferences = pp;
    copy_fields(other);
    return *this;
}

void APP_INIT_DATA::copy_fields(const APP_INIT_DATA& o) {
    major_version = o.major_version;
    minor_version = o.minor_version;
    release = o.release;
    app_version = o.app_version;
    copy_array(app_name, o.app_name);
    copy_array(symstore, o.symstore);
    copy_array(acct_mgr_url, o.acct_mgr_url);
    userid = o.userid;
    teamid = o.teamid;
    hostid = o.hostid;
    copy_array(user_name, o.user_name);
    copy_array(team_name, o.team_name);
    copy_array(project_dir, o.project_dir);
    copy_array(korvi_dir, o.korvi_dir);
    copy_array(wu_name, o.wu_name);
    copy_array(result_name, o.result_name);
    copy_array(authenticator, o.authenticator);
    slot = o.slot;
    client_pid = o.client_pid;
    user_total_credit = o.user_total_credit;
    user_expavg_credit = o.user_expavg_credit;
    host_total_credit = o.host_total_credit;
    host_expavg_credit = o.host_expavg_credit;
    resource_share_fraction = o.resource_share_fraction;
    host_info = o.host_info;
    proxy_info = o.proxy_info;
    global_preferences = o.global_preferences;
    starting_elapsed_time = o.starting_elapsed_time;
    using_sandbox = o.using_sandbox;
    rsc_fpops_est = o.rsc_fpops_est;
    rsc_fpops_bound = o.rsc_fpops_bound;
    rsc_memory_bound = o.rsc_memory_bound;
    rsc_disk_bound = o.rsc_disk_bound;
    computation_deadline = o.computation_deadline;
    fraction_done_start = o.fraction_done_start;
    fraction_done_end = o.fraction_done_end;
    copy_array(gpu_type, o.gpu_type);
    gpu_device_num = o.gpu_device_num;
    gpu_opencl_dev_index = o.gpu_opencl_dev_index;
    gpu_usage = o.gpu_usage;
    ncpus = o.ncpus;
    vbox_window = o.vbox_window;
    checkpoint_period = o.checkpoint_period;
    shm_key = o.shm_key;
    wu_cpu_time = o.wu_cpu_time;
}

void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    memset(app_name, 0, sizeof(app_name));
    memset(symstore, 0, sizeof(symstore));
    memset(acct_mgr_url, 0, sizeof(acct_mgr_url));
    free(project_preferences);
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    memset(user_name, 0, sizeof(user_name));
    memset(team_name, 0, sizeof(team_name));
    memset(project_dir, 0, sizeof(project_dir));
    memset(korvi_dir, 0, sizeof(korvi_dir));
    memset(wu_name, 0, sizeof(wu_name));
    memset(result_name, 0, sizeof(result_name));
    memset(authenticator, 0, sizeof(authenticator));
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    proxy_info.clear();
    global_preferences.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    memset(gpu_type, 0, sizeof(gpu_type));
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

namespace {

// Times, credits, bounds and counts come from outside and reach the client, checkpoints and
// divisions: a NaN, an infinity or a negative value is taken as 0, and the fraction-done
// range is kept within [0, 1].
void clamp_numbers(APP_INIT_DATA& ai) {
    double* const plain[] = {
        &ai.user_total_credit, &ai.user_expavg_credit, &ai.host_total_credit,
        &ai.host_expavg_credit, &ai.resource_share_fraction, &ai.starting_elapsed_time,
        &ai.rsc_fpops_est, &ai.rsc_fpops_bound, &ai.rsc_memory_bound, &ai.rsc_disk_bound,
        &ai.computation_deadline, &ai.gpu_usage, &ai.ncpus, &ai.checkpoint_period,
        &ai.wu_cpu_time};
    for (double* x : plain) {
        if (!std::isfinite(*x) || *x < 0) *x = 0;
    }
    if (!(ai.fraction_done_start >= 0 && ai.fraction_done_start <= 1)) ai.fraction_done_start = 0;
    if (!(ai.fraction_done_end >= ai.fraction_done_start && ai.fraction_done_end <= 1)) {
        ai.fraction_done_end = 1;
    }
}

}  // namespace

int parse_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    // A file of many stray texts would otherwise write a log many times its own size.
    REPEAT_CAP cap;
    struct REPORT_AT_END {
        REPEAT_CAP& cap;
        ~REPORT_AT_END() {
            cap.report_held_back([](const std::string& kind, long count) {
                fprintf(stderr, "%s: %ld more lines like this not shown\n", kind.c_str(), count);
            });
        }
    } report_at_end{cap};
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);

    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_PARSE;
    }
    ai.clear();
    ai.fraction_done_start = 0;
    ai.fraction_done_end = 1;

    while (!xp.get_tag()) {
        if (!xp.item_is_tag) {
            if (cap.admit("unexpected text in init_data.xml")) {
                fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.item_text);
            }
            continue;
        }
        if (xp.match_tag("/app_init_data")) {
            clamp_numbers(ai);
            return 0;
        }
        if (xp.match_tag("project_preferences")) {
            // The element is copied line by line straight from the file, which the parser has
            // read exactly up to the end of the start tag.
            char* pp = nullptr;
            int retval = dup_element(f, "project_preferences", &pp);
            if (retval) return retval;
            free(ai.project_preferences);  // a repeated element replaces the earlier one
            ai.project_preferences = pp;
            continue;
        }
        if (xp.match_tag("global_preferences")) {
            GLOBAL_PREFS_MASK mask;
            bool found_venue;
            int retval = ai.global_preferences.parse(xp, "", found_venue, mask);
            if (retval) return retval;
            continue;
        }
        if (xp.match_tag("host_info")) {
            ai.host_info.parse(xp, false);
            continue;
        }
        if (xp.match_tag("proxy_info")) {
            // A failed read stops somewhere inside the element; pass over the rest silently so
            // that no part of it (the passwords least of all) is reported as stray text.
            if (ai.proxy_info.parse(xp)) {
                xp.skip_unexpected("proxy_info", false, "parse_init_data_file");
            }
            continue;
        }
        if (xp.parse_int("major_version", ai.major_version)) continue;
        if (xp.parse_int("minor_version", ai.minor_version)) continue;
        if (xp.parse_int("release", ai.release)) continue;
        if (xp.parse_int("app_version", ai.app_version)) continue;
        if (xp.parse_str("app_name", ai.app_name, sizeof(ai.app_name))) continue;
        if (xp.parse_str("symstore", ai.symstore, sizeof(ai.symstore))) continue;
        if (xp.parse_str("acct_mgr_url", ai.acct_mgr_url, sizeof(ai.acct_mgr_url))) continue;
        if (xp.parse_int("userid", ai.userid)) continue;
        if (xp.parse_int("teamid", ai.teamid)) continue;
        if (xp.parse_int("hostid", ai.hostid)) continue;
        // The parser has already decoded the entities of these names once; decoding them a
        // second time would turn a literal "&lt;" that the writer escaped into "<".
        if (xp.parse_str("user_name", ai.user_name, sizeof(ai.user_name))) continue;
        if (xp.parse_str("team_name", ai.team_name, sizeof(ai.team_name))) continue;
        if (xp.parse_str("project_dir", ai.project_dir, sizeof(ai.project_dir))) continue;
        if (xp.parse_str("korvi_dir", ai.korvi_dir, sizeof(ai.korvi_dir))) continue;
        if (xp.parse_str("authenticator", ai.authenticator, sizeof(ai.authenticator))) continue;
        if (xp.parse_str("wu_name", ai.wu_name, sizeof(ai.wu_name))) continue;
        if (xp.parse_str("result_name", ai.result_name, sizeof(ai.result_name))) continue;
        if (xp.parse_int("shm_key", ai.shm_key)) continue;
        if (xp.parse_int("slot", ai.slot)) continue;
        if (xp.parse_int("client_pid", ai.client_pid)) continue;
        if (xp.parse_double("user_total_credit", ai.user_total_credit)) continue;
        if (xp.parse_double("user_expavg_credit", ai.user_expavg_credit)) continue;
        if (xp.parse_double("host_total_credit", ai.host_total_credit)) continue;
        if (xp.parse_double("host_expavg_credit", ai.host_expavg_credit)) continue;
        if (xp.parse_double("resource_share_fraction", ai.resource_share_fraction)) continue;
        if (xp.parse_double("rsc_fpops_est", ai.rsc_fpops_est)) continue;
        if (xp.parse_double("rsc_fpops_bound", ai.rsc_fpops_bound)) continue;
        if (xp.parse_double("rsc_memory_bound", ai.rsc_memory_bound)) continue;
        if (xp.parse_double("rsc_disk_bound", ai.rsc_disk_bound)) continue;
        if (xp.parse_double("computation_deadline", ai.computation_deadline)) continue;
        if (xp.parse_double("wu_cpu_time", ai.wu_cpu_time)) continue;
        if (xp.parse_double("starting_elapsed_time", ai.starting_elapsed_time)) continue;
        if (xp.parse_bool("using_sandbox", ai.using_sandbox)) continue;
        if (xp.parse_double("checkpoint_period", ai.checkpoint_period)) continue;
        if (xp.parse_str("gpu_type", ai.gpu_type, sizeof(ai.gpu_type))) continue;
        if (xp.parse_int("gpu_device_num", ai.gpu_device_num)) continue;
        if (xp.parse_int("gpu_opencl_dev_index", ai.gpu_opencl_dev_index)) continue;
        if (xp.parse_double("gpu_usage", ai.gpu_usage)) continue;
        if (xp.parse_double("ncpus", ai.ncpus)) continue;
        if (xp.parse_double("fraction_done_start", ai.fraction_done_start)) continue;
        if (xp.parse_double("fraction_done_end", ai.fraction_done_end)) continue;
        if (xp.parse_bool("vbox_window", ai.vbox_window)) continue;
        xp.skip_unexpected(xp.item_text, false, "parse_init_data_file");
    }
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_XML_PARSE;
}

int write_init_data_file(FILE* f, const APP_INIT_DATA& ai) {
    char buf[2048];

    fprintf(f,
            "<app_init_data>\n"
            "<major_version>%d</major_version>\n"
            "<minor_version>%d</minor_version>\n"
            "<release>%d</release>\n"
            "<app_version>%d</app_version>\n"
            "<userid>%d</userid>\n"
            "<teamid>%d</teamid>\n"
            "<hostid>%d</hostid>\n",
            ai.major_version, ai.minor_version, ai.release, ai.app_version, ai.userid,
            ai.teamid, ai.hostid);
    if (ai.app_name[0]) fprintf(f, "<app_name>%s</app_name>\n", ai.app_name);
    if (ai.symstore[0]) fprintf(f, "<symstore>%s</symstore>\n", ai.symstore);
    if (ai.acct_mgr_url[0]) fprintf(f, "<acct_mgr_url>%s</acct_mgr_url>\n", ai.acct_mgr_url);
    if (ai.project_preferences && ai.project_preferences[0]) {
        fprintf(f, "<project_preferences>\n%s</project_preferences>\n", ai.project_preferences);
    }
    if (ai.team_name[0]) {
        xml_escape(ai.team_name, buf, sizeof(buf));
        fprintf(f, "<team_name>%s</team_name>\n", buf);
    }
    if (ai.user_name[0]) {
        xml_escape(ai.user_name, buf, sizeof(buf));
        fprintf(f, "<user_name>%s</user_name>\n", buf);
    }
    if (ai.project_dir[0]) fprintf(f, "<project_dir>%s</project_dir>\n", ai.project_dir);
    if (ai.korvi_dir[0]) fprintf(f, "<korvi_dir>%s</korvi_dir>\n", ai.korvi_dir);
    if (ai.authenticator[0]) fprintf(f, "<authenticator>%s</authenticator>\n", ai.authenticator);
    if (ai.wu_name[0]) fprintf(f, "<wu_name>%s</wu_name>\n", ai.wu_name);
    if (ai.result_name[0]) fprintf(f, "<result_name>%s</result_name>\n", ai.result_name);
    fprintf(f, "<shm_key>%d</shm_key>\n", ai.shm_key);
    fprintf(f,
            "<slot>%d</slot>\n"
            "<client_pid>%d</client_pid>\n"
            "<wu_cpu_time>%f</wu_cpu_time>\n"
            "<starting_elapsed_time>%f</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<user_total_credit>%f</user_total_credit>\n"
            "<user_expavg_credit>%f</user_expavg_credit>\n"
            "<host_total_credit>%f</host_total_credit>\n"
            "<host_expavg_credit>%f</host_expavg_credit>\n"
            "<resource_share_fraction>%f</resource_share_fraction>\n"
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>%f</fraction_done_start>\n"
            "<fraction_done_end>%f</fraction_done_end>\n"
            "<gpu_type>%s</gpu_type>\n"
            "<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
            "<gpu_usage>%f</gpu_usage>\n"
            "<ncpus>%f</ncpus>\n"
            "<rsc_fpops_est>%f</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
            "<rsc_memory_bound>%f</rsc_memory_bound>\n"
            "<rsc_disk_bound>%f</rsc_disk_bound>\n"
            "<computation_deadline>%f</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            ai.slot, ai.client_pid, ai.wu_cpu_time, ai.starting_elapsed_time,
            ai.using_sandbox ? 1 : 0, ai.user_total_credit, ai.user_expavg_credit,
            ai.host_total_credit, ai.host_expavg_credit, ai.resource_share_fraction,
            ai.checkpoint_period, ai.fraction_done_start, ai.fraction_done_end, ai.gpu_type,
            ai.gpu_device_num, ai.gpu_opencl_dev_index, ai.gpu_usage, ai.ncpus, ai.rsc_fpops_est,
            ai.rsc_fpops_bound, ai.rsc_memory_bound, ai.rsc_disk_bound, ai.computation_deadline,
            ai.vbox_window ? 1 : 0);
    MIOFILE mf;
    mf.init_file(f);
    ai.host_info.write(mf, true, true);
    ai.proxy_info.write(mf);
    ai.global_preferences.write(mf);
    fprintf(f, "</app_init_data>\n");
    // A full disk must not pass for a written file: the application would start without it.
    if (fflush(f) != 0 || ferror(f)) return ERR_FWRITE;
    return 0;
}
