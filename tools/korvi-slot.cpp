// korvi-slot: plays the client for one run of an application. It prepares a slot directory,
// writes "init_data.xml", creates the shared area, starts the program in the slot, sends a
// heartbeat every second, reads every status message, sends suspend/resume/quit/abort from
// the keyboard or from a script, and at the end says how the program ended and what it left
// for the client. Its own exit status is the application's (128 + N for a signal N);
// 125 means korvi-slot itself failed, 126/127 that the program could not be started.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tools/client_protocol.h"
#include "korvi/error_codes.h"
#include "lib/os/file_system.h"
#include "korvi/init_data.h"
#include "korvi/version.h"
#include "lib/base/time_utils.h"
#include "tools/slot_dir.h"
#include "tools/slot_display.h"
#include "tools/slot_report.h"
#include "tools/slot_script.h"
#include "tools/slot_trace.h"
#include "lib/slot/slot_files.h"

using namespace korvi;

namespace {

constexpr int EXIT_OWN_FAILURE = 125;
constexpr int EXIT_CANNOT_EXEC = 126;
constexpr int EXIT_NOT_FOUND = 127;

const char* const USAGE =
    "usage: korvi-slot [options] [--] PROGRAM [ARGS...]\n"
    "Runs PROGRAM in a slot directory as the client would, and reports how it went.\n"
    "\n"
    "Slot:\n"
    "  --slot DIR                 the slot directory (made if missing; default: a fresh one\n"
    "                             under $TMPDIR or /tmp, kept after the run)\n"
    "  --from DIR                 copy the contents of DIR into the slot first\n"
    "Init data (\"init_data.xml\"):\n"
    "  --project-dir DIR          project_dir\n"
    "  --checkpoint-period SECS   checkpoint_period (default 300)\n"
    "  --wu-cpu-time SECS         wu_cpu_time, CPU time of earlier runs\n"
    "  --fraction-range START END fraction_done_start and fraction_done_end\n"
    "  --ncpus N                  ncpus\n"
    "  --gpu-type TYPE            gpu_type, the assigned GPU's type (e.g. NVIDIA)\n"
    "  --gpu-device-num N         gpu_device_num (default -1: no device)\n"
    "  --gpu-opencl-dev-index N   gpu_opencl_dev_index (default -1: no device)\n"
    "  --init-data FILE           use FILE as given instead (its shm_key chooses the area)\n"
    "Shared area and messages:\n"
    "  --sysv                     a System V segment instead of the file \"korvi_mmap_file\"\n"
    "  --no-heartbeat             send no heartbeats, and name no client process in the init\n"
    "                             data, so that the application's heartbeat watch is tested\n"
    "  --at SECONDS:ACTION        at that time after the start: suspend, resume, quit, abort,\n"
    "                             reread or kill-client (repeatable). With kill-client the\n"
    "                             init data names a stand-in client process, which is ended\n"
    "                             then, and all client activity stops.\n"
    "  --trace FILE               every message with its time, as CSV\n"
    "  --status-interval SECS     without a terminal, a status line this often (default 5;\n"
    "                             0 for none)\n"
    "On a terminal: s suspend, r resume, q quit, a abort; Ctrl-C sends quit, a second one\n"
    "kills the application.\n"
    "Exit status: the application's (128 + N when signal N ended it); 125 korvi-slot itself\n"
    "failed, 126 PROGRAM could not be run, 127 PROGRAM was not found.\n";

struct OPTIONS {
    std::string slot;
    std::string from;
    std::string init_data_file;
    std::string trace_file;
    std::string project_dir;
    bool have_project_dir = false;
    double checkpoint_period = 300;
    double wu_cpu_time = 0;
    double fraction_start = 0, fraction_end = 1;
    double ncpus = 1;
    std::string gpu_type;
    int gpu_device_num = -1, gpu_opencl_dev_index = -1;
    bool sysv = false;
    bool no_heartbeat = false;
    bool init_data_option_given = false;  // one of the init data field options
    double status_interval = 5;
    SLOT_SCRIPT script;
    bool kill_client_scripted = false;
    std::vector<std::string> command;
};

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The line being shown on the terminal, if any, is cleared before other output and drawn
// again after it.
bool live_line_shown = false;

void clear_live_line() {
    if (live_line_shown) {
        fputs("\r\033[K", stdout);
        live_line_shown = false;
    }
}

void say(const char* fmt, ...) {
    clear_live_line();
    fputs("korvi-slot: ", stdout);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

bool parse_number(const char* text, double& x) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    double v = strtod(text, &end);
    if (errno || *end || !std::isfinite(v)) return false;
    x = v;
    return true;
}

// A device number: a whole decimal number from -1 (no device) on.
bool parse_device_number(const char* text, int& n) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < -1 || v > INT_MAX) return false;
    n = (int)v;
    return true;
}

