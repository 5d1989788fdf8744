/*
 * Passes text messages between two processes through shared memory, and creates, attaches,
 * measures and removes that memory. A sender fills a channel's text and then raises its flag; the
 * receiver copies the text and then lowers the flag, which frees the channel for the next message.
 * The memory comes either from a System V segment found by key or from a file mapped by path, and
 * the two families are not interchangeable: a block must be detached with the call of its own
 * family.
 */
#include "lib/slot/channels.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "korvi/error_codes.h"
#include "lib/xml/xml_text.h"

namespace korvi {

// The position in this table is the mode number, so the order must match the MODE_ constants in
// the header.
const char* const xml_graphics_modes[NGRAPHICS_MSGS] = {
    "<mode_unsupported/>",
    "<mode_hide_graphics/>",
    "<mode_window/>",
    "<mode_fullscreen/>",
    "<mode_blankscreen/>",
    "<reread_prefs/>",
    "<mode_quit/>",
};

namespace {

// The flag byte is the only synchronisation with the other process; the text around it is
// ordered by these two operations.
char load_flag(const char* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void store_flag(char* flag, char v) { __atomic_store_n(flag, v, __ATOMIC_RELEASE); }

void put_text(char* text, const char* msg) {
    // A null message is sent as empty text. At the longest, n is 1022 and the NUL lands in
    // text[1022], which is buf[1023], the channel's last byte.
    size_t n = msg ? strnlen(msg, MSG_CHANNEL_TEXT_MAX) : 0;
    memcpy(text, msg ? msg : "", n);
    text[n] = 0;
}

}  // namespace

bool MSG_CHANNEL::send_msg(const char* msg) {
    // The check and the later store are separate steps, so each channel needs a single writer: two
    // could both see it empty and mix their texts.
    if (load_flag(&buf[0])) return false;
    put_text(buf + 1, msg);
    store_flag(&buf[0], 1);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    put_text(buf + 1, msg);
    store_flag(&buf[0], 1);
}

bool MSG_CHANNEL::get_msg(char* msg) {
    if (!load_flag(&buf[0])) return false;
    // The other side may have left no NUL at all: bound the copy by the channel.
    size_t n = strnlen(buf + 1, MSG_CHANNEL_TEXT_MAX);
    memcpy(msg, buf + 1, n);
    msg[n] = 0;
    // Cleared last, because from this moment the writer may replace the text.
    store_flag(&buf[0], 0);
    return true;
}

bool MSG_CHANNEL::has_msg() const { return load_flag(&buf[0]) != 0; }

GRAPHICS_MSG::GRAPHICS_MSG() { memset(this, 0, sizeof(*this)); }

void APP_CLIENT_SHM::reset_msgs() { memset(area, 0, sizeof(SHARED_AREA)); }

int APP_CLIENT_SHM::decode_graphics_msg(const char* msg, GRAPHICS_MSG& m) {
    parse_str(msg, "<window_station>", m.window_station, sizeof(m.window_station));
    parse_str(msg, "<desktop>", m.desktop, sizeof(m.desktop));
    parse_str(msg, "<display>", m.display, sizeof(m.display));
    m.mode = 0;
    for (int i = 0; i < NGRAPHICS_MSGS; i++) {
        // No break, so the last match wins: a message with both <mode_window/> and <mode_quit/>
        // gives 6, not 2.
        if (strstr(msg, xml_graphics_modes[i])) m.mode = i;
    }
    return 0;
}

int create_shmem(int key, int size, unsigned gid, void** pp) {
    // Without IPC_EXCL an existing segment for the key is reused with its contents; a request
    // larger than that segment fails.
    int id = shmget(key, size, IPC_CREAT | 0660);
    if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        return ERR_SHMGET;
    }
    if (gid) {
        struct shmid_ds buf;
        // IPC_SET writes owner, group and mode together, so the current values are read first and
        // only the group is changed.
        if (shmctl(id, IPC_STAT, &buf) < 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET;
        }
        buf.shm_perm.gid = gid;
        if (shmctl(id, IPC_SET, &buf) < 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET;
        }
    }
    return attach_shmem(key, pp);
}

int attach_shmem(int key, void** pp) {
    // Size 0 and no IPC_CREAT: this finds an existing segment and never makes one.
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not as null.
    if (p == (void*)-1) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int detach_shmem(void* p) { return shmdt(p); }

int destroy_shmem(int key) {
    int id = shmget(key, 0, 0);
    // A failed lookup counts as already removed, so a repeated call returns 0.
    if (id < 0) return 0;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) < 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    // Processes still attached keep their mapping; the memory goes away after the last one
    // detaches.
    if (shmctl(id, IPC_RMID, nullptr) < 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int print_shmem_info(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) < 0) return ERR_SHMGET;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", (unsigned)key, id,
            (int)buf.shm_segsz, (int)buf.shm_nattch);
    return 0;
}

int create_shmem_mmap(const char* path, size_t size, void** pp) {
    *pp = nullptr;
    if (size == 0) return ERR_SHMGET;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return ERR_SHMGET;
    struct stat sbuf;
    if (fstat(fd, &sbuf) < 0) {
        close(fd);
        return ERR_SHMGET;
    }
    // The blocks are taken now: a sparse file on a full disk would map, and the first store
    // into a page with no block behind it would end the process with SIGBUS.
    const int err = posix_fallocate(fd, 0, (off_t)size);
    if (err) {
        close(fd);
        // posix_fallocate returns its error instead of setting errno, and close may change errno,
        // so it is stored after the close.
        errno = err;
        return ERR_SHMGET;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int attach_shmem_mmap(const char* path, void** pp) {
    *pp = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMGET;
    struct stat sbuf;
    // An empty file is refused here because a mapping of length 0 is an error.
    if (fstat(fd, &sbuf) < 0 || sbuf.st_size <= 0) {
        close(fd);
        return ERR_SHMGET;
    }
    void* p = mmap(nullptr, (size_t)sbuf.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

// `size` must be the mapped length; after attach_shmem_mmap that is the file's size at the time of
// attaching.
int detach_shmem_mmap(void* p, size_t size) { return munmap(p, size); }

int destroy_shmem_mmap(int) { return 0; }

long shmem_size(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return -1;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) < 0) return -1;
    return (long)buf.shm_segsz;
}

long shmem_mmap_size(const char* path) {
    struct stat sbuf;
    // Directories, devices and other non-regular files report -1, just like a missing path.
    if (stat(path, &sbuf) < 0 || !S_ISREG(sbuf.st_mode)) return -1;
    return (long)sbuf.st_size;
}

}  // namespace korvi
