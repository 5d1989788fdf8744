// Reading job.xml into the task and daemon lists and the zip settings.
#include "samples/wrapper/job_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvi/error_codes.h"
#include "lib/base/repeat_cap.h"
#include "samples/wrapper/wrapper_log.h"
#include "lib/os/file_system.h"
#include "korvi/logical_names.h"
#include "lib/xml/miofile.h"
#include "lib/xml/parse.h"
#include "korvi/korvi_api.h"

using namespace korvi;

// The patterns are raw pointers owned by the record, so they are freed before the vector forgets
// them. The lists end up empty, so the destructor can run this again after an explicit call
// without freeing a pattern twice.
void JOB::clear() {
    tasks.clear();
    daemons.clear();
    unzip_filenames.clear();
    zip_filename.clear();
    for (tag_regexp* re : zip_patterns) re_free(re);
    zip_patterns.clear();
}

std::string msg_prefix() {
    char buf[256];
    korvi_msg_prefix(buf, sizeof(buf));
    return buf;
}

void str_replace_all(std::string& text, const std::string& target, const std::string& replacement) {
    // find() matches an empty target at any position, so the loop below would never end.
    if (target.empty()) return;
    std::string::size_type pos = 0;
    while ((pos = text.find(target, pos)) != std::string::npos) {
        text.replace(pos, target.size(), replacement);
        pos += replacement.size();
    }
}

// Macros are matched as plain text without a word boundary: with nthreads 4, "$NTHREADS2" becomes
// "42".
void macro_substitute(const JOB& job, std::string& text) {
    std::string project_dir = job.aid.project_dir;
    if (project_dir.empty()) project_dir = ".";
    str_replace_all(text, "$PROJECT_DIR", project_dir);
    str_replace_all(text, "$NTHREADS", std::to_string(job.nthreads));
}

// The order is tied to init_data_macro_substitute, which picks the value by index; a reordered
// entry would get another macro's value.
const char* const INIT_DATA_MACROS[3] = {"$GPU_DEVICE_NUM", "$GPU_OPENCL_DEV_INDEX",
                                         "$GPU_TYPE"};

void init_data_macro_substitute(const APP_INIT_DATA& aid, std::string& text) {
    // The text value last: nothing in it is taken for a macro.
    str_replace_all(text, INIT_DATA_MACROS[0], std::to_string(aid.gpu_device_num));
    str_replace_all(text, INIT_DATA_MACROS[1], std::to_string(aid.gpu_opencl_dev_index));
    str_replace_all(text, INIT_DATA_MACROS[2], aid.gpu_type);
}

void print_job_file_note(const std::string& line) { wrapper_log(line); }

std::string JOB_FILE_FAULT::message() const {
    if (!text.empty()) return text;
    char why[256];
    re_error(code, nullptr, why, sizeof(why));
    return "output pattern \"" + pattern + "\" in job.xml does not compile: " + why +
           " (re_comp_w() failed: " + std::to_string(code) + ")";
}

bool check_task_numbers(const TASK& task, JOB_FILE_FAULT& fault) {
    const struct {
        const char* element;
        double value;
    } numbers[] = {{"weight", task.weight}, {"time_limit", task.time_limit}};
    for (const auto& n : numbers) {
        // The comparison alone would reject NaN, since it is false for it, but let positive
        // infinity through; isfinite catches both. Zero passes.
        if (std::isfinite(n.value) && n.value >= 0) continue;
        char line[512];
        // The name is cut at 255 bytes so that the element and its value still fit in the 512-byte
        // line.
        snprintf(line, sizeof line, "job.xml: task %.255s: %s %g is not a number >= 0",
                 task.application.c_str(), n.element, n.value);
        fault.code = ERR_XML_PARSE;
        fault.text = line;
        return false;
    }
    return true;
}

