/*
 * Builds small process trees for tests and reads process states from /proc. One kind of tree runs
 * a given program that announces its pids on standard output; the other is forked from the test
 * process itself, with each member reporting through a shared pipe. Both starts block until the
 * reports arrive or the pipe closes, so on success the pids are known to the caller. Teardown
 * kills the members but waits only for the root, the one direct child of the test.
 */
#include "tests/support/proc_test_tree.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

// The program must print one line: "ready", its own pid, then its children's. From pid 100, "ready
// 100 101 102" leaves children as 101 and 102. If execv fails, the pipe closes with nothing read
// and the result is false; root stays set so that end() can reap it.
bool PROC_TEST_TREE::start_program(const std::string& path, const std::vector<std::string>& args) {
    end();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out)) return false;
    int pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held this end open, the read loop would never see end of file from a
    // program that exits without a newline.
    close(out[1]);
    root = pid;
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    std::istringstream in(line);
    std::string word;
    int id = 0;
    if (!(in >> word) || word != "ready" || !(in >> id) || id != pid) return false;
    while (in >> id) children.push_back(id);
    return true;
}

void PROC_TEST_TREE::end() {
    for (int pid : children) {
        if (proc_test_running(pid)) kill(pid, SIGKILL);
    }
    if (root > 0) {
        kill(root, SIGKILL);
        waitpid(root, nullptr, 0);
    }
    root = 0;
    children.clear();
}

std::vector<int> PROC_TEST_TREE::all() const {
    std::vector<int> pids;
    pids.push_back(root);
    pids.insert(pids.end(), children.begin(), children.end());
    return pids;
}

namespace {

// What each process of a THREADED_TEST_TREE tells the test, through a pipe set up before the
// forks.
struct TREE_REPORT {
    char role;
    int pid;
};
// Set before the first fork, so each process of the tree inherits its own copy.
int tree_report_fd = -1;
double tree_burn = 0;

[[noreturn]] void burn_report_and_wait(char role) {
    proc_test_burn(tree_burn);
    const TREE_REPORT r = {role, getpid()};
    // A write this small to a pipe is atomic, so reports from different processes can't mix.
    if (write(tree_report_fd, &r, sizeof r) != sizeof r) _exit(1);
    for (;;) pause();
}

void* fork_from_thread(void*) {
    if (fork() == 0) burn_report_and_wait('t');
    for (;;) pause();
}

}  // namespace

// The root forks 't' from a second thread and 'c' from its main thread, and 'c' forks 'g'. The
// four reports come in any order, so the role letter decides where each pid goes; the root's own
// is only counted, as fork already gave its pid.
bool THREADED_TEST_TREE::start(double burn) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    tree_report_fd = fds[1];
    tree_burn = burn;
    root = fork();
    if (root == 0) {
        close(fds[0]);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, fork_from_thread, nullptr) != 0) _exit(1);
        if (fork() == 0) {
            if (fork() == 0) burn_report_and_wait('g');
            burn_report_and_wait('c');
        }
        burn_report_and_wait('r');
    }
    close(fds[1]);
    bool ok = root > 0;
    for (int i = 0; ok && i < 4; i++) {
        TREE_REPORT r;
        ok = read(fds[0], &r, sizeof r) == ssize_t(sizeof r);
        if (!ok) break;
        if (r.role == 't') thread_child = r.pid;
        if (r.role == 'c') child = r.pid;
        if (r.role == 'g') grandchild = r.pid;
    }
    close(fds[0]);
    return ok;
}

THREADED_TEST_TREE::~THREADED_TEST_TREE() {
    for (int pid : all()) {
        if (pid > 0) kill(pid, SIGKILL);
    }
    if (root > 0) waitpid(root, nullptr, 0);
}

// Measures CPU time of the whole process, which starts at zero after a fork, so each member burns
// its own share.
void proc_test_burn(double seconds) {
    for (;;) {
        struct timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        if (double(ts.tv_sec) + ts.tv_nsec / 1e9 >= seconds) return;
    }
}

// The command name may itself contain ')', so the state is looked up after the last one: "7 (a) b)
// S" gives 'S'. A process that is gone gives 0.
char proc_test_state(int pid) {
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/stat", pid);
    FILE* f = fopen(name, "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* s = strrchr(buf, ')');
    if (!s || !s[1] || !s[2]) return 0;
    return s[2];
}

bool proc_test_running(int pid) {
    char s = proc_test_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

// A process that is gone is passed to want as 0, so want decides whether that counts. States are
// checked before the time limit, so even 0 seconds gets one look; 1 second allows about 50 sleeps
// of 20 ms.
bool proc_test_wait_all(const std::vector<int>& pids, bool (*want)(char state), double seconds) {
    for (int step = 0;; ++step) {
        bool all = true;
        for (int pid : pids) {
            if (!want(proc_test_state(pid))) all = false;
        }
        if (all) return true;
        if (step * 0.02 >= seconds) return false;
        struct timespec ts = {0, 20000000};
        nanosleep(&ts, nullptr);
    }
}
