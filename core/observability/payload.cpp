// Brotli encoding and decoding of stored bodies through 4096-byte working buffers.
#include "core/observability/payload.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <memory>

#include "core/util/text.h"

namespace observability {

namespace {

constexpr size_t kBufferSize = 4096;

struct EncoderDeleter {
  void operator()(BrotliEncoderState* state) const noexcept { BrotliEncoderDestroyInstance(state); }
};
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

std::optional<std::string> utf8_text(std::string_view bytes) {
  if (!util::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// How many of the first `limit` bytes of `text` can be kept without splitting a character:
// the cut moves back over continuation bytes (at most three).
size_t character_boundary_at_or_before(std::string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  size_t at = limit;
  while (at > 0 && limit - at < 3 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

void PayloadCapture::append(std::string_view piece) {
  if (cut_ || piece.empty()) return;
  const size_t room = kMaxStoredPayloadBytes - size_;
  if (piece.size() > room) {
    piece = piece.substr(0, character_boundary_at_or_before(piece, room));
    cut_ = true;
  }
  if (open_.empty()) open_since_ = std::chrono::steady_clock::now();
  if (piece.size() >= kCaptureBlockBytes && open_.size() + piece.size() > open_.capacity()) {
    // A large piece (a reply read as fast as it came) is likely followed by another: room
    // for it now spares copying this one when it comes.
    open_.reserve(std::min(kLargestOpenBlockBytes, open_.size() + 2 * piece.size()));
  }
  open_.append(piece);
  size_ += piece.size();
  if (open_.size() >= kLargestOpenBlockBytes ||
      (open_.size() >= kCaptureBlockBytes && std::chrono::steady_clock::now() - open_since_ >= compact_after_)) {
    compact();
  }
}

void PayloadCapture::compact() {
  auto packed = compress_payload(open_);
  // Text that cannot be compressed stays as it is. Text that does not get smaller is kept
  // compressed all the same (a few bytes more): kept open, it would be compressed again,
  // whole, at each of the next pieces.
  if (!packed) return;
  blocks_.push_back(std::move(*packed));
  if (open_.capacity() > 2 * kCaptureBlockBytes) {
    std::string().swap(open_);  // a long piece made it large: its memory goes back
  } else {
    open_.clear();  // keeps its memory for the next block
  }
}

size_t PayloadCapture::held_bytes() const {
  size_t held = open_.capacity();
  for (const Bytes& block : blocks_) held += block.capacity();
  return held;
}

std::string PayloadCapture::take() {
  std::string out;
  if (blocks_.empty()) {
    out = std::move(open_);
  } else {
    out.reserve(size_ + (cut_ ? kPayloadCutNote.size() : 0));
    for (const Bytes& block : blocks_) {
      // A block this capture compressed always decodes; were one ever not to, the text it
      // held is left out rather than stored wrongly.
      if (auto text = brotli_decode(block)) out.append(*text);
    }
    out.append(open_);
  }
  // Swapped with empty ones: assigning an empty string would keep the open block's memory.
  std::vector<Bytes>().swap(blocks_);
  std::string().swap(open_);
  size_ = 0;
  if (cut_) out.append(kPayloadCutNote);
  return out;
}

util::Result<Bytes> PayloadCapture::take_compressed() {
  std::vector<Bytes> blocks = std::move(blocks_);
  std::string open = std::move(open_);
  const size_t size = size_;
  const bool cut = cut_;
  blocks_.clear();
  open_ = std::string();
  size_ = 0;
  if (blocks.empty() && !cut) return compress_payload(open);

  std::unique_ptr<BrotliEncoderState, EncoderDeleter> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!encoder) return util::make_error("failed to create brotli encoder");
  const size_t total = size + (cut ? kPayloadCutNote.size() : 0);
  if (!BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, kPayloadBrotliQuality) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, kPayloadBrotliWindowBits) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                                 static_cast<uint32_t>(std::min<size_t>(total, 1u << 30)))) {
    return util::make_error("failed to configure brotli encoder");
  }
  Bytes out;
  uint8_t buffer[kBufferSize];
  // Feeds `text` to the encoder (finishing the stream with `finish`), its output into `out`.
  auto feed = [&](std::string_view text, bool finish) -> bool {
    size_t available_in = text.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(text.data());
    const BrotliEncoderOperation operation = finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    while (available_in > 0 || BrotliEncoderHasMoreOutput(encoder.get()) ||
           (finish && !BrotliEncoderIsFinished(encoder.get()))) {
      size_t available_out = kBufferSize;
      uint8_t* next_out = buffer;
      if (!BrotliEncoderCompressStream(encoder.get(), operation, &available_in, &next_in, &available_out,
                                       &next_out, nullptr)) {
        return false;
      }
      out.insert(out.end(), buffer, next_out);
    }
    return true;
  };
  for (Bytes& block : blocks) {
    // A block this capture compressed always decodes; were one ever not to, the text it held
    // is left out rather than stored wrongly (as take() does).
    std::optional<std::string> text = brotli_decode(block);
    Bytes().swap(block);
    if (text && !feed(*text, false)) return util::make_error("brotli compression failed");
  }
  if (!feed(open, false)) return util::make_error("brotli compression failed");
  std::string().swap(open);
  if (!feed(cut ? kPayloadCutNote : std::string_view(), true)) return util::make_error("brotli compression failed");
  out.shrink_to_fit();
  return out;
}

std::string stored_payload_text(std::string_view text) {
  if (text.size() <= kMaxStoredPayloadBytes) return std::string(text);
  std::string out;
  const size_t kept = character_boundary_at_or_before(text, kMaxStoredPayloadBytes);
  out.reserve(kept + kPayloadCutNote.size());
  out.append(text.substr(0, kept)).append(kPayloadCutNote);
  return out;
}

util::Result<Bytes> compress_payload(std::string_view text) {
  // A small body (the usual case) is compressed in one call into a buffer this thread keeps,
  // and copied out at its exact size: no zeroed worst-case buffer to allocate and shrink.
  constexpr size_t kScratchBytes = 64 * 1024;
  if (BrotliEncoderMaxCompressedSize(text.size()) != 0 && BrotliEncoderMaxCompressedSize(text.size()) <= kScratchBytes) {
    thread_local const std::unique_ptr<uint8_t[]> scratch(new uint8_t[kScratchBytes]);
    size_t size = kScratchBytes;
    if (!BrotliEncoderCompress(kPayloadBrotliQuality, kPayloadBrotliWindowBits, BROTLI_MODE_GENERIC, text.size(),
                               reinterpret_cast<const uint8_t*>(text.data()), &size, scratch.get())) {
      return util::make_error("brotli compression failed");
    }
    return Bytes(scratch.get(), scratch.get() + size);
  }
  std::unique_ptr<BrotliEncoderState, EncoderDeleter> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (!encoder) return util::make_error("failed to create brotli encoder");
  if (!BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, kPayloadBrotliQuality) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, kPayloadBrotliWindowBits) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                                 static_cast<uint32_t>(std::min<size_t>(text.size(), 1u << 30)))) {
    return util::make_error("failed to configure brotli encoder");
  }
  // The output goes straight into the result, sized for the worst case: with room for a whole
  // block the encoder writes in place instead of through its own staging copy. The buffer
  // grows in 4096-byte steps should the bound ever be short.
  Bytes out(BrotliEncoderMaxCompressedSize(text.size()) + kBufferSize);
  size_t written = 0;
  size_t available_in = text.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(text.data());
  while (true) {
    if (out.size() - written < kBufferSize) out.resize(out.size() + kBufferSize);
    size_t available_out = out.size() - written;
    uint8_t* next_out = out.data() + written;
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                     &available_out, &next_out, nullptr)) {
      return util::make_error("brotli compression failed");
    }
    written = static_cast<size_t>(next_out - out.data());
    if (BrotliEncoderIsFinished(encoder.get())) break;
  }
  out.resize(written);
  out.shrink_to_fit();
  return out;
}