// How an option's value is taken; each kind but the last three stores into one field.
enum OPTION_KIND {
    TEXT,            // the value as given, into `text`
    NUMBER,          // a finite number from 0 on, into `number`
    DEVICE_NUMBER,   // a whole number from -1 (no device) on, into `device`
    SWITCH,          // no value: sets `given`
    GPU_TYPE,        // plain text that fits the init data's 64-byte field
    FRACTION_RANGE,  // two values: START is the option's, END the next word
    SCRIPTED_ACTION, // SECONDS:ACTION, added to the script
    SHOW_HELP,
    SHOW_VERSION,
};

// One row per option, in the order the help lists them.
struct SLOT_OPTION {
    const char* name;
    OPTION_KIND kind;
    bool init_data_field;             // one of the init data field options
    std::string OPTIONS::*text;
    double OPTIONS::*number;
    int OPTIONS::*device;
    bool OPTIONS::*given;             // set when the option is seen
};

constexpr SLOT_OPTION text(const char* name, std::string OPTIONS::*field) {
    return {name, TEXT, false, field, nullptr, nullptr, nullptr};
}
constexpr SLOT_OPTION number(const char* name, double OPTIONS::*field, bool init_data_field) {
    return {name, NUMBER, init_data_field, nullptr, field, nullptr, nullptr};
}
constexpr SLOT_OPTION device(const char* name, int OPTIONS::*field) {
    return {name, DEVICE_NUMBER, true, nullptr, nullptr, field, nullptr};
}
constexpr SLOT_OPTION on_off(const char* name, bool OPTIONS::*field) {
    return {name, SWITCH, false, nullptr, nullptr, nullptr, field};
}
constexpr SLOT_OPTION special(const char* name, OPTION_KIND kind, bool init_data_field = false) {
    return {name, kind, init_data_field, nullptr, nullptr, nullptr, nullptr};
}

constexpr SLOT_OPTION SLOT_OPTIONS[] = {
    special("help", SHOW_HELP),
    special("version", SHOW_VERSION),
    text("slot", &OPTIONS::slot),
    text("from", &OPTIONS::from),
    text("init-data", &OPTIONS::init_data_file),
    text("trace", &OPTIONS::trace_file),
    {"project-dir", TEXT, true, &OPTIONS::project_dir, nullptr, nullptr, &OPTIONS::have_project_dir},
    number("checkpoint-period", &OPTIONS::checkpoint_period, true),
    number("wu-cpu-time", &OPTIONS::wu_cpu_time, true),
    number("ncpus", &OPTIONS::ncpus, true),
    special("gpu-type", GPU_TYPE, true),
    device("gpu-device-num", &OPTIONS::gpu_device_num),
    device("gpu-opencl-dev-index", &OPTIONS::gpu_opencl_dev_index),
    special("fraction-range", FRACTION_RANGE, true),
    number("status-interval", &OPTIONS::status_interval, false),
    on_off("sysv", &OPTIONS::sysv),
    on_off("no-heartbeat", &OPTIONS::no_heartbeat),
    special("at", SCRIPTED_ACTION),
};
constexpr int OPTION_COUNT = sizeof(SLOT_OPTIONS) / sizeof(SLOT_OPTIONS[0]);
constexpr int FIRST_OPTION_ID = 1000;  // getopt_long's value for row 0; clear of 'h'

bool take_number(const std::string& flag, const char* value, double& x) {
    if (!parse_number(value, x) || x < 0) {
        fprintf(stderr, "korvi-slot: bad value for %s: %s\n", flag.c_str(), value);
        return false;
    }
    return true;
}

