// Server offers: the Hetzner server types that can carry the relay, in the German locations,
// with monthly and hourly gross prices including a public IPv4 address.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/provision/hetzner_client.h"
#include "util/error.h"

namespace lumacord::core {
class EventWriter;
}

namespace lumacord::core::provision {

inline constexpr std::string_view kNoOffer =
    "Hetzner bietet gerade keinen passenden Server in Deutschland an.";
inline constexpr std::string_view kTokenMissing = "Bitte das Hetzner-Token einfügen.";

// One offer: a server type in one location.
struct Option {
  std::string type;        // "type": server type name
  std::string arch;        // "arch": "x86" or "arm"
  std::string location;    // "location": "nbg1" or "fsn1"
  std::string city;        // "city"
  double server = 0;       // "server": monthly gross price of the type here
  double ipv4 = 0;         // "ipv4": monthly gross price of a primary IPv4 address here
  double total = 0;        // "total": server + ipv4
  double hourly = 0;       // "hourly": hourly gross of the server plus of the IPv4 address
  std::int64_t cores = 0;  // "cores"
  double memory = 0;       // "memory": GB
  double trafficTb = 0;    // "traffic_tb": included traffic in TB (10^12 bytes)
  std::string currency;    // "currency": "EUR" when the price list gives none
};

// The offer as the front end receives it.
nlohmann::json optionJson(const Option& o);

// Reads the server types (the first page of 50) and the price list with token and returns
// the offers, sorted cheapest first: at equal totals "x86" before "arm", then "nbg1" before
// "fsn1"; offers equal in all of these keep the answer's order. A failed server type list
// fails with hz's text, no usable offer with kNoOffer; a failed price list only leaves the
// IPv4 prices at 0 and the currency at "EUR".
[[nodiscard]] Result<std::vector<Option>> options(const HetznerClient& api, std::string_view token);

// Moves the offers that match pick ("cx22@nbg1": type, "@", location) to the front; the
// others keep their order. An empty pick or one that matches nothing changes nothing.
void preferPick(std::vector<Option>& offers, std::string_view pick);

// Answers the "quote" command with one "quote" event: the first six offers, or "ok" false
// with kTokenMissing (empty token, no API call) or the failure's text.
void hetznerQuote(const HetznerClient& api, EventWriter& events, std::string_view token);

}  // namespace lumacord::core::provision
