// Encryption of gateway key texts at rest: one 32-byte key-encryption key kept in the file
// "encryption.key" in the home folder, AES-256-GCM with a fresh random nonce per text, and a
// base64 text form (nonce, tag, encrypted bytes) that fits a text column.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace api_keys {

inline constexpr std::string_view kEncryptionKeyFileName = "encryption.key";

// The 32-byte key-encryption key; its bytes are wiped when the value goes away.
class EncryptionKey {
 public:
  static constexpr size_t kSize = 32;

  EncryptionKey() = default;
  explicit EncryptionKey(const std::array<uint8_t, kSize>& bytes) noexcept : bytes_(bytes) {}
  EncryptionKey(const EncryptionKey&) = default;
  EncryptionKey& operator=(const EncryptionKey&) = default;
  ~EncryptionKey();

  [[nodiscard]] const std::array<uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  bool operator==(const EncryptionKey& other) const noexcept;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Reads the key file in `folder` (created with its parents when missing). The file holds the
// key as standard base64 of 32 bytes, as a text of exactly 32 bytes, or as 64 hex digits,
// white space around it ignored. A missing file, or one whose content is none of these, gets
// a new random key (written once per process under a lock, through a temporary file moved
// into place, mode 0600). A file that exists but cannot be read is an error, never replaced:
// replacing it would make every stored ciphertext unreadable for good.
// Errors: "failed to create {folder}", "failed to read {file}", "failed to write {file}",
// each with the file system's error as cause.
util::Result<EncryptionKey> load_or_init_encryption_key(const std::filesystem::path& folder);

// Encrypts `plain` with the key of `home_dir`: standard base64 of nonce (12 bytes), tag (16
// bytes) and the encrypted bytes. A 40-character key text gives 92 characters.
// Errors: those of load_or_init_encryption_key, "failed to initialize encryption cipher",
// "failed to encrypt secret".
util::Result<std::string> encrypt_secret(const std::filesystem::path& home_dir, std::string_view plain);

// The same with a key already read.
util::Result<std::string> encrypt_secret_with(const EncryptionKey& key, std::string_view plain);

// The key of one home folder, read (or made) on first use and kept, so that a text sealed per
// request does not read the key file every time. A failed read is tried again next time.
class CachedEncryptionKey {
 public:
  explicit CachedEncryptionKey(std::filesystem::path home_dir) : home_dir_(std::move(home_dir)) {}
  util::Result<std::string> encrypt(std::string_view plain);

 private:
  std::filesystem::path home_dir_;
  std::mutex mutex_;
  std::shared_ptr<const EncryptionKey> key_;
};

// The plain text of a ciphertext made by encrypt_secret, or nothing when anything is wrong:
// not base64, too short, tampered, made with another key, key file unusable, not UTF-8.
std::optional<std::string> decrypt_secret(const std::filesystem::path& home_dir,
                                          std::string_view ciphertext);

// Decrypts a key text stored in a request log row; an absent value stays absent without the
// key file being touched.
std::optional<std::string> decrypt_log_api_key_value(const std::filesystem::path& home_dir,
                                                     const std::optional<std::string>& stored);

}  // namespace api_keys
