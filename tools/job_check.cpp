#include "tools/job_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "korvi/error_codes.h"
#include "lib/os/file_system.h"
#include "korvi/logical_names.h"
#include "lib/xml/miofile.h"
#include "lib/xml/parse.h"
#include "samples/wrapper/job_file.h"
#include "samples/wrapper/regexp.h"

using namespace korvi;

bool JOB_CHECK::can_run() const { return errors() == 0; }

int JOB_CHECK::errors() const {
    int n = 0;
    for (const auto& f : findings) n += f.error;
    return n;
}

int JOB_CHECK::warnings() const { return (int)findings.size() - errors(); }

std::string format_finding(const JOB_FINDING& f) {
    return std::string(f.error ? "error: " : "warning: ") + f.element + ": " + f.text;
}

namespace {

// The job the check reads, under the names of its parts.
JOB job;
std::vector<TASK>& tasks = job.tasks;
std::vector<TASK>& daemons = job.daemons;
std::vector<std::string>& unzip_filenames = job.unzip_filenames;
std::string& zip_filename = job.zip_filename;
std::vector<tag_regexp*>& zip_patterns = job.zip_patterns;

// Restores the working directory on every way out.
class CWD_GUARD {
public:
    CWD_GUARD() : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~CWD_GUARD() {
        if (fd_ >= 0) {
            if (fchdir(fd_)) perror("korvi-jobcheck: fchdir");
            close(fd_);
        }
    }
    CWD_GUARD(const CWD_GUARD&) = delete;
    CWD_GUARD& operator=(const CWD_GUARD&) = delete;

private:
    int fd_;
};

// One task element of the file as the checker saw it.
struct TASK_SEEN {
    int line = 0;           // its position among the task elements of the file, from 1
    bool dropped = false;   // the reader failed inside it
    bool daemon = false;
    std::string label;      // "task 2 (worker)"
};

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void add(JOB_CHECK& c, bool error, const std::string& element, const std::string& text) {
    JOB_FINDING f;
    f.error = error;
    f.element = element;
    f.text = text;
    c.findings.push_back(f);
}

// Would the wrapper's reader accept `value` for the number or flag element `name`? The test
// runs the parser itself on the element alone.
bool value_is_read(const TASK_ELEMENT& e, const std::string& value, bool self_closing) {
    if (self_closing) return e.kind == TASK_ELEMENT::FLAG;
    const std::string name = e.name;
    std::string doc = "<" + name + ">" + value + "</" + name + ">";
    MIOFILE mf;
    mf.init_buf_read(doc.c_str());
    XML_PARSER xp(&mf);
    if (xp.get_tag()) return false;
    double d;
    bool b;
    return e.kind == TASK_ELEMENT::NUMBER ? xp.parse_double(e.name, d) : xp.parse_bool(e.name, b);
}

// The elements of the task elements that the wrapper's task reader will not use: unknown
// ones, and number or flag elements whose value does not read. A pass of its own over the
// file, since the reader itself passes over them in silence.
void find_ignored_elements(JOB_CHECK& c, const std::vector<TASK_SEEN>& elements) {
    FILE* f = korvi_fopen(c.job_file.c_str(), "r");
    if (!f) return;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("job_desc")) {
        fclose(f);
        return;
    }
    size_t index = 0;
    int depth = 0;  // inside elements other than task
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        std::string tag = xp.item_text;
        if (depth == 0 && tag == "task") {
            if (index >= elements.size()) break;
            const TASK_SEEN& te = elements[index++];
            while (!xp.get_tag()) {
                if (!xp.item_is_tag) continue;
                std::string child = xp.item_text;
                if (child == "/task") break;
                bool self_closing = !child.empty() && child.back() == '/';
                std::string name = self_closing ? child.substr(0, child.size() - 1) : child;
                const TASK_ELEMENT* e = find_task_element(name);
                if (e && e->kind != TASK_ELEMENT::NUMBER && e->kind != TASK_ELEMENT::FLAG) {
                    std::string value;
                    xp.parse_string(name.c_str(), value);
                } else if (e) {
                    std::string value;
                    if (!self_closing) xp.parse_string(name.c_str(), value);
                    if (!value_is_read(*e, value, self_closing)) {
                        add(c, false, te.label,
                            "<" + name + "> value \"" + value + "\" is not read; " +
                                (name == "weight" ? "the weight stays 1"
                                 : name == "time_limit" ? "there is no time limit"
                                                        : "the flag stays off"));
                    }
                } else if (!name.empty() && name[0] != '/') {
                    add(c, false, te.label, "element <" + name + "> will be ignored");
                    if (!self_closing) xp.skip_unexpected(name.c_str(), false, "korvi-jobcheck");
                }
            }
            continue;
        }
        if (tag == "/job_desc" && depth == 0) break;
        if (tag == "unzip_input" || tag == "zip_output") depth++;
        if (tag == "/unzip_input" || tag == "/zip_output") depth--;
    }
    fclose(f);
}

