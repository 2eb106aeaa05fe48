// The bound on stored bodies: a capture fed piece by piece (each piece whole characters) and a
// whole body keep their first 32 MiB, never split a character, and end with the note when
// they were cut; a capture compressed for storing a block at a time stores that same text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/observability/payload.h"
#include "core/util/text.h"

namespace {

using observability::kMaxStoredPayloadBytes;
using observability::kPayloadCutNote;

TEST(StoredPayloadBound, CutsAtACharacterBoundaryAndSaysSo) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    const char* name;
    std::string tail;        // appended to a body that fills the bound up to `filled` bytes
    std::size_t filled;
    std::size_t kept;        // bytes of the body kept
    bool cut;
  };
  const Case cases[] = {
      {"exactly the bound", "ab", kMaxStoredPayloadBytes - 2, kMaxStoredPayloadBytes, false},
      {"one byte over", "abc", kMaxStoredPayloadBytes - 2, kMaxStoredPayloadBytes, true},
      {"a character across the bound", euro, kMaxStoredPayloadBytes - 1, kMaxStoredPayloadBytes - 1, true},
      {"a character ending on the bound", euro + "z", kMaxStoredPayloadBytes - 3, kMaxStoredPayloadBytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = std::string(c.filled, 'a') + c.tail;
    const std::string expected = body.substr(0, c.kept) + (c.cut ? std::string(kPayloadCutNote) : "");

    const std::string whole = observability::stored_payload_text(body);
    EXPECT_EQ(whole.size(), expected.size());
    EXPECT_TRUE(whole == expected);
    EXPECT_TRUE(util::is_valid_utf8(whole));
    EXPECT_EQ(observability::is_cut_payload(whole), c.cut);

    // The same body fed as two pieces of whole characters, as the relays feed it.
    observability::PayloadCapture capture;
    capture.append(std::string_view(body).substr(0, c.filled));
    capture.append(std::string_view(body).substr(c.filled));
    EXPECT_EQ(capture.cut(), c.cut);
    EXPECT_LE(capture.size(), kMaxStoredPayloadBytes);
    const std::string taken = capture.take();
    EXPECT_TRUE(taken == expected);
    EXPECT_EQ(capture.size(), 0u);

    // A capture that compacts every block at once keeps the same text and the same cut.
    observability::PayloadCapture compacting(std::chrono::seconds(0));
    compacting.append(std::string_view(body).substr(0, c.filled));
    compacting.append(std::string_view(body).substr(c.filled));
    EXPECT_EQ(compacting.cut(), c.cut);
    EXPECT_LT(compacting.held_bytes(), 1024u * 1024u) << "the long run of one letter was not compressed";
    EXPECT_TRUE(compacting.take() == expected);

    // Compressed a block at a time for storing: one Brotli stream of the same text, from a
    // capture in blocks and from one still open.
    for (const auto compact_after : {std::chrono::seconds(0), std::chrono::seconds(3600)}) {
      observability::PayloadCapture packing(compact_after);
      packing.append(std::string_view(body).substr(0, c.filled));
      packing.append(std::string_view(body).substr(c.filled));
      auto packed = packing.take_compressed();
      ASSERT_TRUE(packed);
      const auto unpacked = observability::brotli_decode(*packed);
      ASSERT_TRUE(unpacked);
      EXPECT_TRUE(*unpacked == expected);
      EXPECT_EQ(packing.size(), 0u);
    }
  }
}

// A slow stream's capture: text arriving event by event is compressed block by block while it
// is held, and taken back byte for byte (blocks ending inside a character included). A long
// stream is compressed however quickly it came: its relay may then wait on a slow client.
TEST(StoredPayloadBound, CompactedCaptureGivesBackTheSameText) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 16000; ++i) {
    pieces.push_back("event: content_block_delta\ndata: {\"delta\":{\"text\":\"w\u00f6rd \xe2\x82\xac" + std::to_string(i) +
                     "\",\"type\":\"text_delta\"},\"index\":0,\"type\":\"content_block_delta\"}\n\n");
  }
  struct Case {
    const char* name;
    std::chrono::seconds compact_after;
    std::size_t events;
    bool compacts;
  };
  const Case cases[] = {
      {"held long", std::chrono::seconds(0), 400, true},
      {"done quickly", std::chrono::seconds(3600), 400, false},
      {"long, done quickly", std::chrono::seconds(3600), 16000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string events;
    observability::PayloadCapture capture(c.compact_after);
    for (std::size_t i = 0; i < c.events; ++i) {
      capture.append(pieces[i]);
      events += pieces[i];
    }
    EXPECT_EQ(capture.size(), events.size());
    if (c.compacts) {
      EXPECT_LT(capture.held_bytes(), events.size() / 4);
    } else {
      EXPECT_GE(capture.held_bytes(), events.size());
    }
    EXPECT_FALSE(capture.cut());
    EXPECT_TRUE(capture.take() == events);
    EXPECT_EQ(capture.take(), "");
  }
}

TEST(StoredPayloadBound, SmallBodiesAreKeptAsTheyAre) {
  observability::PayloadCapture capture;
  for (const char* piece : {"data: {\"a\":", "1}\n\n", ""}) capture.append(piece);
  EXPECT_FALSE(capture.cut());
  EXPECT_EQ(capture.take(), "data: {\"a\":1}\n\n");
  EXPECT_EQ(observability::stored_payload_text("{}"), "{}");
  EXPECT_FALSE(observability::is_cut_payload("{}"));
}

}  // namespace
