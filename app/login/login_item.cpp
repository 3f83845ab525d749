// Writing and removing the autostart entry, and the two generators.
#include "app/login/login_item.h"

#include <cstdlib>
#include <system_error>

#include "core/text/unicode.h"
#include "core/util/atomic_file.h"

namespace kelo::login_item {
namespace fs = std::filesystem;
namespace {

// The search resumes after the inserted text, so a replacement that contains `from`, as "&amp;"
// contains "&", is not replaced again. `from` must not be empty: an empty one matches at every
// position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// An unset variable gives nullopt and one set to nothing gives an empty string. The value is
// copied because a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> from_process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::string escape_xml_text(std::string_view text) {
    std::string s = text::to_valid_utf8(text);
    // The ampersand goes first: "a<b" becomes "a&lt;b", and replacing "&" after that would turn it
    // into "a&amp;lt;b".
    replace_all(s, "&", "&amp;");
    replace_all(s, "<", "&lt;");
    replace_all(s, ">", "&gt;");
    return s;
}

std::string plist_content(std::string_view label, std::string_view program) {
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out +=
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    out += "<plist version=\"1.0\">\n";
    out += "<dict>\n";
    out += "\t<key>Label</key>\n";
    out += "\t<string>" + std::string(label) + "</string>\n";
    // launchd takes each array string as one argument without a shell, so a path with spaces needs
    // XML escaping but no quotes.
    out += "\t<key>ProgramArguments</key>\n";
    out += "\t<array>\n";
    out += "\t\t<string>" + escape_xml_text(program) + "</string>\n";
    out += "\t</array>\n";
    out += "\t<key>RunAtLoad</key>\n";
    out += "\t<true/>\n";
    out += "\t<key>ProcessType</key>\n";
    out += "\t<string>Interactive</string>\n";
    out += "</dict>\n";
    out += "</plist>\n";
    return out;
}

// Escapes in two layers that a reader undoes in reverse order. The path /a$b is first quoted as
// "/a\$b" and then written as "/a\\$b"; one backslash in the path ends up as four.
std::string quote_exec_argument(std::string_view argument) {
    // The quoting rule of the Exec key first ...
    std::string quoted = "\"";
    for (char c : text::to_valid_utf8(argument)) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A lone percent sign would start a field code such as %f in an Exec value, so it is
        // doubled.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // ... then the string escapes of the file, which a reader undoes first.
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string desktop_entry_content(std::string_view label, std::string_view program) {
    std::string out;
    out += "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Name=kelo\n";
    out += "Comment=Dictation and meeting recording on this computer\n";
    out += "Exec=" + quote_exec_argument(program) + "\n";
    out += "Terminal=false\n";
    // Keeps the entry out of application menus; it still starts at login.
    out += "NoDisplay=true\n";
    out += "X-GNOME-Autostart-enabled=true\n";
    out += "X-Kelo-Label=" + std::string(label) + "\n";
    return out;
}

Result<fs::path> entry_path(const LoginItemState& item, const Env& env) {
    // An empty `env` falls back to the process environment; a caller can pass its own lookup
    // instead. The reference keeps the temporary alive until the function returns.
    const Env& read = env ? env : Env(from_process_env);
    fs::path config;
    // A relative or empty XDG_CONFIG_HOME is ignored, as the base directory specification asks,
    // and HOME decides.
    if (auto xdg = read("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        config = *xdg;
    } else if (auto home = read("HOME"); home && !home->empty()) {
        config = fs::path(*home) / ".config";
    } else {
        return fail(ErrorKind::not_found, "HOME is not set");
    }
    return config / "autostart" / (item.label + ".desktop");
}

Result<void> set_enabled(const LoginItemState& item, bool enabled, const Env& env) {
    auto path = entry_path(item, env);
    if (!path) return fail(std::move(path).error());
    std::error_code ec;
    if (!enabled) {
        // An entry that is already gone counts as success, so switching off twice is harmless.
        if (!fs::remove(*path, ec) && ec && ec != std::errc::no_such_file_or_directory)
            return fail(Error::from_errno("remove " + path->string(), ec.value()));
        return {};
    }
    // An entry that starts nothing, or something else, is worse than none.
    if (item.program.empty())
        return fail(ErrorKind::unavailable,
                    "the path of the running kelo program is unknown, so no login item was written");
    const fs::path folder = path->parent_path();
    if (folder.empty()) return fail(ErrorKind::invalid_argument, "autostart path has no parent");
    // Folders that already exist are no error here; a fresh account may have no autostart folder
    // yet.
    fs::create_directories(folder, ec);
    if (ec) return fail(Error::from_errno("create " + folder.string(), ec.value()));
    constexpr auto mode =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    // The failure keeps its kind and detail, and gains the path that was being written.
    if (auto written = replace_file(*path, desktop_entry_content(item.label, item.program), mode); !written)
        return fail(Error(written.error().kind(), "write " + path->string(), written.error().detail()));
    return {};
}

std::string running_program_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // An unreadable link gives an empty path, which set_enabled refuses to write as an item's
    // program.
    if (ec) return {};
    return exe.string();
}

}  // namespace kelo::login_item
