// The ~HS reply reader, the socket device of a spooler's URI and the concurrent query.
#include "printerstatus/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/fake_tcp.h"

namespace {

using printerstatus::Device;
using printerstatus::HostStatus;
using ::testing::HasSubstr;

// A reply as a printer frames it: each string between STX and ETX, followed by CR LF.
std::string reply(const std::string& first, const std::string& second,
                  const std::string& third = "1234,0") {
  return "\x02" + first + "\x03\r\n\x02" + second + "\x03\r\n\x02" + third + "\x03\r\n";
}

constexpr char kReadyFirst[] = "030,0,0,1218,000,0,0,0,000,0,0,0";
constexpr char kReadySecond[] = "001,0,0,0,1,2,6,0,00000000,1,000";

TEST(ParseHostStatus, ReadsEachFlagFromItsField) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    HostStatus want;
  };
  const Case cases[] = {
      {"ready", kReadyFirst, kReadySecond, {.label_length = 1218}},
      {"paper out",
       "030,1,0,1218,000,0,0,0,000,0,0,0",
       kReadySecond,
       {.paper_out = true, .label_length = 1218}},
      {"paused",
       "030,0,1,1218,000,0,0,0,000,0,0,0",
       kReadySecond,
       {.paused = true, .label_length = 1218}},
      {"formats waiting, buffer full",
       "030,0,0,0800,012,1,0,0,000,0,0,0",
       kReadySecond,
       {.buffer_full = true, .formats_in_buffer = 12, .label_length = 800}},
      {"RAM and temperature",
       "030,0,0,1218,000,0,0,0,000,1,1,1",
       kReadySecond,
       {.corrupt_ram = true,
        .under_temperature = true,
        .over_temperature = true,
        .label_length = 1218}},
      {"head open",
       kReadyFirst,
       "001,0,1,0,1,2,6,0,00000000,1,000",
       {.head_open = true, .label_length = 1218}},
      {"ribbon out",
       kReadyFirst,
       "001,0,0,1,1,2,6,0,00000000,1,000",
       {.ribbon_out = true, .label_length = 1218}},
      {"label waiting, batch remaining",
       kReadyFirst,
       "001,0,0,0,1,2,6,1,00000042,1,000",
       {.label_waiting = true, .labels_remaining = 42, .label_length = 1218}},
      {"blanks around fields",
       "030, 1 ,0,1218,000,0,0,0,000,0,0,0",
       kReadySecond,
       {.paper_out = true, .label_length = 1218}},
      {"extra fields of newer printers",
       std::string(kReadyFirst) + ",7,8",
       std::string(kReadySecond) + ",9",
       {.label_length = 1218}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = printerstatus::ParseHostStatus(reply(c.first, c.second));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.want);
  }
}

TEST(ParseHostStatus, RefusesWhatIsNotACompleteReply) {
  const std::string full = reply(kReadyFirst, kReadySecond);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"two strings only", full.substr(0, full.rfind('\x02'))},
      {"third string not closed", full.substr(0, full.size() - 3)},
      {"first string short", reply("030,0,0,1218,000,0,0,0,000,0,0", kReadySecond)},
      {"second string short", reply(kReadyFirst, "001,0,0,0,1,2,6,0,00000000,1")},
      {"a flag that is no number", reply("030,x,0,1218,000,0,0,0,000,0,0,0", kReadySecond)},
      {"an empty count", reply(kReadyFirst, "001,0,0,0,1,2,6,0,,1,000")},
      {"a negative count", reply(kReadyFirst, "001,0,0,0,1,2,6,0,-1,1,000")},
      {"no framing", "030,1,0,1218,000,0,0,0,000,0,0,0\r\n001,0,0,0,1,2,6,0,0,1,000\r\n1,0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printerstatus::ParseHostStatus(c.text), std::nullopt);
  }
  EXPECT_FALSE(printerstatus::IsCompleteReply(full.substr(0, full.size() - 3)));
  EXPECT_TRUE(printerstatus::IsCompleteReply(full));
}

