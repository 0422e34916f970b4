// The switch-host-interface back end's tests after another on one open adapter, as a diagnostics caller runs its
// list: the reset the later tests start with takes the current queues back to queue 0, so that they receive on the
// queue their frames arrive on whatever queue an earlier test walked the current one to. One process (support/diag_table_row.cpp) runs the earlier test once and each
// later test in a child forked from the state it left.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "process.h"

namespace diag_vadre_d_order_test {

namespace {

// The F601 of the diagnostics table, with DMA memory for the RSS test's 128 receive rings.
const char kMachine[] =
    R"({"dma_memory": "0x14000000", "keep_trace": false, "functions": [{"location": "0000:0b:00.0",
        "vendor": "C41A", "device": "F601", "model": "m701", "switch": "s0", "bar4": true, "pep": 0,
        "mac": "02:00:00:00:07:01", "bars": [{"type": "mem32", "size": "0x400000"},
        {"type": "mem32", "size": "0x2000"}, {"type": "mem32", "size": "0x4000000"}]}]})";

// The RSS test (41) walks the current receive queue over all 128 queues and leaves it on 127: the checksum offload
// tests after it (20, 21) enable their receive unit on the current queue, and waited on queue 127 for frames that
// reach queue 0.
TEST(VadreOrder, TheChecksumTestsPassAfterTheRssTest) {
    // The RSS test's 128 rings cost about 15 seconds under the sanitizers: the order is the normal build's to test.
    if (VEK_TABLE_SANITIZER_SLICE) GTEST_SKIP() << "the normal build runs the order";
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "machine.json", kMachine);
    const testsupport::ProcessResult run = testsupport::Run(
        DIAG_TABLE_ROW, {"fork", "41:10000", "20:10000", "21:10000"},
        {{"VEK_SIM_MACHINE", (dir / "machine.json").string()}}, dir.path());
    ASSERT_EQ(run.exit_status, 0) << run.err;
    for (const char *id : {"41", "20", "21"}) {
        EXPECT_NE(run.out.find(std::string("run ") + id + " 0x00000000 frames "), std::string::npos)
            << id << (std::string(id) == "41" ? "" : " after 41") << "\n" << run.out;
    }
}

}  // namespace

}  // namespace diag_vadre_d_order_test
