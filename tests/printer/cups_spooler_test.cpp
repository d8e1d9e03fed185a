// Tests of the CUPS spooler against the private test printer stack: what arrives at the sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "printer/spooler.h"
#include "support/printer_stack.h"

namespace printer {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::PrinterStack;

// Sends jobs through SystemSpooler() to the queues of a private CUPS scheduler and compares what
// the sink received with what was sent. Jobs travel in two ways: step by step through a Printer
// (open, document, page, write, end, close), or whole through SubmitJob. The tests share one stack
// and its sink, so those that look for arrivals take JobCount() first and ask only for what came
// after that count. Tests that stop the scheduler also start it again, because later tests use the
// same one.
class CupsSpoolerTest : public testing::Test {
 protected:
  // The queue names are deliberately not in listing order, so the listing test can tell the
  // scheduler's order from the order of creation.
  static void SetUpTestSuite() { stack_ = &PrinterStack::Shared({"zebra", "alpha", "Mid_9"}); }

  // One job the way the print dispatch sends it; every step must succeed.
  static void printJob(std::string_view printer, const std::string& data) {
    // A failed ASSERT returns from this helper only; the calling test runs on and then misses the
    // job at the sink.
    auto opened = SystemSpooler().Open(printer);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // The first star takes the value out of the expected, the second reaches the printer, so p is
    // valid only while opened lives.
    Printer& p = **opened;
    auto started = p.StartDocument("Wexlow", "RAW");
    ASSERT_TRUE(started.has_value()) << started.error().message;
    ASSERT_TRUE(p.StartPage().has_value());
    auto written = p.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ASSERT_TRUE(written.has_value()) << written.error().message;
    // A short write counts as a failure here, since the helper does not loop to send a remainder.
    EXPECT_EQ(*written, data.size());
    ASSERT_TRUE(p.EndPage().has_value());
    auto ended = p.EndDocument();
    ASSERT_TRUE(ended.has_value()) << ended.error().message;
    ASSERT_TRUE(p.Close().has_value());
  }

