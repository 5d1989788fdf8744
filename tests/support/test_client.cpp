/*
 * Plays the client for one application process that runs in a temporary slot directory. The
 * constructor creates the shared memory and fills aid_, which a test may adjust before
 * write_init_data puts it in the slot and start_app forks the program. From then on the two sides
 * talk through the channels in the shared area and through files in the slot. pid_ ties the
 * process calls together: it is positive from start_app until wait_app has reaped the process.
 */
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "korvi/error_codes.h"
#include "lib/os/cgroup.h"
#include "lib/os/process_control.h"
#include "samples/wrapper/job_containment.h"

using namespace korvi;

void usleep_ms(int ms) { usleep((useconds_t)ms * 1000); }

TEST_CLIENT::TEST_CLIENT(SHM_KIND kind) : kind_(kind) {
    // The client side of the protocol is the one the tools use (lib/client_protocol.h).
    int retval = kind == SHM_MMAP ? shm_.create_mmap(slot_.path) : shm_.create_sysv();
    // ADD_FAILURE records the failure and goes on, as a constructor can't use the ASSERT macros;
    // key_ is then -1 if the memory is not there.
    if (retval) ADD_FAILURE() << (kind == SHM_MMAP ? "create_mmap: " : "create_sysv: ") << retval;
    area_ = shm_.area();
    key_ = shm_.ok() ? shm_.shm_key() : -1;
    aid_.clear();
    aid_.fraction_done_start = 0;
    aid_.fraction_done_end = 1;
    aid_.shm_key = key_;
    aid_.client_pid = 0;
}

// The order matters: the heartbeat thread writes to the shared area, so it is joined before the
// memory is destroyed. waitpid gives 0 only while the application still runs; one that has already
// ended is reaped by that first call.
TEST_CLIENT::~TEST_CLIENT() {
    stop_heartbeats();
    if (pid_ > 0) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    shm_.destroy();
    area_ = nullptr;
    // A wrapper killed outright leaves the job's cgroup for a rerun that never comes.
    const std::string cgroup = slot_cgroup(slot_.path);
    if (!cgroup.empty()) korvi::cgroup_end_tree(cgroup, 5);
    // Set here because slot_ is destroyed after this body; the variable counts even when its value
    // is empty.
    slot_.keep = getenv("KORVI_KEEP_SLOT") != nullptr;
}

int TEST_CLIENT::write_init_data() {
    FILE* f = fopen(path("init_data.xml").c_str(), "w");
    if (!f) return ERR_FOPEN;
    int retval = write_init_data_file(f, aid_);
    fclose(f);
    return retval;
}

bool TEST_CLIENT::send_control(const char* msg) { return shm_.send_control(msg); }
bool TEST_CLIENT::send_heartbeat(const char* msg) { return shm_.send_heartbeat(msg); }
bool TEST_CLIENT::send_graphics_request(const char* msg) {
    return area_->graphics_request.send_msg(msg);
}
bool TEST_CLIENT::send_trickle_down_msg(const char* msg) { return shm_.send_trickle_down(msg); }

bool TEST_CLIENT::send_control_wait(const char* msg, double timeout) {
    return wait_until([&] { return send_control(msg); }, timeout);
}

bool TEST_CLIENT::get_app_status(std::string& msg) { return shm_.get_app_status(msg); }
bool TEST_CLIENT::get_graphics_reply(std::string& msg) { return shm_.get_graphics_reply(msg); }
bool TEST_CLIENT::get_trickle_up(std::string& msg) { return shm_.get_trickle_up(msg); }

bool TEST_CLIENT::wait_msg(MSG_CHANNEL& ch, std::string& msg, double timeout) {
    return wait_until([&] { return take_msg(ch, msg); }, timeout);
}

// Takes messages until one contains `needle`; those without it are consumed and lost to later
// calls. After a timeout `msg` may hold such a message.
bool TEST_CLIENT::wait_app_status(const std::string& needle, std::string& msg, double timeout) {
    return wait_until(
        [&] { return take_msg(area_->app_status, msg) && msg.find(needle) != std::string::npos; },
        timeout);
}

