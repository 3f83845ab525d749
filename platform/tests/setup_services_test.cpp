// The setup's desktop services: the microphone answer over the sound
// system (in memory and the test services' PulseAudio server), the
// desktop's settings programs started without a shell, and the scripted
// file dialogs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fake/fake_audio_devices.h"
#include "platform/fake/fake_setup_services.h"
#include "platform/linux/desktop_settings.h"
#include "platform/linux/pulse_audio_devices.h"
#include "platform/microphone_access.h"
#include "platform/tests/support/pulse_server.h"
#include "platform/tests/support/wait_until.h"

namespace kelo::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FakeFileChooser, EveryKindOfDialogTakesTheNextScriptedAnswerAndIsRecorded) {
    // One queue serves all three kinds of dialog, so the answers below are used in the order
    // scripted, whichever kind asks.
    FakeFileChooser chooser;
    chooser.script(std::optional<std::string>("file:///srv/a.gguf"));
    chooser.script(fail(ErrorKind::unavailable, "no dialog"));
    chooser.script(std::optional<std::string>("file:///srv/out.wav"));
    EXPECT_EQ(chooser.choose_file("Model"), FileChooser::Choice("file:///srv/a.gguf"));
    // A scripted failure comes back as the error of the Choice, distinct from a dialog that ends
    // without a file.
    EXPECT_EQ(chooser.choose_folder("Folder"),
              FileChooser::Choice(fail(ErrorKind::unavailable, "no dialog")));
    const SaveFileRequest save{
        .suggested_name = "Team sync", .filter_name = "WAV audio", .extensions = {"wav"}};
    EXPECT_EQ(chooser.save_file(save), FileChooser::Choice("file:///srv/out.wav"));
    // The three scripted answers are used up. An empty queue gives a successful Choice that holds
    // no file.
    EXPECT_EQ(chooser.choose_folder("Again"), FileChooser::Choice(std::nullopt));
    using Kind = FakeFileChooser::Kind;
    EXPECT_EQ(chooser.shown(),
              (std::vector<FakeFileChooser::Shown>{{Kind::open_file, {.title = "Model"}},
                                                   {Kind::pick_folder, {.title = "Folder"}},
                                                   {Kind::save_file, save},
                                                   {Kind::pick_folder, {.title = "Again"}}}));
    // The save request sets no title, so its entry is an empty string and the list still lines up
    // with shown().
    EXPECT_EQ(chooser.titles(), (std::vector<std::string>{"Model", "Folder", "", "Again"}));
}

TEST(MicrophoneAccess, TheSoundServerDecidesAndAGrantIsKept) {
    auto devices = std::make_shared<FakeAudioDevices>();
    SoundServerMicrophoneAccess access(devices);
    // No input at all: nothing to decide yet.
    EXPECT_EQ(access.authorization_status(), MicrophoneAuthorization::not_determined);

    const AudioDeviceId mic = devices->add_device(fake_microphone("Desk Mic"));
    devices->set_default_input(mic);
    // A device now exists, but its config cannot be read. Losing the server says nothing about
    // permission, so the answer stays undecided and does not become denied.
    devices->fail_next(FakeOp::default_input_config, Error(ErrorKind::unavailable, "the server went away"));
    EXPECT_EQ(access.authorization_status(), MicrophoneAuthorization::not_determined);

    // The 2 makes the next two builds fail: the status query below uses up the first and
    // request_access the second. A change in how often either one probes would shift the results
    // that follow.
    devices->fail_next(FakeOp::build_input_stream, Error(ErrorKind::permission_denied, "Access denied"), 2);
    EXPECT_EQ(access.authorization_status(), MicrophoneAuthorization::denied);
    access.request_access();  // asks again: still refused
    // Refused builds are not counted as built.
    EXPECT_EQ(devices->streams_built(mic), 0u);

    // The scripted failures are spent, so this probe succeeds. A denial is therefore not kept:
    // each query after one tries again, unlike after a grant.
    EXPECT_EQ(access.authorization_status(), MicrophoneAuthorization::authorized);
    EXPECT_EQ(devices->streams_built(mic), 1u);
    EXPECT_EQ(devices->open_streams(mic), 0u);     // the probe's stream is released
    EXPECT_EQ(devices->playing_streams(mic), 0u);  // and never started
    EXPECT_EQ(access.authorization_status(), MicrophoneAuthorization::authorized);
    EXPECT_EQ(devices->streams_built(mic), 1u);  // the grant is not asked again

    // A missing device layer is accepted and reads like a system without inputs.
    EXPECT_EQ(SoundServerMicrophoneAccess(nullptr).authorization_status(),
              MicrophoneAuthorization::not_determined);
}

