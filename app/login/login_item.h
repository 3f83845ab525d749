// The login item: an XDG autostart entry that starts kelo when the user logs
// in. It is written when `launch_at_login` is on and removed when it is off,
// at every start and at every save of the settings. The launch-agent
// property list is kept as a pure generator beside it, for the macOS build's
// byte-exact form.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/state_ports.h"
#include "core/util/result.h"

namespace kelo::login_item {

inline constexpr std::string_view kLabel = "com.fernwick.kelo";

// Registered at start-up (LoginItemState).
struct LoginItemState {
    std::string label{kLabel};
    // The running program's absolute path; empty when the system could not
    // tell it.
    std::string program;
};

// The environment as the login item reads it; none for unset.
using Env = std::function<std::optional<std::string>(const char*)>;

// Bytes that are not UTF-8 become U+FFFD; then "&", "<", ">" become entities,
// ampersands first so the inserted ones are not escaped twice.
std::string escape_xml_text(std::string_view text);

// The launch agent's property list for `label` running `program`.
std::string plist_content(std::string_view label, std::string_view program);

// One argument of a desktop entry's Exec key: always quoted, with `"`, "`",
// "$" and "\" escaped inside the quotes, "%" doubled, and then the string
// escapes of the entry file applied (so a backslash is written four times).
std::string quote_exec_argument(std::string_view argument);

// The autostart entry for `label` running `program`.
std::string desktop_entry_content(std::string_view label, std::string_view program);

// $XDG_CONFIG_HOME/autostart/<label>.desktop, XDG_CONFIG_HOME counting only
// when absolute, else $HOME/.config/...; "HOME is not set" when neither
// names a folder. Formed from the environment at each call.
Result<std::filesystem::path> entry_path(const LoginItemState& item, const Env& env);

// Writes the entry (enabled) or removes it (disabled; a missing file counts
// as removed). Failure texts: "HOME is not set", "autostart path has no
// parent", "create <folder>: <error>", "write <path>: <error>", "remove
// <path>: <error>", and, when enabling without a known program path, "the
// path of the running kelo program is unknown, so no login item was written"
// (unavailable). A failed system call fails with its error number's kind.
Result<void> set_enabled(const LoginItemState& item, bool enabled, const Env& env = {});

// The path of the running program, from /proc/self/exe; empty when unknown.
std::string running_program_path();

// The login item as the settings commands reach it.
class LoginItem final : public LoginItemAccess {
public:
    LoginItem(LoginItemState item, Env env = {}) : item_(std::move(item)), env_(std::move(env)) {}
    Result<void> set_enabled(bool enabled) override { return login_item::set_enabled(item_, enabled, env_); }
    const LoginItemState& item() const { return item_; }

private:
    const LoginItemState item_;
    const Env env_;
};

}  // namespace kelo::login_item
