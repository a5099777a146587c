#include "mux/client_admin.h"

#include <gtest/gtest.h>

#include <string>

namespace lumacord::mux {
namespace {

TEST(ClientName, ValidAndInvalidNames) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Anna", true},
      {"A", true},
      {"Annas iPhone", true},
      {"Büro-PC (2. Stock)", true},
      {"日本語の名前", true},
      {"😀 Gäste", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"ä" + std::string(31, 'x'), true},  // 32 code points in 33 bytes
      {"ä" + std::string(32, 'x'), false},
      {std::string(8, '\xF0'), false},
      {"", false},
      {" Anna", false},
      {"Anna ", false},
      {"\xC2\xA0"
       "Anna",
       false},                      // U+00A0 in front
      {"Anna\xE3\x80\x80", false},  // U+3000 at the end
      {"An na", true},              // a blank inside is fine
      {"Anna\t", false},
      {"An\nna", false},
      {"An\rna", false},
      {std::string("An\0na", 5), false},
      {"Anna\x7F", false},
      {"Anna\xC2\x85", false},      // U+0085 (C1 control)
      {"Anna\xE2\x80\xA8", false},  // U+2028
      {"Anna\xFF", false},          // not UTF-8
      {"Anna\xC3", false},          // cut sequence
      {"\xC0\xC1", false},          // overlong
      {"\xE0\x80\x80", false},      // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validClientName(c.name), c.valid);
  }
}

}  // namespace
}  // namespace lumacord::mux
