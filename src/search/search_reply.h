#pragma once
// Reading the Tianditu replies: places from the search and geocoder bodies, and the message
// of a reply whose status is not 2xx.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_encoding.h"
#include "common/json.h"

namespace quorvelin {

struct Place {
    std::string name;
    std::string address;
    double lon = 0.0;
    double lat = 0.0;
};

struct SearchResult {
    std::vector<Place> places;
    std::string message;  // empty when places were found
};

// {"places": [{"name", "address", "lon", "lat"}...], "message"}.
OrderedJson search_result_json(const SearchResult& result);

// A coordinate: a JSON number, or a string that is whole a decimal floating-point number
// (optional sign, digits with an optional fraction, optional exponent; inf, infinity and nan
// in any case). Nothing for anything else.
std::optional<double> coordinate_value(const Json& value);
std::optional<double> coordinate_from_text(std::string_view text);

// Appends at most one place for one result item. Items whose coordinates are not finite
// numbers add nothing.
void place_from_item(const Json& item, std::vector<Place>& places);

// The places of one reply of either endpoint: `pois`, `suggests`, `area`, `statistics`, then
// the root `location`.
std::vector<Place> parse_search_response(const Json& root);

// The message for a reply with a status outside 200-299 and its body text. `page_host` is the
// origin host of the packaged page, named in the whitelist advice.
std::string tianditu_http_error(long status, std::string_view body, std::string_view page_host);


}  // namespace quorvelin
