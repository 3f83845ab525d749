// Starting the desktop's settings program with posix_spawn.
#include "platform/linux/desktop_settings.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/util/log.h"
#include "core/util/thread.h"

extern char** environ;

namespace kelo::platform {
namespace {

constexpr std::string_view kTarget = "kelo_platform::desktop_settings";

// Compares whole names between colons without regard to case: "ubuntu:GNOME" matches "gnome" at
// its second part, while "GNOME-Classic" alone does not.
bool names_desktop(std::string_view desktop, std::string_view name) {
    while (!desktop.empty()) {
        const auto colon = desktop.find(':');
        // Without a colon `find` gives npos, and the part is then all that remains.
        std::string_view part = desktop.substr(0, colon);
        if (part.size() == name.size() &&
            std::equal(part.begin(), part.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return true;
        if (colon == std::string_view::npos) break;
        desktop.remove_prefix(colon + 1);
    }
    return false;
}

// The first executable regular file called `program` in the folders of `search_path`.
std::optional<std::string> find_program(const std::string& program, std::string_view search_path) {
    while (true) {
        const auto colon = search_path.find(':');
        std::string dir(search_path.substr(0, colon));
        // An empty entry, as in "/usr/bin::/bin", is skipped and does not stand for the current
        // folder.
        if (!dir.empty()) {
            std::string candidate = dir + "/" + program;
            struct stat st {};
            // A folder can pass the execute test too, so the file type is checked as well. stat
            // follows symbolic links, so a link to a program counts.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

// Takes the raw status from waitpid, not an exit code; a program that exits with 1 gives "exit
// status: 1".
std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::string_view pane_words(SettingsPane pane) {
    return pane == SettingsPane::microphone ? "sound input" : "sound output";
}

}  // namespace

// The desktop tests are independent, so a value naming several desktops collects the commands of
// each. "KDE" alone gives systemsettings, systemsettings5 and then pavucontrol; an unknown or
// empty desktop gives pavucontrol alone.
std::vector<std::vector<std::string>> settings_commands(SettingsPane pane, std::string_view desktop) {
    const bool input = pane == SettingsPane::microphone;
    std::vector<std::vector<std::string>> out;
    if (names_desktop(desktop, "GNOME") || names_desktop(desktop, "Unity") ||
        names_desktop(desktop, "Budgie"))
        out.push_back({"gnome-control-center", "sound"});
    if (names_desktop(desktop, "KDE")) {
        out.push_back({"systemsettings", "kcm_pulseaudio"});
        out.push_back({"systemsettings5", "kcm_pulseaudio"});
    }
    if (names_desktop(desktop, "X-Cinnamon")) out.push_back({"cinnamon-settings", "sound"});
    if (names_desktop(desktop, "MATE")) out.push_back({"mate-volume-control"});
    // pavucontrol's tabs: 3 output devices, 4 input devices.
    out.push_back({"pavucontrol", input ? "--tab=4" : "--tab=3"});
    return out;
}

LinuxDesktopSettings::LinuxDesktopSettings() {
    // getenv gives null for an unset variable, which must not reach a std::string. The fallback
    // folders apply only when PATH is unset; a PATH that is set but empty stays empty, and no
    // program is found.
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const char* path = std::getenv("PATH");
    desktop_ = desktop ? desktop : "";
    search_path_ = path ? path : "/usr/local/bin:/usr/bin:/bin";
}

Result<void> LinuxDesktopSettings::open(SettingsPane pane) {
    for (const auto& command : settings_commands(pane, desktop_)) {
        auto program = find_program(command.front(), search_path_);
        // Only a program that is not found leads to the next command. One that is found but cannot
        // be started ends the search with an error.
        if (!program) continue;
        std::vector<char*> argv;
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        // The full path is already known, so plain posix_spawn does without a second PATH search.
        // The program still sees its bare name as its first argument.
        if (const int rc = posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), environ);
            rc != 0)
            return fail(Error::from_errno("could not launch the desktop's settings", rc));
        // A copy for the waiting thread, which may outlive the command list this loop walks.
        const std::string name = command.front();
        auto reaper = spawn_named_thread("kelo-settings-wait", [pid, name] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            // A death by signal is logged as well as a non-zero exit code.
            if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                log::warn(kTarget, "`{}` exited with {}", name, exit_text(status));
        });
        // The program is already running by now, so failing to start the waiting thread is logged
        // and the call still succeeds.
        if (reaper)
            reaper->detach();
        else
            log::warn(kTarget, "could not wait for `{}`: {}", name, reaper.error().message());
        // Success means the program was started; its exit is not waited for here.
        return {};
    }
    return fail(ErrorKind::unsupported, "kelo does not know how to open the " +
                                            std::string(pane_words(pane)) +
                                            " settings of this desktop. Open them from the desktop's menu.");
}

}  // namespace kelo::platform
