// Whole files: who may read a new file, what a replaced file keeps, and that a failed or
// finished replacement leaves no stray file behind.
#include "sys/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sys/temp_file.h"

namespace {

namespace fs = std::filesystem;
using sys::FileAccess;

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string readAll(const fs::path& path) {
  auto text = sys::ReadWholeFile(path);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

size_t entries(const fs::path& folder) {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = sys::CreatePrivateFolder("file-test-");
    ASSERT_TRUE(made.has_value()) << made.error();
    dir_ = *made;
    // A known mask, so the modes of new files can be told exactly.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  mode_t oldMask_ = 0;
};

TEST_F(FileTest, NewFilesAreOwnerOnlyOrSharedAsAskedAndNeverWrittenThroughALink) {
  ASSERT_TRUE(sys::WriteNewFile(dir_ / "private", "secret"));
  EXPECT_EQ(modeOf(dir_ / "private"), 0600u);
  EXPECT_EQ(readAll(dir_ / "private"), "secret");

  ASSERT_TRUE(sys::WriteNewFile(dir_ / "shared", "{}", FileAccess::Shared));
  EXPECT_EQ(modeOf(dir_ / "shared"), 0644u);

  auto again = sys::WriteNewFile(dir_ / "private", "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().op, "open");
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(readAll(dir_ / "private"), "secret");

  fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
  auto through = sys::WriteNewFile(dir_ / "link", "x", FileAccess::Shared);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().op, "open");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(FileTest, ReplacedFilesKeepTheirModeUnlessAnAccessIsGiven) {
  struct Case {
    std::string name;
    std::optional<unsigned> before;  // nullopt: no file yet
    std::optional<FileAccess> access;
    unsigned after;
  } cases[] = {
      {"new file", std::nullopt, std::nullopt, 0644},
      {"private file stays private", 0600, std::nullopt, 0600},
      {"group-readable file stays so", 0640, std::nullopt, 0640},
      {"shared file made private", 0644, FileAccess::OwnerOnly, 0600},
      {"open file made private", 0666, FileAccess::OwnerOnly, 0600},
      {"private file made shared", 0600, FileAccess::Shared, 0644},
      {"new private file", std::nullopt, FileAccess::OwnerOnly, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / "config.json";
    fs::remove(file);
    if (c.before) {
      std::ofstream(file) << "old";
      fs::permissions(file, static_cast<fs::perms>(*c.before));
    }
    auto replaced = sys::ReplaceFileContent(file, "new content", c.access);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().op << ": " << replaced.error().code;
    EXPECT_EQ(readAll(file), "new content");
    EXPECT_EQ(modeOf(file), c.after);
    EXPECT_EQ(entries(dir_), 1u) << "no temporary file is left";
  }
}

// Narrowing an existing file: the group's and others' bits go, the owner's stay; a missing file
// is no failure and a link is left alone (so is what it points at).
TEST_F(FileTest, RestrictToOwnerTakesEveryoneElsesBits) {
  const struct {
    unsigned before, after;
  } cases[] = {{0644, 0600}, {0666, 0600}, {0640, 0600}, {0604, 0600},
               {0600, 0600}, {0755, 0700}, {0400, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    fs::path file = dir_ / "config.json";
    fs::remove(file);
    std::ofstream(file) << "{}";
    fs::permissions(file, static_cast<fs::perms>(c.before));
    auto narrowed = sys::RestrictToOwner(file);
    ASSERT_TRUE(narrowed.has_value()) << narrowed.error().op << ": " << narrowed.error().code;
    EXPECT_EQ(modeOf(file), c.after);
    EXPECT_EQ(readAll(file), "{}");
  }
  EXPECT_TRUE(sys::RestrictToOwner(dir_ / "missing").has_value());
  std::ofstream(dir_ / "target") << "x";
  fs::permissions(dir_ / "target", static_cast<fs::perms>(0644));
  fs::create_symlink(dir_ / "target", dir_ / "link");
  EXPECT_TRUE(sys::RestrictToOwner(dir_ / "link").has_value());
  EXPECT_EQ(modeOf(dir_ / "target"), 0644u);
}

TEST_F(FileTest, AFailedReplacementLeavesEverythingAsItWas) {
  auto missing = sys::ReplaceFileContent(dir_ / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().op, "open");

  // A folder where the file should be: the rename fails, the folder and its content stay.
  fs::create_directory(dir_ / "taken");
  std::ofstream(dir_ / "taken" / "inside") << "kept";
  auto onFolder = sys::ReplaceFileContent(dir_ / "taken", "x", FileAccess::Shared);
  ASSERT_FALSE(onFolder.has_value());
  EXPECT_EQ(onFolder.error().op, "rename");
  EXPECT_EQ(readAll(dir_ / "taken" / "inside"), "kept");
  EXPECT_EQ(entries(dir_), 1u) << "the new file is removed";
}

TEST_F(FileTest, ExistenceIsDeniedOnlyWhenTheSystemSaysSo) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  EXPECT_TRUE(sys::FileExists(dir_ / "file"));
  EXPECT_FALSE(sys::FileExists(dir_ / "missing"));
  EXPECT_FALSE(sys::FileExists(dir_ / "dangling"));
  // Not a folder on the way: the system does not say "no such file".
  EXPECT_TRUE(sys::FileExists(dir_ / "file" / "below"));
}

}  // namespace
