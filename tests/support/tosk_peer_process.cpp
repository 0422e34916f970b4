// One side of a peer test between two processes: the test-module adapter of function 0000:01:00.0 of the machine
// of VEK_SIM_MACHINE (whose "wire" names a file that the other process's machine names too) runs a diagnostics test
// through its public entry point. Started twice by the tests (tests/diag/tosk_peer_process_test.cpp):
//
//   tosk_peer_process ber-receive COUNT          the smart bit-error-rate receiver asking for COUNT frames
//   tosk_peer_process ber-transmit               the smart bit-error-rate transmitter
//   tosk_peer_process master EXCHANGES           the time-sync master, until it answered EXCHANGES Delay_Req
//   tosk_peer_process slave EXCHANGES OFFSET_NS  the time-sync slave, its clock OFFSET_NS off at the start, until
//                                                it took EXCHANGES Delay_Resp
//   tosk_peer_process responder                  the responder, until a stop command arrives; as its caller this
//                                                side also stops it once the other side has left the wire and
//                                                nothing of it is on its way ("stopped_by command" or "caller")
//   tosk_peer_process sender COUNT               the sender: finds the responder, sends it COUNT frames, then
//                                                sends the stop command to every station ("stop 0x<hex>")
//
// While its receive side is empty a side moves its virtual time on by 10 µs a look (the wire keeps the two clocks
// within their bound). It prints "status 0x<hex>" and one "<name> <value>" line per result, then "done"; exit
// status 0 when the test ran (whatever its status), 2 when it could not be set up.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accessmode.h"
#include "pci_i.h"
#include "platform.h"
#include "simapi.h"
#include "tosk.h"
#include "toskpeer.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekoffload.h"
#include "vekos.h"
#include "vektestbackend_peer.h"
#include "vektestmodule.h"
#include "wire.h"
#include "wire_shared.h"

namespace {

constexpr char kLocation[] = "0000:01:00.0";
constexpr uint64_t kLookNs = 10'000;
constexpr uint64_t kLingerNs = 50'000'000;  // after the test: the other side takes what is on its way

int Fail(const char *What) {
    std::fprintf(stderr, "tosk_peer_process: %s\n", What);
    return 2;
}

void Print(const char *Name, uint64_t Value) { std::printf("%s %" PRIu64 "\n", Name, Value); }
void PrintSigned(const char *Name, int64_t Value) { std::printf("%s %" PRId64 "\n", Name, Value); }

TOSK_TIMESYNC_TEST_PARAMETERS Record(VEK_TIMESYNC_MODE Mode) {
    TOSK_TIMESYNC_TEST_PARAMETERS record{};
    record.TxrxParameters.PacketFormat = 0xFFFFFFFFFF370003ull;
    record.TxrxParameters.PacketSize = 96;
    record.Mode = Mode;
    record.SystemTimerResolution = {1, VEK_TIMESYNC_NANO_SECONDS};
    record.SyncInterval = {5, VEK_TIMESYNC_MILLI_SECONDS};
    record.AdjustmentBufferSize = 64;  // no rate correction within a short run
    return record;
}

void PrintTimesync(const TOSK_TIMESYNC_TEST_PARAMETERS &Record, VEK_ADAPTER_HANDLE Handle) {
    Print("sync_sent", Record.SyncSent);
    Print("follow_up_sent", Record.FollowUpSent);
    Print("delay_req_sent", Record.DelayRequestSent);
    Print("delay_resp_sent", Record.DelayResponseSent);
    Print("sync_received", Record.SyncReceived);
    Print("follow_up_received", Record.FollowUpReceived);
    Print("delay_req_received", Record.DelayRequestReceived);
    Print("delay_resp_received", Record.DelayResponseReceived);
    PrintSigned("mean_path_delay", Record.MeanPathDelay);
    Print("sequence_id", Record.SequenceId);
    PrintSigned("clock_offset", vektest::PortOf(Handle).OffsetNs);
    Print("time_adjustments", static_cast<uint64_t>(vektest::PortOf(Handle).TimeAdjustments));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return Fail("usage: tosk_peer_process ber-receive COUNT | ber-transmit | master N | slave N OFFSET_NS | "
                    "responder | sender COUNT");
    }
    const std::string role = argv[1];
    sim::platform();  // the machine of VEK_SIM_MACHINE, with its wire ends
    sim::Wire *wire = sim::wire_at(kLocation);
    if (wire == nullptr || wire->shared() == nullptr) return Fail("function 0000:01:00.0 has no shared wire");

    static vektest::TestModule module;
    module.Loop.Enabled = true;
    module.PeerTests.Enabled = true;
    module.Loop.Record = false;
    const UINT32 key = vektest::FunctionKey(1, 0, 0);
    vektest::TestModule::Function &function = module.Functions[key];
    function.OwnMac = true;
    function.Mac = {0x02, 0x50, 0x52, 0x4F, 0x43, static_cast<UINT8>(wire->shared()->end())};
    if (role == "slave" && argc > 3) module.PeerTests.Ports[key].OffsetNs = std::strtoll(argv[3], nullptr, 0);

