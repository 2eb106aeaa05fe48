// Content blocks and parts between the dialects.
#include "core/convert/content.h"

#include <algorithm>

#include "core/convert/common.h"
#include "core/util/saturating.h"

namespace convert {

namespace {

constexpr std::string_view kBase64Marker = ";base64,";
constexpr std::string_view kDataPrefix = "data:";

void append_text(const util::Json& value, std::vector<std::string>& kept);

std::string object_text(const util::Json& value) {
  static constexpr std::string_view kKeys[] = {"refusal", "text", "content", "output_text",
                                               "reasoning_content"};
  // The order is the precedence, and the first key holding a text wins even when that text is
  // empty. A null `refusal` beside a `text` is passed over, so ordinary replies still give their
  // text.
  for (std::string_view key : kKeys) {
    if (auto s = util::get_string(value, key)) return std::string(*s);
  }
  // Reached when no listed key holds a text, so `content` is a list, an object or another kind
  // here. The recursion flattens it: a list of two text parts "a" and "b" gives "a\nb".
  if (const util::Json* content = util::member(value, "content")) return extract_text(*content);
  return {};
}

// Adds the text of `value` to `kept` unless it is blank.
void append_text(const util::Json& value, std::vector<std::string>& kept) {
  std::string text = extract_text(value);
  if (!is_blank(text)) kept.push_back(std::move(text));
}

util::Json text_block(std::string_view type, std::string text) {
  util::Json block = util::Json::object();
  block["text"] = std::move(text);
  block["type"] = type;
  return block;
}

// An image block for an object holding `url`, when that gives a source.
std::optional<util::Json> image_block_for(const util::Json& url_holder) {
  auto source = openai_image_url_to_anthropic_source(url_holder);
  if (!source) return std::nullopt;
  util::Json block = util::Json::object();
  block["source"] = std::move(*source);
  block["type"] = "image";
  return block;
}

// A part without a text `text` still gives a block, holding an empty text, so the converters below
// return nothing only for parts they cannot map.
util::Json text_block_of_part(const util::Json& part) {
  return text_block("text", std::string(util::get_string(part, "text").value_or("")));
}

}  // namespace

// Recurses together with object_text and append_text, so nested lists and objects are flattened to
// any depth. Numbers, booleans and null have no text and give the empty one.
std::string extract_text(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::string:
      return value.get_ref<const std::string&>();
    case util::Json::value_t::array: {
      std::vector<std::string> kept;
      // Blank elements are dropped before joining, so they leave no empty lines: ["a", " ", ["b",
      // "c"]] gives "a\nb\nc".
      for (const auto& element : value) append_text(element, kept);
      return join_texts(kept);
    }
    case util::Json::value_t::object:
      return object_text(value);
    default:
      return {};
  }
}

// Brings the forms `content` can take to one list-like result. A list is passed as a pointer into
// `message`, while other kinds are wrapped in one newly built block. Absent content, and non-text
// content without any text in it, gives an empty result.
MessageBlocks anthropic_message_content_block_view(const util::Json& message,
                                                   std::string_view role) {
  const util::Json* content = util::member(message, "content");
  if (content == nullptr) return {};
  if (content->is_string()) {
    // The block type follows the role only for plain text content. The text is not tested for
    // blankness, so an empty text still makes a block.
    return MessageBlocks(text_block(role == "assistant" ? "output_text" : "text",
                                    content->get_ref<const std::string&>()));
  }
  if (content->is_array()) return MessageBlocks(&content->get_ref<const util::Json::array_t&>());
  std::string text = extract_text(*content);
  if (is_blank(text)) return {};
  return MessageBlocks(text_block("text", std::move(text)));
}

