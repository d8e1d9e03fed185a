// Packing slips: reading the order JSON and the slip's exact ZPL text.
#include "zpl/packlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/zpl_reader.h"
#include "zpl/field_text.h"

namespace {

// Reads a whole data file in binary mode, so that line feeds are not translated on platforms that
// do so. A file that cannot be opened gives an empty string and no error here, so a wrong name
// shows up only as a failed check in the caller.
std::string readFile(const std::string& name) {
  // The path starts at the source directory given by the build, so the tests do not depend on the
  // working directory they are run from.
  std::ifstream in(std::string(PRINTSERVER_TEST_SOURCE_DIR) + "/tests/zpl/data/packlist/" + name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at each line feed and keeps empty pieces: "a\n\nb" gives {"a", "", "b"}. N line feeds
// give N + 1 entries, so text that ends in a line feed has an empty last entry, and empty text has
// one empty entry. The line counts checked below depend on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    // For the last piece `end` is npos, and npos - start is still far longer than the text, so
    // substr stops at the end. After a final line feed, `start` equals the text's size, which
    // substr accepts and answers with an empty piece.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// True when `run` occurs as consecutive whole lines of `all`.
bool hasRun(const std::vector<std::string>& all, const std::vector<std::string>& run) {
  if (run.size() > all.size()) return false;
  // The bound is written as a sum because all.size() - run.size() is unsigned and would wrap for a
  // run longer than the text.
  for (size_t i = 0; i + run.size() <= all.size(); ++i) {
    if (std::equal(run.begin(), run.end(), all.begin() + static_cast<ptrdiff_t>(i))) return true;
  }
  return false;
}

// Parses JSON that the test expects to be good. A failure is recorded but does not stop the test,
// and the slip is returned with whatever was filled. Cases that expect an error call
// zpl::ReadPackList themselves.
zpl::PackList read(std::string_view json) {
  zpl::PackList p;
  auto ok = zpl::ReadPackList(json, p);
  // error() may be asked for only when the result holds no value, hence the condition inside the
  // message.
  EXPECT_TRUE(ok) << json << "\n" << (ok ? "" : ok.error());
  return p;
}

// Compares whole slips byte for byte with stored text, so a changed space, line feed or charset
// command fails here even if the narrower tests below still pass.
TEST(PackList, SlipsMatchTheirGoldenFiles) {
  struct Case {
    std::string json, golden;
  } cases[] = {
      {readFile("worked_example.json"), "worked_example.zpl"},
      // Every field empty or zero: what a body that cannot be read prints.
      {"{}", "empty.zpl"},
      // Accented names and places, a SKU with 2-, 3- and 4-byte characters, descriptions cut
      // next to a 2-byte character, one of 26 characters in 31 bytes, escapes beside
      // multi-byte characters: sent as UTF-8.
      {readFile("utf8.json"), "utf8.zpl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string golden = readFile(c.golden);
    // A missing golden file reads as an empty string. Stopping here reports that directly instead
    // of as a difference over the whole slip.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(read(c.json).Generate(), golden);
  }
  // A slip that was never filled must print the same as one read from "{}", so the defaults of the
  // struct and of the reader have to agree.
  EXPECT_EQ(zpl::PackList().Generate(), readFile("empty.zpl"));

  zpl::PackList worked = read(readFile("worked_example.json"));
  // The totals start at 600 plus 30 for each printed item row, where a description of more than 26
  // characters takes two rows. Here two items, one of them wrapped, make 3 rows: 600 + 3 * 30 =
  // 690. In the UTF-8 slip two wrapped items and one single row make 5 rows: 600 + 5 * 30 = 750.
  EXPECT_EQ(worked.GetTotalStartingPosition(), 690);
  EXPECT_DOUBLE_EQ(worked.Subtotal(), 25.0);
  EXPECT_DOUBLE_EQ(worked.Total(), 29.5);
  // Two descriptions of more than 26 characters, one of 26 characters in 31 bytes.
  EXPECT_EQ(read(readFile("utf8.json")).GetTotalStartingPosition(), 750);
}

// Builds the five expected total rows from y = `t` downwards, 30 dots apart: t = 600 puts "Total:"
// at 720. There is no line feed at the end, so a caller can append the lines that follow. The
// amounts are passed as finished text, which keeps the expectation independent of zpl::Currency.
std::string totals(int t, const std::string& sub, const std::string& ship, const std::string& tax,
                   const std::string& disc, const std::string& total) {
  // One row is two slip lines: the label at x 400 and the amount at x 680, in a field block 100
  // dots wide and aligned right (^FB100,,,R).
  auto line = [](int y, const std::string& label, const std::string& amount) {
    return "^FO400," + std::to_string(y) + "^AdN,0,0^FWN^FH^FD" + label + "^FS\n^FO680," +
           std::to_string(y) + "^AdN,0,0^FWN^FH^FB100,,,R,^FD" + amount + "^FS";
  };
  return line(t, "Sub Total:", sub) + "\n" + line(t + 30, "Shipping:", ship) + "\n" +
         line(t + 60, "Tax:", tax) + "\n" + line(t + 90, "Discounts:", disc) + "\n" +
         line(t + 120, "Total:", total);
}

// A plain left-aligned field as the slip writes it. The text goes in unescaped, so an expected
// text holding ^, ~ or _ has to be given already escaped.
std::string field(int x, int y, const std::string& text) {
  return "^FO" + std::to_string(x) + "," + std::to_string(y) + "^AdN,0,0^FWN^FH^FD" + text + "^FS";
}
// Like field(), but for the money columns: a block 100 dots wide, aligned right, so that amounts
// of different lengths end at the same place.
std::string right(int x, int y, const std::string& text) {
  return "^FO" + std::to_string(x) + "," + std::to_string(y) + "^AdN,0,0^FWN^FH^FB100,,,R,^FD" +
         text + "^FS";
}
// Turns text of several lines, such as the result of totals(), into the list of lines that
// Case::runs holds. In the table it can be mixed with runs written out line by line.
std::vector<std::string> run(const std::string& text) { return lines(text); }

// Each case reads a JSON body and checks runs of whole consecutive lines, so both the text and its
// place next to its neighbours are fixed. Items start at y 510 and each printed row adds 30: a
// wrapped first item fills 510 and 540, the next item starts at 570, and the totals follow at 600
// + 3 * 30 = 690.
TEST(PackList, EdgeCasesOfTheSlip) {
  // The rule above the items serves as an anchor. With no items the item block is an empty text
  // that still takes its line, which is why the first case expects an empty line between this rule
  // and the totals.
  const std::string itemRule = "^FO12,450^GB777,2,2^FS";
  const std::string powered = "^FO250,1150^AdN,0,0^FWN^FH^FDPowered by Wexlow^FS";
  // The subtotal adds the exact amounts, not the printed ones. In the currency case the prices
  // print as 0.12, 0.38, 1.00 and 0.01, together 1.51, yet the subtotal is 0.125 + 0.375 + 1.005 +
  // 0.015 = $1.52. Custom fields climb from y 215 in steps of 30, so the ninth stands at 215 - 8 *
  // 30 = -25.
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::vector<std::string>> runs;  // each must appear as consecutive lines
    std::vector<std::string> absent;             // substrings that must not appear
  } cases[] = {
      {"no items: empty line 28, totals at 600, total = shipping + tax - discounts",
       R"({"shipping_cost": 7.5, "tax": 2, "discounts": 5})",
       {run(itemRule + "\n\n" + totals(600, "$0.00", "$7.50", "$2.00", "$5.00", "$4.50"))},
       {"^FO32,510"}},
      {"no custom fields: empty line 12",
       R"({})",
       {{field(140, 329, ""), "", field(450, 245, "Order #")}},
       {"^FO450,215"}},
      {"26-byte description takes one line",
       R"({"items": [{"Sku": "S", "Desc": "abcdefghijklmnopqrstuvwxyz", "Price": 1, "Qty": 1}]})",
       {{itemRule, field(32, 510, "S"), field(140, 510, "abcdefghijklmnopqrstuvwxyz"),
         right(480, 510, "$1.00"), field(620, 510, "1"), right(670, 510, "$1.00"), ""},
        run(totals(630, "$1.00", "$0.00", "$0.00", "$0.00", "$1.00"))},
       {"^FO140,540"}},
      {"27-byte description: the second line holds the 27th byte",
       R"({"items": [{"Desc": "abcdefghijklmnopqrstuvwxyzZ"}, {"Desc": "next"}]})",
       {{field(140, 510, "abcdefghijklmnopqrstuvwxyz")},
        {right(670, 510, "$0.00"), field(140, 540, "Z"), field(32, 570, "")},
        {field(140, 570, "next"), right(480, 570, "$0.00")},
        run(totals(690, "$0.00", "$0.00", "$0.00", "$0.00", "$0.00"))},
       {}},
      {"7-byte Sku prints whole, 8-byte Sku its first 7",
       R"({"items": [{"Sku": "ABCDEFG"}, {"Sku": "12345678"}]})",
       {{field(32, 510, "ABCDEFG")}, {field(32, 540, "1234567")}},
       {"12345678"}},
      {"order block: dates and user cut at 19 bytes, order number never",
       R"({"order_number": "ORDER-0123456789-0123456789-0123456789", "date": "2018-04-20 10:15:00 -0700",
           "user": "a.very.long.user.name@example.com", "ship_date": "2018-04-21 09:00:00 +0000"})",
       {{field(450, 245, "Order #"), field(570, 245, "ORDER-0123456789-0123456789-0123456789"),
         field(450, 275, "Date"), field(570, 275, "2018-04-20 10:15:00"), field(450, 305, "User"),
         field(570, 305, "a.very.long.user.na"), field(450, 335, "Ship Date"),
         field(570, 335, "2018-04-21 09:00:00")}},
       {"-0700", "+0000"}},
      {"recipient cut (name and street 24, city 22, state 2), Addr2 left out; sender never cut",
       R"({"to_address": {"Name": "Alexandria Montgomery-Smythe", "Addr1": "1234 Northwest Boulevard Apt 5",
                          "Addr2": "SECOND LINE", "City": "Rancho Santa Margarita West", "State": "Illinois",
                          "Postcode": "60601-1234"},
           "shipper_address": {"Name": "Wide World Importers International", "Addr1": "1 Very Long Street Name That Goes On",
                               "Addr2": "Building 42, Floor 7, Suite 1234", "City": "San Francisco Bay Area",
                               "State": "California", "Postcode": "94105-0000"}})",
       {{"^FO32,91^AdN,13,13^FWN^FH^FDWide World Importers International^FS",
         field(32, 119, "1 Very Long Street Name That Goes On"),
         field(32, 137, "Building 42, Floor 7, Suite 1234"),
         field(32, 155, "San Francisco Bay Area California 94105-0000"), field(32, 245, "Ship To:"),
         field(140, 245, "Alexandria Montgomery-Sm"), field(140, 275, "1234 Northwest Boulevard"),
         field(140, 301, "Rancho Santa Margarita, Il"), field(140, 329, "60601-1234")}},
       {"SECOND LINE"}},
      {"quantities print rounded half to even, amounts use the exact quantity",
       R"({"items": [{"Price": 2, "Qty": 2.5}, {"Price": 2, "Qty": 3.5}, {"Price": 1, "Qty": 0.5},
                     {"Price": 1, "Qty": 1.5}, {"Price": 1, "Qty": -0.5}]})",
       {{field(620, 510, "2"), right(670, 510, "$5.00")},
        {field(620, 540, "4"), right(670, 540, "$7.00")},
        {field(620, 570, "0"), right(670, 570, "$0.50")},
        {field(620, 600, "2"), right(670, 600, "$1.50")},
        {field(620, 630, "-0"), right(670, 630, "$-0.50")}},
       {}},
      {"currency: exact binary halves to even, negatives as $-; a negative discount raises the "
       "total",
       R"({"items": [{"Price": 0.125, "Qty": 1}, {"Price": 0.375, "Qty": 1}, {"Price": 1.005, "Qty": 1},
                     {"Price": 0.015, "Qty": 1}],
           "discounts": -5})",
       {{right(480, 510, "$0.12")},
        {right(480, 540, "$0.38")},
        // 1.005 is stored as 1.00499999999999989..., 0.015 as 0.01499999999999999944...
        {right(480, 570, "$1.00")},
        {right(480, 600, "$0.01")},
        run(totals(720, "$1.52", "$0.00", "$0.00", "$-5.00", "$6.52"))},
       {}},
      {"nine custom fields stack upwards, the ninth at y -25",
       R"({"custom_fields": [{"key": "k1", "value": "v1"}, {"key": "k2", "value": "v2"},
           {"key": "k3", "value": "v3"}, {"key": "k4", "value": "v4"}, {"key": "k5", "value": "v5"},
           {"key": "k6", "value": "v6"}, {"key": "k7", "value": "v7"}, {"key": "k8", "value": "v8"},
           {"key": "k9", "value": "v9"}]})",
       {{field(140, 329, ""),
         field(450, 215, "k1") + field(570, 215, "v1") + field(450, 185, "k2") +
             field(570, 185, "v2") + field(450, 155, "k3") + field(570, 155, "v3") +
             field(450, 125, "k4") + field(570, 125, "v4") + field(450, 95, "k5") +
             field(570, 95, "v5") + field(450, 65, "k6") + field(570, 65, "v6") +
             field(450, 35, "k7") + field(570, 35, "v7") + field(450, 5, "k8") +
             field(570, 5, "v8") + field(450, -25, "k9") + field(570, -25, "v9"),
         field(450, 245, "Order #")}},
       {}},
      {"whitelabel true leaves line 39 empty",
       R"({"whitelabel": true})",
       {{right(680, 720, "$0.00"), "", "^PQ1", "^XZ"}},
       {"Powered by"}},
      {"whitelabel false prints the Powered by line",
       R"({"whitelabel": false})",
       {{right(680, 720, "$0.00"), powered, "^PQ1", "^XZ"}},
       {}},
      {"whitelabel absent prints the Powered by line",
       R"({})",
       {{right(680, 720, "$0.00"), powered, "^PQ1", "^XZ"}},
       {}},
      {"keys in any letter case fill the same fields",
       R"({"ORDER_NUMBER": "A1", "Ship_Date": "2020-01-01", "WHITELABEL": true, "Shipping_Cost": 1,
           "TO_ADDRESS": {"name": "Ann", "CITY": "Oslo", "state": "NO"},
           "Items": [{"SKU": "s1", "desc": "d1", "PRICE": 2, "qty": 3}],
           "Custom_Fields": [{"KEY": "K", "Value": "V"}]})",
       {{field(570, 245, "A1")},
        {field(570, 335, "2020-01-01")},
        {field(140, 245, "Ann")},
        {field(140, 301, "Oslo, NO")},
        {field(32, 510, "s1"), field(140, 510, "d1"), right(480, 510, "$2.00"),
         field(620, 510, "3"), right(670, 510, "$6.00")},
        {field(140, 329, ""), field(450, 215, "K") + field(570, 215, "V")},
        run(totals(630, "$6.00", "$1.00", "$0.00", "$0.00", "$7.00") + "\n\n^PQ1")},
       {"Powered by"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zpl::PackList p = read(c.json);
    std::string slip = p.Generate();
    auto all = lines(slip);
    // Every slip keeps its frame: 41 template lines plus the item lines, and no line feed at
    // the end.
    size_t itemLines = 0;
    // An item prints five lines: SKU, description, price, quantity and amount. A wrapped
    // description adds a sixth. size() counts bytes while the slip counts characters; the two
    // agree because the descriptions in this table are plain ASCII.
    for (const auto& item : p.Items) itemLines += item.Desc.size() > 26 ? 6 : 5;
    // With items, their text ends in a line feed and the template adds its own, so an empty line
    // remains after the last item. That line is among the 41, which is why the sum also holds for
    // a slip without items.
    EXPECT_EQ(all.size(), 41 + itemLines);
    EXPECT_EQ(all.front(), "^XA^CF,0,0,0^PR12^MD30^PW800^POI^CI13^LH0,20");
    // Because lines() returns an empty last entry after a final line feed, this also proves that
    // the slip ends right after ^XZ.
    EXPECT_EQ(all.back(), "^XZ");
    for (const auto& r : c.runs) {
      EXPECT_TRUE(hasRun(all, r)) << "missing:\n"
                                  << ::testing::PrintToString(r) << "\nin:\n"
                                  << slip;
    }
    for (const auto& a : c.absent) {
      // Searches the whole slip rather than single lines, so a text that was cut or left out may
      // not turn up anywhere, not even inside another field.
      EXPECT_EQ(slip.find(a), std::string::npos) << a << "\nin:\n" << slip;
    }
  }
}

