// Hand-written JSON parser for the configuration file. It exists because a generic JSON value
// silently keeps the last of two equal keys and forgets positions, while the file reader must
// refuse a repeated key and name its line and column.
#include "core/config/source_json.h"

#include <fmt/format.h>

#include "core/util/text.h"

namespace config {

// Turns a byte offset into a line and column. The first loop finds where the offset's line starts,
// the second counts characters from there. In `{`, newline, `  "é": x`, the `x` is at offset 10:
// one newline raises the line by one, and the 8 bytes before it on that line add 7 columns, since
// `é` takes two bytes. An offset past the end is clamped to the end.
SourcePosition position_of(std::string_view text, size_t offset) noexcept {
  if (offset > text.size()) offset = text.size();
  SourcePosition pos;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  for (size_t i = line_start; i < offset; ++i) {
    // Count characters: skip UTF-8 continuation bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++pos.column;
  }
  return pos;
}

namespace {

// Recursive-descent parser over one text. Each parse step starts with `pos_` on the first byte of
// its construct and leaves it just past the end on success. On failure it records the fault and
// returns false, which callers pass straight up, so the first fault met is the one `run` reports.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  util::Result<SourceNode> run() {
    // Checked before any parsing, so the string scanner can copy bytes of 0x80 and above without
    // looking at them again.
    size_t valid = util::valid_utf8_prefix(text_);
    if (valid != text_.size()) return fail_at(valid, "invalid UTF-8");
    SourceNode root;
    skip_ws();
    if (!parse_value(root, 0)) return error();
    skip_ws();
    // A document is exactly one value: `{} {}` parses the first object and is refused at the
    // second.
    if (pos_ != text_.size()) return fail_at(pos_, "trailing characters");
    return root;
  }

 private:
  // A view, not a copy: the text must outlive the parser. The nodes copy their keys and strings
  // out of it.
  std::string_view text_;
  size_t pos_ = 0;
  // Kept as a byte offset; counting lines and columns is left to `error`, so a successful parse
  // does not pay for it.
  size_t error_offset_ = 0;
  std::string error_message_;

  util::Error error() const {
    SourcePosition p = position_of(text_, error_offset_);
    return util::make_error("{} at line {} column {}", error_message_, p.line, p.column);
  }
  util::Error fail_at(size_t offset, std::string_view message) {
    set_error(offset, message);
    return error();
  }
  // Returns false so that `return set_error(...)` both records the fault and fails the calling
  // step.
  bool set_error(size_t offset, std::string_view message) {
    error_offset_ = offset;
    error_message_ = message;
    return false;
  }

  // Accepts just the four whitespace characters of JSON; `std::isspace` would also let through
  // vertical tab and form feed.
  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool at_end() const { return pos_ >= text_.size(); }

