// The repairs' duties: the phone repair ("fixphone") and the link-order repair ("fixorder").
// One implementation per system (phone.h and service_order.h: macOS's network services).
#pragma once

#include <string>

namespace lumacord::core {

struct RepairResult {
  bool ok = false;
  std::string msg;  // German, shown to the user as it is
};

class PhoneRepairer {
 public:
  virtual ~PhoneRepairer() = default;
  // Brings a phone that is plugged in but gives no link up as a link, then looks for it.
  virtual RepairResult fixPhone() = 0;
};

class OrderRepairer {
 public:
  virtual ~OrderRepairer() = default;
  // Makes the system route through the primary link by default.
  virtual RepairResult fixOrder() = 0;
};

}  // namespace lumacord::core