// Checks the custom field text and the item text alone and then inside the slip. They differ in
// shape: the custom fields are one line without a line feed, while each item line ends in one.
TEST(PackList, PartsOfTheSlipOnTheirOwn) {
  zpl::PackList p = read(readFile("worked_example.json"));
  // Key and value share a y. The second pair stands 30 dots above the first (215, then 185),
  // though it comes later in the text.
  EXPECT_EQ(p.GenerateCustomFields(),
            "^FO450,215^AdN,0,0^FWN^FH^FDPO^FS^FO570,215^AdN,0,0^FWN^FH^FD7781^FS"
            "^FO450,185^AdN,0,0^FWN^FH^FDDept^FS^FO570,185^AdN,0,0^FWN^FH^FDEast^FS");
  std::string items = p.GenerateItems();
  EXPECT_EQ(lines(items).size(), 12u);  // 11 lines, each ended by a line feed
  EXPECT_TRUE(items.starts_with("^FO32,510^AdN,0,0^FWN^FH^FDABC-123^FS\n"));
  // The rest of a wrapped description comes last, after the item's amount, and one row lower: the
  // second item stands at 540, so its rest stands at 570.
  EXPECT_TRUE(items.ends_with("^FO140,570^AdN,0,0^FWN^FH^FDduty rubber^FS\n"));
  // The slip embeds them as its lines 12 and 28.
  std::string slip = p.Generate();
  EXPECT_NE(slip.find("^FD^FS\n" + p.GenerateCustomFields() + "\n^FO450,245"), std::string::npos);
  // `items` already ends in a line feed, so the one added here makes the empty line between the
  // last item and the first total.
  EXPECT_NE(slip.find("^FO12,450^GB777,2,2^FS\n" + items + "\n^FO400,690"), std::string::npos);

  zpl::PackList empty;
  // With nothing to print, not even a line feed may come back, or the slip would gain a line.
  EXPECT_EQ(empty.GenerateItems(), "");
  EXPECT_EQ(empty.GenerateCustomFields(), "");
  EXPECT_EQ(empty.GetTotalStartingPosition(), 600);
}

