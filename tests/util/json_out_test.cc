/*
 * Pins the exact bytes of the JSON writer, from single numbers and strings up to whole documents.
 * The number and string tests mostly call the append functions on an empty buffer, while the
 * document tests compare the sorted compact, member-order compact and indented layouts. A final
 * round trip parses indented text and compares it with the source value.
 */
#include "util/json_out.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace lumacord::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string num(double f) {
  std::string s;
  appendNumber(s, f);
  return s;
}

// Numbers use the shortest digits that read back as the same double, so 0.1 + 0.2 needs all 17.
// Plain notation covers 0.000001 up to but not including 1e21; outside that an exponent is used,
// with a sign when positive and no zero padding, as in 1e+21 and 1e-7. Negative zero keeps its
// sign.
TEST(JsonNumbers, GoForms) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {2.0, "2"},
      {4.51, "4.51"},
      {0.025, "0.025"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-3.5, "-3.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {-2.5e-8, "-2.5e-8"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9.6e6, "9600000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(num(c.in), c.want);
  }
}

TEST(JsonNumbers, IntegersStayIntegers) {
  EXPECT_EQ(compact(json(std::int64_t{-42})), "-42");
  EXPECT_EQ(compact(json(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
  // This is 2^53 + 1, which a double cannot hold: a detour through floating point would print
  // 9007199254740992.
  EXPECT_EQ(compact(json(std::int64_t{9007199254740993})), "9007199254740993");
}

TEST(JsonNumbers, NonFiniteCannotBeEncoded) {
  EXPECT_FALSE(compact(json{{"a", std::nan("")}}));
  // One infinite element makes the whole call yield nothing, even though the 1 before it is valid.
  EXPECT_FALSE(compact(json::array({1, std::numeric_limits<double>::infinity()})));
  EXPECT_FALSE(indented(ordered_json{{"x", -std::numeric_limits<double>::infinity()}}));
}

TEST(JsonStrings, Escapes) {
  // The input is a std::string so that it can hold a NUL; the control character row passes its
  // length 3, as a plain literal would end at the first byte.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Schlüssel · größer", "\"Schlüssel · größer\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"emoji \xf0\x9f\x98\x80", "\"emoji \xf0\x9f\x98\x80\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {"cut \xc3", "\"cut \xef\xbf\xbd\""},
      {"overlong \xc0\xaf", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  // Invalid UTF-8 becomes one U+FFFD per bad byte, so the three-byte surrogate gives three of
  // them. The characters <, > and & and the separators U+2028 and U+2029 are escaped, while 0x7f
  // and other valid UTF-8 pass through.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonCompact, MembersSortedByBytesAtEveryLevel) {
  // ordered_json keeps insertion order, so the sorted result must come from compact itself. Boost
  // precedes boost because 'B' is 0x42 and 'b' is 0x62, and the object inside the nested array is
  // sorted too.
  ordered_json v;
  v["zeta"] = 1;
  v["ev"] = "state";
  v["Boost"] = true;
  v["\xc3\xa4"] = 0;  // ä sorts after every ASCII name
  v["boost"] = false;
  v["nested"] =
      ordered_json{{"b", 1}, {"a", ordered_json::array({ordered_json{{"y", 1}, {"x", 2}}})}};
  EXPECT_EQ(compact(v),
            R"({"Boost":true,"boost":false,"ev":"state","nested":{"a":[{"x":2,"y":1}],"b":1},)"
            R"("zeta":1,")"
            "\xc3\xa4"
            R"(":0})");
}

TEST(JsonCompact, InOrderKeepsMemberOrder) {
  // Sorting would move auto to second place, right after at.
  ordered_json v{{"at", 1}, {"down", 2.5}, {"links", nullptr}, {"auto", false}};
  EXPECT_EQ(compactInOrder(v), R"({"at":1,"down":2.5,"links":null,"auto":false})");
}

TEST(JsonCompact, EmptyContainersAndNull) {
  EXPECT_EQ(compact(json{{"a", json::array()}, {"b", json::object()}, {"c", nullptr}}),
            R"({"a":[],"b":{},"c":null})");
}

TEST(JsonIndented, KeepsOrderTwoSpacesNoFinalNewline) {
  ordered_json v;
  v["boost"] = false;
  v["off"] = nullptr;
  v["server"] = ordered_json{{"host", "1.2.3.4"}, {"port", 443}};
  v["list"] = ordered_json::array({"en0", "en5"});
  // An empty object stays on one line as {} even in the indented layout.
  v["empty"] = ordered_json::object();
  v["per_link"] = 2;
  v["eur_month"] = 4.51;
  EXPECT_EQ(indented(v),
            "{\n"
            "  \"boost\": false,\n"
            "  \"off\": null,\n"
            "  \"server\": {\n"
            "    \"host\": \"1.2.3.4\",\n"
            "    \"port\": 443\n"
            "  },\n"
            "  \"list\": [\n"
            "    \"en0\",\n"
            "    \"en5\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"per_link\": 2,\n"
            "  \"eur_month\": 4.51\n"
            "}");
}

TEST(JsonIndented, OutputParsesBackToTheSameValue) {
  ordered_json v = ordered_json::parse(R"({"a":[1,2.5,{"b":"<&>"}],"c":{"d":null,"e":true}})");
  auto text = indented(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(ordered_json::parse(*text), v);
}

}  // namespace
}  // namespace lumacord::json
