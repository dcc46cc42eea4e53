/*
 * Writes `Json` and `OrderedJson` values as JSON text, compact or indented by two spaces, with
 * object keys in the order the container iterates them. Floating point numbers are turned into
 * their shortest round-trip digits and a decimal exponent by `to_decimal`. `format_json_double`
 * lays these out for JSON text and `format_display_double` for messages, with no exponent.
 * `write_value` recurses once per nested container; NaN, infinities and binary values are written
 * as null.
 */
#include "common/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quorvelin {
namespace {

// Shortest round-trip decimal digits of |value| and the exponent k with |value| = digits · 10^k.
struct Decimal {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

Decimal to_decimal(double value) {
    Decimal out;
    out.negative = std::signbit(value);
    char buf[64];
    // Scientific form without a precision gives the shortest digits that read back to the same
    // double; the sign is taken apart by `signbit`, so the magnitude is formatted.
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    const auto e_pos = text.find('e');
    std::string_view mantissa = text.substr(0, e_pos);
    // `atoi` accepts the sign of "e+03" and "e-07".
    int exp10 = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
    for (char c : mantissa) {
        if (c != '.') out.digits.push_back(c);
    }
    // mantissa d.ddd · 10^exp10 = digits · 10^(exp10 - (n - 1))
    out.exponent = exp10 - static_cast<int>(out.digits.size() - 1);
    // trailing zeros never occur in a shortest form except for the value zero
    return out;
}

void write_string(std::string& out, const std::string& s) {
    // The library's own escaping: quotes, backslash, control characters; UTF-8 is kept,
    // invalid bytes are replaced.
    out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `depth` is the nesting level of `v`, used only for the indentation of its items and its closing
// bracket.
template <class J>
void write_value(std::string& out, const J& v, int indent, int depth) {
    auto newline = [&](int level) {
        out.push_back('\n');
        out.append(static_cast<size_t>(indent * level), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            out += "null";
            break;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            break;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_float: {
            const double d = v.template get<double>();
            // JSON has no literal for NaN or the infinities, so they are written as null.
            out += std::isfinite(d) ? format_json_double(d) : "null";
            break;
        }
        case nlohmann::json::value_t::string:
            write_string(out, v.template get_ref<const std::string&>());
            break;
        case nlohmann::json::value_t::binary:
            out += "null";
            break;
        case nlohmann::json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                if (indent > 0) newline(depth + 1);
                write_value(out, item, indent, depth + 1);
            }
            if (indent > 0) newline(depth);
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                if (indent > 0) newline(depth + 1);
                write_string(out, it.key());
                // Only pretty output puts a blank after the colon.
                out += indent > 0 ? ": " : ":";
                write_value(out, it.value(), indent, depth + 1);
            }
            if (indent > 0) newline(depth);
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

// `kk` counts the digits before the decimal point. Worked cases: 123.0 (digits "123", k 0, kk 3)
// gives "123.0"; 1.5 (k -1, kk 1) gives "1.5"; 0.001 (kk -2) gives "0.001"; 1e-6 (kk -5) gives
// "1e-6"; 1e16 (kk 17) gives "1e16"; 1.5e-7 gives "1.5e-7".
std::string format_json_double(double value) {
    // Zero is handled here because `to_decimal` would give a digit string of "0".
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    const Decimal dec = to_decimal(value);
    const int n = static_cast<int>(dec.digits.size());
    const int k = dec.exponent;
    const int kk = n + k;  // 10^(kk-1) <= |value| < 10^kk
    std::string out = dec.negative ? "-" : "";
    if (k >= 0 && kk <= 16) {
        out += dec.digits;
        out.append(static_cast<size_t>(kk - n), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += dec.digits.substr(0, static_cast<size_t>(kk));
        out.push_back('.');
        out += dec.digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += dec.digits;
    } else if (n == 1) {
        out += dec.digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out.push_back(dec.digits[0]);
        out.push_back('.');
        out += dec.digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Unlike `format_json_double`, no exponent is ever used: 1e20 gives "100000000000000000000.0", and
// 2.5e-3 (digits "25", kk -2) gives "0.0025".
std::string format_display_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    const Decimal dec = to_decimal(value);
    const int n = static_cast<int>(dec.digits.size());
    const int kk = n + dec.exponent;
    std::string out = dec.negative ? "-" : "";
    if (kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += dec.digits;
    } else if (kk >= n) {
        out += dec.digits;
        out.append(static_cast<size_t>(kk - n), '0');
        out += ".0";
    } else {
        out += dec.digits.substr(0, static_cast<size_t>(kk));
        out.push_back('.');
        out += dec.digits.substr(static_cast<size_t>(kk));
    }
    return out;
}

// The keys come out in insertion order.
std::string write_json(const OrderedJson& value) {
    std::string out;
    write_value(out, value, 0, 0);
    return out;
}

// The keys come out in byte order, as `Json` keeps them.
std::string write_json(const Json& value) {
    std::string out;
    write_value(out, value, 0, 0);
    return out;
}

// Indent is 2, and each item starts on its own line.
std::string write_json_pretty(const OrderedJson& value) {
    std::string out;
    write_value(out, value, 2, 0);
    return out;
}

std::string write_json_pretty(const Json& value) {
    std::string out;
    write_value(out, value, 2, 0);
    return out;
}

}  // namespace quorvelin