  // `substr` stops at the end of the text, so a cut-off `nul` simply fails to match. Letters after
  // the word are left for the caller: in `nullx` the `x` is refused as trailing characters, or as
  // a missing separator inside a container.
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return set_error(pos_, "expected value");
    pos_ += word.size();
    return true;
  }

  // `depth` counts the containers around this value. Only arrays and objects add one, so scalars
  // may sit inside the deepest container allowed.
  bool parse_value(SourceNode& out, int depth) {
    if (at_end()) return set_error(pos_, "EOF while parsing a value");
    out.offset = pos_;
    char c = text_[pos_];
    switch (c) {
      case 'n':
        out.kind = SourceNode::Kind::null_value;
        return literal("null");
      case 't':
        out.kind = SourceNode::Kind::boolean;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = SourceNode::Kind::boolean;
        out.boolean = false;
        return literal("false");
      case '"':
        out.kind = SourceNode::Kind::string;
        return parse_string(out.text);
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return set_error(pos_, "expected value");
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the JSON number grammar and keeps the spelling in `text`. Integers also get a sign and
  // magnitude; a fraction or exponent makes the node floating, so `1.0` and `1e3` are not
  // integers. An integer too large is flagged, not refused here, which leaves that verdict to
  // whoever reads the node.
  bool parse_number(SourceNode& out) {
    size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end() || !is_digit(text_[pos_])) return set_error(pos_, "invalid number");
    size_t digits_start = pos_;
    // A leading zero must stand alone: `0` and `0.5` pass, `012` is refused at the `1`.
    if (text_[pos_] == '0') {
      ++pos_;
      if (!at_end() && is_digit(text_[pos_])) return set_error(pos_, "invalid number");
    } else {
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    size_t digits_end = pos_;
    bool is_float = false;
    if (!at_end() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (at_end() || !is_digit(text_[pos_])) return set_error(pos_, "invalid number");
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (at_end() || !is_digit(text_[pos_])) return set_error(pos_, "invalid number");
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    out.text.assign(text_.substr(start, pos_ - start));
    if (is_float) {
      out.kind = SourceNode::Kind::floating;
      return true;
    }
    out.kind = SourceNode::Kind::integer;
    out.negative = negative;
    uint64_t magnitude = 0;
    for (size_t i = digits_start; i < digits_end; ++i) {
      uint64_t digit = static_cast<uint64_t>(text_[i] - '0');
      // Tests before multiplying, as unsigned arithmetic would wrap unnoticed. With
      // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes; a 6
      // lowers the bound to 1844674407370955160 and sets `overflow`.
      if (magnitude > (UINT64_MAX - digit) / 10) {
        out.overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    // After an overflow this holds only the digits read before the break, so it means nothing
    // unless `overflow` is false.
    out.magnitude = magnitude;
    // A negative integer must fit int64: its magnitude may reach 2^63.
    if (negative && !out.overflow && magnitude > (uint64_t{1} << 63)) out.overflow = true;
    if (negative && magnitude == 0) out.negative = false;  // "-0" is zero
    return true;
  }

  bool hex4(uint32_t& value) {
    if (text_.size() - pos_ < 4) return set_error(pos_, "EOF while parsing a string");
    value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_ + static_cast<size_t>(i)];
      uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
      else return set_error(pos_ + static_cast<size_t>(i), "invalid escape");
      value = value * 16 + digit;
    }
    pos_ += 4;
    return true;
  }

  // Used for keys and string values alike. Ordinary bytes are copied in runs, which end at a
  // quote, a backslash, a control character or the end of the text; the code after the run decides
  // which it was.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      size_t run_start = pos_;
      while (!at_end()) {
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(text_.substr(run_start, pos_ - run_start));
      if (at_end()) return set_error(pos_, "EOF while parsing a string");
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // The run stops on a quote, a backslash or a byte below 0x20, so what is left here is an
      // unescaped control character, which JSON forbids in strings.
      if (c != '\\') {
        return set_error(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      }
      // Remembered so that an unknown escape or a broken surrogate pair is reported at its
      // backslash, not where scanning had got to.
      size_t escape_start = pos_;
      ++pos_;
      if (at_end()) return set_error(pos_, "EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, and the branch below
          // consumes that half itself, so meeting one here means it stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return set_error(escape_start, "lone trailing surrogate in hex escape");
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") {
              return set_error(escape_start, "lone leading surrogate in hex escape");
            }
            pos_ += 2;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return set_error(escape_start, "lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          util::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return set_error(escape_start, "invalid escape");
      }
    }
  }

  bool parse_array(SourceNode& out, int depth) {
    if (depth > util::kMaxJsonDepth) return set_error(pos_, "recursion limit exceeded");
    out.kind = SourceNode::Kind::array;
    ++pos_;
    skip_ws();
    // The empty array is handled before the loop, so a `]` after a comma reaches `parse_value` and
    // `[1,]` fails with "expected value".
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      // This reference stays valid while the item is parsed, because the recursion grows the
      // item's own children and not this vector.
      SourceNode& item = out.items.emplace_back();
      if (!parse_value(item, depth)) return false;
      skip_ws();
      if (at_end()) return set_error(pos_, "EOF while parsing a list");
      char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == ']') {
        ++pos_;
        return true;
      }
      return set_error(pos_, "expected `,` or `]`");
    }
  }

  // Keeps members in text order and does not merge or refuse equal keys; both stay in `members`,
  // so a reader of the tree can still see the repeat.
  bool parse_object(SourceNode& out, int depth) {
    if (depth > util::kMaxJsonDepth) return set_error(pos_, "recursion limit exceeded");
    out.kind = SourceNode::Kind::object;
    ++pos_;
    skip_ws();
    // As with arrays, only a brace directly after the opening one means empty; `{"a":1,}` fails
    // with "key must be a string".
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (at_end()) return set_error(pos_, "EOF while parsing an object");
      if (text_[pos_] != '"') return set_error(pos_, "key must be a string");
      SourceMember& member = out.members.emplace_back();
      // Points at the key's opening quote, so a fault in the key itself can be placed apart from
      // its value.
      member.key_offset = pos_;
      if (!parse_string(member.key)) return false;
      skip_ws();
      if (at_end()) return set_error(pos_, "EOF while parsing an object");
      if (text_[pos_] != ':') return set_error(pos_, "expected `:`");
      ++pos_;
      skip_ws();
      if (!parse_value(member.value, depth)) return false;
      skip_ws();
      if (at_end()) return set_error(pos_, "EOF while parsing an object");
      char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == '}') {
        ++pos_;
        return true;
      }
      return set_error(pos_, "expected `,` or `}`");
    }
  }
};

