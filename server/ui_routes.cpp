/*
 * Serves the web UI from the directory in state.web_dist, along with small fixed replies such as
 * health and robots.txt. The page handlers choose a relative name and whether a miss may fall back
 * to index.html, and pass both to serve_from_ui. That cleans the name, checks that a regular file
 * is there and hands it to serve_file, which reads it through run_blocking and derives the headers
 * from the file name. A miss comes back as an ordinary reply, so root_entry and favicon can test
 * its status and answer differently.
 */
#include "server/ui_routes.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "http/runtime.h"
#include "core/ui/web_dist.h"
#include "core/util/text.h"
#include "server/replies.h"

namespace ui_routes {
namespace {

namespace fs = std::filesystem;

// The error_code overload turns a failed lookup into false instead of an exception; directories
// give false too.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

// An empty file yields an empty string, not nullopt, so it is still served with status 200.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

http::Response redirect_to_ui() {
  auto reply = http::Response::empty(302);
  reply.headers.set(http::Field::location, "/ui/");
  return reply;
}

}  // namespace

// A file that vanishes between the caller's check and the read, or a read that throws, ends as
// not_found.
awaitable<http::Response> serve_file(fs::path file) {
  std::optional<std::string> bytes;
  try {
    // Named first: g++ 12 destroys a temporary callable inside a co_await expression twice.
    auto read = [file] { return read_whole(file); };
    bytes = co_await http::run_blocking(std::move(read));
  } catch (const std::exception&) {
    bytes.reset();
  }
  if (!bytes) co_return replies::not_found();
  http::Response reply;
  reply.status = 200;
  reply.body = std::move(*bytes);
  std::string name = file.filename().string();
  // The name is that of the file served, not of the path asked for, so an index.html fallback gets
  // the headers of index.html.
  reply.headers.set(http::Field::content_type, ui::content_type_for(name));
  for (const auto& [header, value] : ui::cache_headers_for(name)) reply.headers.set(header, value);
  co_return reply;
}

// Holds the state by reference, so callers must keep their AppState alive until this finishes;
// they do so by awaiting it from their own frame instead of returning the awaitable.
awaitable<http::Response> serve_from_ui(const AppState& state, std::string relative, bool spa_fallback) {
  if (!state.web_dist) co_return replies::web_ui_missing();
  if (relative.empty()) relative = "index.html";
  auto clean = ui::clean_ui_path(relative);
  if (!clean) co_return replies::invalid_path();
  fs::path candidate = *state.web_dist / *clean;
  // A NUL byte names no file; it must never reach a file API, where it would cut the name.
  bool names_a_file = relative.find('\0') == std::string::npos;
  if (names_a_file && regular_file(candidate)) co_return co_await serve_file(std::move(candidate));
  // Lets client-side paths load the app: "settings", with no such file, is answered with
  // index.html.
  if (spa_fallback) {
    fs::path index = *state.web_dist / "index.html";
    if (regular_file(index)) co_return co_await serve_file(std::move(index));
  }
  co_return replies::not_found();
}

awaitable<http::Response> root_entry(AppState state) {
  if (state.web_dist) {
    auto reply = co_await serve_from_ui(state, "landing.html", false);
    // Without a landing page the visitor is sent on to /ui/; other replies pass through unchanged.
    if (reply.status != 404) co_return reply;
  }
  co_return redirect_to_ui();
}

http::Response ui_redirect() { return redirect_to_ui(); }

awaitable<http::Response> ui_index(AppState state) { co_return co_await serve_from_ui(state, "index.html", true); }

awaitable<http::Response> ui_path(AppState state, std::string tail) {
  // Trimming only decides whether the tail is blank; any other tail keeps its spaces.
  if (util::trim(tail).empty()) tail = "index.html";
  co_return co_await serve_from_ui(state, std::move(tail), true);
}

awaitable<http::Response> asset_path(AppState state, std::string tail) {
  // A blank tail asks for "assets" itself, which as a directory is not a regular file and so is
  // not found.
  std::string relative = util::trim(tail).empty() ? std::string("assets") : "assets/" + tail;
  co_return co_await serve_from_ui(state, std::move(relative), false);
}

awaitable<http::Response> favicon(AppState state) {
  auto reply = co_await serve_from_ui(state, "favicon.ico", false);
  if (reply.status == 404) co_return http::Response::empty(204);
  co_return reply;
}

awaitable<http::Response> manifest(AppState state) {
  co_return co_await serve_from_ui(state, "site.webmanifest", false);
}

awaitable<http::Response> root_public_file(AppState state, std::string segment) {
  // Here the trimmed name is the one served, and either kind of slash is refused, which keeps the
  // lookup to the top level of the UI directory.
  std::string name(util::trim(segment));
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    co_return replies::invalid_path();
  }
  co_return co_await serve_from_ui(state, std::move(name), false);
}

http::Response robots_txt() {
  auto reply = http::Response::text(200, std::string(ui::robots_text()));
  reply.headers.set(http::Field::cache_control, "public, max-age=3600");
  return reply;
}

http::Response sitemap_xml(const http::Request& request) {
  // Stays empty without a Host header; otherwise it views the request's own memory, so it is used
  // before returning.
  std::optional<std::string_view> host;
  if (auto it = request.headers().find(http::Field::host); it != request.headers().end()) host = it->value();
  http::Response reply;
  reply.status = 200;
  reply.body = ui::sitemap_xml(host);
  reply.headers.set(http::Field::content_type, "application/xml; charset=utf-8");
  reply.headers.set(http::Field::cache_control, "public, max-age=3600");
  return reply;
}

http::Response health() { return http::Response::json(200, util::Json{{"status", "ok"}}); }

http::Response anthropic_event_logging_batch() { return http::Response::empty(204); }

}  // namespace ui_routes
