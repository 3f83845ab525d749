// An advisory whole-file lock (flock) held for as long as its owner lives:
// the one-kelo locks of the data folder and of the library are made of it.
// The descriptor is closed on exec, so a program that restarts itself in
// place hands the lock on to its new image instead of keeping it from it.
#pragma once

#include <filesystem>

#include "core/util/error.h"

namespace kelo {

// Holds the lock until destroyed; an empty one holds nothing.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Takes the lock on the file at `path` without waiting, creating the file
// (0600) but not its folder; a link at the path is not followed. The holder
// writes its process id into the file. A refusal is
//   busy       another process holds it ("held by process <pid>");
//   not_found  the folder meant to hold the lock file does not exist;
//   io         it could not be taken otherwise (the call and path, and why).
Result<FileLock> try_lock_file(const std::filesystem::path& path);

}  // namespace kelo
