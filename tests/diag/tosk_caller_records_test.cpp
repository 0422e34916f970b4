// The records a caller hands the loopback tests come back as it gave them: a caller runs one parameter record and one
// set of link settings through several tests and adapters, so a test changes only its own copy. Each case runs a
// public entry point on the simulated m144 with a record of its own and compares the record byte for byte after.
// (The diagnostics table's runner checks the same for every slot call of every listed test on every row.)
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "backend_fixture.h"
#include "simapi.h"
#include "tosk.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "veklink.h"

namespace diag_tosk_caller_records_test {

namespace {

using namespace backendtest;

class CallerRecords : public BackEnd {};

TEST_F(CallerRecords, LoopbackTestsLeaveTheCallersParametersAndSettingsAsGiven) {
    const struct {
        const char *Name;
        std::function<VEK_STATUS(TOSK_ADAPTER_NODE *, TOSK_TXRX_PARAMETERS *, VEK_LINK_SETTINGS *, UINT32 *)> Run;
    } cases[] = {
        // The loopback engine through its public caller: the engine rotates the transmit queue and counts its frames
        // per run in the record it was given.
        {"_ToskLoopback",
         [](TOSK_ADAPTER_NODE *N, TOSK_TXRX_PARAMETERS *P, VEK_LINK_SETTINGS *S, UINT32 *Stop) {
             return _ToskLoopback(N, P, S, N->PermanentNetAddress, 0, nullptr, Stop);
         }},
        // The MAC loopback test with the caller's settings: the run's loopback mode is the test's own.
        {"ToskTestMacLoopback",
         [](TOSK_ADAPTER_NODE *N, TOSK_TXRX_PARAMETERS *P, VEK_LINK_SETTINGS *S, UINT32 *Stop) {
             return ToskTestMacLoopback(N, S, 0, nullptr, Stop, *P);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TOSK_ADAPTER_NODE *node = Open(M144(), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        TOSK_TXRX_PARAMETERS *params = Params();
        params->TxQueueNumber = 0;
        params->PacketsToSend = 20;
        VEK_LINK_SETTINGS settings;
        std::memset(&settings, 0, sizeof settings);
        settings.Size = sizeof settings;
        ASSERT_EQ(VekGetLinkSettings(node->AdapterHandle, &settings), VEK_SUCCESS);
        settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        const TOSK_TXRX_PARAMETERS given_params = *params;
        const VEK_LINK_SETTINGS given_settings = settings;
        ASSERT_EQ(VekStartAdapter(node->AdapterHandle), VEK_SUCCESS);
        UINT32 stop = 0;
        EXPECT_EQ(c.Run(node, params, &settings, &stop), VEK_SUCCESS);
        EXPECT_EQ(std::memcmp(params, &given_params, sizeof given_params), 0) << "the parameter record changed";
        EXPECT_EQ(std::memcmp(&settings, &given_settings, sizeof given_settings), 0) << "the link settings changed";
        TearDown();
    }
}

}  // namespace

}  // namespace diag_tosk_caller_records_test
