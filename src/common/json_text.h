#pragma once
// Reading JSON text into a value.

#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quorvelin {

// One JSON value with only white space around it. An object key written twice holds its
// last value. Failure: the reader's text, naming the line and column where reading stopped
// ("parse error at line 1, column 3: syntax error while parsing value - ...").
Result<Json> parse_json(std::string_view text);

// As parse_json, but an object key written twice anywhere in the text is an error
// ("duplicate field `{}`"): used for the files the core keeps, where a repeated key means
// the file is not one the core wrote.
Result<Json> parse_json_strict(std::string_view text);

}  // namespace quorvelin
