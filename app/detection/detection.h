// Call detection: the watcher that notices applications using audio, the
// prompts it raises in notifications and the tray, the answers that start
// captures, and the notification commands of the settings.
#pragma once

#include "app/detection/commands.h"
#include "app/detection/detection_state.h"
#include "app/detection/events.h"
#include "app/detection/watcher.h"