TEST(ParseHostStatus, SkipsNoiseBeforeTheReply) {
  auto parsed = printerstatus::ParseHostStatus(
      "\r\nxx" + reply("030,1,0,1218,000,0,0,0,000,0,0,0", "001,0,1,0,1,2,6,0,00000000,1,000"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->paper_out);
  EXPECT_TRUE(parsed->head_open);
}

TEST(SocketDevice, TakesOnlyRawTcpDevices) {
  struct Case {
    const char* uri;
    std::optional<Device> want;
  };
  const Case cases[] = {
      {"socket://10.0.0.5:9100", Device{"10.0.0.5", 9100}},
      {"socket://10.0.0.5", Device{"10.0.0.5", 9100}},
      {"socket://zebra-1.example:6101/?waiteof=false", Device{"zebra-1.example", 6101}},
      {"SOCKET://10.0.0.5:9100", Device{"10.0.0.5", 9100}},
      {"socket://[fe80::1]:9101", Device{"fe80::1", 9101}},
      {"socket://[::1]", Device{"::1", 9100}},
      {"socket://user:secret@10.0.0.5:9100", Device{"10.0.0.5", 9100}},
      {"usb://Zebra/ZD420?serial=1", std::nullopt},
      {"ipp://10.0.0.5/ipp/print", std::nullopt},
      {"file:///dev/null", std::nullopt},
      {"socket:10.0.0.5", std::nullopt},
      {"", std::nullopt},
      {"socket://", std::nullopt},
      {"socket://:9100", std::nullopt},
      {"socket://10.0.0.5:0", std::nullopt},
      {"socket://10.0.0.5:65536", std::nullopt},
      {"socket://10.0.0.5:91x0", std::nullopt},
      {"socket://10.0.0.5:", Device{"10.0.0.5", 9100}},  // an empty port is the default
      {"socket://[::1", std::nullopt},
      {"socket://[::1]x", std::nullopt},
      {"socket://a b:9100", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(printerstatus::SocketDevice(c.uri), c.want);
  }
}

TEST(WithoutCredentials, DropsTheUserPart) {
  EXPECT_EQ(printerstatus::WithoutCredentials("socket://user:pw@10.0.0.5:9100"),
            "socket://10.0.0.5:9100");
  EXPECT_EQ(printerstatus::WithoutCredentials("ipp://u@host/printers/a@b"),
            "ipp://host/printers/a@b");
  EXPECT_EQ(printerstatus::WithoutCredentials("socket://10.0.0.5:9100"), "socket://10.0.0.5:9100");
  EXPECT_EQ(printerstatus::WithoutCredentials("usb://Zebra/ZD420"), "usb://Zebra/ZD420");
}

// A device that answers ~HS like a printer with paper out.
void answerPaperOut(Poco::Net::StreamSocket& connection, int) {
  std::string query;
  char c;
  while (!query.ends_with("~HS") && connection.receiveBytes(&c, 1) == 1) query.push_back(c);
  testsupport::FakeTcpServer::Send(connection,
                                   reply("030,1,0,1218,000,0,0,0,000,0,0,0", kReadySecond));
}

TEST(QueryAll, AsksEveryDeviceAtOnceWithinTheLimit) {
  testsupport::FakeTcpServer ready(answerPaperOut);
  testsupport::FakeTcpServer ready2(answerPaperOut);
  // Takes the query and never answers: holds the connection until the query is over (or, if
  // the query waited for it, 10 s, after which it closes and the error would say so).
  std::atomic<bool> over{false};
  testsupport::FakeTcpServer silent([&over](Poco::Net::StreamSocket&, int) {
    for (int i = 0; i < 1000 && !over; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  // Answers half a reply, then closes.
  testsupport::FakeTcpServer broken([](Poco::Net::StreamSocket& connection, int) {
    (void)testsupport::FakeTcpServer::ReadLines(connection, 1);
    testsupport::FakeTcpServer::Send(connection,
                                     "\x02"
                                     "030,1,0\x03\r\n");
  });
  // A port nothing listens on: taken from a server that is gone.
  int closedPort = 0;
  {
    testsupport::FakeTcpServer gone([](Poco::Net::StreamSocket&, int) {});
    closedPort = gone.Port();
  }

  auto results = printerstatus::QueryAll({{"127.0.0.1", static_cast<uint16_t>(silent.Port())},
                                          {"127.0.0.1", static_cast<uint16_t>(ready.Port())},
                                          {"127.0.0.1", static_cast<uint16_t>(broken.Port())},
                                          {"127.0.0.1", static_cast<uint16_t>(closedPort)},
                                          {"127.0.0.1", static_cast<uint16_t>(ready2.Port())}},
                                         std::chrono::milliseconds(400));
  over = true;

  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].status, std::nullopt);
  EXPECT_EQ(results[0].error,
            "127.0.0.1:" + std::to_string(silent.Port()) + ": no reply within 400 ms");
  ASSERT_TRUE(results[1].status.has_value()) << results[1].error;
  EXPECT_TRUE(results[1].status->paper_out);
  EXPECT_EQ(results[2].status, std::nullopt);
  EXPECT_THAT(results[2].error, HasSubstr("closed the connection"));
  EXPECT_EQ(results[3].status, std::nullopt);
  EXPECT_THAT(results[3].error, HasSubstr("127.0.0.1:" + std::to_string(closedPort)));
  ASSERT_TRUE(results[4].status.has_value()) << results[4].error;
}

}  // namespace
