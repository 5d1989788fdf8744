// Native applications as new users write them, for the stress runs of the runtime: one shape
// per run, named by the first argument. Each works in units of about a millisecond of
// computing, counts them into the shared file "units.bin" (which the client maps to see the
// progress at once), reports them as fraction done (units / 1e8), and calls korvi_finish(0)
// once the file "finish_now" appears in the slot (the client's cue for an end without quit or
// abort).
//   progress          progress and checkpoint loop
//   lock_calls        korvi_upload_status / korvi_web_graphics_url / korvi_remote_desktop_addr
//   critical          every unit inside a critical section
//   threads           four threads calling the runtime
//   parallel          korvi_init_parallel, then the progress loop
//   trickle           trickle up and down, upload requests and their statuses
//   finish            the progress loop; the client cues korvi_finish while it suspends
//   malloc_printf     malloc, a formatted line on stdout, free
//   threads_stdout    four threads printing to stdout
//   stderr            a line on stderr every unit
//   descendants       manage_descendants, with a child process ("child.pid" holds its id)
//   threads_critical  four threads in critical sections
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/base/time_utils.h"
#include "korvi/korvi_api.h"

namespace {

std::atomic<long> units{0};
std::atomic<long>* shared_units = nullptr;

void map_units() {
    int fd = open("units.bin", O_RDWR);
    if (fd < 0) return;
    void* p = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) shared_units = static_cast<std::atomic<long>*>(p);
}

void unit() {
    double end = korvi::monotonic_now() + 0.001;
    volatile double sink = 0;
    while (korvi::monotonic_now() < end) sink = sink + 1;
    long n = ++units;
    if (shared_units) shared_units->store(n, std::memory_order_relaxed);
    korvi_fraction_done(double(n) / 1e8);
}

bool cued() {
    static double next = 0;
    double now = korvi::monotonic_now();
    if (now < next) return false;
    next = now + 0.05;
    return access("finish_now", F_OK) == 0;
}

void checkpoint_if_due() {
    if (!korvi_time_to_checkpoint()) return;
    if (FILE* f = fopen("checkpoint.txt", "w")) {
        fprintf(f, "%ld\n", units.load());
        fclose(f);
    }
    korvi_checkpoint_completed();
}

void lock_calls() {
    korvi_upload_status("result");
    korvi_web_graphics_url("http://localhost:8080/");
    korvi_remote_desktop_addr("localhost:5900");
}

void trickle_calls() {
    long n = units;
    if (n % 20 == 0) {
        char text[64];
        snprintf(text, sizeof text, "<unit>%ld</unit>\n", n);
        korvi_send_trickle_up("stress", text);
        korvi_upload_file("result");
        korvi_upload_status("result");
    }
    char name[256] = "";
    if (korvi_receive_trickle_down(name, sizeof name - 1)) unlink(name);
}

// Runs `body` on four threads until the cue, then finishes.
template <class F>
[[noreturn]] void four_threads(F body) {
    for (int i = 0; i < 4; i++) {
        std::thread([body, i] {
            for (;;) body(i);
        }).detach();
    }
    while (!cued()) korvi_sleep(0.02);
    korvi_finish(0);
}

int start_child() {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "1000", (char*)nullptr);
        _exit(127);
    }
    if (FILE* f = fopen("child.pid", "w")) {
        fprintf(f, "%d\n", (int)pid);
        fclose(f);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string shape = argv[1];
    int retval;
    if (shape == "parallel") {
        retval = korvi_init_parallel();
    } else if (shape == "descendants") {
        KORVI_OPTIONS o;
        o.main_process = o.watch_heartbeat = o.send_trickle_ups = o.receive_trickle_downs = 1;
        o.handle_control_msgs = o.report_status = o.act_on_control_msgs = 1;
        o.manage_descendants = 1;
        retval = korvi_init_options(&o);
    } else {
        retval = korvi_init();
    }
    if (retval) return 3;
    map_units();

    if (shape == "threads") {
        four_threads([](int i) {
            unit();
            if (i == 0) checkpoint_if_due();
            if (i == 1) lock_calls();
            if (i == 2) {
                korvi_begin_critical_section();
                korvi_end_critical_section();
            }
            if (i == 3) {
                double cpu;
                korvi_wu_cpu_time(cpu);
                korvi_get_fraction_done();
            }
        });
    }
    if (shape == "threads_stdout") {
        four_threads([](int i) {
            unit();
            for (int k = 0; k < 50; k++) printf("thread %d unit %ld line %d\n", i, units.load(), k);
        });
    }
    if (shape == "threads_critical") {
        four_threads([](int) {
            korvi_begin_critical_section();
            unit();
            korvi_end_critical_section();
        });
    }
    if (shape == "descendants") start_child();

    while (!cued()) {
        unit();
        if (shape == "progress" || shape == "parallel" || shape == "finish" ||
            shape == "descendants") {
            checkpoint_if_due();
        } else if (shape == "lock_calls") {
            lock_calls();
        } else if (shape == "critical") {
            korvi_begin_critical_section();
            unit();
            korvi_end_critical_section();
        } else if (shape == "trickle") {
            trickle_calls();
        } else if (shape == "malloc_printf") {
            // Most of the time inside the allocator and stdio, where a frozen thread holds
            // their locks.
            for (int i = 0; i < 50; i++) {
                size_t size = 16 + size_t((units * 50 + i) % 4096);
                char* p = static_cast<char*>(malloc(size));
                snprintf(p, size, "unit %ld", units.load());
                printf("%s of %zu bytes\n", p, size);
                free(p);
            }
        } else if (shape == "stderr") {
            for (int i = 0; i < 20; i++) fprintf(stderr, "stress line %ld.%d\n", units.load(), i);
        } else {
            fprintf(stderr, "unknown shape %s\n", shape.c_str());
            return 2;
        }
    }
    korvi_finish(0);
}
