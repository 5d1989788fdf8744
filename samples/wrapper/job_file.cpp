// Reading job.xml into the task and daemon lists and the zip settings.
#include "samples/wrapper/job_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/file_system.h"
#include "lib/logical_names.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "runtime/korvi_api.h"

std::vector<TASK> tasks;
std::vector<TASK> daemons;
std::vector<std::string> unzip_filenames;
std::string zip_filename;
std::vector<tag_regexp*> zip_patterns;
int nthreads = 1;
APP_INIT_DATA aid;

std::string msg_prefix() {
    char buf[256];
    korvi_msg_prefix(buf, sizeof(buf));
    return buf;
}

void str_replace_all(std::string& text, const std::string& target, const std::string& replacement) {
    if (target.empty()) return;
    std::string::size_type pos = 0;
    while ((pos = text.find(target, pos)) != std::string::npos) {
        text.replace(pos, target.size(), replacement);
        pos += replacement.size();
    }
}

void macro_substitute(std::string& text) {
    std::string project_dir = aid.project_dir;
    if (project_dir.empty()) project_dir = ".";
    str_replace_all(text, "$PROJECT_DIR", project_dir);
    str_replace_all(text, "$NTHREADS", std::to_string(nthreads));
}

const char* const INIT_DATA_MACROS[3] = {"$GPU_DEVICE_NUM", "$GPU_OPENCL_DEV_INDEX",
                                         "$GPU_TYPE"};

void init_data_macro_substitute(std::string& text) {
    // The text value last: nothing in it is taken for a macro.
    str_replace_all(text, INIT_DATA_MACROS[0], std::to_string(aid.gpu_device_num));
    str_replace_all(text, INIT_DATA_MACROS[1], std::to_string(aid.gpu_opencl_dev_index));
    str_replace_all(text, INIT_DATA_MACROS[2], aid.gpu_type);
}

namespace {

// exec_dir, setenv and command_line: the text goes through macro substitution before it is kept.
bool parse_substituted(XML_PARSER& xp, const char* name, std::string& out) {
    std::string value;
    if (!xp.parse_string(name, value)) return false;
    macro_substitute(value);
    out = value;
    return true;
}

bool is_task_element(const char* tag) {
    static const char* const names[] = {
        "application", "exec_dir", "setenv", "stdin_filename", "stdout_filename",
        "stderr_filename", "command_line", "checkpoint_filename", "fraction_done_filename",
        "weight", "daemon", "multi_process", "append_cmdline_args", "time_limit",
    };
    for (const char* n : names) {
        if (!strcmp(tag, n)) return true;
    }
    return false;
}

}  // namespace

int TASK::parse(XML_PARSER& xp) {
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
            fprintf(stderr, "%s TASK::parse(): unexpected text %s\n", msg_prefix().c_str(),
                    xp.item_text);
            continue;
        }
        if (xp.match_tag("/task")) return 0;
        std::string setenv_value;
        if (xp.parse_string("application", application)) continue;
        if (parse_substituted(xp, "exec_dir", exec_dir)) continue;
        if (parse_substituted(xp, "setenv", setenv_value)) {
            env_vars.push_back(setenv_value);
            continue;
        }
        if (xp.parse_string("stdin_filename", stdin_filename)) continue;
        if (xp.parse_string("stdout_filename", stdout_filename)) continue;
        if (xp.parse_string("stderr_filename", stderr_filename)) continue;
        if (parse_substituted(xp, "command_line", command_line)) continue;
        if (xp.parse_string("checkpoint_filename", checkpoint_filename)) continue;
        if (xp.parse_string("fraction_done_filename", fraction_done_filename)) continue;
        if (xp.parse_double("weight", weight)) continue;
        if (xp.parse_bool("daemon", daemon)) continue;
        if (xp.parse_bool("multi_process", multi_process)) continue;
        if (xp.parse_bool("append_cmdline_args", append_cmdline_args)) continue;
        if (xp.parse_double("time_limit", time_limit)) continue;
        // An unknown element is skipped whole and silently. A known one whose value did not
        // parse keeps the default; what is left of it reads on as items that match nothing.
        if (!is_task_element(xp.item_text)) {
            std::string name = xp.item_text;
            xp.skip_unexpected(name.c_str(), false, "TASK::parse");
        }
    }
    return ERR_XML_PARSE;
}

int parse_unzip_input(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.item_is_tag && xp.match_tag("/unzip_input")) return 0;
        std::string name;
        if (xp.item_is_tag && xp.parse_string("zipfilename", name)) {
            unzip_filenames.push_back(name);
            continue;
        }
        fprintf(stderr, "%s unexpected tag in job.xml: %s\n", msg_prefix().c_str(), xp.item_text);
    }
    return ERR_XML_PARSE;
}

int parse_zip_output(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.item_is_tag && xp.match_tag("/zip_output")) return 0;
        if (xp.item_is_tag && xp.parse_string("zipfilename", zip_filename)) continue;
        std::string pattern;
        if (xp.item_is_tag && xp.parse_string("filename", pattern)) {
            tag_regexp* re = nullptr;
            int retval = re_comp_w(&re, pattern.c_str());
            if (retval) {
                fprintf(stderr, "re_comp_w() failed: %d\n", retval);
                exit(1);
            }
            zip_patterns.push_back(re);
            continue;
        }
        fprintf(stderr, "%s unexpected tag in job.xml: %s\n", msg_prefix().c_str(), xp.item_text);
    }
    return ERR_XML_PARSE;
}

int parse_job_file() {
    std::string path;
    korvi_resolve_filename_s("job.xml", path);
    FILE* f = korvi_fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "%s can't open job file %s\n", msg_prefix().c_str(), path.c_str());
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("job_desc")) {
        fclose(f);
        return ERR_XML_PARSE;
    }
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) {
            fprintf(stderr, "%s unexpected text in job.xml: %s\n", msg_prefix().c_str(),
                    xp.item_text);
            continue;
        }
        if (xp.match_tag("/job_desc")) {
            fclose(f);
            return 0;
        }
        if (xp.match_tag("task")) {
            TASK task;
            if (task.parse(xp) == 0) {
                if (task.daemon) {
                    daemons.push_back(task);
                } else {
                    tasks.push_back(task);
                }
            }
            continue;
        }
        if (xp.match_tag("unzip_input")) {
            parse_unzip_input(xp);
            continue;
        }
        if (xp.match_tag("zip_output")) {
            parse_zip_output(xp);
            continue;
        }
        fprintf(stderr, "%s unexpected tag in job.xml: %s\n", msg_prefix().c_str(), xp.item_text);
    }
    fclose(f);
    return ERR_XML_PARSE;
}
