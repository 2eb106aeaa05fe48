// Key-file handling and AES-256-GCM for stored key texts. The key file is read on every call
// (nothing is cached, so an edited file takes effect at once) and replaced only when it is
// missing or holds no usable key; a file that exists but cannot be read is an error.
#include "core/api_keys/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/util/base64.h"
#include "core/util/digest.h"
#include "core/util/text.h"

namespace api_keys {

namespace fs = std::filesystem;

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// A key file is a few dozen bytes; anything far larger is no key and is not read whole.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// Serialises creation of the key file within the process, so that threads meeting a missing
// or unusable file at once all end up with the one key that was written.
std::mutex& key_file_mutex() {
  static std::mutex* mutex = new std::mutex();  // never destroyed: usable during exit
  return *mutex;
}

// Fetched once: an implicit fetch on every encryption costs a provider lookup.
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher != nullptr ? cipher : EVP_aes_256_gcm();
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Overwrites a buffer that held key material before it is released.
void wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

util::Error errno_error(std::string message, int code) {
  return util::Error(std::move(message), {std::system_category().message(code)});
}

// `raw` holds exactly EncryptionKey::kSize bytes.
EncryptionKey key_from_bytes(std::string_view raw) {
  std::array<uint8_t, EncryptionKey::kSize> bytes{};
  std::memcpy(bytes.data(), raw.data(), bytes.size());
  EncryptionKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

// The key held by a key file's text, or nothing when the text is in none of the accepted
// forms (checked in this order: base64 of 32 bytes, 32 bytes as they stand, 64 hex digits).
std::optional<EncryptionKey> parse_key_text(std::string_view content) {
  if (!util::is_valid_utf8(content)) return std::nullopt;
  const std::string_view text = util::trim(content);
  if (text.empty()) return std::nullopt;
  std::optional<std::string> decoded = util::base64_decode(text);
  if (!decoded || decoded->size() != EncryptionKey::kSize) {
    if (decoded) wipe(*decoded);
    if (text.size() == EncryptionKey::kSize) return key_from_bytes(text);
    decoded = text.size() == 2 * EncryptionKey::kSize ? util::hex_decode(text) : std::nullopt;
    if (!decoded) return std::nullopt;
  }
  EncryptionKey key = key_from_bytes(*decoded);
  wipe(*decoded);
  return key;
}

// The key in `file`; nothing when the file does not exist or holds no usable key (both are
// replaced by the caller); an error when the file exists but cannot be read.
util::Result<std::optional<EncryptionKey>> read_key_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT) return std::optional<EncryptionKey>();
    return errno_error(fmt::format("failed to read {}", file.string()), code);
  }
  char buffer[4096];
  std::string content;
  content.reserve(sizeof buffer);  // one allocation for any real key file, so one buffer to wipe
  int read_errno = 0;
  while (content.size() <= kMaxKeyFileBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read_errno = errno;
      break;
    }
  }
  ::close(fd);
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (read_errno != 0) {
    wipe(content);
    return errno_error(fmt::format("failed to read {}", file.string()), read_errno);
  }
  std::optional<EncryptionKey> key;
  if (content.size() <= kMaxKeyFileBytes) key = parse_key_text(content);
  wipe(content);
  return key;
}

// Writes `text` to a temporary file beside `file` (mode 0600) and renames it into place, so
// that a reader sees either the old file or the whole new one.
util::Result<void> write_key_file(const fs::path& file, std::string_view text) {
  auto fail = [&](int code) { return errno_error(fmt::format("failed to write {}", file.string()), code); };
  const fs::path temp = file.parent_path() / fmt::format(".{}.{}.tmp", file.filename().string(), ::getpid());
  ::unlink(temp.c_str());  // a leftover of a crashed run of this same process id
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno);
  int code = 0;
  if (::fchmod(fd, 0600) != 0) code = errno;  // the umask cannot widen it, but be explicit
  size_t written = 0;
  while (code == 0 && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) code = errno;
    else written += static_cast<size_t>(n);
  }
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temp.c_str(), file.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return fail(code);
  }
  // Make the rename itself durable; a failure here leaves a complete file in place.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return util::ok();
}

}  // namespace

EncryptionKey::~EncryptionKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool EncryptionKey::operator==(const EncryptionKey& other) const noexcept {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
}

