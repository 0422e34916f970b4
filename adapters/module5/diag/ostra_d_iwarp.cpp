// The iWARP loopback test of the 40 Gb back end (slot 100): two connection ends on the protocol engine of VSI 0,
// five send and five receive regions, the receives posted on end 2 and the sends on end 1; every completion waited
// for on the virtual clock, each receive region compared with its send data; everything built is freed and the
// engine stopped on every path.
#include <array>
#include <cstring>

#include "ostra_d.h"
#include "ostra_iwarp.h"
#include "toskengine.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

constexpr VEK_STATUS kBadHandle = 0xC5DA2001u;
constexpr VEK_STATUS kCouldNotInitialize = 0xC5DB6009u;
constexpr VEK_STATUS kNotReceived = 0xC5DB7014u;   // a completion missing or in error
constexpr VEK_STATUS kMismatch = 0x45DB701Au;      // a receive region differs from its send data
constexpr UINT32 kMaskFailure = 0x2000200;

constexpr UINT32 kRegions = 5, kRegionBytes = 1024;
constexpr UINT32 kFirstSendTag = 1, kFirstReceiveTag = kFirstSendTag + kRegions;  // each region its own index
constexpr UINT32 kPollUs = 10, kWaitUs = 100'000;  // completions waited for at most 100 ms

struct EndPlan {
    UINT16 arp;
    UINT32 source, destination;
    UINT32 qp, cq;
    const CHAR *build_failed;
    const CHAR *free_failed;
};
constexpr EndPlan kEnds[2] = {
    {1, 0xC0A80101, 0xC0A80102, 1, 1, "Failed to allocate iWARP resources for queue #1\n",
     "Failed to free iWARP resources for queue #1\n"},
    {2, 0xC0A80102, 0xC0A80101, 2, 2, "Failed to allocate iWARP resources for queue #2\n",
     "Failed to free iWARP resources for queue #2\n"},
};
constexpr UINT16 kPort = 1234;

// What the test built, given back in the reverse order whatever happened.
class Loopback {
  public:
    explicit Loopback(VEK_ADAPTER_HANDLE Handle) : handle_(Handle) {}
    Loopback(const Loopback &) = delete;
    Loopback &operator=(const Loopback &) = delete;
    ~Loopback() {
        for (VEK_PE_MEMORY_REGION_WITH_STAG &region : send_) (void)_VekOstraFreePeSteeringTag(handle_, &region);
        for (VEK_PE_MEMORY_REGION_WITH_STAG &region : receive_) (void)_VekOstraFreePeSteeringTag(handle_, &region);
        for (UINT8 *&buffer : data_) {
            if (buffer != nullptr) _VekFreeMemory(buffer, __FILE__, __LINE__);
            buffer = nullptr;
        }
        for (int end = 1; end >= 0; --end) {
            if (!built_[end]) continue;
            if (_VekOstraFreeIwarpResources(handle_, &ends_[end]) != VEK_SUCCESS)
                VekMaskedDebugPrint(kMaskFailure, "%s", kEnds[end].free_failed);
        }
        if (started_ && _VekOstraReleaseProtocolEngine(handle_) != VEK_SUCCESS)
            VekMaskedDebugPrint(kMaskFailure, "Failed to free PE\n");
    }

    VEK_STATUS Run(UINT8 *Mac, TOSK_ADAPTER_NODE *Node);

  private:
    VEK_STATUS Fail(const CHAR *Message) {
        VekMaskedDebugPrint(kMaskFailure, "%s", Message);
        return kCouldNotInitialize;
    }
    // Polls end `end` until `wanted` completions of its queue came, each successful; false when one is missing
    // (after the wait) or reports an error.
    bool Completions(int end, UINT32 wanted, BOOLEAN send, UINT32 *bytes);

    VEK_ADAPTER_HANDLE handle_;
    bool started_ = false;
    std::array<bool, 2> built_{};
    std::array<VEK_PE_IWARP_RESOURCES_INFO, 2> ends_{};
    std::array<VEK_PE_MEMORY_REGION_WITH_STAG, kRegions> send_{}, receive_{};
    std::array<UINT8 *, kRegions> data_{};
};

bool Loopback::Completions(int end, UINT32 wanted, BOOLEAN send, UINT32 *bytes) {
    UINT32 seen = 0;
    for (UINT32 waited = 0; seen < wanted;) {
        rimo_cq_poll_info info{};
        if (_VekOstraGetWorkQueueCompletion(&ends_[end], &info) != VEK_SUCCESS) {
            // Nothing there yet (or an entry naming no queue pair of ours, consumed): wait a little.
            if (waited >= kWaitUs) {
                VekMaskedDebugPrint(kMaskFailure, "%u of %u %s completions of queue #%d arrived\n", seen, wanted,
                                    send ? "send" : "receive", end + 1);
                return false;
            }
            VekDelayMicroseconds(kPollUs);
            waited += kPollUs;
            continue;
        }
        const bool from_sq = info.op_type != 7;
        if (info.error || info.comp_status != RIMO_COMPL_STATUS_SUCCESS || from_sq != (send != FALSE) ||
            info.wr_id >= wanted) {
            VekMaskedDebugPrint(kMaskFailure,
                                "Queue #%d completion failed: status %u major 0x%x minor 0x%x wr_id %llu op 0x%x\n",
                                end + 1, static_cast<UINT32>(info.comp_status), info.major_err, info.minor_err,
                                static_cast<unsigned long long>(info.wr_id), info.op_type);
            return false;
        }
        if (bytes != nullptr) bytes[info.wr_id] = info.bytes_xfered;
        ++seen;
    }
    return true;
}

