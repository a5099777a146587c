/*
 * Turns two Hetzner API answers, the server types and the price list, into a sorted list of
 * offers, and sends the first of them as a "quote" event. options() decodes both answers into
 * local structures, joins them by location in addOffers and sorts the result; hetznerQuote wraps
 * that for the front end. Decoding stops at the first field that fails and passes its error up, so
 * an answer is used whole or not at all. Nothing is kept between calls.
 */
#include "core/provision/offers.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "control/events.h"
#include "core/provision/json_fields.h"
#include "core/state/event_writer.h"
#include "util/strings.h"

namespace lumacord::core::provision {
namespace {

// Limits only the event; options() returns the whole list, so preferPick can also bring forward an
// offer that was never quoted.
constexpr size_t kQuoteOffers = 6;
constexpr double kBytesPerTb = 1e12;

// City names of the locations; offers exist only for the first two.
const std::map<std::string, std::string, std::less<>> kCities = {
    {"nbg1", "Nürnberg"}, {"fsn1", "Falkenstein"}, {"hel1", "Helsinki"}};

// A location accepted here must have an entry in kCities, because addOffers uses the result of
// that lookup without checking it.
bool offeredLocation(std::string_view loc) { return loc == "nbg1" || loc == "fsn1"; }

// The "gross" text of a price object such as "price_monthly".
Result<std::string> gross(const nlohmann::json& price, std::string_view key) {
  auto obj = objectMember(price, key);
  if (!obj) return fail(obj.error());
  std::string g;
  if (*obj != nullptr) {
    if (auto s = readField(**obj, "gross", g); !s) return fail(s.error());
  }
  return g;
}

struct Ipv4Price {
  double monthly = 0, hourly = 0;
};

// Without an entry for a location, addOffers counts its address as costing nothing.
struct PriceList {
  std::string currency;
  std::map<std::string, Ipv4Price, std::less<>> ipv4;  // location -> price
};

// Iterates the elements of the list member key of obj (absent or null: none).
template <class F>
Status forEach(const nlohmann::json& obj, std::string_view key, F&& fn) {
  // The first error from fn ends the iteration and is returned unchanged, so elements after it are
  // not visited.
  auto list = arrayMember(obj, key);
  if (!list) return fail(list.error());
  if (*list == nullptr) return {};
  for (const auto& e : **list) {
    if (auto s = fn(e); !s) return s;
  }
  return {};
}

// An answer without "pricing" is not an error: it gives an empty list, the same as having no price
// list.
Result<PriceList> decodePricing(const nlohmann::json& body) {
  PriceList out;
  auto pricing = objectMember(body, "pricing");
  if (!pricing) return fail(pricing.error());
  if (*pricing == nullptr) return out;
  const nlohmann::json& p = **pricing;
  if (auto s = readField(p, "currency", out.currency); !s) return fail(s.error());
  auto s = forEach(p, "primary_ips", [&](const nlohmann::json& ip) -> Status {
    std::string type;
    if (auto r = readField(ip, "type", type); !r) return r;
    return forEach(ip, "prices", [&](const nlohmann::json& price) -> Status {
      std::string loc;
      if (auto r = readField(price, "location", loc); !r) return r;
      auto monthly = gross(price, "price_monthly");
      auto hourly = gross(price, "price_hourly");
      if (!monthly) return fail(monthly.error());
      if (!hourly) return fail(hourly.error());
      // Prices of other address types are decoded as well, so an error in one of them still fails
      // the whole list, but only "ipv4" is stored.
      if (type == "ipv4") out.ipv4[loc] = {pf(*monthly), pf(*hourly)};  // later entries win
      return {};
    });
  });
  if (!s) return fail(s.error());
  return out;
}

struct Price {
  std::string location;
  std::string monthly, hourly;  // gross prices as text
  std::int64_t traffic = 0;     // included traffic, bytes
};

// One entry of "server_types" with its prices for all locations; addOffers later picks the
// locations that count.
struct ServerType {
  std::string name, cpuType, arch;
  std::int64_t cores = 0;
  double memory = 0;
  bool deprecated = false, deprecation = false;
  std::vector<Price> prices;