util::Result<EncryptionKey> load_or_init_encryption_key(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return util::Error(fmt::format("failed to create {}", folder.string()), {ec.message()});
  const fs::path file = folder / kEncryptionKeyFileName;

  auto existing = read_key_file(file);
  if (!existing) return std::move(existing).error();
  if (*existing) return std::move(**existing);

  std::lock_guard lock(key_file_mutex());
  // Another thread may have written the key while this one waited.
  auto again = read_key_file(file);
  if (!again) return std::move(again).error();
  if (*again) return std::move(**again);

  auto fresh = util::random_bytes(EncryptionKey::kSize);
  if (!fresh) {
    return util::Error(fmt::format("failed to write {}", file.string()), {"secure random source failed"});
  }
  EncryptionKey key = key_from_bytes(*fresh);
  wipe(*fresh);
  std::string text = util::base64_encode(std::string_view(
      reinterpret_cast<const char*>(key.bytes().data()), key.bytes().size()));
  auto written = write_key_file(file, text);
  wipe(text);
  if (!written) return std::move(written).error();
  return key;
}

util::Result<std::string> encrypt_secret(const fs::path& home_dir, std::string_view plain) {
  auto key = load_or_init_encryption_key(home_dir);
  if (!key) return std::move(key).error();
  return encrypt_secret_with(*key, plain);
}

util::Result<std::string> CachedEncryptionKey::encrypt(std::string_view plain) {
  std::shared_ptr<const EncryptionKey> key;
  {
    std::lock_guard lock(mutex_);
    if (!key_) {
      auto loaded = load_or_init_encryption_key(home_dir_);
      if (!loaded) return std::move(loaded).error();  // tried again next time
      key_ = std::make_shared<const EncryptionKey>(*loaded);
    }
    key = key_;
  }
  return encrypt_secret_with(*key, plain);
}

util::Result<std::string> encrypt_secret_with(const EncryptionKey& key_bytes, std::string_view plain) {
  const EncryptionKey* key = &key_bytes;
  if (plain.size() > static_cast<size_t>(INT_MAX) - kNonceSize - kTagSize) {
    return util::Error("failed to encrypt secret");
  }

  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key->bytes().data(), nullptr, nullptr) != 1) {
    return util::Error("failed to initialize encryption cipher");
  }
  auto nonce = util::random_bytes(kNonceSize);
  if (!nonce) return util::Error("failed to encrypt secret");

  // nonce | tag | encrypted bytes
  std::string sealed(kNonceSize + kTagSize + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::memcpy(out, nonce->data(), kNonceSize);
  int length = 0;
  int final_length = 0;
  const bool ok =
      EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, out, nullptr) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize + kTagSize, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + kTagSize + length, &final_length) == 1 &&
      static_cast<size_t>(length + final_length) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + kNonceSize) == 1;
  if (!ok) return util::Error("failed to encrypt secret");
  return util::base64_encode(sealed);
}

std::optional<std::string> decrypt_secret(const fs::path& home_dir, std::string_view ciphertext) {
  auto sealed = util::base64_decode(ciphertext);
  // A ciphertext of the empty text (nonce and tag alone) never decrypts.
  if (!sealed || sealed->size() < kNonceSize + kTagSize + 1 ||
      sealed->size() > static_cast<size_t>(INT_MAX)) {
    return std::nullopt;
  }
  auto key = load_or_init_encryption_key(home_dir);
  if (!key) return std::nullopt;

  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  const size_t encrypted_size = sealed->size() - kNonceSize - kTagSize;
  std::string plain(encrypted_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  unsigned char tag[kTagSize];
  std::memcpy(tag, in + kNonceSize, kTagSize);
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key->bytes().data(), in, nullptr) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &length, in + kNonceSize + kTagSize,
                        static_cast<int>(encrypted_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + length, &final_length) == 1 &&
      static_cast<size_t>(length + final_length) == encrypted_size;
  if (!ok || !util::is_valid_utf8(plain)) {
    wipe(plain);
    return std::nullopt;
  }
  return plain;
}

std::optional<std::string> decrypt_log_api_key_value(const fs::path& home_dir,
                                                     const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  return decrypt_secret(home_dir, *stored);
}

}  // namespace api_keys
