// Packing and unpacking against the zip and unzip programs, side by side in one run: a 200 MB
// tree of mixed files and 70,000 small files, wall time, archive size and peak RSS of each
// (each run in a child process of its own). Unpacking is timed with its flush to the disk:
// the front end's unpacking with one flush of the file system (as the wrapper does it), unzip
// followed by sync. With --big it also writes, checks with unzip -t, zip -T and Python's zipfile,
// and reads back: a 4.6 GiB member of zeros, an incompressible member just under 4 GiB, and an
// archive past 4 GiB; these take minutes and several GiB of disk, deleted afterwards.
//
// Usage: bench_zip_archives [--big] [scratch directory, default /tmp]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/korvi_zip.h"

namespace fs = std::filesystem;

namespace {

struct RESULT {
    double seconds = 0;
    long rss_kb = 0;
    int status = -1;
};

// Runs `work` in a child; its wall time (from fork to reap) and peak RSS.
RESULT in_child(const std::function<int()>& work) {
    RESULT r;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) _exit(work());
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.rss_kb = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

int shell(const std::string& command) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    return 127;
}

int sync_file_system(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    int rc = fd >= 0 ? syncfs(fd) : -1;
    if (fd >= 0) close(fd);
    return rc;
}

uint64_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void drop(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// A fast generator of incompressible bytes.
struct NOISE {
    uint64_t s = 88172645463325252ull;
    void fill(char* p, size_t n) {
        for (size_t i = 0; i + 8 <= n; i += 8) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            memcpy(p + i, &s, 8);
        }
    }
};

void write_noise(const std::string& path, uint64_t size, NOISE& noise) {
    FILE* f = fopen(path.c_str(), "wb");
    std::vector<char> buf(1 << 20);
    while (size > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, buf.size()));
        noise.fill(buf.data(), buf.size());
        fwrite(buf.data(), 1, n, f);
        size -= n;
    }
    fclose(f);
}

// Text that compresses about as well as program output does.
void write_text(const std::string& path, uint64_t size, unsigned seed) {
    FILE* f = fopen(path.c_str(), "wb");
    uint64_t written = 0;
    char line[128];
    for (unsigned i = 0; written < size; ++i) {
        int n = snprintf(line, sizeof line, "step %u energy %.6f residual %.3e node-%u ok\n", i,
                         (i * 7919u + seed) % 100000 / 97.0, (i % 977) * 1.37e-5, (seed + i) % 64);
        fwrite(line, 1, static_cast<size_t>(n), f);
        written += static_cast<uint64_t>(n);
    }
    fclose(f);
}

std::vector<std::string> files_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().string());
    return names;
}

void row(const char* what, const char* tool, const RESULT& r, uint64_t size) {
    printf("| %-28s | %-22s | %8.2f | %12llu | %8ld |%s\n", what, tool, r.seconds,
           static_cast<unsigned long long>(size), r.rss_kb, r.status ? " FAILED" : "");
    fflush(stdout);
}

void compare(const char* what, const std::string& src, const std::string& scratch) {
    std::vector<std::string> names = files_of(src);
    const std::string ours = scratch + "/ours.zip", theirs = scratch + "/theirs.zip";
    const std::string list = scratch + "/list.txt";
    FILE* f = fopen(list.c_str(), "w");
    for (const std::string& n : names) fprintf(f, "%s\n", n.c_str());
    fclose(f);
    RESULT pack_ours = in_child([&] { return korvi_zip(ZIP_PACK, ours, &names) ? 1 : 0; });
    RESULT pack_theirs =
        in_child([&] { return shell("zip -9 -q -j " + theirs + " -@ < " + list); });
    row(what, "pack: korvi_zip", pack_ours, file_size(ours));
    row(what, "pack: zip -9", pack_theirs, file_size(theirs));
    RESULT check = in_child(
        [&] { return shell("unzip -tqq " + ours + " && zip -T " + ours + " >/dev/null"); });
    if (check.status) printf("| %-28s | unzip -t / zip -T FAILED on our archive\n", what);

    const std::string out_ours = scratch + "/out_ours", out_theirs = scratch + "/out_theirs";
    RESULT unpack_ours = in_child([&] {
        ZIP_UNPACK_OPTIONS options;
        if (korvi_unzip(ours, out_ours, options)) return 1;
        return sync_file_system(out_ours) ? 1 : 0;
    });
    RESULT unpack_theirs =
        in_child([&] { return shell("unzip -q -o " + ours + " -d " + out_theirs + " && sync"); });
    row(what, "unpack: korvi + syncfs", unpack_ours, 0);
    row(what, "unpack: unzip + sync", unpack_theirs, 0);
    drop(out_ours);
    drop(out_theirs);
    drop(ours);
    drop(theirs);
    drop(list);
}

