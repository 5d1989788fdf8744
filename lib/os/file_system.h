// Layer lib/os: the operating system as the rest sees it: files and directories with their
// retries and locks, the process table, suspending and killing process trees. It may use
// lib/base only; nothing here reads XML or knows of the client.
// Its names are in the namespace korvi, out of applications' way.
//
// File-system services for the slot directory: open, rename and delete with the retries that a
// file held for a moment by another process needs, copying, directories, type tests and sizes,
// and the advisory lock that lets only one instance run in a slot. Paths are NUL-terminated,
// relative to the current directory unless absolute. Results are 0 or an ERR_ code unless
// stated otherwise. Streams opened here are close-on-exec, so started programs never inherit
// them.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace korvi {

// The path of the last file that korvi_delete_file failed to delete (cut to 1023 characters).
// Not synchronised: a concurrent failure may overwrite it.
extern char korvi_failed_file[1024];

// fopen with close-on-exec set atomically. A file that is to be read ("r" in mode) and does not
// exist gives null at once. Other failures pause up to 1 s at random; only an interrupted call
// is retried, up to 5 times. Null on failure, with errno from the last attempt.
FILE* korvi_fopen(const char* path, const char* mode);

// rename, falling back to running "mv -- old new" directly (no shell), which also moves across
// file systems; where mv cannot be started, a regular file is copied and the original deleted.
// Failed attempts are retried with random pauses of up to 2 s for 5 s. 0 or ERR_RENAME.
int korvi_rename(const char* old_path, const char* new_path);

// Deletes a file or symbolic link; 0 also when nothing is there. Failures are retried with
// random pauses of up to 2 s for 5 s; then korvi_failed_file holds the path and the result is
// ERR_UNLINK (a directory always ends so).
int korvi_delete_file(const char* path);

// Copies src to dst in 64 KiB blocks and gives dst the owner, group and permission bits of src
// (failures to do so are ignored). 0, ERR_FOPEN, ERR_FREAD or ERR_FWRITE; after a read or write
// failure a partial dst stays behind.
int korvi_copy(const char* src, const char* dst);

// Truncates (or extends) the file to size bytes, the double truncated toward zero.
// 0 or ERR_TRUNCATE; a size that is negative, not a number or beyond off_t is refused with
// ERR_TRUNCATE and the file is left as it is.
int korvi_truncate(const char* path, double size);

// Creates an empty file unless the path exists; an existing file is never changed. 0 or -1.
int korvi_touch_file(const char* path);

// Creates a directory with permissions 0771 whatever the process's file-creation mask; 0 when
// it already is a directory (its permissions stay as they are). 0 or ERR_MKDIR.
// Briefly changes the process-wide mask: a file another thread creates at that moment gets none.
int korvi_mkdir(const char* path);

// Creates base/a, base/a/b, ... for every component of path that is followed by "/"; the part
// after the last "/" is a file name and is not created. 0, ERR_BUFFER_OVERFLOW when base and
// path together reach 1024 characters, or the first korvi_mkdir failure.
int korvi_make_dirs(const char* base, const char* path);

// Removes an empty directory. 0 or ERR_RMDIR.
int korvi_rmdir(const char* path);

// Deletes everything below dir and keeps dir; symbolic links are deleted, never followed.
// 0 (also when dir cannot be opened), or ERR_UNLINK from the first entry that stays.
int clean_out_dir(const char* dir);

// True when dir cannot be opened or holds no entry other than "." and "..".
bool is_dir_empty(const char* dir);

// Sum of the sizes of the regular files in dir (and, if recurse, in its real subdirectories;
// links are not followed). size is 0 on failure. 0 or ERR_OPENDIR.
int dir_size(const char* dir, double& size, bool recurse);

