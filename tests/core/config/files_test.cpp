// Home folder, start-up loading and saving, on real files in a temporary QORA_HOME.
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/codec.h"
#include "core/config/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using config::GatewayConfig;
using testkit::read_file;
using testkit::ScopedCwd;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

unsigned file_mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// A temporary QORA_HOME for one test.
class ConfigHome : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  ScopedEnv qora_home{"QORA_HOME", home.string()};

  void write_config(const std::string& text) {
    fs::create_directories(home);
    write_file(home / "config.json", text);
  }
  util::Result<config::LoadedConfig> load(std::optional<uint16_t> port = std::nullopt) {
    return config::load_or_init_config(port);
  }
};

TEST_F(ConfigHome, FirstRunCreatesFoldersAndTheGoldenFile) {
  home = tmp.path() / "nested" / "home";
  ScopedEnv nested("QORA_HOME", home.string());
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().full_text();

  EXPECT_EQ(loaded->paths.home_dir, home);
  EXPECT_EQ(loaded->paths.config_path, home / "config.json");
  EXPECT_EQ(loaded->paths.data_dir, home / "data");
  EXPECT_EQ(loaded->paths.db_path, home / "data" / "gateway.db");
  EXPECT_EQ(loaded->paths.log_dir, home / "logs");
  EXPECT_TRUE(fs::is_directory(home / "data"));
  EXPECT_TRUE(fs::is_directory(home / "logs"));
  EXPECT_FALSE(fs::exists(home / "data" / "gateway.db"));

  EXPECT_EQ(read_file(home / "config.json"), testkit::read_fixture("fixtures/default_config.json"));
  EXPECT_EQ(file_mode(home / "config.json"), 0600u);
  EXPECT_EQ(loaded->config, GatewayConfig{});
  auto http = loaded->config.effective_http();
  ASSERT_TRUE(http);
  EXPECT_EQ(http->port, 4100);
  EXPECT_EQ(http->host, "127.0.0.1");
  EXPECT_FALSE(loaded->config.effective_https());

  // A second start reads the same file back unchanged.
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->config, GatewayConfig{});
}

TEST_F(ConfigHome, FoldersAreCreatedPrivateAndExistingOnesKeepTheirModes) {
  // Whatever the umask lets through, folders made here are the owner's alone.
  const mode_t old_umask = ::umask(0);
  home = tmp.path() / "made" / "home";
  ScopedEnv nested("QORA_HOME", home.string());
  auto loaded = load();
  ::umask(old_umask);
  ASSERT_TRUE(loaded) << loaded.error().full_text();
  for (const auto& dir : {tmp.path() / "made", home, home / "data", home / "logs"}) {
    EXPECT_EQ(file_mode(dir), 0700u) << dir;
  }

  // A folder the user opened up stays as the user left it.
  fs::permissions(home / "logs", fs::perms(0755));
  fs::permissions(home, fs::perms(0750));
  ASSERT_TRUE(load());
  EXPECT_EQ(file_mode(home / "logs"), 0755u);
  EXPECT_EQ(file_mode(home), 0750u);
  EXPECT_EQ(file_mode(home / "data"), 0700u);
}

TEST_F(ConfigHome, ExistingFileIsReadButNeverRewritten) {
  write_config(R"({"unknown": 1, "providers": [{"id": "p"}], "modelRoutes": {"m": "missing:x"}})");
  auto loaded = load(9000);
  ASSERT_TRUE(loaded) << loaded.error().full_text();
  EXPECT_EQ(loaded->config.providers.at(0).id, "p");
  // A route to a missing provider loads; only a save refuses it.
  EXPECT_FALSE(loaded->config.validate_for_save());
  EXPECT_EQ(read_file(home / "config.json"),
            R"({"unknown": 1, "providers": [{"id": "p"}], "modelRoutes": {"m": "missing:x"}})");
}

