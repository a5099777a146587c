// The one JSON writer of the system. Events and join codes use the compact form with members
// in ascending byte order; files use the indented form with members in their given order.
// Both escape < > & as \u003c \u003e \u0026, keep non-ASCII text as UTF-8 (invalid bytes
// become U+FFFD) and write numbers the way Go's encoder does: integers as integers, other
// numbers in the shortest form that reads back exactly, in exponent form only below 1e-6 or
// from 1e21 on (1e+21, 1e-7).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace lumacord::json {

// Compact, one line, object members sorted by byte order at every level.
// Fails (nullopt) only for values that JSON cannot carry: NaN, infinities, binary values.
std::optional<std::string> compact(const nlohmann::json& v);
std::optional<std::string> compact(const nlohmann::ordered_json& v);

// Compact, one line, members in the value's own order (files that are stored compact).
std::optional<std::string> compactInOrder(const nlohmann::ordered_json& v);

// Two spaces per level, members in the value's own order, no final newline.
std::optional<std::string> indented(const nlohmann::ordered_json& v);

// Appends a finite double in Go's JSON form. Precondition: std::isfinite(f).
void appendNumber(std::string& out, double f);

// Appends s as a JSON string literal with the escaping described above.
void appendString(std::string& out, std::string_view s);

}  // namespace lumacord::json
