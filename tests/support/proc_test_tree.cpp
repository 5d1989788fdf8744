#include "tests/support/proc_test_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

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
