// The library as the rest of the application reaches it: the slot that holds
// the open library and whether storing is on, the commands of the main
// window's library with their routes, where the library lives and moving it,
// the retention sweep and the rules that act at once, retention held back for
// the user, and the watch for a library whose drive comes back.
#pragma once

#include "app/library/commands.h"
#include "app/library/held_retention.h"
#include "app/library/library_watch.h"
#include "app/library/location.h"
#include "app/library/relocation.h"
#include "app/library/retention.h"
#include "app/library/routes.h"
#include "app/library/vault_slot.h"