// Takes the value of one option (END of --fraction-range from argv[optind]). Returns
// false after printing why.
bool take_option(const SLOT_OPTION& row, const char* value, int argc, char** argv, OPTIONS& o) {
    std::string flag = std::string("--") + row.name;
    switch (row.kind) {
    case SHOW_HELP:
        fputs(USAGE, stdout);
        exit(0);
    case SHOW_VERSION:
        printf("korvi-slot %s\n", KORVI_VERSION_STRING);
        exit(0);
    case TEXT: o.*row.text = value; break;
    case NUMBER:
        if (!take_number(flag, value, o.*row.number)) return false;
        break;
    case DEVICE_NUMBER:
        if (!parse_device_number(value, o.*row.device)) {
            fprintf(stderr, "korvi-slot: bad value for %s: %s (a whole number, -1 for none)\n",
                    flag.c_str(), value);
            return false;
        }
        break;
    case SWITCH: break;
    case GPU_TYPE:
        // The init data carries the type as plain text in a 64-byte field.
        if (strlen(value) >= sizeof(APP_INIT_DATA::gpu_type) || strpbrk(value, "<>&")) {
            fprintf(stderr, "korvi-slot: bad value for --gpu-type: %s (at most %zu characters, "
                            "none of < > &)\n",
                    value, sizeof(APP_INIT_DATA::gpu_type) - 1);
            return false;
        }
        o.gpu_type = value;
        break;
    case FRACTION_RANGE:
        if (!take_number(flag, value, o.fraction_start)) return false;
        if (optind >= argc) {
            fprintf(stderr, "korvi-slot: --fraction-range needs a value\n");
            return false;
        }
        if (!take_number(flag, argv[optind++], o.fraction_end)) return false;
        if (o.fraction_start > o.fraction_end || o.fraction_end > 1) {
            fprintf(stderr, "korvi-slot: --fraction-range needs 0 <= START <= END <= 1\n");
            return false;
        }
        break;
    case SCRIPTED_ACTION: {
        SLOT_ACTION act;
        std::string error;
        if (!parse_slot_action(value, act, error)) {
            fprintf(stderr, "korvi-slot: --at: %s\n", error.c_str());
            return false;
        }
        if (act.action == "kill-client") o.kill_client_scripted = true;
        o.script.add(act);
        break;
    }
    }
    if (row.given) o.*row.given = true;
    if (row.init_data_field) o.init_data_option_given = true;
    return true;
}

// Returns 0 on success, else the exit status to end with (a message was printed). Options
// take their value as "--opt VALUE" or "--opt=VALUE"; the first word that is no option is
// PROGRAM, and what follows it is PROGRAM's.
int parse_options(int argc, char** argv, OPTIONS& o) {
    struct option options[OPTION_COUNT + 1];
    for (int i = 0; i < OPTION_COUNT; i++) {
        const SLOT_OPTION& row = SLOT_OPTIONS[i];
        bool bare = row.kind == SWITCH || row.kind == SHOW_HELP || row.kind == SHOW_VERSION;
        options[i] = {row.name, bare ? no_argument : required_argument, nullptr,
                      row.kind == SHOW_HELP ? 'h' : FIRST_OPTION_ID + i};
    }
    options[OPTION_COUNT] = {nullptr, 0, nullptr, 0};
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "+h", options, nullptr)) != -1) {
        if (opt == 'h') opt = FIRST_OPTION_ID;  // the help row is row 0
        if (opt >= FIRST_OPTION_ID && opt < FIRST_OPTION_ID + OPTION_COUNT) {
            if (!take_option(SLOT_OPTIONS[opt - FIRST_OPTION_ID], optarg, argc, argv, o)) {
                return EXIT_OWN_FAILURE;
            }
            continue;
        }
        // A known option without its value, or an unknown one. Inside a group of short
        // letters ("-xy") optind has not moved on, so the letter itself is named.
        const std::string word = optopt > 0 && optopt < 256 ? std::string("-") + char(optopt)
                                                             : std::string(argv[optind - 1]);
        bool known = false;
        for (const struct option* k = options; k->name; k++) {
            known = known || (optopt == k->val && k->val != 0);
        }
        if (known) {
            fprintf(stderr, "korvi-slot: %s needs a value\n", word.c_str());
        } else {
            fprintf(stderr, "korvi-slot: unknown option %s (see --help)\n", word.c_str());
        }
        return EXIT_OWN_FAILURE;
    }
    for (int i = optind; i < argc; i++) o.command.push_back(argv[i]);
    if (o.command.empty()) {
        fputs(USAGE, stderr);
        return EXIT_OWN_FAILURE;
    }
    if (!o.init_data_file.empty() && (o.init_data_option_given || o.sysv)) {
        fprintf(stderr,
                "korvi-slot: --init-data takes the file as given; it can't be combined with "
                "--sysv or the init data field options\n");
        return EXIT_OWN_FAILURE;
    }
    return 0;
}