// Fixes the order of the additions: subtotal, plus shipping, plus tax, minus discounts. Doubles
// are not associative, so a regrouping that looks harmless can change a printed amount.
TEST(PackList, TotalsAddInTheirOrder) {
  zpl::PackList p;
  // The item's members are listed in the order Sku, Desc, Price, Qty. The last two are both
  // numbers, so swapping them in the struct would still compile here and quietly change what these
  // tests set.
  p.Items = {{"", "", 1, 1}};
  // At 1e16 neighbouring doubles are 2 apart, so adding 1 lands exactly halfway between two of
  // them and rounds back to the even one, 1e16.
  p.ShippingCost = 1e16;
  p.Tax = 1;
  p.Discounts = 1e16;
  // ((1 + 1e16) + 1) - 1e16 in doubles: each + 1 is lost to rounding (ties to even), so 0;
  // summed in another order the total would be 2.
  EXPECT_EQ(p.Total(), 0);
}

TEST(PackList, AmountsAndQuantitiesAgreeWithPrintfOnExactBinaryValues) {
  // printf's "%.2f" rounds the exact binary value, ties to even: an independent reference.
  std::vector<double> values = {0,
                                -0.0,
                                0.005,
                                0.015,
                                0.025,
                                0.125,
                                0.375,
                                1.005,
                                2.675,
                                -5,
                                -0.001,
                                1e15,
                                1e22,
                                123456789.125,
                                9007199254740993.0,
                                1.7976931348623157e308,
                                5e-324,
                                -1.7976931348623157e308};
  // The fixed seed repeats the same values on every run with the same library. The engine's output
  // is set by the standard but that of the distributions is not, so another standard library may
  // draw other values.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> small(-1000, 1000);
  std::uniform_int_distribution<int64_t> cents(-10'000'000, 10'000'000);
  for (int i = 0; i < 2000; ++i) values.push_back(small(rng));
  // Values a few ulps around exact ties such as x.xx5.
  for (int i = 0; i < 2000; ++i) {
    // The first value is a tie between two cents, for amounts, and the second a tie between two
    // whole numbers, for quantities. Drawing 12 for the first gives 12.5 / 100 = 0.125, an exact
    // binary tie. Most other results cannot be stored exactly and lie slightly to one side, which
    // is what decides their rounding.
    for (double tie :
         {(static_cast<double>(cents(rng)) + 0.5) / 100, static_cast<double>(cents(rng)) + 0.5}) {
      values.push_back(tie);
      // The next double above the tie must round up and, one line on, the next below must round
      // down. An implementation that scales by 100 carelessly could treat both as ties.
      values.push_back(std::nextafter(tie, 1e300));
      values.push_back(std::nextafter(tie, -1e300));
    }
  }
  // Around the end of the fast range and beyond it.
  for (double big : {0x1p60, 0x1p62, 0x1p63, 0x1p64, 4.611686018427388e16, 4.611686018427388e18}) {
    // Takes both signs and the closest double on either side of each size, so that a limit
    // compared with < instead of <= would show.
    for (double v : {big, -big, std::nextafter(big, 0.0), std::nextafter(big, 1e300)}) {
      values.push_back(v);
    }
  }
  for (double v : values) {
    // The longest result is that of the negative largest double: "$", the sign, 309 digits, the
    // point, two decimals and the terminator make 315 bytes.
    char buf[400];
    std::snprintf(buf, sizeof buf, "$%.2f", v);
    // Stops at the first difference, since one rounding mistake would otherwise be reported for a
    // great many of the values.
    ASSERT_EQ(zpl::Currency(v), buf) << v;
  }
  // Quantities print like "%.0f".
  for (double v : values) {
    // With a price of 0 the amount stays zero even for the largest quantity, and the quantity is
    // the only number of interest in the item.
    zpl::PackList p;
    p.Items = {{"", "", 0, v}};
    char buf[400];
    // The command text in front and the line feed behind are part of the search, so "2" cannot
    // match inside a longer number. They fit too: 28 bytes in front, up to 310 for the number, 4
    // behind and the terminator.
    std::snprintf(buf, sizeof buf, "^FO620,510^AdN,0,0^FWN^FH^FD%.0f^FS\n", v);
    std::string items = p.GenerateItems();
    ASSERT_NE(items.find(buf), std::string::npos) << v << "\n" << items;
  }
  EXPECT_EQ(zpl::Currency(0.125), "$0.12");
  EXPECT_EQ(zpl::Currency(-5), "$-5.00");
  // Infinities and NaN are checked by hand because the expected spelling differs from that of
  // printf, which writes "inf" and "nan".
  EXPECT_EQ(zpl::Currency(std::numeric_limits<double>::infinity()), "$+Inf");
  EXPECT_EQ(zpl::Currency(-std::numeric_limits<double>::infinity()), "$-Inf");
  EXPECT_EQ(zpl::Currency(std::nan("")), "$NaN");
}

