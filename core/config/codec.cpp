// Reader and writers of the configuration records. The reader walks a SourceNode tree (from
// the file's text, or converted from a JSON value) with one table of keys per record, so that
// missing keys, nulls, repeats and the array form are handled in one place for all records.
#include "core/config/codec.h"

#include <array>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "core/config/source_json.h"

namespace config {
namespace {

using Kind = SourceNode::Kind;

// ---------------------------------------------------------------------------------------------
// Reading

class Reader {
 public:
  // The reader keeps only a view of the text, which must stay alive until error() has been called.
  // Without a text, as for a tree made from a JSON value, messages carry no line and column.
  Reader(std::string_view text, bool has_text, std::string_view base_path, bool body_style = false)
      : text_(text), has_text_(has_text), body_style_(body_style) {
    // The base path goes in without a leading dot and makes the stack non-empty, so the first key
    // pushed after it gets one.
    if (!base_path.empty()) path_.emplace_back(base_path);
  }

  // The dot is stored as part of the segment, so a path is printed by plain joining: "providers",
  // "[0]" and ".baseUrl" give "providers[0].baseUrl".
  void push_key(std::string_view key) {
    std::string segment;
    if (!path_.empty()) segment = ".";
    segment += key;
    path_.push_back(std::move(segment));
  }
  void push_index(size_t index) { path_.push_back(fmt::format("[{}]", index)); }
  void pop() { path_.pop_back(); }

  // Returns false so that a reader can fail with a single return statement. The path is joined
  // here and not in error(), because the KeyScopes pop their segments while the false travels up,
  // and by then the stack no longer names the place.
  bool fail(size_t offset, std::string message) {
    fault_ = std::move(message);
    fault_offset_ = offset;
    fault_path_.clear();
    for (const auto& segment : path_) fault_path_ += segment;
    return false;
  }

  bool type_error(const SourceNode& found, std::string_view expected) {
    return fail(found.offset, fmt::format("invalid type: {}, expected {}", describe(found), expected));
  }
  bool value_error(const SourceNode& found, std::string_view expected) {
    return fail(found.offset, fmt::format("invalid value: {}, expected {}", describe(found), expected));
  }

  util::Error error() const {
    if (body_style_) {
      // "{path}: {fault} at line L column C", the path left out at the top level.
      std::string message = fault_path_.empty() ? fault_ : fmt::format("{}: {}", fault_path_, fault_);
      if (has_text_ && fault_offset_ != SourceNode::kNoOffset) {
        SourcePosition pos = position_of(text_, fault_offset_);
        message += fmt::format(" at line {} column {}", pos.line, pos.column);
      }
      return util::Error(std::move(message));
    }
    std::string message = fault_;
    if (has_text_ && fault_offset_ != SourceNode::kNoOffset) {
      SourcePosition pos = position_of(text_, fault_offset_);
      message += fmt::format(" at line {} column {}", pos.line, pos.column);
    }
    if (!fault_path_.empty()) message += fmt::format(" (key path: {})", fault_path_);
    return util::Error(std::move(message));
  }

  // Numbers are quoted from the node's text and not from its magnitude, so the message does not
  // depend on the value fitting an integer type.
  static std::string describe(const SourceNode& node) {
    switch (node.kind) {
      case Kind::null_value: return "null";
      case Kind::boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
      case Kind::integer: return fmt::format("integer `{}`", node.text);
      case Kind::floating: return fmt::format("floating point `{}`", node.text);
      case Kind::string: {
        // Long texts are cut (at a character boundary) so the message stays one line.
        constexpr size_t kMax = 60;
        if (node.text.size() <= kMax) return fmt::format("string \"{}\"", node.text);
        // text[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte, the
        // cut moves back, so that a character is dropped whole: with a three-byte character at
        // bytes 59 to 61, the cut goes from 60 to 59 and stops at the lead byte.
        size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(node.text[cut]) & 0xC0) == 0x80) --cut;
        return fmt::format("string \"{}…\"", std::string_view(node.text).substr(0, cut));
      }
      case Kind::array: return "sequence";
      case Kind::object: return "map";
    }
    // Reached only for a kind that has no case above.
    return "value";
  }

 private:
  std::string_view text_;
  bool has_text_;
  bool body_style_;
  std::vector<std::string> path_;
  std::string fault_;
  size_t fault_offset_ = SourceNode::kNoOffset;
  std::string fault_path_;
};

