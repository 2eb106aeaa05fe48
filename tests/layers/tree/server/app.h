// Layer check fixture: server includes every layer below it; the test kit is not one of them.
#pragma once

#include "core/storage/db.h"
#include "core/util/text.h"
#include "http/client.h"
#include "server/other.h"
#include "support/fake_upstream.h"