    if (testsupport::ConnectInRunMode() != VEK_SUCCESS) return Fail("no driver");
    vektest::Install(&module);
    TOSK_ADAPTER_NODE *list = nullptr;
    if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list) != VEK_SUCCESS) return Fail("no list");
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list, 0);
    if (node == nullptr || ToskInitializeAdapter(VEK_INIT_FLAG_TX_RX, node) != VEK_SUCCESS) return Fail("no adapter");
    vektest::FillPeerBackEnd(node);
    VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
    handle->OffloadInfo.SupportedOffload = VEK_OFFLOAD_TIMESYNC_FULL;
    std::printf("joined %d\n", wire->shared()->end());
    std::fflush(stdout);

    UINT32 stop = 0;
    std::function<bool()> done_when;  // the time-sync sides end themselves
    vektest::PortOf(handle).OnPoll = [&] {
        if (done_when && done_when()) stop = 1;
        bool empty = true;
        for (const auto &queue : vektest::FunctionOf(handle).Rx) empty = empty && queue.empty();
        if (empty && !wire->idle()) sim::advance_ns(kLookNs);
    };

    VEK_STATUS status = VEK_SUCCESS;
    if (role == "ber-receive" && argc > 2) {
        TOSK_IEEE_STATS stats{};
        status = ToskTestPeformSmartBerReceive(node, VEK_SPEED_DUPLEX_1000_FULL, std::strtoull(argv[2], nullptr, 0),
                                               &stop, &stats);
        std::printf("status 0x%08X\n", status);
        Print("expected", stats.ExpectedPackets);
        Print("total", stats.TotalPacketsReceived);
        Print("good", stats.GoodPacketsReceived);
        Print("crc_errors", stats.CrcErrors);
        Print("received", node->DiagsStats.PacketsReceived);
    } else if (role == "ber-transmit") {
        status = ToskTestPeformSmartBerTransmit(node, VEK_SPEED_DUPLEX_1000_FULL, &stop);
        std::printf("status 0x%08X\n", status);
        Print("transmitted", node->DiagsStats.PacketsTransmitted);
    } else if ((role == "master" || role == "slave") && argc > 2) {
        const UINT64 exchanges = std::strtoull(argv[2], nullptr, 0);
        const bool master = role == "master";
        TOSK_TIMESYNC_TEST_PARAMETERS record = Record(master ? VEK_TIMESYNC_MASTER : VEK_TIMESYNC_SLAVE);
        done_when = [&] { return (master ? record.DelayResponseSent : record.DelayResponseReceived) >= exchanges; };
        status = ToskTestTimesyncLoop(node, &record, &stop);
        std::printf("status 0x%08X\n", status);
        PrintTimesync(record, handle);
        _VekFreeMemory(record.AdjustmentBuffer, __FILE__, __LINE__);
    } else if (role == "responder") {
        // The caller's part: a responder whose stop command never comes is stopped once the other side has left
        // the wire and nothing it sent is still on its way here.
        bool far_seen = false, by_caller = false;
        auto rx_empty = [&] {
            bool empty = true;
            for (const auto &queue : vektest::FunctionOf(handle).Rx) empty = empty && queue.empty();
            return empty;
        };
        vektest::PortOf(handle).OnPoll = [&] {
            // Seen gone before the look below takes what is in the file: everything it sent is there by then.
            far_seen = far_seen || wire->shared()->far_joined();
            const bool far_left = far_seen && !wire->shared()->far_joined();
            if (rx_empty() && !wire->idle()) sim::advance_ns(kLookNs);
            if (far_left && rx_empty() && wire->in_flight() == 0 && stop == 0) {
                stop = 1;
                by_caller = true;
            }
        };
        TOSK_TXRX_PARAMETERS params{};
        status = ToskTestResponder(node, nullptr, &stop, params);
        std::printf("status 0x%08X\n", status);
        Print("received", node->DiagsStats.PacketsReceived);
        std::printf("stopped_by %s\n", by_caller ? "caller" : "command");
    } else if (role == "sender" && argc > 2) {
        status = ToskTestSender(node, static_cast<UINT32>(std::strtoul(argv[2], nullptr, 0)), nullptr, 0, nullptr, &stop);
        std::printf("status 0x%08X\n", status);
        Print("transmitted", node->DiagsStats.PacketsTransmitted);
        // The responder's ring may still hold the last echoed frames: virtual time goes on a little first.
        VekDelayMilliseconds(10);
        UINT8 everyone[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        VekStartAdapter(handle);
        VekSetTransmitUnit(handle, TRUE);
        std::printf("stop 0x%08X\n", ToskSendCommandPacket(node, everyone, TOSK_COMMAND_STOP, nullptr, 0));
    } else {
        return Fail("unknown role or missing count");
    }
    // The other side may still be taking what was sent: run on a while before leaving the wire.
    vektest::PortOf(handle).OnPoll = nullptr;
    const uint64_t until = sim::now_ns() + kLingerNs;
    while (sim::now_ns() < until) {
        if (!wire->idle()) sim::advance_ns(kLookNs * 10);
    }
    PrintSigned("lead", static_cast<int64_t>(wire->shared()->largest_lead_ns()));
    std::printf("done\n");
    std::fflush(stdout);
    ToskFreeAdapterList(&list);
    vektest::Uninstall();
    return 0;
}
