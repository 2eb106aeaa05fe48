// Responses upstream, Anthropic client.
#include "stream/transformer.h"

namespace stream {

void CrossProtocolStreamTransformer::openai_responses_to_anthropic(const util::Json&, Output&) {}
void CrossProtocolStreamTransformer::reconcile_openai_responses_output_block(const util::Json&,
                                                                            uint64_t&, Output&) {}

}  // namespace stream
