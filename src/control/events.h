// The names of the events on the control channel (the "ev" member of each line the core
// writes, and the app's own "core"). A page and the app's replay know events by these names.
#pragma once

#include <array>
#include <string_view>

namespace lumacord::control::ev {

// From the core.
inline constexpr std::string_view kState = "state";        // settings and the last test
inline constexpr std::string_view kStats = "stats";        // per-second figures
inline constexpr std::string_view kSpeed = "speed";        // a speed test's phases and result
inline constexpr std::string_view kSetup = "setup";        // a server's set-up in progress
inline constexpr std::string_view kQuote = "quote";        // the server offers
inline constexpr std::string_view kDeleted = "deleted";    // the server was deleted
inline constexpr std::string_view kCode = "code";          // the exported join code
inline constexpr std::string_view kImport = "import";      // a join code's import
inline constexpr std::string_view kDiag = "diag";          // the interfaces as scanned
inline constexpr std::string_view kFixphone = "fixphone";  // the iPhone repair's outcome
inline constexpr std::string_view kFixorder = "fixorder";  // the service order's repair
inline constexpr std::string_view kInvite = "invite";      // a device invited
inline constexpr std::string_view kClients = "clients";    // the devices sharing the server
inline constexpr std::string_view kRevoke = "revoke";      // a device revoked
inline constexpr std::string_view kRole = "role";          // a link's role set, or why not
inline constexpr std::string_view kUsage = "usage";        // a metered link used 80 % of its cap
inline constexpr std::string_view kRules = "rules";  // the rules per host replaced, or why not
inline constexpr std::string_view kToast = "toast";  // a message for the user
inline constexpr std::string_view kFatal = "fatal";  // why the core cannot run
inline constexpr std::string_view kBye = "bye";      // the core's last event
// From the app, about its child.
inline constexpr std::string_view kCore = "core";

inline constexpr std::array<std::string_view, 21> kAll{
    kState,  kStats, kSpeed,    kSetup,    kQuote,  kDeleted, kCode,
    kImport, kDiag,  kFixphone, kFixorder, kInvite, kClients, kRevoke,
    kRole,   kUsage, kRules,    kToast,    kFatal,  kBye,     kCore};

}  // namespace lumacord::control::ev