  // Either deprecation marker alone rules the type out.
  bool usable() const {
    return !deprecated && !deprecation && cpuType == "shared" && memory >= 1 &&
           (arch == "x86" || arch == "arm");
  }
};

Status decodePrice(const nlohmann::json& j, Price& out) {
  if (auto s = readField(j, "location", out.location); !s) return s;
  if (auto s = readField(j, "included_traffic", out.traffic); !s) return s;
  auto monthly = gross(j, "price_monthly");
  if (!monthly) return fail(monthly.error());
  auto hourly = gross(j, "price_hourly");
  if (!hourly) return fail(hourly.error());
  out.monthly = std::move(*monthly);
  out.hourly = std::move(*hourly);
  return {};
}

Status decodeType(const nlohmann::json& t, ServerType& out) {
  // The pointers lead into out, so each pass fills the matching member directly.
  for (auto [key, field] : {std::pair{"name", &out.name}, std::pair{"cpu_type", &out.cpuType},
                            std::pair{"architecture", &out.arch}}) {
    if (auto s = readField(t, key, *field); !s) return s;
  }
  if (auto s = readField(t, "cores", out.cores); !s) return s;
  if (auto s = readField(t, "memory", out.memory); !s) return s;
  if (auto s = readField(t, "deprecated", out.deprecated); !s) return s;
  auto dep = objectMember(t, "deprecation");
  if (!dep) return fail(dep.error());
  out.deprecation = *dep != nullptr;  // its presence alone counts
  return forEach(t, "prices", [&](const nlohmann::json& j) -> Status {
    Price p;
    if (auto s = decodePrice(j, p); !s) return s;
    out.prices.push_back(std::move(p));
    return {};
  });
}

Result<std::vector<ServerType>> decodeServerTypes(const nlohmann::json& body) {
  std::vector<ServerType> out;
  auto s = forEach(body, "server_types", [&](const nlohmann::json& j) -> Status {
    ServerType t;
    if (auto r = decodeType(j, t); !r) return r;
    out.push_back(std::move(t));
    return {};
  });
  if (!s) return fail(s.error());
  return out;
}

// Appends the offers of one usable type, prices in the answer's order.
void addOffers(const ServerType& type, const PriceList& prices, std::vector<Option>& out) {
  for (const Price& p : type.prices) {
    double server = pf(p.monthly);
    // Written as a negated comparison so that a NaN price is dropped too, along with zero and
    // negative ones.
    if (!offeredLocation(p.location) || !(server > 0)) continue;
    Ipv4Price ip;
    // ip keeps its zeros when the location has no address price. A server at 4.00 with an address
    // at 0.50 gives a total of 4.50, without an address price 4.00.
    if (auto it = prices.ipv4.find(p.location); it != prices.ipv4.end()) ip = it->second;
    Option o;
    o.type = type.name;
    o.arch = type.arch;
    o.location = p.location;
    o.city = kCities.find(p.location)->second;
    o.server = server;
    o.ipv4 = ip.monthly;
    o.total = server + ip.monthly;
    o.hourly = pf(p.hourly) + ip.hourly;
    o.cores = type.cores;
    o.memory = type.memory;
    // 20,000,000,000,000 bytes become 20.
    o.trafficTb = static_cast<double>(p.traffic) / kBytesPerTb;
    o.currency = prices.currency.empty() ? "EUR" : prices.currency;
    out.push_back(std::move(o));
  }
}

// The sort key: total, then x86 before arm, then nbg1 before fsn1.
auto sortKey(const Option& o) {
  // Tuples compare from left to right: at a total of 5.00, x86 in fsn1 gives (5.00, 0, 1) and
  // sorts before arm in nbg1 with (5.00, 1, 0).
  return std::tuple(o.total, o.arch == "x86" ? 0 : 1, o.location == "nbg1" ? 0 : 1);
}

}  // namespace

nlohmann::json optionJson(const Option& o) {
  return {{"type", o.type},
          {"arch", o.arch},
          {"location", o.location},
          {"city", o.city},
          {"server", o.server},
          {"ipv4", o.ipv4},
          {"total", o.total},
          {"hourly", o.hourly},
          {"cores", o.cores},
          {"memory", o.memory},
          {"traffic_tb", o.trafficTb},
          {"currency", o.currency}};
}

Result<std::vector<Option>> options(const HetznerClient& api, std::string_view token) {
  std::vector<ServerType> types;
  auto t = api.hz(token, "GET", "/server_types?per_page=50", nullptr,
                  [&](const nlohmann::json& body) -> Status {
                    auto d = decodeServerTypes(body);
                    if (!d) return fail(d.error());
                    // Assigned only once the whole answer is decoded, so an error midway leaves no
                    // partial list behind.
                    types = std::move(*d);
                    return {};
                  });
  if (!t) return fail(t.error().error());
  // Without a price list the offers carry no IPv4 share and the currency "EUR".
  PriceList prices;
  (void)api.hz(token, "GET", "/pricing", nullptr, [&](const nlohmann::json& body) -> Status {
    auto d = decodePricing(body);
    if (!d) return fail(d.error());
    // prices keeps its empty default unless everything decoded, so the offers never mix known
    // address prices with ones lost to an error.
    prices = std::move(*d);
    return {};
  });

  std::vector<Option> out;
  for (const ServerType& type : types) {
    if (type.usable()) addOffers(type, prices, out);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Option& a, const Option& b) { return sortKey(a) < sortKey(b); });
  // Covers both an empty answer and one whose types or locations were all filtered out.
  if (out.empty()) return fail(std::string(kNoOffer));
  return out;
}

void preferPick(std::vector<Option>& offers, std::string_view pick) {
  if (pick.empty()) return;
  // The partition must be stable to keep the price order inside both groups. The pick has to match
  // in full: "cx22" without a location matches nothing.
  std::stable_partition(offers.begin(), offers.end(),
                        [&](const Option& o) { return o.type + "@" + o.location == pick; });
}

void hetznerQuote(const HetznerClient& api, EventWriter& events, std::string_view token) {
  // Trimming comes before the empty check, so a token of blanks alone is reported as missing
  // without an API call.
  token = trimAsciiSpace(token);
  // Each failing path returns through this helper, which keeps the answer to exactly one event.
  auto bad = [&](std::string_view msg) {
    events.emit(nlohmann::json{{"ev", control::ev::kQuote}, {"ok", false}, {"msg", msg}});
  };
  if (token.empty()) return bad(kTokenMissing);
  auto opts = options(api, token);
  if (!opts) return bad(opts.error().text);
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < opts->size() && i < kQuoteOffers; ++i)
    list.push_back(optionJson((*opts)[i]));
  events.emit(nlohmann::json{{"ev", control::ev::kQuote}, {"ok", true}, {"options", list}});
}

}  // namespace lumacord::core::provision
