// Key-text encryption on a real home folder: the key file's creation and accepted forms,
// replacement of unusable files (and refusal to replace unreadable ones), concurrent first
// use, and ciphertexts that must not decrypt.
#include <sys/stat.h>

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "core/api_keys/crypto.h"
#include "key_fixture.h"
#include "support/files.h"
#include "core/util/base64.h"

using api_keys_test::KeyFixture;
using testkit::read_file;
using testkit::write_file;

namespace {

// The helpers work on the fixture's home folder through the public calls, so each of them may
// create or replace the key file as a side effect.
class KeyCrypto : public KeyFixture {
 protected:
  std::string encrypt(std::string_view plain) {
    auto sealed = api_keys::encrypt_secret(home(), plain);
    EXPECT_TRUE(sealed) << sealed.error().full_text();
    return sealed ? *sealed : std::string();
  }
  // Passes the optional on without an expectation of its own, because an absent result is the
  // right answer in many of these tests.
  std::optional<std::string> decrypt(std::string_view sealed) {
    return api_keys::decrypt_secret(home(), sealed);
  }
  // Loads the key the same way encryption does, so a missing or unusable file is replaced here too
  // and the bytes returned are those of the new key.
  std::string key_bytes() {
    auto key = api_keys::load_or_init_encryption_key(home());
    EXPECT_TRUE(key) << key.error().full_text();
    if (!key) return {};
    // Built from pointer and length, since a key may contain zero bytes that would end a C string
    // early.
    return std::string(reinterpret_cast<const char*>(key->bytes().data()), key->bytes().size());
  }
};

TEST_F(KeyCrypto, FirstEncryptionCreatesTheFolderAndAPrivateBase64KeyFile) {
  // The fixture only names this folder. It must be absent here, or the test would not show that
  // the first encryption creates it.
  ASSERT_FALSE(std::filesystem::exists(home()));
  const std::string key = "sk-qora-AbCdEfGhIjKlMnOpQrStUvWxYz0123-_";
  ASSERT_EQ(key.size(), 40u);
  const std::string sealed = encrypt(key);
  // The sum is 68 bytes, which makes 23 groups of up to three bytes and so 23 * 4 = 92 characters.
  EXPECT_EQ(sealed.size(), 92u);  // base64 of 12 + 16 + 40 bytes

  const std::string file = read_file(key_file());
  // A key of 32 bytes gives 11 groups, so 44 characters with padding. The exact size also shows
  // that no line break is written after the key.
  EXPECT_EQ(file.size(), 44u);
  auto decoded = util::base64_decode(file);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 32u);
  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  // The mask removes the file type bits, leaving read and write for the owner and nothing for
  // anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home()), {}), 1);

  EXPECT_EQ(decrypt(sealed), key);
  EXPECT_EQ(read_file(key_file()), file);  // the key is reused, not rewritten
}

// Each ciphertext carries its own nonce, so equal texts cannot be recognised by comparing what is
// stored. They have to be decrypted first.
TEST_F(KeyCrypto, EncryptingTwiceGivesDifferentCiphertextsThatBothDecrypt) {
  const std::string first = encrypt("same text");
  const std::string second = encrypt("same text");
  EXPECT_NE(first, second);
  EXPECT_EQ(decrypt(first), "same text");
  EXPECT_EQ(decrypt(second), "same text");
  // Multi-byte text survives.
  EXPECT_EQ(decrypt(encrypt("密钥 ✓")), "密钥 ✓");
}

