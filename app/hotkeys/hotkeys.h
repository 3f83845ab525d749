// The dictation chords: resolved from the settings' accelerator texts,
// registered with the global-shortcut service at start-up (after the
// dictation workers run) and moved to the chords of newly saved settings.
#pragma once

#include "app/hotkeys/bindings.h"
#include "app/hotkeys/install.h"
#include "app/hotkeys/rebind.h"
