// Layer lib/slot: what an application meets in its slot directory: the shared-memory channels
// to the client, logical file names (public header korvi/logical_names.h) and the diagnostics
// that own standard error, signals and crash reports (they read the init data file's
// settings). It may use every layer below: lib/base, lib/os, lib/xml, lib/records.
// Its names are in the namespace korvi, out of applications' way.
//
// The 8192-byte block of memory that the client and an application both map: eight one-way
// channels of 1024 bytes, each holding at most one NUL-terminated text. A channel's flag byte
// is the whole protocol: the writer stores the text before it sets the flag (release), the
// reader copies the text before it clears the flag (acquire/release). The layout is a format
// shared with another process and must stay byte-exact.
#pragma once

#include <cstddef>

namespace korvi {

// One channel. The block's bytes are the object; nothing else lives in it.
struct MSG_CHANNEL {
    char buf[1024];  // buf[0]: 0 empty, 1 full; buf[1..1023]: the text

    // Places `msg` (cut to 1022 characters, always terminated) and sets the flag.
    // Returns false and changes nothing if a message is still waiting.
    bool send_msg(const char* msg);
    // Places `msg` even over a waiting one. Only safe when the reader cannot be copying at the
    // same moment (the channel has no lock).
    void send_msg_overwrite(const char* msg);
    // If a message is waiting, copies it (at most 1022 characters and the NUL) into `msg`,
    // which must hold at least 1023 bytes, clears the flag and returns true. The copy never
    // reads past the channel, whatever the other side left in it.
    bool get_msg(char* msg);
    // True while a message is waiting (an acquire load of the flag).
    bool has_msg() const;
};

// The whole block: the channels in their fixed order, no header.
struct SHARED_AREA {
    MSG_CHANNEL control_request;   // client -> application
    MSG_CHANNEL control_reply;     // unused by the application side
    MSG_CHANNEL graphics_request;  // client -> application
    MSG_CHANNEL graphics_reply;    // application -> client
    MSG_CHANNEL heartbeat;         // client -> application
    MSG_CHANNEL app_status;        // application -> client
    MSG_CHANNEL trickle_up;        // application -> client
    MSG_CHANNEL trickle_down;      // client -> application
};

static_assert(sizeof(MSG_CHANNEL) == 1024, "a channel is exactly 1024 bytes");
static_assert(sizeof(SHARED_AREA) == 8192, "the shared area is exactly 8192 bytes");
static_assert(offsetof(SHARED_AREA, control_request) == 0, "channel offset");
static_assert(offsetof(SHARED_AREA, control_reply) == 1024, "channel offset");
static_assert(offsetof(SHARED_AREA, graphics_request) == 2048, "channel offset");
static_assert(offsetof(SHARED_AREA, graphics_reply) == 3072, "channel offset");
static_assert(offsetof(SHARED_AREA, heartbeat) == 4096, "channel offset");
static_assert(offsetof(SHARED_AREA, app_status) == 5120, "channel offset");
static_assert(offsetof(SHARED_AREA, trickle_up) == 6144, "channel offset");
static_assert(offsetof(SHARED_AREA, trickle_down) == 7168, "channel offset");

constexpr int MSG_CHANNEL_SIZE = 1024;
// Largest text a channel carries, and the buffer size get_msg needs.
constexpr int MSG_CHANNEL_TEXT_MAX = 1022;
constexpr int MSG_CHANNEL_BUF_SIZE = 1023;

// Graphics modes, the index into xml_graphics_modes.
constexpr int MODE_UNSUPPORTED = 0;
constexpr int MODE_HIDE_GRAPHICS = 1;
constexpr int MODE_WINDOW = 2;
constexpr int MODE_FULLSCREEN = 3;
constexpr int MODE_BLANKSCREEN = 4;
constexpr int MODE_REREAD_PREFS = 5;
constexpr int MODE_QUIT = 6;
constexpr int NGRAPHICS_MSGS = 7;

extern const char* const xml_graphics_modes[NGRAPHICS_MSGS];

// A decoded graphics request; zero-filled on construction.
struct GRAPHICS_MSG {
    int mode;
    char window_station[256];
    char desktop[256];
    char display[256];
    GRAPHICS_MSG();
};

// The application's handle on the block.
struct APP_CLIENT_SHM {
    SHARED_AREA* area = nullptr;  // null until attached; not owned

    // Zero-fills all 8192 bytes. REQUIRES: area attached.
    void reset_msgs();
    // Fills the text fields from "<window_station>", "<desktop>", "<display>" (a missing
    // element leaves its field as it was) and sets `mode` to the highest index whose tag occurs
    // in `msg` (0 if none). Always returns 0.
    int decode_graphics_msg(const char* msg, GRAPHICS_MSG& m);
};

// System V form. Segments are created with permissions 0660 (owner and group: the group is how
// a sandboxed client and its application share it), 0600 if that fails; never world-writable.
// Failures print the system error to standard error with a fixed label.
// create_shmem: 0, ERR_SHMGET or the result of attach_shmem; *pp unchanged on failure.
// `gid` 0 keeps the segment's group, any other value becomes its group.
int create_shmem(int key, int size, unsigned gid, void** pp);
// attach_shmem: 0, ERR_SHMGET (no segment) or ERR_SHMAT; *pp unchanged on failure.
int attach_shmem(int key, void** pp);
// detach_shmem: the result of shmdt.
int detach_shmem(void* p);
// destroy_shmem: marks the segment for removal; 0 also when there is none, else ERR_SHMCTL.
int destroy_shmem(int key);
// print_shmem_info: one line about the segment on standard error; 0 or ERR_SHMGET.
int print_shmem_info(int key);

// File-backed form: a file mapped shared by both processes. Every failure returns ERR_SHMGET,
// prints nothing and leaves *pp null.
// create_shmem_mmap: creates the file (0660) if missing, extends it to `size` bytes if shorter
// (a longer file keeps its size) and maps its first `size` bytes.
int create_shmem_mmap(const char* path, size_t size, void** pp);
// attach_shmem_mmap: maps the whole of an existing, non-empty file; never creates it.
int attach_shmem_mmap(const char* path, void** pp);
// detach_shmem_mmap: the result of munmap.
int detach_shmem_mmap(void* p, size_t size);
// destroy_shmem_mmap: does nothing and returns 0; the file is left to whoever created it.
int destroy_shmem_mmap(int key);

// Size in bytes of the System V segment for `key`, or of the file at `path`; -1 if there is
// none. An attacher checks it before it touches a block that may be smaller than SHARED_AREA.
long shmem_size(int key);
long shmem_mmap_size(const char* path);

}  // namespace korvi
