// Managing a relay's client keys over the bonding protocol: three special stream targets that
// the core and the relay both know. Each is one request and one answer on a stream: the client
// writes one JSON object on one line and half-closes; the relay answers one JSON object on one
// line and ends the stream. A relay that does not know the targets resets the stream without a
// byte of answer.
//
//   "lumacord:invite"   {"name":"Anna"}  ->  {"ok":true,"name":"Anna","key":"<64 hex digits>"}
//   "lumacord:clients"  {}               ->  {"ok":true,"clients":[{"name":"Anna",
//                                              "created":UNIX,"last":UNIX,"sessions":N}]}
//   "lumacord:revoke"   {"name":"Anna"}  ->  {"ok":true}
//   any failure                          ->  {"ok":false,"error":"<one of the codes below>"}
//
// Only a session of an owner key (one of the relay's configured keys) may use them.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumacord::mux {

inline constexpr std::string_view kInviteTarget = "lumacord:invite";
inline constexpr std::string_view kClientsTarget = "lumacord:clients";
inline constexpr std::string_view kRevokeTarget = "lumacord:revoke";

// A request longer than this (line feed included) is refused with kAdminBadRequest.
inline constexpr std::size_t kMaxAdminRequestBytes = 4096;
// Invited clients a relay keeps at most; an invitation beyond them is refused (kAdminFull).
inline constexpr std::size_t kMaxClients = 1000;
// An answer is never longer than this (the list of kMaxClients clients fits well).
inline constexpr std::size_t kMaxAdminAnswerBytes = 1 << 20;
// Code points of a client name.
inline constexpr std::size_t kMaxClientNameChars = 32;

// The codes of a failed answer's "error".
inline constexpr std::string_view kAdminNotOwner = "owner";      // the session's key is invited
inline constexpr std::string_view kAdminBadName = "name";        // not a valid client name
inline constexpr std::string_view kAdminNameTaken = "taken";     // another client has the name
inline constexpr std::string_view kAdminUnknown = "unknown";     // no client of that name
inline constexpr std::string_view kAdminFull = "full";           // kMaxClients are invited
inline constexpr std::string_view kAdminStore = "store";         // the relay cannot keep keys
inline constexpr std::string_view kAdminBadRequest = "request";  // not a request of the target

// A client name: valid UTF-8 of 1 to kMaxClientNameChars code points, none of them a control
// character (U+0000..U+001F, U+007F..U+009F) or a line or paragraph separator (U+2028,
// U+2029), and neither its first nor its last one white space (the blank, U+00A0, U+1680,
// U+2000..U+200A, U+202F, U+205F, U+3000).
bool validClientName(std::string_view name);

}  // namespace lumacord::mux
