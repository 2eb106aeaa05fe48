// Anthropic upstream, Responses client.
#include "stream/transformer.h"

namespace stream {

void CrossProtocolStreamTransformer::anthropic_to_openai_responses(const util::Json&, Output&) {}
void CrossProtocolStreamTransformer::finish_openai_responses(Output&) {}

}  // namespace stream