// Keeps one path segment on the reader for as long as the scope lives. The destructor pops it on
// every way out, early failure returns included, so pushes and pops stay paired. Scopes must nest,
// since pop() removes whatever was pushed last.
class KeyScope {
 public:
  KeyScope(Reader& reader, std::string_view key) : reader_(reader) { reader_.push_key(key); }
  KeyScope(Reader& reader, size_t index) : reader_(reader) { reader_.push_index(index); }
  ~KeyScope() { reader_.pop(); }
  KeyScope(const KeyScope&) = delete;
  KeyScope& operator=(const KeyScope&) = delete;

 private:
  Reader& reader_;
};

// One key of a record: its name and how to read its value into the record.
template <class R>
struct Field {
  // A view, so it must refer to text that outlives the table; the tables below use string
  // literals.
  std::string_view key;
  // A plain function pointer, which the captureless lambdas of QORA_FIELD convert to.
  bool (*read)(Reader&, const SourceNode&, R&);
};

// Left undefined on purpose of overload choice: for a type without a specialization,
// RecordTraits<R>::name does not compile, which removes the record overload of read_value from the
// candidates. Vectors, maps and optionals therefore reach their own overloads.
template <class R>
struct RecordTraits;  // name (the type-error expectation text) and fields, per record

// Value readers. Declared before the templates so that every overload is visible to them.
bool read_value(Reader& r, const SourceNode& n, bool& out);
bool read_value(Reader& r, const SourceNode& n, uint16_t& out);
bool read_value(Reader& r, const SourceNode& n, uint32_t& out);
bool read_value(Reader& r, const SourceNode& n, uint64_t& out);
bool read_value(Reader& r, const SourceNode& n, int64_t& out);
bool read_value(Reader& r, const SourceNode& n, std::string& out);
bool read_value(Reader& r, const SourceNode& n, RouteMap& out);
bool read_value(Reader& r, const SourceNode& n, std::map<std::string, std::string>& out);
template <class R, class = decltype(RecordTraits<R>::name)>
bool read_value(Reader& r, const SourceNode& n, R& out);
template <class T>
bool read_value(Reader& r, const SourceNode& n, std::optional<T>& out);
template <class T>
bool read_value(Reader& r, const SourceNode& n, std::vector<T>& out);
template <class T>
bool read_value(Reader& r, const SourceNode& n, std::map<std::string, T>& out);

// Nothing is converted: 0, "true" and null are type errors. Null is accepted only where the member
// is an optional, whose reader handles it before this one is called.
bool read_value(Reader& r, const SourceNode& n, bool& out) {
  if (n.kind != Kind::boolean) return r.type_error(n, "a boolean");
  out = n.boolean;
  return true;
}

// Shared by the unsigned widths. A node of another kind, a floating one included, is a type error;
// an integer that does not fit is a value error, such as 70000 for u16, whose maximum is 65535.
template <class T>
bool read_unsigned(Reader& r, const SourceNode& n, T& out, std::string_view expected) {
  if (n.kind != Kind::integer) return r.type_error(n, expected);
  // For uint64_t the comparison with the maximum can never be true, so the overflow flag is what
  // refuses larger numbers there.
  if (n.negative || n.overflow || n.magnitude > std::numeric_limits<T>::max()) {
    return r.value_error(n, expected);
  }
  out = static_cast<T>(n.magnitude);
  return true;
}

bool read_value(Reader& r, const SourceNode& n, uint16_t& out) { return read_unsigned(r, n, out, "u16"); }
bool read_value(Reader& r, const SourceNode& n, uint32_t& out) { return read_unsigned(r, n, out, "u32"); }
bool read_value(Reader& r, const SourceNode& n, uint64_t& out) { return read_unsigned(r, n, out, "u64"); }

bool read_value(Reader& r, const SourceNode& n, int64_t& out) {
  if (n.kind != Kind::integer) return r.type_error(n, "i64");
  if (n.overflow) return r.value_error(n, "i64");
  if (n.negative) {
    // The negative side reaches one further than the positive one: a magnitude of 2^63 is allowed
    // here, while the check below stops at 2^63 - 1.
    if (n.magnitude > (uint64_t{1} << 63)) return r.value_error(n, "i64");
    // The subtraction is done unsigned, where wrapping is defined: magnitude 5 becomes 2^64 - 5,
    // which converts to -5. Negating a signed value instead would overflow for 2^63.
    out = static_cast<int64_t>(uint64_t{0} - n.magnitude);  // two's complement, 2^63 included
    return true;
  }
  if (n.magnitude > static_cast<uint64_t>(INT64_MAX)) return r.value_error(n, "i64");
  out = static_cast<int64_t>(n.magnitude);
  return true;
}

