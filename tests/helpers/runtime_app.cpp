// A scripted application for the runtime's process tests: initialises the runtime as its
// first argument says, then runs the remaining arguments as steps, printing what it observes
// on standard output, one flushed line per event.
//   [min_cp=N] init | parallel | wrapper | opts=main,hb,tu,td,ctl,rs,act,fork,desc
// Steps (colon-separated arguments):
//   print_state           standalone, heartbeat watching, shared area, checkpoint countdown
//   pid_file:NAME         writes this process's id into NAME
//   work:S                counts for S seconds, rewriting "counter.txt" every 20 ms
//   crit:S                the same inside a critical section
//   lock_calls:S          the same, calling korvi_upload_status, korvi_web_graphics_url,
//                         korvi_remote_desktop_addr and an empty critical section (all take
//                         the runtime's lock) between the counts without pause
//   begin | end           korvi_begin/end_critical_section
//   quit_at_end:N         korvi_set_quit_at_critical_section_end(N)
//   wait_file:NAME        waits until NAME exists (the test's cue)
//   touch:NAME            creates NAME (a cue for the test)
//   status:S              prints the status record whenever it changes, for S seconds
//   finish:N  exit:N  raise:SIG  tempexit:D[:REASON]
//   report:CPU:CP:FRAC    korvi_report_app_status, prints its result
//   fraction:X  min_cp:N  trickle:VARIETY:TEXT  upload:NAME  upload_status:NAME
//   receive_td  need_network  network_poll  web_url:TEXT  remote_addr:TEXT
//   checkpoint_wait:S     waits up to S s for korvi_time_to_checkpoint, then completes it
//   elapsed  print_prefix
//   usleep:N:US           N calls of usleep(US), then "slept S" with the seconds they took
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/base/time_utils.h"
#include "korvi/korvi_api.h"
#include "runtime/runtime_state.h"

using namespace korvi;

