#pragma once
// Reading JSON text into a value.
//
// Every reader of JSON that comes from outside the core (command arguments, request bodies,
// the files the core keeps, project files, replies of outside services) goes through
// parse_json or parse_json_strict: they refuse values nested deeper than kMaxJsonDepth, so
// that nothing read can make the recursive copying and writing of a value overflow the stack.
// A value built in code is checked with json_depth_exceeds before it is copied.

#include <cstddef>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quorvelin {

// The deepest nesting of arrays and objects accepted anywhere: far more than any argument or
// file of the application holds. A value at the limit (256 arrays or objects, one inside the
// other) is read; one more level is refused.
inline constexpr std::size_t kMaxJsonDepth = 256;

// One JSON value with only white space around it. An object key written twice holds its
// last value. Failure: the reader's text, naming the line and column where reading stopped
// ("parse error at line 1, column 3: syntax error while parsing value - ..."); a number out
// of range ("parse error at line 2, column 9: number overflow parsing '1e400'") and a value
// nested too deep ("parse error at line 1, column 257: nesting deeper than 256 levels") name
// them too.
Result<Json> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// As parse_json, but an object key written twice anywhere in the text is an error
// ("duplicate field `{}`"): used for the files the core keeps, where a repeated key means
// the file is not one the core wrote.
Result<Json> parse_json_strict(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Whether `value` nests arrays and objects more than `max_depth` deep (a scalar has depth 0,
// "[]" depth 1). Walks the value without recursion.
bool json_depth_exceeds(const Json& value, std::size_t max_depth = kMaxJsonDepth);

// "nesting deeper than {max_depth} levels"
std::string json_too_deep_text(std::size_t max_depth = kMaxJsonDepth);

}  // namespace quorvelin
