/*
 * Tests the store that keeps the last measurement. saveLast puts a result in memory and writes it
 * as JSON into the store's directory, loadLast reads that file back, and getLast and lastFor
 * answer for the whole result or one link. A restart is played by a second ResultStore on the same
 * directory, which must call loadLast before it is asked.
 */
#include "core/state/result_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "util/file.h"
#include "util/json_out.h"

namespace lumacord::core {
namespace {

class ResultStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests running in parallel processes do not share a
    // directory.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("result_store_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted earlier run left behind; a missing directory is no error here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file() const { return (dir_ / "letzter-test.json").string(); }
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before a store reads it.
  void writeFile(const std::string& text) { std::ofstream(file()) << text; }

  std::filesystem::path dir_;
};

// Mixes whole and fractional numbers to show that 20 is written without a decimal point. No data
// use is set, so the byte members stay out of the JSON.
TestResult sample() {
  TestResult r;
  r.at = 1765770000123;
  r.down = 123.45;
  r.up = 20;
  r.ping = 12.5;
  r.bonded = false;
  r.autoRun = true;
  r.links = std::vector<LinkResult>{{"en0", "WLAN", 100.45, 15, 12.5},
                                    {"en5", "iPhone (USB)", 23, 5, 40}};
  return r;
}

TEST_F(ResultStoreTest, NothingStoredAtFirst) {
  ResultStore s(dir_.string());
  // A missing file is a normal start: nothing is reported and nothing is held.
  s.loadLast();
  EXPECT_EQ(s.getLast(), nullptr);
  EXPECT_FALSE(s.lastFor("en0"));
}

TEST_F(ResultStoreTest, SavedResultIsCompactOwnerOnlyAndSurvivesRestart) {
  {
    ResultStore s(dir_.string());
    ASSERT_TRUE(s.saveLast(sample()));
  }
  // The whole text is compared, so member order, spacing and the lack of a final newline are part
  // of the format.
  EXPECT_EQ(readFile(file()),
            R"j({"at":1765770000123,"down":123.45,"up":20,"ping":12.5,"bonded":false,"auto":true,)j"
            R"j("links":[{"name":"en0","label":"WLAN","down":100.45,"up":15,"ping":12.5},)j"
            R"j({"name":"en5","label":"iPhone (USB)","down":23,"up":5,"ping":40}]})j");
  struct stat st {};
  ::stat(file().c_str(), &st);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ResultStore restarted(dir_.string());
  restarted.loadLast();
  ASSERT_NE(restarted.getLast(), nullptr);
  EXPECT_EQ(*restarted.getLast(), sample());
}

// A single bad field, even inside one link, discards the whole file instead of loading the rest.
// The time must be positive.
TEST_F(ResultStoreTest, FilesThatAreIgnored) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"at zero", R"({"at":0,"down":5,"links":[{"name":"en0","down":5}]})"},
      {"at negative", R"({"at":-5,"down":5})"},
      {"no at", R"({"down":5})"},
      {"not json", "{\"at\":1,"},
      {"array", "[1,2]"},
      {"wrong type", R"({"at":1,"down":"fast"})"},
      {"wrong link type", R"({"at":1,"links":[{"name":5}]})"},
      {"links not a list", R"({"at":1,"links":{"name":"en0"}})"},
      {"negative bytes", R"({"at":1,"bytes_down":-1,"bytes_up":5})"},
      {"fractional bytes", R"({"at":1,"bytes_down":1.5,"bytes_up":5})"},
      {"link bytes as text", R"({"at":1,"links":[{"name":"en0","bytes_down":"5"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.text);
    // A new store for each case, so no earlier result can hide a failed load.
    ResultStore s(dir_.string());
    s.loadLast();
    EXPECT_EQ(s.getLast(), nullptr);
  }
}

TEST_F(ResultStoreTest, UnknownKeysIgnoredMissingKeysZero) {
  writeFile(R"({"at":7,"extra":{"x":1},"links":[{"name":"en0","speed":3}]})");
  ResultStore s(dir_.string());
  s.loadLast();
  ASSERT_NE(s.getLast(), nullptr);
  EXPECT_EQ(s.getLast()->at, 7);
  EXPECT_EQ(s.getLast()->down, 0);
  ASSERT_TRUE(s.lastFor("en0"));
  EXPECT_EQ(s.lastFor("en0")->down, 0);
}

TEST_F(ResultStoreTest, LastForMatchesNamesExactlyFirstEntryWins) {
  ResultStore s(dir_.string());
  auto r = sample();
  // Saving accepts a second entry for en0; the lookup has to settle on the first.
  r.links->push_back({"en0", "duplicate", 1, 1, 1});
  ASSERT_TRUE(s.saveLast(r));
  ASSERT_TRUE(s.lastFor("en0"));
  EXPECT_EQ(s.lastFor("en0")->label, "WLAN");
  EXPECT_FALSE(s.lastFor("EN0"));
  EXPECT_FALSE(s.lastFor("en7"));

  r.links.reset();  // the unbound measurement names no link
  ASSERT_TRUE(s.saveLast(r));
  EXPECT_FALSE(s.lastFor("en0"));
  // An absent list is written as null, which differs from an empty list.
  EXPECT_NE(readFile(file())->find(R"("links":null)"), std::string::npos);
}

TEST_F(ResultStoreTest, DataUseIsStoredWhereCountedAndMissingInOlderResults) {
  auto r = sample();
  // The total and each link's use are separate optional values, so one link can be counted while
  // another is not.
  r.used = DataUse{60'000'000'000, 7};  // beyond 32 bits
  (*r.links)[0].used = DataUse{50'000'000'000, 5};
  {
    ResultStore s(dir_.string());
    ASSERT_TRUE(s.saveLast(r));
  }
  auto text = readFile(file());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("ping":12.5,"bytes_down":50000000000,"bytes_up":5},{"name":"en5")"),
            std::string::npos)
      << *text;  // the second link was not counted: no members
  // The totals come after the list of links, at the very end of the object.
  EXPECT_TRUE(text->ends_with(R"(,"bytes_down":60000000000,"bytes_up":7})")) << *text;
  ResultStore restarted(dir_.string());
  restarted.loadLast();
  ASSERT_NE(restarted.getLast(), nullptr);
  EXPECT_EQ(*restarted.getLast(), r);

  // A result of a build that did not count, or with only one of the two: no use.
  writeFile(R"({"at":7,"bytes_down":5,"links":[{"name":"en0","bytes_up":3}]})");
  ResultStore older(dir_.string());
  older.loadLast();
  // A lone counter drops only the data use and the result still loads, unlike a negative or
  // fractional counter, which discards the file.
  ASSERT_NE(older.getLast(), nullptr);
  EXPECT_FALSE(older.getLast()->used);
  EXPECT_FALSE(older.lastFor("en0")->used);
}

TEST_F(ResultStoreTest, FailedWriteKeepsResultInMemory) {
  // The directory is never created, so writing fails. The return value reports that, while the new
  // result can still be read.
  ResultStore s((dir_ / "missing").string());
  EXPECT_FALSE(s.saveLast(sample()));
  ASSERT_NE(s.getLast(), nullptr);
  EXPECT_EQ(*s.getLast(), sample());
}

TEST_F(ResultStoreTest, StateEventFormSortsMembers) {
  // The event form sorts its keys, so "auto" comes second here but sixth in the file.
  auto text = json::compact(toJson(sample()));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"at":1765770000123,"auto":true,"bonded":false,"down")"))
      << *text;
}

}  // namespace
}  // namespace lumacord::core
