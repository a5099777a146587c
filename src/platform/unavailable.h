// The platform duties on a system that offers no way to perform them: each answers with a
// German text that says so (and what to do by hand), and changes nothing.
#pragma once

#include <string>
#include <string_view>

#include "platform/privileged.h"
#include "platform/proxy_switch.h"
#include "platform/repair.h"
#include "platform/token_store.h"

namespace lumacord::platform {

// The system proxy cannot be switched here: switching on fails with a message that names the
// PAC URL to set by hand; there is never anything to restore.
class ManualProxySwitch final : public ProxySwitch {
 public:
  bool hasSavedProxy() const override { return false; }
  bool proxyActive() override { return false; }
  [[nodiscard]] Status enableSystemProxy(const std::string& pacUrl) override;
  [[nodiscard]] Status disableSystemProxy() override { return {}; }
};

// The text of ManualProxySwitch's failure for pacUrl.
std::string manualProxyText(std::string_view pacUrl);

// No way to ask for administrator rights here.
class NoPrivilegedActions final : public PrivilegedActions {
 public:
  [[nodiscard]] Status runScript(const std::string& script) override;
  [[nodiscard]] Status runAdmin(const std::string& script, std::string_view prompt) override;
};

// A repair that needs a tool this system lacks: always fails with `text`.
class UnavailableRepair final : public PhoneRepair, public OrderRepair {
 public:
  explicit UnavailableRepair(std::string text) : text_(std::move(text)) {}
  RepairResult fixPhone() override { return {false, text_}; }
  RepairResult fixOrder() override { return {false, text_}; }

 private:
  const std::string text_;
};

// No secret store here (Linux without secret-tool): every call fails with a text that says
// so, or reads as "nothing stored"; the token is never kept anywhere else.
class NoTokenStore final : public TokenStore {
 public:
  Status secretSet(std::string_view token) override;
  std::string secretGet() override { return {}; }
  Status secretDel() override;
};

// The repairs' text where NetworkManager is missing.
inline constexpr std::string_view kNoNetworkManager =
    "Diese Reparatur braucht NetworkManager; er ist auf diesem System nicht verfügbar.";

}  // namespace lumacord::platform
