// korvi-jobcheck: reads a job description with the wrapper's own readers, shows what the
// wrapper will run (programs, command lines, progress shares, redirections, flags, time
// limits, archives and output patterns) and lists every problem found, one line each with the
// element it concerns. Exit status 0 when the job can run, 1 when it cannot, 2 for bad use.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "samples/wrapper/regexp.h"
#include "tools/job_check.h"

// The regular-expression engine's own line on standard error, replaced: every finding about a
// pattern already says what is wrong with it.
int re_report(const char*) { return 0; }

namespace {

const char* const USAGE =
    "usage: korvi-jobcheck [--nthreads N] [--project-dir DIR] [DIR | JOBFILE]\n"
    "Checks the job description DIR/job.xml (default: ./job.xml) or JOBFILE before it ships.\n"
    "  --nthreads N       the value of $NTHREADS, as the wrapper's --nthreads gives it\n"
    "  --project-dir DIR  the project directory, for programs named $PROJECT_DIR/...\n"
    "Exit status: 0 the job can run, 1 it cannot, 2 bad use.\n";

bool parse_count(const char* text, int& n) {
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno || !*text || *end || v < 1 || v > 100000) return false;
    n = (int)v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    JOB_CHECK c;
    bool have_target = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            fputs(USAGE, stdout);
            return 0;
        } else if (a == "--nthreads") {
            if (i + 1 >= argc || !parse_count(argv[i + 1], c.nthreads)) {
                fprintf(stderr, "korvi-jobcheck: --nthreads needs a positive number\n");
                return 2;
            }
            i++;
        } else if (a == "--project-dir") {
            if (i + 1 >= argc) {
                fprintf(stderr, "korvi-jobcheck: --project-dir needs a value\n");
                return 2;
            }
            c.project_dir = argv[++i];
        } else if (a.size() > 1 && a[0] == '-' && a != "--") {
            fprintf(stderr, "korvi-jobcheck: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else {
            if (a == "--") {
                if (++i >= argc) break;
                a = argv[i];
            }
            if (have_target) {
                fprintf(stderr, "korvi-jobcheck: one job at a time\n%s", USAGE);
                return 2;
            }
            c.target = a;
            have_target = true;
        }
    }

    check_job(c);
    for (const auto& line : c.description) printf("%s\n", line.c_str());
    if (!c.description.empty()) printf("\n");
    for (const auto& f : c.findings) printf("%s\n", format_finding(f).c_str());
    int e = c.errors(), w = c.warnings();
    if (c.can_run()) {
        printf("korvi-jobcheck: the job can run (%d warning%s)\n", w, w == 1 ? "" : "s");
    } else {
        printf("korvi-jobcheck: the job cannot run (%d error%s, %d warning%s)\n", e,
               e == 1 ? "" : "s", w, w == 1 ? "" : "s");
    }
    return c.can_run() ? 0 : 1;
}
