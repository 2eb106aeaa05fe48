// Responses stream collapse: the terminal event's finished response when the stream carried
// one, else a response assembled from the output items, text deltas and function-call
// arguments the stream showed, as output items in the order they first appeared.
#include <map>

#include "core/stream/materialize.h"
#include "core/stream/sse.h"
#include "core/stream/usage.h"

namespace stream {

namespace {

bool is_terminal(std::string_view type) {
  return type == "response.completed" || type == "response.done" ||
         type == "response.incomplete" || type == "response.failed";
}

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

util::Json default_message(std::string_view item_id) {
  util::Json message = util::Json::object();
  message["content"] = util::Json::array();
  message["id"] = item_id;
  message["role"] = "assistant";
  message["status"] = "completed";
  message["type"] = "message";
  return message;
}

// The member's value when present (any JSON type), else `fallback`.
util::Json member_or(const util::Json& object, std::string_view key, util::Json fallback) {
  const util::Json* value = util::member(object, key);
  return value ? *value : std::move(fallback);
}

// The output items of a stream in the order they first appeared, keyed by item id.
class StreamedItems {
 public:
  // The item under `id`, made by `make` when there is none yet.
  template <typename Make>
  util::Json& at(std::string_view id, Make&& make) {
    auto found = positions_.find(id);
    if (found != positions_.end()) return items_[found->second].value;
    positions_.emplace(std::string(id), items_.size());
    items_.push_back(Entry{make(id), {}, false});
    return items_.back().value;
  }
  // Appends text or arguments to the item under `id` unless its finished form arrived.
  template <typename Make>
  void append(std::string_view id, std::string_view piece, Make&& make) {
    (void)at(id, make);
    Entry& entry = items_[positions_.find(id)->second];
    if (!entry.done) entry.streamed.append(piece);
  }
  void finish(std::string_view id, util::Json item) {
    (void)at(id, [](std::string_view) { return util::Json(nullptr); });
    Entry& entry = items_[positions_.find(id)->second];
    entry.value = std::move(item);
    entry.done = true;
  }
  // The items; messages and calls not finished get the text or arguments streamed for them,
  // and with `replaced_text` the streamed text of every unfinished message gives way to it.
  // A message made up for `replaced_text` gets its id from `stamps`.
  util::Json take(const std::optional<std::string>& replaced_text, const Stamps& stamps) {
    util::Json out = util::Json::array();
    bool replaced = false;
    for (Entry& entry : items_) {
      if (!entry.done) {
        auto type = util::get_string(entry.value, "type");
        if (type == "message") {
          std::string text = std::move(entry.streamed);
          if (replaced_text) {
            text = replaced ? std::string() : *replaced_text;
            replaced = true;
          }
          if (!text.empty()) {
            util::Json part = util::Json::object();
            part["annotations"] = util::Json::array();
            part["text"] = std::move(text);
            part["type"] = "output_text";
            entry.value["content"].push_back(std::move(part));
          }
          if (entry.value["content"].empty()) continue;
        } else if (type == "function_call") {
          std::string arguments(util::get_string(entry.value, "arguments").value_or(""));
          entry.value["arguments"] = arguments.append(entry.streamed);
        }
      }
      if (!entry.value.is_null()) out.push_back(std::move(entry.value));
    }
    if (replaced_text && !replaced && !replaced_text->empty()) {
      util::Json message = default_message(stamps.id("msg_"));
      message["content"].push_back(util::Json{
          {"annotations", util::Json::array()}, {"text", *replaced_text}, {"type", "output_text"}});
      out.push_back(std::move(message));
    }
    return out;
  }

 private:
  struct Entry {
    util::Json value;
    std::string streamed;
    bool done = false;
  };
  std::vector<Entry> items_;
  std::map<std::string, size_t, std::less<>> positions_;
};

class ResponsesCollapse final : public DialectCollapse {
 public:
  explicit ResponsesCollapse(Stamps stamps) : stamps(stamps), default_message_id(stamps.id("msg_")) {}
  void add_text_delta(const ResponsesTextDelta& delta) override {
    switch (delta.kind) {
      case ResponsesTextDelta::Kind::OutputText: add_text(delta.item_id, delta.delta); break;
      case ResponsesTextDelta::Kind::FunctionArguments: add_arguments(delta.item_id, delta.delta); break;
      // The reply takes a reasoning item as it is when finished.
      case ResponsesTextDelta::Kind::ReasoningSummary:
      case ResponsesTextDelta::Kind::ReasoningText: break;
    }
  }

