// lumacord-server -init in process: which folders it takes (and leaves exactly as they were),
// which hosts go into the join code, and what it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/temp_dir.h"
#include "relay/relay_main.h"
#include "relayconf/relay_config.h"
#include "util/file.h"
#include "util/join_code.h"

namespace lumacord::relay {
namespace {

namespace fs = std::filesystem;

// A status of -1 means that relayMain has not returned yet. The two streams are kept apart because
// the join code belongs on out, while messages go to err.
struct InitRun {
  int status = -1;
  std::string out, err;
};

InitRun runInit(const std::string& dir, const std::string& host, const std::string& port = "443") {
  // args holds only views into these strings, so argv has to stay alive and unchanged until
  // relayMain has returned.
  std::vector<std::string> argv = {"-init", dir, "-host", host, "-port", port};
  std::vector<std::string_view> args(argv.begin(), argv.end());
  InitRun r;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  r.status = relayMain(args);
  // Output may still sit in the C library's buffer. It is flushed while stdout is still captured,
  // so it ends up in r.out and not on the terminal.
  std::fflush(stdout);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

// The permission bits with set-user-ID, set-group-ID and sticky. A path that cannot be examined
// gives 0, which the folder test reads as "was not there before".
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every entry under dir with its content (files) or "<dir>", for before/after comparisons.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // The walk covers what lies below dir but not dir itself, so a change to the mode of dir would
  // not show in the result.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "<dir>" : readFile(e.path().string()).value_or("<unreadable>");
    // The mode is written in decimal, 0600 as 384, which is enough for comparing two snapshots.
    out[rel] += " mode " + std::to_string(modeOf(e.path().string()));
  }
  return out;
}

TEST(RelayInit, FoldersItTakesAndFoldersItLeavesAlone) {
  struct Case {
    const char* name;
    // Makes the situation under root; returns the -init folder.
    std::function<std::string(const std::string& root)> make;
    int status;
  };
  auto mkdirMode = [](const std::string& p, unsigned mode) {
    // The process's umask can take bits away from a newly made folder, so the exact mode is set
    // afterwards.
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  };
  std::vector<Case> cases = {
      {"missing folder and parents are made", [](const std::string& r) { return r + "/a/b/relay"; },
       0},
      {"an empty folder is used and keeps its mode",
       [&](const std::string& r) { return mkdirMode(r + "/empty", 0755); }, 0},
      {"a non-empty folder is refused untouched",
       [&](const std::string& r) {
         auto d = mkdirMode(r + "/etc-copy", 0755);
         EXPECT_TRUE(writeFileAtomic(d + "/hosts", "127.0.0.1 localhost\n", 0644));
         mkdirMode(d + "/sub", 0750);
         return d;
       },
       1},
      {"a folder with config.json is refused untouched",
       [&](const std::string& r) {
         auto d = mkdirMode(r + "/old", 0711);
         EXPECT_TRUE(writeFileAtomic(d + "/config.json", "{\"old\":true}", 0600));
         return d;
       },
       1},
      {"a file in place of the folder is refused untouched",
       [](const std::string& r) {
         EXPECT_TRUE(writeFileAtomic(r + "/file", "text", 0644));
         return r + "/file";
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    // With an empty path the cases would build names such as "/old" and work at the top of the
    // real file system.
    ASSERT_FALSE(root.path().empty());
    std::string dir = c.make(root.path());
    auto before = snapshot(root.path());
    // 0 for the case whose folder does not exist yet.
    unsigned modeBefore = modeOf(dir);
    InitRun r = runInit(dir, "relay.example.org", "8443");
    ASSERT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      // The snapshot is of the root above the folder, so it would also show something left beside
      // the folder, and it covers the folder's own entry.
      EXPECT_EQ(snapshot(root.path()), before);  // nothing made, nothing changed
      EXPECT_EQ(modeOf(dir), modeBefore);
      EXPECT_EQ(r.out, "");
      continue;
    }
    // A folder made by the run is for its owner alone, while an existing one keeps its mode, such
    // as 0755 for the empty folder.
    EXPECT_EQ(modeOf(dir), modeBefore == 0 ? 0700u : modeBefore);
    std::string config = dir + "/config.json";
    EXPECT_EQ(modeOf(config), 0600u);
    auto text = readFile(config);
    ASSERT_TRUE(text);
    auto cfg = parseRelayConfig(*text);
    ASSERT_TRUE(cfg) << cfg.error().text;
    // Only the port goes into the listen address. The host given with -host is for the clients and
    // appears in the join code.
    EXPECT_EQ(cfg->listen, ":8443");
    // Standard output goes to the decoder as it is, so a message printed there beside the code
    // would break this.
    auto code = decodeJoinCode(r.out);
    ASSERT_TRUE(code) << r.out;
    EXPECT_EQ(code->host, "relay.example.org");
    EXPECT_EQ(code->port, 8443);
    ASSERT_EQ(cfg->tokens.size(), 1u);
    // Both sides must hold the same key: the relay reads it from its config, and the client gets
    // it from the join code.
    EXPECT_EQ(code->key, cfg->tokens[0]);
    EXPECT_EQ(r.err.find(code->key), std::string::npos);  // the key is never shown on stderr
  }
}

TEST(RelayInit, HostsOfTheJoinCode) {
  struct Case {
    std::string host;
    std::optional<std::string> inCode;  // nullopt: refused (status 2, nothing made)
  };
  // Accepted addresses come out in one form, without brackets, in lower case and with zeros
  // shortened: 2001:DB8:0:0::7 becomes 2001:db8::7. Brackets are taken only around an IPv6
  // address, and a port is never part of the host.
  std::vector<Case> cases = {
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"2001:DB8:0:0::7", "2001:db8::7"},
      {"[2001:db8::7]", "2001:db8::7"},
      {"203.0.113.5", "203.0.113.5"},
      {"relay.example.org", "relay.example.org"},
      {"relay-1", "relay-1"},
      {"", std::nullopt},
      {"relay example", std::nullopt},
      {"203.0.113.5:443", std::nullopt},
      {"[::1]:443", std::nullopt},
      {"[203.0.113.5]", std::nullopt},
      {"[relay.example.org]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"relay.example.org/x", std::nullopt},
      {"-relay.example.org", std::nullopt},
      {"relay..example.org", std::nullopt},
      {"relay.example.org.", std::nullopt},
      {"203.0.113.999", std::nullopt},
      {"relay\n.example.org", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    testing::TempDir root;
    std::string dir = root.path() + "/relay";
    InitRun r = runInit(dir, c.host);
    if (!c.inCode) {
      // Status 2 tells a refused host from a refused folder, which gives 1 in the test above.
      EXPECT_EQ(r.status, 2) << r.err;
      // The folder did not exist before the run, so its absence shows that a bad host leaves
      // nothing half made.
      EXPECT_FALSE(fs::exists(dir));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    auto code = decodeJoinCode(r.out);
    ASSERT_TRUE(code) << r.out;
    EXPECT_EQ(code->host, *c.inCode);
    // runInit passes 443 unless told otherwise.
    EXPECT_EQ(code->port, 443);
  }
}

}  // namespace
}  // namespace lumacord::relay
