/*
 * Reads, checks, edits and writes the list of client keys, and finds the folder it lives in. The
 * list functions work purely in memory, while ClientStore ties them to the file. A change goes
 * through update(), which takes the folder lock, loads the current file, runs the caller's edit on
 * a copy and replaces the file if the copy differs. Loading must come after locking, or a change
 * made by another process in between would be lost.
 */
#include "relay/client_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "mux/client_admin.h"
#include "util/encoding.h"
#include "util/file.h"
#include "util/json_out.h"
#include "util/random.h"
#include "util/strings.h"

namespace lumacord::relay {
namespace {

constexpr std::size_t kKeyBytes = 32;

// A whole number from 0 in member `name` of j, or nullopt.
std::optional<std::int64_t> seconds(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return std::nullopt;
  // The parser stores non-negative whole numbers as unsigned, so values above INT64_MAX must be
  // refused before the cast. A number such as 5.0 is a float and yields nullopt.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

// Who new files in `folder` belong to: when this process runs as root, the folder's owner
// (root's own files would be closed to the relay's user); otherwise nobody is named, and the
// files are this process's own.
std::optional<FileOwner> ownerFor(const std::string& folder) {
  if (::geteuid() != 0) return std::nullopt;
  struct stat st {};
  // If the folder cannot be examined no owner is named, and new files then stay root's.
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return FileOwner{st.st_uid, st.st_gid};
}

// The exclusive lock of the folder's clients.lock, held while the object lives.
class FolderLock {
 public:
  static Result<FolderLock> take(const std::string& folder) {
    std::string path = joinPath(folder, kClientsLockName);
    // O_NOFOLLOW refuses a symbolic link as the lock file, so a root run neither opens nor changes
    // the owner of a link's target.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errnoError(("open " + path).c_str(), errno));
    // With mode 0600, a lock file first made by root would otherwise shut out the folder's owner.
    // The result is ignored because the lock itself does not depend on it.
    if (auto owner = ownerFor(folder)) (void)::fchown(fd, owner->uid, owner->gid);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(errnoError(("lock " + path).c_str(), e));
    }
    return FolderLock(fd);
  }
  // The moved-from object holds -1, so its destructor does not release the lock the new object now
  // holds.
  FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

std::string encodeClients(const ClientList& list) {
  // The ordered type writes members in the order given here; the plain json type would sort them
  // by name.
  nlohmann::ordered_json clients = nlohmann::ordered_json::array();
  for (const auto& c : list) {
    clients.push_back({{"name", c.name}, {"key", c.key}, {"created", c.created}, {"last", c.last}});
  }
  return json::indented(nlohmann::ordered_json{{"clients", std::move(clients)}}).value_or("");
}

Result<ClientList> parseClients(std::string_view text) {
  // With exceptions switched off, bad syntax gives a discarded value, which is tested next.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  auto clients = j.find("clients");
  if (clients == j.end() || !clients->is_array()) return fail("\"clients\" must be a list");
  // Checked before the loop, so an oversized list is refused without examining its entries.
  if (clients->size() > mux::kMaxClients) {
    return fail("more than " + std::to_string(mux::kMaxClients) + " clients");
  }
  ClientList out;
  std::set<std::string> names, keys;
  for (std::size_t i = 0; i < clients->size(); ++i) {
    const auto& c = (*clients)[i];
    // Counts from 1, so the first entry is reported as "client 1".
    std::string where = "client " + std::to_string(i + 1) + ": ";
    if (!c.is_object()) return fail(where + "not a JSON object");
    ClientKey k;
    auto name = c.find("name");
    if (name == c.end() || !name->is_string() ||
        !mux::validClientName(name->get_ref<const std::string&>())) {
      return fail(where + "\"name\" must be 1 to 32 printable characters");
    }
    k.name = name->get<std::string>();
    if (!names.insert(k.name).second) return fail(where + "another client has the same name");
    auto key = c.find("key");
    auto bytes =
        key != c.end() && key->is_string() ? hexDecode(key->get<std::string>()) : std::nullopt;
    if (!bytes || bytes->size() != kKeyBytes) {
      return fail(where + "\"key\" must be 64 hexadecimal digits");
    }
    // Encoding the decoded bytes again gives one spelling per key. The duplicate check below
    // therefore catches two keys that differ just in upper and lower case, and mergeLastUsed() can
    // compare keys as text.
    k.key = hexEncode(*bytes);
    if (!keys.insert(k.key).second) return fail(where + "another client has the same key");
    auto created = seconds(c, "created");
    auto last = seconds(c, "last");
    if (!created || !last) {
      return fail(where + "\"created\" and \"last\" must be whole numbers from 0");
    }
    k.created = *created;
    k.last = *last;
    out.push_back(std::move(k));
  }
  return out;
}

std::string_view refusalCode(Refusal r) {
  switch (r) {
    case Refusal::kNone:
      return "";
    case Refusal::kBadName:
      return mux::kAdminBadName;
    case Refusal::kTaken:
      return mux::kAdminNameTaken;
    case Refusal::kUnknown:
      return mux::kAdminUnknown;
    case Refusal::kFull:
      return mux::kAdminFull;
  }
  return "";
}

std::string_view refusalText(Refusal r) {
  switch (r) {
    case Refusal::kNone:
      return "";
    case Refusal::kBadName:
      return "a name is 1 to 32 printable characters, without blanks at either end";
    case Refusal::kTaken:
      return "a client of that name exists already";
    case Refusal::kUnknown:
      return "no client of that name";
    case Refusal::kFull:
      return "no more clients can be invited";
  }
  return "";
}

Refusal addClient(ClientList& list, std::string_view name, std::int64_t now, ClientKey* added) {
  if (!mux::validClientName(name)) return Refusal::kBadName;
  // Tested before the size, so a taken name is reported as taken even when the list is full.
  if (std::any_of(list.begin(), list.end(), [&](const ClientKey& c) { return c.name == name; })) {
    return Refusal::kTaken;
  }
  if (list.size() >= mux::kMaxClients) return Refusal::kFull;
  // 32 random bytes become 64 hexadecimal digits, the length parseClients() demands; the final 0
  // means never used.
  list.push_back({std::string(name), hexEncode(randomBytes(kKeyBytes)), now, 0});
  if (added) *added = list.back();
  return Refusal::kNone;
}

Refusal removeClient(ClientList& list, std::string_view name) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const ClientKey& c) { return c.name == name; });
  if (it == list.end()) return Refusal::kUnknown;
  // Names are unique in a parsed list, so removing the first match is enough; the others keep
  // their order.
  list.erase(it);
  return Refusal::kNone;
}