// Builds the same kind of tree from a value that is already parsed. Such a value has no source
// text, so offsets are left at their defaults. False is returned for one reason only: nesting
// beyond the limit.
bool convert(const util::OrderedJson& value, SourceNode& out, int depth) {
  using T = util::OrderedJson::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out.kind = SourceNode::Kind::null_value;
      return true;
    case T::boolean:
      out.kind = SourceNode::Kind::boolean;
      out.boolean = value.get<bool>();
      return true;
    case T::number_integer: {
      int64_t v = value.get<int64_t>();
      out.kind = SourceNode::Kind::integer;
      out.negative = v < 0;
      // Subtracts in unsigned arithmetic because `-v` would overflow for INT64_MIN; this way it
      // yields 2^63, the largest negative magnitude `parse_number` accepts too.
      out.magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
      out.text = std::to_string(v);
      return true;
    }
    case T::number_unsigned: {
      uint64_t v = value.get<uint64_t>();
      out.kind = SourceNode::Kind::integer;
      out.magnitude = v;
      out.text = std::to_string(v);
      return true;
    }
    case T::number_float:
      out.kind = SourceNode::Kind::floating;
      // The text is formatted anew from the double, so it need not match the sender's spelling:
      // `1.50` becomes `1.5`.
      out.text = fmt::format("{}", value.get<double>());
      return true;
    case T::string:
      out.kind = SourceNode::Kind::string;
      out.text = value.get_ref<const std::string&>();
      return true;
    // JSON text has no byte strings, so binary data is shown as an array of integers from 0 to
    // 255.
    case T::binary:
      out.kind = SourceNode::Kind::array;
      for (uint8_t byte : value.get_binary()) {
        SourceNode& item = out.items.emplace_back();
        item.kind = SourceNode::Kind::integer;
        item.magnitude = byte;
        item.text = std::to_string(byte);
      }
      return true;
    case T::array:
      // Same limit as in the parser: the outermost container counts as depth 1.
      if (depth + 1 > util::kMaxJsonDepth) return false;
      out.kind = SourceNode::Kind::array;
      out.items.reserve(value.size());
      for (const auto& item : value) {
        if (!convert(item, out.items.emplace_back(), depth + 1)) return false;
      }
      return true;
    case T::object:
      if (depth + 1 > util::kMaxJsonDepth) return false;
      out.kind = SourceNode::Kind::object;
      out.members.reserve(value.size());
      // The ordered value iterates in insertion order, so members keep the sender's order, which
      // route maps depend on.
      for (auto it = value.begin(); it != value.end(); ++it) {
        SourceMember& member = out.members.emplace_back();
        member.key = it.key();
        if (!convert(it.value(), member.value, depth + 1)) return false;
      }
      return true;
  }
  // Reached only if the type is none of the enumerators above; such a value is treated as null.
  out.kind = SourceNode::Kind::null_value;
  return true;
}

}  // namespace

util::Result<SourceNode> parse_source_json(std::string_view text) { return Parser(text).run(); }

util::Result<SourceNode> source_from_json(const util::OrderedJson& value) {
  SourceNode root;
  // Depth is the sole reason `convert` fails, so the message can be fixed; it carries no line or
  // column as there is no text to point into.
  if (!convert(value, root, 0)) return util::make_error("recursion limit exceeded");
  return root;
}

}  // namespace config
