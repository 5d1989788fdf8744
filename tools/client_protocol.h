// The client's side of the application protocol: it owns the shared area of one slot (creates
// it in either form and removes it again), sends heartbeat and control messages, and reads the
// application's status reports and notices. The block's format is the one of lib/slot/channels.h;
// nothing here changes it. Single-threaded: one CLIENT_SHM is driven by one thread.
#pragma once

#include <string>

#include "lib/slot/channels.h"
#include "lib/slot/slot_files.h"

// What one status message of the application says. Fields whose element is absent keep the
// values below.
struct APP_STATUS_REPORT {
    double current_cpu_time = 0;
    double checkpoint_cpu_time = 0;
    double fraction_done = -1;  // -1: the message carried no fraction
    bool want_network = false;
    int other_pid = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
};

// Reads the elements of a status message into `r` (a fresh record is filled, not merged).
// Returns false when the message has no current_cpu_time element, i.e. is no status report.
bool parse_app_status_msg(const char* msg, APP_STATUS_REPORT& r);

// The control message for an action name: "suspend", "resume", "quit", "abort",
// "reread" (re-read the init data) or "network_available"; null for any other name.
const char* control_msg_for(const std::string& action);

// Takes the message waiting on `ch` into `msg`; false (msg unchanged) when there is none.
bool take_msg(korvi::MSG_CHANNEL& ch, std::string& msg);

class CLIENT_SHM {
public:
    static constexpr int SIZE = sizeof(korvi::SHARED_AREA);
    static constexpr const char* MMAP_FILE = korvi::MMAP_FILE;

    CLIENT_SHM() = default;
    ~CLIENT_SHM();  // destroy()
    CLIENT_SHM(const CLIENT_SHM&) = delete;
    CLIENT_SHM& operator=(const CLIENT_SHM&) = delete;

    // Creates the file "korvi_mmap_file" in `slot_dir` afresh (whatever was there, a link
    // included, is removed first, so a copied slot cannot redirect the writes) and maps it,
    // all channels empty; shm_key() is then -1. 0 or ERR_SHMGET.
    int create_mmap(const std::string& slot_dir);
    // Creates a new System V segment and attaches it, all channels empty. `key` 0 picks a key
    // that no segment uses; any other key must not be in use yet. 0, or ERR_SHMGET when the
    // key is taken or the segment can't be made.
    int create_sysv(int key = 0);
    // Unmaps the area and removes the file or the segment. Does nothing when there is none.
    void destroy();

    bool ok() const { return area_ != nullptr; }
    korvi::SHARED_AREA* area() const { return area_; }
    // -1 for the file-backed form, else the System V key. REQUIRES: ok().
    int shm_key() const { return key_; }

    // To the application; false when the channel still holds a message it has not taken.
    bool send_heartbeat(const char* msg = "<heartbeat/>");
    bool send_control(const char* msg);
    bool send_trickle_down(const char* msg);
    // From the application; false when nothing is waiting.
    bool get_app_status(std::string& msg);
    bool get_trickle_up(std::string& msg);
    bool get_graphics_reply(std::string& msg);

private:
    // Takes the attached area as this client's, all channels emptied.
    void adopt(void* area, int key, bool sysv);

    korvi::SHARED_AREA* area_ = nullptr;
    int key_ = -1;
    bool sysv_ = false;
    std::string path_;
};
