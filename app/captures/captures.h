// Captures: recording the microphone and the computer's audio into tracks
// of the library, one capture at a time, and everything around it: the
// controller's state, starting and stopping, the indicator and live meter,
// the finaliser and recovery, the capture offers and profiles, the mixdown
// of a capture's tracks, the tray's capture actions and the capture
// commands of the pages.
//
// What the rest of the application uses: the controller (capture_state.h),
// starting and stopping (start.h, stop.h), the capture profiles
// (profiles.h), the offers (offers.h), the tray actions (tray_actions.h),
// recovery (recovery.h), the jobs' and the socket's view of the controller
// (job_link.h), system audio as a source (sound_server_sources.h), the
// mixdown (mixdown.h) and the command routes (routes.h).
#pragma once

#include "app/captures/capture_state.h"
#include "app/captures/job_link.h"
#include "app/captures/mixdown.h"
#include "app/captures/offers.h"
#include "app/captures/profiles.h"
#include "app/captures/recovery.h"
#include "app/captures/routes.h"
#include "app/captures/sound_server_sources.h"
#include "app/captures/start.h"
#include "app/captures/stop.h"
#include "app/captures/tray_actions.h"
