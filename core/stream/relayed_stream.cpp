// Reading a relayed provider stream once for everything that watches or translates it.
#include "core/stream/relayed_stream.h"

namespace stream {

namespace {

constexpr std::string_view kUsageMember = "\"usage\"";

void add(RelayedStream::Flags& flags, RelayedStream::Flags more) {
  flags.first = flags.first || more.first;
  flags.second = flags.second || more.second;
}

}  // namespace

bool is_usage_only_chunk(std::string_view block, const SsePayload& payload) {
  if (block.find(kUsageMember) == std::string_view::npos) return false;
  if (payload.kind != SsePayloadKind::Json) return false;
  const util::Json* usage = util::member(payload.value, "usage");
  if (usage == nullptr || !usage->is_object()) return false;
  const util::Json* choices = util::member(payload.value, "choices");
  return choices == nullptr || (choices->is_array() && choices->empty());
}

RelayedStream::RelayedStream(ApiProtocol upstream, std::optional<CrossProtocolStreamTransformer> translator,
                             bool hide_usage_chunks)
    : observer_(upstream), translator_(std::move(translator)), hide_usage_chunks_(hide_usage_chunks) {
  quick_chat_ = upstream == ApiProtocol::OpenAiChat &&
                (!translator_ || translator_->mode() == TransformMode::OpenAiChatToAnthropic);
  // Every reader of an Anthropic stream (the observer, a translation to Chat or Responses, the
  // collapse of the stored copy) takes such a delta.
  quick_anthropic_ = upstream == ApiProtocol::Anthropic;
  quick_responses_ = upstream == ApiProtocol::OpenAiResponses;
}

void RelayedStream::collect(std::shared_ptr<StreamCollapse> collapse) {
  // Chat chunks read quickly are added to a Chat collapse only, Anthropic deltas to an
  // Anthropic one.
  if (collapse && collapse->protocol() != ApiProtocol::OpenAiChat) quick_chat_ = false;
  if (collapse && collapse->protocol() != ApiProtocol::Anthropic) quick_anthropic_ = false;
  if (collapse && collapse->protocol() != ApiProtocol::OpenAiResponses) quick_responses_ = false;
  collapse_ = std::move(collapse);
}

void RelayedStream::collect_client(std::shared_ptr<StreamCollapse> collapse) {
  if (!collapse || !translator_ || hide_usage_chunks_ || collapse->protocol() != translator_->client_protocol()) {
    return;
  }
  client_collapse_ = std::move(collapse);
  frames_.feed(client_collapse_.get());
}

RelayedStream::Flags RelayedStream::push(std::string_view text, std::string& out) {
  Flags flags{false, false};
  // The provider's error event ended the stream for the client: nothing after it is read.
  if (observer_.error()) return flags;
  piece_ = text;
  piece_from_ = 0;
  events_.feed(text, [&](std::string_view block, size_t end) { read_event(block, end, out, flags); });
  pushed_before_ += text.size();
  if (events_.overflowed()) {
    if (translator_) translator_->overflow();
    // The kept text goes on past what was read.
    if (collapse_ && !collapse_->closed()) collapse_->give_up();
  }
  if (hide_usage_chunks_ && giving_out_ && !observer_.error()) held_.append(text.substr(piece_from_));
  piece_ = {};
  flush_frames(out);
  return flags;
}

void RelayedStream::read_event(std::string_view block, size_t end, std::string& out, Flags& flags) {
  if (observer_.error()) return;
  const bool blank = is_blank(block);
  const bool collecting = giving_out_ && collapse_ && collapse_->usable() && !collapse_->closed();
  const bool hiding = hide_usage_chunks_ && giving_out_;
  bool usage_only = false;
  Read read = Read::Parsed;
  if (!blank) {
    const std::string_view data = sse_data_payload(block, scratch_);
    const bool translating = giving_out_ && translator_ && !translator_->failure();
    const bool padded = events_.padded(data);
    // A usage-only chunk has a usage object: a null usage in every chunk before it (a Chat
    // stream asked for usage writes one) rules it out.
    const bool may_be_usage_only = hiding && block.find(kUsageMember) != std::string_view::npos &&
                                   (data.find("\\u") != std::string_view::npos || !every_member_null(data, "usage"));
    // The translation, the usage-chunk test and the stored copy read every event; otherwise an
    // event is read only when it may change what the observer holds. A read event is always
    // observed (exactly, whichever way it was read).
    const bool read_it = translating || may_be_usage_only || collecting || observer_.may_change(data);
    if (!read_it) {
      read = Read::Skipped;
    } else if (quick_chat_ && chunk_.read(data, padded)) {
      // A chunk read quickly has no usage object, so it is never the usage-only one.
      read = Read::ChatChunk;
      add(flags, observer_.observe(chunk_));
      if (translating) translator_->push_chat_chunk(chunk_, frames_);
    } else if (quick_anthropic_ && delta_.read(data, padded)) {
      read = Read::AnthropicDelta;
      add(flags, observer_.observe(delta_));
      if (translating) translator_->push_anthropic_delta(delta_, frames_);
    } else if (quick_responses_ && text_delta_.read(data, padded)) {
      read = Read::ResponsesTextDelta;
      add(flags, observer_.observe(text_delta_));
      if (translating) translator_->push_responses_text_delta(text_delta_, frames_);
    } else {
      read_sse_data(data, payload_);
      add(flags, observer_.observe(payload_, end));
      if (translating) translator_->push_event(payload_, frames_);
      if (may_be_usage_only) usage_only = is_usage_only_chunk(block, payload_);
    }
  }
  if (hiding) {
    if (!usage_only) {
      const size_t before = out.size();
      out.append(held_).append(piece_.substr(piece_from_, end - piece_from_));
      given_ += out.size() - before;
    }
    held_.clear();
    piece_from_ = end;
  }
  if (collecting) collect_event(block, !blank && !usage_only, read, hide_usage_chunks_ ? given_ : pushed_before_ + end);
}

void RelayedStream::collect_event(std::string_view block, bool add, Read read, size_t kept_end) {
  // The stored copy's reader reads "\r\n" line ends as "\n" and so also ends an event at a
  // "\n\r\n" the relay reads as none: such a text is collapsed whole from the kept text.
  if (block.find('\r') != std::string_view::npos && block.find("\n\r\n") != std::string_view::npos) {
    collapse_->give_up();
    return;
  }
  if (add && read == Read::ChatChunk) {
    collapse_->add(chunk_);
  } else if (add && read == Read::AnthropicDelta) {
    collapse_->add(delta_);
  } else if (add && read == Read::ResponsesTextDelta) {
    collapse_->add(text_delta_);
  } else if (add && read == Read::Parsed && payload_.kind == SsePayloadKind::Json) {
    collapse_->add(payload_.value, block.size());
  }
  collapse_->cover(kept_end);
}

RelayedStream::Flags RelayedStream::finish(std::string& out, bool observe_rest) {
  Flags flags{false, false};
  if (observer_.error()) return flags;
  const std::string rest = events_.take_rest();
  const bool blank = is_blank(rest);
  if (!blank) {
    read_sse_data(sse_data_payload(rest, scratch_), payload_);
    if (observe_rest) add(flags, observer_.observe(payload_, rest.size()));
  }
  if (hide_usage_chunks_) {
    // An unterminated last event is the provider's; it is sent as it came.
    if (blank || !is_usage_only_chunk(rest, payload_)) out.append(rest);
    held_.clear();
  }
  if (translator_) {
    translator_->finish_events(blank ? nullptr : &payload_, frames_);
    flush_frames(out);
  }
  return flags;
}

std::optional<std::string> RelayedStream::broken_bound() const {
  if (events_.overflowed()) return std::string("upstream stream event exceeds 16 MiB");
  if (translator_ && translator_->failure()) return *translator_->failure();
  return std::nullopt;
}

void RelayedStream::flush_frames(std::string& out) {
  const size_t framed = frames_.text().size();
  // The frames usually are all of `out`: the two texts trade places instead of a copy of a
  // long piece's frames, and each keeps its memory for the next piece.
  if (out.empty()) {
    out.swap(frames_.text());
  } else {
    out.append(frames_.text());
  }
  if (client_collapse_) {
    framed_ += framed;
    if (client_collapse_->usable() && !client_collapse_->closed()) client_collapse_->cover(framed_);
  }
  frames_.clear();
}

}  // namespace stream
