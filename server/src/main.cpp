// The gateway executable: takes no arguments.
#include <malloc.h>

#include <cstdio>

#include "util/logging.h"
#include "util/result.h"

int main() {
  // Keep freed heap memory instead of giving it back after every large request: page faults
  // on re-growth cost more than the memory.
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  util::init_logging();
  util::log(util::kServerTarget).info("qora starting");
  return 0;
}
