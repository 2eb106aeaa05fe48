// Layer check fixture: http may use core/util, not the rest of core, and names files from
// the root.
#pragma once

#include "core/util/text.h"
#include "http/wire.h"
  #  include "core/storage/db.h"
#include "wire.h"