// Reads the file element by element with the wrapper's own readers, each complaint pinned to
// the element being read. Returns the reader's result.
int read_job(JOB_CHECK& c, std::vector<TASK_SEEN>& elements, bool& started) {
    started = false;
    FILE* f = korvi_fopen(c.job_file.c_str(), "r");
    if (!f) {
        add(c, true, "job.xml", "can't open " + c.job_file + ": " + strerror(errno));
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("job_desc")) {
        fclose(f);
        add(c, true, "job.xml", "not a job description: the first element is not <job_desc>");
        return ERR_XML_PARSE;
    }
    started = true;
    int ntasks = 0, ndaemons = 0, nunzip = 0, nzip = 0;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) {
            add(c, false, "job_desc", std::string("unexpected text in job.xml: ") + xp.item_text);
            continue;
        }
        if (xp.match_tag("/job_desc")) {
            fclose(f);
            return 0;
        }
        if (xp.match_tag("task")) {
            TASK_SEEN te;
            te.line = (int)elements.size() + 1;
            TASK task;
            std::vector<std::string> complaints;
            int retval = task.parse(xp, job, [&](const std::string& line) { complaints.push_back(line); });
            te.daemon = task.daemon;
            te.label = task.daemon ? "daemon " + std::to_string(ndaemons + 1)
                                   : "task " + std::to_string(ntasks + 1);
            if (!task.application.empty()) te.label += " (" + base_name(task.application) + ")";
            if (retval) {
                te.dropped = true;
                te.label = "task element #" + std::to_string(te.line);
            }
            for (const auto& s : complaints) add(c, false, te.label, s);
            if (retval) {
                add(c, true, te.label, "the file ends inside this element; it is dropped");
            } else if (task.daemon) {
                daemons.push_back(task);
                ndaemons++;
            } else {
                tasks.push_back(task);
                ntasks++;
            }
            elements.push_back(te);
            continue;
        }
        if (xp.match_tag("unzip_input")) {
            std::string label = "unzip_input #" + std::to_string(++nunzip);
            int retval = parse_unzip_input(xp, job, [&](const std::string& line) { add(c, false, label, line); });
            if (retval) add(c, true, label, "the file ends inside this element");
            continue;
        }
        if (xp.match_tag("zip_output")) {
            std::string label = "zip_output #" + std::to_string(++nzip);
            auto note = [&](const std::string& line) { add(c, false, label, line); };
            // The wrapper's reader stops at the first pattern that does not compile; here it is
            // called on to find every one.
            int retval;
            for (;;) {
                JOB_FILE_FAULT fault;
                retval = parse_zip_output(xp, job, fault, note);
                if (!fault.code) break;
                char text[256];
                re_error(fault.code, nullptr, text, sizeof(text));
                add(c, true, label,
                    "output pattern \"" + fault.pattern + "\" does not compile: " + text +
                        " (the wrapper ends with status 1)");
            }
            if (retval) add(c, true, label, "the file ends inside this element");
            continue;
        }
        add(c, false, "job_desc", std::string("unexpected tag in job.xml: ") + xp.item_text);
    }
    fclose(f);
    add(c, true, "job_desc", "the file ends before </job_desc>; the wrapper's reader fails");
    return ERR_XML_PARSE;
}

bool archive_has(const std::string& archive, const std::string& member) {
    unzFile uf = unzOpen64(archive.c_str());
    if (!uf) return false;
    std::string name = member;
    while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    bool found = unzLocateFile(uf, name.c_str(), 1) == UNZ_OK;  // 1: case-sensitive
    unzClose(uf);
    return found;
}

