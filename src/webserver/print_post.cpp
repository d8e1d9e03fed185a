// The label print endpoint (POST "/"): every label of the form goes to the printer, raw, as a
// document through Ghostscript, or as a picture turned into a ZPL image label.
#include <Poco/Net/HTTPRequest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "util/base64.h"
#include "util/sniff.h"
#include "webserver/form.h"
#include "webserver/handlers.h"
#include "wxprint/wxprint.h"
#include "zpl/dither.h"
#include "zpl/image_label.h"

namespace webserver {
namespace {

// A whole number of the form ("+5", "-12"); anything else, or a value outside the signed
// 32-bit range, counts as 0.
int32_t formInt(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// A decimal number of the form; anything else counts as 0. Infinities and NaN count as 0 too:
// they make no label size.
double formDouble(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

// A redirect target may not carry control characters into the Location header.
bool safeHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

class LabelPrinter {
 public:
  LabelPrinter(Server& server, Reply& reply, Form& form)
      : server_(server), reply_(reply), form_(form) {}

  void printAllLabelsFromFormKey(const std::string& key) {
    if (key == "file") printLabel("file", "");
    for (std::string_view v : form_.Values(key)) printLabel(key, v);
  }

 private:
  // The upload, moved out of the form on first use and kept for the text values named "file"
  // that print it again: held once, however often it prints.
  const std::string& readContentsOfFormFile(std::string_view name) {
    if (!file_) file_ = form_.TakeFileContents(name).value_or(std::string());
    return *file_;
  }

  void printLabel(const std::string& key, std::string_view v) {
    std::string printerName = form_.Value("printer");
    if (printerName.empty()) printerName = server_.config.Printer();
    double labelWidth = formDouble(form_.Value("label_width"));
    double labelHeight = formDouble(form_.Value("label_height"));
    int32_t dpi = formInt(form_.Value("dpi"));
    std::string startXText = form_.Value("starting_point_x");
    std::string startYText = form_.Value("starting_point_y");
    int32_t startingX = formInt(startXText);
    int32_t startingY = formInt(startYText);
    bool useStartingPoint = !startXText.empty() && !startYText.empty();

    std::string decoded_text;
    std::string_view decodedLabel;
    if (key == "file") {
      decodedLabel = readContentsOfFormFile("file");
    } else {
      auto decoded = util::DecodeBase64(v);
      if (!decoded) {
        logging::Println("Unable to decode label");
        reply_.SetHeader("Content-Type", "text/plain; charset=utf-8");
        reply_.SetHeader("X-Content-Type-Options", "nosniff");
        reply_.WriteHeader(500);
        reply_.Write("Label was not valid base64\n");
        return;
      }
      decoded_text = std::move(*decoded);
      decodedLabel = decoded_text;
    }
    if (decodedLabel.empty()) return;

    wxprint::Printer printer(printerName, &server_.Backend());
    if (util::IsPDFFile(decodedLabel)) {
      logging::Println("Detected PDF, sending to printer without raw option");
      printer.Print(decodedLabel);
    } else if (isImageFile(decodedLabel)) {
      logging::Println("Detected graphic image, converting to 4x6");
      // printPost has refused unknown methods; empty means none.
      const zpl::Dither dither =
          zpl::ParseDither(form_.Value("dither")).value_or(zpl::Dither::None);
      zpl::ImageLabel label =
          zpl::NewImageLabel(decodedLabel, labelWidth, labelHeight, dpi, dither);
      if (!label.HasImage()) return;
      label.FitImage();
      if (useStartingPoint) {
        label.StartingPosition = zpl::Position{startingX, startingY};
      } else {
        label.CenterImage();
      }
      std::string labelZpl = label.ZPL();
      logging::Println(labelZpl);
      printer.PrintRaw(labelZpl);
    } else {
      logging::Println(decodedLabel);
      printer.PrintRaw(decodedLabel);
    }
    int64_t n = ++server_.labelsPrinted;
    logging::Printf("Number of labels printed increased to: {}", n);
  }

  Server& server_;
  Reply& reply_;
  Form& form_;
  std::optional<std::string> file_;
};

}  // namespace

bool isImageFile(std::string_view contents) {
  std::string type = util::DetectContentType(contents);
  return type.find("text/plain") == std::string::npos &&
         type.find("application/octet-stream") == std::string::npos;
}

void printPost(Server& server, Poco::Net::HTTPServerRequest& request, Reply& reply) {
  SetCORSHeaders(reply);
  Form form = ReadForm(request);
  if (form.Body() == Form::BodyState::kTooLarge) {
    // Nothing of the request is printed: a label cut at the limit would be a wrong label.
    logging::Printf("Refused a request body above {} MiB", FormLimits{}.max_body >> 20);
    ReplyTooLarge(reply, FormLimits{}.max_body);
    return;
  }
  if (std::string dither = form.Value("dither"); !dither.empty() && !zpl::ParseDither(dither)) {
    // Checked before anything prints: the caller asked for a look this server cannot give.
    logging::Printf("Refused unknown dither method: {}", dither);
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.SetHeader("X-Content-Type-Options", "nosniff");
    reply.WriteHeader(400);
    reply.Write("Unknown dither method; use none, floyd-steinberg or ordered\n");
    return;
  }
  LabelPrinter labels(server, reply, form);
  labels.printAllLabelsFromFormKey("file");
  labels.printAllLabelsFromFormKey("label[]");
  labels.printAllLabelsFromFormKey("label");

  std::string redirect = form.Value("redirect_url");
  if (!redirect.empty()) {
    if (!safeHeaderValue(redirect)) {
      logging::Println("Ignoring redirect_url with control characters");
      return;
    }
    Redirect(request, reply, redirect, 302);
  }
}

}  // namespace webserver
