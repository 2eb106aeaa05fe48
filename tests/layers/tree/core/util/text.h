// Layer check fixture: a util header with one allowed and one upward include.
#pragma once

#include <string>

#include "core/util/json.h"
#include "core/storage/db.h"