// ---- terminal ----------------------------------------------------------------------------

struct termios saved_termios;
volatile sig_atomic_t raw_mode_on = 0;

void restore_terminal() {
    if (raw_mode_on) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        raw_mode_on = 0;
    }
}

// Keys are read one at a time without echo; Ctrl-C still raises SIGINT (handled below), and
// Ctrl-Z is switched off, since a stopped korvi-slot would leave the terminal raw.
bool enter_raw_mode() {
    if (tcgetattr(STDIN_FILENO, &saved_termios)) return false;
    struct termios t = saved_termios;
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t)) return false;
    raw_mode_on = 1;
    return true;
}

int terminal_width() {
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// ---- signals -----------------------------------------------------------------------------

volatile sig_atomic_t interrupts = 0;

void on_interrupt(int) { interrupts = interrupts + 1; }

// A crash of korvi-slot itself must not leave the terminal raw.
void on_fatal(int sig) {
    if (raw_mode_on) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_fatal;
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// ---- processes ---------------------------------------------------------------------------

// A process that only waits to be killed: the client process named in the init data when
// kill-client is scripted. It dies with korvi-slot.
pid_t start_stand_in() {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) pause();
    }
    return pid;
}

std::string absolute_program(const std::string& program) {
    if (program.find('/') == std::string::npos || program[0] == '/') return program;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof(cwd))) return program;
    return std::string(cwd) + "/" + program;
}

// Starts the application in its own process group (so that the terminal's Ctrl-C reaches
// korvi-slot only) with the slot as working directory and standard input from /dev/null.
// `out_fd` >= 0 becomes its standard output and error. Returns the pid, or -1 with the exit
// status to end with in `fail_status` (the reason was printed).
pid_t start_app(const OPTIONS& o, const std::string& slot, int out_fd, int& fail_status) {
    std::string program = absolute_program(o.command[0]);
    std::vector<char*> argv;
    for (const auto& a : o.command) argv.push_back(const_cast<char*>(a.c_str()));
    argv[0] = const_cast<char*>(program.c_str());
    argv.push_back(nullptr);

    // The child writes its exec errno here; a close without data means exec succeeded.
    int report[2];
    if (pipe2(report, O_CLOEXEC)) {
        fprintf(stderr, "korvi-slot: pipe: %s\n", strerror(errno));
        fail_status = EXIT_OWN_FAILURE;
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "korvi-slot: fork: %s\n", strerror(errno));
        close(report[0]);
        close(report[1]);
        fail_status = EXIT_OWN_FAILURE;
        return -1;
    }
    if (pid == 0) {
        setpgid(0, 0);
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &sa, nullptr);
        int err = 0;
        if (chdir(slot.c_str())) err = errno;
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            close(devnull);
        }
        if (out_fd >= 0) {
            dup2(out_fd, STDOUT_FILENO);
            dup2(out_fd, STDERR_FILENO);
            close(out_fd);
        }
        if (!err) {
            execvp(argv[0], argv.data());
            err = errno;
        }
        ssize_t ignored = write(report[1], &err, sizeof(err));
        (void)ignored;
        _exit(EXIT_NOT_FOUND);
    }
    setpgid(pid, pid);  // also here, so that it holds before the first signal we send
    close(report[1]);
    int err = 0;
    ssize_t n;
    do {
        n = read(report[0], &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == (ssize_t)sizeof(err)) {
        waitpid(pid, nullptr, 0);
        fprintf(stderr, "korvi-slot: can't run %s: %s\n", o.command[0].c_str(), strerror(err));
        fail_status = (err == ENOENT || err == ENOTDIR) ? EXIT_NOT_FOUND : EXIT_CANNOT_EXEC;
        return -1;
    }
    return pid;
}

// ---- init data ---------------------------------------------------------------------------

