/*
 * Serialises nlohmann JSON values to text, with number and string forms that follow Go's encoder.
 * The public functions choose member order and indentation and start write(), which recurses
 * through arrays and objects and hands leaves to appendNumber() and appendString(). All of them
 * append to one output string. A value that JSON cannot express makes the recursion return false,
 * and the public function then drops the partial text and returns nullopt.
 */
#include "util/json_out.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

namespace lumacord::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedUnit(std::string& out, unsigned u) {
  out += "\\u";
  out += kHex[(u >> 12) & 0xf];
  out += kHex[(u >> 8) & 0xf];
  out += kHex[(u >> 4) & 0xf];
  out += kHex[u & 0xf];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 if the bytes there are not one.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  // The bounds check comes before the read, so a sequence cut off by the end of the text is simply
  // invalid.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
  if (c < 0x80) return 1;
  // Lead bytes c0 and c1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xe0 && b(i + 1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(i + 1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xf0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xf4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Appends a line break and the indentation of depth when indenting.
void newline(std::string& out, int indent, int depth) {
  if (indent == 0) return;
  out += '\n';
  out.append(static_cast<size_t>(depth * indent), ' ');
}

// Declared ahead because arrays and objects call back into it for their elements.
template <class J>
bool write(std::string& out, const J& v, bool sorted, int indent, int depth);

template <class J>
bool writeArray(std::string& out, const J& v, bool sorted, int indent, int depth) {
  // Empty containers stay on one line even when indenting.
  if (v.empty()) {
    out += "[]";
    return true;
  }
  out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ',';
    first = false;
    newline(out, indent, depth + 1);
    if (!write(out, e, sorted, indent, depth + 1)) return false;
  }
  // The closing bracket goes back to the container's own depth, one level less than its elements.
  newline(out, indent, depth);
  out += ']';
  return true;
}

template <class J>
bool writeObject(std::string& out, const J& v, bool sorted, int indent, int depth) {
  if (v.empty()) {
    out += "{}";
    return true;
  }
  // Pointers into v allow sorting without copying members or changing v, which must stay
  // unmodified until the loop below ends.
  std::vector<std::pair<const std::string*, const J*>> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
  if (sorted) {
    // std::string compares as unsigned bytes, which is the order events use.
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    newline(out, indent, depth + 1);
    appendString(out, *key);
    out += indent ? ": " : ":";
    if (!write(out, *value, sorted, indent, depth + 1)) return false;
  }
  newline(out, indent, depth);
  out += '}';
  return true;
}

template <class J>
bool write(std::string& out, const J& v, bool sorted, int indent, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    // Kept apart from the signed case because values above the int64 maximum would not survive a
    // read as int64_t.
    case nlohmann::json::value_t::number_unsigned: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    case nlohmann::json::value_t::number_float: {
      double f = v.template get<double>();
      // JSON has no notation for NaN or infinity, so one such number fails the whole document.
      if (!std::isfinite(f)) return false;
      appendNumber(out, f);
      return true;
    }
    case nlohmann::json::value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::array:
      return writeArray(out, v, sorted, indent, depth);
    case nlohmann::json::value_t::object:
      return writeObject(out, v, sorted, indent, depth);
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

// Expects a finite value, which write() checks beforehand. Very small and very large magnitudes
// keep the scientific form; the rest are laid out in fixed form by placing the decimal point among
// the shortest digits.
void appendNumber(std::string& out, double f) {
  // The shortest digits that read back exactly come from the scientific form; the fixed
  // form is laid out from them, padding with zeros like Go (not with the exact binary
  // value's further digits, which std::to_chars would print for large numbers).
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  double a = std::fabs(f);
  // Zero is excluded because it lies below 1e-6 and would otherwise print as 0e+00.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    size_t n = sci.size();
    // Go writes a one-digit negative exponent without its leading zero: 1e-07 becomes 1e-7.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  // Dropping the point leaves bare digits: 1234.5 arrives as 1.2345e+03 and gives "12345" with
  // exponent 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars refuses a leading plus, so it is stepped over; a minus is parsed as part of the
  // exponent.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  int n = static_cast<int>(digits.size());
  if (exp10 < 0) {
    out += "0.";
    // For 0.00123 the exponent is -3, so two zeros go between "0." and "123".
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 >= n - 1) {
    out += digits;
    // For 1500 the digits are "15" and the exponent is 3, so 3 - 1 = 2 zeros are added. No zeros
    // are added when the digits end exactly at the units place.
    out.append(static_cast<size_t>(exp10 - (n - 1)), '0');
  } else {
    // The integer part has exp10 + 1 digits: "12345" with exponent 3 splits into "1234" and "5".
    out.append(digits, 0, static_cast<size_t>(exp10 + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp10 + 1));
  }
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        // JSON allows these characters as they are; escaping them keeps HTML markup characters out
        // of the output.
        case '<':
        case '>':
        case '&':
          appendEscapedUnit(out, c);
          break;
        default:
          if (c < 0x20) {
            appendEscapedUnit(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD for a byte that is not valid UTF-8
      // Advancing by one byte gives each invalid byte its own replacement and lets decoding resume
      // at the next valid sequence. A three-byte sequence cut after two bytes yields two
      // replacements.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escape them as Go does.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // The two characters end in bytes a8 and a9, so the low bit selects between 2028 and 2029.
      appendEscapedUnit(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::optional<std::string> compact(const nlohmann::json& v) {
  std::string out;
  if (!write(out, v, true, 0, 0)) return std::nullopt;
  return out;
}

std::optional<std::string> compact(const nlohmann::ordered_json& v) {
  std::string out;
  // Sorting here makes the result independent of the insertion order that ordered_json keeps.
  if (!write(out, v, true, 0, 0)) return std::nullopt;
  return out;
}

std::optional<std::string> compactInOrder(const nlohmann::ordered_json& v) {
  std::string out;
  // Without sorting, members appear in the order they were inserted.
  if (!write(out, v, false, 0, 0)) return std::nullopt;
  return out;
}

std::optional<std::string> indented(const nlohmann::ordered_json& v) {
  std::string out;
  // Uses two spaces per level and keeps insertion order.
  if (!write(out, v, false, 2, 0)) return std::nullopt;
  return out;
}

}  // namespace lumacord::json