bool read_value(Reader& r, const SourceNode& n, std::string& out) {
  if (n.kind != Kind::string) return r.type_error(n, "a string");
  out = n.text;
  return true;
}

bool read_value(Reader& r, const SourceNode& n, RouteMap& out) {
  if (n.kind != Kind::object) return r.type_error(n, "a map");
  // A key repeated in the text keeps its first place and takes its last value.
  std::vector<RouteMap::Entry> entries;
  entries.reserve(n.members.size());
  // Maps a key to its position in `entries`. The views point into the keys of `n`, which outlives
  // this function's locals.
  std::unordered_map<std::string_view, size_t> index;
  for (const auto& member : n.members) {
    KeyScope scope(r, member.key);
    if (member.value.kind != Kind::string) return r.type_error(member.value, "a string");
    // emplace leaves an existing key alone and returns its position, so for
    // {"a":"x","b":"y","a":"z"} the second "a" overwrites entry 0 and the result is a=z, b=y.
    auto [it, inserted] = index.emplace(member.key, entries.size());
    if (inserted) {
      entries.emplace_back(member.key, member.value.text);
    } else {
      entries[it->second].second = member.value.text;
    }
  }
  // Repeats have been merged through the index, so the list handed over holds each key once. `out`
  // is written only here, after every member has been read.
  out = RouteMap::from_unique_entries(std::move(entries));
  return true;
}

// For string values this overload is preferred to the map template below, because a non-template
// function wins over an equally good template.
bool read_value(Reader& r, const SourceNode& n, std::map<std::string, std::string>& out) {
  if (n.kind != Kind::object) return r.type_error(n, "a map");
  std::map<std::string, std::string> result;
  for (const auto& member : n.members) {
    KeyScope scope(r, member.key);
    if (member.value.kind != Kind::string) return r.type_error(member.value, "a string");
    result.insert_or_assign(member.key, member.value.text);  // a repeated name: the last counts
  }
  out = std::move(result);
  return true;
}

