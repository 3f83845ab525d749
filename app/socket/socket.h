// The command-line socket: a Unix socket in the data folder that serves the
// kelo CLI's requests (status, captures, the library, dictation listens).
#pragma once

#include "app/socket/pipeline_link.h"
#include "app/socket/ports.h"
#include "app/socket/server.h"