// Builds a data URL from a base64 source: media type "image/png" with data "AAAA" gives
// "data:image/png;base64,AAAA". A `url` source passes through unchanged. Other types, such as an
// uploaded file's id, have no URL form and give nothing, as does a missing member.
std::optional<std::string> anthropic_source_to_openai_image_url(const util::Json& source) {
  auto type = util::get_string(source, "type");
  if (!type) return std::nullopt;
  if (*type == "base64") {
    auto media_type = util::get_string(source, "media_type");
    auto data = util::get_string(source, "data");
    if (!media_type || !data) return std::nullopt;
    std::string url;
    url.reserve(kDataPrefix.size() + media_type->size() + kBase64Marker.size() + data->size());
    url.append(kDataPrefix).append(*media_type).append(kBase64Marker).append(*data);
    return url;
  }
  if (*type == "url") {
    if (auto url = util::get_string(source, "url")) return std::string(*url);
  }
  return std::nullopt;
}

std::optional<util::Json> anthropic_source_to_openai_file(
    const util::Json& source, std::optional<std::string_view> filename) {
  auto type = util::get_string(source, "type");
  if (!type) return std::nullopt;
  // Each source type picks the member to read and the name to write it under, so the checks and
  // the copy below are shared by all three. The result thus holds exactly one way to reach the
  // file.
  std::string_view source_key;
  std::string_view file_key;
  if (*type == "base64") {
    source_key = "data";
    file_key = "file_data";
  } else if (*type == "file") {
    source_key = "file_id";
    file_key = "file_id";
  } else if (*type == "url") {
    source_key = "url";
    file_key = "file_url";
  } else {
    return std::nullopt;
  }
  auto value = util::get_string(source, source_key);
  if (!value) return std::nullopt;
  util::Json file = util::Json::object();
  file[std::string(file_key)] = *value;
  // A blank name is left out instead of being sent as an empty `filename`.
  if (filename && !is_blank(*filename)) file["filename"] = *filename;
  return file;
}

std::optional<util::Json> openai_image_url_to_anthropic_source(const util::Json& value) {
  auto url = util::get_string(value, "url");
  if (!url) return std::nullopt;
  util::Json source = util::Json::object();
  // The marker alone tells inline data from a reference. Without it the whole text is kept as a
  // URL source, whatever its scheme.
  size_t marker = url->find(kBase64Marker);
  if (marker == std::string_view::npos) {
    source["type"] = "url";
    source["url"] = *url;
    return source;
  }
  // With a marker but no "data:" at the start there is no known place for a media type, so no
  // source is made.
  if (!url->starts_with(kDataPrefix)) return std::nullopt;
  // The marker cannot overlap "data:" (which holds no ';'), so it starts at or after it.
  source["data"] = url->substr(marker + kBase64Marker.size());
  // For "data:image/png;base64,AAAA" the marker starts at 14: the media type is the 9 characters
  // from 5, and the data begins at 14 + 8 = 22.
  source["media_type"] = url->substr(kDataPrefix.size(), marker - kDataPrefix.size());
  source["type"] = "base64";
  return source;
}

std::optional<util::Json> openai_file_to_anthropic_document(const util::Json& file) {
  util::Json source = util::Json::object();
  // Id, URL and inline data are tried in this order and the first text found is used alone, so a
  // part that carries both an id and data refers to the uploaded file.
  if (auto id = util::get_string(file, "file_id")) {
    source["file_id"] = *id;
    source["type"] = "file";
  } else if (auto url = util::get_string(file, "file_url")) {
    source["type"] = "url";
    source["url"] = *url;
  } else if (auto data = util::get_string(file, "file_data")) {
    // The media type is fixed: file parts carry documents, and PDF is the one the other side
    // takes as a document. A data-URL prefix, if sent, stays inside `data`.
    source["data"] = *data;
    source["media_type"] = "application/pdf";
    source["type"] = "base64";
  } else {
    return std::nullopt;
  }
  util::Json block = util::Json::object();
  block["source"] = std::move(source);
  if (auto name = util::get_string(file, "filename")) block["title"] = *name;
  block["type"] = "document";
  return block;
}

