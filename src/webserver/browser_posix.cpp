// Opening an address in the default browser through xdg-open.
#include "sys/process.h"
#include "webserver/browser.h"

namespace webserver {

std::expected<void, std::string> OpenBrowser(const std::string& url) {
  sys::ProgramRun run;
  run.argv = {"xdg-open", url};
  // The opener gets no terminal: a text-mode browser must not take over the console the server
  // was started from. It gets none of the server's sockets either, so a browser that stays open
  // never keeps the server's port bound after the server ends. The browser outlives the server.
  run.discard_output = true;
  run.end_with_server = false;
  auto ran = sys::RunProgram(run);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_status > 128) {
    return std::unexpected("xdg-open: killed by signal " + std::to_string(ran->exit_status - 128));
  }
  if (ran->exit_status != 0) {
    return std::unexpected("xdg-open: exit status " + std::to_string(ran->exit_status));
  }
  return {};
}

}  // namespace webserver