// Writes "init_data.xml" into the slot. Returns true, or false after printing why.
bool write_init_data(const OPTIONS& o, const std::string& slot, int shm_key, int client_pid) {
    APP_INIT_DATA aid;
    aid.clear();
    aid.major_version = 7;
    aid.minor_version = 2;
    aid.release = 1;
    snprintf(aid.app_name, sizeof(aid.app_name), "%s", "korvi-slot");
    snprintf(aid.wu_name, sizeof(aid.wu_name), "%s", "korvi_slot_wu");
    snprintf(aid.result_name, sizeof(aid.result_name), "%s", "korvi_slot_wu_0");
    if (o.have_project_dir) {
        if (o.project_dir.size() >= sizeof(aid.project_dir)) {
            fprintf(stderr, "korvi-slot: --project-dir is longer than %zu characters\n",
                    sizeof(aid.project_dir) - 1);
            return false;
        }
        snprintf(aid.project_dir, sizeof(aid.project_dir), "%s", o.project_dir.c_str());
    }
    snprintf(aid.korvi_dir, sizeof(aid.korvi_dir), "%s", slot.c_str());
    aid.client_pid = client_pid;
    aid.shm_key = shm_key;
    aid.checkpoint_period = o.checkpoint_period;
    aid.wu_cpu_time = o.wu_cpu_time;
    aid.fraction_done_start = o.fraction_start;
    aid.fraction_done_end = o.fraction_end;
    aid.ncpus = o.ncpus;
    snprintf(aid.gpu_type, sizeof(aid.gpu_type), "%s", o.gpu_type.c_str());
    aid.gpu_device_num = o.gpu_device_num;
    aid.gpu_opencl_dev_index = o.gpu_opencl_dev_index;
    std::string path = slot + "/" + korvi::INIT_DATA_FILE;
    unlink(path.c_str());  // never write through a link copied into the slot
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        fprintf(stderr, "korvi-slot: can't write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    // A short file would start the program on half its settings: every step is checked, and
    // what could not be written whole is removed.
    bool ok = write_init_data_file(f, aid) == 0;
    int err = errno;
    if (ok && fsync(fileno(f)) != 0) {
        ok = false;
        err = errno;
    }
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(path.c_str());
        fprintf(stderr, "korvi-slot: can't write %s: %s\n", path.c_str(), strerror(err));
        return false;
    }
    return true;
}

// Copies the given init data file into the slot as it is and reads its shm_key.
bool install_init_data_file(const std::string& file, const std::string& slot, int& shm_key) {
    FILE* f = fopen(file.c_str(), "r");
    if (!f) {
        fprintf(stderr, "korvi-slot: can't read %s: %s\n", file.c_str(), strerror(errno));
        return false;
    }
    APP_INIT_DATA aid;
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    if (retval) {
        fprintf(stderr, "korvi-slot: %s is not an init data file: %s\n", file.c_str(),
                korvierror(retval));
        return false;
    }
    if (aid.shm_key == 0) {
        fprintf(stderr,
                "korvi-slot: %s gives shm_key 0, which names no shared area (-1 means "
                "\"korvi_mmap_file\")\n",
                file.c_str());
        return false;
    }
    shm_key = aid.shm_key;
    std::string path = slot + "/" + korvi::INIT_DATA_FILE;
    std::string error;
    char resolved_src[PATH_MAX], resolved_dst[PATH_MAX];
    if (realpath(file.c_str(), resolved_src) && realpath(path.c_str(), resolved_dst) &&
        strcmp(resolved_src, resolved_dst) == 0) {
        return true;  // already the slot's own file
    }
    unlink(path.c_str());
    if (int rc = korvi_copy(file.c_str(), path.c_str())) {
        unlink(path.c_str());  // a short copy must not pass for the file
        fprintf(stderr, "korvi-slot: can't copy %s to %s: %s\n", file.c_str(), path.c_str(),
                korvierror(rc));
        return false;
    }
    return true;
}

// ---- the run -----------------------------------------------------------------------------

struct RUN {
    CLIENT_SHM shm;
    SLOT_TRACE trace;
    SLOT_VIEW view;
    std::deque<std::string> pending_control;  // waiting for a free control channel
    pid_t app = -1;
    pid_t stand_in = -1;
    bool client_alive = true;
    bool terminal = false;
    int app_out = -1;           // read end of the application's output (terminal mode)
    std::string app_out_partial;
    double start = 0;
    int trickle_notices = 0;
};

void queue_control(RUN& r, const std::string& action) {
    const char* msg = control_msg_for(action);
    if (msg) r.pending_control.push_back(msg);
}

void send_pending_control(RUN& r) {
    while (!r.pending_control.empty()) {
        const std::string& msg = r.pending_control.front();
        if (!r.shm.send_control(msg.c_str())) return;  // the application has not read the last
        double t = dtime() - r.start;
        r.trace.record(t, "control_request", msg);
        if (msg == "<suspend/>") r.view.suspended = true;
        if (msg == "<resume/>") r.view.suspended = false;
        say("%.1f s: sent %s", t, msg.c_str());
        r.pending_control.pop_front();
    }
}

