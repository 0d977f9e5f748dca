// The option framework tests read the log through the harness's capture.
#pragma once

#include "harness/log_capture.h"

namespace cmdtest {
using th::LogCapture;
}  // namespace cmdtest
