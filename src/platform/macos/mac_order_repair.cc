/*
 * Puts the primary link's network service first in macOS's service order. fixOrder reads the
 * current order, finds the service by the link's device name, and passes a complete reordered list
 * to networksetup with administrator rights. The parser relies on each service line coming before
 * the hardware line that names its device.
 */
#include "platform/macos/mac_order_repair.h"

#include "platform/macos/mac_privileged.h"
#include "util/strings.h"

namespace lumacord::platform {
std::vector<ServicePair> parseServiceOrder(std::string_view output) {
  std::vector<ServicePair> out;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = trimAsciiSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    // Tested before the plain "(" case, because a hardware line also starts with a bracket and
    // would otherwise be stored as a service.
    if (line.starts_with("(Hardware Port:")) {
      auto at = line.find("Device:");
      if (out.empty() || at == std::string_view::npos) continue;
      std::string_view device = line.substr(at + 7);
      if (device.ends_with(")")) device.remove_suffix(1);
      out.back().device = trimAsciiSpace(device);
    } else if (line.starts_with("(")) {
      auto close = line.find(')');
      if (close != std::string_view::npos && close > 0) {
        out.push_back({std::string(trimAsciiSpace(line.substr(close + 1))), ""});
      }
    }
  }
  return out;
}

std::vector<ServicePair> MacOrderRepair::serviceOrder() {
  auto r = d_.tools->run({"/usr/sbin/networksetup", {"-listnetworkserviceorder"}});
  if (!r || r->exitStatus != 0) return {};
  return parseServiceOrder(r->out);
}

RepairResult MacOrderRepair::fixOrder() {
  auto primary = d_.primaryLink();
  if (!primary) return {false, "Keine Hauptleitung gefunden."};
  auto entries = serviceOrder();
  // The list's size stands for "not found"; a failed tool run gives an empty list and so ends in
  // the same message.
  size_t pos = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].device == primary->name) {
      pos = i;
      break;
    }
  }
  if (pos == entries.size()) {
    return {false,
            "Den Netzwerkdienst für " + primary->label + " habe ich in macOS nicht gefunden."};
  }
  // Being first in the list is not enough: if the default route still uses another interface, the
  // order is applied again.
  if (pos == 0 && d_.route->get() == primary->name) {
    return {true, primary->label + " steht schon ganz oben."};
  }
  std::string cmd =
      "/usr/sbin/networksetup -ordernetworkservices " + shellQuote(entries[pos].service);
  // networksetup expects every service in the new order, so the others follow in their present
  // sequence: A, B, C with pos 2 becomes C, A, B.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != pos) cmd += " " + shellQuote(entries[i].service);
  }
  if (auto st = d_.privileged->runAdmin(cmd, "Lumacord möchte " + primary->label +
                                                 " als Hauptleitung im Mac ganz nach oben setzen.");
      !st) {
    return {false, "Konnte die Reihenfolge nicht ändern: " + st.error().text};
  }
  // The route read before the change may no longer hold, so it is dropped once the command has
  // succeeded.
  d_.route->invalidate();
  return {true,
          primary->label +
              " ist jetzt im ganzen Mac die Hauptleitung. WLAN und iPhone helfen nur noch mit."};
}

}  // namespace lumacord::platform
