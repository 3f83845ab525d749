// The speech models: the active model turned into an engine, the catalog
// models' files and what is known of them on this computer, downloads and
// imports with their progress events, the found-models scan, switching the
// active model, and the model manager's commands.
#pragma once

#include "app/models/active_model.h"
#include "app/models/downloads.h"
#include "app/models/found_models.h"
#include "app/models/model_commands.h"
#include "app/models/model_download.h"
#include "app/models/model_files.h"
#include "app/models/model_host.h"
#include "app/models/model_identity.h"
#include "app/models/model_install.h"
#include "app/models/model_list.h"
#include "app/models/model_scan.h"
#include "app/models/model_switch.h"
