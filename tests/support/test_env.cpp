// Gives every test program the environment its tests rely on, whether CTest runs it or not.
#include <cstdlib>

namespace {

const bool environmentSet = [] {
  // Tests never reach cloud instance metadata, whatever the caller's environment says.
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  ::setenv("PRINTSERVER_BUILD_DIR", PRINTSERVER_TEST_BUILD_DIR, 0);
  ::setenv("PRINTSERVER_SOURCE_DIR", PRINTSERVER_TEST_SOURCE_DIR, 0);
  return true;
}();

}  // namespace
