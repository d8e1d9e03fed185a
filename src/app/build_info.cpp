// The version and build stamp fixed when the program is built.
#include "app/build_info.h"

namespace app {

const char* const Version = PRINTSERVER_VERSION;
const char* const BuildDate = PRINTSERVER_BUILD_DATE;

}  // namespace app
