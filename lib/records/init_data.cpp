#include "korvi/init_data.h"

#include "korvi/error_codes.h"
#include "lib/base/repeat_cap.h"
#include "lib/xml/miofile.h"
#include "lib/xml/parse.h"
#include "lib/xml/xml_text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

using namespace korvi;

namespace {

char* dup_text(const char* s) {
    return s ? strdup(s) : nullptr;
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

namespace {

enum FIELD_KIND { WHOLE, REAL, FLAG, TEXT, PROJECT_PREFERENCES };

enum FIELD_RULE {
    ALWAYS,          // written whatever its value
    IF_SET,          // a text written only when not empty
    ESCAPED_IF_SET,  // as IF_SET, with its XML entities escaped
};

// One row per element of the init data, in the order they are written. Texts are reached
// through two accessors, since their arrays differ in size. Every plain field of the record has
// its row: copying and clearing go by this table too.
struct INIT_FIELD {
    const char* tag;
    FIELD_KIND kind;
    FIELD_RULE rule;
    int APP_INIT_DATA::*whole;
    double APP_INIT_DATA::*real;
    bool APP_INIT_DATA::*flag;
    char* (*text)(APP_INIT_DATA&);
    const char* (*text_of)(const APP_INIT_DATA&);
    int size;  // of the text's array
};

template <auto FIELD>
char* text_field(APP_INIT_DATA& ai) {
    return ai.*FIELD;
}
template <auto FIELD>
const char* const_text_field(const APP_INIT_DATA& ai) {
    return ai.*FIELD;
}

constexpr INIT_FIELD whole(const char* tag, int APP_INIT_DATA::*field) {
    return {tag, WHOLE, ALWAYS, field, nullptr, nullptr, nullptr, nullptr, 0};
}
constexpr INIT_FIELD real(const char* tag, double APP_INIT_DATA::*field) {
    return {tag, REAL, ALWAYS, nullptr, field, nullptr, nullptr, nullptr, 0};
}
constexpr INIT_FIELD flag(const char* tag, bool APP_INIT_DATA::*field) {
    return {tag, FLAG, ALWAYS, nullptr, nullptr, field, nullptr, nullptr, 0};
}
template <auto FIELD>
constexpr INIT_FIELD text(const char* tag, FIELD_RULE rule = IF_SET) {
    using ARRAY = std::remove_reference_t<decltype(std::declval<APP_INIT_DATA&>().*FIELD)>;
    return {tag, TEXT, rule, nullptr, nullptr, nullptr, text_field<FIELD>, const_text_field<FIELD>,
            (int)std::extent_v<ARRAY>};
}

using AID = APP_INIT_DATA;
constexpr INIT_FIELD INIT_FIELDS[] = {
    whole("major_version", &AID::major_version),
    whole("minor_version", &AID::minor_version),
    whole("release", &AID::release),
    whole("app_version", &AID::app_version),
    whole("userid", &AID::userid),
    whole("teamid", &AID::teamid),
    whole("hostid", &AID::hostid),
    text<&AID::app_name>("app_name"),
    text<&AID::symstore>("symstore"),
    text<&AID::acct_mgr_url>("acct_mgr_url"),
    {"project_preferences", PROJECT_PREFERENCES, IF_SET, nullptr, nullptr, nullptr, nullptr,
     nullptr, 0},
    // The parser has already decoded the entities of these names once; decoding them a
    // second time would turn a literal "&lt;" that the writer escaped into "<".
    text<&AID::team_name>("team_name", ESCAPED_IF_SET),
    text<&AID::user_name>("user_name", ESCAPED_IF_SET),
    text<&AID::project_dir>("project_dir"),
    text<&AID::korvi_dir>("korvi_dir"),
    text<&AID::authenticator>("authenticator"),
    text<&AID::wu_name>("wu_name"),
    text<&AID::result_name>("result_name"),
    whole("shm_key", &AID::shm_key),
    whole("slot", &AID::slot),
    whole("client_pid", &AID::client_pid),
    real("wu_cpu_time", &AID::wu_cpu_time),
    real("starting_elapsed_time", &AID::starting_elapsed_time),
    flag("using_sandbox", &AID::using_sandbox),
    real("user_total_credit", &AID::user_total_credit),
    real("user_expavg_credit", &AID::user_expavg_credit),
    real("host_total_credit", &AID::host_total_credit),
    real("host_expavg_credit", &AID::host_expavg_credit),
    real("resource_share_fraction", &AID::resource_share_fraction),
    real("checkpoint_period", &AID::checkpoint_period),
    real("fraction_done_start", &AID::fraction_done_start),
    real("fraction_done_end", &AID::fraction_done_end),
    text<&AID::gpu_type>("gpu_type", ALWAYS),
    whole("gpu_device_num", &AID::gpu_device_num),
    whole("gpu_opencl_dev_index", &AID::gpu_opencl_dev_index),
    real("gpu_usage", &AID::gpu_usage),
    real("ncpus", &AID::ncpus),
    real("rsc_fpops_est", &AID::rsc_fpops_est),
    real("rsc_fpops_bound", &AID::rsc_fpops_bound),
    real("rsc_memory_bound", &AID::rsc_memory_bound),
    real("rsc_disk_bound", &AID::rsc_disk_bound),
    real("computation_deadline", &AID::computation_deadline),
    flag("vbox_window", &AID::vbox_window),
};

}  // namespace

void APP_INIT_DATA::copy_fields(const APP_INIT_DATA& o) {
    for (const INIT_FIELD& row : INIT_FIELDS) {
        switch (row.kind) {
        case WHOLE: this->*row.whole = o.*row.whole; break;
        case REAL: this->*row.real = o.*row.real; break;
        case FLAG: this->*row.flag = o.*row.flag; break;
        case TEXT: {
            char* to = row.text(*this);
            memcpy(to, row.text_of(o), row.size);
            to[row.size - 1] = 0;
            break;
        }
        case PROJECT_PREFERENCES: break;  // duplicated by the caller
        }
    }
    host_info = o.host_info;
    proxy_info = o.proxy_info;
    global_preferences = o.global_preferences;
}

void APP_INIT_DATA::clear() {
    for (const INIT_FIELD& row : INIT_FIELDS) {
        switch (row.kind) {
        case WHOLE: this->*row.whole = 0; break;
        case REAL: this->*row.real = 0; break;
        case FLAG: this->*row.flag = false; break;
        case TEXT: memset(row.text(*this), 0, row.size); break;
        case PROJECT_PREFERENCES:
            free(project_preferences);
            project_preferences = nullptr;
            break;
        }
    }
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    host_info.clear_host_info();
    proxy_info.clear();
    global_preferences.defaults();
}

namespace {

// Reads the element at hand if it is one of the plain fields. Returns whether it was.
bool parse_field(XML_PARSER& xp, APP_INIT_DATA& ai) {
    for (const INIT_FIELD& row : INIT_FIELDS) {
        switch (row.kind) {
        case WHOLE:
            if (xp.parse_int(row.tag, ai.*row.whole)) return true;
            break;
        case REAL:
            if (xp.parse_double(row.tag, ai.*row.real)) return true;
            break;
        case FLAG:
            if (xp.parse_bool(row.tag, ai.*row.flag)) return true;
            break;
        case TEXT:
            if (xp.parse_str(row.tag, row.text(ai), row.size)) return true;
            break;
        case PROJECT_PREFERENCES: break;  // copied from the file by the caller
        }
    }
    return false;
}

void write_field(FILE* f, const INIT_FIELD& row, const APP_INIT_DATA& ai) {
    switch (row.kind) {
    case WHOLE: fprintf(f, "<%s>%d</%s>\n", row.tag, ai.*row.whole, row.tag); break;
    case REAL: fprintf(f, "<%s>%f</%s>\n", row.tag, ai.*row.real, row.tag); break;
    case FLAG: fprintf(f, "<%s>%d</%s>\n", row.tag, ai.*row.flag ? 1 : 0, row.tag); break;
    case TEXT: {
        const char* value = row.text_of(ai);
        if (row.rule != ALWAYS && !value[0]) break;
        char buf[2048];
        if (row.rule == ESCAPED_IF_SET) {
            xml_escape(value, buf, sizeof(buf));
            value = buf;
        }
        fprintf(f, "<%s>%s</%s>\n", row.tag, value, row.tag);
        break;
    }
    case PROJECT_PREFERENCES:
        if (ai.project_preferences && ai.project_preferences[0]) {
            fprintf(f, "<project_preferences>\n%s</project_preferences>\n", ai.project_preferences);
        }
        break;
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
        if (parse_field(xp, ai)) continue;
        xp.skip_unexpected(xp.item_text, false, "parse_init_data_file");
    }
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_XML_PARSE;
}

int write_init_data_file(FILE* f, const APP_INIT_DATA& ai) {
    fprintf(f, "<app_init_data>\n");
    for (const INIT_FIELD& row : INIT_FIELDS) write_field(f, row, ai);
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