// Null means absent; other values go to the reader of T, whose type and range errors apply
// unchanged. A missing key does not get here at all: the member then keeps what its record's
// default construction gave it.
template <class T>
bool read_value(Reader& r, const SourceNode& n, std::optional<T>& out) {
  if (n.kind == Kind::null_value) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_value(r, n, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read_value(Reader& r, const SourceNode& n, std::vector<T>& out) {
  if (n.kind != Kind::array) return r.type_error(n, "a sequence");
  std::vector<T> result;
  result.reserve(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    // Indexes in error paths count from 0, so a fault in the second model is reported under
    // "models[1]".
    KeyScope scope(r, i);
    // The element is default-constructed in place and then filled. A failure drops the whole list
    // with `result`, and `out` keeps its earlier value.
    if (!read_value(r, n.items[i], result.emplace_back())) return false;
  }
  out = std::move(result);
  return true;
}

template <class T>
bool read_value(Reader& r, const SourceNode& n, std::map<std::string, T>& out) {
  if (n.kind != Kind::object) return r.type_error(n, "a map");
  std::map<std::string, T> result;
  for (const auto& member : n.members) {
    KeyScope scope(r, member.key);
    T value{};
    // Each value is read before it is stored, so a faulty value fails the map even when a later
    // repeat of its key would have replaced it.
    if (!read_value(r, member.value, value)) return false;
    result.insert_or_assign(member.key, std::move(value));  // a repeated key: the last counts
  }
  out = std::move(result);
  return true;
}

// Reads a record from an object by key or from an array by position. Reading starts from a
// default-constructed R and no key is required, so whatever the input leaves out keeps its
// default. Nested records come back to this template through their field's read function.
template <class R, class>
bool read_value(Reader& r, const SourceNode& n, R& out) {
  std::span<const Field<R>> fields = RecordTraits<R>::fields();
  // `seen` below has one bit per field, so a record can have at most 32. The largest table,
  // GatewayConfig, has 21. The number is written by hand and does not follow the tables.
  static_assert(sizeof(uint32_t) * 8 >= 21);
  R result{};
  if (n.kind == Kind::object) {
    uint32_t seen = 0;
    for (const auto& member : n.members) {
      size_t index = 0;
      while (index < fields.size() && fields[index].key != member.key) ++index;
      if (index == fields.size()) continue;  // unrecognised key: skipped with its value
      // Opened before the duplicate check, so that the path of that error names the key too.
      KeyScope scope(r, member.key);
      uint32_t bit = uint32_t{1} << index;
      // Unlike in the maps, a repeated key is an error here, even if one of its values is null. In
      // HttpConfig "port" has index 1, so its bit is 2, and a second "port" finds it set. The
      // offset is that of the repeated key, not of its value.
      if (seen & bit) return r.fail(member.key_offset, fmt::format("duplicate field `{}`", member.key));
      seen |= bit;
      if (!fields[index].read(r, member.value, result)) return false;
    }
  } else if (n.kind == Kind::array) {
    // In the array form item i belongs to field i of the table: [true, 8080] sets `enabled` and
    // `port` of an HttpConfig and leaves `host` at its default. A shorter array is accepted, a
    // longer one is not.
    if (n.items.size() > fields.size()) {
      return r.fail(n.offset, fmt::format("invalid length {}, expected {} with at most {} elements",
                                          n.items.size(), RecordTraits<R>::name, fields.size()));
    }
    for (size_t i = 0; i < n.items.size(); ++i) {
      // The path uses the field's key and not the index, so a fault reads the same in both forms,
      // for example "http.port".
      KeyScope scope(r, fields[i].key);
      if (!fields[i].read(r, n.items[i], result)) return false;
    }
  } else {
    // Null ends up here as well, so a record member that is not optional refuses it.
    return r.type_error(n, RecordTraits<R>::name);
  }
  // The only write to `out`, so a failed read leaves the caller's record as it was.
  out = std::move(result);
  return true;
}

// One table entry. The member's type picks the read_value overload at compile time, so changing
// that type in the record changes what the key accepts without an edit here.
#define QORA_FIELD(Record, key, member)                                   \
  Field<Record> {                                                         \
    key, [](Reader& r, const SourceNode& n, Record& o) { return read_value(r, n, o.member); } \
  }

// Specializes RecordTraits for a record. The table is a function-local static, built on the first
// call, so the returned span stays valid. The stringized name gives error texts such as "struct
// HttpConfig".
#define QORA_RECORD(Record, ...)                                          \
  template <>                                                             \
  struct RecordTraits<Record> {                                           \
    static constexpr std::string_view name = "struct " #Record;           \
    static std::span<const Field<Record>> fields() {                      \
      static const Field<Record> table[] = {__VA_ARGS__};                 \
      return table;                                                       \
    }                                                                     \
  };

// The order of the fields in these tables is also the order of the array form. Inserting or moving
// a field changes what existing arrays mean, while appending one at the end does not. A key listed
// here is only read; to be saved as well it must also appear in the record's write function below.
QORA_RECORD(HttpConfig,
            QORA_FIELD(HttpConfig, "enabled", enabled),
            QORA_FIELD(HttpConfig, "port", port),
            QORA_FIELD(HttpConfig, "host", host))

QORA_RECORD(HttpsConfig,
            QORA_FIELD(HttpsConfig, "enabled", enabled),
            QORA_FIELD(HttpsConfig, "port", port),
            QORA_FIELD(HttpsConfig, "host", host),
            QORA_FIELD(HttpsConfig, "keyPath", key_path),
            QORA_FIELD(HttpsConfig, "certPath", cert_path),
            QORA_FIELD(HttpsConfig, "caPath", ca_path))

QORA_RECORD(WebAuthConfig,
            QORA_FIELD(WebAuthConfig, "enabled", enabled),
            QORA_FIELD(WebAuthConfig, "username", username),
            QORA_FIELD(WebAuthConfig, "passwordHash", password_hash),
            QORA_FIELD(WebAuthConfig, "passwordSalt", password_salt))

QORA_RECORD(ProviderModelConfig,
            QORA_FIELD(ProviderModelConfig, "id", id),
            QORA_FIELD(ProviderModelConfig, "label", label),
            QORA_FIELD(ProviderModelConfig, "nonStreamViaStream", non_stream_via_stream))

QORA_RECORD(ProviderConfig,
            QORA_FIELD(ProviderConfig, "id", id),
            QORA_FIELD(ProviderConfig, "label", label),
            QORA_FIELD(ProviderConfig, "baseUrl", base_url),
            QORA_FIELD(ProviderConfig, "apiKey", api_key),
            QORA_FIELD(ProviderConfig, "authMode", auth_mode),
            QORA_FIELD(ProviderConfig, "defaultModel", default_model),
            QORA_FIELD(ProviderConfig, "nonStreamViaStream", non_stream_via_stream),
            QORA_FIELD(ProviderConfig, "models", models),
            QORA_FIELD(ProviderConfig, "extraHeaders", extra_headers),
            QORA_FIELD(ProviderConfig, "type", type))

QORA_RECORD(DefaultsConfig,
            QORA_FIELD(DefaultsConfig, "completion", completion),
            QORA_FIELD(DefaultsConfig, "reasoning", reasoning),
            QORA_FIELD(DefaultsConfig, "background", background),
            QORA_FIELD(DefaultsConfig, "longContextThreshold", long_context_threshold))

QORA_RECORD(EndpointValidationConfig,
            QORA_FIELD(EndpointValidationConfig, "mode", mode),
            QORA_FIELD(EndpointValidationConfig, "allowExperimentalBlocks", allow_experimental_blocks))

QORA_RECORD(EndpointCompatibilityConfig,
            QORA_FIELD(EndpointCompatibilityConfig, "enabled", enabled))

QORA_RECORD(EndpointRoutingConfig,
            QORA_FIELD(EndpointRoutingConfig, "defaults", defaults),
            QORA_FIELD(EndpointRoutingConfig, "modelRoutes", model_routes),
            QORA_FIELD(EndpointRoutingConfig, "validation", validation),
            QORA_FIELD(EndpointRoutingConfig, "compatibility", compatibility))

QORA_RECORD(EndpointPathConfig,
            QORA_FIELD(EndpointPathConfig, "path", path),
            QORA_FIELD(EndpointPathConfig, "protocol", protocol))

QORA_RECORD(RoutingPreset,
            QORA_FIELD(RoutingPreset, "name", name),
            QORA_FIELD(RoutingPreset, "modelRoutes", model_routes),
            QORA_FIELD(RoutingPreset, "createdAt", created_at))

QORA_RECORD(CustomEndpointConfig,
            QORA_FIELD(CustomEndpointConfig, "id", id),
            QORA_FIELD(CustomEndpointConfig, "label", label),
            QORA_FIELD(CustomEndpointConfig, "deletable", deletable),
            QORA_FIELD(CustomEndpointConfig, "paths", paths),
            QORA_FIELD(CustomEndpointConfig, "path", path),
            QORA_FIELD(CustomEndpointConfig, "protocol", protocol),
            QORA_FIELD(CustomEndpointConfig, "enabled", enabled),
            QORA_FIELD(CustomEndpointConfig, "routing", routing),
            QORA_FIELD(CustomEndpointConfig, "routingPresets", routing_presets))

QORA_RECORD(GatewayConfig,
            QORA_FIELD(GatewayConfig, "http", http),
            QORA_FIELD(GatewayConfig, "https", https),
            QORA_FIELD(GatewayConfig, "port", port),
            QORA_FIELD(GatewayConfig, "host", host),
            QORA_FIELD(GatewayConfig, "providers", providers),
            QORA_FIELD(GatewayConfig, "defaults", defaults),
            QORA_FIELD(GatewayConfig, "enableRoutingFallback", enable_routing_fallback),
            QORA_FIELD(GatewayConfig, "logRetentionDays", log_retention_days),
            QORA_FIELD(GatewayConfig, "logExportTimeoutSeconds", log_export_timeout_seconds),
            QORA_FIELD(GatewayConfig, "modelRoutes", model_routes),
            QORA_FIELD(GatewayConfig, "endpointRouting", endpoint_routing),
            QORA_FIELD(GatewayConfig, "customEndpoints", custom_endpoints),
            QORA_FIELD(GatewayConfig, "routingPresets", routing_presets),
            QORA_FIELD(GatewayConfig, "storeRequestPayloads", store_request_payloads),
            QORA_FIELD(GatewayConfig, "storeResponsePayloads", store_response_payloads),
            QORA_FIELD(GatewayConfig, "storePayloads", store_payloads),
            QORA_FIELD(GatewayConfig, "logLevel", log_level),
            QORA_FIELD(GatewayConfig, "requestLogging", request_logging),
            QORA_FIELD(GatewayConfig, "responseLogging", response_logging),
            QORA_FIELD(GatewayConfig, "bodyLimit", body_limit),
            QORA_FIELD(GatewayConfig, "webAuth", web_auth))

#undef QORA_RECORD
#undef QORA_FIELD

template <class R>
util::Result<R> read_tree(const SourceNode& root, std::string_view text, bool has_text,
                          std::string_view base_path) {
  // Lives for a single read, so a fault or path from one call cannot show up in another.
  Reader reader(text, has_text, base_path);
  R result{};
  if (!read_value(reader, root, result)) return reader.error();
  return result;
}

template <class R>
util::Result<R> read_json_value(const util::OrderedJson& value, std::string_view base_path) {
  auto tree = source_from_json(value);
  // This failure comes from the conversion, before there is a Reader, so the key path is added by
  // hand in the layout that Reader::error() uses.
  if (!tree) {
    std::string message = tree.error().message;
    if (!base_path.empty()) message += fmt::format(" (key path: {})", base_path);
    return util::Error(std::move(message));
  }
  // With no text to point into, the flag is false and errors name only the key path.
  return read_tree<R>(*tree, {}, false, base_path);
}

// ---------------------------------------------------------------------------------------------
// Writing, into either JSON flavour: OrderedJson keeps declaration order, Json sorts keys.

template <class J, class T>
J opt(const std::optional<T>& value) {
  if (!value) return J(nullptr);
  return J(*value);
}

// Starting from J::object() makes an empty map come out as {}. A default-constructed J would be
// null, which the RouteMap reader refuses. The same holds for the other objects and arrays built
// below.
template <class J>
J write(const RouteMap& map) {
  J out = J::object();
  for (const auto& [key, target] : map) out[key] = target;
  return out;
}

// The caller names J and the argument picks the overload. A nested record's writer has to stand
// above the writer that calls it, because these templates are found by ordinary lookup from the
// place of the call.
template <class J>
J write(const HttpConfig& v) {
  J out = J::object();
  out["enabled"] = v.enabled;
  out["port"] = v.port;
  out["host"] = opt<J>(v.host);
  return out;
}

template <class J>
J write(const HttpsConfig& v) {
  J out = J::object();
  out["enabled"] = v.enabled;
  out["port"] = v.port;
  out["host"] = opt<J>(v.host);
  out["keyPath"] = v.key_path;
  out["certPath"] = v.cert_path;
  out["caPath"] = opt<J>(v.ca_path);
  return out;
}

// The hash and salt are written as stored, with nothing masked, so all JSON made from this record
// contains them.
template <class J>
J write(const WebAuthConfig& v) {
  J out = J::object();
  out["enabled"] = v.enabled;
  out["username"] = opt<J>(v.username);
  out["passwordHash"] = opt<J>(v.password_hash);
  out["passwordSalt"] = opt<J>(v.password_salt);
  return out;
}

template <class J>
J write(const ProviderModelConfig& v) {
  J out = J::object();
  out["id"] = v.id;
  out["label"] = opt<J>(v.label);
  // Null keeps "not set" apart from an explicit false, and the two survive a round trip as
  // different values.
  out["nonStreamViaStream"] = opt<J>(v.non_stream_via_stream);
  return out;
}

// The API key and the extra headers are written in full, like the other members.
template <class J>
J write(const ProviderConfig& v) {
  J out = J::object();
  out["id"] = v.id;
  out["label"] = v.label;
  out["baseUrl"] = v.base_url;
  out["apiKey"] = opt<J>(v.api_key);
  out["authMode"] = opt<J>(v.auth_mode);
  out["defaultModel"] = opt<J>(v.default_model);
  out["nonStreamViaStream"] = opt<J>(v.non_stream_via_stream);
  // Stays [] when there are no models; the vector reader accepts an empty sequence but not null.
  J models = J::array();
  for (const auto& model : v.models) models.push_back(write<J>(model));
  out["models"] = std::move(models);
  J headers = J::object();
  for (const auto& [name, value] : v.extra_headers) headers[name] = value;
  out["extraHeaders"] = std::move(headers);
  out["type"] = opt<J>(v.type);
  return out;
}

template <class J>
J write(const DefaultsConfig& v) {
  J out = J::object();
  out["completion"] = opt<J>(v.completion);
  out["reasoning"] = opt<J>(v.reasoning);
  out["background"] = opt<J>(v.background);
  // Not an optional, so a number is always written, even if the input never had the key.
  out["longContextThreshold"] = v.long_context_threshold;
  return out;
}

template <class J>
J write(const EndpointValidationConfig& v) {
  J out = J::object();
  out["mode"] = v.mode;
  out["allowExperimentalBlocks"] = opt<J>(v.allow_experimental_blocks);
  return out;
}

template <class J>
J write(const EndpointCompatibilityConfig& v) {
  J out = J::object();
  out["enabled"] = v.enabled;
  return out;
}

template <class J>
J write(const EndpointRoutingConfig& v) {
  J out = J::object();
  out["defaults"] = write<J>(v.defaults);
  out["modelRoutes"] = write<J>(v.model_routes);
  // Both branches must have type J, hence the explicit J(nullptr). opt() would not do here, since
  // it constructs J straight from the value and does not call write.
  out["validation"] = v.validation ? write<J>(*v.validation) : J(nullptr);
  out["compatibility"] = v.compatibility ? write<J>(*v.compatibility) : J(nullptr);
  return out;
}

template <class J>
J write(const EndpointPathConfig& v) {
  J out = J::object();
  out["path"] = v.path;
  out["protocol"] = v.protocol;
  return out;
}

// Serves both places that hold presets: the list inside a custom endpoint and the lists per
// endpoint in GatewayConfig.
template <class J>
J write(const RoutingPreset& v) {
  J out = J::object();
  out["name"] = v.name;
  out["modelRoutes"] = write<J>(v.model_routes);
  out["createdAt"] = v.created_at;
  return out;
}

// The `paths` list and the single `path` and `protocol` are written side by side as they are held;
// neither is derived from the other.
template <class J>
J write(const CustomEndpointConfig& v) {
  J out = J::object();
  out["id"] = v.id;
  out["label"] = v.label;
  out["deletable"] = opt<J>(v.deletable);
  J paths = J::array();
  for (const auto& mount : v.paths) paths.push_back(write<J>(mount));
  out["paths"] = std::move(paths);
  out["path"] = opt<J>(v.path);
  out["protocol"] = opt<J>(v.protocol);
  out["enabled"] = opt<J>(v.enabled);
  out["routing"] = v.routing ? write<J>(*v.routing) : J(nullptr);
  J presets = J::array();
  for (const auto& preset : v.routing_presets) presets.push_back(write<J>(preset));
  out["routingPresets"] = std::move(presets);
  return out;
}

// Writes the root record. With OrderedJson the order of these assignments is the order of keys in
// the saved text, so moving a line reorders the file.
template <class J>
J write(const GatewayConfig& v) {
  J out = J::object();
  out["http"] = v.http ? write<J>(*v.http) : J(nullptr);
  out["https"] = v.https ? write<J>(*v.https) : J(nullptr);
  out["port"] = opt<J>(v.port);
  out["host"] = opt<J>(v.host);
  J providers = J::array();
  for (const auto& provider : v.providers) providers.push_back(write<J>(provider));
  out["providers"] = std::move(providers);
  out["defaults"] = write<J>(v.defaults);
  out["enableRoutingFallback"] = opt<J>(v.enable_routing_fallback);
  out["logRetentionDays"] = opt<J>(v.log_retention_days);
  out["logExportTimeoutSeconds"] = opt<J>(v.log_export_timeout_seconds);
  out["modelRoutes"] = write<J>(v.model_routes);
  J routing = J::object();
  for (const auto& [endpoint, section] : v.endpoint_routing) routing[endpoint] = write<J>(section);
  out["endpointRouting"] = std::move(routing);
  J endpoints = J::array();
  for (const auto& endpoint : v.custom_endpoints) endpoints.push_back(write<J>(endpoint));
  out["customEndpoints"] = std::move(endpoints);
  // An object of arrays: each endpoint name maps to its list of presets, and an endpoint whose
  // list is empty still appears, with [].
  J presets = J::object();
  for (const auto& [endpoint, list] : v.routing_presets) {
    J items = J::array();
    for (const auto& preset : list) items.push_back(write<J>(preset));
    presets[endpoint] = std::move(items);
  }
  out["routingPresets"] = std::move(presets);
  out["storeRequestPayloads"] = opt<J>(v.store_request_payloads);
  out["storeResponsePayloads"] = opt<J>(v.store_response_payloads);
  out["storePayloads"] = opt<J>(v.store_payloads);
  out["logLevel"] = opt<J>(v.log_level);
  // Unlike the other optionals, these two are left out when absent instead of being written as
  // null. The reader has no required keys, so the shorter form loads as well.
  if (v.request_logging) out["requestLogging"] = *v.request_logging;
  if (v.response_logging) out["responseLogging"] = *v.response_logging;
  out["bodyLimit"] = opt<J>(v.body_limit);
  out["webAuth"] = v.web_auth ? write<J>(*v.web_auth) : J(nullptr);
  return out;
}

util::Result<std::string> dump_strict(const util::OrderedJson& value, int indent) {
  try {
    return value.dump(indent, ' ', false, util::OrderedJson::error_handler_t::strict);
  } catch (const std::exception& e) {
    return util::make_error("配置序列化失败: {}", e.what());
  }
}

}  // namespace

// Syntax faults come from the parser and record faults from the tree read. The same text goes to
// both steps, because the offsets stored in the nodes are turned into lines and columns against
// it.
util::Result<GatewayConfig> parse_config_text(std::string_view text) {
  auto tree = parse_source_json(text);
  if (!tree) return std::move(tree).error();
  return read_tree<GatewayConfig>(*tree, text, true, {});
}

util::Result<GatewayConfig> config_from_json(const util::OrderedJson& value) {
  return read_json_value<GatewayConfig>(value, {});
}

// Defined in this source file, so other files can use it only for the types instantiated
// explicitly below. A new type needs its own line there, or its callers fail to link.
template <class Record>
util::Result<Record> record_from_json(const util::OrderedJson& value, std::string_view key_path) {
  return read_json_value<Record>(value, key_path);
}

template <class T>
util::Result<T> body_value_from_source(const SourceNode& node, std::string_view text, std::string_view key_path) {
  Reader reader(text, true, key_path, true);
  T result{};
  if (!read_value(reader, node, result)) return reader.error();
  return result;
}

// The result types available to other files. Plain values and containers work like records here,
// because read_value is chosen by the type alone.
template util::Result<std::string> body_value_from_source(const SourceNode&, std::string_view, std::string_view);
template util::Result<bool> body_value_from_source(const SourceNode&, std::string_view, std::string_view);
template util::Result<int64_t> body_value_from_source(const SourceNode&, std::string_view, std::string_view);
template util::Result<std::vector<std::string>> body_value_from_source(const SourceNode&, std::string_view,
                                                                         std::string_view);
template util::Result<std::map<std::string, std::string>> body_value_from_source(const SourceNode&,
                                                                                   std::string_view,
                                                                                   std::string_view);
template util::Result<std::vector<EndpointPathConfig>> body_value_from_source(const SourceNode&, std::string_view,
                                                                                std::string_view);
template util::Result<EndpointRoutingConfig> body_value_from_source(const SourceNode&, std::string_view,
                                                                      std::string_view);

template util::Result<GatewayConfig> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<HttpConfig> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<HttpsConfig> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<WebAuthConfig> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<ProviderConfig> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<ProviderModelConfig> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<DefaultsConfig> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<EndpointRoutingConfig> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<EndpointValidationConfig> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<EndpointCompatibilityConfig> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<CustomEndpointConfig> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<EndpointPathConfig> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<RoutingPreset> record_from_json(const util::OrderedJson&, std::string_view);
// Not records themselves: these two are read by the vector and RouteMap overloads, so they have no
// RecordTraits, and a repeated route key takes its last value instead of failing.
template util::Result<std::vector<EndpointPathConfig>> record_from_json(const util::OrderedJson&, std::string_view);
template util::Result<RouteMap> record_from_json(const util::OrderedJson&, std::string_view);

// Keys appear in the order in which write assigns them, indented by two spaces. Text that is not
// valid UTF-8 anywhere in the configuration fails the whole call.
util::Result<std::string> to_pretty_json(const GatewayConfig& config) {
  return dump_strict(write<util::OrderedJson>(config), 2);
}

// Defines a pair of ordinary overloads per record, so callers elsewhere need neither the write
// templates nor their J argument. The first keeps the order of assignment, the second sorts the
// keys.
#define QORA_WRITERS(Record)                                                            \
  util::OrderedJson to_ordered_json(const Record& value) { return write<util::OrderedJson>(value); } \
  util::Json to_json_value(const Record& value) { return write<util::Json>(value); }

// A record needs a line here only to be converted on its own; nested inside another record, it is
// reached through write.
QORA_WRITERS(GatewayConfig)
QORA_WRITERS(HttpConfig)
QORA_WRITERS(HttpsConfig)
QORA_WRITERS(WebAuthConfig)
QORA_WRITERS(ProviderConfig)
QORA_WRITERS(ProviderModelConfig)
QORA_WRITERS(DefaultsConfig)
QORA_WRITERS(EndpointRoutingConfig)
QORA_WRITERS(EndpointValidationConfig)
QORA_WRITERS(EndpointCompatibilityConfig)
QORA_WRITERS(CustomEndpointConfig)
QORA_WRITERS(EndpointPathConfig)
QORA_WRITERS(RoutingPreset)
QORA_WRITERS(RouteMap)

#undef QORA_WRITERS

}  // namespace config
