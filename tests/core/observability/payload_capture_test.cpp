// The bound on stored bodies: a capture fed piece by piece (each piece whole characters) and a
// whole body keep their first 32 MiB, never split a character, and end with the note when
// they were cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observability/payload.h"
#include "util/text.h"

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