// Chat parts nest their payload in a member named after the type, which is unwrapped here before
// the shared helpers see it. An unknown type or a missing payload gives nothing, leaving the
// caller to decide about the part.
std::optional<util::Json> openai_chat_content_part_to_anthropic_block(const util::Json& part) {
  auto type = util::get_string(part, "type");
  if (!type) return std::nullopt;
  if (*type == "text") return text_block_of_part(part);
  if (*type == "image_url") {
    const util::Json* image_url = util::member(part, "image_url");
    if (image_url == nullptr) return std::nullopt;
    return image_block_for(*image_url);
  }
  if (*type == "file") {
    const util::Json* file = util::member(part, "file");
    if (file == nullptr) return std::nullopt;
    return openai_file_to_anthropic_document(*file);
  }
  return std::nullopt;
}

std::optional<util::Json> openai_response_content_part_to_anthropic_block(const util::Json& part) {
  auto type = util::get_string(part, "type");
  if (!type) return std::nullopt;
  if (*type == "text" || *type == "input_text" || *type == "output_text") {
    return text_block_of_part(part);
  }
  if (*type == "input_image") {
    // In this dialect `image_url` is the URL text itself, not an object holding `url`; wrapping it
    // lets image_block_for serve both dialects.
    util::Json holder = util::Json::object();
    holder["url"] = std::string(util::get_string(part, "image_url").value_or(""));
    return image_block_for(holder);
  }
  if (*type == "input_file") {
    // File members lie directly on the part here, where a Chat part nests them under `file`. They
    // are gathered into an object of the nested shape so that the same document converter applies.
    util::Json file = util::Json::object();
    for (std::string_view key : {"file_id", "file_url", "file_data", "filename"}) {
      copy_if_present(part, file, key);
    }
    return openai_file_to_anthropic_document(file);
  }
  return std::nullopt;
}

std::optional<std::string> anthropic_reasoning_text(const util::Json& block) {
  auto type = util::get_string(block, "type");
  if (!type) return std::nullopt;
  // Redacted thinking carries encrypted data rather than readable text, so a fixed placeholder
  // marks its place.
  if (*type == "redacted_thinking") return std::string("[redacted thinking]");
  if (*type != "thinking") return std::nullopt;
  const util::Json* value = util::member(block, "thinking");
  // `text` is consulted only when `thinking` is absent; a `thinking` of the wrong kind gives
  // nothing, even if a `text` exists.
  if (value == nullptr) value = util::member(block, "text");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get_ref<const std::string&>();
}

// Collects the texts of `summary` first and then of `content`, one per line. With summary "a" and
// content "b" the result is "a\nb". `reasoning_content` is a fallback for an item whose lists gave
// no text, so it is never added to theirs.
std::optional<std::string> openai_reasoning_text(const util::Json& item) {
  std::vector<std::string> texts;
  for (std::string_view key : {"summary", "content"}) {
    const util::Json* list = util::get_array(item, key);
    if (list == nullptr) continue;
    for (const auto& element : *list) {
      const util::Json* value = util::member(element, "text");
      // Elements may hold their text under either name; `content` is read only when `text` is
      // absent.
      if (value == nullptr) value = util::member(element, "content");
      if (value == nullptr || !value->is_string()) continue;
      const auto& text = value->get_ref<const std::string&>();
      if (!is_blank(text)) texts.push_back(text);
    }
  }
  if (!texts.empty()) return join_texts(texts);
  if (auto rc = util::get_string(item, "reasoning_content"); rc && !is_blank(*rc)) {
    return std::string(*rc);
  }
  return std::nullopt;
}

