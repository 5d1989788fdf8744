#include "tests/support/stress_client.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "korvi/init_data.h"
#include "lib/base/time_utils.h"
#include "tests/support/test_client.h"
#include "tests/support/test_files.h"
#include "tools/client_protocol.h"

using korvi::monotonic_now;

const char* stress_end_name(STRESS_END end) {
    switch (end) {
    case STRESS_END::QUIT: return "quit";
    case STRESS_END::ABORT: return "abort";
    default: return "nothing";
    }
}

namespace {

constexpr double HANG_SECONDS = 5;
constexpr double FINISH_PAUSE = 2;

long rss_kb(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "VmRSS: %ld", &kb) == 1) break;
    }
    fclose(f);
    return kb;
}

// One application process in one slot, and what the client sees of it.
class STRESS {
public:
    STRESS(const STRESS_RUN& run, STRESS_RESULT& r) : run_(run), r_(r), seed_(run.seed) {}
    ~STRESS();
    bool set_up();
    bool start();
    // Sends `msg` once the channel is free and waits for the application to take it; false
    // (and a hang recorded) when either takes more than HANG_SECONDS.
    bool control(const char* msg);
    // Serves the channels for `seconds`; false once the application has ended or a hang was
    // found.
    bool wait(double seconds);
    bool ended() const { return ended_; }
    // Waits for the end of the process; false (a hang) when it is not gone in `seconds`.
    bool wait_exit(double seconds);
    void cue_finish();
    void check_descendant_stopped();
    void check_descendant_gone();
    void hang(const std::string& what);
    double random_pause() { return 0.05 + 0.15 * double(rand_r(&seed_) % 1000) / 1000; }
    pid_t pid() const { return pid_; }
    int life_cycles = 0;

private:
    void serve();
    bool poll_exit();
    std::string path(const char* name) const { return dir_.file(name); }

    const STRESS_RUN& run_;
    STRESS_RESULT& r_;
    unsigned seed_;
    TEMP_DIR dir_{"korvi_stress"};
    CLIENT_SHM shm_;
    pid_t pid_ = -1;
    bool ended_ = false;
    bool suspended_ = false;
    double suspended_at_ = 0;
    volatile long* units_ = nullptr;  // the application's count of work units, mapped
    long last_units_ = 0;
    double idle_running_ = 0;  // running time since the last progress
    double takes_ = 0;
    int n_takes_ = 0;
    int notices_ = 0;
};

STRESS::~STRESS() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (units_) munmap(const_cast<long*>(units_), sizeof(long));
    shm_.destroy();
}

