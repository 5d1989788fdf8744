#include "tools/job_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "archive/zip_format.h"
#include "korvi/error_codes.h"
#include "lib/os/file_system.h"
#include "korvi/logical_names.h"
#include "lib/xml/miofile.h"
#include "lib/xml/parse.h"
#include "samples/wrapper/job_file.h"
#include "regexp/regexp.h"

using namespace korvi;

bool JOB_CHECK::can_run() const { return errors() == 0; }

int JOB_CHECK::errors() const {
    int n = 0;
    for (const auto& f : findings) n += f.error;
    return n;
}

int JOB_CHECK::warnings() const { return (int)findings.size() - errors(); }

std::string format_finding(const std::string& file, const JOB_FINDING& f) {
    std::string where = file + (f.line > 0 ? ":" + std::to_string(f.line) : std::string()) + ": ";
    return where + (f.error ? "error: " : "warning: ") + f.text;
}

int edit_distance(const std::string& a, const std::string& b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    for (size_t i = 0; i <= n; i++) d[i][0] = (int)i;
    for (size_t j = 0; j <= m; j++) d[0][j] = (int)j;
    for (size_t i = 1; i <= n; i++) {
        for (size_t j = 1; j <= m; j++) {
            int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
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

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void add(JOB_CHECK& c, bool error, int line, const std::string& text) {
    JOB_FINDING f;
    f.error = error;
    f.line = line;
    f.text = text;
    c.findings.push_back(f);
}

// Where the elements of the file are, from the structural pass: what the later findings about
// a task, an archive or a pattern point at.
struct ELEMENT_LINES {
    int line = 0;                         // its start tag
    std::map<std::string, int> children;  // child element -> line of its last occurrence
};
struct JOB_LINES {
    int root = 1;                                       // <job_desc>
    std::vector<ELEMENT_LINES> task_elements;           // every <task> of <job_desc>, in order
    std::vector<std::pair<std::string, int>> archives;  // unzip_input's zipfilename, line
    std::vector<std::pair<std::string, int>> patterns;  // zip_output's filename, line
    int zip_output = 0;                                 // the last <zip_output>
    int zip_filename = 0;                               // its last <zipfilename>
    int misspelt_zip_output = -1;                       // finding of a <zip_output> typo
};

int line_of(const std::vector<std::pair<std::string, int>>& list, const std::string& value,
            int fallback) {
    for (const auto& e : list) {
        if (e.first == value) return e.second;
    }
    return fallback;
}

// Line numbers of positions in the job text.
class LINE_MAP {
public:
    explicit LINE_MAP(const std::string& text) : text_(text) {
        for (size_t i = 0; i < text.size(); i++) {
            if (text[i] == '\n') newlines_.push_back(i);
        }
    }
    int line_at(size_t offset) const {
        return (int)(std::lower_bound(newlines_.begin(), newlines_.end(), offset) -
                     newlines_.begin()) + 1;
    }
    // The line where the next item after `offset` begins: past white space and comments,
    // which the parser passes over.
    int next_item_line(size_t offset) const {
        for (;;) {
            while (offset < text_.size() && isspace((unsigned char)text_[offset])) offset++;
            if (text_.compare(offset, 4, "<!--") != 0) break;
            size_t end = text_.find("-->", offset + 4);
            if (end == std::string::npos) break;
            offset = end + 3;
        }
        return line_at(offset);
    }

private:
    const std::string& text_;
    std::vector<size_t> newlines_;
};

// Would the wrapper's reader accept `value` for the number or flag element `e`? The test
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

// What the job loses when a task element is not read.
std::string loss_of(const std::string& element) {
    static const std::map<std::string, std::string> losses = {
        {"application", "the task has no program"},
        {"exec_dir", "the task runs in the slot directory"},
        {"setenv", "the variable is not set"},
        {"stdin_filename", "standard input is not redirected"},
        {"stdout_filename", "standard output is not redirected"},
        {"stderr_filename", "standard error is not redirected"},
        {"command_line", "the task runs without these arguments"},
        {"checkpoint_filename", "the task's checkpoints are not seen"},
        {"fraction_done_filename", "the task's progress is not read"},
        {"weight", "the weight stays 1"},
        {"time_limit", "there is no time limit"},
        {"task", "this task does not run"},
        {"unzip_input", "its archives are not unpacked"},
        {"zip_output", "its files are not packed"},
        {"zipfilename", "the archive is not used"},
        {"filename", "the pattern is not used"},
    };
    auto it = losses.find(element);
    return it != losses.end() ? it->second : "the flag stays off";
}

// The element names allowed inside `parent` ("" for the document); false for an element whose
// content is a value (or one this checker does not know).
bool children_of(const std::string& parent, std::vector<std::string>& names) {
    names.clear();
    if (parent.empty()) {
        names = {"job_desc"};
    } else if (parent == "job_desc") {
        names = {"task", "unzip_input", "zip_output"};
    } else if (parent == "task") {
        for (const TASK_ELEMENT& e : task_elements) names.push_back(e.name);
    } else if (parent == "unzip_input") {
        names = {"zipfilename"};
    } else if (parent == "zip_output") {
        names = {"zipfilename", "filename"};
    } else {
        return false;
    }
    return true;
}

// The known name nearest to `name`, or "" when none is near enough to be what was meant.
std::string nearest_name(const std::string& name, const std::vector<std::string>& known) {
    std::string best;
    int best_d = 1 << 20;
    for (const auto& k : known) {
        int d = edit_distance(name, k);
        bool same_letters = strcasecmp(name.c_str(), k.c_str()) == 0;
        int limit = k.size() >= 6 ? 2 : 1;
        if ((d <= limit || same_letters) && d < best_d) {
            best = k;
            best_d = d;
        }
    }
    return best;
}

// One open element of the structural pass.
struct OPEN {
    std::string name;
    int line = 0;
    bool known = false;    // a name allowed where it stands
    bool checked = false;  // its children are checked (a known element)
    bool value = false;    // its content is a value (a task element, a file name)
    // An unknown element of job_desc: the wrapper's reader of the top level reads on inside
    // it, so a task, unzip_input or zip_output there counts as if it stood at the top.
    bool transparent = false;
    std::string text;      // the value's text as written
};

// What an element without its end tag does to the wrapper's reader.
std::string unclosed_effect(const OPEN& e) {
    if (!e.known) return "";
    if (e.value) return ": " + loss_of(e.name);
    // The reader of an element looks for its end tag, past the end of the enclosing ones.
    return ": the wrapper's reader looks for </" + e.name +
           "> to the end of the file and fails (exit status 144)" +
           (e.name == "task" ? "; this task is dropped" : "");
}

// Checks the value of a task element that closed as written.
void check_task_value(JOB_CHECK& c, const std::string& name, const std::string& value,
                      bool self_closing, int line) {
    const TASK_ELEMENT* e = find_task_element(name);
    if (!e) return;
    if (e->kind == TASK_ELEMENT::NUMBER || e->kind == TASK_ELEMENT::FLAG) {
        if (!value_is_read(*e, value, self_closing)) {
            add(c, true, line,
                "<" + name + "> value \"" + value + "\" is not read: " + loss_of(name) +
                    (e->kind == TASK_ELEMENT::FLAG ? " (write <" + name + "/> or 1)" : ""));
            return;
        }
    }
    if (e->kind == TASK_ELEMENT::NUMBER) {
        double x = strtod(value.c_str(), nullptr);
        // The wrapper refuses both before any task runs.
        const std::string refused = ": the wrapper refuses the job (exit status 1)";
        if (!std::isfinite(x)) {
            add(c, true, line, "<" + name + "> " + value + " is not a finite number" + refused);
        } else if (x < 0 && name == "time_limit") {
            add(c, true, line, "negative time limit " + value + refused);
        } else if (x < 0) {
            add(c, true, line, "negative <" + name + "> " + value + refused);
        }
    }
    if (e->kind == TASK_ELEMENT::ENV) {
        size_t eq = value.find('=');
        if (eq == std::string::npos || eq == 0) {
            add(c, true, line, "<setenv> \"" + value + "\" is not NAME=VALUE: the variable is not set");
        }
    }
}

// The structural pass over the file's items: the elements open at each point, and where the
// later findings will point.
class STRUCTURE_PASS {
public:
    STRUCTURE_PASS(JOB_CHECK& c, JOB_LINES& lines) : c_(c), lines_(lines) {}

    enum STEP { GO_ON, DONE, NO_JOB };  // NO_JOB: the file is no job description
    STEP text(const std::string& item, int line);
    STEP end_tag(const std::string& name, int line);
    STEP start_tag(const std::string& item, int line);
    // What is still open at the end of the file.
    void finish();

private:
    // The wrapper reads nothing after </job_desc>.
    STEP after_close() const { return stack_.empty() && root_seen_ ? DONE : GO_ON; }
    void close(const OPEN& e, bool self_closing);
    void mismatched_end(const std::string& name, int line);
    void open_known(OPEN& e, const std::string& parent, bool self_closing);
    bool open_unknown(OPEN& e, const std::string& parent);

    JOB_CHECK& c_;
    JOB_LINES& lines_;
    std::vector<OPEN> stack_;
    std::vector<std::string> names_;  // the names allowed where the last start tag stands
    bool root_seen_ = false;
};

STRUCTURE_PASS::STEP STRUCTURE_PASS::text(const std::string& item, int line) {
    if (stack_.empty()) {
        add(c_, true, line, "text \"" + item + "\" outside <job_desc>");
    } else if (stack_.back().value) {
        stack_.back().text = item;
    } else if (stack_.back().checked) {
        add(c_, false, line, "text \"" + item + "\" inside <" + stack_.back().name + "> is ignored");
    }
    return GO_ON;
}

STRUCTURE_PASS::STEP STRUCTURE_PASS::end_tag(const std::string& name, int line) {
    if (stack_.empty()) {
        add(c_, true, line, "end tag </" + name + "> without a start tag");
        return GO_ON;
    }
    size_t match = stack_.size();
    while (match > 0 && stack_[match - 1].name != name) match--;
    if (match == 0) {
        mismatched_end(name, line);
        return after_close();
    }
    while (stack_.size() > match) {
        OPEN& inner = stack_.back();
        add(c_, true, inner.line,
            "<" + inner.name + "> is not closed before </" + name + "> (line " +
                std::to_string(line) + ")" + unclosed_effect(inner));
        stack_.pop_back();
    }
    close(stack_.back(), false);
    stack_.pop_back();
    return after_close();
}

// An end tag that closes nothing open: taken for the end of the innermost element.
void STRUCTURE_PASS::mismatched_end(const std::string& name, int line) {
    OPEN& top = stack_.back();
    std::string hint =
        nearest_name(name, {top.name}).empty() ? "" : "; did you mean </" + top.name + ">?";
    add(c_, true, line,
        "end tag </" + name + "> does not match <" + top.name + ">" +
            (top.line != line ? " (line " + std::to_string(top.line) + ")" : "") + hint +
            (top.value ? " The wrapper does not read this <" + top.name + ">: " + loss_of(top.name)
                       : ""));
    stack_.pop_back();
}

STRUCTURE_PASS::STEP STRUCTURE_PASS::start_tag(const std::string& item, int line) {
    bool self_closing = item.back() == '/';
    OPEN e;
    e.name = self_closing ? item.substr(0, item.size() - 1) : item;
    e.line = line;
    const bool through = !stack_.empty() && stack_.back().transparent;
    const std::string parent = stack_.empty() ? "" : through ? "job_desc" : stack_.back().name;
    const bool allowed = children_of(parent, names_) &&
                         std::find(names_.begin(), names_.end(), e.name) != names_.end();
    if (through && !allowed) {
        e.transparent = true;  // its parts were reported with it
    } else if (!stack_.empty() && !stack_.back().checked && !through) {
        // Inside an unknown element or a value: only the nesting is followed.
        if (stack_.back().value && stack_.back().known) {
            add(c_, true, line,
                "element <" + e.name + "> inside <" + parent + "> (line " +
                    std::to_string(stack_.back().line) + "): the value is not read; " +
                    loss_of(parent));
            stack_.back().known = false;
        }
    } else if (allowed) {
        open_known(e, parent, self_closing);
    } else if (!open_unknown(e, parent)) {
        return NO_JOB;
    }
    stack_.push_back(e);
    if (!self_closing) return GO_ON;
    close(stack_.back(), true);
    stack_.pop_back();
    return after_close();
}

void STRUCTURE_PASS::open_known(OPEN& e, const std::string& parent, bool self_closing) {
    e.known = true;
    e.checked = children_of(e.name, names_);
    e.value = !e.checked;
    if (self_closing && e.checked && !parent.empty()) {
        add(c_, false, e.line, "<" + e.name + "/> is empty: the wrapper ignores it");
        e.known = false;
    } else if (parent.empty()) {
        root_seen_ = true;
        lines_.root = e.line;
        if (self_closing) {
            add(c_, true, e.line, "<job_desc/> is empty: the wrapper's reader wants <job_desc> ... </job_desc>");
        }
    } else if (parent == "job_desc" && e.name == "task") {
        ELEMENT_LINES t;
        t.line = e.line;
        lines_.task_elements.push_back(t);
    } else if (parent == "job_desc" && e.name == "zip_output") {
        lines_.zip_output = e.line;
    } else if (parent == "task" && !lines_.task_elements.empty()) {
        lines_.task_elements.back().children[e.name] = e.line;
    }
}

// A name not allowed where it stands; false when it is the first element, which makes the
// file no job description.
bool STRUCTURE_PASS::open_unknown(OPEN& e, const std::string& parent) {
    std::string near = nearest_name(e.name, names_);
    if (parent.empty()) {
        add(c_, true, e.line,
            "the first element is <" + e.name + ">, not <job_desc>" +
                (near.empty() ? "" : " (misspelt?)") + ": this is no job description");
        return false;
    }
    if (!near.empty()) {
        if (near == "zip_output") lines_.misspelt_zip_output = (int)c_.findings.size();
        add(c_, true, e.line,
            "unknown element <" + e.name + "> in <" + parent + ">; did you mean <" + near +
                ">? The wrapper ignores it: " + loss_of(near));
    } else {
        add(c_, false, e.line,
            "unknown element <" + e.name + "> in <" + parent + "> is ignored" +
                (parent == "job_desc" ? " (the elements inside it are read as if it were not there)" : ""));
    }
    e.transparent = parent == "job_desc";
    return true;
}

// An element ends: its value is checked, its place recorded.
void STRUCTURE_PASS::close(const OPEN& e, bool self_closing) {
    if (!e.known || stack_.size() < 1) return;
    const OPEN* up = stack_.size() >= 2 ? &stack_[stack_.size() - 2] : nullptr;
    const std::string parent = !up ? "" : up->transparent ? "job_desc" : up->name;
    if (parent == "task") {
        check_task_value(c_, e.name, e.text, self_closing, e.line);
    } else if (parent == "unzip_input" && e.name == "zipfilename") {
        lines_.archives.push_back({e.text, e.line});
    } else if (parent == "zip_output" && e.name == "filename") {
        lines_.patterns.push_back({e.text, e.line});
    } else if (parent == "zip_output" && e.name == "zipfilename") {
        lines_.zip_filename = e.line;
    }
}

void STRUCTURE_PASS::finish() {
    if (!root_seen_ && stack_.empty()) {
        add(c_, true, 1, "no <job_desc> element: this is no job description");
    }
    for (size_t i = stack_.size(); i-- > 0;) {
        const OPEN& e = stack_[i];
        add(c_, true, e.line, "<" + e.name + "> is never closed" + unclosed_effect(e));
    }
}

// Walks the file's items with their lines and checks what the wrapper's readers pass over
// in silence: unknown or misspelt names, end tags that do not match, unclosed elements,
// values that do not read or are out of range. Records where the elements are.
void check_structure(JOB_CHECK& c, const std::string& text, JOB_LINES& lines) {
    LINE_MAP map(text);
    size_t skip = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    MIOFILE mf;
    mf.init_buf_read(text.c_str() + skip);
    XML_PARSER xp(&mf);
    STRUCTURE_PASS pass(c, lines);
    STRUCTURE_PASS::STEP step = STRUCTURE_PASS::GO_ON;
    while (step == STRUCTURE_PASS::GO_ON) {
        size_t at = skip + (size_t)(mf.read_buf - (text.c_str() + skip));
        int line = map.next_item_line(at);
        if (xp.get_tag()) break;
        const std::string item = xp.item_text;
        if (!xp.item_is_tag) {
            step = pass.text(item, line);
        } else if (item.empty() || item[0] == '?' || item[0] == '!') {
            continue;
        } else if (item[0] == '/') {
            step = pass.end_tag(item.substr(1), line);
        } else {
            step = pass.start_tag(item, line);
        }
    }
    if (step != STRUCTURE_PASS::NO_JOB) pass.finish();
}

// One task element of the file as the wrapper's reader took it.
struct TASK_SEEN {
    bool dropped = false;  // the reader failed inside it
    bool daemon = false;
};

// Reads the text with the wrapper's own readers into the job lists. What they pass over the
// structural pass has reported; only the patterns that do not compile are findings here.
// Returns the reader's result; `started` is false when the text is no job description.
int read_job(JOB_CHECK& c, const std::string& text, const JOB_LINES& lines,
             std::vector<TASK_SEEN>& elements, bool& started) {
    started = false;
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    if (!xp.parse_start("job_desc")) return ERR_XML_PARSE;
    started = true;
    auto quiet = [](const std::string&) {};
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/job_desc")) return 0;
        if (xp.match_tag("task")) {
            TASK task;
            TASK_SEEN te;
            te.dropped = task.parse(xp, job, quiet) != 0;
            te.daemon = task.daemon;
            if (!te.dropped) (task.daemon ? daemons : tasks).push_back(task);
            elements.push_back(te);
        } else if (xp.match_tag("unzip_input")) {
            parse_unzip_input(xp, job, quiet);
        } else if (xp.match_tag("zip_output")) {
            // The wrapper's reader stops at the first pattern that does not compile; here it
            // is called on to find every one.
            for (;;) {
                JOB_FILE_FAULT fault;
                parse_zip_output(xp, job, fault, quiet);
                if (!fault.code) break;
                char why[256];
                re_error(fault.code, nullptr, why, sizeof(why));
                add(c, true, line_of(lines.patterns, fault.pattern, lines.zip_output),
                    "output pattern \"" + fault.pattern + "\" does not compile: " + why +
                        " (the wrapper ends with status 1)");
            }
        }
    }
    return ERR_XML_PARSE;
}

// The mode of `member` in the archive, when the archive holds it; -1 for a member without
// Unix permissions (an archive made elsewhere).
bool archive_has(const std::string& archive, const std::string& member, int& mode) {
    mode = -1;
    ZIP_READER reader;
    if (!reader.open(archive)) return false;
    std::string name = member;
    while (name.compare(0, 2, "./") == 0) name.erase(0, 2);
    ZIP_ENTRY e;
    while (reader.next(e) == 1) {
        if (e.name != name) continue;
        if ((e.made_by >> 8) == ZIP_HOST_UNIX) mode = (int)((e.external >> 16) & 07777);
        return true;
    }
    return false;
}

// The input archive (its logical name) that holds `path`, or "".
std::string archive_holding(const std::string& path, int& mode) {
    for (const auto& name : unzip_filenames) {
        std::string physical;
        korvi_resolve_filename_s(name.c_str(), physical);
        if (archive_has(physical, path, mode)) return name;
    }
    return "";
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

int child_line(const ELEMENT_LINES& where, const char* child) {
    auto it = where.children.find(child);
    return it != where.children.end() ? it->second : where.line;
}

// The program of a task: found, executable, or where it comes from. Returns the note for the
// description.
std::string check_program(JOB_CHECK& c, const TASK& task, const std::string& label,
                          const std::string& path, bool known, int line) {
    if (!known) return " (depends on the project directory; give --project-dir to check it)";
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) {
        if (!S_ISREG(sb.st_mode)) {
            add(c, true, line, label + ": program " + path + " is not a file: the task cannot start");
        } else if (!(sb.st_mode & 0111)) {
            add(c, true, line,
                label + ": program " + path + " is not executable: the task would fail with "
                        "\"execv() failed: Permission denied\" (chmod +x " + path + ")");
        }
        return "";
    }
    int mode = -1;
    std::string archive = archive_holding(path, mode);
    if (archive.empty()) {
        std::string hint = task.application.find('/') == std::string::npos
                               ? " (the wrapper does not search PATH: name an interpreter by its "
                                 "absolute path, such as /usr/bin/python3)"
                               : "";
        add(c, true, line, label + ": program " + path + " not found: the task cannot start" + hint);
        return " (missing)";
    }
    if (mode >= 0 && !(mode & 0111)) {
        add(c, true, line,
            label + ": program " + path + " in input archive " + archive +
                " is not executable: the task would fail with \"execv() failed: Permission "
                "denied\" (chmod +x it before packing)");
    }
    return " (from input archive " + archive + ")";
}

void describe_task(JOB_CHECK& c, const TASK& task, const std::string& label, double share,
                   const ELEMENT_LINES& where, const std::vector<std::string>& written) {
    c.description.push_back(label);
    bool known = true;
    std::string path = task.application.empty() ? "" : program_path(c, task, known);
    std::string note;
    if (task.application.empty()) {
        add(c, true, where.line, label + ": no <application>: the task cannot start");
    } else {
        note = check_program(c, task, label, path, known, child_line(where, "application"));
    }
    if (!task.stdin_filename.empty()) {
        std::string physical;
        korvi_resolve_filename_s(task.stdin_filename.c_str(), physical);
        int mode;
        bool made = std::find(written.begin(), written.end(), task.stdin_filename) != written.end();
        if (!made && !korvi_file_exists(physical.c_str()) && archive_holding(physical, mode).empty()) {
            add(c, true, child_line(where, "stdin_filename"),
                label + ": standard input " + physical + " not found: the task would end at once "
                        "(\"Can't open " + physical + " for stdin\")");
        }
    }
    c.description.push_back("  program:       " + (path.empty() ? "(none)" : path) + note);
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

bool read_whole_file(const std::string& path, std::string& text) {
    FILE* f = korvi_fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    // The parser takes a NUL byte for the end of the input, as the wrapper's reader does.
    text.resize(strnlen(text.c_str(), text.size()));
    return ok;
}

// Changes into the job's directory and names the job file: `c.job_file` as the wrapper
// opens it, `c.shown_file` as the caller would name it, `full_path` for the description.
// False after a finding when the directory can't be used.
bool enter_job_dir(JOB_CHECK& c, std::string& full_path) {
    std::string target = c.target.empty() ? "." : c.target;
    std::string dir = target, file;
    struct stat sb;
    if (stat(target.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) {
        size_t slash = target.find_last_of('/');
        dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
        file = target.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    // The file as the caller would name it, as a compiler names its sources.
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    c.shown_file = target == "." ? "job.xml" : file.empty() ? target + "/job.xml" : target;
    if (chdir(dir.c_str())) {
        add(c, true, 0, "can't use the directory " + dir + ": " + strerror(errno));
        return false;
    }
    // In a directory the name is the wrapper's logical name, which a link file may redirect.
    if (file.empty()) {
        korvi_resolve_filename_s("job.xml", c.job_file);
        if (c.job_file != "job.xml") {
            c.shown_file = c.job_file[0] == '/' || dir == "." ? c.job_file : dir + "/" + c.job_file;
        }
    } else {
        c.job_file = file;
    }
    char abs[4096];
    full_path = c.job_file;
    if (realpath(c.job_file.c_str(), abs)) full_path = abs;
    return true;
}

// Each task and daemon, with its share of the progress.
void describe_tasks(JOB_CHECK& c, const JOB_LINES& lines, const std::vector<TASK_SEEN>& elements) {
    // Each entry of the lists with the lines of its element.
    std::vector<const ELEMENT_LINES*> task_lines, daemon_lines;
    const ELEMENT_LINES none;
    for (size_t k = 0; k < elements.size(); k++) {
        if (elements[k].dropped) continue;
        const ELEMENT_LINES* where = k < lines.task_elements.size() ? &lines.task_elements[k] : &none;
        (elements[k].daemon ? daemon_lines : task_lines).push_back(where);
    }

    double total = 0;
    for (const TASK& t : tasks) total += t.weight;
    bool equal = total == 0;
    if (tasks.empty()) {
        add(c, false, lines.root, "no tasks: the job does nothing");
    } else if (equal) {
        add(c, false, lines.root, "the weights of all tasks are 0: each task counts the same");
    }
    // Files that a task writes, which a later one may read.
    std::vector<std::string> written;
    for (const TASK& d : daemons) written.push_back(d.stdout_filename);
    for (size_t i = 0; i < tasks.size(); i++) {
        std::string label = "task " + std::to_string(i + 1);
        if (!tasks[i].application.empty()) label += " (" + base_name(tasks[i].application) + ")";
        double share = equal ? 1.0 / tasks.size() : tasks[i].weight / total;
        describe_task(c, tasks[i], label, share, i < task_lines.size() ? *task_lines[i] : none,
                      written);
        written.push_back(tasks[i].stdout_filename);
    }
    for (size_t i = 0; i < daemons.size(); i++) {
        std::string label = "daemon " + std::to_string(i + 1);
        if (!daemons[i].application.empty()) label += " (" + base_name(daemons[i].application) + ")";
        describe_task(c, daemons[i], label, -1, i < daemon_lines.size() ? *daemon_lines[i] : none,
                      {});
    }
}

void describe_input_archives(JOB_CHECK& c, const JOB_LINES& lines) {
    // The wrapper deletes each input archive once unpacked: in a slot where it has started,
    // a missing archive is no fault.
    bool started_here = korvi_file_exists("wrapper_checkpoint.txt");
    for (const auto& name : unzip_filenames) {
        std::string physical;
        korvi_resolve_filename_s(name.c_str(), physical);
        bool present = korvi_file_exists(physical.c_str());
        c.description.push_back("input archive " + name + (present ? "" : " (missing)"));
        int line = line_of(lines.archives, name, lines.root);
        if (!present && !started_here) {
            add(c, true, line,
                "input archive " + name + " not found: the wrapper skips it, and the tasks miss "
                "its files");
        }
        if (!zip_filename.empty() && name == zip_filename) {
            add(c, true, lines.zip_filename ? lines.zip_filename : line,
                "output archive " + zip_filename +
                    " is also an input archive: packing would replace the input");
        }
    }
}

void describe_output_archive(JOB_CHECK& c, const JOB_LINES& lines) {
    if (lines.misspelt_zip_output >= 0 && zip_filename.empty()) {
        c.findings[lines.misspelt_zip_output].text += "; no output archive is built";
    }
    if (!zip_filename.empty()) {
        c.description.push_back("output archive " + zip_filename + ", files matching:");
    } else if (!zip_patterns.empty()) {
        c.description.push_back("output patterns without an output archive:");
        add(c, false, lines.zip_output, "output patterns but no <zipfilename>: nothing is packed");
    }
    // The patterns as written.
    for (const auto& p : lines.patterns) {
        if (zip_filename.empty() && zip_patterns.empty()) break;
        tag_regexp* re = nullptr;
        bool ok = re_comp_w(&re, p.first.c_str()) == 0;
        if (re) re_free(re);
        c.description.push_back("  " + p.first + (ok ? "" : " (does not compile)"));
    }
    // The compiled patterns are of no further use here; the other lists stay.
    for (tag_regexp* re : zip_patterns) re_free(re);
    zip_patterns.clear();
}

}  // namespace

void check_job(JOB_CHECK& c) {
    c.description.clear();
    c.findings.clear();
    clear_job_lists();
    job.nthreads = c.nthreads;
    CWD_GUARD guard;
    std::string full_path;
    if (!enter_job_dir(c, full_path)) return;
    std::string text;
    if (!read_whole_file(c.job_file, text)) {
        add(c, true, 0, "can't open " + c.job_file + ": " + strerror(errno));
        return;
    }
    JOB_LINES lines;
    check_structure(c, text, lines);
    std::vector<TASK_SEEN> elements;
    bool started = false;
    read_job(c, text, lines, elements, started);
    if (!started) return;
    c.description.push_back("job " + full_path);
    describe_tasks(c, lines, elements);
    describe_input_archives(c, lines);
    describe_output_archive(c, lines);
    // In the order of the file.
    std::stable_sort(c.findings.begin(), c.findings.end(),
                     [](const JOB_FINDING& a, const JOB_FINDING& b) { return a.line < b.line; });
}
