// The installed applications through GIO, from desktop entries written to a
// private pair of data folders (the user's and the system's), and the
// trimming of the names they give.
#include "platform/linux/gio_app_catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelo::platform {
namespace {

namespace fs = std::filesystem;

void entry(const fs::path& dir, const std::string& id, const std::string& body) {
    fs::create_directories(dir / "applications");
    std::ofstream(dir / "applications" / (id + ".desktop")) << "[Desktop Entry]\nType=Application\n" << body;
}

TEST(GioAppCatalogTest, TheUsersEntriesWinHiddenOnesAreLeftOutAndNamesAreTrimmed) {
    const fs::path root = fs::temp_directory_path() / ("kelo-apps-" + std::to_string(getpid()));
    fs::remove_all(root);
    const fs::path user = root / "user", system = root / "system";
    // GIO lists only entries whose program it can find: these use programs every system has.
    entry(system, "org.example.Editor", "Name=Editor\nExec=env %U\n");
    entry(system, "org.example.Gone", "Name=Gone\nExec=kelo-no-such-program\n");
    entry(system, "org.example.Hidden", "Name=Hidden\nExec=hidden\nNoDisplay=true\n");
    entry(system, "org.example.Meet", "Name=\u200e Meet \u200f\nExec=true --new\n");
    entry(system, "org.example.Dup", "Name=System Copy\nExec=sh\n");
    entry(user, "org.example.Dup", "Name=User Copy\nExec=sh\n");
    // GIO reads the folders once per process: set them before its first use.
    setenv("XDG_DATA_HOME", user.c_str(), 1);
    setenv("XDG_DATA_DIRS", system.c_str(), 1);

    auto apps = GioAppCatalog().installed();
    auto find = [&](const std::string& id) -> const DesktopApp* {
        auto it = std::find_if(apps.begin(), apps.end(), [&](const DesktopApp& a) { return a.id == id; });
        return it == apps.end() ? nullptr : &*it;
    };
    ASSERT_NE(find("org.example.Editor"), nullptr);
    EXPECT_EQ(find("org.example.Editor")->name, "Editor");
    EXPECT_EQ(fs::path(find("org.example.Editor")->executable).filename(), "env");
    EXPECT_EQ(find("org.example.Hidden"), nullptr);
    EXPECT_EQ(find("org.example.Gone"), nullptr);
    ASSERT_NE(find("org.example.Meet"), nullptr);
    EXPECT_EQ(find("org.example.Meet")->name, "Meet");
    EXPECT_EQ(fs::path(find("org.example.Meet")->executable).filename(), "true");
    ASSERT_NE(find("org.example.Dup"), nullptr);
    EXPECT_EQ(find("org.example.Dup")->name, "User Copy");
    EXPECT_EQ(std::count_if(apps.begin(), apps.end(),
                            [](const DesktopApp& a) { return a.id == "org.example.Dup"; }),
              1);
    fs::remove_all(root);
}

TEST(TrimAppNameTest, SpacesControlsAndDirectionMarksGoFromBothEnds) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"  Zoom  ", "Zoom"},
        {"\t\n\x01Meet\x7f", "Meet"},
        {"\u200e\u202aTeams\u202c\u200f", "Teams"},
        {"\u2066\u3000\u00a0Voice Chat\u2069", "Voice Chat"},
        {"A \u200e B", "A \u200e B"},  // inside the name nothing is touched
        {" \u200e \u2069 ", ""},
        {"\xff Broken", "\xff Broken"},  // an invalid byte is kept
    };
    for (const Row& r : rows) EXPECT_EQ(trim_app_name(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace kelo::platform