// Packs one file, checks the archive with the three readers, reads it back and compares.
void big_case(const char* what, const std::vector<std::string>& files, const std::string& scratch) {
    const std::string zip = scratch + "/big.zip";
    RESULT pack = in_child([&] { return korvi_zip(ZIP_PACK, zip, &files) ? 1 : 0; });
    row(what, "pack: korvi_zip", pack, file_size(zip));
    RESULT t = in_child([&] { return shell("unzip -tqq " + zip); });
    row(what, "unzip -t", t, 0);
    RESULT T = in_child([&] { return shell("zip -T " + zip + " >/dev/null"); });
    row(what, "zip -T", T, 0);
    RESULT py = in_child([&] {
        return shell(
            "python3 -c \"import zipfile, sys; z = zipfile.ZipFile(sys.argv[1]); "
            "assert z.testzip() is None; "
            "assert all(i.create_system == 3 and i.external_attr >> 16 for i in z.infolist())\" " +
            zip);
    });
    row(what, "python zipfile", py, 0);
    const std::string back = scratch + "/back";
    RESULT unpack = in_child([&] { return korvi_zip(ZIP_UNPACK, zip, back) ? 1 : 0; });
    row(what, "unpack: korvi_zip", unpack, 0);
    RESULT same = in_child([&] {
        std::string cmd = "true";
        for (const std::string& f : files)
            cmd += " && cmp -s " + f + " " + back + "/" + fs::path(f).filename().string();
        return shell(cmd);
    });
    row(what, "read back == source", same, 0);
    drop(back);
    drop(zip);
}

}  // namespace

int main(int argc, char** argv) {
    bool big = false;
    std::string base = "/tmp";
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--big")) {
            big = true;
        } else {
            base = argv[i];
        }
    }
    std::string scratch = base + "/bench_zip_archives." + std::to_string(getpid());
    fs::create_directories(scratch);
    printf(
        "| case                         | tool                   |   wall s |   size bytes |  RSS "
        "KiB |\n");
    printf(
        "|------------------------------|------------------------|----------|--------------|-------"
        "---|\n");

    // 200 MB mixed: text of many sizes, incompressible blobs, small files.
    const std::string mixed = scratch + "/mixed";
    fs::create_directories(mixed);
    NOISE noise;
    uint64_t total = 0;
    for (unsigned i = 0; total < 200u << 20; ++i) {
        std::string name = mixed + "/f" + std::to_string(i);
        uint64_t size = i % 50 == 0 ? 8u << 20 : i % 7 == 0 ? 1u << 20 : 4096u + i * 37 % 60000;
        if (i % 5 == 0) {
            write_noise(name + ".bin", size, noise);
        } else {
            write_text(name + ".txt", size, i);
        }
        total += size;
    }
    compare("200 MB mixed", mixed, scratch);
    drop(mixed);

    const std::string many = scratch + "/many";
    fs::create_directories(many);
    for (int i = 0; i < 70000; ++i) {
        FILE* f = fopen((many + "/s" + std::to_string(i) + ".out").c_str(), "w");
        fprintf(f, "result %d of the small outputs\n", i);
        fclose(f);
    }
    compare("70,000 small files", many, scratch);
    drop(many);

    if (big) {
        const std::string zeros = scratch + "/zeros.bin";
        if (truncate(zeros.c_str(), 0) != 0) {
            FILE* f = fopen(zeros.c_str(), "w");
            if (f) fclose(f);
        }
        if (truncate(zeros.c_str(), 4600ll << 20) == 0)
            big_case("4.6 GiB member of zeros", {zeros}, scratch);
        drop(zeros);
        const std::string noisy = scratch + "/noise.bin";
        write_noise(noisy, 0xffffffffull - 4096, noise);
        big_case("incompressible 4 GiB - 4 KiB", {noisy}, scratch);
        const std::string second = scratch + "/noise2.bin";
        write_noise(second, 1ull << 30, noise);
        big_case("5 GiB archive, 2 members", {noisy, second}, scratch);
        drop(noisy);
        drop(second);
    }
    drop(scratch);
    return 0;
}