// The path the wrapper will start for `task`, as its start step computes it; `known` is false
// when it depends on a project directory that was not given.
std::string program_path(const JOB_CHECK& c, const TASK& task, bool& known) {
    const std::string macro = "$PROJECT_DIR";
    known = true;
    size_t at = task.application.find(macro);
    if (at != std::string::npos) {
        if (c.project_dir.empty()) known = false;
        return c.project_dir + task.application.substr(at + macro.size());
    }
    std::string path;
    korvi_resolve_filename_s(task.application.c_str(), path);
    return path;
}

std::string or_none(const std::string& s, const char* none) { return s.empty() ? none : s; }

std::string format_number(double x) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%g", x);
    return buf;
}

void describe_task(JOB_CHECK& c, const TASK& task, const std::string& label, double share) {
    c.description.push_back(label);
    bool known = true;
    std::string path = task.application.empty() ? "" : program_path(c, task, known);
    std::string where;
    if (task.application.empty()) {
        add(c, true, label, "no <application>: the task cannot start");
    } else if (!known) {
        where = " (depends on the project directory; give --project-dir to check it)";
    } else if (korvi_file_exists(path.c_str())) {
        where = "";
    } else {
        std::string archive;
        for (const auto& name : unzip_filenames) {
            std::string physical;
            korvi_resolve_filename_s(name.c_str(), physical);
            if (archive_has(physical, path)) {
                archive = name;
                break;
            }
        }
        if (!archive.empty()) {
            where = " (from input archive " + archive + ")";
        } else {
            where = " (missing)";
            add(c, true, label, "program " + path + " not found: the task cannot start");
        }
    }
    c.description.push_back("  program:       " + (path.empty() ? "(none)" : path) + where);
    std::string cmd = task.command_line;
    if (task.append_cmdline_args && c.nthreads != 1) {
        cmd += " --nthreads " + std::to_string(c.nthreads);
    }
    size_t first = cmd.find_first_not_of(' ');
    cmd = first == std::string::npos ? "(none)" : cmd.substr(first);
    c.description.push_back("  command line:  " + cmd);
    if (share >= 0) {
        char buf[128];
        snprintf(buf, sizeof(buf), "  progress:      %.1f%% of the job (weight %s)", share * 100,
                 format_number(task.weight).c_str());
        c.description.push_back(buf);
    }
    c.description.push_back("  stdin:         " + or_none(task.stdin_filename, "(none)"));
    c.description.push_back("  stdout:        " +
                            (task.stdout_filename.empty() ? "(the wrapper's)" : task.stdout_filename + " (appended)"));
    c.description.push_back("  stderr:        " +
                            (task.stderr_filename.empty() ? "(the wrapper's, into stderr.txt)" : task.stderr_filename + " (appended)"));
    if (!task.exec_dir.empty()) c.description.push_back("  exec_dir:      " + task.exec_dir);
    // When given, these entries are the task's whole environment.
    for (size_t i = 0; i < task.env_vars.size(); i++) {
        c.description.push_back(std::string(i ? "                 " : "  environment:   ") +
                                task.env_vars[i]);
    }
    if (!task.env_vars.empty()) c.description.push_back("                 (and no other variables)");
    if (!task.checkpoint_filename.empty()) {
        c.description.push_back("  checkpoint:    " + task.checkpoint_filename);
    }
    if (!task.fraction_done_filename.empty()) {
        c.description.push_back("  fraction done: " + task.fraction_done_filename);
    }
    // The device macros stay as written: only the init data of the run can fill them.
    std::vector<std::string> later;
    for (const char* macro : INIT_DATA_MACROS) {
        bool used = task.command_line.find(macro) != std::string::npos ||
                    task.exec_dir.find(macro) != std::string::npos;
        for (const auto& e : task.env_vars) used = used || e.find(macro) != std::string::npos;
        if (used) later.push_back(macro);
    }
    if (!later.empty()) {
        std::string names;
        for (size_t i = 0; i < later.size(); i++) {
            names += (i == 0 ? "" : i + 1 == later.size() ? " and " : ", ") + later[i];
        }
        c.description.push_back("  init data:     " + names + (later.size() == 1 ? " is" : " are") +
                                " filled from init_data.xml when the " +
                                (task.daemon ? "daemon" : "task") + " starts");
    }
    std::string flags;
    if (task.daemon) flags += " daemon";
    if (task.multi_process) flags += " multi_process";
    if (task.append_cmdline_args) flags += " append_cmdline_args";
    c.description.push_back("  flags:        " + (flags.empty() ? std::string(" (none)") : flags));
    c.description.push_back("  time limit:    " +
                            (task.time_limit > 0 ? format_number(task.time_limit) + " s" : "none"));
}

