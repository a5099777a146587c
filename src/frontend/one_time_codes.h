// One-time codes for the page's address: the address handed to the browser (and printed)
// carries a fresh code instead of the app's long-lived secret, because a browser's arguments
// are readable by every local user. A code is good for one load within its validity; the
// load swaps it for the session cookie.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace lumacord::frontend {

enum class CodeCheck {
  kAccepted,  // valid and now used up
  kUsed,      // was valid, already used
  kExpired,   // its time ran out unused
  kUnknown,   // never issued (or long forgotten)
};

class OneTimeCodes {
 public:
  using Compare = std::function<bool(std::string_view, std::string_view)>;
  static constexpr std::chrono::seconds kValidity{60};

  // `same` compares a presented code with an issued one; it must take time independent of
  // where the texts differ (sameSecret).
  explicit OneTimeCodes(Clock& clock, std::chrono::seconds validity = kValidity,
                        Compare same = nullptr);

  // A fresh code: 32 hex digits from the system's secure generator.
  std::string issue();
  // Checks `code` and uses it up when it is valid. Every remembered code is compared, the
  // match or not, so the time taken does not tell which one came close.
  CodeCheck redeem(std::string_view code);

 private:
  struct Entry {
    std::string code;
    SteadyTime expires;
    bool used = false;
  };
  // REQUIRES: mu_ held. Forgets codes long past their expiry and keeps the list bounded.
  void prune(SteadyTime now);

  Clock& clock_;
  const std::chrono::seconds validity_;
  const Compare same_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_; oldest first
};

// A German text for a refused code, for the page the browser shows instead of the app.
std::string_view refusedCodeText(CodeCheck why);

}  // namespace lumacord::frontend
