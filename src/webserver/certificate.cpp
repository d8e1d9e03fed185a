// The server's certificate for the people who trust it: the file to download (/cert.pem) and
// a page that shows what it names and how to trust it (/certificate).
#include <filesystem>
#include <string>
#include <string_view>

#include "configuration/first_run.h"
#include "sys/file.h"
#include "webserver/handlers.h"
#include "webserver/pages.h"

namespace webserver {
namespace {

using kainjow::mustache::data;

// Where the HTTPS listener reads its certificate (the working folder when the executable's
// folder is unknown).
std::filesystem::path certFile(const Server& server) {
  return sys::Utf8Path(server.config.ExecPath) / "cert.pem";
}

bool isBase64Text(std::string_view s) {
  for (char c : s) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!base64 && c != '\n' && c != '\r' && c != ' ' && c != '\t') return false;
  }
  return true;
}

// The certificate blocks of a PEM text, each a line of its own. Nothing else of the file goes
// out: a private key kept in the same file, or a block that holds anything but base64 between
// its markers, is left out.
std::string certificateBlocks(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const size_t body = at + kBegin.size();
    const size_t end = pem.find(kEnd, body);
    if (end == std::string_view::npos) break;
    if (isBase64Text(pem.substr(body, end - body))) {
      out += pem.substr(at, end + kEnd.size() - at);
      out += '\n';
    }
    at = end + kEnd.size();
  }
  return out;
}

// The certificate the HTTPS listener serves, as certificateBlocks gives it; "" when there is
// none (the file is missing, unreadable or holds no certificate).
std::string servedCertificate(const Server& server) {
  auto text = sys::ReadWholeFile(certFile(server));
  return text ? certificateBlocks(*text) : "";
}

}  // namespace

void certPemGet(Server& server, Poco::Net::HTTPServerRequest&, http::Reply& reply) {
  const std::string pem = servedCertificate(server);
  if (pem.empty()) {
    reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
    reply.SetHeader("X-Content-Type-Options", "nosniff");
    reply.WriteHeader(404);
    reply.Write("No certificate: cert.pem is missing or holds none\n");
    return;
  }
  reply.SetHeader("Content-Type", "application/x-pem-file");
  reply.SetHeader("Content-Disposition", "attachment; filename=\"cert.pem\"");
  reply.SetHeader("X-Content-Type-Options", "nosniff");
  // A new pair is made when the old one is removed: never keep the old one in a cache.
  reply.SetHeader("Cache-Control", "no-cache");
  reply.WriteHeader(200);
  reply.Write(pem);
}

void certificateGet(Server& server, Poco::Net::HTTPServerRequest&, http::Reply& reply) {
  const configuration::Config& c = server.config;
  data params = newTemplateParams(server);
  params.set("Title", "HTTPS certificate");
  params.set("UseSSL", c.UseSSL);
  params.set("HttpsAddress", "https://" + c.Host + ":" + c.SecurePort);
  params.set("CertFile", certFile(server).string());
  const std::string pem = servedCertificate(server);
  auto facts = pem.empty() ? std::expected<configuration::CertificateFacts, std::string>(
                                 std::unexpected("cert.pem is missing or holds no certificate"))
                           : configuration::describeCertificate(pem);
  params.set("HasCertificate", facts.has_value());
  if (facts) {
    data names = data::type::list;
    for (const std::string& name : facts->names) names.push_back(data("name", name));
    params.set("Names", names);
    params.set("Fingerprint", facts->fingerprint);
    params.set("NotAfter", facts->notAfter);
  } else {
    params.set("CertificateError", facts.error());
  }
  renderPage(reply, "/embed/certificate.html", params, false);
}

}  // namespace webserver
