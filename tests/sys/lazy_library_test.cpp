// The lazy library loader: one load whatever the number of threads, the one error form for a
// missing library, a missing symbol and a library that is not ready, and no half-filled table.
#include "sys/lazy_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Loads the system's math library through sys::LazyLibrary, with MathApi as the table of functions
// to fill. Get() runs a bind function, which fills the table through BindSymbol, and then the
// optional check, and returns the table together with an error text. The counters are shared by
// the tests, so each test resets the one it checks before the first Get().
struct MathApi {
  decltype(&::cos) cos = nullptr;
  decltype(&::sqrt) sqrt = nullptr;
};

std::atomic<int> binds{0};
std::atomic<int> prepares{0};

void bindMath(MathApi& api, const sys::Resolve& resolve) {
  ++binds;
  sys::BindSymbol(api.cos, resolve, "cos");
  sys::BindSymbol(api.sqrt, resolve, "sqrt");
}

// The first symbol exists and the second does not, so the failure comes when cos is already bound.
// The test then expects cos to be null again.
void bindMissing(MathApi& api, const sys::Resolve& resolve) {
  sys::BindSymbol(api.cos, resolve, "cos");
  sys::BindSymbol(api.sqrt, resolve, "printserver_no_such_function");
}

std::string notReady(const MathApi&) {
  ++prepares;
  return "not ready";
}

TEST(LazyLibraryTest, LoadsOnceForEveryThread) {
  binds = 0;
  sys::LazyLibrary<MathApi> library("libm.so.6", "math", bindMath);
  // The slots are made before the threads start, so each thread writes only its own element and
  // the vector never moves. They are read after the joins.
  std::vector<const sys::LibraryTable<MathApi>*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&] { slot = &library.Get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(binds, 1);
  for (auto* table : seen) EXPECT_EQ(table, seen[0]);
  ASSERT_EQ(seen[0]->error, "");
  ASSERT_NE(seen[0]->api.sqrt, nullptr);
  EXPECT_EQ(seen[0]->api.sqrt(49.0), 7.0);
}

TEST(LazyLibraryTest, EveryFailureHasTheOneFormAndLeavesNoEntry) {
  prepares = 0;
  sys::LazyLibrary<MathApi> absent("libprintserver-absent.so.9", "absent", bindMath);
  sys::LazyLibrary<MathApi> missing("libm.so.6", "math", bindMissing);
  sys::LazyLibrary<MathApi> unready("libm.so.6", "math", bindMath, notReady);
  struct Case {
    const char* name;
    sys::LazyLibrary<MathApi>& library;
    std::string prefix;
    std::string names;
  } cases[] = {
      {"no library", absent, "cannot load the absent library: ", "libprintserver-absent.so.9"},
      {"no symbol", missing, "cannot load the math library: ", "printserver_no_such_function"},
      {"not ready", unready, "cannot load the math library: ", "not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& first = c.library.Get();
    EXPECT_THAT(first.error, StartsWith(c.prefix));
    EXPECT_THAT(first.error, HasSubstr(c.names));
    EXPECT_EQ(first.api.cos, nullptr);
    EXPECT_EQ(first.api.sqrt, nullptr);
    // Remembered: the same answer without a second attempt.
    EXPECT_EQ(c.library.Get().error, first.error);
  }
  // Get() ran twice on the unready library, but the check only once; the other two libraries were
  // given no check.
  EXPECT_EQ(prepares, 1);
}

}  // namespace
