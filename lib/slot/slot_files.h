// The files that the client, the runtime and the wrapper share in a slot directory. Their names
// are fixed by the system: each side finds the others' files by these names alone.
#pragma once

namespace korvi {

constexpr const char* INIT_DATA_FILE = "init_data.xml";          // the client's init data
constexpr const char* LOCK_FILE = "korvi_lockfile";              // one application per slot
constexpr const char* MMAP_FILE = "korvi_mmap_file";             // the shared area as a file
constexpr const char* FINISH_CALLED_FILE = "korvi_finish_called";
constexpr const char* TEMPORARY_EXIT_FILE = "korvi_temporary_exit";
constexpr const char* STDERR_FILE = "stderr.txt";                // the application's log

}  // namespace korvi
