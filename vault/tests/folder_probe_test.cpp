// The probes a picked library folder is judged by: the mount table, drives
// that are not connected, network mounts and what counts as an empty folder.
#include <fstream>

#include "support/vault_fixture.h"
#include "vault/paths.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

// A mountinfo as a desktop with a USB drive, a NAS share and a few FUSE
// clients of remote storage shows it.
constexpr std::string_view kMountinfo =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "25 22 0:5 / /proc rw,nosuid - proc proc rw\n"
    "31 22 8:17 / /media/ann/USB\\040Stick rw,nosuid shared:20 - vfat /dev/sdb1 rw,uid=1000\n"
    "32 22 8:33 / /run/media/ann/Backup rw shared:21 master:3 - exfat /dev/sdc1 rw\n"
    "40 22 0:50 / /mnt/nas rw - nfs4 nas:/export rw,vers=4.2\n"
    "41 22 0:51 / /mnt/office rw - cifs //srv/office rw\n"
    "42 22 0:52 / /home/ann/remote rw,nosuid,nodev - fuse.sshfs ann@host: rw\n"
    "43 22 0:53 / /home/ann/cloud rw,nosuid,nodev - fuse.rclone drive: rw\n"
    "44 22 0:54 / /run/user/1000/gvfs rw,nosuid,nodev - fuse.gvfsd-fuse gvfsd-fuse rw\n"
    "45 22 0:55 / /srv/bucket rw - fuse.s3fs s3fs rw\n"
    "46 22 0:56 / /home/ann/vault rw - fuse.gocryptfs /home/ann/.vault rw\n"
    "47 40 8:49 / /mnt/nas/local rw - ext4 /dev/sdd1 rw\n"
    "not a mount line\n"
    "48 22 0:57 / relative rw - tmpfs tmpfs rw\n"
    "49 22 0:58 / /mnt/later rw - nfs4 first:/ rw\n"
    "50 22 0:59 / /mnt/later rw - ext4 /dev/sde1 rw";

TEST(MountTable, ReadsPointsAndTypesOfEveryWellFormedLine) {
    const std::vector<Mount> mounts = parse_mountinfo(kMountinfo);
    ASSERT_EQ(mounts.size(), 14u);
    EXPECT_EQ(mounts[0], (Mount{"/", "ext4"}));
    EXPECT_EQ(mounts[2], (Mount{"/media/ann/USB Stick", "vfat"}));    // the escaped space decoded
    EXPECT_EQ(mounts[3], (Mount{"/run/media/ann/Backup", "exfat"}));  // optional fields skipped
    EXPECT_EQ(mounts[6], (Mount{"/home/ann/remote", "fuse.sshfs"}));
    EXPECT_EQ(mounts.back(), (Mount{"/mnt/later", "ext4"}));
    EXPECT_TRUE(parse_mountinfo("").empty());
    EXPECT_TRUE(parse_mountinfo("1 2 3:4 / /x rw shared:1\n").empty());  // no separator, no type
    // This process's own table holds at least the root file system.
    const std::vector<Mount> own = current_mounts();
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [](const Mount& m) { return m.point == "/"; }));
}

