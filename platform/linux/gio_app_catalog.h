// The installed applications through GIO's application list: the desktop
// entries of the XDG data folders, the user's taking precedence over the
// system's, flatpak's exported entries included. Entries marked hidden or
// not to be shown in menus are left out.
#pragma once

#include "platform/app_catalog.h"

namespace kelo::platform {

class GioAppCatalog final : public AppCatalog {
public:
    std::vector<DesktopApp> installed() override;
};

}  // namespace kelo::platform
