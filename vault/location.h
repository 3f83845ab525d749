// Judging a folder the user picked as the library's new home, from what was
// found out about it beforehand: pure, so every rule can be tried on records.
#pragma once

#include <filesystem>

#include "vault/paths.h"

namespace kelo::vault {

enum class LocationProblem {
    DriveNotConnected,
    HoldsOtherFiles,
    NotFullPath,
    IsFile,
    CloudSynced,
    NetworkVolume,
    HoldsLibrary,
    NotWritable,
};

// What was found out about the picked folder.
struct FolderProbe {
    FolderInspection inspection;
    bool is_folder = false;     // exists and is a directory, links followed
    bool cloud_synced = false;  // a sync client's folder holds it
    bool network = false;       // its file system is not local
    bool same_device = false;   // on the current library folder's device
};

struct LocationChoice {
    enum class Kind { Unchanged, Move, Refused };
    Kind kind = Kind::Unchanged;
    std::filesystem::path target;                            // Move: the library's new folder
    bool rename = false;                                     // Move: on the same device
    LocationProblem problem = LocationProblem::NotFullPath;  // Refused
};

// The first rule that decides: not a full path, drive gone, a file, cloud or
// network, a library already there (unchanged when it is this one), empty
// (move into its "kelo" subfolder), else holding other files.
LocationChoice evaluate_location_choice(const std::filesystem::path& current,
                                        const std::filesystem::path& picked, const FolderProbe& probe);

}  // namespace kelo::vault
