// The configuration subsystem in one include: records, reading and writing, files.
#pragma once

#include "core/config/codec.h"     // IWYU pragma: export
#include "core/config/files.h"     // IWYU pragma: export
#include "core/config/route_map.h" // IWYU pragma: export
#include "core/config/types.h"     // IWYU pragma: export
