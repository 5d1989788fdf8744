/*
 * Explains how a run ended, in text for a summary. One group of functions turns a raw wait status
 * into words and into an exit status to pass on. scan_slot_leftovers records what the application
 * left in its directory, and describe_leftovers turns that record into lines without touching the
 * disk again. stderr_tail stands apart and reads the end of the error log.
 */
#include "tools/slot_report.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "korvi/error_codes.h"
#include "lib/os/file_system.h"
#include "lib/xml/xml_text.h"
#include "lib/slot/slot_files.h"

using namespace korvi;

std::string exit_status_meaning(int status) {
    // These values are matched before the error code lookup, so 195 is not read as error -61.
    switch (status) {
        case 0: return "success";
        case 195: return "a task failed";
        case 194: return "aborted";
        case 193: return "crashed by a signal";
        case 128 + SIGTERM: return "ended on SIGTERM, not finished";
        case 128 + SIGINT: return "ended on SIGINT, not finished";
    }
    char buf[256];
    // Undoes the cut to one byte for codes from -255 to -1: 148 gives 148 - 256 = -108.
    int code = (status & 0xff) - 256;
    const char* text = korvierror(code);
    char unknown[32];
    snprintf(unknown, sizeof(unknown), "Error %d", code);
    // A text that is just "Error" and the number is taken to mean that the code has no
    // description. Status 0 and values above 255 are kept out because they can't be such a low
    // byte.
    if (status > 0 && status < 256 && strcmp(text, unknown) != 0) {
        snprintf(buf, sizeof(buf), "error %d (%s)", code, text);
    } else {
        snprintf(buf, sizeof(buf), "no error code has this low byte");
    }
    return buf;
}

std::string wait_status_text(int wait_status) {
    char buf[320];
    if (WIFEXITED(wait_status)) {
        int s = WEXITSTATUS(wait_status);
        snprintf(buf, sizeof(buf), "exit status %d: %s", s, exit_status_meaning(s).c_str());
    } else if (WIFSIGNALED(wait_status)) {
        int sig = WTERMSIG(wait_status);
        snprintf(buf, sizeof(buf), "killed by signal %d (%s)", sig, strsignal(sig));
    } else {
        snprintf(buf, sizeof(buf), "ended with wait status 0x%x", wait_status);
    }
    return buf;
}

// Follows the shell's convention: death by signal 9 gives 137. A status that is neither an exit
// nor a signal death gives 1.
int slot_exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 1;
}

namespace {
// The first `n` lines of a small file, line ends removed.
std::vector<std::string> first_lines(const std::string& path, size_t n) {
    std::vector<std::string> lines;
    std::string s;
    // A failed read gives an empty list, so callers must check the size before indexing.
    if (read_file_string(path.c_str(), s, 65536)) return lines;
    size_t pos = 0;
    while (lines.size() < n && pos < s.size()) {
        size_t nl = s.find('\n', pos);
        // A last line without a line end still counts, while a final line end adds no empty line.
        if (nl == std::string::npos) nl = s.size();
        lines.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}
}  // namespace

SLOT_LEFTOVERS scan_slot_leftovers(const std::string& dir) {
    SLOT_LEFTOVERS l;
    l.finish_called = korvi_file_exists((dir + "/" + korvi::FINISH_CALLED_FILE).c_str());
    std::string te = dir + "/" + korvi::TEMPORARY_EXIT_FILE;
    if (korvi_file_exists(te.c_str())) {
        l.temporary_exit = true;
        std::vector<std::string> lines = first_lines(te, 2);
        if (lines.size() > 0) l.temporary_delay = lines[0];
        if (lines.size() > 1) l.temporary_reason = lines[1];
    }
    std::string tu = dir + "/trickle_up.xml";
    if (korvi_file_exists(tu.c_str())) {
        l.trickle_up = true;
        file_size(tu.c_str(), l.trickle_size);
        std::vector<std::string> lines = first_lines(tu, 1);
        // Only the first line of the file is searched for the element.
        if (!lines.empty()) parse_str(lines[0].c_str(), "<variety>", l.trickle_variety);
    }
    DIR* d = dir_open(dir.c_str());
    if (d) {
        char name[1024];
        while (dir_scan(name, d, sizeof(name)) == 0) {
            // 10 is the length of the prefix, so "korvi_ufr_out" is stored as "out".
            if (strncmp(name, "korvi_ufr_", 10) == 0) l.upload_requests.push_back(name + 10);
        }
        dir_close(d);
    }
    // Directory order is arbitrary; sorting makes the summary repeatable.
    std::sort(l.upload_requests.begin(), l.upload_requests.end());
    return l;
}

std::vector<std::string> describe_leftovers(const SLOT_LEFTOVERS& l) {
    std::vector<std::string> out;
    if (l.finish_called) out.push_back("korvi_finish_called: the application finished");
    if (l.temporary_exit) {
        std::string s = "korvi_temporary_exit: retry in " +
                        (l.temporary_delay.empty() ? std::string("?") : l.temporary_delay) + " s";
        if (!l.temporary_reason.empty()) s += ", reason: " + l.temporary_reason;
        out.push_back(s);
    }
    if (l.trickle_up) {
        char buf[512];
        // snprintf cuts a long variety to fit the buffer.
        snprintf(buf, sizeof(buf), "trickle_up.xml: %.0f bytes, variety \"%s\"", l.trickle_size,
                 l.trickle_variety.c_str());
        out.push_back(buf);
    }
    for (const auto& name : l.upload_requests) out.push_back("upload request: " + name);
    // Runs last, so the caller gets at least one line.
    if (out.empty()) out.push_back("nothing for the client");
    return out;
}

std::vector<std::string> stderr_tail(const std::string& dir, int n) {
    std::vector<std::string> lines;
    FILE* f = fopen((dir + "/" + korvi::STDERR_FILE).c_str(), "re");
    if (!f) return lines;
    // Only the end is read: a failed run's log can be large. The first line there is cut
    // and goes.
    const off_t window = 64 * 1024;
    // The seek fails when the file is shorter than the window. The position then stays at the
    // start, so the whole file is read and no line is dropped.
    bool cut = fseeko(f, -window, SEEK_END) == 0;
    std::string line;
    int c;
    if (cut) {
        while ((c = getc(f)) != EOF && c != '\n') {
        }
    }
    while ((c = getc(f)) != EOF) {
        if (c != '\n') {
            line += (char)c;
            continue;
        }
        lines.push_back(line);
        line.clear();
        // Keeps at most n lines while reading: with n = 2, adding "c" to "a", "b" drops "a".
        if ((int)lines.size() > n) lines.erase(lines.begin());
    }
    // Output that stopped in mid-line, as after a crash, has no line end but is still kept.
    if (!line.empty()) lines.push_back(line);
    if ((int)lines.size() > n) lines.erase(lines.begin());
    fclose(f);
    return lines;
}