void clear_job_lists() { job.clear(); }

}  // namespace

void check_job(JOB_CHECK& c) {
    c.description.clear();
    c.findings.clear();
    clear_job_lists();
    job.nthreads = c.nthreads;

    std::string target = c.target.empty() ? "." : c.target;
    std::string dir = target, file;
    struct stat sb;
    if (stat(target.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) {
        size_t slash = target.find_last_of('/');
        dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
        file = target.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    CWD_GUARD guard;
    if (chdir(dir.c_str())) {
        add(c, true, "job.xml", "can't use the directory " + dir + ": " + strerror(errno));
        return;
    }
    // In a directory the name is the wrapper's logical name, which a link file may redirect.
    if (file.empty()) {
        korvi_resolve_filename_s("job.xml", c.job_file);
    } else {
        c.job_file = file;
    }
    char abs[4096];
    std::string shown = c.job_file;
    if (realpath(c.job_file.c_str(), abs)) shown = abs;

    std::vector<TASK_SEEN> elements;
    bool started = false;
    read_job(c, elements, started);
    if (!started) return;
    c.description.push_back("job " + shown);
    find_ignored_elements(c, elements);

    double total = 0;
    for (const TASK& t : tasks) total += t.weight;
    bool equal = total == 0;
    if (tasks.empty()) {
        add(c, false, "job_desc", "no tasks: the job does nothing");
    } else if (equal) {
        add(c, false, "job_desc", "the weights of all tasks are 0: each task counts the same");
    }
    for (size_t i = 0; i < tasks.size(); i++) {
        std::string label = "task " + std::to_string(i + 1);
        if (!tasks[i].application.empty()) label += " (" + base_name(tasks[i].application) + ")";
        double share = equal ? 1.0 / tasks.size() : tasks[i].weight / total;
        describe_task(c, tasks[i], label, share);
    }
    for (size_t i = 0; i < daemons.size(); i++) {
        std::string label = "daemon " + std::to_string(i + 1);
        if (!daemons[i].application.empty()) label += " (" + base_name(daemons[i].application) + ")";
        describe_task(c, daemons[i], label, -1);
    }

    for (const auto& name : unzip_filenames) {
        std::string physical;
        korvi_resolve_filename_s(name.c_str(), physical);
        bool present = korvi_file_exists(physical.c_str());
        c.description.push_back("input archive " + name + (present ? "" : " (missing)"));
        if (!present) {
            // The wrapper passes over an input archive that is not in the slot.
            add(c, false, "unzip_input " + name,
                "input archive " + name + " not found: the wrapper skips it");
        }
        if (!zip_filename.empty() && name == zip_filename) {
            add(c, true, "zip_output " + zip_filename,
                "output archive " + zip_filename +
                    " is also an input archive: packing would replace the input");
        }
    }
    if (!zip_filename.empty()) {
        c.description.push_back("output archive " + zip_filename + ", files matching:");
    } else if (!zip_patterns.empty()) {
        c.description.push_back("output patterns without an output archive:");
        add(c, false, "zip_output", "output patterns but no <zipfilename>: nothing is packed");
    }
    // The patterns as written: re-read them from the findings-free list of the file.
    FILE* f = korvi_fopen(c.job_file.c_str(), "r");
    if (f && (!zip_filename.empty() || !zip_patterns.empty())) {
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        bool inside = false;
        while (!xp.get_tag()) {
            if (!xp.item_is_tag) continue;
            if (xp.match_tag("zip_output")) inside = true;
            if (xp.match_tag("/zip_output")) inside = false;
            std::string pattern;
            if (inside && xp.parse_string("filename", pattern)) {
                tag_regexp* re = nullptr;
                bool ok = re_comp_w(&re, pattern.c_str()) == 0;
                if (re) re_free(re);
                c.description.push_back("  " + pattern + (ok ? "" : " (does not compile)"));
            }
        }
    }
    if (f) fclose(f);
    // The compiled patterns are of no further use here; the other lists stay.
    for (tag_regexp* re : zip_patterns) re_free(re);
    zip_patterns.clear();
}