namespace {

// Cuts a step at each colon; there is no escape, so a colon always separates. "trickle:a:b" gives
// {"trickle", "a", "b"} and "x:" gives {"x", ""}. Even an empty string gives one empty part, which
// lets main read element 0 without a check.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = s.find(':', start);
        // When no colon is left, the count is npos minus start. substr clamps that to the end of
        // the string, so the last part needs no case of its own.
        parts.push_back(s.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return parts;
}

// Shared by all work steps and never reset, so a later step goes on from the count an earlier one
// reached.
long counter = 0;

// Both forms rewrite the counter file about every 20 ms until the wall-clock deadline; they differ
// only in how they fill the gap between two counts. Zero or negative seconds count nothing.
void work(double seconds, bool lock_calls = false) {
    double end = dtime() + seconds;
    while (dtime() < end) {
        counter++;
        // Mode "w" empties the file first, so it holds only the latest count, and a reader may
        // catch it empty for a moment. A failed open skips this write, but the counter has already
        // moved on.
        FILE* f = fopen("counter.txt", "w");
        if (f) {
            fprintf(f, "%ld\n", counter);
            fclose(f);
        }
        if (!lock_calls) {
            korvi_sleep(0.02);
            continue;
        }
        // The gap is filled with calls instead of a sleep, so the thread spends nearly all its
        // time inside the runtime.
        for (double next = dtime() + 0.02; dtime() < next;) {
            korvi_upload_status("result");
            korvi_web_graphics_url("http://localhost:8080/");
            korvi_remote_desktop_addr("localhost:5900");
            korvi_begin_critical_section();
            korvi_end_critical_section();
        }
    }
}

// Takes a reading of its own, so what it prints may be newer than the record the status step has
// just compared.
void print_status() {
    KORVI_STATUS s;
    korvi_get_status(&s);
    printf("status client_lost=%d suspended=%d quit=%d abort=%d reread=%d wss=%g max_wss=%g "
           "suspend_network=%d\n",
           s.client_lost, s.suspended, s.quit_requested, s.abort_requested, s.reread_app_info,
           s.wss, s.max_wss, s.suspend_network);
}

// Returns the runtime's own result, or -1 for an unknown mode. The option modes only set flags to
// 1; any flag not named keeps the value a new KORVI_OPTIONS has.
int init(const std::string& mode) {
    if (mode == "init") return korvi_init();
    if (mode == "parallel") return korvi_init_parallel();
    KORVI_OPTIONS o;
    if (mode == "wrapper") {
        o.main_process = o.watch_heartbeat = o.handle_control_msgs = 1;
        return korvi_init_options(&o);
    }
    if (mode.compare(0, 5, "opts=") == 0) {
        std::string list = mode.substr(5);
        size_t start = 0;
        // For "main,hb" the first comma is at 4, which gives "main" and moves start to 5; then no
        // comma is found, "hb" is handled and the loop breaks. An empty list or a trailing comma
        // gives an empty name. Names that match no flag are passed over silently.
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string f = list.substr(start, comma - start);
            if (f == "main") o.main_process = 1;
            if (f == "hb") o.watch_heartbeat = 1;
            if (f == "tu") o.send_trickle_ups = 1;
            if (f == "td") o.receive_trickle_downs = 1;
            if (f == "ctl") o.handle_control_msgs = 1;
            if (f == "rs") o.report_status = 1;
            if (f == "act") o.act_on_control_msgs = 1;
            if (f == "fork") o.fork_supervisor = 1;
            if (f == "desc") o.manage_descendants = 1;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return korvi_init_options(&o);
    }
    fprintf(stderr, "unknown init mode %s\n", mode.c_str());
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before any output. Line buffering sends each line out at its newline even when
    // stdout is a pipe or file, so a reader sees events as they happen and finished lines survive
    // an abrupt end.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int first = 1;
    // Settings made before initialisation: min_cp=N.
    while (first < argc && strncmp(argv[first], "min_cp=", 7) == 0) {
        korvi_set_min_checkpoint_period(atoi(argv[first] + 7));
        first++;
    }
    // The program's own exit codes are 2 for no mode, 3 for failed initialisation and 4 for an
    // unknown step.
    if (first >= argc) return 2;
    int retval = init(argv[first]);
    printf("init %d\n", retval);
    if (retval) return 3;
    for (int i = first + 1; i < argc; i++) {
        std::vector<std::string> a = split(argv[i]);
        const std::string& cmd = a[0];
        // A missing argument reads as an empty string, which atoi and atof turn into 0. The string
        // is returned by value, so a pointer from c_str() is valid only within the same full
        // expression.
        auto arg = [&](size_t k) { return k < a.size() ? a[k] : std::string(); };
        if (cmd == "print_state") {
            printf("state standalone=%d watch_heartbeat=%d shm=%d time_until_checkpoint=%d "
                   "fraction_done=%g\n",
                   korvi_is_standalone(), korvi_rt::rt.options.watch_heartbeat,
                   korvi_rt::rt.app_client_shm != nullptr, korvi_rt::rt.time_until_checkpoint.load(),
                   korvi_get_fraction_done());
        } else if (cmd == "pid_file") {
            FILE* f = fopen(arg(1).c_str(), "w");
            if (f) {
                fprintf(f, "%d\n", (int)getpid());
                fclose(f);
            }
        } else if (cmd == "work") {
            work(atof(arg(1).c_str()));
        } else if (cmd == "lock_calls") {
            work(atof(arg(1).c_str()), true);
        } else if (cmd == "crit") {
            korvi_begin_critical_section();
            work(atof(arg(1).c_str()));
            // Printed while still inside the section, so the line is out even if the call that
            // ends it does not return.
            printf("leaving critical section\n");
            korvi_end_critical_section();
        } else if (cmd == "quit_at_end") {
            korvi_set_quit_at_critical_section_end(atoi(arg(1).c_str()));
        } else if (cmd == "begin") {
            korvi_begin_critical_section();
        } else if (cmd == "end") {
            korvi_end_critical_section();
            printf("ended critical section depth=%d\n", korvi_rt::rt.in_critical_section.load());
        } else if (cmd == "wait_file") {
            while (access(arg(1).c_str(), F_OK) != 0) korvi_sleep(0.02);
        } else if (cmd == "touch") {
            // Creating with "w" also empties a file that already exists.
            FILE* f = fopen(arg(1).c_str(), "w");
            if (f) fclose(f);
        } else if (cmd == "status") {
            double end = dtime() + atof(arg(1).c_str());
            KORVI_STATUS last;
            // Fills the record with a pattern a real status is not expected to have, so the first
            // reading counts as a change and gets printed. Polling runs every 20 ms, so a change
            // that comes and goes between two readings is not seen.
            memset(&last, 0xff, sizeof(last));
            while (dtime() < end) {
                KORVI_STATUS s;
                korvi_get_status(&s);
                if (memcmp(&s, &last, sizeof(s))) print_status();
                last = s;
                korvi_sleep(0.02);
            }
        } else if (cmd == "finish") {
            korvi_finish(atoi(arg(1).c_str()));
        } else if (cmd == "exit") {
            // _exit does not flush stdio, so buffered output has to be written first. It also
            // skips exit handlers.
            fflush(nullptr);
            _exit(atoi(arg(1).c_str()));
        } else if (cmd == "raise") {
            // Restores the default action first, so that neither a handler nor an ignored state
            // stops the signal from taking its usual effect. The signal is given as a number.
            signal(atoi(arg(1).c_str()), SIG_DFL);
            raise(atoi(arg(1).c_str()));
        } else if (cmd == "tempexit") {
            // The reason is passed as null when the step has no third part, while "tempexit:5:"
            // passes an empty string. The result is printed only if the call returns.
            int r = korvi_temporary_exit(atoi(arg(1).c_str()), a.size() > 2 ? a[2].c_str() : nullptr);
            printf("tempexit %d\n", r);
        } else if (cmd == "report") {
            printf("report %d\n", korvi_report_app_status(atof(arg(1).c_str()), atof(arg(2).c_str()),
                                                          atof(arg(3).c_str())));
        } else if (cmd == "fraction") {
            korvi_fraction_done(atof(arg(1).c_str()));
        } else if (cmd == "min_cp") {
            korvi_set_min_checkpoint_period(atoi(arg(1).c_str()));
        } else if (cmd == "trickle") {
            printf("trickle %d\n", korvi_send_trickle_up(arg(1).c_str(), arg(2).c_str()));
        } else if (cmd == "upload") {
            printf("upload %d\n", korvi_upload_file(arg(1)));
        } else if (cmd == "upload_status") {
            printf("upload_status %s %d\n", arg(1).c_str(), korvi_upload_status(arg(1)));
        } else if (cmd == "receive_td") {
            char buf[256];
            // Zeroing the buffer and offering one byte less than its size keeps the text
            // terminated, and prints an empty name if nothing is written.
            memset(buf, 0, sizeof(buf));
            int r = korvi_receive_trickle_down(buf, sizeof(buf) - 1);
            printf("receive_td %d %s\n", r, buf);
        } else if (cmd == "need_network") {
            korvi_need_network();
        } else if (cmd == "network_poll") {
            printf("network_poll %d\n", korvi_network_poll());
        } else if (cmd == "web_url") {
            korvi_web_graphics_url(arg(1).c_str());
        } else if (cmd == "remote_addr") {
            korvi_remote_desktop_addr(arg(1).c_str());
        } else if (cmd == "checkpoint_wait") {
            double end = dtime() + atof(arg(1).c_str());
            while (!korvi_time_to_checkpoint() && dtime() < end) korvi_sleep(0.05);
            // Also reached when the wait runs out. The number is the runtime's critical-section
            // value just before completion, not whether a checkpoint was due.
            printf("checkpoint_due %d\n", korvi_rt::rt.in_critical_section.load());
            korvi_checkpoint_completed();
            printf("checkpoint_completed %d\n", korvi_rt::rt.time_until_checkpoint.load());
        } else if (cmd == "elapsed") {
            printf("elapsed %.1f\n", korvi_elapsed_time());
        } else if (cmd == "usleep") {
            double start = dtime();
            // "usleep:100:10000" asks for 100 times 10 ms, so about 1 s. A signal can cut a call
            // short and scheduling can stretch it, which is why the time is measured.
            for (int n = atoi(arg(1).c_str()); n > 0; n--) usleep((useconds_t)atol(arg(2).c_str()));
            printf("slept %.2f\n", dtime() - start);
        } else if (cmd == "print_prefix") {
            char buf[64];
            printf("prefix [%s]\n", korvi_msg_prefix(buf, sizeof(buf)));
        } else {
            // Steps are checked only when reached, so those before an unknown one have already
            // taken effect.
            fprintf(stderr, "unknown step %s\n", argv[i]);
            return 4;
        }
    }
    // Appears only when each step has returned, so its absence shows that the process ended inside
    // one.
    printf("done\n");
    return 0;
}
