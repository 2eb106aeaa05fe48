// The route table both listeners serve: every route with its handler and inputs, the
// fallback that serves the custom endpoints on every path no route serves, and the web access
// middleware around all of it.
#pragma once

#include "server/app_state.h"
#include "http/router.h"

http::Router build_router(AppState state);
