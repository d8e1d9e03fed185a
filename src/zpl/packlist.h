// Packing slips: the order record read from JSON and its rendering into one ZPL label, 800 dots
// wide, with the item rows, custom fields and totals placed by the record's own arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zpl {

// A sender or recipient. JSON keys are the field names ("Name", "Addr1", ...).
struct Address {
  std::string Name;
  std::string Addr1;
  std::string Addr2;
  std::string City;
  std::string State;
  std::string Postcode;
};

// One row of the item table. JSON keys are the field names ("Sku", "Desc", "Price", "Qty").
struct Item {
  std::string Sku;
  std::string Desc;
  double Price = 0;
  double Qty = 0;

  // Qty × Price.
  double ExtendedPrice() const { return Qty * Price; }
};

// A free key/value pair printed above the order block (JSON keys "key" and "value").
struct CustomField {
  std::string Key;
  std::string Value;
};

// What one slip may hold (PackList::CheckBounds). A real order has a few dozen items; 500 items
// of two lines each put the last totals line at y 30720, so even the longest slip stays within
// ZPL's longest label (32000 dots, some 157 inches at 203 dpi). Eight custom fields fit above the
// order block before they leave the label's top edge; the bound leaves room for callers that send
// a few spare ones, which cost no length.
inline constexpr size_t kMaxItems = 500;
inline constexpr size_t kMaxCustomFields = 50;
// The most JSON values (objects, arrays and scalars, each counted) a slip's body may hold: 500
// items of four fields take 2,500 and a few hundred more the rest of the slip; the bound leaves
// room for callers that send some spare keys with each item. Reading holds each value in a
// tree of its own, some 100 to 250 bytes a value whatever its text: the bound keeps that tree
// to a few MiB where the body's 1 MiB could hold half a million values.
inline constexpr size_t kMaxValues = 16384;

// The longest amount or quantity: "$-", the 309 integer digits of the largest double, ".00".
inline constexpr size_t kAmountBytes = 314;

// The most bytes Generate() gives for a slip within the bounds that was read from `bodySize`
// bytes of JSON. Every text byte of the slip comes from its own byte of the body, and one body
// byte becomes at most 3 bytes of slip ("^" its escape "_5E"; a byte that is not UTF-8 reads as
// U+FFFD); around the texts, the frame, each item and each custom field add their fixed text and
// amounts (the longest of their lines is under 64 bytes without its amount). For the 1 MiB body
// of the endpoint this is 3 MiB of text and some 0.7 MiB of frame: under 4 MiB, and the log
// entry of the slip is as long.
constexpr size_t MaxSlipSize(size_t bodySize) {
  constexpr size_t frame = 41 * 64 + 5 * kAmountBytes;
  constexpr size_t item = 6 * 64 + 3 * kAmountBytes;
  constexpr size_t customField = 2 * 64;
  return 3 * bodySize + frame + kMaxItems * item + kMaxCustomFields * customField;
}

// A packing-slip request. JSON keys in brackets.
struct PackList {
  std::string OrderNumber;                // [order_number] printed in full
  std::string Date;                       // [date] first 19 characters printed
  std::string User;                       // [user] first 19 characters printed
  std::string ShipDate;                   // [ship_date] first 19 characters printed
  double ShippingCost = 0;                // [shipping_cost] added into the total
  double Tax = 0;                         // [tax] added into the total
  double Discounts = 0;                   // [discounts] subtracted from the total
  Address ShipperAddress;                 // [shipper_address] sender block, every field
  Address ToAddress;                      // [to_address] "Ship To:" block, without Addr2
  std::vector<Item> Items;                // [items] the item table, in order
  bool Whitelabel = false;                // [whitelabel] true leaves out the "Powered by" line
  std::vector<CustomField> CustomFields;  // [custom_fields] in order
  std::string Printer;                    // [printer] not printed: where the slip goes

  // What a body of more than kMaxValues values held, counted by ReadPackList, which then reads
  // none of it (all 0 for a body that was read).
  struct Counts {
    size_t items = 0;
    size_t customFields = 0;
    size_t values = 0;
  };
  Counts Sent;

  // The sum of Qty × Price over Items, in list order, from 0.
  double Subtotal() const;
  // ((Subtotal + ShippingCost) + Tax) − Discounts, in that order.
  double Total() const;
  // The y of the totals block: 600, plus 30 per item whose Desc has at most 26 characters and 60
  // per longer one.
  int64_t GetTotalStartingPosition() const;
  // The item table's ZPL lines, each ended by a line feed; "" without items.
  std::string GenerateItems() const;
  // The custom fields' ZPL, stacked upwards from y 215 in steps of 30 (negative from the ninth
  // on), with nothing between them; "" without fields.
  std::string GenerateCustomFields() const;
  // The whole slip: 41 lines joined by line feeds, no line feed after the final "^XZ". Texts are
  // cut to their widths by characters (Substr), then escaped for their "^FH" fields, so they
  // print as the characters they hold. A slip whose texts are all ASCII reads its fields as
  // "^CI13"; one with any other byte as UTF-8, "^CI28", each byte that is not part of a
  // well-formed sequence written as U+FFFD (AppendUTF8FieldText). Unbounded: check first.
  std::string Generate() const;
  // Whether the slip (or the body it was read from, see Sent) is within kMaxItems items,
  // kMaxCustomFields custom fields and kMaxValues JSON values; else the reason, "Packing slip too
  // large: N items, at most M" (or "custom fields", or "JSON values").
  [[nodiscard]] std::expected<void, std::string> CheckBounds() const;
};

// Reads the first JSON value of `body` into `out` (anything after it is ignored). Keys of every
// record match regardless of ASCII letter case, an exact match preferred; unknown keys are
// ignored; null leaves a field as it was. A value of the wrong type leaves its field as it was
// while the rest is still read, and the first such mismatch is returned as the error. A body
// that is not well-formed JSON, or whose first value is not an object (or null), fills nothing
// and returns the parser's error. Bytes that are not UTF-8 read as U+FFFD inside strings; such
// a body, read otherwise without fault, is reported as an error too. The body is counted as it is
// parsed: past kMaxValues values nothing more of it is built, nothing is read into `out` but
// Sent (the whole body's counts, for CheckBounds), and the result is success.
[[nodiscard]] std::expected<void, std::string> ReadPackList(std::string_view body, PackList& out);

// The slip's value functions.

// "$" followed by `amount` with exactly two decimals: the exact binary value rounded to the
// nearest, an exact half to the even digit; a negative amount gives "$-" and its digits.
// Infinities give "$+Inf" and "$-Inf", NaN "$NaN".
std::string Currency(double amount);
// `s` unchanged when it has at most `n` characters, else its first `n` characters: a cut never
// falls inside a UTF-8 sequence, and each byte that is not part of one counts as one character
// (it prints as U+FFFD). For ASCII text, characters are bytes.
std::string_view Substr(std::string_view s, size_t n);

}  // namespace zpl
