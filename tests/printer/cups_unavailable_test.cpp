// Tests of the CUPS spooler when libcups cannot be loaded: every call fails with the loader's
// reason, from the first concurrent callers on, and nothing crashes. CTest runs this program with
// a directory on LD_LIBRARY_PATH that shadows the system library (see CMakeLists.txt) and names
// the loader's expected complaint in PRINTSERVER_CUPS_ERROR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "printer/spooler.h"

namespace printer {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::StartsWith;

TEST(CupsUnavailable, EveryCallFailsWithTheLoadersReason) {
  const char* expected = getenv("PRINTSERVER_CUPS_ERROR");
  if (expected == nullptr) GTEST_SKIP() << "run through CTest, which shadows libcups";
  auto reason = AllOf(StartsWith("cannot load the CUPS library: "), HasSubstr("libcups.so.2"),
                      HasSubstr(expected));

  // The first use races from several threads: one load, one remembered failure for all.
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      auto names = SystemSpooler().ReadNames();
      seen[i] = names ? "succeeded" : names.error().message;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& message : seen) {
    EXPECT_THAT(message, reason);
    EXPECT_EQ(message, seen[0]);
  }

  for (int round = 0; round < 2; ++round) {
    auto opened = SystemSpooler().Open("zebra");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message, seen[0]);
    auto names = SystemSpooler().ReadNames();
    ASSERT_FALSE(names.has_value());
    EXPECT_EQ(names.error().message, seen[0]);
    auto submitted = SystemSpooler().SubmitJob("zebra", "Wexlow", "RAW", "^XA^XZ");
    ASSERT_FALSE(submitted.has_value());
    EXPECT_EQ(submitted.error().message, seen[0]);
    EXPECT_EQ(submitted.error().step, "Open");
  }
}

}  // namespace
}  // namespace printer
