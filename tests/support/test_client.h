// The client side of the runtime's protocol, for tests: a fresh slot directory, its
// "init_data.xml", the shared area in either form, messages both ways, the files a client
// writes (upload statuses, trickle-down messages) and reads, and the application process run
// in the slot. One TEST_CLIENT is one slot; destruction kills an application still running,
// removes a System V segment and deletes the slot directory.
// Each channel has one writer: call the send_* functions of a channel from one thread only
// (start_heartbeats makes a background thread the heartbeat channel's writer).
#pragma once

#include <atomic>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "lib/slot/channels.h"
#include "tools/client_protocol.h"
#include "korvi/init_data.h"
#include "tests/support/test_files.h"

class TEST_CLIENT {
public:
    enum SHM_KIND { SHM_MMAP, SHM_SYSV };

    // Creates the slot directory under /tmp and the shared area: the file "korvi_mmap_file"
    // in the slot (init data shm_key -1) or a System V segment with a fresh key. The init
    // data starts cleared, with that shm_key, client_pid 0 and fraction range 0 to 1.
    // Test failures (gtest) are raised when a step fails; check ok().
    explicit TEST_CLIENT(SHM_KIND kind = SHM_MMAP);
    ~TEST_CLIENT();
    TEST_CLIENT(const TEST_CLIENT&) = delete;
    TEST_CLIENT& operator=(const TEST_CLIENT&) = delete;

    bool ok() const { return area_ != nullptr; }
    const std::string& slot_dir() const { return slot_.path; }
    std::string path(const std::string& name) const { return slot_.path + "/" + name; }
    korvi::SHARED_AREA* area() { return area_; }
    int shm_key() const { return key_; }

    // The record written by write_init_data; change it first.
    APP_INIT_DATA& init_data() { return aid_; }
    // Writes "init_data.xml" in the slot with write_init_data_file. 0 or ERR_FOPEN.
    int write_init_data();

    // To the application; false when the channel still holds an unread message.
    bool send_control(const char* msg);
    bool send_heartbeat(const char* msg = "<heartbeat/>");
    bool send_graphics_request(const char* msg);
    bool send_trickle_down_msg(const char* msg);
    // Sends, waiting up to `timeout` seconds for the channel to be free.
    bool send_control_wait(const char* msg, double timeout = 5);

    // From the application; false when nothing is waiting.
    bool get_app_status(std::string& msg);
    bool get_graphics_reply(std::string& msg);
    bool get_trickle_up(std::string& msg);
    // Waits up to `timeout` seconds for a message on `ch`.
    bool wait_msg(korvi::MSG_CHANNEL& ch, std::string& msg, double timeout);
    // Waits for a status message that contains `needle`; earlier ones are dropped. The last
    // message taken is left in msg.
    bool wait_app_status(const std::string& needle, std::string& msg, double timeout);

    // "<heartbeat/>" every `period` seconds from a background thread, until stop_heartbeats
    // or destruction.
    void start_heartbeats(double period = 1.0);
    void stop_heartbeats();

    // Files of the slot directory. The status file is "korvi_ufs_" + name holding
    // "<status>N</status>\n"; write_file writes `contents` byte for byte. 0 or ERR_FOPEN.
    int write_upload_status(const std::string& logical_name, int status);
    int write_file(const std::string& name, const std::string& contents);
    bool read_file(const std::string& name, std::string& contents) const;
    bool file_exists(const std::string& name) const;

    // Runs `program` with `args` (argv[1]...) in the slot directory, standard output to the
    // slot file `stdout_name` (empty: inherited). Returns the process id, or -1.
    pid_t start_app(const std::string& program, const std::vector<std::string>& args = {},
                    const std::string& stdout_name = "app_stdout.txt");
    pid_t app_pid() const { return pid_; }
    // Waits up to `timeout` seconds for the application to end; true with its raw wait
    // status, false while it still runs.
    bool wait_app(double timeout, int& status);
    // True while the application has not ended (it is not reaped).
    bool app_running();
    void kill_app(int sig = 9);
    // CPU state letter of the application from /proc (R, S, T for stopped, ...); 0 if gone.
    char app_state() const;

private:
    TEMP_DIR slot_{"korvi_slot"};  // declared first: removed after the application is gone
    int key_ = -1;
    SHM_KIND kind_;
    CLIENT_SHM shm_;
    korvi::SHARED_AREA* area_ = nullptr;  // shm_.area()
    APP_INIT_DATA aid_;
    pid_t pid_ = -1;
    std::atomic<bool> heartbeats_on_{false};
    std::thread heartbeat_thread_;
};

void usleep_ms(int ms);
// State letter of process `pid` from /proc (R, S, T for stopped, Z, ...); 0 if there is none.
char process_state(pid_t pid);

// Sleeps until pred() is true or `timeout` seconds passed; returns pred()'s last value.
template <class F>
bool wait_until(F pred, double timeout) {
    for (int i = 0; i < (int)(timeout * 100); i++) {
        if (pred()) return true;
        usleep_ms(10);
    }
    return pred();
}
