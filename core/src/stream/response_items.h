// Pieces of whole Responses bodies that the stream code builds in more than one place.
#pragma once

#include <string_view>

#include "util/json.h"

namespace stream {

// The one output message item of a built response, with the fixed id "out_1": the text part
// (when `output_text` is not empty) followed by `function_calls` (an array, consumed).
util::Json responses_output_message(std::string_view output_text, util::Json function_calls);

}  // namespace stream
