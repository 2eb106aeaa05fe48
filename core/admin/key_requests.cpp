// Reading and typing the bodies of the gateway-key routes.
#include "core/admin/key_requests.h"

#include <cmath>
#include <limits>

namespace admin {

BodyRead<CreateApiKeyBody> read_create_api_key_body(const config::SourceNode& root, std::string_view text) {
  // The order fixes both the positions of an array body and the indexes read below.
  static constexpr std::string_view kMembers[] = {"name", "description", "allowedEndpoints", "maxConcurrency"};
  auto opened = BodyRecord::open(root, text, "CreateApiKeyBody", kMembers);
  if (!opened) return std::move(opened).error();
  const BodyRecord& record = *opened;
  CreateApiKeyBody body;
  BodyFault fault;
  if (!read_member(record, 0, body.name, fault) || !read_member(record, 1, body.description, fault) ||
      !read_member(record, 2, body.allowed_endpoints, fault) || !read_member(record, 3, body.max_concurrency, fault)) {
    return fault;
  }
  return body;
}

namespace {

// The limit as written: integers keep their sign and size; a number written with a fraction or
// an exponent is refused even when its value is whole, since the client did not send an integer.
util::Result<int64_t, std::string> max_concurrency_value(const util::Json& value) {
  using T = util::Json::value_t;
  // A parsed JSON integer is unsigned unless it has a minus sign, so 5 takes the unsigned branch
  // and -5 the signed one.
  switch (value.type()) {
    case T::number_integer: {
      int64_t n = value.get<int64_t>();
      if (n < 0) return std::string("maxConcurrency must be a non-negative integer");
      return n;
    }
    case T::number_unsigned: {
      uint64_t n = value.get<uint64_t>();
      // 9223372036854775807 is the largest limit accepted; one more would turn negative in the
      // cast.
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::string("maxConcurrency is out of the accepted range");
      }
      return static_cast<int64_t>(n);
    }
    case T::number_float: {
      double n = value.get<double>();
      // 2.5 gets this message. 2.0, 1e3 and integers too large for 64 bits, which the parser turns
      // into doubles, get the range message below.
      if (std::isfinite(n) && std::trunc(n) != n) return std::string("maxConcurrency must be an integer");
      return std::string("maxConcurrency is out of the accepted range");
    }
    default:
      return std::string("maxConcurrency must be a number or null");
  }
}

}  // namespace

// Members are checked in the order enabled, allowedEndpoints, maxConcurrency; others are ignored.
util::Result<KeyPatch, std::string> parse_key_patch(const util::Json& body) {
  if (!body.is_object()) return std::string("Invalid request body");
  KeyPatch patch;
  if (auto it = body.find("enabled"); it != body.end()) {
    // Null is refused here, unlike for the two members below, since a switch has no cleared state.
    if (!it->is_boolean()) return std::string("enabled must be a boolean");
    patch.enabled = it->get<bool>();
  }
  if (auto it = body.find("allowedEndpoints"); it != body.end()) {
    if (it->is_null()) {
      // Sets the outer optional with an empty inner one. Assigning std::nullopt would empty the
      // outer one, and the change would read as not given.
      patch.allowed_endpoints.emplace(std::nullopt);
    } else {
      std::vector<std::string> list;
      // An empty array passes and gives an empty list, which stays distinct from null.
      bool strings = it->is_array();
      if (strings) {
        list.reserve(it->size());
        for (const auto& item : *it) {
          if (!item.is_string()) {
            // One wrong element refuses the whole list.
            strings = false;
            break;
          }
          list.push_back(item.get<std::string>());
        }
      }
      if (!strings) return std::string("allowedEndpoints must be an array of strings or null");
      patch.allowed_endpoints.emplace(std::move(list));
    }
  }
  if (auto it = body.find("maxConcurrency"); it != body.end()) {
    if (it->is_null()) {
      patch.max_concurrency.emplace(std::nullopt);
    } else {
      auto limit = max_concurrency_value(*it);
      if (!limit) return std::move(limit).error();
      patch.max_concurrency.emplace(*limit);
    }
  }
  return patch;
}

// Compares whole texts, so rewording one of these messages where it is raised turns its status
// into 400.
unsigned key_change_failure_status(std::string_view message) {
  if (message == "API key not found") return 404;
  if (message == "Cannot set endpoint restrictions on wildcard key" || message == "Cannot delete wildcard key") {
    return 403;
  }
  return 400;
}

}  // namespace admin
