// The pure half of the version check: the release channel of the running version, the registry
// URL of the package document, and the reply built from that document.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"

namespace version {

// How long the version check waits for the registry's whole answer unless the state says
// otherwise.
inline constexpr std::chrono::milliseconds kDefaultRegistryTimeout{5'000};

// The gateway's own version, fixed at build time.
inline constexpr std::string_view kRunningVersion = "0.8.26";

// "rc", "beta" or "alpha" from the first pre-release identifier, else "latest".
std::string release_channel(std::string_view running_version);

// Base without trailing '/', then '/', then the name with '@' as "%40" and '/' as "%2F".
std::string registry_package_url(std::string_view base_url, std::string_view package_name);

// Whether `latest` is newer than `running` (leading 'v's removed); texts that are not both
// versions are compared for difference.
bool update_available(std::string_view running, std::string_view latest);

// The reply for a registry document: {currentVersion, latestVersion, channel, updateAvailable,
// packageName, releaseUrl, publishedAt} in that order, or the 502 message as the error.
util::Result<util::OrderedJson> version_check_reply(std::string_view document, std::string_view running_version,
                                                    std::string_view package_name,
                                                    std::string_view release_page_base);

}  // namespace version
