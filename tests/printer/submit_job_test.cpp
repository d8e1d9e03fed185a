// The whole-job operation every spooler gets by default, over a printer that takes few bytes at a
// time: the bytes arrive once each, in order, and every step runs to Close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "printer/spooler.h"

namespace printer {
namespace {

using testing::ElementsAre;

// Owned by the test and shared by reference with the spooler and the printer it opens, so the
// calls and bytes can be checked after SubmitJob returns, whatever became of the printer. It must
// outlive both.
struct Record {
  std::vector<std::string> ops;
  std::string received;
};

// Takes at most `chunk` bytes per Write (0: takes none); the write numbered `failAt` (1-based)
// fails.
class ChunkPrinter final : public Printer {
 public:
  ChunkPrinter(Record& record, size_t chunk, int failAt)
      : record_(record), chunk_(chunk), failAt_(failAt) {}
  std::expected<void, Error> StartDocument(std::string_view, std::string_view) override {
    return step("StartDocument");
  }
  std::expected<void, Error> StartPage() override { return step("StartPage"); }
  std::expected<uint32_t, Error> Write(const uint8_t* data, size_t size) override {
    // Logged before the outcome is decided, so a failing write counts in `ops` too.
    record_.ops.push_back("Write");
    // The count goes up before the comparison, so the first call is number 1 and a `failAt` of 0
    // never matches. A failing call leaves `received` untouched.
    if (++writes_ == failAt_) return std::unexpected(Error{"Broken pipe"});
    // With a chunk of 3 and 2 bytes left this takes 2. With a chunk of 0 it takes nothing, yet the
    // call still succeeds and returns 0.
    size_t taken = std::min(size, chunk_);
    record_.received.append(reinterpret_cast<const char*>(data), taken);
    return static_cast<uint32_t>(taken);
  }
  std::expected<void, Error> EndPage() override { return step("EndPage"); }
  std::expected<void, Error> EndDocument() override { return step("EndDocument"); }
  std::expected<void, Error> Close() override { return step("Close"); }

 private:
  // Logs the call and succeeds, so once the printer is open only Write can make a job fail.
  std::expected<void, Error> step(const char* op) {
    record_.ops.push_back(op);
    return {};
  }
  Record& record_;
  size_t chunk_;
  int failAt_;
  int writes_ = 0;
};

class ChunkSpooler final : public Spooler {
 public:
  ChunkSpooler(Record& record, size_t chunk, int failAt = 0)
      : record_(record), chunk_(chunk), failAt_(failAt) {}
  std::expected<std::unique_ptr<Printer>, Error> Open(std::string_view name) override {
    // Logged before the name is checked, so a refused open still shows up in the record.
    record_.ops.push_back("Open");
    if (name != "P1") return std::unexpected(Error{"The printer name is invalid."});
    return std::make_unique<ChunkPrinter>(record_, chunk_, failAt_);
  }
  std::expected<std::vector<std::string>, Error> ReadNames() override {
    return std::vector<std::string>{"P1"};
  }
  std::expected<std::vector<PrinterStatus>, Error> ReadStatus() override {
    return std::vector<PrinterStatus>{};
  }

 private:
  Record& record_;
  size_t chunk_;
  int failAt_;
};

TEST(SubmitJobTest, ShortWritesContinueWithTheRestUntilAllIsTaken) {
  const std::string data = "^XA^FDten bytes^FS^XZ";
  Record record;
  ChunkSpooler spooler(record, 3);
  auto submitted = spooler.SubmitJob("P1", "Wexlow", "RAW", data);
  ASSERT_TRUE(submitted.has_value()) << submitted.error().message;
  EXPECT_EQ(*submitted, 0u);  // this spooler gives no job ids
  EXPECT_EQ(record.received, data);
  // The division rounds up: 21 bytes in chunks of 3 give (21 + 2) / 3 = 7 writes. One more call
  // after the last byte would break the match.
  EXPECT_EQ(std::count(record.ops.begin(), record.ops.end(), "Write"), (data.size() + 2) / 3);
  EXPECT_EQ(record.ops.back(), "Close");
}

TEST(SubmitJobTest, WriteThatStopsEndsTheLoopWithoutResendingAndStillCloses) {
  struct Case {
    size_t chunk;
    int failAt;
    std::string received;
    std::string message;
  };
  // In the first case write 1 takes "abcd" of "abcdef" and write 2 fails, so "ef" never arrives.
  const Case cases[] = {
      {4, 2, "abcd", "Broken pipe"},                // the second write fails
      {0, 0, "", "the spooler took 0 of 6 bytes"},  // a write that takes nothing
  };
  for (const auto& c : cases) {
    Record record;
    ChunkSpooler spooler(record, c.chunk, c.failAt);
    auto submitted = spooler.SubmitJob("P1", "Wexlow", "RAW", "abcdef");
    ASSERT_FALSE(submitted.has_value());
    // The closing steps succeed after the failure, and their success must not hide the step that
    // failed.
    EXPECT_EQ(submitted.error().step, "Write");
    EXPECT_EQ(submitted.error().message, c.message);
    EXPECT_EQ(record.received, c.received);
    EXPECT_THAT(std::vector(record.ops.end() - 3, record.ops.end()),
                ElementsAre("EndPage", "EndDocument", "Close"));
  }
}

TEST(SubmitJobTest, PrinterThatCannotBeOpenedFailsAtOpenWithItsMessage) {
  Record record;
  ChunkSpooler spooler(record, 8);
  auto submitted = spooler.SubmitJob("P9", "Wexlow", "RAW", "x");
  ASSERT_FALSE(submitted.has_value());
  EXPECT_EQ(submitted.error().step, "Open");
  EXPECT_EQ(submitted.error().message, "The printer name is invalid.");
  // The whole list is compared: with no printer opened, no later step may run, not even Close.
  EXPECT_THAT(record.ops, ElementsAre("Open"));
}

}  // namespace
}  // namespace printer
