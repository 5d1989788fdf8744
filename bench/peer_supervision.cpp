// Side-by-side measurements of the wrapper as a supervisor, each against `timeout` doing the
// same job with nothing but fork, exec and wait. This program plays the client: it prepares a
// slot directory, writes "init_data.xml", creates the shared area, sends heartbeats and
// control messages and drains the status reports, as a client would.
//
//   overhead --wrapper PATH --seconds S
//       the wrapper supervising "sleep S" and `timeout` running "sleep S", side by side: each
//       supervisor's own CPU time (its children's taken out) and peak resident set
//   latency --wrapper PATH --requests N
//       "<suspend/>", "<resume/>" and "<quit/>" written into the control channel, each timed to
//       the task's stop, continuation and end as /proc shows them
//   startup --wrapper PATH --stamp PATH --runs N
//       from the exec of the supervisor to the first instruction of the task (the stamp
//       program prints its CLOCK_MONOTONIC), alternating the wrapper and `timeout`
//
// Results are lines of "key=value" words, one per measurement, for bench/run_peer_benchmarks.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/client_protocol.h"
#include "korvi/init_data.h"
#include "tests/support/test_files.h"

using namespace korvi;

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void pause_for(double seconds) {
    if (seconds <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "peer_supervision: %s: %s\n", what, strerror(errno));
    exit(2);
}

// Fields of /proc/PID/stat after the command name, counted from 3 (the state) as in proc(5).
std::vector<std::string> stat_fields(int pid) {
    std::string text = read_all("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return fields;
    std::istringstream in(text.substr(close_paren + 2));
    std::string word;
    while (in >> word) fields.push_back(word);
    return fields;
}

char state_of(int pid) {
    std::vector<std::string> f = stat_fields(pid);
    return f.empty() ? 0 : f[0][0];
}

// VmHWM of /proc/PID/status in KiB, 0 when gone.
long peak_rss_kib(int pid) {
    std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) return atol(line.c_str() + 6);
    }
    return 0;
}

// The children of `pid` that run `comm` (the task once its image is in place).
int child_running(int pid, const char* comm) {
    std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/task/" +
                                    std::to_string(pid) + "/children"));
    int child;
    while (in >> child) {
        std::string name = read_all("/proc/" + std::to_string(child) + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name == comm) return child;
    }
    return 0;
}