void kill_client(RUN& r) {
    if (!r.client_alive) return;
    r.client_alive = false;
    r.view.client_killed = true;
    r.pending_control.clear();
    if (r.stand_in > 0) {
        kill(r.stand_in, SIGKILL);
        waitpid(r.stand_in, nullptr, 0);
        say("%.1f s: client process %d ended; no more heartbeats or messages", dtime() - r.start,
            (int)r.stand_in);
        r.stand_in = -1;
    } else {
        say("%.1f s: client stopped; no more heartbeats or messages", dtime() - r.start);
    }
}

void read_messages(RUN& r) {
    if (!r.client_alive) return;
    std::string msg;
    while (r.shm.get_app_status(msg)) {
        r.trace.record(dtime() - r.start, "app_status", msg);
        APP_STATUS_REPORT rep;
        if (parse_app_status_msg(msg.c_str(), rep)) {
            r.view.reports++;
            r.view.cpu_time = rep.current_cpu_time;
            r.view.checkpoint_cpu_time = rep.checkpoint_cpu_time;
            if (rep.fraction_done >= 0) r.view.fraction_done = rep.fraction_done;
        }
    }
    while (r.shm.get_trickle_up(msg)) {
        r.trace.record(dtime() - r.start, "trickle_up", msg);
        r.trickle_notices++;
        std::string text;
        for (char c : msg) text += c == '\n' ? ' ' : c;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        say("%.1f s: notice from the application: %s", dtime() - r.start, text.c_str());
    }
    // Graphics replies are taken so that the channel does not stay full.
    while (r.shm.get_graphics_reply(msg)) r.trace.record(dtime() - r.start, "graphics_reply", msg);
}

// Passes on what the application wrote (terminal mode), whole lines at a time.
void pump_app_output(RUN& r, bool flush_all) {
    if (r.app_out < 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(r.app_out, buf, sizeof(buf));
        if (n > 0) {
            r.app_out_partial.append(buf, n);
            continue;
        }
        if (n == 0) {
            close(r.app_out);
            r.app_out = -1;
            flush_all = true;
        }
        break;
    }
    size_t last_nl = r.app_out_partial.rfind('\n');
    size_t end = flush_all ? r.app_out_partial.size()
                           : (last_nl == std::string::npos ? 0 : last_nl + 1);
    if (end == 0) return;
    clear_live_line();
    fwrite(r.app_out_partial.data(), 1, end, stdout);
    if (flush_all && !r.app_out_partial.empty() && r.app_out_partial.back() != '\n') fputc('\n', stdout);
    fflush(stdout);
    r.app_out_partial.erase(0, end);
}

void read_keys(RUN& r) {
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1) {
        switch (c) {
            case 's': queue_control(r, "suspend"); break;
            case 'r': queue_control(r, "resume"); break;
            case 'q': queue_control(r, "quit"); break;
            case 'a': queue_control(r, "abort"); break;
            default: break;
        }
    }
}

void show_status(RUN& r) {
    if (r.terminal) {
        std::string line = format_status_line(r.view, terminal_width() - 1);
        fputs("\r\033[K", stdout);
        fputs(line.c_str(), stdout);
        fflush(stdout);
        live_line_shown = true;
    } else {
        say("%s", format_status_line(r.view, 120).c_str());
    }
}

}  // namespace

// A fresh slot made for this run goes again when korvi-slot fails before the application
// started: nothing of it is left under $TMPDIR.
struct FRESH_SLOT {
    std::string path;  // empty: the slot was given
    bool keep = false;
    ~FRESH_SLOT() {
        if (path.empty() || keep) return;
        clean_out_dir(path.c_str());
        rmdir(path.c_str());
    }
};

