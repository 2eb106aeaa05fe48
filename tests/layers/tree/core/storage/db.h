// Layer check fixture: a core header reaching up into http and server, once through angle
// brackets, and once around the rules with a relative path.
#pragma once

#include <vector>
#include "core/util/text.h"
#include "http/client.h"
#include <server/app.h>
#include "../../server/app.h"
