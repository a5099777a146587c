#include "util/encoding.h"

#include <gtest/gtest.h>

namespace lumacord {
namespace {

TEST(Base64url, KnownVectors) {
  struct Case {
    const char* plain;
    const char* code;
  } cases[] = {
      {"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(base64urlEncode(asBytes(c.plain)), c.code);
    auto back = base64urlDecode(c.code);
    ASSERT_TRUE(back);
    EXPECT_EQ(asText(*back), c.plain);
  }
}

TEST(Base64url, RoundTripsEveryLength) {
  Bytes data;
  for (int len = 0; len < 70; ++len) {
    auto code = base64urlEncode(data);
    EXPECT_EQ(code.find('='), std::string::npos);
    auto back = base64urlDecode(code);
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<uint8_t>(len * 37 + 11));
  }
}

TEST(Base64url, StrictRejections) {
  const char* bad[] = {
      "Zg==",   // padding
      "Zm8=",   // padding
      "=",      //
      "Z",      // impossible length
      "Zm9vY",  // impossible length
      "ab+c",   // standard alphabet
      "ab/c",   // standard alphabet
      " Zm9v",  // white space
      "Zm9v\n", "Zm 9v", "Zm9v\xc3\xa4",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(base64urlDecode(b));
  }
}

TEST(Hex, EncodeLowerDecodeEitherCase) {
  Bytes b = {0x00, 0xab, 0xCD, 0xff};
  EXPECT_EQ(hexEncode(b), "00abcdff");
  EXPECT_EQ(hexDecode("00ABcdFF"), b);
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  EXPECT_FALSE(hexDecode("0x"));
  EXPECT_EQ(hexDecode(""), Bytes{});
}

}  // namespace
}  // namespace lumacord