TEST(MountTable, NetworkMeansTheMountHoldingThePathIsRemote) {
    const std::vector<Mount> mounts = parse_mountinfo(kMountinfo);
    const struct {
        const char* path;
        bool network;
    } rows[] = {
        {"/mnt/nas", true},
        {"/mnt/nas/music/kelo", true},
        {"/mnt/nas/local/kelo", false},  // a local drive mounted inside the share
        {"/mnt/office/kelo", true},
        {"/home/ann/remote/kelo", true},
        {"/home/ann/cloud", true},
        {"/run/user/1000/gvfs/smb-share:server=nas,share=music", true},
        {"/srv/bucket/x", true},
        {"/home/ann/vault/kelo", false},  // a local encrypted folder
        {"/home/ann/remoteness", false},  // a name that only starts like a mount point
        {"/media/ann/USB Stick/kelo", false},
        {"/mnt/later/kelo", false},  // the later mount covers the earlier one
        {"/home/ann/Music", false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_network_volume(row.path, mounts), row.network) << row.path;
    // Without a table only the file system's own type speaks.
    TempDir dir;
    EXPECT_FALSE(is_network_volume(dir.path(), {}));
    EXPECT_FALSE(is_network_volume(dir.path()));
}

TEST(MountTable, RemovableDrivesAreConnectedWhenTheirFolderIsAMountPoint) {
    // A removable drives' root laid out in a temporary folder; which of its
    // folders are mount points comes from the table.
    TempDir dir;
    const fs::path media = dir.path() / "media";
    const fs::path run_media = dir.path() / "run" / "media";
    for (const fs::path& p : {media / "Stick", media / "Gone", media / "ann" / "Disk", media / "ann" / "Left",
                              run_media / "ann" / "Backup", run_media / "ann" / "Left"})
        fs::create_directories(p / "kelo");
    const std::vector<Mount> mounts = {
        {media / "Stick", "vfat"}, {media / "ann" / "Disk", "ext4"}, {run_media / "ann" / "Backup", "exfat"}};
    const fs::path roots[] = {media, run_media};
    const struct {
        fs::path path;
        bool mounted;
    } rows[] = {
        {media / "Stick" / "kelo", true},               // /media/<name>
        {media / "ann" / "Disk" / "kelo", true},        // /media/<user>/<name>
        {run_media / "ann" / "Backup" / "kelo", true},  // /run/media/<user>/<name>
        {run_media / "ann" / "Backup" / "new", true},   // a folder still to be made on the drive
        {media / "Gone" / "kelo", false},               // a mount point left behind
        {media / "ann" / "Left" / "kelo", false},
        {run_media / "ann" / "Left", false},
        {run_media / "ann" / "Missing" / "kelo", false},  // the drive's folder is gone
        {media / "Nobody", false},
        {media, true},  // the root itself is no drive
        {dir.path() / "elsewhere", true},
        {dir.path() / "mediaX" / "Stick", true},  // whole components only
    };
    for (const auto& row : rows) EXPECT_EQ(volume_mounted(row.path, roots, mounts), row.mounted) << row.path;
    // A folder on another device than its parent is a mount point too,
    // whatever the table says: /proc is one below /.
    const fs::path system_root[] = {"/"};
    EXPECT_TRUE(volume_mounted("/proc/self", system_root));
    // A root that does not exist holds no drive.
    const fs::path missing_root[] = {dir.path() / "none"};
    EXPECT_FALSE(volume_mounted(dir.path() / "none" / "Stick", missing_root, mounts));
}

TEST(MountTable, ADrivePutAwayFromItsDeclaredMountPointIsNotMounted) {
    const std::vector<fs::path> declared = parse_fstab(
        "# /etc/fstab: static file system information.\n"
        "UUID=1111 /               ext4    errors=remount-ro 0 1\n"
        "UUID=2222 none            swap    sw              0 0\n"
        "UUID=3333 /mnt/data       ext4    defaults,nofail 0 2\n"
        "\tUUID=4444\t/srv/My\\040Archive\tbtrfs\tnoauto\t0 0\n"
        "nas:/export /mnt/nas nfs4 defaults 0 0   # the office share\n"
        "too short\n");
    EXPECT_EQ(declared, (std::vector<fs::path>{"/", "/mnt/data", "/srv/My Archive", "/mnt/nas"}));
    EXPECT_TRUE(parse_fstab("").empty());

    // The NAS is mounted; the data drive and the archive are away.
    const std::vector<Mount> mounts = parse_mountinfo(kMountinfo);
    const struct {
        const char* path;
        bool absent;
    } rows[] = {
        {"/mnt/data", true},                // the bare mount point itself
        {"/mnt/data/Library/kelo", true},   // below it
        {"/srv/My Archive/kelo", true},     // a declared point with a space
        {"/mnt/nas/kelo", false},           // declared and mounted
        {"/mnt/database/kelo", false},      // a whole-component prefix only
        {"/home/ann/Library/kelo", false},  // below "/" alone
    };
    for (const auto& row : rows)
        EXPECT_EQ(declared_mount_absent(row.path, declared, mounts), row.absent) << row.path;
    // Without a table that names its point, a path counts as mounted.
    EXPECT_FALSE(declared_mount_absent("/mnt/data/kelo", {}, mounts));
}

TEST(FolderInspection, WhatAFreshDriveOrAFileManagerLeavesCountsAsEmpty) {
    TempDir dir;
    using K = FolderInspection::Kind;
    const struct {
        std::vector<std::string> entries;
        FolderInspection want;
    } rows[] = {
        {{"lost+found/"}, {K::Empty, false, 0}},
        {{".Trash-1000/", "lost+found/", ".directory", ".DS_Store", ".kelo-write-test"},
         {K::Empty, false, 0}},
        {{".Trash-0/"}, {K::Empty, false, 0}},
        {{".Trash-/"}, {K::Unusable, false, 1}},
        {{".Trash-1000x/"}, {K::Unusable, false, 1}},
        {{".Trash/"}, {K::Unusable, false, 1}},
        {{"lost+found/", "notes.txt"}, {K::Unusable, false, 1}},
        {{".directory", "kelo/vault.sqlite3"}, {K::Library, true, 0}},
    };
    int n = 0;
    for (const auto& row : rows) {
        const fs::path folder = dir.path() / std::to_string(n++);
        fs::create_directories(folder);
        for (const std::string& entry : row.entries) {
            if (entry.ends_with('/')) {
                fs::create_directories(folder / entry);
            } else {
                fs::create_directories((folder / entry).parent_path());
                std::ofstream(folder / entry) << "x";
            }
        }
        EXPECT_EQ(inspect_folder(folder), row.want) << folder << " " << row.entries.front();
    }
}

}  // namespace
}  // namespace kelo::vault::testing