  // Borrowed from PrinterStack::Shared and not deleted here. It is static because googletest
  // builds a new fixture object for each test, while SetUpTestSuite runs once.
  static PrinterStack* stack_;
};

PrinterStack* CupsSpoolerTest::stack_ = nullptr;

// Gives 256 * repeat bytes, the values 0 to 255 in order. They include NUL, CR, LF and the bytes
// above 127, which any text handling on the way would alter.
std::string allByteValues(size_t repeat) {
  std::string data;
  for (size_t r = 0; r < repeat; ++r)
    for (int b = 0; b < 256; ++b) data += static_cast<char>(b);
  return data;
}

TEST_F(CupsSpoolerTest, ListsQueuesInSchedulerOrderWithoutInstances) {
  // A user's lpoptions file may define instances ("zebra/wide"); they are not printers.
  auto home = std::filesystem::temp_directory_path() / ("cups-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / ".cups");
  std::ofstream(home / ".cups" / "lpoptions") << "Dest zebra/wide print-scaling=none\n";
  // Copied into a string because setenv below may invalidate the pointer getenv returns.
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  // CUPS reads HOME once per thread: list from a fresh one.
  std::expected<std::vector<std::string>, Error> names;
  // Joined at once, so the listing has ended before HOME is put back and names is complete before
  // it is read.
  std::thread([&] { names = SystemSpooler().ReadNames(); }).join();
  setenv("HOME", oldHome.c_str(), 1);
  std::filesystem::remove_all(home);

  ASSERT_TRUE(names.has_value()) << names.error().message;
  // ElementsAre checks count and order, so an extra "zebra/wide" fails. Mid_9 stands between the
  // others because case is ignored; a plain byte sort would put it first.
  EXPECT_THAT(*names, ElementsAre("alpha", "Mid_9", "zebra"));
}

TEST_F(CupsSpoolerTest, SchedulerWithoutPrintersListsNoneWithoutError) {
  // A second stack without queues, alive until the test ends; the listing has to run while it
  // exists.
  PrinterStack empty({});
  std::expected<std::vector<std::string>, Error> names;
  std::thread([&] { names = SystemSpooler().ReadNames(); }).join();  // reads the new CUPS_SERVER
  // Having no printers is a success with an empty list, unlike an unreachable scheduler, which
  // gives an error.
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_THAT(*names, testing::IsEmpty());
}

TEST_F(CupsSpoolerTest, RawBytesArriveUnchanged) {
  std::mt19937 random(7);
  // The fixed seed gives the same noise on every run. With the three byte tables in front, the
  // last payload is 768 + 307200 = 307968 bytes long.
  std::string noise(300 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::vector<std::string> payloads = {
      allByteValues(1), std::string(1, '\0'), "^XA^FO50,50^A0N,50,50^FDHello\r\n^FS^XZ",
      allByteValues(3) + noise,  // more than one write buffer of the connection
  };
  for (bool whole : {false, true}) {
    for (const auto& data : payloads) {
      // Counted before sending; a job that arrived before a later count would be taken for an old
      // one and waited for in vain.
      size_t before = stack_->JobCount();
      if (whole) {
        auto submitted = SystemSpooler().SubmitJob("zebra", "Wexlow", "RAW", data);
        ASSERT_TRUE(submitted.has_value()) << submitted.error().message;
      } else {
        printJob("zebra", data);
      }
      auto jobs = stack_->WaitForJobs(before, 1);
      ASSERT_EQ(jobs.size(), 1u) << "payload of " << data.size() << " bytes, whole " << whole;
      // Compared with == inside EXPECT_TRUE so that a mismatch reports the sizes instead of
      // dumping up to 300 KB of binary data.
      EXPECT_TRUE(jobs[0] == data) << "payload of " << data.size() << " bytes arrived as "
                                   << jobs[0].size() << " different bytes, whole " << whole;
    }
  }
}

TEST_F(CupsSpoolerTest, WholeJobsGetRisingIdsAndArriveOnceInOrder) {
  size_t before = stack_->JobCount();
  std::vector<std::string> sent;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; ++i) {
    // The number in each label makes the jobs distinct, so a swapped or repeated one shows in the
    // comparison below.
    sent.push_back("^XA^FDwhole " + std::to_string(i) + "^FS^XZ");
    // One queue, so the arrival order is the submission order.
    auto submitted =
        SystemSpooler().SubmitJob("Mid_9", "Wexlow", i % 2 == 0 ? "RAW" : "raw", sent.back());
    ASSERT_TRUE(submitted.has_value()) << submitted.error().message;
    ids.push_back(*submitted);
  }
  EXPECT_GT(ids[0], 0u);
  // Ids must only rise; gaps between them are accepted.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
  // Waiting for idle first gives a duplicate time to arrive, so the count at the end would include
  // it.
  ASSERT_TRUE(stack_->WaitUntilIdle());
  EXPECT_EQ(stack_->WaitForJobs(before, sent.size()), sent);
  EXPECT_EQ(stack_->JobCount(), before + sent.size());
}

TEST_F(CupsSpoolerTest, WholeJobRefusalsNameTheirStepAndPrintNothing) {
  // One refused submission: step is the stage SubmitJob must blame, Open for a bad printer name
  // and StartDocument for a bad datatype.
  struct Case {
    std::string printer;
    std::string datatype;
    std::string step;
    std::string message;  // a part of it
  };
  // The explicit lengths 7 and 4 keep the embedded NULs. Without them the strings would end early
  // as "zebra" and "RAW", both valid, and the job would print.
  const Case cases[] = {
      {"no_such_printer", "RAW", "Open", "does not exist"},
      {"zebra/wide", "RAW", "Open", "does not exist"},
      // Names the scheduler refuses to look up at all.
      {"..", "RAW", "Open", "Forbidden"},
      {"zebra/../zebra", "RAW", "Open", "Forbidden"},
      {std::string("zebra\0x", 7), "RAW", "Open", "invalid argument"},
      {"zebra", "TEXT", "StartDocument", "The specified datatype is invalid."},
      {"zebra", std::string("RAW\0", 4), "StartDocument", "invalid argument"},
  };
  // Taken ahead of the refusals, so a refused job that printed anyway would be among the arrivals
  // checked at the end.
  size_t before = stack_->JobCount();
  for (const auto& c : cases) {
    auto submitted = SystemSpooler().SubmitJob(c.printer, "Wexlow", c.datatype, "^XA^XZ");
    ASSERT_FALSE(submitted.has_value()) << c.printer << " " << c.datatype;
    EXPECT_EQ(submitted.error().step, c.step) << c.printer << " " << c.datatype;
    EXPECT_THAT(submitted.error().message, HasSubstr(c.message)) << c.printer;
  }
  // Refused with the scheduler's own text, the same as a look-up gives.
  auto opened = SystemSpooler().Open("no_such_printer");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(SystemSpooler().SubmitJob("no_such_printer", "Wexlow", "RAW", "x").error().message,
            opened.error().message);
  // The connection stays usable after a refusal.
  auto submitted = SystemSpooler().SubmitJob("zebra", "Wexlow", "RAW", "after refusals");
  ASSERT_TRUE(submitted.has_value()) << submitted.error().message;
  ASSERT_TRUE(stack_->WaitUntilIdle());
  EXPECT_THAT(stack_->WaitForJobs(before, 1), ElementsAre("after refusals"));
}

TEST_F(CupsSpoolerTest, KeptConnectionOutlivesASchedulerRestartAndPrintsOnce) {
  auto submit = [](const std::string& data) {
    return SystemSpooler().SubmitJob("alpha", "Wexlow", "RAW", data);
  };
  size_t before = stack_->JobCount();
  ASSERT_TRUE(submit("before the restart").has_value());  // this thread's connection is kept
  ASSERT_TRUE(stack_->WaitUntilIdle());

  stack_->StopScheduler();
  stack_->StartScheduler();
  auto after = submit("after the restart");
  ASSERT_TRUE(after.has_value()) << after.error().message;
  // Printed before the scheduler goes again: CUPS prints a job its own stop cut short once
  // more when it comes back, which is not the spooler's doing.
  ASSERT_TRUE(stack_->WaitUntilIdle());
  EXPECT_THAT(stack_->WaitForJobs(before, 2),
              ElementsAre("before the restart", "after the restart"));

  // While the scheduler is away every job fails, naming it; the next one after it is back prints.
  stack_->StopScheduler();
  auto down = submit("while down");
  // Started again before the result of the failed job is asserted, so a failing assertion does not
  // leave later tests without a scheduler.
  stack_->StartScheduler();
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().step, "Open");
  EXPECT_THAT(down.error().message, HasSubstr("print scheduler"));
  auto back = submit("back again");
  ASSERT_TRUE(back.has_value()) << back.error().message;

  ASSERT_TRUE(stack_->WaitUntilIdle());
  EXPECT_THAT(stack_->WaitForJobs(before, 3),
              ElementsAre("before the restart", "after the restart", "back again"));
  // The wait shows that the three jobs came; the total shows that no fourth did.
  EXPECT_EQ(stack_->JobCount(), before + 3) << "a job printed twice";
}

TEST_F(CupsSpoolerTest, UnknownPrinterFailsOpenWithCupsMessage) {
  auto opened = SystemSpooler().Open("no_such_printer");
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message, HasSubstr("does not exist"));
}

