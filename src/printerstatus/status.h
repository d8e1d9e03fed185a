// A label printer's own account of its state: its answer to ZPL's host status query (~HS),
// asked over the raw TCP port the spooler sends the printer's jobs to.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace printerstatus {

// The flags and counters of a ~HS reply that say whether labels can print.
struct HostStatus {
  bool paper_out = false;
  bool paused = false;
  bool buffer_full = false;
  bool corrupt_ram = false;
  bool under_temperature = false;
  bool over_temperature = false;
  bool head_open = false;
  bool ribbon_out = false;
  bool label_waiting = false;  // a printed label waits to be taken (peel-off mode)
  long formats_in_buffer = 0;  // label formats received and not yet printed
  long labels_remaining = 0;   // labels still to print of the current batch
  long label_length = 0;       // in dots

  bool operator==(const HostStatus&) const = default;
};

// Reads a complete ~HS reply: three STX ... ETX framed strings, the first with at least 12
// comma-separated fields and the second with at least 11 (the third, the password and memory
// string, is not used). Anything before the first STX and after the third ETX is ignored.
// nullopt when the reply is incomplete or a field that is used is not a number.
std::optional<HostStatus> ParseHostStatus(std::string_view reply);

// True once `reply` holds the three framed strings of a ~HS reply (three ETX bytes).
bool IsCompleteReply(std::string_view reply);

// A raw TCP device: where a printer takes jobs and answers status queries.
struct Device {
  std::string host;  // a name or an address (IPv6 without brackets)
  uint16_t port = 9100;

  bool operator==(const Device&) const = default;
};

// The device of a spooler's device URI when it is a raw TCP one: "socket://HOST[:PORT]" (port
// 9100 when none is given; a path or query after the address is ignored). nullopt for other
// schemes (usb, ipp, file, ...) and for malformed addresses.
std::optional<Device> SocketDevice(std::string_view uri);

// The URI with any user name and password removed ("socket://user:pw@host" ->
// "socket://host"), so it can be shown.
std::string WithoutCredentials(std::string_view uri);

// What asking one device gave: the status, or the reason there is none.
struct QueryResult {
  std::optional<HostStatus> status;
  std::string error;  // empty when status is set
};

// Sends "~HS" to every device at once and waits at most `limit` (plus a few milliseconds) for
// all of them. Results are in the order of `devices`; a device that did not answer in time
// has the error "HOST:PORT: no reply within N ms". A query still running when the time is up is
// left to end by itself (it closes its connection when its own deadline passes).
std::vector<QueryResult> QueryAll(const std::vector<Device>& devices,
                                  std::chrono::milliseconds limit);

}  // namespace printerstatus
