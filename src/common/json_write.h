#pragma once
// Writing JSON text.
// Doubles come out in the shortest form that reads back to the same value, always with a
// fraction or an exponent (2 is "2.0", 1e16 is "1e16"); a value that is not finite is null.
// Object keys come out in the order the value holds them: declaration order for records
// built as OrderedJson, byte order for free JSON (Json).

#include <string>

#include "common/json.h"

namespace quorvelin {

// Compact text, as replies and events are sent.
std::string write_json(const OrderedJson& value);
std::string write_json(const Json& value);

// Pretty text with a two-space indent, as the core's files are stored.
std::string write_json_pretty(const OrderedJson& value);
std::string write_json_pretty(const Json& value);

// One finite double as it appears in JSON text ("2.0", "0.1", "1e-7", "-0.0").
std::string format_json_double(double value);

// A double as the argument reader shows it in an error text: plain decimal notation,
// never an exponent, with ".0" added when there is no fraction ("12.0", "0.0000001").
std::string format_display_double(double value);

}  // namespace quorvelin
