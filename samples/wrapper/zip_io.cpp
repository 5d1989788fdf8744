// Input archives, the initial file list and the output archive.
#include "samples/wrapper/zip_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/korvi_zip.h"
#include "lib/os/checked_write.h"
#include "korvi/init_data.h"
#include "lib/os/file_system.h"
#include "korvi/logical_names.h"
#include "lib/base/string_utils.h"
#include "lib/slot/slot_files.h"
#include "samples/wrapper/job_file.h"
#include "samples/wrapper/wrapper_log.h"

using namespace korvi;

namespace {

const char* const INITIAL_FILE_LIST = "initial_file_list";
const char* const INITIAL_FILE_LIST_TEMP = "initial_file_list_temp";
const char* const TEMP_ZIP = "temp.zip";

// Whether stderr.txt was in the slot before the wrapper opened its log there.
bool stderr_was_there = true;

// The wrapper's and the runtime's own files in the slot, which are live while the inputs are
// unpacked: an input member of one of these names would replace the job's log, lock, shared
// area, checkpoint or the client's init data.
const std::vector<std::string>& live_files() {
    static const std::vector<std::string> names = {
        STDERR_FILE,       LOCK_FILE,          MMAP_FILE,     "wrapper_checkpoint.txt",
        INITIAL_FILE_LIST, FINISH_CALLED_FILE, INIT_DATA_FILE};
    return names;
}

// The slot's disk bound from the init data, 0 when there is none (standalone, or no such
// element): then only the file system's free space bounds the unpacking.
double slot_disk_bound() {
    FILE* f = fopen(INIT_DATA_FILE, "re");
    if (!f) return 0;
    APP_INIT_DATA aid;
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    if (retval) {
        wrapper_logf("can't read init_data.xml for its disk bound: %d", retval);
    }
    return aid.rsc_disk_bound;
}

// Flushes the slot's file system: one commit for every unpacked file, where a flush per file
// costs a journal commit each.
int sync_slot_file_system() {
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = syncfs(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

// Every entry of the current directory except "." and "..", in listing order.
int list_slot_directory(std::vector<std::string>& names) {
    DIR* d = dir_open(".");
    if (!d) {
        wrapper_logf("can't list the slot directory: %s", strerror(errno));
        return 1;
    }
    char name[1024];
    while (dir_scan(name, d, sizeof(name)) == 0) names.push_back(name);
    dir_close(d);
    return 0;
}


}  // namespace

bool in_vector(const std::string& name, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        if (n == name) return true;
    }
    return false;
}

void note_slot_before_start() { stderr_was_there = korvi_file_exists(STDERR_FILE); }

int do_unzip_inputs(const JOB& job) {
    ZIP_UNPACK_OPTIONS options;
    bool options_read = false;
    for (const std::string& logical : job.unzip_filenames) {
        if (!korvi_file_exists(logical.c_str())) continue;
        if (!options_read) {
            // An archive still here was not unpacked to the end: a start killed during it may
            // have left a member's temporary file behind.
            if (int n = korvi_zip_remove_leftovers(".")) {
                wrapper_logf("wrapper: removed %d file(s) left by an interrupted unpacking", n);
            }
            options.disk_bound = slot_disk_bound();
            options.protected_names = live_files();
            options_read = true;
        }
        std::string path;
        korvi_resolve_filename_s(logical.c_str(), path);
        int retval = korvi_unzip(path, "", options);
        if (retval) {
            wrapper_logf("korvi_unzip() error: %d", retval);
            return retval;
        }
        // The archive is the only copy of the inputs until the unpacked files reach the disk:
        // deleting it first could leave the slot with neither after a power cut.
        if (sync_slot_file_system()) {
            wrapper_logf("can't sync the unpacked input files: %s", strerror(errno));
        }
        retval = korvi_delete_file(logical.c_str());
        if (retval) wrapper_logf("korvi_delete_file() error: %d", retval);
    }
    return 0;
}

int get_initial_file_list() {
    std::vector<std::string> names;
    if (list_slot_directory(names)) return 1;
    // The list is of what the slot held before the wrapper started: a log it opened itself
    // is output like any other file.
    if (!stderr_was_there) {
        names.erase(std::remove(names.begin(), names.end(), STDERR_FILE), names.end());
    }
    std::string text;
    for (const std::string& n : names) text += n + "\n";
    // On disk before it is put in place: a list lost to a power cut would make every file of
    // the slot count as output.
    const int err = write_file_synced(INITIAL_FILE_LIST_TEMP, text.data(), text.size());
    if (err) {
        wrapper_logf("can't write %s: %s", INITIAL_FILE_LIST_TEMP, strerror(err));
        unlink(INITIAL_FILE_LIST_TEMP);
        return 1;
    }
    int retval = korvi_rename(INITIAL_FILE_LIST_TEMP, INITIAL_FILE_LIST);
    if (retval) {
        wrapper_logf("korvi_rename() error: %d", retval);
        return 1;
    }
    return 0;
}

void read_initial_file_list(std::vector<std::string>& names) {
    FILE* f = fopen(INITIAL_FILE_LIST, "r");
    if (!f) return;
    // Lines are read whole: a name is never split into two entries.
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) >= 0) {
        std::string name = line;
        strip_whitespace(name);
        names.push_back(name);
    }
    free(line);
    fclose(f);
}

int get_zip_inputs(const JOB& job, std::vector<std::string>& names) {
    std::vector<std::string> initial;
    read_initial_file_list(initial);
    std::vector<std::string> entries;
    if (list_slot_directory(entries)) return 1;
    for (const std::string& name : entries) {
        if (in_vector(name, initial)) continue;
        // A stale temp.zip of an interrupted run is replaced, never packed into itself.
        if (name == TEMP_ZIP) continue;
        for (tag_regexp* re : job.zip_patterns) {
            regmatch match[1];
            if (re_exec_w(re, name.c_str(), 1, match) == 1) {
                names.push_back(name);
                break;
            }
        }
    }
    return 0;
}

int do_zip_outputs(const JOB& job) {
    if (job.zip_filename.empty()) return 0;
    if (korvi_file_exists(job.zip_filename.c_str())) return 0;
    std::vector<std::string> names;
    if (get_zip_inputs(job, names)) return 1;
    int retval = korvi_zip(ZIP_PACK, TEMP_ZIP, &names);
    if (retval) {
        wrapper_logf("korvi_zip() failed: %d", retval);
        return 1;
    }
    std::string path;
    korvi_resolve_filename_s(job.zip_filename.c_str(), path);
    retval = korvi_rename(TEMP_ZIP, path.c_str());
    if (retval) {
        wrapper_logf("failed to rename temp.zip: %d", retval);
        return 1;
    }
    return 0;
}