bool STRESS::set_up() {
    if (shm_.create_mmap(dir_.path)) return false;
    APP_INIT_DATA aid;
    aid.clear();
    aid.shm_key = -1;
    aid.client_pid = getpid();  // alive for as long as we run: no heartbeats needed
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.checkpoint_period = 1;
    int fd = open(path("units.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    if (ftruncate(fd, sizeof(long)) != 0) {
        close(fd);
        return false;
    }
    void* p = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    units_ = static_cast<volatile long*>(p);
    FILE* f = fopen(path("init_data.xml").c_str(), "w");
    if (!f) return false;
    int retval = write_init_data_file(f, aid);
    fclose(f);
    return retval == 0;
}

bool STRESS::start() {
    // A message the last life did not take would go to this one.
    korvi::APP_CLIENT_SHM channels;
    channels.area = shm_.area();
    channels.reset_msgs();
    unlink(path("finish_now").c_str());
    unlink(path("korvi_finish_called").c_str());
    std::string out = path("app_stdout.txt");
    std::vector<char*> argv = {const_cast<char*>(run_.program.c_str()),
                               const_cast<char*>(run_.shape.c_str()), nullptr};
    // Zeroed before the fork: the application may count its first unit before we run again.
    *units_ = 0;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        if (chdir(dir_.path.c_str()) != 0) _exit(126);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) dup2(fd, STDOUT_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ended_ = suspended_ = false;
    last_units_ = 0;
    idle_running_ = 0;
    // Started once it counts units and the runtime reports.
    double deadline = monotonic_now() + 10;
    bool reported = false;
    while (last_units_ == 0 || !reported) {
        int before = r_.status_reports;
        if (!wait(0.01)) return false;
        reported = reported || r_.status_reports > before;
        if (monotonic_now() > deadline) {
            hang("no work and status report within 10 s of the start");
            return false;
        }
    }
    return true;
}

void STRESS::hang(const std::string& what) {
    r_.hangs.push_back(run_.shape + " " + stress_end_name(run_.end) + " cycle " +
                       std::to_string(r_.cycles) + ": " + what);
}

void STRESS::serve() {
    std::string msg;
    korvi::SHARED_AREA* area = shm_.area();
    char buf[korvi::MSG_CHANNEL_BUF_SIZE];
    if (area->app_status.get_msg(buf)) {
        r_.status_reports++;
        if (suspended_ && monotonic_now() - suspended_at_ > 0.2) r_.reports_while_suspended++;
    }
    long units = *units_;
    if (units != last_units_) {
        last_units_ = units;
        idle_running_ = 0;
    }
    shm_.get_trickle_up(msg);
    shm_.get_graphics_reply(msg);
}

bool STRESS::poll_exit() {
    if (ended_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        r_.exit_status = status;
    }
    return ended_;
}

bool STRESS::wait(double seconds) {
    double end = monotonic_now() + seconds;
    double last = monotonic_now();
    do {
        serve();
        if (poll_exit()) return false;
        usleep(5000);
        double now = monotonic_now();
        if (!suspended_) idle_running_ += now - last;
        last = now;
        if (idle_running_ > HANG_SECONDS) {
            hang("no progress for 5 s of running time");
            idle_running_ = 0;
            return false;
        }
    } while (monotonic_now() < end);
    return true;
}

bool STRESS::control(const char* msg) {
    korvi::MSG_CHANNEL& ch = shm_.area()->control_request;
    double start = monotonic_now();
    while (!shm_.send_control(msg)) {
        if (!wait(0.005)) return false;
        if (monotonic_now() - start > HANG_SECONDS) {
            hang(std::string("control channel still full, can't send ") + msg);
            return false;
        }
    }
    double sent = monotonic_now();
    while (ch.has_msg()) {
        serve();
        if (poll_exit()) return false;
        usleep(1000);
        if (monotonic_now() - sent > HANG_SECONDS) {
            hang(std::string(msg) + " not taken within 5 s");
            return false;
        }
    }
    double ms = (monotonic_now() - sent) * 1000;
    takes_ += ms;
    n_takes_++;
    r_.mean_take_ms = takes_ / n_takes_;
    if (ms > r_.max_take_ms) r_.max_take_ms = ms;
    if (!strcmp(msg, "<suspend/>")) {
        suspended_ = true;
        suspended_at_ = monotonic_now();
    }
    if (!strcmp(msg, "<resume/>")) suspended_ = false;
    // Notices that make the timer thread scan the slot and write lines of its own, one of
    // them about a status file it can't parse; they are served once the worker runs again.
    if (++notices_ % 4 == 0) {
        FILE* f = fopen(path(notices_ % 8 ? "korvi_ufs_result" : "korvi_ufs_broken").c_str(), "w");
        if (f) {
            fputs(notices_ % 8 ? "<status>0</status>\n" : "no status here\n", f);
            fclose(f);
        }
        shm_.send_trickle_down(notices_ % 8 ? "<upload_file_status/>" : "<have_trickle_down/>");
        if (FILE* td = fopen(path("trickle_down_1").c_str(), "w")) fclose(td);
    }
    return true;
}

bool STRESS::wait_exit(double seconds) {
    double end = monotonic_now() + seconds;
    while (!poll_exit()) {
        serve();
        if (monotonic_now() > end) {
            hang("no exit within " + std::to_string(int(seconds)) + " s of the end");
            return false;
        }
        usleep(5000);
    }
    return true;
}

void STRESS::cue_finish() {
    if (FILE* f = fopen(path("finish_now").c_str(), "w")) fclose(f);
}

void STRESS::check_descendant_stopped() {
    if (run_.shape != "descendants" || !suspended_) return;
    FILE* f = fopen(path("child.pid").c_str(), "r");
    int child = 0;
    if (f) {
        if (fscanf(f, "%d", &child) != 1) child = 0;
        fclose(f);
    }
    // Stopped in the tick that took the suspend, before the worker's signal went out.
    if (child > 0 && !wait_until([&] { return process_state(child) == 'T'; }, 2)) {
        r_.faults.push_back("cycle " + std::to_string(r_.cycles) + ": descendant not stopped");
    }
}

void STRESS::check_descendant_gone() {
    if (run_.shape != "descendants") return;
    FILE* f = fopen(path("child.pid").c_str(), "r");
    int child = 0;
    if (f) {
        if (fscanf(f, "%d", &child) != 1) child = 0;
        fclose(f);
    }
    if (child <= 0) {
        r_.faults.push_back("no child.pid");
        return;
    }
    bool gone = wait_until(
        [&] {
            char st = process_state(child);
            return st == 0 || st == 'Z';
        },
        HANG_SECONDS);
    if (!gone) {
        r_.faults.push_back("descendant " + std::to_string(child) + " still running");
        kill(child, SIGKILL);
    }
}

int expected_exit(const STRESS_RUN& run) { return run.end == STRESS_END::ABORT ? 194 : 0; }

// One suspend/resume cycle; false when the application ended or hung.
bool cycle(STRESS& s, STRESS_RESULT& r) {
    if (!s.control("<suspend/>") || !s.wait(s.random_pause())) return false;
    s.check_descendant_stopped();
    if (!s.control("<resume/>") || !s.wait(s.random_pause())) return false;
    r.cycles++;
    s.life_cycles++;
    if (s.life_cycles == 1) r.rss_first_kb = rss_kb(s.pid());
    return true;
}

void end_run(STRESS& s, const STRESS_RUN& run, STRESS_RESULT& r, double allowed) {
    double start = monotonic_now();
    if (s.wait_exit(allowed)) {
        r.exit_seconds = std::max(r.exit_seconds, monotonic_now() - start);
        int st = r.exit_status;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != expected_exit(run)) {
            r.faults.push_back(std::string("exit status ") +
                               (WIFEXITED(st) ? std::to_string(WEXITSTATUS(st))
                                              : "signal " + std::to_string(WTERMSIG(st))) +
                               ", expected " + std::to_string(expected_exit(run)));
        }
    }
    s.check_descendant_gone();
}

