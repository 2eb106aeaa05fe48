// Password records on OpenSSL's scrypt and SHA-256. Every secret-dependent comparison goes
// through CRYPTO_memcmp over equal-length buffers.
#include "core/auth/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "core/util/base64.h"
#include "core/util/digest.h"
#include "core/util/text.h"

namespace auth {

namespace {

constexpr uint64_t kScryptN = 16384;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;
// scrypt needs 128 * r * N = 16 MiB here; leave room for its other buffers.
constexpr uint64_t kScryptMaxMem = 64ull * 1024 * 1024;
constexpr size_t kDerivedKeyBytes = 64;
constexpr size_t kSaltBytes = 16;
constexpr size_t kMinStoredHashBytes = 10;
constexpr size_t kOldFormHashDigits = 64;

// Checked when the user name is wrong or no record is configured, so that a failed login
// costs one scrypt run like any other. It decodes to 64 zero bytes, which no scrypt output
// is expected to be; a match would be refused anyway.
constexpr std::string_view kDummySalt = "5d1c0b6e9a8f47e2b3c4d5e6f7a8b9c0";
const std::string& dummy_hash() {
  static const std::string hash = std::string(86, 'A') + "==";
  return hash;
}

void wipe(std::string& bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// scrypt of `password` with `salt` into `out` (its size is the output length), under the
// process-wide limit.
bool scrypt(std::string_view password, std::string_view salt, std::string& out) {
  return scrypt_run_limit().run([&] {
    // An empty view may carry a null pointer; scrypt wants a valid one.
    const char* pass = password.empty() ? "" : password.data();
    const auto* salt_bytes = reinterpret_cast<const unsigned char*>(salt.empty() ? "" : salt.data());
    return EVP_PBE_scrypt(pass, password.size(), salt_bytes, salt.size(), kScryptN, kScryptR, kScryptP,
                          kScryptMaxMem, reinterpret_cast<unsigned char*>(out.data()), out.size()) == 1;
  });
}

bool equal_bytes(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool all_hex(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Compares digests, so neither the bytes nor the lengths of the names affect the time taken.
bool names_equal(std::string_view a, std::string_view b) {
  const auto digest_a = util::sha256(a);
  const auto digest_b = util::sha256(b);
  return CRYPTO_memcmp(digest_a.data(), digest_b.data(), digest_a.size()) == 0;
}

}  // namespace

util::Result<PasswordRecord> create_password_record(std::string_view password) {
  auto salt_bytes = util::random_bytes(kSaltBytes);
  if (!salt_bytes) return util::Error("failed to create password record", {"secure random source failed"});
  PasswordRecord record;
  record.salt = util::hex_encode(*salt_bytes);
  std::string derived(kDerivedKeyBytes, '\0');
  if (!scrypt(password, record.salt, derived)) {
    return util::Error("failed to create password record", {"scrypt failed"});
  }
  record.hash = util::base64_encode(derived);
  wipe(derived);
  return record;
}

bool verify_password(std::string_view password, std::optional<std::string_view> stored_hash,
                     std::optional<std::string_view> stored_salt) {
  if (!stored_hash || !stored_salt) return false;
  if (auto expected = util::base64_decode(*stored_hash);
      expected && expected->size() >= kMinStoredHashBytes && expected->size() <= kDerivedKeyBytes) {
    std::string derived(expected->size(), '\0');
    const bool match = scrypt(password, *stored_salt, derived) && equal_bytes(derived, *expected);
    wipe(derived);
    if (match) return true;
  }
  // The older form: SHA-256 over the salt text followed by the password.
  if (stored_hash->size() != kOldFormHashDigits || !all_hex(*stored_hash)) return false;
  std::string salted;
  salted.reserve(stored_salt->size() + password.size());
  salted.append(*stored_salt).append(password);
  const std::string digest = util::sha256_hex(salted);
  wipe(salted);
  return equal_bytes(digest, util::ascii_lower(*stored_hash));
}

bool check_credentials(const config::WebAuthConfig& web_auth, std::string_view username,
                       std::string_view password) {
  const bool name_matches = web_auth.username && names_equal(*web_auth.username, username);
  const bool use_configured = name_matches && web_auth.password_hash && web_auth.password_salt;
  const std::string_view hash = use_configured ? std::string_view(*web_auth.password_hash) : dummy_hash();
  const std::string_view salt = use_configured ? std::string_view(*web_auth.password_salt) : kDummySalt;
  const bool password_ok = verify_password(password, hash, salt);
  return use_configured && password_ok;
}

RunLimit::Slot::Slot(RunLimit& limit) : limit_(limit) {
  std::unique_lock lock(limit_.mutex_);
  limit_.freed_.wait(lock, [this] { return limit_.available_ > 0; });
  --limit_.available_;
}

RunLimit::Slot::~Slot() {
  {
    std::lock_guard lock(limit_.mutex_);
    ++limit_.available_;
    ++limit_.completed_;
  }
  limit_.freed_.notify_one();
}

uint64_t RunLimit::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

RunLimit& scrypt_run_limit() {
  static RunLimit* limit = new RunLimit(kMaxConcurrentScrypt);  // never destroyed: usable during exit
  return *limit;
}

}  // namespace auth