TEST_F(KeyCrypto, KeyFileFormsHexPaddedBase64AndRawTextLoadTheSameKey) {
  const std::string sealed = encrypt("secret");
  const std::string bytes = key_bytes();
  const std::string base64 = read_file(key_file());
  std::string upper_hex = util::hex_encode(bytes);
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // One ciphertext is tried against every form, which proves that they all load the same key.
  // Outer whitespace is ignored, and hex digits may be in either case.
  for (const std::string& form : {util::hex_encode(bytes) + "\n", upper_hex, "  " + base64 + "\n",
                                  "\t" + base64 + "\r\n\n"}) {
    write_file(key_file(), form);
    EXPECT_EQ(key_bytes(), bytes) << form;
    EXPECT_EQ(decrypt(sealed), "secret") << form;
    EXPECT_EQ(read_file(key_file()), form) << "a usable file is never rewritten";
  }

  // A text of exactly 32 bytes is the key as it stands.
  const std::string raw = "0123456789abcdefghijklmnopqrstuv";
  // The file is 33 bytes long with its line break, so the length of 32 is judged after trimming.
  write_file(key_file(), raw + "\n");
  EXPECT_EQ(key_bytes(), raw);
  EXPECT_EQ(decrypt(encrypt("raw")), "raw");
}

TEST_F(KeyCrypto, UnusableKeyFileIsReplacedAndOlderCiphertextsReadAsAbsent) {
  // Sealed under the first key, which the first round below discards. From then on no later key
  // can open it.
  const std::string sealed = encrypt("secret");
  const std::string base64 = read_file(key_file());
  // The first entry loses only the closing "=", since 44 characters hold 43 of data and one of
  // padding. The last keeps the right length of 44 and fails on its first two bytes alone.
  const std::vector<std::string> unusable = {
      base64.substr(0, 43),          // base64 of the wrong length
      "",                            // empty
      " \n\t ",                      // blank
      "not a key at all",            // none of the forms
      std::string(64, 'g'),          // 64 characters, not hex
      "\xff\xfe" + base64.substr(2), // not UTF-8
  };
  for (const auto& content : unusable) {
    write_file(key_file(), content);
    // Decrypting alone is enough to replace the file, as the reads that follow show. The old
    // ciphertext then reads as absent instead of raising an error.
    EXPECT_EQ(decrypt(sealed), std::nullopt) << content;
    const std::string replaced = read_file(key_file());
    EXPECT_NE(replaced, content);
    ASSERT_EQ(replaced.size(), 44u) << content;
    EXPECT_EQ(util::base64_decode(replaced)->size(), 32u);
    EXPECT_EQ(decrypt(encrypt("new")), "new");
  }
}

// A key file that exists but cannot be read must never be replaced: that would make every
// stored ciphertext unreadable for good. (The tests run as root, so "cannot be read" is made
// with a directory in the key file's place rather than with permissions.)
TEST_F(KeyCrypto, UnreadableKeyFileIsAnErrorAndIsNotReplaced) {
  std::filesystem::create_directories(key_file());
  auto key = api_keys::load_or_init_encryption_key(home());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "failed to read " + key_file().string());
  // The message names the file, and the causes carry the reason underneath, so they must not be
  // empty.
  EXPECT_FALSE(key.error().causes.empty());

  auto sealed = api_keys::encrypt_secret(home(), "secret");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message, "failed to read " + key_file().string());
  // Decryption reports no reason: a key that cannot be loaded gives the same absent result as a
  // bad ciphertext. Callers that need the difference have to load the key themselves.
  EXPECT_EQ(decrypt("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(key_file()));

  // Root ignores permission bits, so the check with a real unreadable file only means something
  // for other users.
  if (::geteuid() != 0) {
    std::filesystem::remove(key_file());
    const std::string sealed_ok = encrypt("secret");
    const std::string before = read_file(key_file());
    ASSERT_EQ(::chmod(key_file().c_str(), 0), 0);
    EXPECT_FALSE(api_keys::load_or_init_encryption_key(home()));
    EXPECT_EQ(decrypt(sealed_ok), std::nullopt);
    // The mode has to be restored before the file can be compared. The same content and a working
    // old ciphertext show that neither failed call replaced the key.
    ASSERT_EQ(::chmod(key_file().c_str(), 0600), 0);
    EXPECT_EQ(read_file(key_file()), before);
    EXPECT_EQ(decrypt(sealed_ok), "secret");
  }
}

TEST_F(KeyCrypto, FolderThatCannotBeCreatedIsAnError) {
  // A regular file stands where a parent folder would be needed, so creating the home folder fails
  // even for root.
  write_file(db.dir() / "plain-file", "x");
  auto key = api_keys::load_or_init_encryption_key(db.dir() / "plain-file" / "home");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "failed to create " + (db.dir() / "plain-file" / "home").string());
}

