// Scratch directories and small file helpers shared by the tests.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

// The whole contents of a file; empty when it cannot be read.
inline std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes text to path, replacing it, and changes nothing else (so that it serves a control
// file of /sys or /proc as well).
inline void put_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Writes text to path, creating the directories above it, and gives it `mode`; false when any
// step fails.
inline bool make_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const std::filesystem::path p(path);
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return !ec && out && chmod(path.c_str(), mode) == 0;
}

// A wait status as a number: the exit status, or 1000 + the signal that ended the process.
inline int exit_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw); }

// The exit status of `sh -c command` as exit_status gives it; -1 when no shell could run.
inline int run_shell(const std::string& command) {
    const int raw = system(command.c_str());
    return raw == -1 ? -1 : exit_status(raw);
}

// The names in a directory, without "." and ".."; empty when it cannot be read.
inline std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

inline bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// A fresh directory, /tmp/<prefix>.XXXXXX unless another parent is given (the build tree for
// a disk rather than tmpfs, /dev/shm for a second file system), removed with everything in it
// when the object goes. Set `keep` to leave it for a look after a failure.
struct TEMP_DIR {
    std::string path;
    bool keep = false;

    explicit TEMP_DIR(const std::string& prefix = "korvi_test",
                      const std::string& parent = "/tmp") {
        std::string tmpl = parent + "/" + prefix + ".XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            fprintf(stderr, "%s:%d: mkdtemp %s: %s\n", __FILE__, __LINE__, tmpl.c_str(),
                    strerror(errno));
            abort();
        }
        path = tmpl;
    }
    ~TEMP_DIR() {
        if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
            fprintf(stderr, "%s:%d: chdir %s: %s\n", __FILE__, __LINE__, old_cwd_.c_str(),
                    strerror(errno));
        }
        if (keep) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TEMP_DIR(const TEMP_DIR&) = delete;
    TEMP_DIR& operator=(const TEMP_DIR&) = delete;

    // Makes it the current directory until the object goes, when the one before comes back;
    // false when either directory is out of reach.
    bool enter() {
        std::error_code ec;
        old_cwd_ = std::filesystem::current_path(ec).string();
        return !ec && chdir(path.c_str()) == 0;
    }

    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes name (creating its directories) with the given mode; false when it fails.
    bool write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
        return make_file(file(name), text, mode);
    }
    std::string read(const std::string& name) const { return read_all(file(name)); }
    bool exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }

private:
    std::string old_cwd_;
};
