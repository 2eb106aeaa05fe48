// Stored body encoding, shared by request payloads and profiler turns: the UTF-8 text as one
// Brotli stream (quality 0, window 22). Quality 0 costs the log writer about half the CPU of
// quality 1 on the usual 1 KB bodies for a stream some 15% longer; any Brotli stream decodes
// the same, so rows written at another quality read as before. Readers accept a value that is
// not Brotli as the text's own bytes, so older rows holding plain text still read.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sqlite.h"
#include "core/util/result.h"

namespace observability {

using storage::Bytes;

inline constexpr int kPayloadBrotliQuality = 0;
inline constexpr int kPayloadBrotliWindowBits = 22;

// The most of one body a request-log row stores. A longer body keeps its first bytes (cut at a
// character boundary) followed by kPayloadCutNote, so a reader sees that it was cut.
inline constexpr size_t kMaxStoredPayloadBytes = 32 * 1024 * 1024;
inline constexpr std::string_view kPayloadCutNote = "\n[qora: body cut, only its first 33554432 bytes were stored]";

// A body collected piece by piece for storing, bounded by kMaxStoredPayloadBytes: pieces past
// the bound are dropped and the capture is marked cut. A capture held long (a slow stream)
// is kept compact: once its newest block of text reaches kCaptureBlockBytes and has been held
// for `compact_after`, or reaches kLargestOpenBlockBytes however young (a stream read fast up
// to a client that then reads slowly), the block is Brotli-compressed. A stream done before
// either never pays for compressing; what take() gives back is the same text either way. A
// finished capture goes to the log writer as it stands, so that a long stream's text is only
// ever whole (or not even that, see take_compressed) on the writer's side.
class PayloadCapture {
 public:
  static constexpr size_t kCaptureBlockBytes = 4096;
  static constexpr size_t kLargestOpenBlockBytes = 128 * 1024;

  explicit PayloadCapture(std::chrono::steady_clock::duration compact_after = std::chrono::seconds(1))
      : compact_after_(compact_after) {}

  void append(std::string_view piece);
  [[nodiscard]] bool cut() const { return cut_; }
  // Bytes of text kept so far.
  [[nodiscard]] size_t size() const { return size_; }
  // Bytes the capture holds for them: compressed blocks plus the open block's text.
  [[nodiscard]] size_t held_bytes() const;
  // The stored form: the kept text, with the note when it was cut. Leaves the capture empty.
  std::string take();
  // The stored form as one Brotli stream (as compress_payload makes of take()'s text), made a
  // block at a time: the text is never held whole, and each block is let go once read. Leaves
  // the capture empty.
  util::Result<Bytes> take_compressed();

 private:
  void compact();

  std::vector<Bytes> blocks_;  // earlier text, one finished Brotli stream per block
  std::string open_;           // the newest text, not compressed yet
  std::chrono::steady_clock::time_point open_since_;
  std::chrono::steady_clock::duration compact_after_;
  size_t size_ = 0;
  bool cut_ = false;
};

// The stored form of a whole body: itself when it fits the bound, else its first bytes and
// the note.
std::string stored_payload_text(std::string_view text);

// True when a body in its stored form was cut (it ends with the note).
inline bool is_cut_payload(std::string_view text) { return text.ends_with(kPayloadCutNote); }

// Compresses `text` into one finished Brotli stream.
util::Result<Bytes> compress_payload(std::string_view text);

// Decodes one complete Brotli stream; nothing when the bytes are not one.
std::optional<std::string> brotli_decode(std::span<const uint8_t> bytes);

// Reading rule of the request log: absent gives absent; zero bytes give ""; a Brotli stream
// gives its decoded text (absent when that is not UTF-8); other bytes are read as UTF-8 text
// (absent when they are not UTF-8). Never fails.
std::optional<std::string> decompress_payload(const std::optional<Bytes>& bytes);

// The four bodies of one logged request, as text.
struct LogPayload {
  std::optional<std::string> client_request;
  std::optional<std::string> upstream_request;
  std::optional<std::string> upstream_response;
  std::optional<std::string> client_response;
};

// Turns the six body columns of a request_payloads row (prompt, response, client_request,
// upstream_request, upstream_response, client_response) into texts; the older prompt and
// response columns stand in for an unreadable client request and client response. Nothing
// when all four bodies are absent.
std::optional<LogPayload> build_log_payload(const std::optional<Bytes>& prompt,
                                            const std::optional<Bytes>& response,
                                            const std::optional<Bytes>& client_request,
                                            const std::optional<Bytes>& upstream_request,
                                            const std::optional<Bytes>& upstream_response,
                                            const std::optional<Bytes>& client_response);

}  // namespace observability
