// The protocol engine's host memory cache and PBLE pool.
#include <gtest/gtest.h>

#include "rimo.h"

namespace module5_rimo_hmc_test {
}  // namespace module5_rimo_hmc_test