std::optional<std::string> brotli_decode(std::span<const uint8_t> bytes) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  uint8_t buffer[kBufferSize];
  size_t available_in = bytes.size();
  const uint8_t* next_in = bytes.data();
  while (true) {
    size_t available_out = kBufferSize;
    uint8_t* next_out = buffer;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(next_out - buffer));
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;  // bytes after the end are ignored
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or input ended before the stream did
  }
}

std::optional<std::string> decompress_payload(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  if (bytes->empty()) return std::string();
  if (auto decoded = brotli_decode(*bytes)) {
    if (!util::is_valid_utf8(*decoded)) return std::nullopt;
    return decoded;
  }
  return utf8_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<LogPayload> build_log_payload(const std::optional<Bytes>& prompt,
                                            const std::optional<Bytes>& response,
                                            const std::optional<Bytes>& client_request,
                                            const std::optional<Bytes>& upstream_request,
                                            const std::optional<Bytes>& upstream_response,
                                            const std::optional<Bytes>& client_response) {
  LogPayload payload;
  payload.client_request = decompress_payload(client_request);
  if (!payload.client_request) payload.client_request = decompress_payload(prompt);
  payload.client_response = decompress_payload(client_response);
  if (!payload.client_response) payload.client_response = decompress_payload(response);
  payload.upstream_request = decompress_payload(upstream_request);
  payload.upstream_response = decompress_payload(upstream_response);
  if (!payload.client_request && !payload.upstream_request && !payload.upstream_response &&
      !payload.client_response) {
    return std::nullopt;
  }
  return payload;
}

}  // namespace observability
