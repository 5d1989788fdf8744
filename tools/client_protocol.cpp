/*
 * Reads an application's status text into a record, turns action names into control messages, and
 * manages the memory block that carries messages both ways. Either create call first drops the
 * area already held, obtains a new one and ends in adopt(), which records it and empties its
 * channels. The send and get methods work directly on that area, so they need a successful create
 * before them and must not follow destroy().
 */
#include "tools/client_protocol.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "korvi/error_codes.h"
#include "lib/xml/xml_text.h"

using namespace korvi;

bool parse_app_status_msg(const char* msg, APP_STATUS_REPORT& r) {
    r = APP_STATUS_REPORT();
    // This element alone decides the result; the others are optional and leave their defaults when
    // absent.
    bool is_status = parse_double(msg, "<current_cpu_time>", r.current_cpu_time);
    parse_double(msg, "<checkpoint_cpu_time>", r.checkpoint_cpu_time);
    parse_double(msg, "<fraction_done>", r.fraction_done);
    int want = 0;
    if (parse_int(msg, "<want_network>", want)) r.want_network = want != 0;
    parse_int(msg, "<other_pid>", r.other_pid);
    parse_double(msg, "<bytes_sent>", r.bytes_sent);
    parse_double(msg, "<bytes_received>", r.bytes_received);
    return is_status;
}

const char* control_msg_for(const std::string& action) {
    static const struct {
        const char* name;
        const char* msg;
    } table[] = {
        {"suspend", "<suspend/>"},   {"resume", "<resume/>"},
        {"quit", "<quit/>"},         {"abort", "<abort/>"},
        {"reread", "<reread_app_info/>"}, {"network_available", "<network_available/>"},
    };
    for (const auto& e : table) {
        if (action == e.name) return e.msg;
    }
    return nullptr;
}

CLIENT_SHM::~CLIENT_SHM() { destroy(); }

int CLIENT_SHM::create_mmap(const std::string& slot_dir) {
    destroy();
    std::string path = slot_dir + "/" + MMAP_FILE;
    unlink(path.c_str());
    void* p = nullptr;
    int retval = create_shmem_mmap(path.c_str(), SIZE, &p);
    if (retval) return retval;
    // Stored only after success: a failed create leaves no area, so destroy() has nothing to undo.
    path_ = path;
    adopt(p, -1, false);
    return 0;
}

int CLIENT_SHM::create_sysv(int key) {
    destroy();
    // Reserving the key with an exclusive create keeps us off a segment someone else uses.
    int id = -1;
    if (key) {
        id = shmget(key, SIZE, IPC_CREAT | IPC_EXCL | 0660);
    } else {
        unsigned seed = (unsigned)getpid() ^ (unsigned)time(nullptr);
        for (int i = 0; i < 100 && id < 0; i++) {
            // Keeps 24 random bits under a fixed top byte, so the key is positive and nonzero. A
            // taken key makes the exclusive create fail and the loop draws another.
            key = 0x4b000000 | (int)(rand_r(&seed) & 0xffffff);
            id = shmget(key, SIZE, IPC_CREAT | IPC_EXCL | 0660);
        }
    }
    if (id < 0) return ERR_SHMGET;
    void* p = nullptr;
    int retval = create_shmem(key, SIZE, 0, &p);
    if (retval) {
        // The segment was made above but not adopted, so destroy() would skip it; without this it
        // would stay in the system.
        destroy_shmem(key);
        return retval;
    }
    adopt(p, key, true);
    return 0;
}

void CLIENT_SHM::adopt(void* area, int key, bool sysv) {
    area_ = static_cast<SHARED_AREA*>(area);
    key_ = key;
    sysv_ = sysv;
    APP_CLIENT_SHM shm;
    shm.area = area_;
    shm.reset_msgs();
}

void CLIENT_SHM::destroy() {
    if (!area_) return;
    if (sysv_) {
        detach_shmem(area_);
        destroy_shmem(key_);
    } else {
        detach_shmem_mmap(area_, SIZE);
        unlink(path_.c_str());
    }
    // Clearing the pointer makes a repeated call, or the destructor after an explicit one, return
    // at the first check.
    area_ = nullptr;
    key_ = -1;
    path_.clear();
}

bool take_msg(MSG_CHANNEL& ch, std::string& msg) {
    char buf[MSG_CHANNEL_BUF_SIZE];
    // Returns before touching `msg`, so the caller keeps its old text when nothing waits.
    if (!ch.get_msg(buf)) return false;
    msg = buf;
    return true;
}

bool CLIENT_SHM::send_heartbeat(const char* msg) { return area_->heartbeat.send_msg(msg); }
bool CLIENT_SHM::send_control(const char* msg) { return area_->control_request.send_msg(msg); }
bool CLIENT_SHM::send_trickle_down(const char* msg) { return area_->trickle_down.send_msg(msg); }
bool CLIENT_SHM::get_app_status(std::string& msg) { return take_msg(area_->app_status, msg); }
bool CLIENT_SHM::get_trickle_up(std::string& msg) { return take_msg(area_->trickle_up, msg); }
bool CLIENT_SHM::get_graphics_reply(std::string& msg) { return take_msg(area_->graphics_reply, msg); }
