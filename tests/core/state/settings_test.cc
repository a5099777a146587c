/*
 * Tests the settings record and its file config.json. loadCfg reads the file, update changes the
 * record through a callback and saves it, and snapshot returns the current values. Each test has
 * its own temporary directory.
 */
#include "core/state/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "e2e/temp_dir.h"
#include "util/file.h"

namespace lumacord::core {
namespace {

using lumacord::testing::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // 0 stands for a file that cannot be examined, so a comparison with 0600 fails.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

class SettingsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, which must therefore be declared first.
  std::string file_ = dir_ / "config.json";
};

TEST_F(SettingsTest, MissingFileKeepsDefaultsAndSaveWritesOwnerOnlyFile) {
  Settings s(dir_.path());
  s.loadCfg();
  EXPECT_EQ(encodeConfig(s.snapshot()), encodeConfig(Config{}));
  s.update([](Config& c) { c.launched = 1; });
  // per_link, primary and mode are left out while they have their defaults; the other three are
  // written regardless.
  EXPECT_EQ(readFile(file_), "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 1\n}");
  EXPECT_EQ(modeOf(file_), 0600u);
}

TEST_F(SettingsTest, LoadAppliesTheFile) {
  writeText(file_, R"({"boost":true,"off":["en1"],"per_link":5,"primary":"en0","mode":"bond",
                      "launched":9})");
  Settings s(dir_.path());
  s.loadCfg();
  Config c = s.snapshot();
  EXPECT_TRUE(c.boost);
  EXPECT_EQ(c.off, std::vector<std::string>{"en1"});
  EXPECT_EQ(c.perLink, 5);
  EXPECT_EQ(c.primary, "en0");
  EXPECT_EQ(c.mode, "bond");
  EXPECT_EQ(c.launched, 9);
}

// A crash between writing the temporary file and the rename leaves it behind, possibly
// with other permissions; the next save replaces it and the result is owner-only.
TEST_F(SettingsTest, StrayTemporaryFileIsOverwritten) {
  writeText(file_, R"({"launched":3})");
  // Longer than the new content, so a writer that did not truncate would leave x's behind. The
  // mode 0644 would show if it were carried over.
  writeText(dir_ / "config.json.tmp", std::string(5000, 'x'), 0644);
  Settings s(dir_.path());
  s.loadCfg();
  s.update([](Config& c) { ++c.launched; });
  EXPECT_EQ(readFile(file_), "{\n  \"boost\": false,\n  \"off\": null,\n  \"launched\": 4\n}");
  EXPECT_EQ(modeOf(file_), 0600u);
  EXPECT_FALSE(readFile(dir_ / "config.json.tmp"));
}

TEST_F(SettingsTest, UnwritableDirectoryKeepsTheRecordInMemory) {
  Settings s(dir_ / "missing");
  s.loadCfg();
  s.update([](Config& c) { c.mode = "bond"; });
  EXPECT_EQ(s.snapshot().mode, "bond");
  EXPECT_FALSE(readFile(dir_ / "missing/config.json"));
}

// Every change is saved under the lock, so the file always shows the latest change.
TEST_F(SettingsTest, ConcurrentUpdatesAllReachTheFile) {
  Settings s(dir_.path());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each increment reads and writes the record, so a lost update would leave fewer than 4 * 25
      // = 100.
      for (int i = 0; i < kEach; ++i) s.update([](Config& c) { ++c.launched; });
    });
  }
  for (auto& t : threads) t.join();
  Config fromFile;
  decodeConfig(*readFile(file_), fromFile);
  EXPECT_EQ(fromFile.launched, kThreads * kEach);
}

}  // namespace
}  // namespace lumacord::core
