// Tests of running programs and of private temporary folders: what a child's environment and
// limits hold, and where the server's own temporary files lie.
#include "sys/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "sys/temp_file.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Points TMPDIR at a folder of the test's own for its lifetime.
class TempDirTest : public ::testing::Test {
 protected:
  TempDirTest() {
    std::string pattern = (fs::temp_directory_path() / "sys-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", root_.c_str(), 1);
  }
  ~TempDirTest() override {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }

  static unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path root_;
  std::optional<std::string> old_;
};

TEST_F(TempDirTest, PrivateFoldersAreNewOwnerOnlyAndApart) {
  auto a = sys::CreatePrivateFolder("run-");
  auto b = sys::CreatePrivateFolder("run-");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  for (const auto& folder : {*a, *b}) {
    EXPECT_EQ(folder.parent_path(), root_);
    EXPECT_THAT(folder.filename().string(), StartsWith("run-"));
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_TRUE(fs::is_empty(folder));
  }

  ::setenv("TMPDIR", (root_ / "missing").c_str(), 1);
  auto missing = sys::CreatePrivateFolder("run-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "create temporary folder in " + (root_ / "missing").string() +
                                 ": No such file or directory");
}

// The server's temporary files lie in one owner-only folder of its own, never loose in the
// temporary folder, and never in a folder that stopped being its own.
TEST_F(TempDirTest, TemporaryFilesLieInTheServersOwnFolder) {
  auto folder = sys::PrivateTempFolder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->parent_path(), root_);
  EXPECT_THAT(folder->filename().string(), StartsWith("printserver-"));
  EXPECT_EQ(mode(*folder), 0700u);
  EXPECT_EQ(sys::PrivateTempFolder(), folder) << "one folder for the life of the process";

  auto file = sys::CreateTempFile("form-");
  ASSERT_TRUE(file) << file.error();
  std::fclose(file->file);
  EXPECT_EQ(file->path.parent_path(), *folder);
  EXPECT_EQ(mode(file->path), 0600u);

  struct Case {
    std::string name;
    std::function<void()> spoil;
  } cases[] = {
      {"removed", [&] { fs::remove_all(*folder); }},
      {"opened up",
       [&] { fs::permissions(*folder, fs::perms::others_all, fs::perm_options::add); }},
      {"replaced by a link",
       [&] {
         fs::remove_all(*folder);
         fs::create_directory(root_ / "elsewhere");
         fs::create_directory_symlink(root_ / "elsewhere", *folder);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder = sys::PrivateTempFolder();
    ASSERT_TRUE(folder) << folder.error();
    c.spoil();
    auto next = sys::PrivateTempFolder();
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(*next, *folder);
    EXPECT_EQ(mode(*next), 0700u);
  }
}

TEST_F(TempDirTest, ChildGetsItsTemporaryFolderAndMemoryLimit) {
  auto folder = sys::CreatePrivateFolder("run-");
  ASSERT_TRUE(folder) << folder.error();
  sys::ProgramRun run;
  run.argv = {"sh", "-c", "echo \"$TMPDIR|$TEMP|$TMP|$HOME\"; ulimit -v"};
  run.temp_folder = *folder;
  run.max_memory = std::size_t{96} << 20;
  ::setenv("TEMP", "/server/temp", 1);
  auto ran = sys::RunProgram(run);
  ::unsetenv("TEMP");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_status, 0);
  const std::string home = ::getenv("HOME") != nullptr ? ::getenv("HOME") : "";
  const std::string f = folder->string();
  // ulimit -v counts KiB.
  EXPECT_EQ(ran->output,
            f + "|" + f + "|" + f + "|" + home + "\n" + std::to_string(96 * 1024) + "\n");

  // Without them the child has the server's environment and no limit.
  sys::ProgramRun plain;
  plain.argv = {"sh", "-c", "echo \"$TMPDIR\"; ulimit -v"};
  auto same = sys::RunProgram(plain);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->output, root_.string() + "\nunlimited\n");
}

// A program that allocates beyond its limit fails inside itself; the server's own memory is
// not limited by it.
TEST_F(TempDirTest, AllocationBeyondTheMemoryLimitFailsInTheChild) {
  sys::ProgramRun run;
  // 160 MiB of address space in one piece.
  run.argv = {"sh", "-c", "dd if=/dev/zero of=/dev/null bs=160M count=1 2>&1; echo rc=$?"};
  run.max_memory = std::size_t{64} << 20;
  auto limited = sys::RunProgram(run);
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_THAT(limited->output, HasSubstr("memory exhausted"));
  EXPECT_THAT(limited->output, HasSubstr("rc=1"));

  run.max_memory = 0;
  auto unlimited = sys::RunProgram(run);
  ASSERT_TRUE(unlimited) << unlimited.error();
  EXPECT_THAT(unlimited->output, HasSubstr("rc=0"));
}

}  // namespace
