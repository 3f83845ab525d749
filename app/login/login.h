// The launch-at-login item: the XDG autostart entry written or removed as
// `launch_at_login` says, at every start and every save of the settings.
#pragma once

#include "app/login/login_item.h"