namespace {

// Makes the slot directory (a fresh one when none was given) and clears what an earlier run
// left. Returns false after printing why.
bool prepare_slot(OPTIONS& o, FRESH_SLOT& fresh) {
    std::string error;
    bool slot_given = !o.slot.empty();
    bool prepared = prepare_slot_dir(o.slot, o.from, error);
    if (!slot_given) fresh.path = o.slot;
    if (!prepared) {
        fprintf(stderr, "korvi-slot: %s\n", error.c_str());
        return false;
    }
    char abs_slot[PATH_MAX];
    if (realpath(o.slot.c_str(), abs_slot)) o.slot = abs_slot;
    // Markers of an earlier run would be mistaken for this run's.
    for (const char* marker : {korvi::FINISH_CALLED_FILE, korvi::TEMPORARY_EXIT_FILE}) {
        std::string path = o.slot + "/" + marker;
        if (unlink(path.c_str()) == 0) say("removed %s of an earlier run", marker);
    }
    return true;
}

// Creates the shared area, then the init data that names its key, and opens the trace.
// Returns false after printing why.
bool prepare_client_side(const OPTIONS& o, RUN& r) {
    int shm_key = o.sysv ? 0 : -1;
    if (!o.init_data_file.empty() && !install_init_data_file(o.init_data_file, o.slot, shm_key)) {
        return false;
    }
    int retval = shm_key == -1 ? r.shm.create_mmap(o.slot) : r.shm.create_sysv(shm_key);
    if (retval) {
        const int err = errno;
        fprintf(stderr, "korvi-slot: can't create the shared area (%s): %s: %s\n",
                shm_key == -1 ? "korvi_mmap_file" : "System V", korvierror(retval),
                strerror(err));
        return false;
    }
    if (o.init_data_file.empty()) {
        int client_pid = o.no_heartbeat ? 0 : (int)getpid();
        if (o.kill_client_scripted) {
            r.stand_in = start_stand_in();
            if (r.stand_in < 0) {
                fprintf(stderr, "korvi-slot: fork: %s\n", strerror(errno));
                return false;
            }
            client_pid = (int)r.stand_in;
        }
        if (!write_init_data(o, o.slot, r.shm.shm_key(), client_pid)) return false;
    }
    if (!o.trace_file.empty() && r.trace.open(o.trace_file)) {
        fprintf(stderr, "korvi-slot: can't write %s: %s\n", o.trace_file.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// On a terminal, keys are read raw and the application's output comes through a pipe, so
// that it does not run into the live line. Returns the pipe's write end, or -1.
int enter_terminal_mode(RUN& r) {
    r.terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    int out_pipe[2] = {-1, -1};
    if (r.terminal) {
        if (pipe2(out_pipe, O_CLOEXEC) == 0) {
            r.app_out = out_pipe[0];
            fcntl(r.app_out, F_SETFL, O_NONBLOCK);
        }
        if (!enter_raw_mode()) r.terminal = false;
    }
    return out_pipe[1];
}

void kill_app(const RUN& r) {
    kill(-r.app, SIGKILL);
    kill(r.app, SIGKILL);
}

// What the watch loop keeps from one turn to the next.
struct WATCH {
    double next_heartbeat = 0;
    double next_status = 0;
    double next_redraw = 0;
    int handled_interrupts = 0;
    double kill_deadline = 0;  // 0: no quit asked for by an interrupt
};

// The first interrupt asks the application to quit, the second (or 10 s without an end)
// kills it.
void handle_interrupts(RUN& r, WATCH& w, double now) {
    if (interrupts > w.handled_interrupts) {
        w.handled_interrupts = interrupts;
        if (w.handled_interrupts == 1 && r.client_alive) {
            say("interrupted: asking the application to quit (again to kill it)");
            r.pending_control.clear();
            r.pending_control.push_back("<quit/>");
            w.kill_deadline = now + 10;
        } else {
            say("interrupted again: killing the application");
            kill_app(r);
        }
    }
    if (w.kill_deadline && now > w.kill_deadline) {
        say("the application did not quit within 10 s: killing it");
        kill_app(r);
        w.kill_deadline = 0;
    }
}

// Plays the client until the application ends. Returns its wait status.
int watch_app(OPTIONS& o, RUN& r) {
    WATCH w;
    w.next_heartbeat = r.start;
    w.next_status = r.start + (o.status_interval > 0 ? o.status_interval : 1e300);
    w.next_redraw = r.start;
    int wait_status = 0;
    for (;;) {
        double now = dtime();
        r.view.elapsed = now - r.start;
        read_messages(r);
        pump_app_output(r, false);
        if (r.client_alive && !o.no_heartbeat && now >= w.next_heartbeat) {
            r.shm.send_heartbeat();  // refused while the last one is unread; that is fine
            w.next_heartbeat += 1;
            if (w.next_heartbeat < now) w.next_heartbeat = now + 1;
        }
        for (const SLOT_ACTION& a : o.script.take_due(r.view.elapsed)) {
            if (a.action == "kill-client") {
                kill_client(r);
            } else if (r.client_alive) {
                queue_control(r, a.action);
            }
        }
        if (r.terminal) read_keys(r);
        handle_interrupts(r, w, now);
        if (r.client_alive) send_pending_control(r);

        pid_t pid = waitpid(r.app, &wait_status, WNOHANG);
        if (pid == r.app) return wait_status;
        if (pid < 0 && errno != EINTR) {
            fprintf(stderr, "korvi-slot: waitpid: %s\n", strerror(errno));
            return 0xff00;
        }
        if (r.terminal && now >= w.next_redraw) {
            show_status(r);
            w.next_redraw = now + 0.5;
        } else if (!r.terminal && now >= w.next_status) {
            show_status(r);
            w.next_status += o.status_interval;
        }
        // Wake for a key at once, else every 0.1 s.
        struct pollfd fds[2];
        int nfds = 0;
        if (r.terminal) fds[nfds++] = {STDIN_FILENO, POLLIN, 0};
        if (r.app_out >= 0) fds[nfds++] = {r.app_out, POLLIN, 0};
        poll(fds, nfds, 100);
    }
}

// Says how the application ended, what it reported and what it left for the client.
void report_end(const OPTIONS& o, const RUN& r, int wait_status, double ended) {
    std::string name = o.command[0].substr(o.command[0].rfind('/') + 1);
    say("%s ended after %s: %s", name.c_str(), format_duration(ended).c_str(),
        wait_status_text(wait_status).c_str());
    if (r.view.reports) {
        char frac[32] = "none";
        if (r.view.fraction_done >= 0) snprintf(frac, sizeof(frac), "%.1f%%", r.view.fraction_done * 100);
        say("status reports: %d; last: fraction done %s, cpu %.2f s, checkpoint cpu %.2f s",
            r.view.reports, frac, r.view.cpu_time, r.view.checkpoint_cpu_time);
    } else {
        say("status reports: none");
    }
    for (const std::string& line : describe_leftovers(scan_slot_leftovers(o.slot))) {
        say("left in the slot: %s", line.c_str());
    }
    if (!o.trace_file.empty() && r.trace.error()) {
        say("trace %s is incomplete: %s", o.trace_file.c_str(), strerror(r.trace.error()));
    } else if (!o.trace_file.empty()) {
        say("trace written to %s", o.trace_file.c_str());
    }
    if (slot_exit_status(wait_status) != 0) {
        std::vector<std::string> tail = stderr_tail(o.slot, 5);
        if (!tail.empty()) {
            say("the application's own account is in %s/stderr.txt; it ends:", o.slot.c_str());
            for (const std::string& line : tail) say("  %s", line.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    OPTIONS o;
    if (int status = parse_options(argc, argv, o)) return status;
    FRESH_SLOT fresh;
    if (!prepare_slot(o, fresh)) return EXIT_OWN_FAILURE;

    RUN r;
    install_handlers();
    if (!prepare_client_side(o, r)) return EXIT_OWN_FAILURE;
    int app_out_write = enter_terminal_mode(r);
    atexit(restore_terminal);

    if (r.shm.shm_key() == -1) {
        say("slot %s, shared area korvi_mmap_file", o.slot.c_str());
    } else {
        say("slot %s, shared area System V key 0x%x", o.slot.c_str(), r.shm.shm_key());
    }
    int fail_status = 0;
    r.start = dtime();
    r.app = start_app(o, o.slot, app_out_write, fail_status);
    if (app_out_write >= 0) close(app_out_write);
    if (r.app < 0) {
        restore_terminal();
        return fail_status;
    }
    fresh.keep = true;
    say("started %s (pid %d)%s", o.command[0].c_str(), (int)r.app,
        r.terminal ? "; keys: s suspend, r resume, q quit, a abort" : "");

    int wait_status = watch_app(o, r);
    double ended = dtime() - r.start;
    read_messages(r);  // the last report, if it came in the final moments
    pump_app_output(r, true);
    restore_terminal();
    clear_live_line();
    report_end(o, r, wait_status, ended);

    r.trace.close();
    r.shm.destroy();
    if (r.stand_in > 0) {
        kill(r.stand_in, SIGKILL);
        waitpid(r.stand_in, nullptr, 0);
    }
    return slot_exit_status(wait_status);
}