// Substr takes the first `n` characters, never part of one, and returns a shorter text whole. A
// byte that is not valid UTF-8 counts as one character and comes back unchanged; turning it into
// U+FFFD happens later, when the field text is written.
TEST(PackList, SubstrCountsCharacters) {
  // Some literals are in two pieces because a \x escape takes every hex digit that follows:
  // "\xFEab" in one piece would be read as a single escape and not as the byte FE followed by
  // "ab".
  struct Case {
    std::string s;
    size_t n;
    std::string want;
  } cases[] = {
      {"", 2, ""},
      {"I", 2, "I"},
      {"IL", 2, "IL"},
      {"Illinois", 2, "Il"},
      {"abc", 0, ""},
      {"\xC3\x96sterreich", 1, "\xC3\x96"},             // Ö, 2 bytes
      {"\xC3\x96sterreich", 2, "\xC3\x96s"},            //
      {"\xE2\x82\xAC\xE2\x82\xAC", 1, "\xE2\x82\xAC"},  // €, 3 bytes
      {"\xE2\x82\xAC\xE2\x82\xAC", 2, "\xE2\x82\xAC\xE2\x82\xAC"},
      {"a\xF0\x9D\x84\x9E", 1, "a"},  // 𝄞, 4 bytes
      {"a\xF0\x9D\x84\x9E", 2, "a\xF0\x9D\x84\x9E"},
      {"\xC3\x96\xE2\x82\xAC\xF0\x9D\x84\x9E", 3, "\xC3\x96\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      // A byte that is no UTF-8 prints as one U+FFFD: one character.
      {"\xFF\xFE"
       "ab",
       2, "\xFF\xFE"},
      {"a\xE2\x82"
       "b",
       2, "a\xE2"},                          // a 3-byte sequence cut short: two bad bytes
      {"\xC0\xAFx", 2, "\xC0\xAF"},          // an overlong "/"
      {"\xED\xA0\x80x", 3, "\xED\xA0\x80"},  // a surrogate
  };
  for (const auto& c : cases) {
    // PrintToString writes bytes that are not printable as escapes, so a failing case can be read
    // even when the text is not valid UTF-8.
    EXPECT_EQ(zpl::Substr(c.s, c.n), c.want) << ::testing::PrintToString(c.s) << " " << c.n;
  }
}

// The reader's result and the slip are checked separately, because an error does not always mean
// an empty slip. A wrong type or a bad byte is reported while the rest is still filled in; a body
// that cannot be parsed, or whose top value is not an object, fills nothing.
TEST(PackList, ReadingTheJSON) {
  struct Case {
    std::string name;
    std::string json;
    bool ok;
    // A part of the text is enough here, so the wording around it may change. It is left empty in
    // cases that must succeed.
    std::string errorHas;  // a part of the error text
    std::function<void(const zpl::PackList&)> check;
  } cases[] = {
      {"every field", R"({"order_number": "O", "date": "D", "user": "U", "ship_date": "S",
          "shipping_cost": 1.5, "tax": 2.5, "discounts": 3.5,
          "shipper_address": {"Name": "n", "Addr1": "a1", "Addr2": "a2", "City": "c", "State": "s", "Postcode": "p"},
          "to_address": {"Name": "N"}, "items": [{"Sku": "k", "Desc": "d", "Price": 4, "Qty": 5}],
          "whitelabel": true, "custom_fields": [{"key": "K", "value": "V"}], "printer": "P"})",
       true, "",
       [](const zpl::PackList& p) {
         EXPECT_EQ(p.OrderNumber, "O");
         EXPECT_EQ(p.Date, "D");
         EXPECT_EQ(p.User, "U");
         EXPECT_EQ(p.ShipDate, "S");
         EXPECT_EQ(p.ShippingCost, 1.5);
         EXPECT_EQ(p.Tax, 2.5);
         EXPECT_EQ(p.Discounts, 3.5);
         EXPECT_EQ(p.ShipperAddress.Addr2, "a2");
         EXPECT_EQ(p.ShipperAddress.Postcode, "p");
         EXPECT_EQ(p.ToAddress.Name, "N");
         // ASSERT_EQ leaves only this lambda, which is enough to protect the index on the next
         // line. It compiles because the lambda returns void.
         ASSERT_EQ(p.Items.size(), 1u);
         EXPECT_EQ(p.Items[0].Qty, 5);
         EXPECT_TRUE(p.Whitelabel);
         ASSERT_EQ(p.CustomFields.size(), 1u);
         EXPECT_EQ(p.CustomFields[0].Value, "V");
         EXPECT_EQ(p.Printer, "P");
       }},
      {"an exact key wins over a case-folded one, in either order",
       R"({"ORDER_NUMBER": "folded", "order_number": "exact", "Printer": "folded2", "printer": "exact2"})",
       true, "",
       [](const zpl::PackList& p) {
         EXPECT_EQ(p.OrderNumber, "exact");
         EXPECT_EQ(p.Printer, "exact2");
       }},
      {"unknown keys and null values are ignored",
       R"({"order_number": null, "colour": [1, {"a": 2}], "items": null, "user": "u"})", true, "",
       [](const zpl::PackList& p) {
         // A null leaves the default in place. It is neither a type error nor a value of its own.
         EXPECT_EQ(p.OrderNumber, "");
         EXPECT_TRUE(p.Items.empty());
         EXPECT_EQ(p.User, "u");
       }},
      {"only the first JSON value is read",
       R"({"order_number": "first"} {"order_number": "second"} trailing)", true, "",
       [](const zpl::PackList& p) { EXPECT_EQ(p.OrderNumber, "first"); }},
      {"null reads as an empty slip", "null", true, "",
       [](const zpl::PackList& p) { EXPECT_EQ(p.OrderNumber, ""); }},
      {"a wrong type leaves its field empty, the rest is read, the first mismatch is reported",
       R"({"order_number": 12, "tax": "2", "user": "u",
           "items": [{"Sku": "a", "Price": "1"}, 7, {"Sku": "b", "Qty": 2}],
           "to_address": {"Name": "n", "City": 5}, "whitelabel": "yes"})",
       false, "order_number",
       [](const zpl::PackList& p) {
         // The number 12 is not turned into the text "12", just as the tax "2" given as text is
         // not read as a number below.
         EXPECT_EQ(p.OrderNumber, "");
         EXPECT_EQ(p.Tax, 0);
         EXPECT_EQ(p.User, "u");
         // The bare 7 in the middle is not an item but keeps its place as a blank one, so the
         // items after it do not move up.
         ASSERT_EQ(p.Items.size(), 3u);
         // Only the member of the wrong type is lost: the first item keeps its SKU although its
         // price was given as text.
         EXPECT_EQ(p.Items[0].Sku, "a");
         EXPECT_EQ(p.Items[0].Price, 0);
         EXPECT_EQ(p.Items[1].Sku, "");
         EXPECT_EQ(p.Items[2].Qty, 2);
         EXPECT_EQ(p.ToAddress.Name, "n");
         EXPECT_EQ(p.ToAddress.City, "");
         EXPECT_FALSE(p.Whitelabel);
       }},
      {"a nested mismatch is reported when it comes first",
       R"({"items": [{"Qty": "3"}], "tax": "x"})", false, "Qty",
       [](const zpl::PackList& p) { ASSERT_EQ(p.Items.size(), 1u); }},
      {"a number beyond the double range stops the parser: nothing is filled",
       R"({"tax": 2, "shipping_cost": 1e400})", false, "overflow",
       [](const zpl::PackList& p) {
         EXPECT_EQ(p.ShippingCost, 0);
         // The tax of 2 stands before the number that is too large and is fine in itself. It is
         // still not kept, because a parser error drops the whole body.
         EXPECT_EQ(p.Tax, 0);
       }},
      {"a body that is not well-formed fills nothing", R"({"order_number": "x", "tax": )", false,
       "syntax error", [](const zpl::PackList& p) { EXPECT_EQ(p.OrderNumber, ""); }},
      {"an empty body", "", false, "unexpected end of input",
       [](const zpl::PackList& p) { EXPECT_EQ(p.OrderNumber, ""); }},
      {"a value that is not an object fills nothing", R"([{"order_number": "x"}])", false,
       "cannot unmarshal array", [](const zpl::PackList& p) { EXPECT_EQ(p.OrderNumber, ""); }},
      {"nesting beyond the reader's depth fills nothing",
       R"({"order_number": "x", "deep": )" + std::string(20000, '[') + std::string(20000, ']') +
           "}",
       false, "depth", [](const zpl::PackList& p) { EXPECT_EQ(p.OrderNumber, ""); }},
      {"bytes that are not UTF-8 are read as U+FFFD and reported",
       "{\"order_number\": \"Z\xFCrich\"}", false, "UTF-8",
       [](const zpl::PackList& p) { EXPECT_EQ(p.OrderNumber, "Z\xEF\xBF\xBDrich"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zpl::PackList p;
    auto result = zpl::ReadPackList(c.json, p);
    EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error());
    // The text is searched only when the case expects an error and there is one. Asking a
    // successful result for its error is not allowed, and a mismatch has already been reported
    // above.
    if (!c.ok && !result) {
      EXPECT_NE(result.error().find(c.errorHas), std::string::npos) << result.error();
    }
    // Runs after an error as well, since what a refused or partly read body leaves in the slip is
    // half of what is tested.
    c.check(p);
  }
}

