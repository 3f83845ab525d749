// The settings as the application holds them: the shared SettingsState and
// its file, the exchange with the web interface, saving a whole document
// with every part it reaches, and the retention-policy preview and save.
#pragma once

#include "app/settings/retention_commands.h"
#include "app/settings/routes.h"
#include "app/settings/save_settings.h"
#include "app/settings/settings_file.h"
#include "app/settings/settings_state.h"
