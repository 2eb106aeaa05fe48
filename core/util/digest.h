// SHA-256 digests and bytes from the secure random source (OpenSSL), for key hashes, key
// texts, nonces, session tokens and password salts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

inline constexpr size_t kSha256Size = 32;

std::array<uint8_t, kSha256Size> sha256(std::string_view bytes);
// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// `count` bytes from the cryptographically secure generator (seeded from the system); nothing
// when the generator fails.
std::optional<std::string> random_bytes(size_t count);

}  // namespace util
