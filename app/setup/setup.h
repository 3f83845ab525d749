// The first-run setup: the input-access permission and the probes that answer
// it, asking for system audio, and the routes of the setup commands (the
// model commands, the permissions, the microphone meter and completion).
#pragma once

#include "app/setup/access_probe.h"
#include "app/setup/accessibility.h"
#include "app/setup/routes.h"
#include "app/setup/system_audio.h"