VEK_STATUS Loopback::Run(UINT8 *Mac, TOSK_ADAPTER_NODE *Node) {
    if (_VekOstraInitializeProtocolEngine(handle_, 0, TRUE) != VEK_SUCCESS)
        return Fail("Failed to initialize PE: Protocol Engine is disabled\n");
    started_ = true;
    for (int end = 0; end < 2; ++end) {
        const EndPlan &plan = kEnds[end];
        VEK_PE_INIT_IWARP_RESOURCES_INFO init{};
        init.SourceMacAddress = Mac;
        init.ArpTableIndex = plan.arp;
        init.SourceIpv4Address = plan.source;
        init.DestinationIpv4Address = plan.destination;
        init.SourcePort = kPort;
        init.DestinationPort = kPort;
        init.QueuePairId = plan.qp;
        init.CompletionQueueId = plan.cq;
        // A failed build leaves what it built in the record: the free undoes exactly that.
        built_[end] = true;
        if (_VekOstraInitializeIwarpResources(handle_, &init, &ends_[end]) != VEK_SUCCESS)
            return Fail(plan.build_failed);
    }
    rimo_sc_pd *pd = &ends_[0].ProtectionDomain;
    for (UINT32 i = 0; i < kRegions; ++i) {
        data_[i] = static_cast<UINT8 *>(_VekAllocateMemory(kRegionBytes, __FILE__, __LINE__));
        if (data_[i] == nullptr) return Fail("Failed to allocate STag resources for queue #1\n");
    }
    for (UINT32 i = 0; i < kRegions; ++i) {
        if (_VekOstraRegisterPeSteeringTag(handle_, pd, kFirstSendTag + i, kRegionBytes, 0, &send_[i]) != VEK_SUCCESS)
            return Fail("Failed to allocate STag resources for queue #1\n");
        _ToskBuildPacketData(Node, 1, data_[i], kRegionBytes, nullptr, 0);
        VekUtoKMemcpy(send_[i].VirtualAddress, data_[i], kRegionBytes);
    }
    for (UINT32 i = 0; i < kRegions; ++i) {
        if (_VekOstraRegisterPeSteeringTag(handle_, pd, kFirstReceiveTag + i, kRegionBytes, 0, &receive_[i]) !=
            VEK_SUCCESS)
            return Fail("Failed to allocate STag resources for queue #1\n");
    }
    // Every receive is posted before the first send, so that each send finds its receive.
    for (UINT32 i = 0; i < kRegions; ++i) {
        if (_VekOstraPostWorkRequestToIwarpReceiveQueue(&receive_[i], &ends_[1], i) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kMaskFailure, "Failed to post a receive work request to queue #2\n");
            return kNotReceived;
        }
    }
    for (UINT32 i = 0; i < kRegions; ++i) {
        if (_VekOstraPostWorkRequestToIwarpSendQueue(&send_[i], &ends_[0], i) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kMaskFailure, "Failed to post a send work request to queue #1\n");
            return kNotReceived;
        }
    }
    UINT32 received[kRegions] = {};
    if (!Completions(0, kRegions, TRUE, nullptr) || !Completions(1, kRegions, FALSE, received)) return kNotReceived;
    std::array<UINT8, kRegionBytes> landed{};
    for (UINT32 i = 0; i < kRegions; ++i) {
        VekKtoUMemcpy(landed.data(), receive_[i].VirtualAddress, kRegionBytes);
        if (received[i] != kRegionBytes || std::memcmp(landed.data(), data_[i], kRegionBytes) != 0) {
            VekMaskedDebugPrint(kMaskFailure, "Receive region %u differs from its send data (%u bytes received)\n", i,
                                received[i]);
            return kMismatch;
        }
    }
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _ToskOstraPreconfiguredIwarpLoopbackTest(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node != nullptr ? Node->AdapterHandle : nullptr;
    if (handle == nullptr) return kBadHandle;
    // Without the adapter's MAC address no end can be built: the test fails before it starts anything.
    if (VekReadAdapterMacAddress(handle, Node->PermanentNetAddress) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kMaskFailure, "Failed to read MAC address\n");
        return kCouldNotInitialize;
    }
    Loopback test(handle);
    return test.Run(Node->PermanentNetAddress, Node);
}
