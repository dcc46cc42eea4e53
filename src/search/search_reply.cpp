/*
 * Turns Tianditu search and geocoder reply bodies into a list of named places, and builds the
 * user's text for a reply whose status is not 2xx. parse_search_response walks a fixed list of
 * result keys on the parsed root and hands each item to place_from_item. That function picks a
 * name and an address through fallback keys. It reads coordinates either from one comma-separated
 * pair or from separate lon/lat fields, through coordinate_value and coordinate_from_text. Places
 * with a non-finite coordinate are dropped at append time, so parsed places always hold finite
 * numbers. search_result_json writes a result back out as JSON for the caller.
 */
#include "search/search_reply.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/ascii_case.h"
#include "common/http_status.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/trim.h"

namespace quorvelin {

OrderedJson search_result_json(const SearchResult& result) {
    OrderedJson places = OrderedJson::array();
    for (const Place& p : result.places) {
        OrderedJson item = OrderedJson::object();
        item["name"] = p.name;
        item["address"] = p.address;
        item["lon"] = p.lon;
        item["lat"] = p.lat;
        places.push_back(std::move(item));
    }
    OrderedJson out = OrderedJson::object();
    out["places"] = std::move(places);
    // The message key is written even when the text is empty, so it is always present.
    out["message"] = result.message;
    return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// digits [. digits] | . digits, then [e|E [+|-] digits]: the whole text.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    std::size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // A lone "." or an empty text has no digits on either side and is refused; "5." and ".5" both
    // pass.
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        // "1e" and "1e+" are refused, because an exponent marker needs at least one digit.
        if (exp_digits == 0) return false;
    }
    // Any trailing byte fails the whole text: for "1.5x", scanning stops at i = 3, which is less
    // than the size of 4.
    return i == s.size();
}

// The key's text when it is a string, `other` when it is present but not a string, nothing
// when it is absent.
std::optional<std::string> text_of_key(const Json& object, const char* key, std::string_view other) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return std::string(other);
}

void append_if_finite(std::vector<Place>& places, std::string name, std::string address, double lon, double lat) {
    // NaN or infinity in either coordinate drops the place without a trace.
    if (!std::isfinite(lon) || !std::isfinite(lat)) return;
    places.push_back(Place{std::move(name), std::move(address), lon, lat});
}

}  // namespace

