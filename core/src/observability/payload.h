// Stored body encoding, shared by request payloads and profiler turns: the UTF-8 text as one
// Brotli stream (quality 0, window 22). Quality 0 costs the log writer about half the CPU of
// quality 1 on the usual 1 KB bodies for a stream some 15% longer; any Brotli stream decodes
// the same, so rows written at another quality read as before. Readers accept a value that is
// not Brotli as the text's own bytes, so older rows holding plain text still read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "util/result.h"

namespace observability {

using storage::Bytes;

inline constexpr int kPayloadBrotliQuality = 0;
inline constexpr int kPayloadBrotliWindowBits = 22;

// The most of one body a request-log row stores. A longer body keeps its first bytes (cut at a
// character boundary) followed by kPayloadCutNote, so a reader sees that it was cut.
inline constexpr size_t kMaxStoredPayloadBytes = 32 * 1024 * 1024;
inline constexpr std::string_view kPayloadCutNote = "\n[qora: body cut, only its first 33554432 bytes were stored]";

// A body collected piece by piece for storing, bounded by kMaxStoredPayloadBytes: pieces past
// the bound are dropped and the capture is marked cut.
class PayloadCapture {
 public:
  void append(std::string_view piece);
  [[nodiscard]] bool cut() const { return cut_; }
  [[nodiscard]] size_t size() const { return text_.size(); }
  // The stored form: the kept text, with the note when it was cut. Leaves the capture empty.
  std::string take();

 private:
  std::string text_;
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
