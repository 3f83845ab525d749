// Dictation: the command lane and the workers kelo-dictation,
// kelo-transcription and kelo-persistence that record, transcribe, deliver
// and store each take; the pill and the live caption; switching and applying
// the active profile; the console's input-level meter; the window ports the
// pipeline drives; and the dictation commands.
#pragma once

#include "app/dictation/apply_profile.h"
#include "app/dictation/channels.h"
#include "app/dictation/dictation_worker.h"
#include "app/dictation/input_level.h"
#include "app/dictation/install.h"
#include "app/dictation/lane.h"
#include "app/dictation/live_caption.h"
#include "app/dictation/persistence.h"
#include "app/dictation/pill.h"
#include "app/dictation/profile_switch.h"
#include "app/dictation/results.h"
#include "app/dictation/routes.h"
#include "app/dictation/window_ports.h"
