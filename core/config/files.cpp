// Home folder resolution, start-up loading and the atomic save of config.json. The file holds
// provider keys and the login record, so every file written here gets mode 0600.
#include "core/config/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/config/codec.h"
#include "core/util/file.h"
#include "core/util/text.h"

namespace config {
namespace fs = std::filesystem;

namespace {

// Creates `dir` and any missing parents, each readable by its owner alone (0700): the home
// holds provider keys, the database and the logs. Folders that exist keep their modes.
util::Result<void> create_folder(const fs::path& dir) {
  // An empty home (QORA_HOME="") is the working directory, which exists.
  if (dir.empty()) return util::ok();
  std::error_code ec;
  std::vector<fs::path> missing;
  // Walks up from `dir` and collects the missing folders deepest first: for `/home/u/.qora/data`
  // where only `/home/u` exists, `missing` becomes data, then .qora.
  for (fs::path at = dir; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    // A root path is its own parent, so without this break the walk would not end there.
    if (at == at.parent_path()) break;
  }
  // Goes through the list backwards, because mkdir needs the parent to exist before the child.
  for (auto it = missing.rbegin(); it != missing.rend() && !ec; ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      // The umask may only have narrowed 0700; make it exactly that.
      if (::chmod(it->c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
    } else if (errno != EEXIST) {
      // EEXIST is tolerated, since another process may create the folder between the walk above
      // and this mkdir.
      ec = std::error_code(errno, std::generic_category());
    }
  }
  // Catches a path taken by something other than a folder: `is_directory` then answers false
  // without setting `ec`, so an error code is supplied here.
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    return util::os_error(ec.value()).wrap(fmt::format("创建目录失败: {}", dir.string()));
  }
  return util::ok();
}

// Unset and not valid UTF-8 both give nullopt, so an unreadable QORA_HOME makes `resolve_paths`
// fall back to HOME. An empty value counts as set.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The function-local static is built on first use, which C++ makes thread-safe, and every
// `save_config` call shares it.
std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

util::Result<GatewayPaths> resolve_paths() {
  fs::path home;
  if (auto qora_home = env_text("QORA_HOME")) {
    home = fs::path(*qora_home);
  } else if (auto user_home = env_text("HOME")) {
    home = fs::path(*user_home) / ".qora";
  } else {
    return util::make_error("无法确定 HOME 目录，请设置 HOME 或 QORA_HOME");
  }
  GatewayPaths paths;
  paths.home_dir = home;
  paths.config_path = home / "config.json";
  paths.data_dir = home / "data";
  paths.db_path = paths.data_dir / "gateway.db";
  paths.log_dir = home / "logs";
  return paths;
}

void apply_protocol_migration(GatewayConfig& config) {
  if (!config.http && !config.https) {
    HttpConfig http;
    http.enabled = true;
    http.host = config.host ? *config.host : std::string("127.0.0.1");
    http.port = config.port ? *config.port : uint16_t{4100};
    config.http = std::move(http);
    config.https = HttpsConfig{};
  }
  // Fills in the other direction, from the http section to the legacy keys. A document with only
  // `https` gets 4100 here.
  if (!config.port) config.port = config.http ? config.http->port : uint16_t{4100};
  if (!config.host) {
    config.host = (config.http && config.http->host) ? *config.http->host : std::string("127.0.0.1");
  }
}

util::Result<LoadedConfig> load_or_init_config(std::optional<uint16_t> port_override) {
  auto paths = resolve_paths();
  if (!paths) return std::move(paths).error();

  for (const fs::path* dir : {&paths->home_dir, &paths->data_dir, &paths->log_dir}) {
    if (auto created = create_folder(*dir); !created) return std::move(created).error();
  }

  const fs::path& config_path = paths->config_path;
  struct stat info {};
  if (::stat(config_path.c_str(), &info) != 0) {
    // The defaults are written out and then read back below, so a first run passes through the
    // same parsing, migration and validation as later ones.
    auto text = to_pretty_json(GatewayConfig{});
    if (!text) return std::move(text).error();
    auto written = util::context(util::write_private_file(config_path, *text), "写入默认配置失败: {}",
                                 config_path.string());
    if (!written) return std::move(written).error();
  }

  auto text = util::read_file(config_path);
  if (text && !util::is_valid_utf8(*text)) text = util::make_error("stream did not contain valid UTF-8");
  if (!text) return std::move(text).error().wrap(fmt::format("读取配置失败: {}", config_path.string()));

  auto parsed = parse_config_text(*text);
  if (!parsed) return std::move(parsed).error().wrap(fmt::format("解析配置失败: {}", config_path.string()));
  GatewayConfig config = std::move(parsed).value();

  // Migration runs before the override so that a document with only legacy keys already has an
  // http section to receive the port.
  apply_protocol_migration(config);
  if (port_override) {
    if (config.http) config.http->port = *port_override;
    config.port = *port_override;
  }
  // Validated last, so the check sees the migrated and overridden values that are returned.
  if (auto valid = config.validate(); !valid) return std::move(valid).error();

  // `config_path` refers into `paths`, so this move has to come after its last use.
  return LoadedConfig{std::move(paths).value(), std::move(config)};
}

util::Result<void> save_config(const GatewayPaths& paths, const GatewayConfig& config) {
  // Serialised before the lock is taken: a failure here touches no file, and the lock covers file
  // work alone.
  auto text = to_pretty_json(config);
  if (!text) return std::move(text).error();

  fs::path tmp_path = paths.config_path;
  // Turns config.json into config.json.tmp in the same folder, which keeps the rename within one
  // directory.
  tmp_path.replace_extension("json.tmp");

  // Saves to the same paths share one temporary name; without the lock two threads could write
  // into it at once.
  std::lock_guard<std::mutex> lock(save_mutex());
  if (auto written = util::write_private_file(tmp_path, *text); !written) {
    return std::move(written).error().wrap(fmt::format("写入配置失败: {}", tmp_path.string()));
  }
  if (::rename(tmp_path.c_str(), paths.config_path.c_str()) != 0) {
    return util::os_error(errno).wrap(
        fmt::format("替换配置失败: {} -> {}", tmp_path.string(), paths.config_path.string()));
  }
  return util::ok();
}

}  // namespace config
