// The application tests capture log records with core's LogCapture.
#pragma once

#include "core/tests/support/log_capture.h"
