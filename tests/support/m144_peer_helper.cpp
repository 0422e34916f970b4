// One side of the sender and responder tests on the simulated quad-port card ("m144"), run as a process of its own
// through module 0's back end: the machine of VEK_SIM_MACHINE has m144 functions, the wire of the one it works
// shared with the machine of a second process. Started twice by tests/diag/tosk_peer_m144_test.cpp:
//
//   m144_peer_helper responder PORT         runs the responder on the PORT-th adapter of the list until a stop
//                                           command arrives; prints "responder 0x<status> received <n>
//                                           transmitted <n>"
//   m144_peer_helper sender PORT COUNT      finds the responder, sends it COUNT frames and judges the echoes;
//                                           prints "sender 0x<status> received <n> transmitted <n>", then sends
//                                           the stop command to every station and prints "stop 0x<status>"
//
// It prints "address xx:xx:xx:xx:xx:xx" (its port's address) first, "virtual <ns>" (its virtual time) and "done"
// at the end; exit status 0 once it got that far, 2 when the adapter could not be opened.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accessmode.h"
#include "platform.h"
#include "simapi.h"
#include "toskpacket.h"
#include "toskpeer.h"
#include "tosktxrx.h"
#include "vekidentity.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr UINT32 kTxRxFlags = 0xE0000000;

void Print(const char *role, VEK_STATUS status, const TOSK_ADAPTER_NODE *node) {
    std::printf("%s 0x%08X received %" PRIu64 " transmitted %" PRIu64 "\n", role, status,
                static_cast<uint64_t>(node->DiagsStats.PacketsReceived),
                static_cast<uint64_t>(node->DiagsStats.PacketsTransmitted));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: m144_peer_helper responder PORT | sender PORT COUNT\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sim::platform();  // the machine of VEK_SIM_MACHINE: its wire end joins the shared file now
    TOSK_ADAPTER_NODE *list = nullptr;
    if (testsupport::ConnectInRunMode() != VEK_SUCCESS ||
        ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list) != VEK_SUCCESS) {
        std::fprintf(stderr, "m144_peer_helper: no adapter list\n");
        return 2;
    }
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list, static_cast<UINT32>(std::strtoul(argv[2], nullptr, 10)));
    if (node == nullptr || ToskInitializeAdapter(kTxRxFlags, node) != VEK_SUCCESS) {
        std::fprintf(stderr, "m144_peer_helper: the adapter did not open\n");
        return 2;
    }
    const UINT8 *own = node->PermanentNetAddress;
    std::printf("address %02x:%02x:%02x:%02x:%02x:%02x\n", own[0], own[1], own[2], own[3], own[4], own[5]);

    const std::string role = argv[1];
    UINT32 stop = 0;
    if (role == "responder") {
        TOSK_TXRX_PARAMETERS params{};
        const VEK_STATUS status = ToskTestResponder(node, nullptr, &stop, params);
        Print("responder", status, node);
    } else if (role == "sender" && argc >= 4) {
        const UINT32 count = static_cast<UINT32>(std::strtoul(argv[3], nullptr, 10));
        const VEK_STATUS status = ToskTestSender(node, count, nullptr, 0, nullptr, &stop);
        Print("sender", status, node);
        // The responder runs until told to stop. It echoes at the pace the frames came, so its receive ring is
        // still full of the pass's last frames when the pass ends here, and a command sent now would be missed
        // there as on a real port (its ring has no free descriptor), leaving the responder waiting for ever.
        // Virtual time goes on first, the other end held within the bound, until it has echoed what it holds.
        VekDelayMilliseconds(10);
        // The adapter is started again for the command.
        UINT8 everyone[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        VekStartAdapter(node->AdapterHandle);
        VekSetTransmitUnit(node->AdapterHandle, TRUE);
        const VEK_STATUS sent = ToskSendCommandPacket(node, everyone, TOSK_COMMAND_STOP, nullptr, 0);
        std::printf("stop 0x%08X\n", sent);
        // Virtual time goes on a while, so that the other end, held within the bound, takes the command before
        // this end leaves the wire.
        VekDelayMilliseconds(20);
    } else {
        std::fprintf(stderr, "m144_peer_helper: unknown role %s\n", role.c_str());
        ToskFreeAdapterList(&list);
        return 2;
    }
    ToskFreeAdapterList(&list);
    std::printf("virtual %" PRIu64 "\n", sim::now_ns());
    std::printf("done\n");
    return 0;
}
