/*
 * Checks how the folder of web files is chosen, how requested paths are cleaned, which type and
 * cache headers a file name gets, and what the robots and sitemap texts contain. The folder test
 * builds a real temporary tree and makes it the working folder, because some candidates are
 * relative to it. Its steps share that tree and must keep their order, as each adds or removes an
 * index.html that decides the next result. The other tests pass in plain names and hosts and
 * compare the returned values.
 */
#include "core/ui/web_dist.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testkit::ScopedCwd;
using testkit::TempDir;
using testkit::write_file;

TEST(ResolveWebDist, TakesTheFirstCandidateHoldingAnIndex) {
  TempDir dir;
  fs::create_directories(dir.path() / "empty");
  fs::create_directories(dir.path() / "web" / "dist");
  write_file(dir.path() / "web" / "dist" / "index.html", "<html>");
  // The folder must exist although it stays empty: the system resolves "bin/../web/dist" by
  // walking through bin.
  fs::create_directories(dir.path() / "bin");
  ScopedCwd cwd(dir.path());

  // A root without index.html is skipped; "../web/dist" beside the executable qualifies and
  // comes back appended as text, not canonicalised.
  auto found = ui::resolve_web_dist_from((dir.path() / "empty").string(), dir.path() / "bin");
  ASSERT_TRUE(found);
  // Path equality compares text, so the shorter path to the same folder would not be equal.
  EXPECT_EQ(*found, dir.path() / "bin" / "../web/dist");

  // An empty QORA_UI_ROOT is the working folder itself.
  write_file(dir.path() / "index.html", "<html>");
  // The comparison uses current_path because the system may report the temporary folder under
  // another name, for example when a link leads to it.
  EXPECT_EQ(ui::resolve_web_dist_from(std::string(), std::nullopt), fs::current_path());

  // Nothing qualifies without a root and an executable folder, unless src/web/dist exists.
  fs::remove(dir.path() / "index.html");
  // The index in web/dist is still there, so this also shows that web/dist directly under the
  // working folder is not a candidate.
  EXPECT_FALSE(ui::resolve_web_dist_from(std::nullopt, std::nullopt));
  fs::create_directories(dir.path() / "src" / "web" / "dist");
  write_file(dir.path() / "src" / "web" / "dist" / "index.html", "x");
  EXPECT_EQ(ui::resolve_web_dist_from(std::nullopt, std::nullopt), fs::current_path() / "src/web/dist");
}

TEST(CleanUiPath, DropsDotsAndRefusesEscapes) {
  struct Case {
    std::string_view input;
    // Nullopt means refused, which differs from an empty path: "." is accepted and cleans to "". A
    // ".." segment is refused even in "a/../b", which would stay inside the folder.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"index.html", "index.html"},
      {"a//b/./c.js", "a/b/c.js"},
      {"./x", "x"},
      {".", ""},
      {"/etc/passwd", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    auto clean = ui::clean_ui_path(c.input);
    if (!c.expected) {
      EXPECT_FALSE(clean) << c.input;
    } else {
      ASSERT_TRUE(clean) << c.input;
      EXPECT_EQ(clean->string(), *c.expected) << c.input;
    }
  }
}

TEST(ServedFileHeaders, TypeByExtensionAndExactCacheRules) {
  EXPECT_EQ(ui::content_type_for("index.html"), "text/html");
  // The type lookup ignores the case of the extension, but the cache rules below do not, so the
  // same name gets no cache headers.
  EXPECT_EQ(ui::content_type_for("app.JS"), "text/javascript");
  EXPECT_EQ(ui::content_type_for("blob.unknownext"), "application/octet-stream");
  // A leading dot starts a name, not an extension, so this falls back to the generic type.
  EXPECT_EQ(ui::content_type_for(".hidden"), "application/octet-stream");

  using Headers = std::vector<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(ui::cache_headers_for("a.html"),
            (Headers{{"cache-control", "no-store, no-cache, must-revalidate, max-age=0"},
                     {"pragma", "no-cache"},
                     {"expires", "0"}}));
  // The age is one year in seconds: 365 * 24 * 3600 = 31536000.
  EXPECT_EQ(ui::cache_headers_for("a.woff2"), (Headers{{"cache-control", "public, max-age=31536000, immutable"}}));
  EXPECT_TRUE(ui::cache_headers_for("app.JS").empty());
  EXPECT_TRUE(ui::cache_headers_for("page.htm").empty());
  EXPECT_TRUE(ui::cache_headers_for("README").empty());
}

TEST(Sitemap, UsesAPrintableHostAndEscapesIt) {
  EXPECT_EQ(ui::robots_text().size(), 45u);
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
      "<url>\n<loc>http://127.0.0.1:4100/</loc>\n</url>\n"
      "<url>\n<loc>http://127.0.0.1:4100/ui/</loc>\n</url>\n"
      "</urlset>\n";
  EXPECT_EQ(ui::sitemap_xml("127.0.0.1:4100"), expected);
  EXPECT_NE(ui::sitemap_xml(std::nullopt).find("<loc>http://127.0.0.1/</loc>"), std::string::npos);
  EXPECT_NE(ui::sitemap_xml("  \t").find("<loc>http://127.0.0.1/</loc>"), std::string::npos);
  EXPECT_NE(ui::sitemap_xml("h\xc3\xa9").find("<loc>http://127.0.0.1/</loc>"), std::string::npos);
  // Quotes, angle brackets and the ampersand are printable, so this host is kept and each of them
  // is escaped; unescaped, they would break the XML.
  EXPECT_NE(ui::sitemap_xml("a\"><x y='1'&").find("http://a&quot;&gt;&lt;x y=&apos;1&apos;&amp;/"), std::string::npos);
}

}  // namespace
