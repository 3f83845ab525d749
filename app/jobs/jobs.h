// Background transcription jobs: the queue in the library, the runner thread
// that works it while nothing records, the names a capture job gives its
// tracks, and the routes of the queue commands.
#pragma once

#include "app/jobs/capture_job.h"
#include "app/jobs/queue.h"
#include "app/jobs/routes.h"
#include "app/jobs/runner.h"