TEST_F(ConfigHome, LoadErrorsAreExactAndLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    std::string cause;
  };
  const fs::path path = home / "config.json";
  const Case cases[] = {
      {"empty file", "", "解析配置失败: " + path.string(), "EOF while parsing a value at line 1 column 1"},
      {"invalid UTF-8", "{\"host\": \"\xC3\x28\"}", "读取配置失败: " + path.string(),
       "stream did not contain valid UTF-8"},
      {"duplicate key", "{\n  \"http\": {},\n  \"http\": {}\n}", "解析配置失败: " + path.string(),
       "duplicate field `http` at line 3 column 3 (key path: http)"},
      {"bad type", R"({"providers": {}})", "解析配置失败: " + path.string(),
       "invalid type: map, expected a sequence at line 1 column 15 (key path: providers)"},
      {"no listener", R"({"http": {"enabled": false}, "https": {"enabled": false}})",
       "至少需要启用 HTTP 或 HTTPS 协议", ""},
      {"http null, https disabled", R"({"http": null})", "至少需要启用 HTTP 或 HTTPS 协议", ""},
      {"empty provider id", R"({"providers": [{"id": " \u3000"}]})", "Provider ID 不能为空", ""},
      {"repeated provider id", R"({"providers": [{"id": "a"}, {"id": " a "}]})", "Provider ID 重复: a", ""},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    auto loaded = load();
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message, c.message) << c.name;
    if (c.cause.empty()) {
      EXPECT_TRUE(loaded.error().causes.empty()) << c.name;
    } else {
      EXPECT_EQ(loaded.error().causes, std::vector<std::string>{c.cause}) << c.name;
    }
    EXPECT_EQ(read_file(path), c.text) << c.name;
  }
}

TEST_F(ConfigHome, FilesystemFailuresNameThePath) {
  // The configuration path is a folder: it exists, so nothing is written, and reading fails.
  fs::create_directories(home / "config.json");
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "读取配置失败: " + (home / "config.json").string());
  EXPECT_EQ(loaded.error().causes, std::vector<std::string>{"Is a directory (os error 21)"});
  fs::remove(home / "config.json");

  // The default file cannot be written: config.json is a link into a folder that does not exist.
  fs::create_symlink(tmp.path() / "absent" / "config.json", home / "config.json");
  loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "写入默认配置失败: " + (home / "config.json").string());
  EXPECT_EQ(loaded.error().causes, std::vector<std::string>{"No such file or directory (os error 2)"});
  fs::remove(home / "config.json");

  // A folder cannot be created because a file stands in its place.
  fs::remove_all(home / "logs");
  write_file(home / "logs", "not a folder");
  loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "创建目录失败: " + (home / "logs").string());
  ASSERT_EQ(loaded.error().causes.size(), 1u);
  EXPECT_FALSE(loaded.error().causes[0].empty());
  EXPECT_FALSE(fs::exists(home / "config.json"));  // nothing written after the failed step
}

TEST(ConfigPaths, HomeComesFromQoraHomeThenHome) {
  TempDir tmp;
  {
    ScopedEnv qora("QORA_HOME", std::nullopt);
    ScopedEnv user("HOME", tmp.path().string());
    auto paths = config::resolve_paths();
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->home_dir, tmp.path() / ".qora");
  }
  {
    // A QORA_HOME that is not valid Unicode is passed over.
    ScopedEnv qora("QORA_HOME", std::string("/tmp/bad\xff"));
    ScopedEnv user("HOME", tmp.path().string());
    auto paths = config::resolve_paths();
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->home_dir, tmp.path() / ".qora");
  }
  {
    // Taken exactly as set: not trimmed, not made absolute.
    ScopedEnv qora("QORA_HOME", std::string(" rel/dir "));
    auto paths = config::resolve_paths();
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->home_dir.string(), " rel/dir ");
    EXPECT_EQ(paths->config_path.string(), " rel/dir /config.json");
  }
  {
    ScopedEnv qora("QORA_HOME", std::nullopt);
    ScopedEnv user("HOME", std::nullopt);
    auto paths = config::resolve_paths();
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().message, "无法确定 HOME 目录，请设置 HOME 或 QORA_HOME");
    EXPECT_TRUE(paths.error().causes.empty());
    auto loaded = config::load_or_init_config(std::nullopt);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "无法确定 HOME 目录，请设置 HOME 或 QORA_HOME");
  }
}

