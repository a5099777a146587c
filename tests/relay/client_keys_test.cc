// The invited keys' state file: its format, what a bad file gets, and writers that share it.
#include "relay/client_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "e2e/temp_dir.h"
#include "mux/client_admin.h"
#include "util/file.h"

namespace lumacord::relay {
namespace {

using lumacord::testing::TempDir;

// Both keys have the shape the parser accepts, 64 lower-case hexadecimal digits, so a case built
// with them is refused for the fault it sets up and not for its key.
const std::string kKeyA(64, 'a');
const std::string kKeyB = std::string(63, '0') + "b";

TEST(ClientKeys, EncodeParseRoundTrip) {
  ClientList list = {{"Anna", kKeyA, 1700000000, 0}, {"Büro-PC ✓", kKeyB, 1700000001, 1700000100}};
  std::string text = encodeClients(list);
  // The whole text is compared, which fixes the indentation, the order of the members (name, key,
  // created, last), names written as plain UTF-8 instead of escapes, and the missing newline at
  // the end.
  EXPECT_EQ(text, "{\n  \"clients\": [\n    {\n      \"name\": \"Anna\",\n      \"key\": \"" +
                      kKeyA +
                      "\",\n      \"created\": 1700000000,\n      \"last\": 0\n    },\n    {\n"
                      "      \"name\": \"Büro-PC ✓\",\n      \"key\": \"" +
                      kKeyB +
                      "\",\n      \"created\": 1700000001,\n      \"last\": 1700000100\n    }\n"
                      "  ]\n}");
  auto back = parseClients(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, list);
  EXPECT_EQ(encodeClients({}), "{\n  \"clients\": []\n}");
  ASSERT_TRUE(parseClients(encodeClients({})));
  EXPECT_TRUE(parseClients(encodeClients({}))->empty());
  // Keys are kept in lower case whatever the file says; other members are ignored.
  auto upper = parseClients(R"({"v":2,"clients":[{"name":"A","key":")" + std::string(64, 'C') +
                            R"(","created":1,"last":2,"x":true}]})");
  ASSERT_TRUE(upper) << upper.error().text;
  EXPECT_EQ((*upper)[0].key, std::string(64, 'c'));
}

