// The applications installed for this user, as the desktop lists them (its
// desktop entries, with their precedence: the user's over the system's, and
// the sandboxes' exported ones). Used to name the programs that play or
// record audio and to offer them in the trigger-app picker.
//
// Implementations: platform/linux/gio_app_catalog.h (GIO's application
// list) and platform/fake/fake_app_catalog.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

struct DesktopApp {
    std::string id;          // the desktop id without ".desktop" ("org.mozilla.firefox")
    std::string name;        // the entry's name as shown, trimmed; may be empty
    std::string executable;  // the program its Exec line starts ("firefox-esr"); may be empty
    bool operator==(const DesktopApp&) const = default;
};

class AppCatalog {
public:
    virtual ~AppCatalog() = default;
    // Every application entry, each id once, in the desktop's order. Never
    // fails: what cannot be read is left out. May read many files.
    virtual std::vector<DesktopApp> installed() = 0;
};

// Trims, at both ends, Unicode white space, control characters and the
// bidirectional marks (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) from a
// UTF-8 text; invalid UTF-8 bytes are kept as they are.
std::string trim_app_name(std::string_view text);

}  // namespace kelo::platform
