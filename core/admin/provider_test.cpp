// Provider connection test: the fixed request, the caller's overrides and the verdict.
#include "core/admin/provider_test.h"

#include "core/util/headers.h"
#include "core/util/text.h"

namespace admin {

namespace {

// Splits a connectivity check into pure steps around a send that happens elsewhere. The caller's
// body is parsed into header pairs and a query, the planner merges them with a configured provider
// into one upstream request or answers at once, and the classifier turns status, bytes and
// duration into a JSON verdict. The dialect chosen while planning has to be handed to the
// classifier too, because it decides both the shape of the body sent and where the reply text is
// looked for. No state is kept between calls.
constexpr std::string_view kGreeting = "你好，这是一次连接测试。请简短回应以确认服务可用。";
constexpr std::string_view kDiagnosticLine = "You are a connection diagnostic assistant.";
constexpr std::string_view kBetaHeader =
    "claude-code-20250219,interleaved-thinking-2025-05-14,fine-grained-tool-streaming-2025-05-14";
// Searched for verbatim, case included, in a failed reply's text; a match swaps that text for the
// refusal message below.
constexpr std::string_view kClaudeCodeOnly = "only authorized for use with Claude Code";
constexpr std::string_view kClaudeCodeRefusal =
    "测试请求被拒绝：该凭证仅授权在 Claude Code 内使用。请直接在 IDE 中发起一次对话确认真实连通性。";
// Counted in characters, not bytes, so a sample can take up to 800 bytes of UTF-8.
constexpr size_t kSampleChars = 200;

// The first `limit` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, size_t limit) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size() && count < limit) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length, so a cut never splits a character: 0x41 steps 1,
    // 0xC3 steps 2, 0xE4 (the first byte of 你) steps 3 and 0xF0 steps 4.
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// Bytes that must never reach a request line raw (controls, space, DEL and non-ASCII) are
// percent-encoded; everything else of the caller's query is kept as written.
std::string encode_query_bytes(std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : query) {
    // A space becomes %20 and é (C3 A9) becomes %C3%A9. The percent sign itself (0x25) passes
    // through, so a query that is already encoded is not encoded twice.
    if (c <= 0x20 || c >= 0x7F) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

util::Json test_body(ApiProtocol dialect, const std::string& model) {
  const std::string greeting(kGreeting);
  switch (dialect) {
    case ApiProtocol::OpenAiChat:
      return util::Json{{"messages", util::Json::array({util::Json{{"content", greeting}, {"role", "user"}}})},
                        {"model", model},
                        {"stream", false},
                        {"temperature", 0}};
    case ApiProtocol::OpenAiResponses:
      return util::Json{
          {"input", util::Json::array({util::Json{
                        {"content", util::Json::array({util::Json{{"text", greeting}, {"type", "input_text"}}})},
                        {"role", "user"}}})},
          {"model", model},
          {"stream", false},
          {"temperature", 0}};
    // Leaves the switch for the code after it, which builds the Anthropic body.
    case ApiProtocol::Anthropic: break;
  }
  util::Json content = util::Json::array({util::Json{{"text", std::string(kDiagnosticLine)}, {"type", "text"}},
                                          util::Json{{"text", greeting}, {"type", "text"}}});
  // The Anthropic Messages API requires max_tokens; the other two dialects are sent without a
  // limit.
  return util::Json{{"max_tokens", 256},
                    {"messages", util::Json::array({util::Json{{"content", std::move(content)}, {"role", "user"}}})},
                    {"model", model},
                    {"stream", false},
                    {"temperature", 0}};
}

// A string part, or a part's string `text`.
const std::string* part_text(const util::Json& part) {
  // The returned pointer refers into the reply itself, so it is valid only as long as that JSON
  // value lives and is unchanged.
  if (part.is_string()) return &part.get_ref<const std::string&>();
  if (const util::Json* text = util::member(part, "text"); text && text->is_string()) {
    return &text->get_ref<const std::string&>();
  }
  return nullptr;
}

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> chat_choice_text_fallback(const util::Json& choice) {
  auto text = util::get_string(choice, "text");
  if (!text) return std::nullopt;
  return non_empty(util::trim(*text));
}

}  // namespace

BodyRead<ProviderTestBody> read_provider_test_body(const config::SourceNode& root, std::string_view text) {
  // The order matters: the indexes 0 and 1 passed to read_member below refer to it, and it matches
  // the array form [headers, query].
  static constexpr std::string_view kMembers[] = {"headers", "query"};
  auto opened = BodyRecord::open(root, text, "ProviderTestBody", kMembers);
  if (!opened) return std::move(opened).error();
  const BodyRecord& record = *opened;
  // Serves only as a type check and a presence flag; a std::map sorts its keys, so the body's own
  // order cannot be taken from it.
  std::optional<std::map<std::string, std::string>> checked_headers;
  std::optional<std::string> query;
  BodyFault fault;
  if (!read_member(record, 0, checked_headers, fault)) return fault;
  if (!read_member(record, 1, query, fault)) return fault;
  ProviderTestBody body;
  body.query = std::move(query);
  if (checked_headers) {
    // The map above has checked every value; take the pairs again in the body's own order.
    const config::SourceNode* headers = nullptr;
    // In the array form the headers are the first element; in the object form they are looked up
    // by name.
    if (root.kind == config::SourceNode::Kind::array && !root.items.empty()) {
      headers = &root.items.front();
    } else if (root.kind == config::SourceNode::Kind::object) {
      for (const auto& member : root.members) {
        if (member.key == "headers") headers = &member.value;
      }
    }
    if (headers != nullptr && headers->kind == config::SourceNode::Kind::object) {
      for (const auto& member : headers->members) {
        if (member.value.kind == config::SourceNode::Kind::string) body.headers.emplace_back(member.key, member.value.text);
      }
    }
  }
  return body;
}

util::Result<ProviderTestRequest, ProviderTestEarlyReply> plan_provider_test(const config::GatewayConfig& config,
                                                                             std::string_view provider_id,
                                                                             const ProviderTestBody& body) {
  const config::ProviderConfig* found = nullptr;
  for (const auto& p : config.providers) {
    if (p.id == provider_id) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) return ProviderTestEarlyReply{Refusal{404, "Provider not found"}, util::Json()};
  // The configured default wins; the first listed model is used only when there is no default.
  std::optional<std::string> model = found->default_model;
  if (!model && !found->models.empty()) model = found->models.front().id;
  if (!model) {
    // Leaving the refusal empty marks this as an ordinary result rather than an error; status 0
    // says that no upstream reply exists.
    return ProviderTestEarlyReply{
        std::nullopt, util::Json{{"ok", false}, {"status", 0}, {"statusText", "No model configured for provider"}}};
  }

  util::HeaderMap caller;
  for (const auto& [raw_name, value] : body.headers) {
    std::string name = util::ascii_lower(util::trim(raw_name));
    // Unusable pairs are dropped silently instead of failing the test. The name is trimmed and
    // lowercased before the check, so " X-Foo " is kept as x-foo, while a name with an inner space
    // is no HTTP token.
    if (!util::is_header_token(name) || !util::is_sendable_header_value(value)) continue;
    caller.set(name, value);
  }
  std::optional<std::string> query;
  if (body.query) {
    std::string_view trimmed = util::trim(*body.query);
    // A blank query counts as none, so the builder then receives an empty optional.
    if (!trimmed.empty()) {
      // Runs after the header loop, so this value is set later than one the caller gave under the
      // same name. It depends on the query alone, before the dialect is known, and so applies to
      // all three.
      if (trimmed.find("beta=true") != std::string_view::npos) caller.set("anthropic-beta", std::string(kBetaHeader));
      query = encode_query_bytes(trimmed);
    }
  }

  ApiProtocol dialect = ApiProtocol::OpenAiChat;
  // Anthropic is asked first and wins if both preferences hold; chat completions is what remains
  // when neither does.
  if (provider::provider_prefers_anthropic_protocol(*found)) {
    dialect = ApiProtocol::Anthropic;
  } else if (provider::provider_prefers_openai_responses_protocol(*found)) {
    dialect = ApiProtocol::OpenAiResponses;
  }
  ProviderTestRequest plan;
  plan.dialect = dialect;
  plan.model = *model;
  // The dialect and model go into the body and into the builder alike and must agree. The caller's
  // headers fill two parameters of the builder.
  plan.request = provider::build_upstream_request(*found, dialect, caller, caller, test_body(dialect, *model), *model,
                                                  query, false);
  return plan;
}

util::Json provider_test_send_failure(int64_t duration_ms, std::string_view message) {
  return util::Json{{"durationMs", duration_ms}, {"ok", false}, {"status", 0}, {"statusText", std::string(message)}};
}

util::Json classify_provider_test(ApiProtocol dialect, unsigned status, std::string_view body_bytes,
                                  int64_t duration_ms) {
  // The upstream may send arbitrary bytes; the texts copied into the result must be valid UTF-8,
  // and first_chars relies on that when it steps by lead byte.
  const std::string text = util::utf8_lossy(body_bytes);
  util::Json result{{"durationMs", duration_ms}, {"status", status}};
  auto verdict = [&](bool ok, std::string_view status_text) {
    result["ok"] = ok;
    result["statusText"] = std::string(status_text);
  };
  // Redirects and other non-2xx statuses count as failures as well. These results carry no sample
  // member.
  if (status < 200 || status > 299) {
    if (text.find(kClaudeCodeOnly) != std::string::npos) {
      verdict(false, kClaudeCodeRefusal);
    } else if (!util::trim(text).empty()) {
      // The upstream's text is passed on whole, neither trimmed nor shortened.
      verdict(false, text);
    } else {
      verdict(false, "Upstream error");
    }
    return result;
  }
  // Once the body parses as JSON, only the extracted text decides: {"choices":[]} in the chat
  // dialect gives no sample and so "Empty response", even though the body has bytes.
  if (auto parsed = util::parse_json(text)) {
    if (auto sample = extract_provider_test_sample(dialect, *parsed)) {
      verdict(true, "OK");
      result["sample"] = first_chars(*sample, kSampleChars);
    } else {
      verdict(false, "Empty response");
      result["sample"] = nullptr;
    }
    return result;
  }
  // A 2xx reply that is not JSON fails for Anthropic, while the other dialects accept plain text:
  // "pong" gives ok true with the sample "pong".
  if (dialect == ApiProtocol::Anthropic) {
    verdict(false, "Invalid JSON response");
    return result;
  }
  std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) {
    verdict(false, "Empty response");
    result["sample"] = nullptr;
  } else {
    verdict(true, "OK (text response)");
    result["sample"] = first_chars(trimmed, kSampleChars);
  }
  return result;
}

std::optional<std::string> extract_provider_test_sample(ApiProtocol dialect, const util::Json& reply) {
  switch (dialect) {
    case ApiProtocol::Anthropic: {
      const util::Json* content = util::get_array(reply, "content");
      if (content == nullptr) return std::nullopt;
      std::string joined;
      bool first = true;
      for (const auto& block : *content) {
        // Blocks of another type, or with none, are skipped, so a reply made up only of such
        // blocks yields no sample.
        if (util::get_string(block, "type") != std::optional<std::string_view>("text")) continue;
        auto text = util::get_string(block, "text");
        if (!text) continue;
        // The flag, not the length of the joined text, decides on the separator, so an empty block
        // still counts: "a", "", "b" becomes "a", an empty line, "b".
        if (!first) joined += '\n';
        joined += *text;
        first = false;
      }
      return non_empty(util::trim(joined));
    }
    case ApiProtocol::OpenAiChat: {
      const util::Json* choices = util::get_array(reply, "choices");
      if (choices == nullptr || choices->empty()) return std::nullopt;
      // Only the first choice is judged; later ones are ignored.
      const util::Json& choice = choices->front();
      const util::Json* message = util::member(choice, "message");
      const util::Json* content = message != nullptr ? util::member(*message, "content") : nullptr;
      if (content != nullptr && content->is_array()) {
        std::string joined;
        bool first = true;
        for (const auto& part : *content) {
          const std::string* text = part_text(part);
          if (text == nullptr) continue;
          if (!first) joined += '\n';
          joined += *text;
          first = false;
        }
        // Array parts without any visible text fall back to the choice's own text member.
        if (auto found = non_empty(util::trim(joined))) return found;
        return chat_choice_text_fallback(choice);
      }
      if (content != nullptr && content->is_string()) {
        // String content is final: a blank one yields nothing, and the choice's text is not
        // consulted.
        return non_empty(util::trim(content->get_ref<const std::string&>()));
      }
      return chat_choice_text_fallback(choice);
    }
    case ApiProtocol::OpenAiResponses: {
      if (auto text = util::get_string(reply, "output_text")) {
        // A blank output_text does not end the search; the output items are tried next.
        if (auto found = non_empty(util::trim(*text))) return found;
      }
      const util::Json* output = util::get_array(reply, "output");
      if (output == nullptr) return std::nullopt;
      std::string joined;
      // Unlike the joins above, this trims each piece and drops blank ones: " Hi ", "" and "ok"
      // become "Hi" and "ok" on two lines.
      auto add = [&](std::string_view piece) {
        piece = util::trim(piece);
        if (piece.empty()) return;
        if (!joined.empty()) joined += '\n';
        joined += piece;
      };
      for (const auto& item : *output) {
        // An item's own text comes before its content parts, and both are collected when both are
        // present.
        if (auto text = util::get_string(item, "text")) add(*text);
        if (const util::Json* parts = util::get_array(item, "content")) {
          for (const auto& part : *parts) {
            if (const std::string* text = part_text(part)) add(*text);
          }
        }
      }
      // No final trim is needed, because the pieces were trimmed and blank ones left out.
      return non_empty(joined);
    }
  }
  // Each case above returns, so this is reached only by a value outside the named dialects.
  return std::nullopt;
}

}  // namespace admin
