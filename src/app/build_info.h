// The version and build stamp fixed when the program is built.
#pragma once

namespace app {

extern const char* const Version;    // "0.2.71"
extern const char* const BuildDate;  // eight digits of date, a point, six digits of time

}  // namespace app
