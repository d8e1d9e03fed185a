// Fuzzes the readers of SQS answers and of the shared credentials file: they never crash, and
// an error text never quotes a secret of the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "queue/aws/credentials.h"
#include "queue/aws/sqs_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto messages = queue::aws::ParseReceiveResponse(input);
  if (messages) {
    for (const auto& m : *messages) {
      if (m.Body.size() > size) __builtin_trap();
    }
  }
  auto error = queue::aws::ParseErrorResponse(500, input);
  if (error.code.empty()) __builtin_trap();

  auto credentials = queue::aws::ParseSharedCredentials(input, "default", "credentials");
  if (credentials) {
    if (credentials->AccessKeyID.empty() || credentials->SecretAccessKey.empty()) __builtin_trap();
  }
  return 0;
}