TEST(MicrophoneAccess, WordsAndCodes) {
    EXPECT_EQ(authorization_word(MicrophoneAuthorization::not_determined), "not_determined");
    EXPECT_EQ(authorization_word(MicrophoneAuthorization::restricted), "restricted");
    EXPECT_EQ(authorization_word(MicrophoneAuthorization::denied), "denied");
    // The word for authorized is "granted", unlike the other three, which match their enumerator
    // names.
    EXPECT_EQ(authorization_word(MicrophoneAuthorization::authorized), "granted");
    // The enumerator values are the codes, so reordering the enum would change what a code means.
    for (unsigned code : {0u, 1u, 2u, 3u})
        EXPECT_EQ(static_cast<unsigned>(authorization_from_code(code)), code);
    // Codes past the last enumerator fall back to not_determined, so an unknown value cannot read
    // as a grant.
    for (unsigned code : {4u, 17u, 255u})
        EXPECT_EQ(authorization_from_code(code), MicrophoneAuthorization::not_determined);
}

TEST(MicrophoneAccess, TheTestServerGrantsItsMicrophone) {
    auto& server = testing::PulseTestServer::get();
    ASSERT_TRUE(server.ok()) << server.problem();
    SoundServerMicrophoneAccess access(
        std::make_shared<PulseAudioDevices>(PulseAudioOptions{server.address(), 3000ms, "kelo-test"}));
    EXPECT_EQ(access.authorization_status(), MicrophoneAuthorization::authorized);
    // A server that is not there: nothing to decide.
    SoundServerMicrophoneAccess nowhere(std::make_shared<PulseAudioDevices>(
        PulseAudioOptions{"unix:/nonexistent/kelo/pulse/native", 1000ms, "kelo-test"}));
    // Reported the same way as having no input, not as a denial.
    EXPECT_EQ(nowhere.authorization_status(), MicrophoneAuthorization::not_determined);
}

TEST(DesktopSettings, PaneNamesAreAFixedList) {
    EXPECT_EQ(settings_pane_named("microphone"), SettingsPane::microphone);
    EXPECT_EQ(settings_pane_named("system_audio"), SettingsPane::system_audio);
    // Matching is exact: letter case, a trailing space or any added text makes the name unknown.
    for (const char* other : {"", "Microphone", "camera", "microphone ", "system_audio;reboot"})
        EXPECT_EQ(settings_pane_named(other), std::nullopt) << other;
}