OpenAiCacheUsage openai_cache_usage(const util::Json& usage) {
  // The first place that is present decides, even when its value is not a count.
  auto first_present = [&](std::initializer_list<std::string_view> keys,
                           bool nested_details) -> std::optional<int64_t> {
    // Top-level keys come before the nested details. A null `cached_tokens` at the top therefore
    // gives no count, even if `prompt_tokens_details` holds 50.
    for (std::string_view key : keys) {
      if (const util::Json* v = util::member(usage, key)) return as_count(*v);
    }
    if (nested_details) {
      for (std::string_view details : {"prompt_tokens_details", "input_tokens_details"}) {
        const util::Json* holder = util::member(usage, details);
        // A details object without `cached_tokens` does not end the search, so the other details
        // name is still tried.
        if (holder == nullptr) continue;
        if (const util::Json* v = util::member(*holder, "cached_tokens")) return as_count(*v);
      }
    }
    return std::nullopt;
  };
  OpenAiCacheUsage out;
  out.cache_read =
      first_present({"cache_read_input_tokens", "cache_read_tokens", "cached_tokens"}, true);
  // Cache creation is looked up only at the top level, so a value inside the details objects is
  // not picked up. Nothing found stays distinct from a count of 0.
  out.cache_creation =
      first_present({"cache_creation_input_tokens", "cache_creation_tokens"}, false);
  return out;
}

AnthropicUsageCounts anthropic_cache_usage(const util::Json& usage) {
  AnthropicUsageCounts out;
  out.input = count_or_zero(usage, "input_tokens");
  out.cache_read = count_or_zero(usage, "cache_read_input_tokens");
  out.cache_creation = count_or_zero(usage, "cache_creation_input_tokens");
  // Messages usage counts cached tokens apart from `input_tokens`, so the full prompt is the sum
  // of all three: 100 + 2000 + 300 = 2400. The additions saturate because the counts come from the
  // reply and signed overflow would be undefined behaviour.
  out.prompt_total = util::sat_add(util::sat_add(out.input, out.cache_read), out.cache_creation);
  return out;
}

bool openai_response_indicates_context_limit(const util::Json& reply) {
  // Takes an optional so that lookups can be passed in directly: an absent or non-text member is
  // simply not a limit. The match is exact and case-sensitive.
  auto is_limit = [](std::optional<std::string_view> reason) {
    if (!reason) return false;
    static constexpr std::string_view kReasons[] = {
        "length",          "max_tokens",
        "max_output_tokens", "context_length_exceeded",
        "context_window_exceeded", "model_context_window_exceeded"};
    for (std::string_view r : kReasons) {
      if (*reason == r) return true;
    }
    return false;
  };
  // The places are tried one after another and one match suffices, so a reply of any dialect can
  // be passed without saying which it is.
  if (is_limit(util::get_string(reply, "status"))) return true;
  if (is_limit(util::get_string(reply, "stop_reason"))) return true;
  if (const util::Json* details = util::member(reply, "incomplete_details")) {
    if (is_limit(util::get_string(*details, "reason"))) return true;
  }
  if (const util::Json* error = util::get_object(reply, "error")) {
    const util::Json* code = util::member(*error, "code");
    // `type` is consulted only when the error has no `code` member; a code that is present decides
    // alone.
    const util::Json* probe = code ? code : util::member(*error, "type");
    if (probe != nullptr && is_limit(util::as_string(*probe))) return true;
  }
  return false;
}

