// The relay's invited client keys: one key per device, each with a name, kept in
// "clients.json" in the relay's state folder. The owner keys stay in config.json ("tokens"),
// which this never touches. The running relay and its command line (-invite, -clients,
// -revoke) share the file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace lumacord::relay {

inline constexpr std::string_view kClientsFileName = "clients.json";
inline constexpr std::string_view kClientsLockName = "clients.lock";

struct ClientKey {
  std::string name;          // "name": see mux::validClientName
  std::string key;           // "key": 64 lower-case hexadecimal digits (a secret)
  std::int64_t created = 0;  // "created": Unix seconds
  std::int64_t last = 0;     // "last": Unix seconds of the last admitted hello; 0: never
  bool operator==(const ClientKey&) const = default;
};
using ClientList = std::vector<ClientKey>;

// {"clients": [{"name", "key", "created", "last"}, ...]} with two-space indentation, members
// in that order, no final newline.
std::string encodeClients(const ClientList& list);

// The whole list, or an error that names the first problem (never a key's value) and no
// list at all: a JSON object whose "clients" is a list of at most mux::kMaxClients objects,
// each with a valid name that no other has, a key of 64 hexadecimal digits that no other has,
// and "created" and "last" whole numbers from 0. Other members are ignored. Keys come back in
// lower case.
[[nodiscard]] Result<ClientList> parseClients(std::string_view text);

// Why a change of the list was refused.
enum class Refusal { kNone, kBadName, kTaken, kUnknown, kFull };
// The refusal's code in a management answer (mux/client_admin.h); empty for kNone.
std::string_view refusalCode(Refusal r);
// The refusal in words, for the relay's command line; empty for kNone.
std::string_view refusalText(Refusal r);

// Adds client `name` with a fresh key from the secure random source, created at `now` (Unix
// seconds), never used. On kNone *added (if given) is the new entry.
Refusal addClient(ClientList& list, std::string_view name, std::int64_t now,
                  ClientKey* added = nullptr);
// Removes client `name`.
Refusal removeClient(ClientList& list, std::string_view name);
// Raises the "last" of each client whose key `lastUsed` holds (64 lower-case hex digits) to
// the time given there; never lowers one. Returns whether any changed.
bool mergeLastUsed(ClientList& list, const std::map<std::string, std::int64_t>& lastUsed);

// What tells one version of a file from another. Writers replace the file through a rename,
// so each version has an inode of its own; size and time catch a change in place by hand.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The state folder: `option` (-state) when not empty; else the first path of `stateDirectory`
// (the value of $STATE_DIRECTORY that systemd's StateDirectory= sets, colon-separated when it
// lists several) when it is set and not empty; else the folder holding the configuration file.
std::string stateFolder(std::string_view option, const char* stateDirectory,
                        std::string_view configPath);

// clients.json in one folder. Reading needs no lock: writers replace the file whole, so a
// read sees one complete version. Every change is a read-modify-write under an exclusive
// flock of clients.lock in the same folder, which serialises the relay and any number of
// command-line runs. Files are made with mode 0600; when the process runs as root, new files
// get the owner of the folder (the relay's own user under systemd's DynamicUser=).
class ClientStore {
 public:
  explicit ClientStore(std::string folder) : folder_(std::move(folder)) {}

  const std::string& folder() const { return folder_; }
  std::string path() const;

  // The list; empty when the file does not exist. Errors name the file and the problem.
  [[nodiscard]] Result<ClientList> load() const;
  // The file's stamp now; nullopt when it does not exist or cannot be examined.
  std::optional<FileStamp> stamp() const;

  // Edits the list: takes the lock (waiting for other writers), reads the list afresh, calls
  // change, and when it returns kNone and the list differs writes it back (through a
  // temporary file and a rename) before the lock is released. A refusal writes nothing and
  // is returned as the value; an error (the folder cannot be made or locked, the file cannot
  // be read, parsed or written) leaves the file as it was. The folder is made (mode 0700)
  // when missing.
  using Change = std::function<Refusal(ClientList&)>;
  [[nodiscard]] Result<Refusal> update(const Change& change) const;

 private:
  const std::string folder_;
};

}  // namespace lumacord::relay