TEST(DesktopSettings, EachDesktopGetsItsOwnProgramAndTheVolumeControlLast) {
    using Lines = std::vector<std::vector<std::string>>;
    // The order is the order of preference, since open starts the first program it finds. For
    // pavucontrol the pane picks the tab: 4 for the microphone, 3 for system audio.
    EXPECT_EQ(settings_commands(SettingsPane::microphone, "ubuntu:GNOME"),
              (Lines{{"gnome-control-center", "sound"}, {"pavucontrol", "--tab=4"}}));
    // KDE has two program names to try before the volume control, both with the same module
    // argument.
    EXPECT_EQ(settings_commands(SettingsPane::system_audio, "KDE"),
              (Lines{{"systemsettings", "kcm_pulseaudio"},
                     {"systemsettings5", "kcm_pulseaudio"},
                     {"pavucontrol", "--tab=3"}}));
    EXPECT_EQ(settings_commands(SettingsPane::microphone, "XFCE"), (Lines{{"pavucontrol", "--tab=4"}}));
    // An unknown or empty desktop name still gets the volume control, so the list is not empty.
    EXPECT_EQ(settings_commands(SettingsPane::microphone, ""), (Lines{{"pavucontrol", "--tab=4"}}));
    // Names are whole ":"-separated entries.
    EXPECT_EQ(settings_commands(SettingsPane::microphone, "NOTGNOME"), (Lines{{"pavucontrol", "--tab=4"}}));
}

// A folder of stand-in settings programs that write their arguments down.
class Programs : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart. Tests within one process reuse the
        // path, so TearDown has to empty it.
        dir = fs::temp_directory_path() / ("kelo-settings-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    void program(const std::string& name) const {
        const fs::path p = dir / name;
        // The script writes one argument per line to a .tmp file and then renames it. A rename
        // within one folder is atomic, so whoever sees the .args file finds it complete. Quoting
        // "$@" keeps an argument with spaces in one piece.
        std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \""
                         << (dir / (name + ".args")).string() << ".tmp\"\nmv \""
                         << (dir / (name + ".args")).string() << ".tmp\" \""
                         << (dir / (name + ".args")).string() << "\"\n";
        // A newly written file has no execute permission, and without it the program would not be
        // picked.
        fs::permissions(p, fs::perms::owner_all);
    }
    std::optional<std::vector<std::string>> args_of(const std::string& name) const {
        const fs::path p = dir / (name + ".args");
        // The test does not wait for the started program to exit, so its output is polled for.
        // nullopt means the file did not appear in time; a program started without arguments gives
        // an empty list instead.
        if (!testing::wait_until([&] { return fs::exists(p); })) return std::nullopt;
        std::ifstream in(p);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path dir;
};

TEST_F(Programs, TheFirstProgramFoundIsStartedWithItsArgumentsAlone) {
    program("pavucontrol");
    // The second argument is a search path split at ":". Its first folder does not exist and must
    // be passed over. GNOME's own program is not there yet, so the volume control is the first one
    // found.
    LinuxDesktopSettings gnome("ubuntu:GNOME", "/nonexistent/bin:" + dir.string());
    ASSERT_TRUE(gnome.open(SettingsPane::system_audio));
    EXPECT_EQ(args_of("pavucontrol"), (std::vector<std::string>{"--tab=3"}));

    // Added after gnome was constructed, so the search has to happen on each open and not once in
    // the constructor.
    program("gnome-control-center");
    ASSERT_TRUE(gnome.open(SettingsPane::microphone));
    EXPECT_EQ(args_of("gnome-control-center"), (std::vector<std::string>{"sound"}));
}

TEST_F(Programs, WithoutAnyProgramNothingStartsAndTheAnswerSaysSo) {
    // Folders usually carry execute permission, so checking that bit alone would take this one for
    // a program.
    fs::create_directories(dir / "pavucontrol");                           // a folder is no program
    std::ofstream(dir / "gnome-control-center") << "#!/bin/sh\nexit 0\n";  // not executable
    // Both candidates for the microphone on GNOME are now present by name but cannot be run, so
    // the search runs out.
    LinuxDesktopSettings settings("GNOME", dir.string());
    auto opened = settings.open(SettingsPane::microphone);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::unsupported);
    // The text names the pane in plain words and gives the user another way to reach it.
    EXPECT_EQ(opened.error().message(),
              "kelo does not know how to open the sound input settings of this desktop. Open them from the "
              "desktop's menu.");
}

}  // namespace
}  // namespace kelo::platform
