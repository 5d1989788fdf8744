// Scratch directories and small file helpers shared by the tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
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

// A fresh directory under /tmp, removed with everything in it when the object goes.
struct TempDir {
    std::string path;
    explicit TempDir(const char* prefix = "korvi_test") {
        std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes name (creating its directories) with the given mode.
    void write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
        std::filesystem::path p(file(name));
        std::error_code ec;
        std::filesystem::create_directories(p.parent_path(), ec);
        std::ofstream(p, std::ios::binary) << text;
        chmod(p.c_str(), mode);
    }
    std::string read(const std::string& name) const { return read_all(file(name)); }
    bool exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }
};
