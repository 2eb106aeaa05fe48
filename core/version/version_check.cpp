// Reading the package registry's document and comparing its version with the running one.
#include "core/version/version_check.h"

#include <fmt/format.h>

#include "core/util/text.h"
#include "core/version/semver.h"

namespace version {

// Turns a package registry document into a JSON reply saying whether a newer version exists. The
// running version picks a channel, the channel picks a tag in the document, and the tagged version
// is compared with the running one. A running version that does not parse still gets an answer,
// through the "latest" channel and a plain text comparison.
std::string release_channel(std::string_view running_version) {
  auto parsed = parse_semver(strip_leading_v(util::trim(running_version)));
  if (parsed && !parsed->prerelease.empty()) {
    const std::string& first = parsed->prerelease.front();
    // The whole first identifier must match: "1.2.0-rc.1" is on "rc", but "1.2.0-rc1" is on
    // "latest".
    if (first == "rc" || first == "beta" || first == "alpha") return first;
  }
  return "latest";
}

std::string registry_package_url(std::string_view base_url, std::string_view package_name) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string escaped;
  for (char c : package_name) {
    // Escaping the slash keeps a scoped name in one path segment: "@a/b" becomes "%40a%2Fb".
    // Characters other than these two pass unchanged.
    if (c == '@') {
      escaped += "%40";
    } else if (c == '/') {
      escaped += "%2F";
    } else {
      escaped.push_back(c);
    }
  }
  return fmt::format("{}/{}", base_url, escaped);
}

bool update_available(std::string_view running, std::string_view latest) {
  auto a = parse_semver(strip_leading_v(running));
  auto b = parse_semver(strip_leading_v(latest));
  if (a && b) return compare_semver(*b, *a) > 0;
  // Without two parsed versions there is no order, so any difference in the raw texts counts as an
  // update.
  return running != latest;
}

util::Result<util::OrderedJson> version_check_reply(std::string_view document, std::string_view running_version,
                                                    std::string_view package_name,
                                                    std::string_view release_page_base) {
  auto parsed = util::parse_json(document);
  if (!parsed) return util::make_error("invalid npm registry response: {}", parsed.error().message);
  const util::Json& doc = *parsed;
  const util::Json* tags = doc.is_object() ? util::member(doc, "dist-tags") : nullptr;
  if (tags == nullptr || !tags->is_object()) {
    return util::make_error("invalid npm registry response: {}", "missing field `dist-tags`");
  }
  const util::Json* times = util::member(doc, "time");
  if (times != nullptr && !times->is_null() && !times->is_object()) {
    return util::make_error("invalid npm registry response: {}", "invalid type for field `time`");
  }
  // Values the reply does not use are checked too, so one non-string entry in either map fails the
  // whole document. The times may be absent or null.
  for (const util::Json* map : {tags, times}) {
    if (map == nullptr || map->is_null()) continue;
    for (const auto& [key, value] : map->items()) {
      if (!value.is_string()) {
        return util::make_error("invalid npm registry response: invalid type for value of `{}`", key);
      }
    }
  }
  const std::string channel = release_channel(running_version);
  auto latest = util::get_string(*tags, channel);
  // The reply still names the original channel after this fallback.
  if (!latest) latest = util::get_string(*tags, "latest");
  if (!latest) return util::make_error("npm dist-tag not found for channel {}", channel);

  util::OrderedJson reply = util::OrderedJson::object();
  reply["currentVersion"] = std::string(running_version);
  reply["latestVersion"] = std::string(*latest);
  reply["channel"] = channel;
  reply["updateAvailable"] = update_available(running_version, *latest);
  reply["packageName"] = std::string(package_name);
  // The base is joined without a separator, so it must bring its own.
  reply["releaseUrl"] = std::string(release_page_base) + std::string(package_name);
  // Looked up by version, not by tag; without an entry "publishedAt" is null rather than left out.
  auto published = (times != nullptr && times->is_object()) ? util::get_string(*times, *latest) : std::nullopt;
  reply["publishedAt"] = published ? util::OrderedJson(std::string(*published)) : util::OrderedJson(nullptr);
  return reply;
}

}  // namespace version