// In a ^FH field an underscore introduces a byte in hex, so ^ and ~ can be written as _5E and _7E.
// The underscore must then be escaped too, or the text "_5E" would print as a caret.
TEST(FieldText, EscapesExactlyTheThreeCommandBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Plain text, 100% ok: #1 (a/b) {c} \xC3\xBC", "Plain text, 100% ok: #1 (a/b) {c} \xC3\xBC"},
      {"^", "_5E"},
      {"~", "_7E"},
      {"_", "_5F"},
      {"_5E", "_5F5E"},
      {"^^~~__", "_5E_5E_7E_7E_5F_5F"},
      {"1^XZ^XA^FDINJECTED^FS^XZ~JUF", "1_5EXZ_5EXA_5EFDINJECTED_5EFS_5EXZ_7EJUF"},
      {std::string("a\0^", 3), std::string("a\0_5E", 5)},
  };
  for (const Case& c : cases) {
    // Starting from text that is already there proves that the function appends and does not
    // overwrite.
    std::string appended = "kept";
    zpl::AppendFieldText(appended, c.in);
    EXPECT_EQ(appended, "kept" + c.out);
  }
  // Every byte value reads back as itself and leaves no command byte behind.
  std::string all;
  // The loop counter is an int because an 8-bit one would never reach 256. The cast covers the
  // upper half, where char may be signed.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string escaped;
  zpl::AppendFieldText(escaped, all);
  // Only the two command characters are looked for, because the underscore is expected here as the
  // start of the escapes. The round trip on the next line covers the underscore itself.
  EXPECT_EQ(escaped.find_first_of("^~"), std::string::npos);
  EXPECT_EQ(testsupport::DecodeFieldHex(escaped), all);
}

// Puts one text into a slip.
using Setter = std::function<void(zpl::PackList&, const std::string&)>;

