// HTTP/2 spoken by hand for the server tests: frames, the few HPACK forms the tests send,
// and a reader of what the server answered on one stream (its head decoded by nghttp2's
// own HPACK decoder).
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http_test {

inline const std::string kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum H2FrameType : int { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7, kContinuation = 9 };
inline constexpr int kEndStream = 0x1;
inline constexpr int kEndHeaders = 0x4;

// One frame: 24-bit length, type, flags, stream id, payload.
inline std::string frame(int type, int flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>((payload.size() >> 16) & 0xff);
  f += static_cast<char>((payload.size() >> 8) & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  f.append(payload);
  return f;
}

// Calls fn(type, flags, stream, payload) for each whole frame in `bytes`.
template <class Fn>
void for_each_frame(std::string_view bytes, Fn fn) {
  while (bytes.size() >= 9) {
    std::size_t len = (static_cast<unsigned char>(bytes[0]) << 16) | (static_cast<unsigned char>(bytes[1]) << 8) |
                      static_cast<unsigned char>(bytes[2]);
    if (bytes.size() < 9 + len) break;
    std::uint32_t stream = 0;
    for (int i = 5; i < 9; ++i) stream = (stream << 8) | static_cast<unsigned char>(bytes[i]);
    fn(static_cast<unsigned char>(bytes[3]), static_cast<unsigned char>(bytes[4]), stream & 0x7fffffff,
       bytes.substr(9, len));
    bytes.remove_prefix(9 + len);
  }
}

// An HPACK integer with an N-bit prefix, its first byte carrying `flags` above the prefix.
inline std::string hpack_int(std::size_t value, int prefix_bits, unsigned char flags) {
  const std::size_t limit = (std::size_t{1} << prefix_bits) - 1;
  std::string out;
  if (value < limit) {
    out += static_cast<char>(flags | value);
    return out;
  }
  out += static_cast<char>(flags | limit);
  value -= limit;
  while (value >= 128) {
    out += static_cast<char>(value % 128 + 128);
    value /= 128;
  }
  out += static_cast<char>(value);
  return out;
}

// A field whose name is static table entry `name_index`, kept out of the dynamic table.
inline std::string hpack_literal(std::size_t name_index, std::string_view value) {
  return hpack_int(name_index, 4, 0x00) + hpack_int(value.size(), 7, 0) + std::string(value);
}

// A field with a new name that enters the dynamic table (as its newest entry, index 62).
inline std::string hpack_indexed_literal(std::string_view name, std::string_view value) {
  return hpack_int(0, 6, 0x40) + hpack_int(name.size(), 7, 0) + std::string(name) + hpack_int(value.size(), 7, 0) +
         std::string(value);
}

// The request head "METHOD path" with authority "x" (static entries 2/3 are GET/POST, 6 is
// :scheme http, 4 :path, 1 :authority, 28 content-length).
inline std::string request_block(bool post, std::string_view path,
                                 std::optional<std::size_t> content_length = std::nullopt) {
  std::string block = post ? "\x83\x86" : "\x82\x86";
  block += hpack_literal(4, path) + hpack_literal(1, "x");
  if (content_length) block += hpack_literal(28, std::to_string(*content_length));
  return block;
}

// What the server said on one stream: its status (none without a head), its body, the error
// code of a RST_STREAM on it, and whether the connection was told GOAWAY.
struct H2Reply {
  std::optional<std::string> status;
  std::string body;
  std::optional<std::uint32_t> reset;
  bool goaway = false;
};

// Reads `bytes` (everything the server sent, in order) for `stream`. Every head on the
// connection is decoded, as the server's header table depends on all of them.
inline H2Reply reply_on(std::string_view bytes, std::uint32_t stream) {
  H2Reply reply;
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return reply;
  for_each_frame(bytes, [&](int type, int, std::uint32_t id, std::string_view payload) {
    if (type == kHeaders) {
      const auto* in = reinterpret_cast<const std::uint8_t*>(payload.data());
      std::size_t left = payload.size();
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        const auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
        if (used < 0) break;
        in += used;
        left -= static_cast<std::size_t>(used);
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) && id == stream &&
            std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":status") {
          reply.status = std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(inflater);
          break;
        }
        if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) break;
      }
    } else if (type == kData && id == stream) {
      reply.body.append(payload);
    } else if (type == kRstStream && id == stream && payload.size() == 4) {
      std::uint32_t code = 0;
      for (char c : payload) code = (code << 8) | static_cast<unsigned char>(c);
      reply.reset = code;
    } else if (type == kGoaway) {
      reply.goaway = true;
    }
  });
  nghttp2_hd_inflate_del(inflater);
  return reply;
}

}  // namespace http_test
