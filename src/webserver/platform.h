// What the pages ask of the system: its content-type table and the machine's names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace webserver {

// The content type the system registers for a file extension (".css"), when it keeps such a
// table for programs (the Windows registry); nullopt when it has none for the extension.
std::optional<std::string> registeredContentType(std::string_view extension);

// The operating system and the machine's processor as the system names them: uname's system
// and machine on Linux ("Linux", "x86_64"), "Windows" and the native processor's architecture
// ("amd64", "x86", "arm64", "arm") on Windows.
struct MachineNames {
  std::string system;
  std::string processor;
};
MachineNames machineNames();

}  // namespace webserver
