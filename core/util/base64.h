// Base64 (standard alphabet with padding; URL-safe alphabet without padding) and hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space, and the unused bits of the
// last character must be zero (only the canonical encoding of some bytes is accepted).
std::optional<std::string> base64_decode(std::string_view text);
// URL-safe alphabet ('-', '_') without trailing '='.
std::string base64url_encode_nopad(std::string_view bytes);

std::string hex_encode(std::string_view bytes);  // lowercase
// Accepts upper- and lowercase digits; nothing when the length is odd or a digit is not hex.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace util
