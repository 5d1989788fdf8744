// The slot directory of a korvi-slot run: made (or made fresh) and filled from a job
// directory before the application starts.
#pragma once

#include <string>

// Makes `dir` and its missing parents, or, when `dir` is empty, a fresh directory
// "korvi-slot.XXXXXX" under $TMPDIR (or /tmp) whose path is stored in `dir`. Then copies the
// contents of `from` (unless empty) into it: files byte for byte with their permission bits,
// directories recursively, symbolic links as links. Returns true, or false with a one-line
// reason in `error` (what was made or copied so far stays).
bool prepare_slot_dir(std::string& dir, const std::string& from, std::string& error);

// Copies the tree under `src` into the existing directory `dst` as prepare_slot_dir does.
bool copy_tree(const std::string& src, const std::string& dst, std::string& error);
