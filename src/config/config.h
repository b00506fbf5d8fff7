// Local files and settings: the installation directory and its paths, the
// version, atomic file replacement, the busy marker, the local settings
// (config.yaml) and token (secrets.env), the center configuration record and
// its cache, and the persistent state store.
#pragma once

#include "config/center.h"
#include "config/local.h"
#include "config/paths.h"
#include "config/state.h"
