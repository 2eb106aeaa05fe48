// The built web UI: finding its folder once at start-up, and the file rules the UI routes
// apply to every request (which relative paths are allowed, the content type and caching
// headers of a served file, the fixed robots and sitemap texts). No HTTP here: the server's
// UI routes turn these answers into replies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui {

// The first candidate folder that holds an "index.html": QORA_UI_ROOT (an empty value is the
// working folder), then five folders beside the executable ("../web", "../web/public",
// "../web/dist", "../../web/dist", "../../../src/web/dist"), then "src/web/dist" under the
// working folder. The result is absolute but not canonicalised.
std::optional<std::filesystem::path> resolve_web_dist();

// The same search over explicit inputs, so tests need neither the environment nor the
// executable's location. `ui_root` is QORA_UI_ROOT when set, `exe_dir` the executable's folder.
std::optional<std::filesystem::path> resolve_web_dist_from(const std::optional<std::string>& ui_root,
                                                           const std::optional<std::filesystem::path>& exe_dir);

// A relative UI path made safe to join to the UI folder: "." parts dropped, repeated
// separators collapsed. None for an absolute path or one with a ".." part.
std::optional<std::filesystem::path> clean_ui_path(std::string_view relative);

// "text/html; charset=utf-8" and friends from the file name's extension (lower-cased for the
// lookup); "application/octet-stream" when the table has none.
std::string_view content_type_for(std::string_view file_name);

// Caching headers of a served file by its exact (case-sensitive) extension.
std::vector<std::pair<std::string_view, std::string_view>> cache_headers_for(std::string_view file_name);

// The robots text, and the sitemap for a request's Host header (absent or unusable: 127.0.0.1).
std::string_view robots_text();
std::string sitemap_xml(const std::optional<std::string_view>& host_header);

}  // namespace ui
