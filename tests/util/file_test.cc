#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace lumacord {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(WriteFileAtomic, ReplacesWholeFileWithOwnerOnlyMode) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "file_test_atomic";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = joinPath(dir.string(), "config.json");

  ASSERT_TRUE(writeFileAtomic(path, "first", 0600));
  EXPECT_EQ(readFile(path), "first");
  EXPECT_EQ(modeOf(path), 0600u);

  // A stray temporary file from a crash, readable by all, is overwritten and tightened.
  std::ofstream(path + ".tmp") << "half-written garbage that is longer";
  ::chmod((path + ".tmp").c_str(), 0644);
  ASSERT_TRUE(writeFileAtomic(path, "second", 0600));
  EXPECT_EQ(readFile(path), "second");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  std::filesystem::remove_all(dir);
}

TEST(WriteFileAtomic, MissingDirectoryFailsAndLeavesNothing) {
  auto st = writeFileAtomic("/nonexistent-dir-for-test/x.json", "data", 0600);
  EXPECT_FALSE(st);
  EXPECT_FALSE(readFile("/nonexistent-dir-for-test/x.json"));
}

TEST(JoinPath, OneSlash) {
  EXPECT_EQ(joinPath("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(joinPath("/a/b/", "c"), "/a/b/c");
  EXPECT_EQ(joinPath("", "c"), "c");
}

}  // namespace
}  // namespace lumacord
