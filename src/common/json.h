#pragma once
// JSON value types used across the core.
//  - `Json` keeps object keys sorted by their bytes: used for free JSON values and for
//    reading arguments (a key written twice holds its last value).
//  - `OrderedJson` keeps keys in insertion order: used to write records with their
//    fields in declaration order.

#include <nlohmann/json.hpp>

namespace quorvelin {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace quorvelin