namespace {

bool is_tool_result(const util::Json& block) {
  return util::get_string(block, "type") == "tool_result";
}

// A text block that carries a tool result the provider would refuse as one.
util::Json quoted_tool_result(const util::Json& block) {
  const util::Json* content = util::member(block, "content");
  // Only text survives quoting. For id "call_1" and content "ok" the block reads "Result of tool
  // call call_1:\nok"; without an id the heading ends after "call".
  std::string text = content != nullptr ? extract_text(*content) : std::string();
  std::string quoted = "Result of tool call";
  if (auto id = util::get_string(block, "tool_use_id")) {
    quoted.push_back(' ');
    quoted.append(*id);
  }
  quoted.append(":\n");
  quoted.append(text);
  return text_block("text", std::move(quoted));
}

// The ids of the tool uses of an assistant message.
std::vector<std::string_view> tool_use_ids(const util::Json& message) {
  std::vector<std::string_view> ids;
  if (const util::Json* blocks = util::get_array(message, "content")) {
    for (const auto& block : *blocks) {
      if (util::get_string(block, "type") != "tool_use") continue;
      if (auto id = util::get_string(block, "id")) ids.push_back(*id);
    }
  }
  return ids;
}

// Keeps the tool results of `blocks` that answer an open call of `open` (each call once),
// quotes the others, and puts the kept results first.
void settle_tool_results(util::Json::array_t& blocks, std::vector<std::string_view> open) {
  bool any = false;
  for (auto& block : blocks) {
    if (!is_tool_result(block)) continue;
    any = true;
    // A result without an id cannot be matched to a call and is treated like one whose call is
    // unknown.
    auto id = util::get_string(block, "tool_use_id");
    auto call = id ? std::find(open.begin(), open.end(), *id) : open.end();
    if (call == open.end()) {
      block = quoted_tool_result(block);
    } else {
      // Closing the call makes a second result for the same id find nothing, so it is quoted
      // instead of answering twice. `open` is taken by value because it is used up here.
      open.erase(call);
    }
  }
  // A Messages provider wants tool results ahead of other content in the turn after the calls. The
  // stable form keeps the order inside both groups; quoted results are text blocks by now and stay
  // with the other content. A turn without tool results keeps its order.
  if (any) std::stable_partition(blocks.begin(), blocks.end(), is_tool_result);
}

}  // namespace

// Works in two passes: neighbouring messages of one role are joined, then the tool results of each
// user turn are checked against the calls of the turn just before it. The joining must come first.
// If an assistant calls A and B and two user messages bring one result each, the second would
// otherwise follow a user message and its result would be quoted.
void settle_anthropic_messages(util::Json& messages) {
  if (!messages.is_array()) return;
  auto& list = messages.get_ref<util::Json::array_t&>();
  util::Json::array_t merged;
  merged.reserve(list.size());
  for (auto& message : list) {
    util::Json* content = util::member(message, "content");
    // Only list contents can be joined, so a message whose content is a plain text stays separate,
    // even beside one of the same role.
    if (!merged.empty() && content != nullptr && content->is_array()) {
      util::Json& last = merged.back();
      util::Json* last_content = util::member(last, "content");
      if (last_content != nullptr && last_content->is_array() &&
          util::get_string(last, "role") == util::get_string(message, "role")) {
        auto& into = last_content->get_ref<util::Json::array_t&>();
        auto& from = content->get_ref<util::Json::array_t&>();
        // The blocks are moved, not copied, and the emptied message is then dropped by the
        // `continue`. Comparing with the last merged message lets a run of any length collapse
        // into one.
        into.insert(into.end(), std::make_move_iterator(from.begin()),
                    std::make_move_iterator(from.end()));
        continue;
      }
    }
    merged.push_back(std::move(message));
  }
  for (size_t i = 0; i < merged.size(); ++i) {
    if (util::get_string(merged[i], "role") != "user") continue;
    util::Json* content = util::member(merged[i], "content");
    if (content == nullptr || !content->is_array()) continue;
    // Stays empty when the turn before is not an assistant's or there is none, and then every tool
    // result in this turn is quoted. A result thus counts only directly after its call, not
    // several turns later.
    std::vector<std::string_view> open;
    if (i > 0 && util::get_string(merged[i - 1], "role") == "assistant") {
      // The ids are views into the previous message. They remain valid because settling changes
      // only the current message and `merged` no longer grows.
      open = tool_use_ids(merged[i - 1]);
    }
    settle_tool_results(content->get_ref<util::Json::array_t&>(), std::move(open));
  }
  // `list` refers to the caller's array, whose elements were moved from above; this assignment
  // puts the settled conversation in their place.
  list = std::move(merged);
}

}  // namespace convert
