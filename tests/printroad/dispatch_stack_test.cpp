// Print dispatch end to end: the system spooler (CUPS) and Ghostscript, checked at the sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "ghostscript/ghostscript.h"
#include "logging/logger.h"
#include "printroad/dispatch.h"
#include "support/gfa_decode.h"
#include "support/log_capture.h"
#include "support/printer_stack.h"
#include "support/test_pdf.h"

namespace printroad {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;
using testsupport::PrinterStack;

using testsupport::LogCapture;

class DispatchStackTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { stack_ = &PrinterStack::Shared({"dock1", "dock2"}); }
  static PrinterStack* stack_;
  LogCapture log_;
};

PrinterStack* DispatchStackTest::stack_ = nullptr;

TEST_F(DispatchStackTest, ListsTheInstalledPrinters) {
  EXPECT_THAT(GetAvailablePrinterNames(), ElementsAre("dock1", "dock2"));
  EXPECT_THAT(GetAvailablePrinters(), ElementsAre(Printer("dock1"), Printer("dock2")));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(DispatchStackTest, RawLabelArrivesUnchanged) {
  const char bytes[] = "^XA^FO50,50^A0N,50,50^FDParcel\0\xFF^FS^XZ\r\n";
  std::string label(bytes, sizeof bytes - 1);
  size_t before = stack_->JobCount();
  (void)Printer("dock2").PrintRaw(label);
  EXPECT_THAT(stack_->WaitForJobs(before, 1), ElementsAre(label));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(DispatchStackTest, UnknownPrinterIsLoggedOnceAndNothingPrints) {
  size_t before = stack_->JobCount();
  (void)Printer("dock9").PrintRaw("^XA^XZ");
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The same line as when the printer is looked up first: the scheduler's own message.
  auto opened = printer::SystemSpooler().Open("dock9");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(lines[0], "Open printer, \"dock9\" failed: " + opened.error().message);
  EXPECT_THAT(lines[0], testing::HasSubstr("does not exist"));
  EXPECT_TRUE(stack_->WaitUntilIdle());
  EXPECT_EQ(stack_->JobCount(), before);
}

TEST_F(DispatchStackTest, DocumentArrivesAsOneJobOfZplLabels) {
  if (!ghostscript::RunProcess({"gs", "--version"})) GTEST_SKIP() << "gs is not installed";
  size_t before = stack_->JobCount();
  // Two 4 x 6 inch pages: a one-inch black square at the top left, then a blank page.
  (void)Printer("dock1").Print(test_pdf::MakePDF(288, 432, {{{0, 360, 72, 72}}, {}}));
  auto jobs = stack_->WaitForJobs(before, 1);
  ASSERT_EQ(jobs.size(), 1u);
  auto labels = gfa::ParseLabels(jobs[0]);
  ASSERT_TRUE(labels) << labels.error();
  ASSERT_EQ(labels->size(), 2u);
  const auto& square = (*labels)[0].graphic;
  ASSERT_EQ(square.height, 1218);
  EXPECT_TRUE(square.Black(0, 0));
  EXPECT_TRUE(square.Black(201, 201));
  EXPECT_FALSE(square.Black(204, 0));
  EXPECT_FALSE(square.Black(0, 204));
  EXPECT_EQ((*labels)[1].graphic.rows, std::vector<uint8_t>(102 * 1218, 0));
  EXPECT_EQ(log_.Lines().size(), 1u);  // the command line only
  EXPECT_TRUE(stack_->WaitUntilIdle());
  EXPECT_EQ(stack_->JobCount(), before + 1);
}

}  // namespace
}  // namespace printroad