TEST(ClientKeys, BadFilesAreRefusedWholeWithoutShowingKeys) {
  // 62 + 2 = 64 characters: the length is right, but x and y are not hexadecimal digits. The entry
  // is refused for its digits, and the loop below can check that the message doesn't quote the
  // key.
  std::string secret = std::string(62, 'f') + "xy";
  auto client = [](const std::string& name, const std::string& key, const std::string& times) {
    return R"({"name":")" + name + R"(","key":")" + key + R"(",)" + times + "}";
  };
  std::string good = client("Anna", kKeyA, R"("created":1,"last":0)");
  // says needs to be only a part of the error text. Clients are counted from 1 there, so a fault
  // in the entry after the good one is reported as client 2.
  struct Case {
    std::string text;
    const char* says;
  } cases[] = {
      {"", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"clients":[)" + good, "not a JSON object"},  // cut short
      {"{}", "\"clients\" must be a list"},
      {R"({"clients":{}})", "\"clients\" must be a list"},
      {R"({"clients":[)" + good + R"(,7]})", "client 2: not a JSON object"},
      {R"({"clients":[)" + good + "," + client("", kKeyB, R"("created":1,"last":0)") + "]}",
       "client 2: \"name\""},
      {R"({"clients":[)" + client(" Anna", kKeyB, R"("created":1,"last":0)") + "]}",
       "client 1: \"name\""},
      {R"({"clients":[)" + client("A\\u0007", kKeyB, R"("created":1,"last":0)") + "]}",
       "client 1: \"name\""},
      {R"({"clients":[)" + good + "," + client("Anna", kKeyB, R"("created":1,"last":0)") + "]}",
       "client 2: another client has the same name"},
      {R"({"clients":[)" + good + "," + client("Ben", kKeyA, R"("created":1,"last":0)") + "]}",
       "client 2: another client has the same key"},
      {R"({"clients":[)" + good + "," + client("Ben", secret, R"("created":1,"last":0)") + "]}",
       "client 2: \"key\" must be 64 hexadecimal digits"},
      {R"({"clients":[)" + client("Ben", kKeyA.substr(2), R"("created":1,"last":0)") + "]}",
       "client 1: \"key\" must be 64 hexadecimal digits"},
      {R"({"clients":[)" + client("Ben", kKeyA, R"("created":-1,"last":0)") + "]}",
       "client 1: \"created\" and \"last\""},
      {R"({"clients":[)" + client("Ben", kKeyA, R"("created":1,"last":1.5)") + "]}",
       "client 1: \"created\" and \"last\""},
      {R"({"clients":[)" + client("Ben", kKeyA, R"("created":1)") + "]}",
       "client 1: \"created\" and \"last\""},
      {R"({"clients":[)" + client("Ben", kKeyA, R"("created":"1","last":0)") + "]}",
       "client 1: \"created\" and \"last\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseClients(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().text.find(secret), std::string::npos);
    // Checked for all cases, as kKeyA also appears in entries that are fine themselves while
    // another part of the file is bad.
    EXPECT_EQ(r.error().text.find(kKeyA), std::string::npos);
  }
  // One client too many.
  ClientList many;
  // The loop runs one step past the limit: with room for 1000 clients, i = 0 to 999 are added and
  // i = 1000 gets kFull.
  for (std::size_t i = 0; i <= mux::kMaxClients; ++i) {
    ASSERT_EQ(addClient(many, "d" + std::to_string(i), 1),
              i < mux::kMaxClients ? Refusal::kNone : Refusal::kFull);
  }
  // addClient would refuse this entry, so it is pushed past it. encodeClients writes the overlong
  // list all the same, which leaves the limit for parseClients to enforce.
  many.push_back({"extra", std::string(64, 'e'), 1, 0});
  auto r = parseClients(encodeClients(many));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("more than 1000 clients"), std::string::npos);
}

TEST(ClientKeys, ChangesOfTheList) {
  ClientList list;
  ClientKey anna;
  // The optional last argument receives the new entry with its generated key. Callers that need
  // only the outcome leave it out, as the loop over kMaxClients does.
  ASSERT_EQ(addClient(list, "Anna", 100, &anna), Refusal::kNone);
  EXPECT_EQ(anna.name, "Anna");
  EXPECT_EQ(anna.created, 100);
  EXPECT_EQ(anna.last, 0);
  EXPECT_EQ(anna.key.size(), 64u);
  EXPECT_EQ(anna.key.find_first_not_of("0123456789abcdef"), std::string::npos);
  ClientKey ben;
  ASSERT_EQ(addClient(list, "Ben", 101, &ben), Refusal::kNone);
  EXPECT_NE(anna.key, ben.key);  // fresh from the random source each time
  EXPECT_EQ(addClient(list, "Anna", 102), Refusal::kTaken);
  // The trailing space makes the name bad. It is refused, not trimmed to a name that would fit.
  EXPECT_EQ(addClient(list, "anna ", 102), Refusal::kBadName);
  EXPECT_EQ(removeClient(list, "anna"), Refusal::kUnknown);  // names are exact

  // Last uses only ever move forward.
  EXPECT_TRUE(mergeLastUsed(list, {{anna.key, 500}, {std::string(64, '9'), 900}}));
  // 400 lies before the 500 recorded above, so nothing moves and the result is false. The unknown
  // key of the call above was passed over without adding an entry, and the second client still has
  // 0.
  EXPECT_FALSE(mergeLastUsed(list, {{anna.key, 400}}));
  EXPECT_EQ(list[0].last, 500);
  EXPECT_EQ(list[1].last, 0);

  EXPECT_EQ(removeClient(list, "Anna"), Refusal::kNone);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Ben");
  EXPECT_EQ(removeClient(list, "Anna"), Refusal::kUnknown);
}

TEST(ClientKeys, StateFolderChoice) {
  // The option wins, then the environment value, then the folder of the config file. An
  // environment value with several folders separated by colons gives its first, and an empty one
  // counts as not set. A bare config.json gives ".", not an empty path.
  struct Case {
    const char* option;
    const char* env;  // nullptr: not set
    const char* config;
    const char* folder;
  } cases[] = {
      {"/srv/state", "/var/lib/lumacord", "/etc/lumacord/config.json", "/srv/state"},
      {"", "/var/lib/lumacord", "/run/credentials/lumacord.service/config.json",
       "/var/lib/lumacord"},
      {"", "/var/lib/lumacord:/var/lib/other", "/etc/lumacord/config.json", "/var/lib/lumacord"},
      {"", "", "/etc/lumacord/config.json", "/etc/lumacord"},
      {"", nullptr, "/etc/lumacord/config.json", "/etc/lumacord"},
      {"", nullptr, "config.json", "."},
      {"", nullptr, "/config.json", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + (c.env ? c.env : "(unset)") + " " + c.config);
    EXPECT_EQ(stateFolder(c.option, c.env, c.config), c.folder);
  }
}

TEST(ClientStore, WritesOwnerOnlyFilesAndReadsThemBack) {
  TempDir dir;
  ClientStore store(dir / "state");  // made by the first change
  // Before the first change neither the folder nor the file exists. That is an empty list and no
  // stamp, not an error.
  auto none = store.load();
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(store.stamp());

  // With a mask of 0 the system takes no bits away, so the modes checked below are the ones the
  // store itself asked for. The mask belongs to the whole process and is put back before the first
  // ASSERT, which could leave the test early.
  mode_t umask = ::umask(0);  // a lax umask changes nothing
  auto r = store.update([](ClientList& l) { return addClient(l, "Anna", 7); });
  ::umask(umask);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, Refusal::kNone);
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  // st_mode also holds the file type, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state/clients.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto stamp = store.stamp();
  ASSERT_TRUE(stamp);
  auto list = store.load();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Anna");

  // A refusal and a change that changes nothing leave the file alone.
  r = store.update([](ClientList& l) { return addClient(l, "Anna", 8); });
  // A refusal comes back as the value of a successful result. The error side is for a store that
  // could not do its work, such as one with an unreadable list or a folder it cannot write.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Refusal::kTaken);
  r = store.update([](ClientList&) { return Refusal::kNone; });
  ASSERT_TRUE(r);
  // Compared with the stamp taken before both updates, so a rewrite by either of them would show,
  // even one with the same content.
  EXPECT_EQ(store.stamp(), stamp);

  // Every write is a new file: the stamp tells.
  r = store.update([](ClientList& l) { return removeClient(l, "Anna"); });
  ASSERT_TRUE(r);
  EXPECT_NE(store.stamp(), stamp);
}

