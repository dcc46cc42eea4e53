// The place search's replies: a body as the search reads it (made valid UTF-8, then JSON), the
// places of either endpoint's reply, the message of a refused reply, and a coordinate text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/json_write.h"
#include "common/text_encoding.h"
#include "search/search_reply.h"

using namespace quorvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string body = utf8_lossy(bytes);

    if (auto root = parse_json(body)) {
        SearchResult result;
        result.places = parse_search_response(*root);
        // A place always has finite coordinates: the page puts it on the map as it is.
        for (const Place& place : result.places) {
            if (!std::isfinite(place.lon) || !std::isfinite(place.lat)) __builtin_trap();
        }
        (void)write_json(search_result_json(result));
    }
    // Statuses with their own reason phrase, one without, and the whitelist refusal's usual one.
    for (const long status : {403L, 418L, 499L, 503L}) {
        if (tianditu_http_error(status, body, "app").empty()) __builtin_trap();
    }
    (void)coordinate_from_text(bytes);
    return 0;
}