// Reaps whatever ended below us (this process is a subreaper: tasks orphaned by a killed
// wrapper come here).
void reap_strays() {
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

// ---------------------------------------------------------------------------------- slots

struct SLOT {
    TEMP_DIR tmp{"korvi_peer_slot"};
    const std::string dir = tmp.path;
    CLIENT_SHM shm;

    // A fresh directory with job.xml, init_data.xml naming this process as the client, and
    // the file-backed shared area.
    explicit SLOT(const std::string& job_xml) {
        std::ofstream(dir + "/job.xml") << job_xml;
        if (shm.create_mmap(dir) != 0) die("create_mmap");
        APP_INIT_DATA aid;
        aid.major_version = 7;
        aid.minor_version = 2;
        aid.release = 1;
        snprintf(aid.app_name, sizeof aid.app_name, "%s", "peer_bench");
        snprintf(aid.wu_name, sizeof aid.wu_name, "%s", "peer_bench_wu");
        snprintf(aid.result_name, sizeof aid.result_name, "%s", "peer_bench_wu_0");
        snprintf(aid.korvi_dir, sizeof aid.korvi_dir, "%s", dir.c_str());
        aid.client_pid = getpid();
        aid.shm_key = shm.shm_key();
        aid.checkpoint_period = 300;
        aid.fraction_done_end = 1;
        aid.ncpus = 1;
        FILE* f = fopen((dir + "/init_data.xml").c_str(), "w");
        if (!f) die("init_data.xml");
        write_init_data_file(f, aid);
        fclose(f);
    }
    ~SLOT() { shm.destroy(); }
    SLOT(const SLOT&) = delete;
    SLOT& operator=(const SLOT&) = delete;
};

std::string sleep_job(const std::string& seconds) {
    return "<job_desc>\n  <task>\n    <application>/bin/sleep</application>\n"
           "    <command_line>" + seconds + "</command_line>\n  </task>\n</job_desc>\n";
}

// Heartbeats once a second and drains the status channel, as the client does, from a thread
// that is the only writer of the heartbeat channel.
class HEARTBEATS {
public:
    explicit HEARTBEATS(CLIENT_SHM& shm) : shm_(shm), thread_([this] { loop(); }) {}
    ~HEARTBEATS() {
        stop_ = true;
        thread_.join();
    }
    HEARTBEATS(const HEARTBEATS&) = delete;
    HEARTBEATS& operator=(const HEARTBEATS&) = delete;

private:
    void loop() {
        double next = now();
        while (!stop_) {
            if (now() >= next) {
                shm_.send_heartbeat();
                std::string msg;
                while (shm_.get_app_status(msg)) {
                }
                next += 1.0;
            }
            pause_for(0.05);
        }
    }
    CLIENT_SHM& shm_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Starts argv in `cwd` with standard output on `out_fd` (-1: /dev/null) and standard error
// appended to cwd/stderr.txt. When `exec_time` is given, the child stores CLOCK_MONOTONIC there
// right before its exec.
int spawn(const std::vector<std::string>& args, const std::string& cwd, int out_fd,
          volatile double* exec_time = nullptr) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string err_path = cwd + "/stderr.txt";
    int pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int out = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (exec_time) *exec_time = now();
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The supervisor's own CPU seconds and its wait status, once it has ended: its whole usage
// (from wait4, microseconds) minus what its reaped children used (clock ticks of the zombie's
// stat, read before it is reaped).
struct ENDED {
    double own_cpu = 0;
    double children_cpu = 0;
    long maxrss_kib = 0;
    int status = 0;
};

bool ended(int pid) {
    siginfo_t info;
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

ENDED reap(int pid) {
    ENDED e;
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::vector<std::string> f = stat_fields(pid);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    if (f.size() > 14) e.children_cpu = (atof(f[13].c_str()) + atof(f[14].c_str())) / tick;
    struct rusage ru;
    while (wait4(pid, &e.status, 0, &ru) < 0 && errno == EINTR) {
    }
    double total = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6 +
                   static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
    e.own_cpu = total - e.children_cpu;
    e.maxrss_kib = ru.ru_maxrss;
    return e;
}

double arg_number(int argc, char** argv, const char* name, double fallback) {
    for (int i = 2; i + 1 < argc; i++) {
        if (!strcmp(argv[i], name)) return atof(argv[i + 1]);
    }
    return fallback;
}

std::string arg_text(int argc, char** argv, const char* name) {
    for (int i = 2; i + 1 < argc; i++) {
        if (!strcmp(argv[i], name)) return argv[i + 1];
    }
    fprintf(stderr, "peer_supervision: %s is needed\n", name);
    exit(2);
}

// ------------------------------------------------------------------------------- overhead

int overhead(const std::string& wrapper, double seconds) {
    std::string secs = std::to_string(static_cast<int>(seconds));
    SLOT slot(sleep_job(secs));
    SLOT plain("<job_desc/>\n");  // only a working directory for timeout

    HEARTBEATS heartbeats(slot.shm);
    double start = now();
    int w = spawn({wrapper}, slot.dir, -1);
    int t = spawn({"/usr/bin/timeout", std::to_string(static_cast<int>(seconds) * 2 + 30),
                   "/bin/sleep", secs},
                  plain.dir, -1);
    long w_hwm = 0, t_hwm = 0;
    double w_end = 0, t_end = 0;
    ENDED we, te;
    while (!w_end || !t_end) {
        if (!w_end) {
            w_hwm = std::max(w_hwm, peak_rss_kib(w));
            if (ended(w)) {
                w_end = now();
                we = reap(w);
            }
        }
        if (!t_end) {
            t_hwm = std::max(t_hwm, peak_rss_kib(t));
            if (ended(t)) {
                t_end = now();
                te = reap(t);
            }
        }
        if (now() - start > seconds * 3 + 60) {
            kill(w, SIGKILL);
            kill(t, SIGKILL);
        }
        pause_for(0.2);
    }
    reap_strays();
    auto line = [&](const char* who, const ENDED& e, long hwm, double end) {
        double wall = end - start;
        printf("overhead supervisor=%s own_cpu_s=%.6f children_cpu_s=%.3f wall_s=%.3f "
               "core_pct=%.5f peak_rss_kib=%ld maxrss_kib=%ld status=%d\n",
               who, e.own_cpu, e.children_cpu, wall, 100.0 * e.own_cpu / wall,
               std::max(hwm, e.maxrss_kib), e.maxrss_kib, e.status);
    };
    line("wrapper", we, w_hwm, w_end);
    line("timeout", te, t_hwm, t_end);
    return we.status == 0 && te.status == 0 ? 0 : 1;
}

// -------------------------------------------------------------------------------- latency

// Seconds until pred() holds, polled every 0.2 ms; -1 after `limit` seconds.
template <class F>
double time_until(double t0, F pred, double limit = 10) {
    for (;;) {
        if (pred()) return now() - t0;
        if (now() - t0 > limit) return -1;
        struct timespec ts = {0, 200 * 1000};
        nanosleep(&ts, nullptr);
    }
}

int wait_for_task(int wrapper) {
    double t0 = now();
    while (now() - t0 < 10) {
        int task = child_running(wrapper, "sleep");
        if (task) return task;
        pause_for(0.002);
    }
    return 0;
}

void print_samples(const char* what, std::vector<double> v, int failures) {
    std::sort(v.begin(), v.end());
    double median = v.empty() ? -1 : (v.size() % 2 ? v[v.size() / 2]
                                                   : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
    double max = v.empty() ? -1 : v.back();
    double min = v.empty() ? -1 : v.front();
    printf("latency request=%s n=%zu failures=%d min_s=%.4f median_s=%.4f max_s=%.4f\n", what,
           v.size(), failures, min, median, max);
}

int latency(const std::string& wrapper, int requests) {
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> gap(0.2, 1.3);
    std::vector<double> suspends, resumes, quits, wrapper_exits;
    int failures_s = 0, failures_r = 0, failures_q = 0;

    {
        SLOT slot(sleep_job("100000"));
        HEARTBEATS heartbeats(slot.shm);
        int w = spawn({wrapper}, slot.dir, -1);
        int task = wait_for_task(w);
        if (!task) {
            fprintf(stderr, "peer_supervision: the task did not start\n");
            kill(w, SIGKILL);
            return 1;
        }
        for (int i = 0; i < requests; i++) {
            pause_for(gap(random));
            if (!slot.shm.send_control("<suspend/>")) failures_s++;
            double d = time_until(now(), [&] { return state_of(task) == 'T'; });
            if (d < 0) failures_s++; else suspends.push_back(d);
            pause_for(gap(random));
            if (!slot.shm.send_control("<resume/>")) failures_r++;
            d = time_until(now(), [&] { char s = state_of(task); return s != 'T' && s != 0; });
            if (d < 0) failures_r++; else resumes.push_back(d);
        }
        slot.shm.send_control("<quit/>");
        if (time_until(now(), [&] { return ended(w); }) < 0) kill(w, SIGKILL);
        reap(w);
        reap_strays();
    }

    for (int i = 0; i < requests; i++) {
        SLOT slot(sleep_job("100000"));
        HEARTBEATS heartbeats(slot.shm);
        int w = spawn({wrapper}, slot.dir, -1);
        int task = wait_for_task(w);
        if (!task) {
            failures_q++;
            kill(w, SIGKILL);
            reap(w);
            reap_strays();
            continue;
        }
        pause_for(gap(random));
        double t0 = now();
        if (!slot.shm.send_control("<quit/>")) failures_q++;
        double d = time_until(t0, [&] { char s = state_of(task); return s == 'Z' || s == 0; });
        if (d < 0) failures_q++; else quits.push_back(d);
        double e = time_until(t0, [&] { return ended(w); }, 30);
        if (e < 0) kill(w, SIGKILL); else wrapper_exits.push_back(e);
        reap(w);
        reap_strays();
    }
    print_samples("suspend", suspends, failures_s);
    print_samples("resume", resumes, failures_r);
    print_samples("quit", quits, failures_q);
    print_samples("quit_wrapper_exit", wrapper_exits, 0);
    return failures_s + failures_r + failures_q ? 1 : 0;
}

// -------------------------------------------------------------------------------- startup

// One start: the supervisor's exec to the stamp's first instruction, in seconds; -1 on failure.
double one_start(const std::vector<std::string>& args, const std::string& cwd, bool kill_after,
                 volatile double* exec_time) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    int pid = spawn(args, cwd, fds[1], exec_time);
    close(fds[1]);
    char buf[64] = {0};
    size_t got = 0;
    while (got < sizeof buf - 1) {
        ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (memchr(buf, '\n', got)) break;
    }
    close(fds[0]);
    if (kill_after) kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reap_strays();
    if (!got) return -1;
    return atof(buf) - *exec_time;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return -1;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int startup(const std::string& wrapper, const std::string& stamp, int runs) {
    std::string job = "<job_desc>\n  <task>\n    <application>" + stamp +
                      "</application>\n  </task>\n</job_desc>\n";
    SLOT slot(job);
    SLOT plain("<job_desc/>\n");
    auto* exec_time = static_cast<volatile double*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (exec_time == MAP_FAILED) die("mmap");
    std::vector<double> w, t;
    int failures = 0;
    for (int i = 0; i < runs; i++) {
        unlink((slot.dir + "/wrapper_checkpoint.txt").c_str());
        unlink((slot.dir + "/korvi_finish_called").c_str());
        double d = one_start({wrapper}, slot.dir, true, exec_time);
        if (d < 0) failures++; else w.push_back(d);
        d = one_start({"/usr/bin/timeout", "100", stamp}, plain.dir, false, exec_time);
        if (d < 0) failures++; else t.push_back(d);
    }
    double mw = median_of(w), mt = median_of(t);
    printf("startup supervisor=wrapper n=%zu median_ms=%.3f min_ms=%.3f\n", w.size(), mw * 1e3,
           w.empty() ? -1 : *std::min_element(w.begin(), w.end()) * 1e3);
    printf("startup supervisor=timeout n=%zu median_ms=%.3f min_ms=%.3f\n", t.size(), mt * 1e3,
           t.empty() ? -1 : *std::min_element(t.begin(), t.end()) * 1e3);
    printf("startup difference_ms=%.3f ratio=%.2f failures=%d\n", (mw - mt) * 1e3, mw / mt,
           failures);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_peer_supervision overhead|latency|startup OPTIONS\n");
        return 2;
    }
    // Tasks that a killed wrapper leaves behind are reaped here, not by init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argv[1];
    if (mode == "overhead") {
        return overhead(arg_text(argc, argv, "--wrapper"), arg_number(argc, argv, "--seconds", 60));
    }
    if (mode == "latency") {
        return latency(arg_text(argc, argv, "--wrapper"),
                       static_cast<int>(arg_number(argc, argv, "--requests", 50)));
    }
    if (mode == "startup") {
        return startup(arg_text(argc, argv, "--wrapper"), arg_text(argc, argv, "--stamp"),
                       static_cast<int>(arg_number(argc, argv, "--runs", 50)));
    }
    fprintf(stderr, "peer_supervision: unknown mode %s\n", mode.c_str());
    return 2;
}