TEST(ClientStore, ABadFileIsNeverOverwrittenNorHalfRead) {
  TempDir dir;
  ClientStore store(dir.path());
  // The first entry is complete and the second has no key. A reader that kept what it had parsed
  // so far would return Anna alone, and the next write would then lose the rest of the file.
  std::string bad = R"({"clients":[{"name":"Anna","key":")" + kKeyA +
                    R"(","created":1,"last":0},{"name":"Ben"}]})";
  ASSERT_TRUE(writeFileAtomic(store.path(), bad, 0600));
  auto list = store.load();
  ASSERT_FALSE(list);
  // The store puts the path in front of the parser's message, so the text names both the file and
  // the entry.
  EXPECT_NE(list.error().text.find(store.path() + ": client 2"), std::string::npos)
      << list.error().text;
  // Shows that update gives up before it runs the change. A callback given an empty list here
  // would lead to a file holding only Cleo.
  bool called = false;
  auto r = store.update([&](ClientList& l) {
    called = true;
    return addClient(l, "Cleo", 1);
  });
  EXPECT_FALSE(r);
  EXPECT_FALSE(called);
  EXPECT_EQ(readFile(store.path()), bad);
}

// An update has to keep the others out from its read to its write. If two writers read the same
// list and then both wrote, the second file would lack the first one's client, and the count of 8
// * 10 = 80 at the end would fall short.
TEST(ClientStore, ConcurrentWritersLoseNothing) {
  TempDir dir;
  // Each writer has a store object (and so lock descriptors) of its own, as separate runs of
  // the command line and the relay have.
  constexpr int kWriters = 8, kEach = 10;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      ClientStore store(dir.path());
      for (int i = 0; i < kEach; ++i) {
        // The name carries the writer and the step, so the final check can work out the expected
        // time from it: w3-7 must end with a last use of 1007.
        std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto r = store.update([&](ClientList& l) { return addClient(l, name, i); });
        EXPECT_TRUE(r && *r == Refusal::kNone) << name;
        // A last-use merge of a writer that read an older list must not undo the others.
        auto m = store.update([&](ClientList& l) {
          for (auto& c : l) {
            if (c.name == name) mergeLastUsed(l, {{c.key, 1000 + i}});
          }
          return Refusal::kNone;
        });
        EXPECT_TRUE(m);
      }
    });
  }
  for (auto& t : writers) t.join();
  auto list = ClientStore(dir.path()).load();
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kWriters * kEach));
  std::set<std::string> names;
  for (const auto& c : *list) {
    names.insert(c.name);
    // Takes the step back out of the name, the number after the dash.
    int i = std::stoi(c.name.substr(c.name.find('-') + 1));
    EXPECT_EQ(c.last, 1000 + i) << c.name;
  }
  // The size alone would not notice one client stored twice in place of another; 80 different
  // names do.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kWriters * kEach));
}

// Run as root on the relay host, the command line gives new files to the folder's owner: the
// relay's own user under systemd's DynamicUser=, which could not read root's 0600 files.
TEST(ClientStore, RootGivesNewFilesTheFoldersOwner) {
  // Giving a file to another user takes root's rights, so the test can set up its folder only as
  // root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  // The two numbers differ, so a mix-up of owner and group would show.
  const uid_t kUid = 65534;
  const gid_t kGid = 65533;
  // The folder changes hands before the store makes its first file, since the new files take their
  // owner from it.
  ASSERT_EQ(::chown(dir.path().c_str(), kUid, kGid), 0);
  ClientStore store(dir.path());
  auto r = store.update([](ClientList& l) { return addClient(l, "Anna", 1); });
  ASSERT_TRUE(r) << r.error().text;
  // The lock file counts as much as the list: a relay that could not open it could not update the
  // list either.
  for (const char* name : {"clients.json", "clients.lock"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid);
    EXPECT_EQ(st.st_gid, kGid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(ClientStore, UnwritableFolderIsAnError) {
  // Permission bits do not hold root back, so the update below would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  // 0500 lets the owner list and enter the folder but not create a file in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  ClientStore store(dir.path());
  auto r = store.update([](ClientList& l) { return addClient(l, "Anna", 1); });
  ASSERT_FALSE(r);
  // The update already fails at its lock file, before it gets to the list, so that is the name in
  // the message.
  EXPECT_NE(r.error().text.find("clients.lock"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace lumacord::relay
