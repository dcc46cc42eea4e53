#pragma once
// `search_tianditu`: places by name from the Tianditu place search, with the geocoder as a
// fallback. Blocking: at most two requests in sequence, each with 15 s for the reply and
// 15 s more for its body.

#include "common/result.h"
#include "search/search_reply.h"
#include "search/search_request.h"

namespace quorvelin {

// The service's base address comes from the setting TIANDITU_API_BASE. Fails only for an
// empty keyword, an empty key and a search reply whose body cannot be read; other failures
// come back as a reply without places and with a message. The key never appears in the reply
// or in an error text.
Result<SearchResult> search_tianditu(const SearchRequest& request);

}  // namespace quorvelin
