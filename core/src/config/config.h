// The configuration subsystem in one include: records, reading and writing, files.
#pragma once

#include "config/codec.h"     // IWYU pragma: export
#include "config/files.h"     // IWYU pragma: export
#include "config/route_map.h" // IWYU pragma: export
#include "config/types.h"     // IWYU pragma: export