// Directory streams. dir_open gives null on failure; dir_close accepts null. dir_scan copies
// the next name other than "." and ".." into name (unless null, cut to len - 1 characters) and
// returns 0, or ERR_READDIR at the end. Names beginning with "." are returned.
DIR* dir_open(const char* dir);
int dir_scan(char* name, DIR* d, int len);
void dir_close(DIR* d);

// Iterates over the names of one directory, leaving out every name that begins with "."
// (hidden entries too, unlike dir_scan). Yields nothing if the directory cannot be opened; no
// rewind. (The CamelCase name is the system's own and stays.)
class DirScanner {
public:
    explicit DirScanner(const std::string& dir);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;

    // Assigns the next name and returns true, or returns false at the end.
    bool scan(std::string& name);

private:
    DIR* dirp;
};

// Type tests; all false when the path cannot be examined. "follow" and korvi_file_exists look
// at the target of a link, the others at the entry itself.
bool korvi_file_exists(const char* path);
bool korvi_file_or_symlink_exists(const char* path);  // a dangling link counts
bool is_file(const char* path);
bool is_dir(const char* path);
bool is_symlink(const char* path);
bool is_file_follow_symlinks(const char* path);
bool is_dir_follow_symlinks(const char* path);

// The size of the file (of a link's target). 0 or ERR_NOT_FOUND, size unchanged then.
int file_size(const char* path, double& size);

// Size and space free to unprivileged users of the file system holding path, in bytes.
// 0, or ERR_STATFS after a line "statvfs: <reason>" on standard error.
int get_filesystem_info(double& total, double& free_space, const char* path);

// The current directory into buf (REQUIRES: 1024 bytes). 0, or ERR_BUFFER_OVERFLOW when it is
// longer, ERR_NOT_FOUND when it is gone; buf is empty on failure.
int korvi_getcwd(char* buf);

// The current directory, "/" and rel (unless rel is empty) into buf (REQUIRES: 1024 bytes).
// 0, or the korvi_getcwd failure, or ERR_BUFFER_OVERFLOW when the result does not fit; buf is
// empty on failure rather than holding a path that names something else.
int relative_to_absolute(const char* rel, char* buf);

// Gives the file the group gid, keeping its owner; gid 0 changes nothing. 0 or ERR_CHOWN.
int korvi_chown(const char* path, gid_t gid);

// An advisory exclusive lock on one file, held against other processes (within one process a
// second FILE_LOCK on the same file does not conflict, and closing any descriptor of the file
// in this process releases the lock). Destruction closes the descriptor, releasing the lock,
// and leaves the file in place.
struct FILE_LOCK {
    int lock_fd;  // -1 while none is open
    bool locked;

    FILE_LOCK();
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Opens (creating with 0664) the file unless already open, and takes the lock without
    // waiting. 0; ERR_OPEN; or ERR_FCNTL when another process holds it, the descriptor then
    // staying open for the next attempt. Locking again when locked returns 0.
    int lock(const char* path);

    // Releases the lock, closes the descriptor and deletes the file at path. Always 0.
    int unlock(const char* path);
};

// Reads a whole file into a new malloc'ed buffer (caller frees), NUL-terminated after the bytes
// read. With max_len not 0 at most max_len bytes: the first ones, or with tail the last ones.
// 0, the file_size code, ERR_FOPEN or ERR_MALLOC; buf is untouched on failure. A short read is
// not an error. Files whose size stat reports as 0 (as in /proc) read as empty.
int read_file_malloc(const char* path, char*& buf, unsigned long max_len = 0, bool tail = false);

// read_file_malloc into s, up to the first NUL; s is empty on failure.
int read_file_string(const char* path, std::string& s, unsigned long max_len = 0,
                     bool tail = false);

// Takes the client's lock on dir/"lockfile", trying once a second until timeout seconds have
// passed. 0, with the lock held until the process ends; ERR_ALREADY_RUNNING when another
// process held it throughout; or the lock's own failure code.
int wait_client_mutex(const char* dir, double timeout);

}  // namespace korvi