TEST(ConfigPaths, RelativeAndEmptyHomeAreUnderTheWorkingDirectory) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  {
    ScopedEnv qora("QORA_HOME", std::string("rel"));
    auto loaded = config::load_or_init_config(std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(loaded->paths.config_path.string(), "rel/config.json");
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "rel" / "config.json"));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "rel" / "data"));
  }
  {
    ScopedEnv qora("QORA_HOME", std::string());
    auto loaded = config::load_or_init_config(std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(loaded->paths.home_dir.string(), "");
    EXPECT_EQ(loaded->paths.config_path.string(), "config.json");
    EXPECT_EQ(loaded->paths.db_path.string(), "data/gateway.db");
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "config.json"));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "data"));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "logs"));
  }
}

TEST_F(ConfigHome, LegacyListenerMigration) {
  struct Case {
    const char* text;
    std::optional<config::HttpConfig> http;
    std::optional<config::HttpsConfig> https;
    std::optional<uint16_t> port;
    std::optional<std::string> host;
  };
  config::HttpsConfig enabled_https;
  enabled_https.enabled = true;
  const Case cases[] = {
      // Both sections null: built from the legacy keys.
      {R"({"http": null, "https": null, "port": 8080, "host": null})", config::HttpConfig{true, 8080, "127.0.0.1"},
       config::HttpsConfig{}, 8080, "127.0.0.1"},
      {R"({"http": null, "https": null, "port": null, "host": "0.0.0.0"})", config::HttpConfig{true, 4100, "0.0.0.0"},
       config::HttpsConfig{}, 4100, "0.0.0.0"},
      // Only one section null: nothing is built; legacy keys filled.
      {R"({"http": null, "https": {"enabled": true}, "port": null, "host": null})", std::nullopt, enabled_https,
       4100, "127.0.0.1"},
      // Legacy keys filled from the http section; a none host stays none in the section.
      {R"({"http": {"port": 5000, "host": null}, "port": null, "host": null})", config::HttpConfig{true, 5000, std::nullopt},
       config::HttpsConfig{}, 5000, "127.0.0.1"},
      {R"({"http": {"port": 5000, "host": "10.0.0.1"}, "port": null, "host": null})",
       config::HttpConfig{true, 5000, "10.0.0.1"}, config::HttpsConfig{}, 5000, "10.0.0.1"},
      // Legacy keys alone do not move the listener.
      {R"({"port": 7000, "host": "::1"})", config::HttpConfig{}, config::HttpsConfig{}, 7000, "::1"},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    auto loaded = load();
    ASSERT_TRUE(loaded) << c.text << ": " << loaded.error().full_text();
    EXPECT_EQ(loaded->config.http, c.http) << c.text;
    EXPECT_EQ(loaded->config.https, c.https) << c.text;
    EXPECT_EQ(loaded->config.port, c.port) << c.text;
    EXPECT_EQ(loaded->config.host, c.host) << c.text;
    EXPECT_EQ(read_file(home / "config.json"), c.text) << "loading rewrote the file";
  }
}

