#include "relayconf/relay_config.h"

#include <gtest/gtest.h>

namespace lumacord::relay {
namespace {

const std::string kToken(64, 'e');

TEST(RelayConfig, RoundTripInKeyOrder) {
  RelayConfig c{"-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n",
                "-----BEGIN EC PRIVATE KEY-----\nBBB\n-----END EC PRIVATE KEY-----\n",
                ":443",
                {kToken}};
  std::string text = encodeRelayConfig(c);
  EXPECT_TRUE(text.starts_with("{\n  \"cert\": \"-----BEGIN CERTIFICATE-----\\nAAA\\n"));
  EXPECT_LT(text.find("\"key\""), text.find("\"listen\""));
  EXPECT_LT(text.find("\"listen\": \":443\""), text.find("\"tokens\""));
  auto back = parseRelayConfig(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->certPem, c.certPem);
  EXPECT_EQ(back->keyPem, c.keyPem);
  EXPECT_EQ(back->tokens, c.tokens);
}

TEST(RelayConfig, RejectionsNeverShowSecrets) {
  std::string secret = std::string(63, 'f') + "x";
  struct Case {
    std::string text;
    const char* says;
  } cases[] = {
      {"[]", "not a JSON object"},
      {R"({"key":"k","listen":":1","tokens":[")" + kToken + R"("]})", "\"cert\""},
      {R"({"cert":"c","key":"","listen":":1","tokens":[")" + kToken + R"("]})", "\"key\""},
      {R"({"cert":"c","key":"k","listen":"443","tokens":[")" + kToken + R"("]})", "\"listen\""},
      {R"({"cert":"c","key":"k","listen":"example.org:443","tokens":[")" + kToken + R"("]})",
       "\"listen\""},
      {R"({"cert":"c","key":"k","listen":":443","tokens":[]})", "\"tokens\""},
      {R"({"cert":"c","key":"k","listen":":443","tokens":[")" + kToken + R"(",")" + secret +
           R"("]})",
       "token 2"},
      {R"({"cert":"c","key":"k","listen":":443","tokens":[5]})", "token 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseRelayConfig(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find(secret), std::string::npos);
  }
  EXPECT_TRUE(parseRelayConfig(R"({"cert":"c","key":"k","listen":"127.0.0.1:8443","tokens":[")" +
                               kToken + R"("]})"));
  EXPECT_TRUE(parseRelayConfig(R"({"cert":"c","key":"k","listen":"[::]:443","tokens":[")" + kToken +
                               R"("]})"));
}

}  // namespace
}  // namespace lumacord::relay
