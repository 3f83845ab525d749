// Texts of the library folder's status.
#include "app/shell/state_ports.h"

namespace kelo {

// Gives the sentence that tells the user why the library's folder cannot be used and what to do
// about it. It is a plain mapping with no state, and the views point at literals, so callers may
// keep them.
std::string_view location_status_text(LocationStatus status) {
    switch (status) {
        case LocationStatus::Ready:
            // Empty means there is nothing to report.
            return "";
        case LocationStatus::DriveNotConnected:
            // The last sentence is a promise, so this status fits only when the library was left
            // untouched; FolderMissing makes the same one.
            return "Unavailable — the drive holding it isn't connected. Reconnect it, or choose another folder. A "
                   "drive that is gone for good can leave its mount point behind, and that has to be removed by "
                   "hand. Nothing was read or written.";
        case LocationStatus::HoldsOtherFiles:
            return "Unavailable — that folder already holds other files. Pick an empty folder.";
        case LocationStatus::NotFullPath:
            return "kelo needs the full path to a folder. Choose one from the folder picker.";
        case LocationStatus::IsFile:
            return "That is a file. Pick a folder for the library to live in.";
        case LocationStatus::CloudSynced:
            return "A folder that syncs to the cloud isn't safe for the library — the sync replaces files while "
                   "kelo is writing them. Pick a folder on this computer or on a drive plugged into it.";
        case LocationStatus::NetworkDrive:
            return "A network drive isn't safe for the library — file locking over a network can corrupt the "
                   "database. Pick a folder on this computer or on a drive plugged into it.";
        // Kept apart from HoldsOtherFiles so that the user learns the files found there are a
        // library worth keeping.
        case LocationStatus::HoldsAnotherLibrary:
            return "That folder already holds a kelo library. Pick an empty folder, so the one already there is "
                   "left alone.";
        case LocationStatus::NoWritePermission:
            return "kelo isn't allowed to write in that folder. Grant it access, or pick a folder you own.";
        // Here the folder itself is fine, so quitting the other kelo is enough.
        case LocationStatus::InUse:
            return "Another kelo is using this library. Quit it, or choose another folder for this one; nothing "
                   "is stored here until then.";
        case LocationStatus::FolderMissing:
            return "Unavailable — the library's folder is gone: it was moved, renamed or deleted. Put it back, "
                   "or choose another folder. Nothing was read or written.";
        case LocationStatus::DiskFull:
            return "The drive holding the library is full. Free some space on it, or choose another folder.";
        case LocationStatus::ReadOnly:
            return "The drive holding the library can only be read. Make it writable, or choose another folder.";
    }
    // Reached only by a value without a case. The answer equals Ready's, so a new status needs its
    // own text above to be noticed.
    return "";
}

}  // namespace kelo