TEST_F(CupsSpoolerTest, NameWithNulIsAnInvalidArgument) {
  auto opened = SystemSpooler().Open(std::string_view("zebra\0x", 7));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "invalid argument");
}

TEST_F(CupsSpoolerTest, ConcurrentJobsEachArriveExactlyOnce) {
  constexpr int kThreads = 6;
  constexpr int kJobsPerThread = 4;
  size_t before = stack_->JobCount();
  std::vector<std::string> sent;
  for (int t = 0; t < kThreads; ++t)
    for (int j = 0; j < kJobsPerThread; ++j)
      sent.push_back("job " + std::to_string(t) + "/" + std::to_string(j) + "\n" +
                     allByteValues(1 + j));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. sent is shared by
    // reference and stays unmodified until all are joined.
    threads.emplace_back([&, t] {
      const char* printer = t % 2 == 0 ? "zebra" : "alpha";
      for (int j = 0; j < kJobsPerThread; ++j) {
        // Jobs lie in sent thread by thread: thread 2, job 3 takes index 2 * 4 + 3 = 11, which is
        // "job 2/3".
        const std::string& data = sent[t * kJobsPerThread + j];
        // Threads 0 and 3 print step by step, one on each queue; 1, 2, 4 and 5 submit whole jobs,
        // so both ways mix on both queues.
        if (t % 3 == 0) {
          printJob(printer, data);
        } else {  // whole jobs, each thread on a connection of its own
          auto submitted = SystemSpooler().SubmitJob(printer, "Wexlow", "RAW", data);
          EXPECT_TRUE(submitted.has_value()) << submitted.error().message;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  auto arrived = stack_->WaitForJobs(before, sent.size());
  ASSERT_EQ(arrived.size(), sent.size());
  ASSERT_TRUE(stack_->WaitUntilIdle());
  EXPECT_EQ(stack_->JobCount(), before + sent.size()) << "a job arrived twice";
  // Arrival order across threads is arbitrary, so both lists are sorted. Equal sorted lists also
  // rule out one job lost while another came twice.
  std::sort(sent.begin(), sent.end());
  std::sort(arrived.begin(), arrived.end());
  EXPECT_TRUE(arrived == sent);
}

TEST_F(CupsSpoolerTest, DocumentNotEndedIsWithdrawnAtClose) {
  size_t before = stack_->JobCount();
  auto opened = SystemSpooler().Open("zebra");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  Printer& p = **opened;
  ASSERT_TRUE(p.StartDocument("Wexlow", "RAW").has_value());
  std::string half = "^XA^FO50,50^FDhalf a la";
  ASSERT_TRUE(p.Write(reinterpret_cast<const uint8_t*>(half.data()), half.size()).has_value());
  // Close without EndDocument succeeds, yet must drop the bytes already written instead of
  // printing half a label.
  ASSERT_TRUE(p.Close().has_value());
  ASSERT_TRUE(stack_->WaitUntilIdle());
  EXPECT_EQ(stack_->JobCount(), before);
}

TEST_F(CupsSpoolerTest, MisuseIsAnErrorNotACrash) {
  auto opened = SystemSpooler().Open("zebra");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  Printer& p = **opened;
  const uint8_t byte = 'x';
  EXPECT_FALSE(p.Write(&byte, 1).has_value()) << "write before a document";
  EXPECT_FALSE(p.EndDocument().has_value()) << "end before a document";
  auto text = p.StartDocument("Wexlow", "TEXT");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "The specified datatype is invalid.");
  // The refused datatype leaves the printer open, so this first Close still succeeds.
  ASSERT_TRUE(p.Close().has_value());
  // The braced list runs the calls from left to right on the closed printer, and a second Close is
  // an error too. Write is checked separately below because its result carries a byte count and so
  // has another type.
  for (auto result :
       {p.StartDocument("Wexlow", "RAW"), p.StartPage(), p.EndPage(), p.EndDocument(), p.Close()}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "The handle is invalid.");
  }
  EXPECT_FALSE(p.Write(&byte, 1).has_value());
}

TEST_F(CupsSpoolerTest, SchedulerDownFailsEveryCallThenRecovers) {
  // A printer opened before the scheduler stops fails its later calls with a message.
  auto early = SystemSpooler().Open("zebra");
  ASSERT_TRUE(early.has_value()) << early.error().message;
  stack_->StopScheduler();

  auto names = SystemSpooler().ReadNames();
  ASSERT_FALSE(names.has_value());
  EXPECT_THAT(names.error().message, HasSubstr("print scheduler"));
  auto opened = SystemSpooler().Open("zebra");
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message, HasSubstr("print scheduler"));
  auto started = (*early)->StartDocument("Wexlow", "RAW");
  ASSERT_FALSE(started.has_value());
  EXPECT_FALSE(started.error().message.empty());
  const uint8_t byte = 'x';
  EXPECT_FALSE((*early)->Write(&byte, 1).has_value());
  // Close succeeds even with the scheduler away, so a caller can give the printer up after
  // failures.
  EXPECT_TRUE((*early)->Close().has_value());

  stack_->StartScheduler();
  // Runs on the same thread whose calls just failed, so recovery needs neither a new thread nor a
  // new process.
  names = SystemSpooler().ReadNames();
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_THAT(*names, ElementsAre("alpha", "Mid_9", "zebra"));
  size_t before = stack_->JobCount();
  printJob("zebra", "after the restart");
  EXPECT_THAT(stack_->WaitForJobs(before, 1), ElementsAre("after the restart"));
}

TEST_F(CupsSpoolerTest, SchedulerStoppingMidJobIsAnError) {
  auto opened = SystemSpooler().Open("alpha");
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  Printer& p = **opened;
  ASSERT_TRUE(p.StartDocument("Wexlow", "RAW").has_value());
  std::string data = allByteValues(4);
  ASSERT_TRUE(p.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()).has_value());
  stack_->StopScheduler();
  // Enough data to run into the closed connection, then the document cannot be finished.
  std::string more(1 << 20, 'z');
  (void)p.Write(reinterpret_cast<const uint8_t*>(more.data()), more.size());
  // The result of the large write is ignored because it may go either way; ending the document is
  // the step that must report the loss.
  auto ended = p.EndDocument();
  EXPECT_FALSE(ended.has_value());
  EXPECT_TRUE(p.Close().has_value());
  stack_->StartScheduler();

  size_t before = stack_->JobCount();
  printJob("alpha", "next job");
  auto jobs = stack_->WaitForJobs(before, 1);
  ASSERT_FALSE(jobs.empty());
  // Only the last arrival is compared, since the interrupted job may also reach the sink once the
  // scheduler is back.
  EXPECT_EQ(jobs.back(), "next job");
}

}  // namespace
}  // namespace printer
