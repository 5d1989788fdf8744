// Zip archive front end: pack files into a new archive, unpack an archive into a directory, list
// the regular files of a directory that fit a simple pattern, extract one member into memory.
// Unpacking never writes outside its target directory nor more than it may take: a hostile archive
// is refused before anything is written. REQUIRES: one thread at a time (g_ucSort is process-wide).
#pragma once

#include <string>
#include <vector>

constexpr int ZIP_UNPACK = 0;
constexpr int ZIP_PACK = 1;  // every other mode value unpacks

// Sort flags of korvi_filelist, combinable.
constexpr unsigned char FILELIST_ASCENDING = 0x01;
constexpr unsigned char FILELIST_DESCENDING = 0x02;
constexpr unsigned char FILELIST_BY_TIME = 0x10;
constexpr unsigned char FILELIST_BY_NAME = 0x20;

// Sort flags of the latest korvi_filelist call; StringVectorSort orders by them. Both names,
// prefix and CamelCase included, are the system's own and stay.
extern unsigned char g_ucSort;

// Packing (mode ZIP_PACK): deletes any file of the archive's name, then builds a new archive
// holding each listed regular file (symbolic links followed) under its base name, deflated at the
// best compression (stored where that doesn't shrink it), with its permission bits, modification
// time and (for a name of UTF-8 beyond ASCII) the UTF-8 flag; zip64 records wherever a size, an
// offset or the member count needs them; the archive is on the disk (fsync) when the call returns.
// Directories, other special files and the old archive itself in the list are passed over; an empty
// list gives a valid empty archive. A listed name that can't be read (missing, a dangling link,
// unreadable) is skipped after a line on standard error. Two names with the same base name or a
// write failure fail the call, and then no archive is left under the name.
//
// Unpacking (any other mode): korvi_unzip into the current directory, or into list[0] when the
// list has exactly one entry, with the default options. A list of more than one entry fails
// without writing.
//
// Returns 0 on success; 2 when the archive to unpack does not exist (nothing is created); a
// negative ERR_* code for every other failure, after one line on standard error naming it.
// Members written before a failure during extraction stay in place. `list` may be null.
int korvi_zip(int mode, const std::string& archive, const std::vector<std::string>* list);

// The list form with a list of one entry.
int korvi_zip(int mode, const std::string& archive, const std::string& name);

struct ZIP_UNPACK_OPTIONS {
    // Bytes the target directory may hold in all, what is there already included; 0 for no
    // bound but the free space of its file system, which always bounds the unpacking too.
    double disk_bound = 0;
    // Names directly below the target that no member replaces: such members are skipped
    // after a line on standard error.
    std::vector<std::string> protected_names;
};

// Extracts every member, keeping the archive's directory structure (backslashes of archives
// made on DOS or Windows count as separators), below `target` (the current directory when
// empty; created if missing). Existing files of the same names are replaced (a file, a symbolic
// link or a hard link there is replaced, never written through). Stored permission bits
// (without set-id and sticky bits, under the umask) and modification times are kept, of
// directories too (set after their contents). Zip64 archives and members are read.
// Refused before anything is written, as a failure: a member with an absolute path, a ".."
// component or a NUL byte in its name, a symbolic link member whose target is absolute or
// leaves the target directory, a member below a symbolic link member, an encrypted member, a
// member compressed other than stored or deflated, members whose data overlap (or two entries
// for the same data), and an archive whose declared sizes exceed what the target may still
// take (free space; the disk bound less what the target holds). A symbolic link already present
// in the target where a member needs a directory is never followed: the member fails. A member
// whose data fails its CRC, holds more or fewer bytes than stored, or would write past what the
// target may take fails, and leaves no file of it. Returns as korvi_zip.
int korvi_unzip(const std::string& archive, const std::string& target,
                const ZIP_UNPACK_OPTIONS& options);

// The list form with a list of one entry; a null `name` means no list.
int korvi_zip(int mode, const char* archive, const char* name);

// Appends to *out, as dir + separator + name, each regular file of `dir` (symbolic links and
// names beginning with "." excluded) whose name fits `spec`, then sorts all of *out (earlier
// entries included, not stable) when it holds two or more entries. `spec` is up to any number
// of parts separated by "|": the name fits when the first part occurs in it and each further
// part occurs at or after one character past where the previous one was found; an empty part,
// "*" and "*.*" fit every name. A backslash in `dir` counts as a separator. Empties *out first
// when `clear`. Sets g_ucSort. A directory that can't be opened yields no names. Returns false
// only when `out` is null.
bool korvi_filelist(std::string dir, std::string spec, std::vector<std::string>* out,
                    unsigned char sort_flags = FILELIST_BY_NAME | FILELIST_ASCENDING,
                    bool clear = true);

// True when a sorts before b under g_ucSort: by name (byte-wise; FILELIST_ASCENDING, else
// FILELIST_DESCENDING, else no name order) when FILELIST_BY_NAME is set, and for equal names
// or no name order by modification time in whole seconds when FILELIST_BY_TIME is set
// (ascending with FILELIST_ASCENDING, else newest first; a file whose status can't be read
// sorts after every other). A strict weak ordering for every flag value while the files'
// times stay put.
bool StringVectorSort(const std::string& a, const std::string& b);

// Extracts the member named exactly `member` of `archive` into `out`, every byte (NULs
// included). Returns 1 on success; 0 when the archive or member can't be opened or read, and
// then `out` is left unchanged. The name and the nonzero-on-success result are the system's
// own (an interface older than the rest of this file), unlike korvi_zip's 0 or ERR_* code.
int korvi_UnzipToMemory(const char* archive, const char* member, std::string& out);

// Removes the temporary member files that an unpacking killed midway left in `dir` and its
// subdirectories (those of processes that no longer run); links are not followed. Returns how
// many were removed.
int korvi_zip_remove_leftovers(const std::string& dir);
