// The one-time codes of the page's addresses, on a clock the test moves by hand.
#include "frontend/one_time_codes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>

#include "frontend/app_server.h"

namespace lumacord::frontend {
namespace {

using namespace std::chrono_literals;

TEST(OneTimeCodes, CodesAreFreshRandomHex) {
  ManualClock clock;
  OneTimeCodes codes(clock);
  std::set<std::string> seen;
  // The set swallows duplicates, so 50 entries at the end mean that no two codes were equal.
  for (int i = 0; i < 50; ++i) {
    std::string c = codes.issue();
    EXPECT_TRUE(std::regex_match(c, std::regex("[0-9a-f]{32}"))) << c;
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(OneTimeCodes, ACodeOpensOnceWithinItsMinute) {
  struct Case {
    const char* what;
    std::chrono::seconds wait;  // between issue and the first load
    bool twice;                 // the same code loaded again
    CodeCheck first, second;
  };
  // The limit is exclusive: 59 s still opens, exactly 60 s does not. An expired code is remembered
  // for a while and reported as expired, but after an hour it is forgotten and looks like one
  // never issued. The last column is checked only where twice is true.
  const Case cases[] = {
      {"at once, then again", 0s, true, CodeCheck::kAccepted, CodeCheck::kUsed},
      {"after 59 s", 59s, false, CodeCheck::kAccepted, CodeCheck::kAccepted},
      {"after exactly 60 s", 60s, false, CodeCheck::kExpired, CodeCheck::kExpired},
      {"after an hour", 3600s, false, CodeCheck::kUnknown, CodeCheck::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    OneTimeCodes codes(clock);
    std::string code = codes.issue();
    clock.advance(c.wait);
    EXPECT_EQ(codes.redeem(code), c.first);
    if (c.twice) {
      EXPECT_EQ(codes.redeem(code), c.second);
    }
  }
}

TEST(OneTimeCodes, OnlyTheIssuedTextCounts) {
  ManualClock clock;
  OneTimeCodes codes(clock);
  std::string code = codes.issue();
  std::string lastWrong = code;
  // Swapping in another hex digit keeps the length and the alphabet valid, so only the comparison
  // can reject it.
  lastWrong.back() = lastWrong.back() == '0' ? '1' : '0';
  std::string upper = code;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& wrong :
       {std::string(), code.substr(0, 31), code + "0", lastWrong, std::string(32, '0')}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(codes.redeem(wrong), CodeCheck::kUnknown);
  }
  // A code made of digits alone has no different upper-case form, and redeeming it here would use
  // it up before the final check.
  if (upper != code) {
    EXPECT_EQ(codes.redeem(upper), CodeCheck::kUnknown);
  }
  // Wrong guesses use nothing up.
  EXPECT_EQ(codes.redeem(code), CodeCheck::kAccepted);
}

TEST(OneTimeCodes, EveryCodeIsComparedWhicheverMatches) {
  ManualClock clock;
  std::vector<std::pair<std::string, std::string>> compared;
  // The comparison is passed in so that the test can record each call and still return the real
  // result. The list is declared before the codes because the callback refers to it.
  OneTimeCodes codes(clock, OneTimeCodes::kValidity, [&](std::string_view a, std::string_view b) {
    compared.emplace_back(a, b);
    return sameSecret(a, b);
  });
  std::vector<std::string> issued = {codes.issue(), codes.issue(), codes.issue()};
  // The first code, the last one and no match at all: stopping at the first hit would give one
  // comparison for issued[0] instead of three, and the time taken would tell which code matched.
  for (const std::string& presented : {issued[0], issued[2], std::string("nichts")}) {
    SCOPED_TRACE(presented);
    compared.clear();
    codes.redeem(presented);
    // In the second round issued[0] has been redeemed already, so used codes must stay in the list
    // and be compared as well.
    ASSERT_EQ(compared.size(), issued.size());
    for (size_t i = 0; i < issued.size(); ++i) {
      EXPECT_EQ(compared[i].first, presented);
      EXPECT_EQ(compared[i].second, issued[i]);
    }
  }
}

}  // namespace
}  // namespace lumacord::frontend