// The application finishes by itself in every life; suspensions go on while it finishes.
void run_finish_shape(const STRESS_RUN& run, STRESS_RESULT& r, STRESS& s) {
    for (;;) {
        if (!s.start()) return;
        s.life_cycles = 0;
        bool last = r.cycles + 8 >= run.cycles;
        s.cue_finish();
        double cued = monotonic_now();
        // Cycles go on until the process ends; it must end within the pause plus a second of
        // running time after a resume, and the hang limit holds beyond that.
        if (last && run.end != STRESS_END::NOTHING) {
            for (int i = 0; i < 2 && cycle(s, r);) i++;
            if (s.ended()) r.faults.push_back("ended before the quit or abort");
            if (!s.ended() && s.control("<suspend/>")) {
                s.control(run.end == STRESS_END::QUIT ? "<quit/>" : "<abort/>");
            }
            end_run(s, run, r, HANG_SECONDS);
            return;
        }
        while (!s.ended() && cycle(s, r)) {
            if (monotonic_now() - cued > FINISH_PAUSE + HANG_SECONDS) {
                s.hang("korvi_finish did not end within the pause and 5 s");
                break;
            }
        }
        if (!r.hangs.empty()) return;
        STRESS_RUN finished = run;
        finished.end = STRESS_END::NOTHING;
        end_run(s, finished, r, HANG_SECONDS);
        r.exit_seconds = std::max(r.exit_seconds, monotonic_now() - cued);
        if (last || !r.ok()) return;
    }
}

}  // namespace

STRESS_RESULT run_stress(const STRESS_RUN& run) {
    STRESS_RESULT r;
    STRESS s(run, r);
    if (!s.set_up()) {
        r.faults.push_back("can't set up the slot");
        return r;
    }
    if (run.shape == "finish") {
        run_finish_shape(run, r, s);
        return r;
    }
    if (!s.start()) {
        if (s.ended()) r.faults.push_back("ended at start");
        return r;
    }
    while (r.cycles < run.cycles && cycle(s, r)) {
    }
    if (s.ended()) r.faults.push_back("ended before the end of the cycles");
    if (!r.ok()) return r;
    r.rss_last_kb = rss_kb(s.pid());
    double allowed = HANG_SECONDS;
    if (run.end == STRESS_END::NOTHING) {
        s.cue_finish();
        // korvi_finish pauses; under korvi_init_parallel the supervisor's finish follows the
        // child's, after at most a second.
        allowed += run.shape == "parallel" ? 2 * FINISH_PAUSE + 1 : FINISH_PAUSE;
    } else {
        // The end comes while the application is suspended, its worker held anywhere.
        if (s.control("<suspend/>")) s.wait(s.random_pause());
        s.control(run.end == STRESS_END::QUIT ? "<quit/>" : "<abort/>");
    }
    end_run(s, run, r, allowed);
    return r;
}

std::string stress_table_header() {
    return "| shape | end | cycles | hangs | faults | status reports | reports while suspended | "
           "take mean ms | take max ms | RSS first kB | RSS last kB | exit s |\n"
           "|---|---|---|---|---|---|---|---|---|---|---|---|";
}

std::string stress_table_row(const STRESS_RUN& run, const STRESS_RESULT& r) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "| %s | %s | %d | %zu | %zu | %d | %d | %.1f | %.1f | %ld | %ld | %.2f |",
             run.shape.c_str(), stress_end_name(run.end), r.cycles, r.hangs.size(),
             r.faults.size(), r.status_reports, r.reports_while_suspended, r.mean_take_ms,
             r.max_take_ms, r.rss_first_kb, r.rss_last_kb, r.exit_seconds);
    return buf;
}