// Builds each slip twice, once with the special text and once with every ^, ~ and _ replaced by x.
// Both must hold the same commands and the same fields, and only the fields named in the case may
// print something else. That shows that no character of the text acts as a command.
TEST(PackList, RequestTextPrintsAsItsCharacters) {
  const std::string injected = "1^XZ^XA^FDINJECTED^FS^XZ~JUF";
  // After 25 letters the underscore is the 26th character and ends the first row, so the second
  // row must begin with the caret. Escaping before cutting would count _5F as three characters and
  // break the row elsewhere.
  const std::string desc = std::string(25, 'd') + "_^~tail_5E";  // "_" is the 26th byte
  struct Case {
    std::string name;
    Setter set;
    std::string text;
    std::map<std::string, std::string> printed;  // field origin -> what it must print
  } cases[] = {
      {"a second label and a settings reset in the order number",
       [](zpl::PackList& p, const std::string& t) { p.OrderNumber = t; },
       injected,
       {{"570,245", injected}}},
      {"a caret",
       [](zpl::PackList& p, const std::string& t) { p.OrderNumber = t; },
       "^",
       {{"570,245", "^"}}},
      {"a tilde",
       [](zpl::PackList& p, const std::string& t) { p.OrderNumber = t; },
       "~",
       {{"570,245", "~"}}},
      {"an underscore",
       [](zpl::PackList& p, const std::string& t) { p.OrderNumber = t; },
       "_",
       {{"570,245", "_"}}},
      {"an escape sequence prints as written",
       [](zpl::PackList& p, const std::string& t) { p.User = t; },
       "_5E_7e_5F",
       {{"570,305", "_5E_7e_5F"}}},
      {"mixed, at both ends",
       [](zpl::PackList& p, const std::string& t) { p.ShipDate = t; },
       "~a_b^c~",
       {{"570,335", "~a_b^c~"}}},
      {"date: a caret as the 19th byte is kept",
       [](zpl::PackList& p, const std::string& t) { p.Date = t; },
       "2018-04-20 10:15:0^XZ",
       {{"570,275", "2018-04-20 10:15:0^"}}},
      {"date: a caret as the 20th byte is cut, not half its escape",
       [](zpl::PackList& p, const std::string& t) { p.Date = t; },
       "2018-04-20 10:15:00^XZ",
       {{"570,275", "2018-04-20 10:15:00"}}},
      {"sku: cut at 7 bytes counted before escaping",
       [](zpl::PackList& p, const std::string& t) {
         p.Items = {{t, "", 1, 1}};
       },
       "^^^^^^^^",
       {{"32,510", "^^^^^^^"}}},
      {"sku: an escape after the 7th byte is dropped whole",
       [](zpl::PackList& p, const std::string& t) {
         p.Items = {{t, "", 1, 1}};
       },
       "ABCDEFG~JUF",
       {{"32,510", "ABCDEFG"}}},
      {"description: the line break falls between two escaped bytes",
       [](zpl::PackList& p, const std::string& t) {
         p.Items = {{"", t, 1, 1}};
       },
       desc,
       {{"140,510", desc.substr(0, 26)}, {"140,540", "^~tail_5E"}}},
      {"recipient: name cut at 24, state at 2",
       [](zpl::PackList& p, const std::string& t) {
         // One text of 25 characters goes into four fields to show their different limits. The
         // name keeps 24 and so loses only the caret, the city keeps 22, the state 2, and the
         // postcode is not cut.
         p.ToAddress.Name = t;
         p.ToAddress.City = t;
         p.ToAddress.State = t;
         p.ToAddress.Postcode = t;
       },
       std::string(23, 'n') + "~^",
       {{"140,245", std::string(23, 'n') + "~"},
        {"140,301", std::string(22, 'n') + ", nn"},
        {"140,329", std::string(23, 'n') + "~^"}}},
      {"recipient: special bytes in the state",
       [](zpl::PackList& p, const std::string& t) { p.ToAddress.State = t; },
       "^~_",
       {{"140,301", ", ^~"}}},
      {"sender: every field, the city line joined by blanks",
       [](zpl::PackList& p, const std::string& t) {
         // The members are given in the order Name, Addr1, Addr2, City, State, Postcode, each with
         // its own last letter, so that a mix-up of two fields would show in the printed text.
         p.ShipperAddress = {t + "N", t + "1", t + "2", t + "C", t + "S", t + "P"};
       },
       "^XZ~",
       {{"32,91", "^XZ~N"},
        {"32,119", "^XZ~1"},
        {"32,137", "^XZ~2"},
        {"32,155", "^XZ~C ^XZ~S ^XZ~P"}}},
      {"custom fields: key and value",
       [](zpl::PackList& p, const std::string& t) {
         p.CustomFields = {{t + "k", "v" + t}, {"plain", t}};
       },
       "_~^",
       {{"450,215", "_~^k"}, {"570,215", "v_~^"}, {"450,185", "plain"}, {"570,185", "_~^"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zpl::PackList p;
    c.set(p, c.text);
    const std::string slip = p.Generate();
    // The same slip with the special bytes replaced by plain ones: same lengths, same cuts.
    std::string harmless = c.text;
    // One x stands in for each special byte, so the length and every cut stay the same. A
    // replacement of another length would move the cuts and make the comparison pointless.
    std::replace_if(
        harmless.begin(), harmless.end(),
        [](char ch) { return ch == '^' || ch == '~' || ch == '_'; }, 'x');
    zpl::PackList plain;
    c.set(plain, harmless);
    const std::string plainSlip = plain.Generate();

    // Exactly the commands of the plain slip: one label, no command from the text.
    auto names = [](const std::string& zpl) {
      std::vector<std::string> out;
      for (const auto& cmd : testsupport::ZplCommands(zpl)) out.push_back(cmd.prefix + cmd.name);
      return out;
    };
    EXPECT_EQ(names(slip), names(plainSlip)) << slip;
    // The slip has no ~ commands of its own, so any tilde would have come from the text unescaped.
    // A caret cannot be tested this way, as the slip is full of them; the command lists compared
    // above cover it.
    EXPECT_EQ(slip.find('~'), std::string::npos) << slip;
    EXPECT_EQ(testsupport::ZplCount(slip, '^', "XA"), 1u);

    // Every field prints what the plain one does, except the text's own, which prints the text.
    auto fields = testsupport::ZplFields(slip);
    auto plainFields = testsupport::ZplFields(plainSlip);
    // The loop below uses one index for both lists, so it must not start when their sizes differ.
    ASSERT_EQ(fields.size(), plainFields.size()) << slip;
    size_t found = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      SCOPED_TRACE(fields[i].origin + " " + fields[i].data);
      EXPECT_EQ(fields[i].origin, plainFields[i].origin);
      // Without ^FH on the field the printer would not decode the escapes and would print "_5E" as
      // it stands.
      EXPECT_TRUE(fields[i].hex);
      ASSERT_TRUE(fields[i].text.has_value());
      if (auto want = c.printed.find(fields[i].origin); want != c.printed.end()) {
        EXPECT_EQ(*fields[i].text, want->second);
        ++found;
      } else {
        EXPECT_EQ(*fields[i].text, *plainFields[i].text);
      }
    }
    // Without this count, an expected origin that never appears in the slip would go unnoticed.
    EXPECT_EQ(found, c.printed.size());
  }
}

// Whether `s` is UTF-8 as the printer reads it: every code point decoded, none written longer
// than it needs, none a surrogate or beyond U+10FFFF.
bool wellFormedUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Read as unsigned, because a signed char would make bytes from 0x80 up negative, and the
    // comparison and shifts below would pick the wrong length.
    const auto lead = static_cast<unsigned char>(s[i]);
    // The leading bits give the length: 110 means 2 bytes, 1110 means 3 and 11110 means 4. A
    // continuation byte (10...) and bytes from 0xF8 up match none of them and get 0.
    size_t n = lead < 0x80         ? 1
               : (lead >> 5) == 6  ? 2
               : (lead >> 4) == 14 ? 3
               : (lead >> 3) == 30 ? 4
                                   : 0;
    // The second test refuses a sequence cut short by the end of the text and keeps the loop below
    // from reading past it.
    if (n == 0 || i + n > s.size()) return false;
    // 0x7F >> n leaves just the payload bits of the lead byte: 0x1F for 2 bytes, 0x0F for 3 and
    // 0x07 for 4.
    uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For é, the bytes C3 A9, this gives 0x03 << 6 | 0x29
      // = 0xE9.
      cp = cp << 6 | (c & 0x3F);
    }
    // The smallest code point that needs `n` bytes, indexed by `n`; entry 0 is not used. C0 AF
    // decodes to 0x2F, which is below 0x80, and is therefore refused as overlong. ED A0 80 decodes
    // to 0xD800, a surrogate.
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// ^CI28 selects UTF-8. The two headers differ only in that number and have the same length, which
// UTF8OnlyWhenThePrintedTextNeedsIt relies on when it writes one over the other.
const std::string kUTF8Header = "^XA^CF,0,0,0^PR12^MD30^PW800^POI^CI28^LH0,20";
const std::string kASCIIHeader = "^XA^CF,0,0,0^PR12^MD30^PW800^POI^CI13^LH0,20";

// UTF-8 samples of each length: Ö (2 bytes), € (3), 𝄞 (4).
const std::string kO2 = "\xC3\x96", kEuro3 = "\xE2\x82\xAC", kClef4 = "\xF0\x9D\x84\x9E";

// The limits of 7, 26, 19 and 2 count characters, not bytes, and apply before escaping. Each case
// compares the field data as written, escapes included, so a split character or half an escape
// would be seen.
TEST(PackList, CutsFallBetweenCharacters) {
  auto sku = [](zpl::PackList& p, const std::string& t) { p.Items = {{t, "", 1, 1}}; };
  auto desc = [](zpl::PackList& p, const std::string& t) { p.Items = {{"", t, 1, 1}}; };
  auto state = [](zpl::PackList& p, const std::string& t) { p.ToAddress.State = t; };
  auto date = [](zpl::PackList& p, const std::string& t) { p.Date = t; };
  const std::string O = kO2, E = kEuro3, G = kClef4;
  struct Case {
    std::string name;
    Setter set;
    std::string text;
    std::map<std::string, std::string> written;  // field origin -> its data as written
    int64_t totals;                              // GetTotalStartingPosition()
  } cases[] = {
      {"sku: a 2-byte character as the 7th is kept",
       sku,
       "abcdef" + O + "g",
       {{"32,510", "abcdef" + O}},
       630},
      {"sku: a 2-byte character as the 8th is cut before",
       sku,
       "abcdefg" + O,
       {{"32,510", "abcdefg"}},
       630},
      {"sku: a 3-byte character as the 7th is kept",
       sku,
       "abcdef" + E + "g",
       {{"32,510", "abcdef" + E}},
       630},
      {"sku: a 3-byte character as the 8th is cut before",
       sku,
       "abcdefg" + E,
       {{"32,510", "abcdefg"}},
       630},
      {"sku: a 4-byte character as the 7th is kept",
       sku,
       "abcdef" + G + "g",
       {{"32,510", "abcdef" + G}},
       630},
      {"sku: a 4-byte character as the 8th is cut before",
       sku,
       "abcdefg" + G,
       {{"32,510", "abcdefg"}},
       630},
      {"sku: where 7 bytes would end inside a character",
       sku,
       "abcde" + E + "fg",
       {{"32,510", "abcde" + E + "f"}},
       630},
      {"sku: seven characters of 4 bytes",
       sku,
       G + G + G + G + G + G + G + G,
       {{"32,510", G + G + G + G + G + G + G}},
       630},
      {"sku: escapes between multi-byte characters",
       sku,
       O + "^" + E + "_" + G + "~" + O + "^",
       {{"32,510", O + "_5E" + E + "_5F" + G + "_7E" + O}},
       630},
      {"sku: an escape as the 7th character after six multi-byte ones",
       sku,
       O + E + G + O + E + G + "^" + O,
       {{"32,510", O + E + G + O + E + G + "_5E"}},
       630},
      {"sku: an escape as the 8th character is dropped whole",
       sku,
       O + E + G + O + E + G + O + "^",
       {{"32,510", O + E + G + O + E + G + O}},
       630},
      {"description: 26 characters of 2 bytes take one line",
       desc,
       [&] {
         // 26 characters in 52 bytes. Counted in bytes, the text would wrap after the 13th
         // character and the totals would move from 630 to 660.
         std::string t;
         for (int i = 0; i < 26; ++i) t += O;
         return t;
       }(),
       {{"140,510",
         [&] {
           std::string t;
           for (int i = 0; i < 26; ++i) t += O;
           return t;
         }()}},
       630},
      {"description: the 27th character, of 3 bytes, starts the second line",
       desc,
       std::string(25, 'd') + G + E + "^z",
       {{"140,510", std::string(25, 'd') + G}, {"140,540", E + "_5Ez"}},
       660},
      {"description: a 2-byte character as the 26th ends the first line",
       desc,
       std::string(25, 'd') + O + "_" + O,
       {{"140,510", std::string(25, 'd') + O}, {"140,540", "_5F" + O}},
       660},
      {"state: two characters of 2 and 3 bytes",
       state,
       O + E + "rreich",
       {{"140,301", ", " + O + E}},
       600},
      {"state: an escape beside a character",
       state,
       E + "~x",
       {{"140,301", ", " + E + "_7E"}},
       600},
      {"date: the 19th character of 4 bytes",
       date,
       "2018-04-20 10:15:" + O + G + "00",
       {{"570,275", "2018-04-20 10:15:" + O + G}},
       600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zpl::PackList p;
    c.set(p, c.text);
    const std::string slip = p.Generate();
    // A cut that leaves only ASCII leaves the slip in ASCII.
    bool printsNonASCII = false;
    // The expected charset follows from the expected data. This works because the case sets no
    // other text, so nothing else in the slip can hold a byte from 0x80 up.
    for (const auto& [origin, data] : c.written) {
      printsNonASCII |= std::any_of(data.begin(), data.end(),
                                    [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    }
    EXPECT_EQ(lines(slip).front(), printsNonASCII ? kUTF8Header : kASCIIHeader);
    EXPECT_TRUE(wellFormedUTF8(slip)) << slip;
    EXPECT_EQ(p.GetTotalStartingPosition(), c.totals);
    // Ties the number returned by GetTotalStartingPosition() to the place where the first total is
    // really printed. The caret at the end keeps a longer number from matching.
    EXPECT_NE(slip.find("^FO400," + std::to_string(c.totals) + "^"), std::string::npos);
    size_t found = 0;
    for (const auto& f : testsupport::ZplFields(slip)) {
      if (auto want = c.written.find(f.origin); want != c.written.end()) {
        EXPECT_EQ(f.data, want->second) << f.origin;
        ++found;
      }
    }
    EXPECT_EQ(found, c.written.size());
  }
}

// The charset is chosen from what is printed, not from what the slip holds: an é that is cut off
// or belongs to an unprinted field must leave the ASCII header and the rest of the slip as they
// were.
TEST(PackList, UTF8OnlyWhenThePrintedTextNeedsIt) {
  const std::string e = "\xC3\xA9";  // é
  struct Case {
    std::string name;
    Setter set;
    bool utf8;
  } cases[] = {
      {"order number", [&](zpl::PackList& p, const std::string& t) { p.OrderNumber = t; }, true},
      {"date", [&](zpl::PackList& p, const std::string& t) { p.Date = t; }, true},
      {"user", [&](zpl::PackList& p, const std::string& t) { p.User = t; }, true},
      {"ship date", [&](zpl::PackList& p, const std::string& t) { p.ShipDate = t; }, true},
      {"sender name", [&](zpl::PackList& p, const std::string& t) { p.ShipperAddress.Name = t; },
       true},
      {"sender street", [&](zpl::PackList& p, const std::string& t) { p.ShipperAddress.Addr1 = t; },
       true},
      {"sender second line",
       [&](zpl::PackList& p, const std::string& t) { p.ShipperAddress.Addr2 = t; }, true},
      {"sender city", [&](zpl::PackList& p, const std::string& t) { p.ShipperAddress.City = t; },
       true},
      {"sender state", [&](zpl::PackList& p, const std::string& t) { p.ShipperAddress.State = t; },
       true},
      {"sender postcode",
       [&](zpl::PackList& p, const std::string& t) { p.ShipperAddress.Postcode = t; }, true},
      {"recipient name", [&](zpl::PackList& p, const std::string& t) { p.ToAddress.Name = t; },
       true},
      {"recipient street", [&](zpl::PackList& p, const std::string& t) { p.ToAddress.Addr1 = t; },
       true},
      {"recipient city", [&](zpl::PackList& p, const std::string& t) { p.ToAddress.City = t; },
       true},
      {"recipient state", [&](zpl::PackList& p, const std::string& t) { p.ToAddress.State = t; },
       true},
      {"recipient postcode",
       [&](zpl::PackList& p, const std::string& t) { p.ToAddress.Postcode = t; }, true},
      {"sku",
       [&](zpl::PackList& p, const std::string& t) {
         p.Items = {{t, "", 1, 1}};
       },
       true},
      {"description",
       [&](zpl::PackList& p, const std::string& t) {
         p.Items = {{"", t, 1, 1}};
       },
       true},
      {"second line of a description",
       [&](zpl::PackList& p, const std::string& t) {
         // 26 letters fill the first row, so the é stands alone on the second. Its bytes must
         // count for the charset as well.
         p.Items = {{"", std::string(26, 'd') + t, 1, 1}};
       },
       true},
      {"custom field key",
       [&](zpl::PackList& p, const std::string& t) {
         p.CustomFields = {{t, "v"}};
       },
       true},
      {"custom field value",
       [&](zpl::PackList& p, const std::string& t) {
         p.CustomFields = {{"k", t}};
       },
       true},
      // Text that never reaches the label leaves it as it was.
      {"recipient second line, not printed",
       [&](zpl::PackList& p, const std::string& t) { p.ToAddress.Addr2 = t; }, false},
      {"printer name, not printed", [&](zpl::PackList& p, const std::string& t) { p.Printer = t; },
       false},
      {"past the date's cut",
       [&](zpl::PackList& p, const std::string& t) { p.Date = "2018-04-20 10:15:00 " + t; }, false},
      {"past the sku's cut",
       [&](zpl::PackList& p, const std::string& t) {
         // The é is the eighth character and the SKU prints seven, so it never reaches the label.
         p.Items = {{"ABCDEFG" + t, "", 1, 1}};
       },
       false},
      {"past the recipient state's cut",
       [&](zpl::PackList& p, const std::string& t) { p.ToAddress.State = "IL" + t; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zpl::PackList p;
    c.set(p, e);
    const std::string slip = p.Generate();
    EXPECT_EQ(lines(slip).front(), c.utf8 ? kUTF8Header : kASCIIHeader);
    // Apart from the charset, the slip is the one with a plain "e" in place of the "é".
    zpl::PackList plain;
    // A plain "e" is one character, just like "é", so both slips are cut and wrapped at the same
    // places.
    c.set(plain, "e");
    std::string back = slip;
    // Replaces just the header, which works because both have the same length. Where ASCII was
    // expected this changes nothing.
    back.replace(0, kASCIIHeader.size(), kASCIIHeader);
    // Searching again from the same place is fine, as the "e" put in cannot match the two bytes
    // being looked for.
    for (size_t at = back.find(e); at != std::string::npos; at = back.find(e, at)) {
      back.replace(at, e.size(), "e");
    }
    EXPECT_EQ(back, plain.Generate());
  }
}

// Every byte that is not part of valid UTF-8 is written as its own U+FFFD, so a sequence of three
// good bytes broken off by a caret gives three of them, and the caret is still escaped.
TEST(PackList, BytesThatAreNotUTF8PrintAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name, text, written;
  } cases[] = {
      {"a Latin-1 byte", "Z\xFCrich", "Z" + fffd + "rich"},
      {"a lone continuation byte", "a\x80z", "a" + fffd + "z"},
      {"a sequence cut short by the end", "ab\xE2\x82", "ab" + fffd + fffd},
      {"a sequence cut short by a caret", "\xF0\x9D\x84^", fffd + fffd + fffd + "_5E"},
      {"an overlong slash", "\xC0\xAF", fffd + fffd},
      {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a byte no sequence begins with", "\xFF~", fffd + "_7E"},
      {"good characters around a bad one", kO2 + "\xFE" + kClef4, kO2 + fffd + kClef4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string appended = "kept";
    zpl::AppendUTF8FieldText(appended, c.text);
    EXPECT_EQ(appended, "kept" + c.written);

    zpl::PackList p;
    p.OrderNumber = c.text;
    const std::string slip = p.Generate();
    // U+FFFD is itself not ASCII, so one bad byte is enough to switch the slip to the UTF-8
    // header.
    EXPECT_TRUE(slip.starts_with(kUTF8Header + "\n"));
    EXPECT_TRUE(wellFormedUTF8(slip)) << ::testing::PrintToString(slip);
    EXPECT_NE(slip.find("^FO570,245^AdN,0,0^FWN^FH^FD" + c.written + "^FS"), std::string::npos);
  }
  // A byte that is not UTF-8 is one character wide: a date of 18 digits and such a byte, then
  // more, prints its 19 characters.
  zpl::PackList p;
  // The literal is split because "\xFF0" would take the 0 as another hex digit. The bad byte is
  // the 19th character and is kept, the 0 after it is the 20th and is cut.
  p.Date =
      "2018-04-20 10:15:0\xFF"
      "0";
  EXPECT_NE(p.Generate().find("^FD2018-04-20 10:15:0" + fffd + "^FS"), std::string::npos);

  // UTF-8 text comes through unchanged, escapes aside.
  std::string all = "plain " + kO2 + kEuro3 + kClef4 + " ^~_";
  std::string appended;
  zpl::AppendUTF8FieldText(appended, all);
  EXPECT_EQ(appended, "plain " + kO2 + kEuro3 + kClef4 + " _5E_7E_5F");
}

// Exactly at both limits a slip passes, and one more of either is refused. When both are exceeded,
// the items are the ones reported. The lists are filled directly, so CheckBounds has to look at
// them and not only at what the reader counted.
TEST(PackList, SlipsBeyondTheBoundsAreRefused) {
  struct Case {
    size_t items, fields;
    std::string error;  // empty: within the bounds
  } cases[] = {
      {0, 0, ""},
      {zpl::kMaxItems, zpl::kMaxCustomFields, ""},
      {zpl::kMaxItems + 1, 0, "Packing slip too large: 501 items, at most 500"},
      {0, zpl::kMaxCustomFields + 1, "Packing slip too large: 51 custom fields, at most 50"},
      {524288, 524288, "Packing slip too large: 524288 items, at most 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " items, " + std::to_string(c.fields) + " fields");
    zpl::PackList p;
    p.Items.resize(c.items);
    p.CustomFields.resize(c.fields);
    auto bounded = p.CheckBounds();
    EXPECT_EQ(bounded ? "" : bounded.error(), c.error);
  }
}

// A JSON string of `n` bytes, each `unit` (with "\\" before a quote or backslash).
std::string jsonText(size_t n, const std::string& unit) {
  // `unit` goes in as it is, so it must already be valid inside a JSON string. `n` counts
  // repetitions: a unit of two bytes such as "_~" gives 2n bytes.
  std::string s = "\"";
  for (size_t i = 0; i < n; ++i) s += unit;
  return s + "\"";
}

TEST(PackList, ASlipWithinTheBoundsStaysWithinItsWorstCase) {
  // The largest bodies of the endpoint's 1 MiB: every item and field the bounds allow, the
  // longest amounts, and texts of bytes that grow most (escaped bytes, bytes read as U+FFFD).
  const size_t body = size_t{1} << 20;
  // Each of these bytes grows to three: ^, _ and ~ become an escape, and FF becomes the three
  // bytes of U+FFFD.
  for (const std::string unit : {"^", "\xFF", "_~"}) {
    SCOPED_TRACE(::testing::PrintToString(unit));
    std::string json =
        R"({"shipping_cost": -1.7976931348623157e308, "tax": -1e308, "discounts": 1e308,)";
    json += R"("custom_fields": [)";
    for (size_t i = 0; i < zpl::kMaxCustomFields; ++i) {
      json += (i ? "," : "") + std::string(R"({"key":)") + jsonText(3, unit) + R"(,"value":)" +
              jsonText(3, unit) + "}";
    }
    json += R"(], "items": [)";
    for (size_t i = 0; i < zpl::kMaxItems; ++i) {
      // 40 units exceed the 26 characters of the first row, so each item takes its sixth line, and
      // the price prints with 309 digits in both money columns.
      json += (i ? "," : "") + std::string(R"({"Sku":)") + jsonText(7, unit) + R"(,"Desc":)" +
              jsonText(40, unit) + R"(,"Price":-1.7976931348623157e308,"Qty":1})";
    }
    json += R"(], "order_number": ")";
    // The order number is never cut, so it takes up all that is left of the body. The 2 leaves
    // room for the closing quote and brace.
    const size_t rest = body - json.size() - 2;
    // Only whole units are added; with a unit of two bytes the body may end one byte short of the
    // limit.
    for (size_t i = 0; i < rest / unit.size(); ++i) json += unit;
    json += "\"}";
    ASSERT_LE(json.size(), body);

    // The result of the read is ignored on purpose: for the unit FF it is an error about UTF-8,
    // although the slip has been filled. The checks after it make sure that it was.
    zpl::PackList p;
    (void)zpl::ReadPackList(json, p);
    ASSERT_EQ(p.Items.size(), zpl::kMaxItems);
    ASSERT_TRUE(p.CheckBounds());
    const std::string slip = p.Generate();
    EXPECT_LE(slip.size(), zpl::MaxSlipSize(json.size()));
    // With MaxSlipSize taken for the largest body, even the worst slip stays below 4 MiB.
    EXPECT_LT(zpl::MaxSlipSize(body), size_t{4} << 20);
    // The bytes of the body really were tripled: the bound is near what such a slip needs.
    EXPECT_GT(slip.size(), 3 * json.size() * 9 / 10);
  }
}

// A body of the endpoint's 1 MiB past the bounds is counted, not read: the reply names what it
// held, and nothing of it (not even the items within the bounds) was built into the slip. A body
// the parser refuses fills nothing either, with the parser's error.
TEST(PackList, ABodyPastTheBoundsIsCountedNotRead) {
  // The case sizes below subtract some bytes from this for the opening and closing text, so that
  // each body comes close to 1 MiB without passing it.
  const size_t body = size_t{1} << 20;
  // `n` copies of `unit` joined by commas inside `open` and `close`.
  auto repeated = [](std::string open, const std::string& unit, size_t n, const char* close) {
    for (size_t i = 0; i < n; ++i) open += (i ? "," : "") + unit;
    return open + close;
  };
  // "{}" and its comma take 3 bytes, and 40 bytes are kept back for the text around them: (1048576
  // - 40) / 3 = 349512 entries.
  const size_t many = (body - 40) / 3;
  struct Case {
    // The JSON value count includes containers but not keys. In the case with one item and a long
    // "spare" list, the body object, the two arrays and the one item add 4 to the zeros. With
    // "spare" alone only the object and the array are added, so kMaxValues - 1 zeros make one
    // value too many.
    std::string name, json, error;
    size_t items, customFields;
  } cases[] = {
      {"empty items", repeated(R"({"order_number":"1","items":[)", "{}", many, "]}"),
       "Packing slip too large: " + std::to_string(many) + " items, at most 500", many, 0},
      {"items of zeros",
       repeated(R"({"Items":[)", R"({"Price":0,"Qty":0})", (body - 20) / 20, "]}"),
       "Packing slip too large: " + std::to_string((body - 20) / 20) + " items, at most 500",
       (body - 20) / 20, 0},
      {"custom fields",
       repeated(R"({"items":[{}],"custom_fields":[)", "null", (body - 40) / 5, "]}"),
       "Packing slip too large: " + std::to_string((body - 40) / 5) + " custom fields, at most 50",
       1, (body - 40) / 5},
      {"values the slip ignores", repeated(R"({"items":[{}],"spare":[)", "0", many, "]}"),
       "Packing slip too large: " + std::to_string(many + 4) + " JSON values, at most 16384", 1, 0},
      {"values past the bound by one", repeated(R"({"spare":[)", "0", zpl::kMaxValues - 1, "]}"),
       "Packing slip too large: 16385 JSON values, at most 16384", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.json.size(), body);
    zpl::PackList p;
    // Reading succeeds even though the body is past the bounds; only CheckBounds refuses it. A
    // caller that skipped that call would print an empty slip instead of reporting an error.
    ASSERT_TRUE(zpl::ReadPackList(c.json, p));
    // Holds also for the cases with just one item: once any bound is passed, nothing is built, not
    // even the lists that are small enough.
    EXPECT_TRUE(p.Items.empty());
    EXPECT_TRUE(p.OrderNumber.empty());
    // Sent keeps the numbers the body held, since the lists themselves stay empty and could not
    // supply them for the message.
    EXPECT_EQ(p.Sent.items, c.items);
    EXPECT_EQ(p.Sent.customFields, c.customFields);
    auto bounded = p.CheckBounds();
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error(), c.error);
  }

  // At the bounds the slip is read as before.
  zpl::PackList atBound;
  // kMaxValues - 2 zeros plus the object and the array make exactly kMaxValues, which is still
  // read.
  ASSERT_TRUE(
      zpl::ReadPackList(repeated(R"({"spare":[)", "0", zpl::kMaxValues - 2, "]}"), atBound));
  EXPECT_TRUE(atBound.CheckBounds());
  // The same long item list, but with its end missing, so it is both past the bounds and not valid
  // JSON. The parser's error must win.
  const std::string cut = repeated(R"({"order_number":"1","items":[)", "{}", many, "");
  zpl::PackList broken;
  auto read = zpl::ReadPackList(cut, broken);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("parse error")) << read.error();
  EXPECT_TRUE(broken.OrderNumber.empty());
  // The count is not kept from a body that failed to parse, so CheckBounds does not add a second
  // complaint about its size.
  EXPECT_EQ(broken.Sent.items, 0u);
  EXPECT_TRUE(broken.CheckBounds()) << "a body that does not parse prints as an empty slip";
}

}  // namespace