// A row must set the member pointer its kind uses, because read_task_element follows it without a
// null test. ENV needs none: it appends to env_vars.
const std::vector<TASK_ELEMENT> task_elements = {
    {"application", TASK_ELEMENT::TEXT, &TASK::application, nullptr, nullptr},
    {"exec_dir", TASK_ELEMENT::MACRO_TEXT, &TASK::exec_dir, nullptr, nullptr},
    {"setenv", TASK_ELEMENT::ENV, nullptr, nullptr, nullptr},
    {"stdin_filename", TASK_ELEMENT::TEXT, &TASK::stdin_filename, nullptr, nullptr},
    {"stdout_filename", TASK_ELEMENT::TEXT, &TASK::stdout_filename, nullptr, nullptr},
    {"stderr_filename", TASK_ELEMENT::TEXT, &TASK::stderr_filename, nullptr, nullptr},
    {"command_line", TASK_ELEMENT::MACRO_TEXT, &TASK::command_line, nullptr, nullptr},
    {"checkpoint_filename", TASK_ELEMENT::TEXT, &TASK::checkpoint_filename, nullptr, nullptr},
    {"fraction_done_filename", TASK_ELEMENT::TEXT, &TASK::fraction_done_filename, nullptr,
     nullptr},
    {"weight", TASK_ELEMENT::NUMBER, nullptr, &TASK::weight, nullptr},
    {"daemon", TASK_ELEMENT::FLAG, nullptr, nullptr, &TASK::daemon},
    {"multi_process", TASK_ELEMENT::FLAG, nullptr, nullptr, &TASK::multi_process},
    {"append_cmdline_args", TASK_ELEMENT::FLAG, nullptr, nullptr, &TASK::append_cmdline_args},
    {"time_limit", TASK_ELEMENT::NUMBER, nullptr, &TASK::time_limit, nullptr},
};

const TASK_ELEMENT* find_task_element(const std::string& name) {
    for (const TASK_ELEMENT& e : task_elements) {
        if (name == e.name) return &e;
    }
    return nullptr;
}

namespace {

// Reads the item as element `e` into `task` if it is one; false otherwise.
bool read_task_element(XML_PARSER& xp, const TASK_ELEMENT& e, const JOB& job, TASK& task) {
    std::string value;
    switch (e.kind) {
    case TASK_ELEMENT::TEXT:
        return xp.parse_string(e.name, task.*e.text);
    case TASK_ELEMENT::MACRO_TEXT:
    case TASK_ELEMENT::ENV:
        // Read into a local first, so the record changes only after the element has matched and
        // its macros are filled in.
        if (!xp.parse_string(e.name, value)) return false;
        macro_substitute(job, value);
        if (e.kind == TASK_ELEMENT::ENV) {
            task.env_vars.push_back(value);
        } else {
            task.*e.text = value;
        }
        return true;
    case TASK_ELEMENT::NUMBER:
        return xp.parse_double(e.name, task.*e.number);
    case TASK_ELEMENT::FLAG:
        return xp.parse_bool(e.name, task.*e.flag);
    }
    return false;
}

}  // namespace

// Resets just the fields assigned here. Strings and env_vars keep what they hold, so a record used
// twice would gather the environment of both elements; read_job_file passes a fresh TASK for each.
int TASK::parse(XML_PARSER& xp, const JOB& job, const JOB_FILE_NOTES& notes) {
    weight = 1.0;
    current_cpu_time = 0;
    final_cpu_time = 0;
    first_checkpoint_check = true;
    pid = 0;
    daemon = false;
    multi_process = false;
    append_cmdline_args = false;
    time_limit = 0;

    while (!xp.get_tag()) {
        if (!xp.item_is_tag) {
            notes(std::string("TASK::parse(): unexpected text ") + xp.item_text);
            continue;
        }
        if (xp.match_tag("/task")) return 0;
        bool read = false;
        for (const TASK_ELEMENT& e : task_elements) {
            if ((read = read_task_element(xp, e, job, *this))) break;
        }
        if (read) continue;
        // An unknown element is skipped whole and silently. A known one whose value did not
        // parse keeps the default; what is left of it reads on as items that match nothing.
        if (!find_task_element(xp.item_text)) {
            // Copied because item_text belongs to the parser, which reads on while it skips.
            std::string name = xp.item_text;
            xp.skip_unexpected(name.c_str(), false, "TASK::parse");
        }
    }
    return ERR_XML_PARSE;
}

int parse_unzip_input(XML_PARSER& xp, JOB& job, const JOB_FILE_NOTES& notes) {
    while (!xp.get_tag()) {
        if (xp.item_is_tag && xp.match_tag("/unzip_input")) return 0;
        std::string name;
        if (xp.item_is_tag && xp.parse_string("zipfilename", name)) {
            job.unzip_filenames.push_back(name);
            continue;
        }
        // Just the tag is passed over, not its content: elements nested in an unknown one are read
        // as if they stood directly in unzip_input, unlike in TASK::parse, which skips an unknown
        // element whole.
        notes(std::string("unexpected tag in job.xml: ") + xp.item_text);
    }
    return ERR_XML_PARSE;
}

