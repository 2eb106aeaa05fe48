/*
 * Picks the UI folder by trying candidates in a fixed order, and answers questions about single
 * files by name alone, without opening them. A candidate is made absolute before it is tested, so
 * the folder returned stays the same if the working folder changes later. The content type and the
 * cache headers start from the same extension helper, but only the content type lookup lower-cases
 * the result. The sitemap puts the request's host into its links after a check and XML escaping.
 * Nothing is remembered between calls.
 */
#include "core/ui/web_dist.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "core/util/text.h"

namespace ui {
namespace {

namespace fs = std::filesystem;

// With the error_code overload a lookup that fails, for example in a folder that may not be
// searched, does not throw: it reads as false and the search goes on.
bool holds_index(const fs::path& folder) {
  std::error_code ec;
  // exists() follows symbolic links and accepts any kind of entry.
  return fs::exists(folder / "index.html", ec);
}

std::optional<fs::path> absolute_candidate(const fs::path& candidate) {
  if (candidate.is_absolute()) return candidate;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Without a readable working folder only the relative candidates drop out; absolute ones have
  // already returned.
  if (ec) return std::nullopt;
  // Joining an empty path would add a trailing separator ("/srv/" for "/srv"), so the working
  // folder is returned as it is.
  return candidate.empty() ? cwd : cwd / candidate;
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  // Linux links this entry to the running binary, so the folder is the one the binary lies in even
  // when it was started through a symbolic link. If the link cannot be read, the search does
  // without the folders beside the executable.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// The text after the last dot of the name, unless that dot starts the name.
std::string_view extension_of(std::string_view file_name) {
  // Folders are cut off first so that a dot in their names does not count: "v1.2/readme" has no
  // extension.
  auto slash = file_name.find_last_of('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.rfind('.');
  // ".html" gives nothing, "a.tar.gz" gives "gz", and a name ending in its dot gives an empty
  // text.
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

// Both views point at string literals, so a type handed out by content_type_for stays valid for
// the whole run.
struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// Sorted by extension for a binary search.
constexpr std::array<MimeEntry, 33> kMimeTable{{
    {"avif", "image/avif"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
}};

}  // namespace

// The order of the list is the priority. A ui_root without an index.html is no error; the next
// candidate is tried.
std::optional<fs::path> resolve_web_dist_from(const std::optional<std::string>& ui_root,
                                              const std::optional<fs::path>& exe_dir) {
  std::vector<fs::path> candidates;
  if (ui_root) candidates.emplace_back(*ui_root);
  if (exe_dir) {
    for (const char* rel : {"../web", "../web/public", "../web/dist", "../../web/dist", "../../../src/web/dist"}) {
      // Appended as text: the ".." parts are not resolved.
      candidates.push_back(*exe_dir / rel);
    }
  }
  candidates.emplace_back("src/web/dist");
  for (const auto& candidate : candidates) {
    auto absolute = absolute_candidate(candidate);
    if (absolute && holds_index(*absolute)) return absolute;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_web_dist() {
  std::optional<std::string> ui_root;
  // A value that fails the UTF-8 check counts as unset, while an empty one is passed on as an
  // empty path.
  if (const char* value = std::getenv("QORA_UI_ROOT"); value != nullptr && util::is_valid_utf8(value)) {
    ui_root = value;
  }
  return resolve_web_dist_from(ui_root, executable_dir());
}

// Works part by part: "a//./b" gives "a/b", and an empty path gives an empty result, not a
// refusal. "a/../b" is refused although it would stay inside. Percent escapes are not decoded
// here, so parts are compared exactly as given.
std::optional<fs::path> clean_ui_path(std::string_view relative) {
  // Needed because the loop drops empty parts: "/etc" would otherwise come out as "etc".
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  fs::path clean;
  size_t pos = 0;
  // At pos == size one last empty part is read, after a trailing slash or for an empty path, and
  // skipped; pos then passes the size and the loop ends.
  while (pos <= relative.size()) {
    size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(pos, end - pos);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") clean /= fs::path(std::string(part));
    pos = end + 1;
  }
  return clean;
}

std::string_view content_type_for(std::string_view file_name) {
  std::string ext = util::ascii_lower(extension_of(file_name));
  auto it = std::lower_bound(kMimeTable.begin(), kMimeTable.end(), ext,
                             [](const MimeEntry& e, const std::string& key) { return e.extension < key; });
  // The search returns the first entry not below the key, so a miss lands on a neighbour ("jsx"
  // lands on "map") and must be compared again. A name without an extension lands on the first
  // entry and fails here too.
  if (it == kMimeTable.end() || it->extension != ext) return "application/octet-stream";
  return it->type;
}

std::vector<std::pair<std::string_view, std::string_view>> cache_headers_for(std::string_view file_name) {
  std::string_view ext = extension_of(file_name);
  // Pages must be fetched anew each time, so that they can point to the current assets.
  if (ext == "html") {
    return {{"cache-control", "no-store, no-cache, must-revalidate, max-age=0"},
            {"pragma", "no-cache"},
            {"expires", "0"}};
  }
  // A browser may keep these for a year (365 * 86400 = 31536000 seconds) without asking again, so
  // changed content needs a new file name to be seen.
  static constexpr std::array<std::string_view, 13> kImmutable{
      "js", "css", "ttf", "otf", "ico", "svg", "png", "jpg", "jpeg", "woff", "woff2", "webp", "webmanifest"};
  for (auto immutable : kImmutable) {
    if (ext == immutable) return {{"cache-control", "public, max-age=31536000, immutable"}};
  }
  // Other extensions, "json" or an upper-case "HTML" among them, get no caching headers.
  return {};
}

std::string_view robots_text() { return "User-agent: *\nAllow: /\nSitemap: /sitemap.xml\n"; }

namespace {

// Accepts tabs and printable ASCII with at least one character that is not blank. An empty host is
// refused because `blank` starts out true.
bool usable_host(std::string_view host) {
  bool blank = true;
  for (unsigned char c : host) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    if (c != ' ' && c != '\t') blank = false;
  }
  return !blank;
}

// The host goes into XML text, so its markup characters are escaped.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string sitemap_xml(const std::optional<std::string_view>& host_header) {
  std::string host = host_header && usable_host(*host_header) ? xml_escape(*host_header) : "127.0.0.1";
  std::string base = "http://" + host;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  for (const char* path : {"/", "/ui/"}) {
    out += "<url>\n<loc>";
    out += base;
    out += path;
    out += "</loc>\n</url>\n";
  }
  out += "</urlset>\n";
  return out;
}

}  // namespace ui
