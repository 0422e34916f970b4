// The machine's logical CPU count, as sysconf reports it.
#include <unistd.h>

#include "platform.h"
#include "simtest.h"
#include "veksys.h"

namespace sim_cpus_test {

namespace {

using simtest::SimTest;

// Loads machines with and without a CPU count and checks that sysconf reports the given count, or
// else the host's, and that bad counts are refused.
TEST_F(SimTest, MachineGivesItsCpuCountToSysconf) {
    sim::load_machine(R"({"cpus": 16})");
    EXPECT_EQ(veksys::sysconf(_SC_NPROCESSORS_CONF), 16);
    EXPECT_EQ(veksys::sysconf(_SC_NPROCESSORS_ONLN), 16);
    EXPECT_EQ(veksys::sysconf(_SC_PAGESIZE), ::sysconf(_SC_PAGESIZE)) << "other queries stay the host's";
    // Loading a machine without the key must also drop the 16 set before.
    sim::load_machine("{}");
    EXPECT_EQ(veksys::sysconf(_SC_NPROCESSORS_CONF), ::sysconf(_SC_NPROCESSORS_CONF));
}

TEST_F(SimTest, RefusesACpuCountOutOfRange) {
    // Zero, a string and too large a number.
    for (const char *json : {R"({"cpus": 0})", R"({"cpus": "4"})", R"({"cpus": 5000})"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(sim::load_machine(json), sim::MachineError);
    }
}

}  // namespace

}  // namespace sim_cpus_test