TEST_F(ConfigHome, PortOverrideChangesMemoryOnly) {
  const std::string text = R"({"http": {"port": 4200}, "https": {"enabled": true, "port": 4443}, "port": 4200})";
  write_config(text);
  auto loaded = load(9000);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config.http->port, 9000);
  EXPECT_EQ(loaded->config.port, 9000);
  EXPECT_EQ(loaded->config.https->port, 4443);
  EXPECT_EQ(read_file(home / "config.json"), text);

  // Without an http section only the top-level port takes the override.
  write_config(R"({"http": null, "https": {"enabled": true}})");
  loaded = load(9001);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->config.http);
  EXPECT_EQ(loaded->config.port, 9001);

  // The next save writes what memory holds.
  ASSERT_TRUE(config::save_config(loaded->paths, loaded->config));
  auto saved = config::parse_config_text(read_file(home / "config.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->port, 9001);
}

TEST_F(ConfigHome, SaveReplacesTheFileThroughATemporaryOne) {
  auto loaded = load();
  ASSERT_TRUE(loaded);
  const auto& paths = loaded->paths;
  const fs::path tmp_path = home / "config.json.tmp";

  // A stale temporary file, readable by others, is overwritten and narrowed to 0600.
  write_file(tmp_path, std::string(100000, 'x'));
  ::chmod(tmp_path.c_str(), 0644);

  auto rich = config::parse_config_text(testkit::read_fixture("fixtures/rich_config.json"));
  ASSERT_TRUE(rich);
  ASSERT_TRUE(config::save_config(paths, *rich));
  EXPECT_EQ(read_file(paths.config_path), testkit::read_fixture("fixtures/rich_config.json"));
  EXPECT_FALSE(fs::exists(tmp_path));
  EXPECT_EQ(file_mode(paths.config_path), 0600u);

  // Sanitizing a copy never touches what is saved.
  GatewayConfig web = rich->sanitize_for_web();
  EXPECT_FALSE(web.web_auth->password_hash);
  ASSERT_TRUE(config::save_config(paths, *rich));
  EXPECT_NE(read_file(paths.config_path).find("\"passwordHash\": \"hash\\u0001ctl\""), std::string::npos);
}

TEST_F(ConfigHome, SaveFailuresLeaveConfigJsonUnchanged) {
  auto loaded = load();
  ASSERT_TRUE(loaded);
  const auto& paths = loaded->paths;
  const fs::path tmp_path = home / "config.json.tmp";
  const std::string before = read_file(paths.config_path);
  GatewayConfig changed;
  changed.log_level = "debug";

  // The temporary file cannot be written (a folder stands in its place).
  fs::create_directories(tmp_path / "inside");
  auto saved = config::save_config(paths, changed);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "写入配置失败: " + tmp_path.string());
  EXPECT_EQ(saved.error().causes, std::vector<std::string>{"Is a directory (os error 21)"});
  EXPECT_EQ(read_file(paths.config_path), before);
  fs::remove_all(tmp_path);

  // The rename fails (config.json replaced by a folder); the temporary file keeps the new text.
  fs::remove(paths.config_path);
  fs::create_directories(paths.config_path / "inside");
  saved = config::save_config(paths, changed);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "替换配置失败: " + tmp_path.string() + " -> " + paths.config_path.string());
  EXPECT_EQ(saved.error().causes, std::vector<std::string>{"Is a directory (os error 21)"});
  EXPECT_EQ(read_file(tmp_path), *config::to_pretty_json(changed));
  EXPECT_TRUE(fs::is_directory(paths.config_path));
  fs::remove_all(paths.config_path);

  // A configuration that cannot be written as text fails before any file is touched.
  fs::remove(tmp_path);
  changed.log_level = std::string("\xff");
  saved = config::save_config(paths, changed);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(fs::exists(tmp_path));
}

GatewayConfig numbered_config(int thread, int round) {
  GatewayConfig c;
  c.log_level = "t" + std::to_string(thread) + "-r" + std::to_string(round);
  // Different sizes, so interleaved writes of one temporary file would show as a torn file.
  for (int i = 0; i < (thread * 7 + round) % 23; ++i) {
    config::ProviderConfig provider;
    provider.id = "p" + std::to_string(i);
    provider.base_url = std::string(static_cast<size_t>(50 * (thread + 1)), 'u');
    c.providers.push_back(provider);
  }
  return c;
}

TEST_F(ConfigHome, ConcurrentSavesNeverTearTheFile) {
  auto loaded = load();
  ASSERT_TRUE(loaded);
  const auto paths = loaded->paths;
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (!config::save_config(paths, numbered_config(t, r))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(fs::exists(home / "config.json.tmp"));
  auto final_config = config::parse_config_text(read_file(paths.config_path));
  ASSERT_TRUE(final_config) << final_config.error().message;
  // The file is one whole configuration, and the last save of whichever thread wrote it last.
  const std::string& tag = *final_config->log_level;
  int thread = std::stoi(tag.substr(1, tag.find('-') - 1));
  EXPECT_EQ(*final_config, numbered_config(thread, kRounds - 1));
}

TEST_F(ConfigHome, SavesUnderTheCallersLockKeepFileAndMemoryTogether) {
  // What replace_config does: its own lock across validate, save and swap, with save_config's
  // internal lock inside it. Eight writers; at the end the file equals memory.
  auto loaded = load();
  ASSERT_TRUE(loaded);
  const auto paths = loaded->paths;
  std::mutex replace_lock;
  GatewayConfig in_memory = loaded->config;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 20; ++r) {
        GatewayConfig next = numbered_config(t, r);
        std::lock_guard<std::mutex> lock(replace_lock);
        ASSERT_TRUE(next.validate_for_save());
        ASSERT_TRUE(config::save_config(paths, next));
        in_memory = std::move(next);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto on_disk = config::parse_config_text(read_file(paths.config_path));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, in_memory);
}

}  // namespace
