// korvi-jobcheck: reads a job description with the wrapper's own readers, shows what the
// wrapper will run (programs, command lines, progress shares, redirections, flags, time
// limits, archives and output patterns) and lists every problem found, one line each as
// FILE:LINE: error|warning: text. Exit status 0 when the job can run, 1 when it cannot, 2 for
// bad use.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvi/version.h"
#include "regexp/regexp.h"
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
    "  --version          the package version\n"
    "Options take their value as --opt VALUE or --opt=VALUE.\n"
    "Exit status: 0 the job can run, 1 it cannot, 2 bad use.\n";

bool parse_count(const char* text, int& n) {
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno || !*text || *end || v < 1 || v > 100000) return false;
    n = (int)v;
    return true;
}

// The option getopt_long refused. Inside a group of short letters ("-xy") optind has not
// moved on, so the letter itself is named.
std::string option_word(char** argv, int opt) {
    return opt > 0 && opt < 256 ? std::string("-") + char(opt) : std::string(argv[optind - 1]);
}

}  // namespace

int main(int argc, char** argv) {
    JOB_CHECK c;
    enum { OPT_NTHREADS = 1000, OPT_PROJECT_DIR, OPT_VERSION };
    const struct option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"nthreads", required_argument, nullptr, OPT_NTHREADS},
        {"project-dir", required_argument, nullptr, OPT_PROJECT_DIR},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "h", options, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            fputs(USAGE, stdout);
            return 0;
        case OPT_VERSION:
            printf("korvi-jobcheck %s\n", KORVI_VERSION_STRING);
            return 0;
        case OPT_NTHREADS:
            if (!parse_count(optarg, c.nthreads)) {
                fprintf(stderr, "korvi-jobcheck: --nthreads needs a positive number\n");
                return 2;
            }
            break;
        case OPT_PROJECT_DIR:
            c.project_dir = optarg;
            break;
        default:
            if (optopt == OPT_NTHREADS || optopt == OPT_PROJECT_DIR) {
                fprintf(stderr, "korvi-jobcheck: %s needs a value\n", argv[optind - 1]);
            } else {
                fprintf(stderr, "korvi-jobcheck: unknown option %s\n%s",
                        option_word(argv, optopt).c_str(), USAGE);
            }
            return 2;
        }
    }
    if (argc - optind > 1) {
        fprintf(stderr, "korvi-jobcheck: one job at a time\n%s", USAGE);
        return 2;
    }
    if (optind < argc) c.target = argv[optind];

    check_job(c);
    for (const auto& line : c.description) printf("%s\n", line.c_str());
    if (!c.description.empty()) printf("\n");
    for (const auto& f : c.findings) printf("%s\n", format_finding(c.shown_file, f).c_str());
    int e = c.errors(), w = c.warnings();
    if (c.can_run()) {
        printf("korvi-jobcheck: the job can run (%d warning%s)\n", w, w == 1 ? "" : "s");
    } else {
        printf("korvi-jobcheck: the job cannot run (%d error%s, %d warning%s)\n", e,
               e == 1 ? "" : "s", w, w == 1 ? "" : "s");
    }
    return c.can_run() ? 0 : 1;
}
