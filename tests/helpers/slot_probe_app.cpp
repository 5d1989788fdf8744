// A small application on the runtime for the tests of korvi-slot. It initialises with
// korvi_init (so the runtime itself obeys suspend, resume, quit and abort and watches for the
// client), works for a while reporting its fraction done, and ends as asked. It logs its init
// data, and every change of the runtime's status (from a thread of its own, which the runtime
// never holds), to "probe_log.txt". Options:
//   --seconds S        work time before it ends by itself (default 2)
//   --exit N           korvi_finish(N) at the end (default 0)
//   --temporary-exit DELAY REASON    korvi_temporary_exit at the end
//   --trickle VARIETY  korvi_send_trickle_up at the start
//   --upload NAME      korvi_upload_file at the start
//   --crash            a segmentation fault at the end (the runtime's handler ends it, 193)
//   --kill-self        SIGKILL to itself at the end
//   --chatter          a line on standard output every second of work
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "lib/base/time_utils.h"
#include "korvi/korvi_api.h"

using namespace korvi;

namespace {
void log_status_changes() {
    KORVI_STATUS last{};
    for (;;) {
        KORVI_STATUS now;
        korvi_get_status(&now);
        if (FILE* log = fopen("probe_log.txt", "a")) {
            if (now.suspended != last.suspended) fprintf(log, "status suspended=%d\n", now.suspended);
            if (now.quit_requested != last.quit_requested) fprintf(log, "status quit_requested\n");
            if (now.abort_requested != last.abort_requested) fprintf(log, "status abort_requested\n");
            if (now.reread_app_info != last.reread_app_info) fprintf(log, "status reread_app_info\n");
            fclose(log);
        }
        last = now;
        korvi_sleep(0.1);
    }
}
}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    int exit_status = 0;
    bool crash = false, kill_self = false, chatter = false;
    std::string temp_delay, temp_reason, trickle, upload;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = atof(argv[++i]);
        else if (a == "--exit" && i + 1 < argc) exit_status = atoi(argv[++i]);
        else if (a == "--crash") crash = true;
        else if (a == "--kill-self") kill_self = true;
        else if (a == "--chatter") chatter = true;
        else if (a == "--temporary-exit" && i + 2 < argc) {
            temp_delay = argv[++i];
            temp_reason = argv[++i];
        } else if (a == "--trickle" && i + 1 < argc) trickle = argv[++i];
        else if (a == "--upload" && i + 1 < argc) upload = argv[++i];
    }
    if (korvi_init()) return 3;
    APP_INIT_DATA aid;
    korvi_get_init_data(aid);
    if (FILE* log = fopen("probe_log.txt", "w")) {
        fprintf(log,
                "init shm_key=%d client_pid=%d checkpoint_period=%g wu_cpu_time=%g "
                "fraction=%g..%g ncpus=%g project_dir=%s standalone=%d\n",
                aid.shm_key, aid.client_pid, aid.checkpoint_period, aid.wu_cpu_time,
                aid.fraction_done_start, aid.fraction_done_end, aid.ncpus, aid.project_dir,
                korvi_is_standalone());
        fclose(log);
    }
    std::thread(log_status_changes).detach();
    if (!trickle.empty()) korvi_send_trickle_up(trickle.c_str(), "<probe/>\n");
    if (!upload.empty()) korvi_upload_file(upload);

    // Work in short slices of busy computing; while the runtime holds this thread for a
    // suspension, no work is counted because none is done.
    double done = 0, next_chat = 1;
    volatile double sink = 0;
    while (done < seconds) {
        double slice_start = dtime();
        while (dtime() - slice_start < 0.01) sink = sink + 1;
        done += 0.01;
        korvi_fraction_done(done / seconds > 1 ? 1 : done / seconds);
        if (chatter && done >= next_chat) {
            printf("probe: %.0f%% done\n", 100 * done / seconds);
            fflush(stdout);
            next_chat += 1;
        }
    }
    if (crash) raise(SIGSEGV);
    if (kill_self) raise(SIGKILL);
    if (!temp_delay.empty()) korvi_temporary_exit(atoi(temp_delay.c_str()), temp_reason.c_str());
    korvi_finish(exit_status);
}
