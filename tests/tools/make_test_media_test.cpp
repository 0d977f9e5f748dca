#include <gtest/gtest.h>
#include "harness/harness.h"
