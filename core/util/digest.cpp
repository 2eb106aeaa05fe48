// SHA-256 and secure random bytes on OpenSSL's libcrypto.
#include "core/util/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "core/util/base64.h"

namespace util {

namespace {

// Fetched once: an implicit fetch on every digest costs a provider lookup.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

std::array<uint8_t, kSha256Size> sha256(std::string_view bytes) {
  std::array<uint8_t, kSha256Size> digest{};
  unsigned int length = 0;
  // Cannot fail for SHA-256 on a valid digest object; a zeroed digest would only ever match
  // nothing stored.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<std::string> random_bytes(size_t count) {
  std::string out(count, '\0');
  if (count == 0) return out;
  if (count > static_cast<size_t>(INT_MAX)) return std::nullopt;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace util