// Stops a running thread first, since assigning to a joinable std::thread ends the process. The
// period is slept in 10 ms steps, so 0.5 makes 50 steps and a stop is noticed within about one of
// them.
void TEST_CLIENT::start_heartbeats(double period) {
    stop_heartbeats();
    heartbeats_on_ = true;
    heartbeat_thread_ = std::thread([this, period] {
        while (heartbeats_on_) {
            area_->heartbeat.send_msg("<heartbeat/>");
            for (int i = 0; i < (int)(period * 100) && heartbeats_on_; i++) usleep_ms(10);
        }
    });
}

void TEST_CLIENT::stop_heartbeats() {
    heartbeats_on_ = false;
    if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
}

// For example, "out" and 0 give the file korvi_ufs_out with the line <status>0</status>.
int TEST_CLIENT::write_upload_status(const std::string& logical_name, int status) {
    return write_file("korvi_ufs_" + logical_name,
                      "<status>" + std::to_string(status) + "</status>\n");
}

int TEST_CLIENT::write_file(const std::string& name, const std::string& contents) {
    // Written aside and renamed, so the application never sees half a file.
    std::string tmp = path(".tmp_" + name);
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return ERR_FOPEN;
    size_t n = fwrite(contents.data(), 1, contents.size(), f);
    // fclose writes out what is still buffered, so a full disk may show up only here.
    if (fclose(f) || n != contents.size()) return ERR_FOPEN;
    if (rename(tmp.c_str(), path(name).c_str())) return ERR_FOPEN;
    return 0;
}

bool TEST_CLIENT::read_file(const std::string& name, std::string& contents) const {
    FILE* f = fopen(path(name).c_str(), "r");
    if (!f) return false;
    contents.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) contents.append(buf, n);
    fclose(f);
    return true;
}

bool TEST_CLIENT::file_exists(const std::string& name) const {
    struct stat sb;
    return stat(path(name).c_str(), &sb) == 0;
}

// argv and `out` are built before the fork: with a heartbeat thread running, allocating memory in
// the child could deadlock. A relative `program` is looked up from the slot, because the child
// changes directory before execv.
pid_t TEST_CLIENT::start_app(const std::string& program, const std::vector<std::string>& args,
                            const std::string& stdout_name) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string out = stdout_name.empty() ? "" : path(stdout_name);
    // Output still buffered here would otherwise be copied into the child and could appear twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Failures in the child show up as exit status 126 for the set-up and 127 for execv; _exit
        // skips the exit handlers and buffers inherited from the test.
        if (chdir(slot_.path.c_str())) _exit(126);
        if (!out.empty()) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
            close(fd);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    pid_ = pid;
    return pid;
}

bool TEST_CLIENT::wait_app(double timeout, int& status) {
    if (pid_ <= 0) return false;
    bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    // Once reaped, the pid may be reused, so it is forgotten before kill_app or the destructor
    // could signal a stranger.
    if (ended) pid_ = -1;
    return ended;
}

bool TEST_CLIENT::app_running() {
    if (pid_ <= 0) return false;
    // Peek without reaping, so that wait_app still gets the status.
    siginfo_t info;
    // With WNOHANG waitid also returns 0 when nothing has ended; si_pid still being 0 then tells
    // that the application is running.
    memset(&info, 0, sizeof(info));
    if (waitid(P_PID, (id_t)pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

void TEST_CLIENT::kill_app(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

// An application that has ended but is not yet reaped gives 'Z'; after wait_app has reaped it the
// result is 0.
char TEST_CLIENT::app_state() const { return pid_ > 0 ? process_state(pid_) : 0; }

char process_state(pid_t pid) {
    PROC_STAT st;
    return read_proc_stat(pid, st) ? st.state : 0;
}
