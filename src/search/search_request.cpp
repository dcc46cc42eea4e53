/*
 * Reads the search command's argument and builds the two query strings for the search and geocoder
 * endpoints. read_search_request fills a SearchRequest through the shared field rules, and
 * effective_search_count clamps the requested count. The two query builders each percent-encode a
 * compact JSON text and the key into form-style query text.
 */
#include "search/search_request.h"

#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"

namespace quorvelin {

Result<SearchRequest> read_search_request(const Json& value) {
    // The array form names every field, the optional count included.
    if (value.is_array() && value.size() < 3) {
        return make_error(invalid_length_text(value.size(), "struct SearchRequest with 3 elements"));
    }
    SearchRequest request;
    const std::vector<FieldRule> fields = {
        field("keyword", request.keyword, read_string),
        field("tk", request.tk, read_string),
        optional_field("count", request.count, read_u32),
    };
    if (auto err = read_record(value, "SearchRequest", fields)) return make_error(*err);
    return request;
}

std::uint32_t effective_search_count(std::optional<std::uint32_t> count) {
    // The count is clamped into 1..50; for example 0 gives 1, 80 gives 50 and 25 stays 25.
    if (!count) return 10;
    if (*count == 0) return 1;
    if (*count > 50) return 50;
    return *count;
}

std::string place_search_query(std::string_view keyword, std::uint32_t count, std::string_view key) {
    Json post = Json::object();  // keys kept in byte order: count, keyWord, level, mapBound, queryType, start
    post["count"] = count;
    post["keyWord"] = std::string(keyword);
    post["level"] = 12;
    post["mapBound"] = "-180,-90,180,90";
    post["queryType"] = 1;
    post["start"] = 0;
    // The JSON text and the key are each percent-encoded; the fixed parts around them are not.
    return "postStr=" + percent_encode(write_json(post)) + "&type=query&tk=" + percent_encode(key);
}

std::string geocoder_query(std::string_view keyword, std::string_view key) {
    Json ds = Json::object();
    ds["keyWord"] = std::string(keyword);
    return "ds=" + percent_encode(write_json(ds)) + "&tk=" + percent_encode(key);
}

}  // namespace quorvelin
