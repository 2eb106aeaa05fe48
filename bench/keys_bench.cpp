// Cost of client key resolution, which runs on every client request: a database holding the
// wildcard key and 1,000 gateway keys, resolved with a known key, an unknown key (wildcard
// answers), no key, and a known key on a connection opened afresh (pool off) for comparison;
// plus the encryption of a presented key that every logged request pays. Reports the time
// per call.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/api_keys/crypto.h"
#include "machine.h"
#include "core/api_keys/resolve.h"
#include "core/api_keys/store.h"
#include "core/storage/connection.h"
#include "core/storage/schema.h"
#include "support/temp_db.h"

namespace {

constexpr int kKeys = 1000;

struct KeyTable {
  testkit::TempDb db;
  const std::filesystem::path& dir = db.dir();
  const std::filesystem::path& db_path = db.path();
  std::vector<std::string> keys;

  KeyTable() {
    if (!storage::initialize_database(db_path)) std::abort();
    for (int i = 0; i < kKeys; ++i) {
      std::optional<std::vector<std::string>> endpoints;
      if (i % 3 == 0) endpoints = std::vector<std::string>{"anthropic", "openai"};
      auto created = api_keys::create_api_key(db_path, dir, "key " + std::to_string(i), std::nullopt,
                                              endpoints, std::nullopt, std::nullopt);
      if (!created) std::abort();
      keys.push_back(created->key);
    }
  }
};

KeyTable& table() {
  static KeyTable instance;
  return instance;
}

void resolve_loop(benchmark::State& state, auto presented) {
  KeyTable& keys = table();
  size_t i = 0;
  for (auto _ : state) {
    auto result = api_keys::resolve_api_key(keys.db_path, presented(keys, i++), "anthropic",
                                            std::string_view("127.0.0.1"), std::string_view("bench"));
    if (!result) state.SkipWithError("refused");
    benchmark::DoNotOptimize(result);
  }
}

// A different known key each time (every third one carries an endpoint list).
void BM_ResolveKnownKey(benchmark::State& state) {
  resolve_loop(state, [](KeyTable& keys, size_t i) -> std::optional<std::string_view> {
    return keys.keys[i % keys.keys.size()];
  });
}
BENCHMARK(BM_ResolveKnownKey);

void BM_ResolveUnknownKeyToWildcard(benchmark::State& state) {
  resolve_loop(state, [](KeyTable&, size_t) -> std::optional<std::string_view> {
    return "sk-qora-unknownunknownunknownunknown1234";
  });
}
BENCHMARK(BM_ResolveUnknownKeyToWildcard);

void BM_ResolveNoKeyToWildcard(benchmark::State& state) {
  resolve_loop(state, [](KeyTable&, size_t) -> std::optional<std::string_view> { return std::nullopt; });
}
BENCHMARK(BM_ResolveNoKeyToWildcard);

// The same with a fresh connection per resolution: what the pool saves.
void BM_ResolveKnownKeyFreshConnection(benchmark::State& state) {
  storage::set_connection_pooling(false);
  BM_ResolveKnownKey(state);
  storage::set_connection_pooling(true);
}
BENCHMARK(BM_ResolveKnownKeyFreshConnection);

// The proxy encrypts the presented key of every logged request: a key-file read and AES-GCM.
void BM_EncryptPresentedKey(benchmark::State& state) {
  KeyTable& keys = table();
  for (auto _ : state) benchmark::DoNotOptimize(api_keys::encrypt_secret(keys.dir, keys.keys[0]));
}
BENCHMARK(BM_EncryptPresentedKey);

void BM_HashKey(benchmark::State& state) {
  const std::string key = "sk-qora-AbCdEfGhIjKlMnOpQrStUvWxYz0123-_";
  for (auto _ : state) benchmark::DoNotOptimize(api_keys::hash_key(key));
}
BENCHMARK(BM_HashKey);

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("keys", std::to_string(kKeys) + " gateway keys plus the wildcard key");
  return bench::run_benchmarks(argc, argv);
}
