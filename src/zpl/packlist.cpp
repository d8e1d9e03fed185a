// Packing slips: reading the order JSON and writing the slip's ZPL text.
#include "zpl/packlist.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

#include "logging/logger.h"
#include "util/json_read.h"
#include "util/utf8.h"
#include "zpl/field_text.h"

namespace zpl {
namespace {

// Descriptions longer than this, in characters, take a second line on the slip.
constexpr size_t kDescLine = 26;

// The slip's first line. Its character set says how the printer reads the bytes of the fields:
// "^CI13" for a slip whose printed texts are all ASCII, which then prints exactly as it always
// has, and "^CI28" (UTF-8) as soon as one of them holds anything else. Under "^CI13" a UTF-8 "Ö"
// would print as two other characters and widen its field into the next column.
constexpr std::string_view kHeader = "^XA^CF,0,0,0^PR12^MD30^PW800^POI^CI13^LH0,20\n";
constexpr std::string_view kASCIICharset = "^CI13";
constexpr std::string_view kUTF8Charset = "^CI28";
constexpr size_t kCharsetAt = kHeader.find(kASCIICharset);
static_assert(kCharsetAt != std::string_view::npos && kUTF8Charset.size() == kASCIICharset.size());

// The part of a description on its first line; the rest, if any, takes a second line.
std::string_view descFirstLine(std::string_view desc) { return Substr(desc, kDescLine); }
bool descTakesTwoLines(std::string_view desc) { return descFirstLine(desc).size() < desc.size(); }

// The longest slip within the bounds: every item on two lines (60 dots), the last totals line
// 120 below them, the label home 20 dots down and a line of font D (18 dots) below that, within
// the longest label ZPL can describe.
static_assert(600 + kMaxItems * 60 + 120 + 20 + 18 <= 32000);

void describeAddress(util::json::Fields& f, Address& a) {
  f.Text("Name", a.Name)
      .Text("Addr1", a.Addr1)
      .Text("Addr2", a.Addr2)
      .Text("City", a.City)
      .Text("State", a.State)
      .Text("Postcode", a.Postcode);
}

void describeItem(util::json::Fields& f, Item& item) {
  f.Text("Sku", item.Sku)
      .Text("Desc", item.Desc)
      .Float64("Price", item.Price)
      .Float64("Qty", item.Qty);
}

void describeCustomField(util::json::Fields& f, CustomField& c) {
  f.Text("key", c.Key).Text("value", c.Value);
}

// Text from the request, to be written escaped into its field.
struct Escaped {
  std::string_view text;
};

// The slip is built by appending; numbers are formatted straight into the text.
class Out {
 public:
  explicit Out(size_t reserve) { s_.reserve(reserve); }

