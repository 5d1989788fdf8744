// The job's archives: unpacking the input archives into the slot directory, taking the list of
// names present at the first start, and packing the new output files that match the patterns.
// Every function works on the current directory (the slot) and returns 0 or nonzero after
// printing one line; the caller ends the wrapper on a nonzero result.
#pragma once

#include <string>
#include <vector>

struct JOB;

// Notes what of the slot the wrapper's own start changes (whether stderr.txt was there); to be
// called first thing in main, before the log is opened.
void note_slot_before_start();

// Unpacks each archive of job.unzip_filenames that is present in the slot, syncs the slot's
// file system and deletes the archive's slot entry. Members that would replace the wrapper's
// live files are skipped with a line; an archive that would take the slot past the init data's
// rsc_disk_bound (or the free space) is refused before anything is written. Nonzero (after
// "korvi_unzip() error: %d") when an archive can't be unpacked, including one with a member
// that would land outside the slot.
int do_unzip_inputs(const JOB& job);

// Writes initial_file_list (through initial_file_list_temp): the slot's entries but a
// stderr.txt that the wrapper's start created. Nonzero when the directory can't be
// listed or the list can't be written or put in place.
int get_initial_file_list();

// Appends the entries of initial_file_list, stripped; a missing file adds nothing.
void read_initial_file_list(std::vector<std::string>& names);

// Appends the names of the slot entries that were not there at the first start and match one of
// job.zip_patterns, in listing order. Nonzero when the directory can't be listed.
int get_zip_inputs(const JOB& job, std::vector<std::string>& names);

// Builds temp.zip from the selected files and moves it to the output archive's place; does
// nothing without an output archive or when its logical name already exists in the slot.
int do_zip_outputs(const JOB& job);

// Whether name equals an entry exactly.
bool in_vector(const std::string& name, const std::vector<std::string>& names);
