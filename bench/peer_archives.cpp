// Packing and unpacking a slot's worth of files with korvi_zip, side by side with the zip and
// unzip programs doing the same (`zip -j9q` and `unzip -oq ... -d`, the options the front end
// stands for). Half the files are text, half incompressible bytes; each operation runs in its
// own child process and is timed by the wall clock and the child's CPU time.
//
//   peer_archives --dir WORK [--files 200] [--megabytes 200] [--reps 3]
//
// Prints "key=value" lines for bench/run_peer_benchmarks; the work directory is emptied
// afterwards. Exits 1 when an archive fails to build, to check, or to unpack byte for byte.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/korvi_zip.h"
#include "tests/support/test_files.h"

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "peer_archives: %s: %s\n", what.c_str(), strerror(errno));
    exit(2);
}

struct RUN {
    double wall = 0;
    double cpu = 0;
    int status = 0;
};

// Runs `body` in a child process (its result is the exit status) and times it.
RUN timed(const std::function<int()>& body) {
    RUN r;
    double t0 = now();
    int pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        fflush(nullptr);
        _exit(body());
    }
    struct rusage ru;
    while (wait4(pid, &r.status, 0, &ru) < 0 && errno == EINTR) {
    }
    r.wall = now() - t0;
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6 +
            static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
    return r;
}

int exec_quietly(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execv(argv[0], argv.data());
    return 127;
}

void shell(const std::string& cmd) {
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "peer_archives: failed: %s\n", cmd.c_str());
        exit(2);
    }
}