  void add(const util::Json& event) override {
    if (const util::Json* value = responses_event_usage(event)) usage = normalize_usage(*value);
    const util::Json* response = util::member(event, "response");
    if (response != nullptr) {
      if (auto value = util::get_string(*response, "id")) id = std::string(*value);
      if (auto value = util::get_i64(*response, "created_at")) created = *value;
      if (auto value = util::get_i64(*response, "created")) created = *value;
      if (auto value = util::get_string(*response, "model")) model = std::string(*value);
      if (auto value = util::get_string(*response, "status")) status = std::string(*value);
    }

    auto type = util::get_string(event, "type");
    if (!type) return;
    if (is_terminal(*type)) {
      if (response != nullptr) final_response = *response;
      if (auto text = util::get_string(event, "output_text")) {
        output_text = *text;
        replaced_text = std::string(*text);
      }
    } else if (*type == "response.output_text.delta") {
      auto text = util::get_string(event, "delta");
      if (!text) return;
      add_text(util::get_string(event, "item_id"), *text);
    } else if (*type == "response.output_item.added" || *type == "response.output_item.done") {
      const util::Json* item = util::member(event, "item");
      if (item == nullptr || !item->is_object()) return;
      auto item_type = util::get_string(*item, "type");
      if (!item_type) return;
      std::string key(util::get_string(*item, "id").value_or(*item_type == "message" ? default_message_id : "call"));
      if (*type == "response.output_item.done") {
        items.finish(key, *item);
      } else if (*item_type == "function_call") {
        util::Json call = util::Json::object();
        call["arguments"] = member_or(*item, "arguments", "");
        call["call_id"] = member_or(*item, "call_id", key);
        call["id"] = member_or(*item, "id", key);
        call["name"] = member_or(*item, "name", "tool");
        call["type"] = "function_call";
        items.at(key, [&](std::string_view) { return call; });
      } else if (*item_type == "message") {
        items.at(key, default_message);
      }
    } else if (*type == "response.function_call_arguments.delta") {
      add_arguments(util::get_string(event, "item_id"), util::get_string(event, "delta").value_or(""));
    }
  }

  // An argument delta of the call item `item_id` ("call" when none).
  void add_arguments(std::optional<std::string_view> item_id, std::string_view text) {
    items.append(item_id.value_or("call"), text, default_function_call);
  }

  // A text delta of the message item `item_id` (the default message when none).
  void add_text(std::optional<std::string_view> item_id, std::string_view text) {
    output_text.append(text);
    items.append(item_id.value_or(default_message_id), text, default_message);
  }

  std::string reply() override {
    if (final_response) {
      util::Json& reply = *final_response;
      if (!output_text.empty() && !util::has_member(reply, "output_text")) {
        if (reply.is_null()) reply = util::Json::object();
        // A finished response that is neither an object nor null cannot take the member; it
        // is returned as the upstream sent it rather than failing the request.
        if (reply.is_object()) reply["output_text"] = std::move(output_text);
      }
      return util::dump_json(reply);
    }

    util::Json reply = util::Json::object();
    reply["created_at"] = created ? *created : stamps.now_seconds();
    reply["id"] = id ? std::move(*id) : stamps.id("resp_");
    reply["model"] = model ? std::move(*model) : std::string("unknown-model");
    reply["object"] = "response";
    reply["output"] = items.take(replaced_text, stamps);
    reply["output_text"] = output_text.empty() ? util::Json(nullptr) : util::Json(output_text);
    reply["status"] = status ? std::move(*status) : std::string("completed");
    reply["usage"] = usage.responses_usage_value();
    return util::dump_json(reply);
  }

 private:
  Stamps stamps;
  std::optional<util::Json> final_response;
  std::optional<std::string> id;
  std::optional<int64_t> created;
  std::optional<std::string> model;
  std::optional<std::string> status;
  std::string output_text;
  std::optional<std::string> replaced_text;
  UsageState usage;
  StreamedItems items;
  const std::string default_message_id;
};

}  // namespace

std::unique_ptr<DialectCollapse> make_responses_collapse(Stamps stamps) {
  return std::make_unique<ResponsesCollapse>(stamps);
}

}  // namespace stream
