// The configuration on disk: the home folder and its paths, loading at start-up (with the
// first-run default file, the legacy listener migration and the PORT override), and saving.
#pragma once

#include <cstdint>
#include <optional>

#include "core/config/types.h"
#include "core/util/result.h"

namespace config {

struct LoadedConfig {
  GatewayPaths paths;
  GatewayConfig config;
};

// The home folder is QORA_HOME exactly as set (an empty value means the working directory),
// else $HOME/.qora; the other four paths hang off it. Reads the environment only.
util::Result<GatewayPaths> resolve_paths();

// Start-up loading: resolve the paths, create the home, data and logs folders, write the
// default config.json when there is none, read and parse it, migrate the legacy listener keys,
// apply `port_override` (the PORT variable) in memory only, and run GatewayConfig::validate.
// An existing file is never rewritten here.
util::Result<LoadedConfig> load_or_init_config(std::optional<uint16_t> port_override);

// Builds the listener sections of a document that set both `http` and `https` to null, and
// fills the legacy top-level `port` and `host` when they are unset.
void apply_protocol_migration(GatewayConfig& config);

// Writes `config` (pretty form) to "config.json.tmp" beside `paths.config_path`, mode 0600,
// then renames it over config.json, so readers never see half a document. Errors:
// "写入配置失败: {tmp}" or "替换配置失败: {tmp} -> {config}" over the system's error; a failed
// save leaves config.json as it was.
//
// Locking contract: every save in the process is serialised by one internal mutex, held from
// opening the temporary file until the rename has finished. It is a leaf lock: while it is
// held no other lock is taken and no caller code runs, so a caller may hold its own locks
// around the call (replace_config holds its configuration-replacement lock across validate,
// save and swap, which also keeps file and memory in the same order). The only lock order is
// therefore "caller's locks, then the save lock", and the two can never deadlock. Do not call
// save_config while holding a lock that a thread inside save_config could wait for (there is
// none today: it waits only on the save lock and the filesystem).
util::Result<void> save_config(const GatewayPaths& paths, const GatewayConfig& config);

}  // namespace config
