// Result<T>: a value or an Error (core/util/error.h), for the utilities, the
// platform interfaces and the application. Neither may be dropped unread.
#pragma once

#include "core/util/error.h"