bool mergeLastUsed(ClientList& list, const std::map<std::string, std::int64_t>& lastUsed) {
  bool changed = false;
  for (auto& c : list) {
    auto it = lastUsed.find(c.key);
    // Strictly later times count: with last at 100, a value of 90 or 100 changes nothing and 120
    // is taken over. Keys that match no client, such as one removed meanwhile, are ignored.
    if (it != lastUsed.end() && it->second > c.last) {
      c.last = it->second;
      changed = true;
    }
  }
  return changed;
}

std::string stateFolder(std::string_view option, const char* stateDirectory,
                        std::string_view configPath) {
  if (!option.empty()) return std::string(option);
  if (stateDirectory && *stateDirectory) {
    std::string_view dirs = stateDirectory;
    // "/a:/b" gives "/a", and without a colon the whole value is taken. A value that starts with a
    // colon has an empty first path and falls through to the configuration file's folder.
    std::string_view first = dirs.substr(0, dirs.find(':'));
    if (!first.empty()) return std::string(first);
  }
  // "/etc/relay/config.json" gives "/etc/relay", "/config.json" gives "/", and a bare file name
  // gives the current folder.
  auto slash = configPath.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(configPath.substr(0, slash));
}

std::string ClientStore::path() const { return joinPath(folder_, kClientsFileName); }

Result<ClientList> ClientStore::load() const {
  std::string p = path();
  auto text = readFile(p);
  if (!text) {
    // Writers replace the file through a rename, so once made it never goes missing.
    struct stat st {};
    // Just a file that is truly absent counts as an empty list. Treating another read error that
    // way would let update() write back a list without the existing clients. lstat does not follow
    // links, so a dangling link is an error too.
    if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) return ClientList{};
    return fail("cannot read " + p);
  }
  auto list = parseClients(*text);
  if (!list) return fail(p + ": " + list.error().text);
  return list;
}

std::optional<FileStamp> ClientStore::stamp() const {
  struct stat st {};
  if (::stat(path().c_str(), &st) != 0) return std::nullopt;
  // The time is joined into nanoseconds: 2 s and 500000000 ns become 2500000000, so two changes
  // within one second can still differ.
  return FileStamp{
      st.st_dev, st.st_ino, st.st_size,
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<Refusal> ClientStore::update(const Change& change) const {
  // Makes the last path component but no parents; a folder that exists already is fine.
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errnoError(("make folder " + folder_).c_str(), errno));
  }
  // Held until this function returns, so reading, editing and writing form one step for other
  // writers.
  auto lock = FolderLock::take(folder_);
  if (!lock) return fail(lock.error());
  auto list = load();
  if (!list) return fail(list.error());
  ClientList edited = *list;
  // Runs with the lock held. It must not call update() for the same folder: flock treats the
  // second open as another holder, and the call would wait for itself.
  Refusal r = change(edited);
  // An edit that leaves the list equal returns kNone without a write, so the file's stamp stays
  // the same.
  if (r != Refusal::kNone || edited == *list) return r;
  auto owner = ownerFor(folder_);
  if (auto st = writeFileAtomic(path(), encodeClients(edited), 0600, owner ? &*owner : nullptr);
      !st) {
    return fail(st.error());
  }
  return Refusal::kNone;
}

}  // namespace lumacord::relay
