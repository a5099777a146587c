/*
 * Checks join codes in both directions: host, port, key and pin become JSON, then base64url text
 * behind an LC1- prefix, and decoding gives the four values back. A small helper wraps handwritten
 * JSON in the same envelope, so the decoder can be tried on bodies chosen by the test.
 */
#include "util/join_code.h"

#include <gtest/gtest.h>

#include "util/encoding.h"

namespace lumacord {
namespace {

std::string code(std::string_view json) { return "LC1-" + base64urlEncode(asBytes(json)); }

// Different letters make a swap of key and pin show up in the comparisons.
const std::string kKey(64, 'a');
const std::string kPin(64, 'b');

TEST(JoinCode, EncodesMembersInOrderAndDecodesBack) {
  JoinCode c{"relay.example.org", 8443, kKey, kPin};
  std::string text = encodeJoinCode(c);
  // Skips the four characters of LC1-. They are all in the base64url alphabet, so left in place
  // they would decode as three extra bytes before the JSON.
  auto raw = base64urlDecode(std::string_view(text).substr(4));
  ASSERT_TRUE(raw);
  EXPECT_EQ(asText(*raw),
            R"({"c":")" + kPin + R"(","h":"relay.example.org","k":")" + kKey + R"(","p":8443})");
  EXPECT_EQ(text.find('='), std::string::npos);
  auto back = decodeJoinCode("  " + text + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, c.host);
  EXPECT_EQ(back->port, 8443);
  EXPECT_EQ(back->key, kKey);
  EXPECT_EQ(back->pin, kPin);
}

TEST(JoinCode, AcceptedForms) {
  // The body leaves out p and adds an unknown member x, and neither may make decoding fail.
  std::string body = R"({"h":"1.2.3.4","k":")" + kKey + R"(","c":")" + kPin + R"(","x":[1]})";
  auto noPort = decodeJoinCode(code(body));
  ASSERT_TRUE(noPort);
  EXPECT_EQ(noPort->port, 0);                                   // the caller defaults it to 443
  EXPECT_TRUE(decodeJoinCode(base64urlEncode(asBytes(body))));  // without the prefix
}

TEST(JoinCode, Rejections) {
  std::string k63(63, 'a');
  // The JSON object rows each break one rule, such as a 63-character key, an empty or missing
  // host, or a port that is a string or a fraction. The last rows break the encoding: padding, a
  // '+' from the standard alphabet, and a lone character, whose 6 bits cannot fill a byte.
  const std::string cases[] = {
      code(R"({"h":"h","k":")" + k63 + R"(","c":")" + kPin + R"("})"),
      code(R"({"h":"","k":")" + kKey + R"(","c":")" + kPin + R"("})"),
      code(R"({"k":")" + kKey + R"(","c":")" + kPin + R"("})"),
      code(R"({"h":"h","k":")" + kKey + R"(","c":")" + kPin + R"(","p":"443"})"),
      code(R"({"h":"h","k":")" + kKey + R"(","c":")" + kPin + R"(","p":44.5})"),
      code(R"({"h":5,"k":")" + kKey + R"(","c":")" + kPin + R"("})"),
      code(R"(["h"])"),
      code("not json"),
      code(R"({"h":"h","k":")" + kKey + R"(","c":")" + kPin + R"("})") + "=",
      "LC1-abc+def",
      "LC1-a",
      "",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(decodeJoinCode(c));
  }
}

}  // namespace
}  // namespace lumacord