  Out& operator<<(std::string_view text) {
    s_.append(text);
    return *this;
  }
  Out& operator<<(Escaped e) {
    if (!nonASCII_) {
      nonASCII_ = std::any_of(e.text.begin(), e.text.end(),
                              [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    }
    // Written as UTF-8 whatever the slip's charset: ASCII text comes out the same either way,
    // and any other text switches the slip to UTF-8 (see kHeader).
    AppendUTF8FieldText(s_, e.text);
    return *this;
  }
  Out& operator<<(char c) {
    s_.push_back(c);
    return *this;
  }
  Out& Int(int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    s_.append(buf, static_cast<size_t>(r.ptr - buf));
    return *this;
  }
  // The number with `decimals` digits after the point (none and no point for 0), the exact
  // binary value rounded to the nearest, ties to even.
  Out& Fixed(double v, int decimals) {
    if (std::isnan(v)) return *this << "NaN";
    if (std::isinf(v)) return *this << (v > 0 ? "+Inf" : "-Inf");
    // The largest double has 309 integer digits.
    char buf[320];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    s_.append(buf, static_cast<size_t>(r.ptr - buf));
    return *this;
  }
  // Fixed(v, 0), faster for the common range.
  Out& Whole(double v) {
    // Rounding to an integer in doubles is exact, ties to even in the default rounding mode.
    double whole = std::rint(v);
    if (!(std::fabs(whole) < 0x1p62)) return Fixed(v, 0);
    if (std::signbit(whole)) s_.push_back('-');
    return Int(static_cast<int64_t>(std::fabs(whole)));
  }
  // "$" and Fixed(v, 2), faster for the common range: a slip holds dozens of amounts, and the
  // general formatter was most of its rendering time.
  Out& Currency(double v) {
    s_.push_back('$');
    if constexpr (std::numeric_limits<long double>::digits >= 64) {
      // v × 100 = v × 25 × 4 needs at most 53 + 5 significant bits, so it is exact in an x87
      // long double, and rounding it to whole cents is the rounding of the exact value.
      long double cents = std::rint(static_cast<long double>(v) * 100.0L);
      if (std::fabs(cents) < 0x1p62L) {
        if (std::signbit(cents)) s_.push_back('-');
        auto c = static_cast<int64_t>(std::fabs(cents));
        Int(c / 100);
        char frac[3] = {'.', static_cast<char>('0' + c % 100 / 10),
                        static_cast<char>('0' + c % 10)};
        s_.append(frac, 3);
        return *this;
      }
    }
    return Fixed(v, 2);
  }

  // Whether a text written so far holds a byte that is not ASCII.
  bool NonASCII() const { return nonASCII_; }

  std::string Take() { return std::move(s_); }

 private:
  std::string s_;
  bool nonASCII_ = false;
};

// The fixed text of the slip's lines, without their line feeds, by line number.
constexpr std::string_view kField = "^AdN,0,0^FWN^FH^FD";
constexpr std::string_view kRight = "^AdN,0,0^FWN^FH^FB100,,,R,^FD";

void totalsLine(Out& out, int64_t y, std::string_view label, double amount) {
  out << "^FO400,";
  out.Int(y) << kField << label << "^FS\n^FO680,";
  out.Int(y) << kRight;
  out.Currency(amount) << "^FS\n";
}

void appendItems(Out& out, const std::vector<Item>& items) {
  int64_t position = 480;
  for (const Item& item : items) {
    int64_t y = position + 30;
    out << "^FO32,";
    out.Int(y) << kField << Escaped{Substr(item.Sku, 7)} << "^FS\n^FO140,";
    const std::string_view firstLine = descFirstLine(item.Desc);
    out.Int(y) << kField << Escaped{firstLine} << "^FS\n^FO480,";
    out.Int(y) << kRight;
    out.Currency(item.Price) << "^FS\n^FO620,";
    out.Int(y) << kField;
    out.Whole(item.Qty) << "^FS\n^FO670,";
    out.Int(y) << kRight;
    out.Currency(item.ExtendedPrice()) << "^FS\n";
    if (firstLine.size() < item.Desc.size()) {
      y = position + 60;
      out << "^FO140,";
      out.Int(y) << kField << Escaped{std::string_view(item.Desc).substr(firstLine.size())}
                 << "^FS\n";
    }
    position = y;
  }
}

void appendCustomFields(Out& out, const std::vector<CustomField>& fields) {
  int64_t position = 245;
  for (const CustomField& f : fields) {
    position -= 30;
    out << "^FO450,";
    out.Int(position) << kField << Escaped{f.Key} << "^FS^FO570,";
    out.Int(position) << kField << Escaped{f.Value} << "^FS";
  }
}

// A generous guess at the slip's length, so the text is allocated once.
size_t sizeHint(const PackList& p) {
  size_t n = 2048 + p.OrderNumber.size() + p.Date.size() + p.User.size() + p.ShipDate.size();
  for (const Address* a : {&p.ShipperAddress, &p.ToAddress}) {
    n += a->Name.size() + a->Addr1.size() + a->Addr2.size() + a->City.size() + a->State.size() +
         a->Postcode.size();
  }
  for (const Item& item : p.Items) n += 300 + item.Sku.size() + item.Desc.size();
  for (const CustomField& f : p.CustomFields) n += 80 + f.Key.size() + f.Value.size();
  return n;
}

std::string generate(const PackList& p) {
  Out out(sizeHint(p));
  const Address& from = p.ShipperAddress;
  const Address& to = p.ToAddress;
  out << kHeader << "^FO340,3^AdN,0,0^FWN^FH^FDPacking Slip^FS\n"
      << "^FO32,91^AdN,13,13^FWN^FH^FD" << Escaped{from.Name} << "^FS\n"
      << "^FO32,119" << kField << Escaped{from.Addr1} << "^FS\n"
      << "^FO32,137" << kField << Escaped{from.Addr2} << "^FS\n"
      << "^FO32,155" << kField << Escaped{from.City} << ' ' << Escaped{from.State} << ' '
      << Escaped{from.Postcode} << "^FS\n"
      << "^FO32,245" << kField << "Ship To:^FS\n"
      << "^FO140,245" << kField << Escaped{Substr(to.Name, 24)} << "^FS\n"
      << "^FO140,275" << kField << Escaped{Substr(to.Addr1, 24)} << "^FS\n"
      << "^FO140,301" << kField << Escaped{Substr(to.City, 22)} << ", "
      << Escaped{Substr(to.State, 2)} << "^FS\n"
      << "^FO140,329" << kField << Escaped{to.Postcode} << "^FS\n";
  appendCustomFields(out, p.CustomFields);
  out << "\n"
      << "^FO450,245" << kField << "Order #^FS\n"
      << "^FO570,245" << kField << Escaped{p.OrderNumber} << "^FS\n"
      << "^FO450,275" << kField << "Date^FS\n"
      << "^FO570,275" << kField << Escaped{Substr(p.Date, 19)} << "^FS\n"
      << "^FO450,305" << kField << "User^FS\n"
      << "^FO570,305" << kField << Escaped{Substr(p.User, 19)} << "^FS\n"
      << "^FO450,335" << kField << "Ship Date^FS\n"
      << "^FO570,335" << kField << Escaped{Substr(p.ShipDate, 19)} << "^FS\n"
      << "^FO12,390^GB777,2,2^FS\n"
      << "^FO32,415" << kField << "Item^FS\n"
      << "^FO140,415" << kField << "Description^FS\n"
      << "^FO510,415" << kField << "Price^FS\n"
      << "^FO600,415" << kField << "Qty^FS\n"
      << "^FO660,415" << kField << "Ext. Price^FS\n"
      << "^FO12,450^GB777,2,2^FS\n";
  appendItems(out, p.Items);
  out << "\n";
  const int64_t t = p.GetTotalStartingPosition();
  totalsLine(out, t, "Sub Total:", p.Subtotal());
  totalsLine(out, t + 30, "Shipping:", p.ShippingCost);
  totalsLine(out, t + 60, "Tax:", p.Tax);
  totalsLine(out, t + 90, "Discounts:", p.Discounts);
  totalsLine(out, t + 120, "Total:", p.Total());
  if (!p.Whitelabel) out << "^FO250,1150" << kField << "Powered by Wexlow^FS";
  out << "\n^PQ1\n^XZ";
  const bool utf8 = out.NonASCII();
  std::string slip = out.Take();
  if (utf8) slip.replace(kCharsetAt, kUTF8Charset.size(), kUTF8Charset);
  return slip;
}

}  // namespace

std::string_view Substr(std::string_view s, size_t n) { return util::utf8::FirstCharacters(s, n); }

std::string Currency(double amount) {
  Out out(16);
  out.Currency(amount);
  return out.Take();
}

double PackList::Subtotal() const {
  double sum = 0;
  for (const Item& item : Items) sum += item.ExtendedPrice();
  return sum;
}

double PackList::Total() const { return ((Subtotal() + ShippingCost) + Tax) - Discounts; }

int64_t PackList::GetTotalStartingPosition() const {
  int64_t y = 600;
  for (const Item& item : Items) y += descTakesTwoLines(item.Desc) ? 60 : 30;
  return y;
}

std::string PackList::GenerateItems() const {
  Out out(Items.size() * 300);
  appendItems(out, Items);
  return out.Take();
}

std::string PackList::GenerateCustomFields() const {
  Out out(CustomFields.size() * 80);
  appendCustomFields(out, CustomFields);
  return out.Take();
}

std::expected<void, std::string> PackList::CheckBounds() const {
  // Each item adds a row of up to two lines and each field one more pair of texts; the texts
  // themselves are bounded by the body that carried them.
  const size_t items = std::max(Items.size(), Sent.items);
  const size_t customFields = std::max(CustomFields.size(), Sent.customFields);
  if (items > kMaxItems) {
    return std::unexpected(
        fmt::format("Packing slip too large: {} items, at most {}", items, kMaxItems));
  }
  if (customFields > kMaxCustomFields) {
    return std::unexpected(fmt::format("Packing slip too large: {} custom fields, at most {}",
                                       customFields, kMaxCustomFields));
  }
  if (Sent.values > kMaxValues) {
    return std::unexpected(
        fmt::format("Packing slip too large: {} JSON values, at most {}", Sent.values, kMaxValues));
  }
  return {};
}

std::string PackList::Generate() const {
  try {
    return generate(*this);
  } catch (const std::bad_alloc& e) {
    // A slip too large to hold prints nothing rather than ending the server.
    logging::Println(e.what());
    return std::string();
  } catch (const std::length_error& e) {
    logging::Println(e.what());
    return std::string();
  }
}

std::expected<void, std::string> ReadPackList(std::string_view body, PackList& out) {
  using util::json::Fields;
  Fields f("PackList");
  f.Text("order_number", out.OrderNumber)
      .Text("date", out.Date)
      .Text("user", out.User)
      .Text("ship_date", out.ShipDate)
      .Float64("shipping_cost", out.ShippingCost)
      .Float64("tax", out.Tax)
      .Float64("discounts", out.Discounts)
      .Object<Address>("shipper_address", out.ShipperAddress, "Address", describeAddress)
      .Object<Address>("to_address", out.ToAddress, "Address", describeAddress)
      .ObjectList<Item>("items", out.Items, "Item", describeItem)
      .Bool("whitelabel", out.Whitelabel)
      .ObjectList<CustomField>("custom_fields", out.CustomFields, "CustomField",
                               describeCustomField)
      .Text("printer", out.Printer);
  // Counted as it is parsed: past kMaxValues nothing more of it is built, and the counts of the
  // whole body go to Sent for CheckBounds. Within, the slip's own lists tell. A body long enough
  // to hold more values (each takes at least about two bytes) is counted before, so that one past
  // the bound builds nothing at all; the usual slip of a few KiB is parsed once.
  const std::vector<std::string> lists = {"items", "custom_fields"};
  util::json::Census census;
  if (body.size() > 2 * kMaxValues) {
    auto counted = util::json::CountFirstValue(body, lists);
    if (!counted) return std::unexpected(std::move(counted.error()));
    census = std::move(*counted);
  }
  std::expected<void, std::string> read;
  if (census.values <= kMaxValues) {
    read = util::json::ReadFirstValueWithin(body, f, kMaxValues, lists, census);
  }
  if (read && census.values > kMaxValues) {
    out.Sent = PackList::Counts{census.lists[0], census.lists[1], census.values};
    return {};
  }
  if (read && !util::json::ValidUTF8(body)) {
    // Read all the same, each bad byte as U+FFFD, but the sender should hear of it.
    return std::unexpected(std::string("json: invalid UTF-8 in the request body"));
  }
  return read;
}

}  // namespace zpl
