// The repairs' duties: the phone repair ("fixphone") and the link-order repair ("fixorder").
// One implementation per system (macos/mac_phone_repair.h and macos/mac_order_repair.h:
// macOS's network services; linux/nm_repair.h: NetworkManager).
#pragma once

#include <string>

namespace lumacord::platform {

struct RepairResult {
  bool ok = false;
  std::string msg;  // German, shown to the user as it is
};

class PhoneRepair {
 public:
  virtual ~PhoneRepair() = default;
  // Brings a phone that is plugged in but gives no link up as a link, then looks for it.
  virtual RepairResult fixPhone() = 0;
};

class OrderRepair {
 public:
  virtual ~OrderRepair() = default;
  // Makes the system route through the primary link by default.
  virtual RepairResult fixOrder() = 0;
};

}  // namespace lumacord::platform
