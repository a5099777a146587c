// The relay's special targets: the speed-test targets "lumacord:down" (sends without pause
// until the stream ends) and "lumacord:up" (takes and discards everything), and the
// management targets of the invited client keys (mux/client_admin.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/conn.h"
#include "util/error.h"

namespace lumacord::relay {

inline constexpr std::string_view kSpecialPrefix = "lumacord:";

// A connection whose reads never run dry (fixed pattern bytes) until it is closed; writes
// are discarded. A half-close from the stream (the client finished sending) changes nothing.
std::unique_ptr<net::Conn> downloadSource();

// A connection that discards every write; reads wait until the stream's half-close (then
// end of stream) or close.
std::unique_ptr<net::Conn> uploadSink();

// What the management targets act on: the relay's invited clients. Called from stream tasks,
// any number at once. A failure is an Error whose text is one of the answer codes of
// mux/client_admin.h (kAdminBadName, kAdminNameTaken, kAdminUnknown, kAdminFull, kAdminStore).
class ClientAdmin {
 public:
  struct Row {
    std::string name;
    std::int64_t created = 0;  // Unix seconds
    std::int64_t last = 0;     // Unix seconds; 0: never used
    int sessions = 0;          // sessions of its key the relay holds now
  };
  virtual ~ClientAdmin() = default;
  // Invites client `name`: its new key (64 hexadecimal digits).
  [[nodiscard]] virtual Result<std::string> invite(std::string_view name) = 0;
  // Every invited client, in the order they were invited.
  [[nodiscard]] virtual Result<std::vector<Row>> clients() = 0;
  // Removes client `name` and ends its sessions.
  [[nodiscard]] virtual Status revoke(std::string_view name) = 0;
};

// Who opened a stream: what the management targets may do for it.
struct AdminAccess {
  std::shared_ptr<ClientAdmin> admin;  // null: the relay keeps no invited keys
  bool owner = false;                  // the session's key is one of the owner keys
};

// The answer line (with its line feed) to `request` (one JSON object, white space around it
// allowed) on management target `target`: refuses everything but an owner's well-formed
// request with kAdminNotOwner or kAdminBadRequest, and asks admin otherwise.
std::string adminAnswer(std::string_view target, std::string_view request,
                        const AdminAccess& access);

// True for the management targets of mux/client_admin.h.
bool isAdminTarget(std::string_view target);

// The connection of a management target: takes the request up to its first line feed or the
// stream's half-close (at most mux::kMaxAdminRequestBytes), answers it with adminAnswer
// (in the task that delivered its end), then gives the answer to reads and ends.
std::unique_ptr<net::Conn> adminConn(std::string target, AdminAccess access);

// The connection for a special target, or an error for an unknown "lumacord:" target.
// REQUIRES: target starts with kSpecialPrefix.
[[nodiscard]] Result<std::unique_ptr<net::Conn>> specialTarget(std::string_view target,
                                                               const AdminAccess& access = {});

}  // namespace lumacord::relay