off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Output-like text: numbered records of words and numbers (deflate takes it to about a
// quarter), or bytes of a 64-bit xorshift (no compressor gains anything).
std::string make_content(size_t size, bool text, uint64_t seed) {
    std::string s;
    s.reserve(size + 128);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    if (!text) {
        while (s.size() < size) {
            uint64_t v = next();
            s.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
    } else {
        static const char* const words[] = {"converged", "step",   "residual", "energy",
                                            "particle",  "sample", "accepted", "rejected",
                                            "boundary",  "flux",   "checkpoint", "grid"};
        char line[160];
        for (long i = 0; s.size() < size; i++) {
            uint64_t v = next();
            int n = snprintf(line, sizeof line, "%08ld %s %s t=%.6f e=%.8e r=%.3e n=%u\n", i,
                             words[v % 12], words[(v >> 8) % 12],
                             static_cast<double>(i) * 0.001,
                             -1234.5 + static_cast<double>(v % 100000) / 7.0,
                             static_cast<double>((v >> 20) % 1000) * 1e-9,
                             static_cast<unsigned>((v >> 40) % 500));
            s.append(line, static_cast<size_t>(n));
        }
    }
    s.resize(size);
    return s;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return -1;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// True when every file of `names` (base names) in `dir` equals the one in `orig`.
bool same_files(const std::vector<std::string>& names, const std::string& orig,
                const std::string& dir) {
    for (const std::string& n : names) {
        if (read_all(orig + "/" + n) != read_all(dir + "/" + n)) {
            fprintf(stderr, "peer_archives: %s/%s differs\n", dir.c_str(), n.c_str());
            return false;
        }
    }
    return true;
}

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; i++) {
        if (!strcmp(argv[i], name)) return argv[i + 1];
    }
    if (!fallback) {
        fprintf(stderr, "peer_archives: %s is needed\n", name);
        exit(2);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string work = arg(argc, argv, "--dir", nullptr);
    const int nfiles = atoi(arg(argc, argv, "--files", "200").c_str());
    const double megabytes = atof(arg(argc, argv, "--megabytes", "200").c_str());
    const int reps = atoi(arg(argc, argv, "--reps", "3").c_str());
    if (nfiles < 2 || megabytes <= 0 || reps < 1) {
        fprintf(stderr, "peer_archives: bad --files, --megabytes or --reps\n");
        return 2;
    }

    const std::string in = work + "/in", out_korvi = work + "/out_korvi",
                      out_unzip = work + "/out_unzip";
    const std::string zip_korvi = work + "/korvi.zip", zip_infozip = work + "/infozip.zip";
    shell("rm -rf '" + work + "' && mkdir -p '" + in + "'");

    // Sizes spread from half to one and a half of the mean, in a fixed order.
    const double mean = megabytes * 1e6 / nfiles;
    std::vector<std::string> names, paths;
    size_t total = 0, text_bytes = 0;
    for (int i = 0; i < nfiles; i++) {
        bool text = i % 2 == 0;
        size_t size = static_cast<size_t>(mean * (0.5 + static_cast<double>((i * 37) % 101) / 100.0));
        char name[32];
        snprintf(name, sizeof name, "%s_%03d.%s", text ? "log" : "state", i, text ? "txt" : "bin");
        std::string content = make_content(size, text, static_cast<uint64_t>(i) + 1);
        std::ofstream(in + "/" + name, std::ios::binary) << content;
        names.push_back(name);
        paths.push_back(in + "/" + name);
        total += size;
        if (text) text_bytes += size;
    }
    printf("archives files=%d bytes=%zu text_bytes=%zu\n", nfiles, total, text_bytes);
    fflush(stdout);

    std::vector<std::string> zip_args = {"/usr/bin/zip", "-j9q", zip_infozip};
    zip_args.insert(zip_args.end(), paths.begin(), paths.end());

    std::vector<double> pk_wall, pk_cpu, pz_wall, pz_cpu, uk_wall, uk_cpu, uz_wall, uz_cpu;
    bool ok = true;
    for (int r = 0; r < reps && ok; r++) {
        // Alternate who goes first, so that neither always meets a warmer cache.
        for (int turn = 0; turn < 2; turn++) {
            if ((turn == 0) == (r % 2 == 0)) {
                unlink(zip_korvi.c_str());
                RUN k = timed([&] { return korvi_zip(ZIP_PACK, zip_korvi, &paths) == 0 ? 0 : 1; });
                ok = ok && k.status == 0;
                pk_wall.push_back(k.wall);
                pk_cpu.push_back(k.cpu);
            } else {
                unlink(zip_infozip.c_str());  // zip would update an existing archive
                RUN z = timed([&] { return exec_quietly(zip_args); });
                ok = ok && z.status == 0;
                pz_wall.push_back(z.wall);
                pz_cpu.push_back(z.cpu);
            }
        }
        if (!ok) break;
        // Both unpack the same archive, the one the zip program made, into empty directories.
        for (int turn = 0; turn < 2; turn++) {
            if ((turn == 0) == (r % 2 == 0)) {
                shell("rm -rf '" + out_korvi + "'");
                RUN k = timed([&] {
                    return korvi_zip(ZIP_UNPACK, zip_infozip, out_korvi) == 0 ? 0 : 1;
                });
                ok = ok && k.status == 0;
                uk_wall.push_back(k.wall);
                uk_cpu.push_back(k.cpu);
            } else {
                shell("rm -rf '" + out_unzip + "' && mkdir -p '" + out_unzip + "'");
                RUN z = timed([&] {
                    return exec_quietly({"/usr/bin/unzip", "-oq", zip_infozip, "-d", out_unzip});
                });
                ok = ok && z.status == 0;
                uz_wall.push_back(z.wall);
                uz_cpu.push_back(z.cpu);
            }
        }
    }
    if (!ok) {
        fprintf(stderr, "peer_archives: an archive operation failed\n");
        return 1;
    }

    // The results must be right before their speed counts: both archives pass the zip
    // program's own test, and both unpacked trees equal the originals.
    RUN test = timed([&] { return exec_quietly({"/usr/bin/unzip", "-tq", zip_korvi}); });
    bool right = test.status == 0 && same_files(names, in, out_korvi) &&
                 same_files(names, in, out_unzip);
    shell("rm -rf '" + out_korvi + "'");
    if (korvi_zip(ZIP_UNPACK, zip_korvi, out_korvi) != 0 || !same_files(names, in, out_korvi)) {
        right = false;
    }

    const off_t size_k = file_size(zip_korvi), size_z = file_size(zip_infozip);
    printf("archives op=pack korvi_wall_s=%.3f zip_wall_s=%.3f wall_ratio=%.3f "
           "korvi_cpu_s=%.3f zip_cpu_s=%.3f cpu_ratio=%.3f\n",
           median_of(pk_wall), median_of(pz_wall), median_of(pk_wall) / median_of(pz_wall),
           median_of(pk_cpu), median_of(pz_cpu), median_of(pk_cpu) / median_of(pz_cpu));
    printf("archives op=unpack korvi_wall_s=%.3f zip_wall_s=%.3f wall_ratio=%.3f "
           "korvi_cpu_s=%.3f zip_cpu_s=%.3f cpu_ratio=%.3f\n",
           median_of(uk_wall), median_of(uz_wall), median_of(uk_wall) / median_of(uz_wall),
           median_of(uk_cpu), median_of(uz_cpu), median_of(uk_cpu) / median_of(uz_cpu));
    printf("archives op=size korvi_bytes=%lld zip_bytes=%lld size_ratio=%.5f verified=%d\n",
           static_cast<long long>(size_k), static_cast<long long>(size_z),
           static_cast<double>(size_k) / static_cast<double>(size_z), right ? 1 : 0);
    shell("rm -rf '" + work + "'");
    return right ? 0 : 1;
}