std::optional<double> coordinate_from_text(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    // Only one leading sign is taken off and applied at the end. "--1" leaves "-1" in body, which
    // the decimal check refuses.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // The names are compared without regard to case after the sign, so "+Infinity" gives +inf and
    // "-INF" gives -inf.
    if (equals_ascii_ignoring_case(body, "inf") || equals_ascii_ignoring_case(body, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // The sign is not applied to NaN.
    if (equals_ascii_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // The grammar check keeps out texts that from_chars would still read, such as a second minus
    // sign or "nan(...)".
    if (!is_decimal_number(body)) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: too large reads as infinity, too small as zero, as a
        // decimal reader rounds them (the C locale's reader gives exactly that).
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        // strtod_l needs a null-terminated text, which a string_view does not promise, hence the
        // copy.
        const std::string copy(body);
        value = strtod_l(copy.c_str(), nullptr, c_locale);
    } else if (ec != std::errc()) {
        // Any other from_chars error means the text is not a number.
        return std::nullopt;
    }
    // Negating after conversion turns "-0" into negative zero.
    return negative ? -value : value;
}

std::optional<double> coordinate_value(const Json& value) {
    // JSON numbers are converted to double and strings go through the text reader; booleans, null,
    // arrays and objects give nothing.
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return coordinate_from_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

void place_from_item(const Json& item, std::vector<Place>& places) {
    // A non-object item, such as a bare string inside an array, adds nothing.
    if (!item.is_object()) return;
    std::string name;
    // hotPointID is tried only when name is absent, and adminName only when address is absent. A
    // first key that is present with a non-string value gives "" and stops the fallback.
    if (auto n = text_of_key(item, "name", "")) {
        name = *n;
    } else if (auto h = text_of_key(item, "hotPointID", "")) {
        name = *h;
    }
    std::string address;
    if (auto a = text_of_key(item, "address", "")) {
        address = *a;
    } else if (auto a2 = text_of_key(item, "adminName", "")) {
        address = *a2;
    }

    std::optional<double> lon;
    std::optional<double> lat;
    // "lonlat" is tried first and "lonLat" only when it is absent. A pair whose value is not a
    // string falls through to the separate lon/lat fields.
    auto pair = item.find("lonlat");
    if (pair == item.end()) pair = item.find("lonLat");
    if (pair != item.end() && pair->is_string()) {
        const std::string& text = pair->get_ref<const std::string&>();
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        // Splits on every comma and trims each piece. On the last piece comma is npos, so substr
        // takes the rest: "116.4, 39.9" gives ["116.4", "39.9"], and any pieces after the second
        // are ignored.
        while (true) {
            const std::size_t comma = text.find(',', start);
            parts.push_back(trim_unicode_view(std::string_view(text).substr(start, comma - start)));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        // A pair text with no comma drops the item; the separate lon/lat fields are not consulted
        // then.
        if (parts.size() < 2) return;
        lon = coordinate_from_text(parts[0]);
        lat = coordinate_from_text(parts[1]);
    } else {
        if (auto it = item.find("lon"); it != item.end()) lon = coordinate_value(*it);
        if (auto it = item.find("lat"); it != item.end()) lat = coordinate_value(*it);
    }
    if (!lon || !lat) return;
    // A nameless place is shown under its address; both may still be empty.
    if (name.empty()) name = address;
    append_if_finite(places, std::move(name), std::move(address), *lon, *lat);
}

std::vector<Place> parse_search_response(const Json& root) {
    std::vector<Place> places;
    if (!root.is_object()) return places;
    // Keys are read in this order and their places appended in it. Each key may hold an array of
    // items or one item object, and any other type is skipped.
    for (const char* key : {"pois", "suggests", "area", "statistics"}) {
        auto it = root.find(key);
        if (it == root.end()) continue;
        if (it->is_array()) {
            for (const Json& item : *it) place_from_item(item, places);
        } else if (it->is_object()) {
            place_from_item(*it, places);
        }
    }
    // The root location adds at most one place, after all the others. It needs both lon and lat
    // and has an empty address.
    auto loc = root.find("location");
    if (loc != root.end() && loc->is_object()) {
        std::optional<double> lon;
        std::optional<double> lat;
        if (auto it = loc->find("lon"); it != loc->end()) lon = coordinate_value(*it);
        if (auto it = loc->find("lat"); it != loc->end()) lat = coordinate_value(*it);
        if (lon && lat) {
            std::string name = "地理编码结果";
            // A keyWord that is present but not a string gives the fixed label, and msg is then
            // not consulted. The same label is used when neither key exists.
            if (auto k = text_of_key(*loc, "keyWord", "地理编码结果")) {
                name = *k;
            } else if (auto m = text_of_key(root, "msg", "地理编码结果")) {
                name = *m;
            }
            append_if_finite(places, std::move(name), "", *lon, *lat);
        }
    }
    return places;
}

namespace {

// A missing code, or one that is not an integer (a float or a string), reads as 0 and ends in the
// default branch.
std::int64_t code_of(const Json& root) {
    auto it = root.find("code");
    if (it == root.end()) return 0;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // An unsigned value above the int64 maximum, such as 2^63, reads as 0 instead of turning
        // negative.
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

std::string string_or_empty(const Json& root, const char* key) {
    auto it = root.find(key);
    return it != root.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string tianditu_http_error(long status, std::string_view body, std::string_view page_host) {
    auto parsed = parse_json(body);
    // A body that is not JSON at all, an HTML error page for instance, gives only the HTTP status
    // text.
    if (!parsed) return "搜索接口 HTTP " + status_text(status);
    const Json& root = *parsed;
    std::int64_t code = 0;
    std::string msg;
    std::string resolve;
    // A JSON root that is not an object keeps code 0 and empty texts, so it also ends at the
    // status text.
    if (root.is_object()) {
        code = code_of(root);
        msg = string_or_empty(root, "msg");
        resolve = string_or_empty(root, "resolve");
    }
    // Three service codes get fixed advice, and only the 301007 text names page_host. resolve is
    // appended as given, possibly empty.
    switch (code) {
        case 301007:
            return "天地图域名白名单不匹配（" + msg + "）。请在控制台为该浏览器端 Key 添加：127.0.0.1（开发）以及 " +
                   std::string(page_host) + "（打包后）。" + resolve;
        case 301012:
            return "Key 类型为浏览器端，需带合法 Referer。本应用已按 127.0.0.1 请求；若仍失败请检查控制台域名白名单。" +
                   resolve;
        case 302010:
            return "天地图 Key 已限流或日配额用尽（" + msg + "）。若使用内置体验 Key，请改填自己的天地图 Key。" + resolve;
        default:
            // Any other code with a msg shows msg and the code, so a msg with no code shows "code
            // 0". Without a msg the status text is used even when the code is nonzero.
            if (!msg.empty()) return "天地图：" + msg + "（code " + std::to_string(code) + "）" + resolve;
            return "搜索接口 HTTP " + status_text(status);
    }
}


}  // namespace quorvelin
