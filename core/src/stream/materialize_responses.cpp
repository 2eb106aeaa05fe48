// Responses stream collapse: the completion event's finished response when the stream carried
// one, else a response assembled from the ids, text deltas and function calls the stream showed.
#include <map>

#include "stream/materialize.h"
#include "stream/response_items.h"
#include "stream/sse.h"
#include "stream/usage.h"
#include "util/time.h"

namespace stream {

namespace {

// A function call object for `item_id` before anything announced it.
util::Json default_function_call(std::string_view item_id) {
  util::Json call = util::Json::object();
  call["arguments"] = "";
  call["call_id"] = item_id;
  call["id"] = item_id;
  call["name"] = "tool";
  call["type"] = "function_call";
  return call;
}

// The member's value when present (any JSON type), else `fallback`.
util::Json member_or(const util::Json& object, std::string_view key, util::Json fallback) {
  const util::Json* value = util::member(object, key);
  return value ? *value : std::move(fallback);
}

}  // namespace

// Calls are placed inside the message's content, after the text, and not beside it as separate
// output items. With neither text nor calls the message is still built, with an empty content
// array.
util::Json responses_output_message(std::string_view output_text, util::Json function_calls) {
  util::Json content = util::Json::array();
  if (!output_text.empty()) {
    util::Json part = util::Json::object();
    part["text"] = output_text;
    part["type"] = "output_text";
    content.push_back(std::move(part));
  }
  for (util::Json& call : function_calls) content.push_back(std::move(call));
  util::Json message = util::Json::object();
  message["content"] = std::move(content);
  message["id"] = "out_1";
  message["role"] = "assistant";
  message["type"] = "output_message";
  return message;
}

// A single pass gathers both possible results, because only at its end is it known whether a
// completion event brought a finished response. The assembled reply is used when none did.
std::optional<std::string> materialize_openai_responses_stream(std::string_view stream_text) {
  std::vector<util::Json> events = sse_data_events(stream_text);
  if (events.empty()) return std::nullopt;

  std::optional<util::Json> final_response;
  std::optional<std::string> id;
  std::optional<int64_t> created;
  std::optional<std::string> model;
  std::optional<std::string> status;
  std::string output_text;
  UsageState usage;
  std::map<std::string, util::Json, std::less<>> function_calls;

  for (util::Json& event : events) {
    // Each usage report replaces the previous one; adding them up would count the same tokens
    // repeatedly when an upstream sends running totals.
    if (const util::Json* value = responses_event_usage(event)) usage = normalize_usage(*value);
    const util::Json* response = util::member(event, "response");
    if (response != nullptr) {
      // Each field is overwritten only when the event carries it with the right type, so the last
      // known value survives. A status of "in_progress" from the first event gives way to a later
      // one.
      if (auto value = util::get_string(*response, "id")) id = std::string(*value);
      if (auto value = util::get_i64(*response, "created")) created = *value;
      if (auto value = util::get_string(*response, "model")) model = std::string(*value);
      if (auto value = util::get_string(*response, "status")) status = std::string(*value);
    }

    auto type = util::get_string(event, "type");
    if (!type) continue;
    if (*type == "response.completed" || *type == "response.done") {
      // A completion event without a response leaves the assembled path in charge, and a second
      // completion event with one replaces the first.
      if (response != nullptr) final_response = *response;
      // Assigned, not appended: this is the full text, and adding it to the deltas already
      // collected would double it.
      if (auto text = util::get_string(event, "output_text")) output_text = *text;
    } else if (*type == "response.output_text.delta") {
      if (auto text = util::get_string(event, "delta")) output_text.append(*text);
    } else if (*type == "response.output_item.added") {
      const util::Json* item = util::member(event, "item");
      // Message items are skipped, as their text arrives through the text deltas.
      if (item == nullptr || util::get_string(*item, "type").value_or("") != "function_call") {
        continue;
      }
      // An item without an id is filed under "call", the same key an argument delta without an
      // `item_id` uses, so the two still meet.
      std::string key(util::get_string(*item, "id").value_or("call"));
      util::Json call = util::Json::object();
      call["arguments"] = member_or(*item, "arguments", "");
      call["call_id"] = member_or(*item, "call_id", key);
      call["id"] = member_or(*item, "id", key);
      call["name"] = member_or(*item, "name", "tool");
      call["type"] = "function_call";
      // Announcing an item again starts it over, dropping the arguments gathered for it.
      function_calls.insert_or_assign(std::move(key), std::move(call));
    } else if (*type == "response.function_call_arguments.delta") {
      std::string_view key = util::get_string(event, "item_id").value_or("call");
      std::string_view fragment = util::get_string(event, "delta").value_or("");
      auto slot = function_calls.find(key);
      if (slot == function_calls.end()) {
        // Arguments may come before their item is announced; the placeholder, named "tool", keeps
        // them from being lost.
        slot = function_calls.emplace(std::string(key), default_function_call(key)).first;
      }
      // Arguments that are not a text count as empty before the fragment is added. Fragments {"a":
      // and 1} build up to {"a":1}.
      std::string arguments(util::get_string(slot->second, "arguments").value_or(""));
      arguments.append(fragment);
      slot->second["arguments"] = std::move(arguments);
    }
  }

  if (final_response) {
    util::Json& reply = *final_response;
    // The collected text is added only when the response has no such member, so the upstream's own
    // value is never overwritten. A null response becomes an object that holds just this text.
    if (!output_text.empty() && !util::has_member(reply, "output_text")) {
      if (reply.is_null()) reply = util::Json::object();
      // A finished response that is neither an object nor null cannot take the member; it is
      // returned as the upstream sent it rather than failing the request.
      if (reply.is_object()) reply["output_text"] = std::move(output_text);
    }
    return util::dump_json(reply);
  }

  util::Json calls = util::Json::array();
  // The map is ordered by key, so calls come out sorted by item id and not by arrival: "fc_b"
  // followed by "fc_a" is listed as "fc_a", "fc_b".
  for (auto& [key, call] : function_calls) calls.push_back(std::move(call));

  util::Json reply = util::Json::object();
  // The clock gives milliseconds and `created` is in seconds, hence the division.
  reply["created"] = created ? *created : util::now_ms() / 1000;
  reply["id"] = id ? std::move(*id) : "resp_" + nanoid_like();
  reply["model"] = model ? std::move(*model) : std::string("unknown-model");
  reply["object"] = "response";
  reply["output"] = util::Json::array();
  reply["output"].push_back(responses_output_message(output_text, std::move(calls)));
  reply["output_text"] = output_text.empty() ? util::Json(nullptr) : util::Json(output_text);
  reply["status"] = status ? std::move(*status) : std::string("completed");
  reply["usage"] = usage.openai_usage_value();
  return util::dump_json(reply);
}

}  // namespace stream
