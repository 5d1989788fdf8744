// A small application for the tests of korvi-slot. It reads "init_data.xml", attaches the
// shared area the file names, reports progress a few times a second, obeys control messages
// and watches for the client with short limits (3 s without heartbeat, or the client process
// gone), logging everything it saw to "probe_log.txt" in the slot. Options:
//   --seconds S        run time before it ends by itself (default 2)
//   --exit N           exit status at the end (default 0)
//   --finish           create "korvi_finish_called" before ending with status 0
//   --temporary-exit DELAY REASON    write "korvi_temporary_exit" and end with 0
//   --trickle VARIETY  write "trickle_up.xml" and announce it
//   --upload NAME      write the request "korvi_ufr_NAME" and announce it
//   --crash            end by a segmentation fault signal
//   --chatter          print a line on standard output every report
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/channels.h"
#include "lib/init_data.h"
#include "lib/time_utils.h"

namespace {
FILE* logf = nullptr;

void note(const char* fmt, const char* arg = "") {
    if (!logf) return;
    fprintf(logf, fmt, arg);
    fputc('\n', logf);
    fflush(logf);
}
}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    int exit_status = 0;
    bool finish = false, crash = false, chatter = false;
    std::string temp_delay, temp_reason, trickle, upload;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = atof(argv[++i]);
        else if (a == "--exit" && i + 1 < argc) exit_status = atoi(argv[++i]);
        else if (a == "--finish") finish = true;
        else if (a == "--crash") crash = true;
        else if (a == "--chatter") chatter = true;
        else if (a == "--temporary-exit" && i + 2 < argc) {
            temp_delay = argv[++i];
            temp_reason = argv[++i];
        } else if (a == "--trickle" && i + 1 < argc) trickle = argv[++i];
        else if (a == "--upload" && i + 1 < argc) upload = argv[++i];
    }
    logf = fopen("probe_log.txt", "w");
    APP_INIT_DATA aid;
    FILE* f = fopen("init_data.xml", "r");
    if (!f || parse_init_data_file(f, aid)) {
        note("no init data");
        return 3;
    }
    fclose(f);
    if (logf) {
        fprintf(logf, "init shm_key=%d client_pid=%d checkpoint_period=%g wu_cpu_time=%g "
                "fraction=%g..%g ncpus=%g project_dir=%s\n",
                aid.shm_key, aid.client_pid, aid.checkpoint_period, aid.wu_cpu_time,
                aid.fraction_done_start, aid.fraction_done_end, aid.ncpus, aid.project_dir);
        fflush(logf);
    }
    void* p = nullptr;
    int retval = aid.shm_key == -1 ? attach_shmem_mmap("korvi_mmap_file", &p)
                                   : attach_shmem(aid.shm_key, &p);
    if (retval) {
        note("no shared area");
        return 4;
    }
    SHARED_AREA* area = static_cast<SHARED_AREA*>(p);

    if (!trickle.empty()) {
        FILE* t = fopen("trickle_up.xml", "w");
        fprintf(t, "<variety>%s</variety>\n<probe/>\n", trickle.c_str());
        fclose(t);
    }
    if (!upload.empty()) {
        FILE* u = fopen(("korvi_ufr_" + upload).c_str(), "w");
        fclose(u);
    }
    std::string notice;
    if (!trickle.empty()) notice += "<have_new_trickle_up/>\n";
    if (!upload.empty()) notice += "<have_new_upload_file/>\n";

    double start = dtime(), last_heartbeat = start, done = 0, last = start;
    bool suspended = false;
    int heartbeats = 0;
    char msg[MSG_CHANNEL_BUF_SIZE];
    for (;;) {
        korvi_sleep(0.05);
        double now = dtime();
        if (!suspended) done += now - last;
        last = now;
        if (area->heartbeat.get_msg(msg) && strstr(msg, "<heartbeat/>")) {
            heartbeats++;
            last_heartbeat = now;
        }
        if (area->control_request.get_msg(msg)) {
            note("control %s", msg);
            if (strstr(msg, "<suspend/>")) suspended = true;
            if (strstr(msg, "<resume/>")) suspended = false;
            if (strstr(msg, "<quit/>")) {
                note("quit");
                return 0;
            }
            if (strstr(msg, "<abort/>")) {
                note("abort");
                return 194;
            }
        }
        if (aid.client_pid) {
            if (kill(aid.client_pid, 0) && errno == ESRCH) {
                note("client process gone");
                return 0;
            }
        } else if (now - last_heartbeat > 3) {
            note("no heartbeat");
            return 0;
        }
        if (!notice.empty() && area->trickle_up.send_msg(notice.c_str())) notice.clear();
        double fraction = seconds > 0 ? done / seconds : 1;
        if (fraction > 1) fraction = 1;
        double reported =
            aid.fraction_done_start + fraction * (aid.fraction_done_end - aid.fraction_done_start);
        char status[512];
        snprintf(status, sizeof(status),
                 "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                 "<fraction_done>%e</fraction_done>\n",
                 aid.wu_cpu_time + done, aid.wu_cpu_time, reported);
        if (area->app_status.send_msg(status) && chatter) {
            printf("probe: %.0f%% done\n", fraction * 100);
            fflush(stdout);
        }
        if (done >= seconds) break;
    }
    if (logf) {
        fprintf(logf, "heartbeats %d\n", heartbeats);
        fflush(logf);
    }
    korvi_sleep(0.3);  // let the client read the last report
    if (crash) {
        signal(SIGSEGV, SIG_DFL);  // past any handler a sanitizer installed
        raise(SIGSEGV);
    }
    if (!temp_delay.empty()) {
        FILE* t = fopen("korvi_temporary_exit", "w");
        fprintf(t, "%s\n%s\n", temp_delay.c_str(), temp_reason.c_str());
        fclose(t);
        return 0;
    }
    if (finish && exit_status == 0) {
        FILE* m = fopen("korvi_finish_called", "w");
        fclose(m);
    }
    return exit_status;
}
