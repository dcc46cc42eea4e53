#pragma once
// The argument of `search_tianditu` and the two request addresses built from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text_encoding.h"
#include "common/json.h"
#include "common/result.h"

namespace quorvelin {

struct SearchRequest {
    std::string keyword;
    std::string tk;
    std::optional<std::uint32_t> count;
};

// "req" as an object (other keys ignored, `count` may be absent) or as an array of exactly
// three items [keyword, tk, count] (the third may be null). Failure: the reader's reason.
Result<SearchRequest> read_search_request(const Json& value);

// Absent or null: 10; 0 becomes 1; above 50 becomes 50.
std::uint32_t effective_search_count(std::optional<std::uint32_t> count);


// "postStr=<object>&type=query&tk=<key>": the place search query. The object holds count,
// keyWord, level 12, mapBound "-180,-90,180,90", queryType 1 and start 0, written compactly
// with its keys sorted.
std::string place_search_query(std::string_view keyword, std::uint32_t count, std::string_view key);

// "ds=<{"keyWord":...}>&tk=<key>": the geocoder query.
std::string geocoder_query(std::string_view keyword, std::string_view key);

}  // namespace quorvelin