TEST_F(KeyCrypto, SixteenThreadsMeetingAMissingKeyFileEndWithOneKey) {
  constexpr int kThreads = 16;
  // Sized before the threads start and written by each thread only at its own index, so no lock is
  // needed.
  std::vector<std::string> keys(kThreads);
  std::vector<std::string> sealed(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until all sixteen have arrived, so that they meet the missing file at
      // nearly the same moment.
      start.arrive_and_wait();
      auto key = api_keys::load_or_init_encryption_key(home());
      // A failed call leaves the slot empty, and the comparison with the key on disk after the
      // join reports it.
      if (key) keys[i] = std::string(reinterpret_cast<const char*>(key->bytes().data()), 32);
      auto text = api_keys::encrypt_secret(home(), "thread " + std::to_string(i));
      if (text) sealed[i] = *text;
    });
  }
  for (auto& thread : threads) thread.join();
  // The key on disk decides. A thread that lost the race must have returned this key and not one
  // it made itself, or its ciphertext would be lost.
  const std::string on_disk = *util::base64_decode(read_file(key_file()));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(keys[i], on_disk) << i;
    EXPECT_EQ(decrypt(sealed[i]), "thread " + std::to_string(i));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home()), {}), 1);
}

TEST_F(KeyCrypto, DamagedOrForeignCiphertextsReadAsAbsent) {
  const std::string sealed = encrypt("sk-qora-abcdefghijklmnopqrstuvwxyz012345");
  std::string flipped = sealed;
  // Swapping between A and B always changes the character and keeps the base64 valid. Character 50
  // falls in bytes 37 and 38, past the 28 bytes of nonce and tag, so it damages the text.
  // Character 20 falls in byte 15, inside the tag.
  flipped[50] = flipped[50] == 'A' ? 'B' : 'A';
  std::string tag_flipped = sealed;
  tag_flipped[20] = tag_flipped[20] == 'A' ? 'B' : 'A';
  const std::string empty_text = encrypt("");  // nonce and tag alone: 28 bytes
  const std::string short_text = util::base64_encode(std::string(28, 'x'));
  // Cutting four characters leaves valid base64 with two bytes missing. The entry with a line
  // break shows that ciphertexts are not trimmed as the key file is.
  for (const std::string& bad : {flipped, tag_flipped, empty_text, short_text, std::string("not base64!"),
                                 sealed.substr(0, sealed.size() - 4), sealed + "\n", std::string()}) {
    EXPECT_EQ(decrypt(bad), std::nullopt) << bad;
  }
  // Bytes that decrypt but are not UTF-8 are refused too.
  EXPECT_EQ(decrypt(encrypt("\xff\xfe")), std::nullopt);
  // The intact ciphertext still opens, so none of the refusals above replaced the key.
  EXPECT_EQ(decrypt(sealed), "sk-qora-abcdefghijklmnopqrstuvwxyz012345");
}

TEST_F(KeyCrypto, AbsentLogValueDoesNotTouchTheKeyFile) {
  // An absent value must return before the key is loaded, because loading would create the folder
  // and the key file.
  EXPECT_EQ(api_keys::decrypt_log_api_key_value(home(), std::nullopt), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(home()));
  const std::string sealed = encrypt("logged");
  EXPECT_EQ(api_keys::decrypt_log_api_key_value(home(), sealed), "logged");
}

TEST(EncryptionKey, EqualOnlyWithTheSameBytes) {
  std::array<uint8_t, 32> bytes{};
  // The arrays differ only in their last byte, so a comparison that stopped early would be caught.
  // The keys must also hold their own copies, since the array changes after the first two are
  // built.
  bytes[31] = 1;
  const api_keys::EncryptionKey one(bytes), same(bytes);
  bytes[31] = 2;
  const api_keys::EncryptionKey other(bytes);
  EXPECT_TRUE(one == same);
  EXPECT_FALSE(one == other);
}

}  // namespace