int parse_zip_output(XML_PARSER& xp, JOB& job, JOB_FILE_FAULT& fault,
                     const JOB_FILE_NOTES& notes) {
    while (!xp.get_tag()) {
        if (xp.item_is_tag && xp.match_tag("/zip_output")) return 0;
        // Parsed straight into the field, so a repeated zipfilename replaces the earlier one,
        // where unzip_input collects them in a list.
        if (xp.item_is_tag && xp.parse_string("zipfilename", job.zip_filename)) continue;
        std::string pattern;
        if (xp.item_is_tag && xp.parse_string("filename", pattern)) {
            tag_regexp* re = nullptr;
            int retval = re_comp_w(&re, pattern.c_str());
            if (retval) {
                fault.code = retval;
                fault.pattern = pattern;
                return retval;
            }
            job.zip_patterns.push_back(re);
            continue;
        }
        notes(std::string("unexpected tag in job.xml: ") + xp.item_text);
    }
    return ERR_XML_PARSE;
}

namespace {

int read_job_file(JOB& job, JOB_FILE_FAULT& fault, const JOB_FILE_NOTES& notes) {
    std::string path;
    korvi_resolve_filename_s("job.xml", path);
    FILE* f = korvi_fopen(path.c_str(), "r");
    if (!f) {
        notes("can't open job file " + path);
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // Assumed until /job_desc is met, so input that ends early leaves the loop with this error.
    int retval = ERR_XML_PARSE;
    if (!xp.parse_start("job_desc")) {
        fclose(f);
        return retval;
    }
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) {
            notes(std::string("unexpected text in job.xml: ") + xp.item_text);
            continue;
        }
        if (xp.match_tag("/job_desc")) {
            retval = 0;
            break;
        }
        if (xp.match_tag("task")) {
            TASK task;
            // A nonzero result means the input ended inside the element; the half-read task is
            // dropped and retval still holds ERR_XML_PARSE.
            if (task.parse(xp, job, notes) == 0) {
                // Checked once the whole element is read, because its children may come in any
                // order and the fault line names the application.
                if (!check_task_numbers(task, fault)) {
                    retval = fault.code;
                    break;
                }
                if (task.daemon) {
                    job.daemons.push_back(task);
                } else {
                    job.tasks.push_back(task);
                }
            }
            continue;
        }
        if (xp.match_tag("unzip_input")) {
            // The result can be ignored: it is nonzero only when the input ended, and retval
            // already says so.
            parse_unzip_input(xp, job, notes);
            continue;
        }
        if (xp.match_tag("zip_output")) {
            // A nonzero result without a fault code is the end of input, which the loop finds by
            // itself; with a code, reading stops here.
            if (parse_zip_output(xp, job, fault, notes) && fault.code) {
                retval = fault.code;
                break;
            }
            continue;
        }
        notes(std::string("unexpected tag in job.xml: ") + xp.item_text);
    }
    // Done before fclose because ftell needs the open file. The position is one past the last byte
    // read: 121 means a NUL at offset 120. The error replaces whatever result the loop left, a
    // fault's code included.
    if (mf.nul_seen) {
        notes("job.xml: a NUL byte at offset " + std::to_string(ftell(f) - 1) +
              " cuts the file short");
        retval = ERR_XML_PARSE;
    }
    fclose(f);
    return retval;
}

}  // namespace

int parse_job_file(JOB& job, JOB_FILE_FAULT& fault, const JOB_FILE_NOTES& all_notes) {
    // A file of many stray items would otherwise write a log many times its own size.
    REPEAT_CAP cap;
    // Holds references to cap and all_notes, so it must not outlive this call. Lines are admitted
    // by their kind, not one by one on their exact text.
    const JOB_FILE_NOTES notes = [&](const std::string& line) {
        if (cap.admit(line_kind(line))) all_notes(line);
    };
    const int retval = read_job_file(job, fault, notes);
    // Runs after the reading, failed or not, since the counts are final only then. It writes to
    // all_notes directly so that the summary lines are not held back themselves.
    cap.report_held_back([&](const std::string& kind, long count) {
        all_notes(kind + ": " + std::to_string(count) + " more lines like this not shown");
    });
    return retval;
}
