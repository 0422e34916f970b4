// Module 0's rings, transmit and receive, offloads, receive filters and steering, through the core's public calls
// on the simulated quad-port card ("m144") and its ring engine, in MAC and PHY loopback and on its wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "m144.h"
#include "module0.h"
#include "pci.h"
#include "ring_engine.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekoffload.h"
#include "vekos.h"
#include "vektxrx.h"
#include "wire.h"
#include "simcard.h"

namespace module0_brel_rings_test {

namespace {

constexpr UINT32 kRingFlags = 0xE0000000;  // the tools' flags with the transmit/receive flag (bit 31)
constexpr UINT32 kNvmWords = 1024;
// Has to name the same function as the _VekMakePciLocation(0, 6, 0, 0) call in Open.
constexpr const char *kPort0 = "0000:06:00.0";
constexpr const char *kDebugLog = "/var/log/oxjlinux.log";
constexpr UINT32 kRctl = 0x0100, kCtrl = 0x0000;
constexpr UINT32 kTimeout = 500;
constexpr VEK_STATUS kUnavailable = 0xC5DA2014, kAllocationFailed = 0xC5DA2013, kTimedOut = 0xC5DA2024,
                     kNotSupported = 0xC5DA2026;
constexpr UINT8 kStation[6] = {0x02, 0x1B, 0x21, 0x8A, 0x3C, 0x40};  // words 0-2 of the image below
constexpr UINT8 kOther[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

using Bytes = std::vector<UINT8>;

// The NVM image of the simulated card: unprogrammed words (0xFFFF) with the first 0x40 cleared and
// a few of these set.
std::vector<UINT16> Image() {
    std::vector<UINT16> image(kNvmWords, 0xFFFF);
    std::fill(image.begin(), image.begin() + 0x40, 0);
    // Each word holds its first address byte in the low half, so 0x1B02 is 02 1B. Words 0 to 2
    // must agree with kStation, or frames sent to that address are not the card's own.
    image[0] = 0x1B02;
    image[1] = 0x8A21;
    image[2] = 0x403C;
    image[0x27] = 0xFFFF;
    image[0x3E] = 0xFFFF;
    return image;
}

// Stores in network order, high byte first. There is no bounds check, so at + 1 must lie inside
// the frame.
void Put16(Bytes &f, size_t at, UINT16 v) {
    f[at] = static_cast<UINT8>(v >> 8);
    f[at + 1] = static_cast<UINT8>(v);
}
UINT16 Get16(const Bytes &f, size_t at) { return static_cast<UINT16>(f[at] << 8 | f[at + 1]); }

// A frame of `size` bytes (no FCS) to `dst`, a test ethertype and a pattern made from `seed`.
Bytes RawFrame(size_t size, UINT32 seed, const UINT8 *dst = kStation) {
    // The size must be at least 14, since the two addresses and the ethertype are written without
    // a check.
    Bytes f(size);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, kOther, 6);
    Put16(f, 12, 0x88B5);
    // Cut to a byte: seed 1 at offset 14 gives 131 + 98 = 229. Because 131 is odd, seeds from 0 to
    // 255 give 256 different patterns, so a frame delivered in place of another is noticed.
    for (size_t i = 14; i < size; ++i) f[i] = static_cast<UINT8>(seed * 131 + i * 7);
    return f;
}

// The test's own ones'-complement sum.
UINT32 Sum(const UINT8 *p, size_t n, UINT32 sum = 0) {
    // Adds big-endian 16-bit words. The test i + 1 < n also holds for n = 0, so a null pointer
    // with no bytes just folds the starting sum. A piece whose sum is passed on must have an even
    // length, or the next one would be added out of step.
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<UINT32>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n & 1) sum += static_cast<UINT32>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The loop above folded the carries back in: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF. Data that
    // contains its own right checksum gives exactly 0xFFFF.
    return sum;
}

// An IPv4/TCP (or UDP) frame with zero checksums: addresses, ports, `payload` bytes.
Bytes IpFrame(std::array<UINT8, 4> src, std::array<UINT8, 4> dst, UINT16 sport, UINT16 dport, size_t payload,
              UINT8 protocol = 6) {
    // Protocol 6 gets a 20-byte TCP header; other values get the 8-byte UDP layout. The fixed
    // offsets follow from the header sizes: IP begins at 14 and the ports at 14 + 20 = 34.
    const size_t l4 = protocol == 6 ? 20 : 8;
    Bytes f(14 + 20 + l4 + payload, 0);
    std::memcpy(f.data(), kStation, 6);
    std::memcpy(f.data() + 6, kOther, 6);
    Put16(f, 12, 0x0800);
    f[14] = 0x45;
    // The IP total length leaves out the 14 bytes of the Ethernet header.
    Put16(f, 16, static_cast<UINT16>(20 + l4 + payload));
    Put16(f, 18, 0x1234);
    f[22] = 64;
    f[23] = protocol;
    std::copy(src.begin(), src.end(), f.begin() + 26);
    std::copy(dst.begin(), dst.end(), f.begin() + 30);
    Put16(f, 34, sport);
    Put16(f, 36, dport);
    if (protocol == 6) {
        Put16(f, 38, 0x0001);  // sequence 0x00010000
        f[46] = 0x50;          // header length 20
        f[47] = 0x18;          // PSH, ACK
        Put16(f, 48, 0xFFFF);
    } else {
        // The UDP length includes its own 8-byte header.
        Put16(f, 38, static_cast<UINT16>(8 + payload));
    }
    // The pattern repeats every 256 bytes. Segments of 1000 bytes are no multiple of that, so
    // segments in the wrong order do not look alike.
    for (size_t i = 0; i < payload; ++i) f[14 + 20 + l4 + i] = static_cast<UINT8>(i * 3 + 1);
    return f;
}

// Expects a 20-byte header at offset 14. The stored checksum is summed along with the rest, so the
// total is 0xFFFF when it is right.
bool IpChecksumGood(const Bytes &f) { return Sum(&f[14], 20) == 0xFFFF; }
// The TCP length is taken from the size of the frame, so the frame must carry neither an FCS nor
// padding.
bool TcpChecksumGood(const Bytes &f) {
    const size_t length = f.size() - 34;
    // The pseudo-header: both addresses (8 bytes from offset 26), protocol 6 and the TCP length.
    UINT32 pseudo = Sum(&f[26], 8) + 6 + static_cast<UINT32>(length);
    return Sum(&f[34], length, pseudo) == 0xFFFF;
}

// The test's own Toeplitz hash.
UINT32 Toeplitz(const UINT8 *key, const Bytes &input) {
    // For each set bit of the input, counted from the top bit of byte 0, the 32 key bits that
    // start at the same position are XORed into the hash. The key must reach 31 bits past the last
    // input bit: 12 bytes of input read as far as bit 95 + 31 = 126, which is 16 bytes of key.
    UINT32 hash = 0;
    for (size_t bit = 0; bit < input.size() * 8; ++bit) {
        if (!(input[bit / 8] & (0x80 >> (bit % 8)))) continue;
        UINT32 window = 0;
        for (size_t k = 0; k < 32; ++k) {
            const size_t at = bit + k;
            // Builds the window from single bits, highest first, so it may start in the middle of
            // a byte.
            window = window << 1 | ((key[at / 8] >> (7 - at % 8)) & 1);
        }
        hash ^= window;
    }
    return hash;
}

// Where a sent frame is turned back: in the MAC, through the receive control register, or in the
// PHY, through its control register.
enum class Loop { Mac, Phy };

// Fixture that opens one simulated port with a fresh NVM file. A usual test calls Open, chooses
// descriptor types or counting methods, calls Start, chooses a loopback, and then uses Send and
// Receive.
class Rings : public ::testing::Test {
  protected:
    void TearDown() override {
        // Some tests call this clean-up themselves between two cards, so it also runs when little
        // or nothing is left to release.
        ReleaseAdaptersAndMachine(dir_);
    }

    // `extra` goes inside the function's JSON object behind the NVM path and must begin with a
    // comma. `top` goes before "functions" and must end with one.
    VEK_ADAPTER_HANDLE Open(const std::string &extra = "", const std::string &top = "") {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's directory.
        dir_ = (std::filesystem::temp_directory_path() / ("brel-rings-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        const std::string nvm = dir_ + "/nvm.bin";
        const std::vector<UINT16> image = Image();
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // the machine that names it is loaded.
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        sim::load_machine(std::string("{") + top + R"("functions": [{"location": ")" + kPort0 +
                          R"(", "vendor": "C41A", "device": "2D7F", "model": "m144", "nvm": ")" + nvm + "\"" + extra +
                          "}]}");
        ConnectFresh();
        // Counted before the adapter exists, so a test can check that releasing it gives back the
        // DMA blocks it took.
        blocks_before_ = sim::dma_arena().blocks;
        VEK_ADAPTER_HANDLE handle = nullptr;
        // The function returns a value and cannot use ASSERT, so after a failure the test goes on
        // with what is in handle. That is why the tests check it for null.
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &handle, kRingFlags), VEK_SUCCESS);
        return handle;
    }

    // The ring steps of the start, then both units on.
    static void Start(VEK_ADAPTER_HANDLE handle) {
        // An ASSERT in a helper leaves only the helper. The failure is recorded, but the calling
        // test carries on.
        ASSERT_EQ(_VekBrelStartRings(handle, TRUE), VEK_SUCCESS);
        ASSERT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
        ASSERT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
    }

    static void Loopback(VEK_ADAPTER_HANDLE handle, Loop loop) {
        if (loop == Loop::Mac) {
            // Bits 7:6 choose the loopback: they are cleared first, then 01 is set for the MAC.
            // The other bits, among them the receiver enable from Start, are kept.
            SetReg(handle, kRctl, (Reg(handle, kRctl) & ~0xC0u) | 0x40);
        } else {
            UINT16 control = 0;
            ASSERT_EQ(VekReadPhyRegister16(handle, 0, &control), VEK_SUCCESS);
            // PHY register 0: auto-negotiation (0x1000) is switched off and loopback (0x4000) on,
            // and the remaining bits are written back as read.
            ASSERT_EQ(VekWritePhyRegister16(handle, 0, static_cast<UINT16>((control & ~0x1000) | 0x4000)), VEK_SUCCESS);
        }
    }

    static UINT32 Reg(VEK_ADAPTER_HANDLE handle, UINT32 offset) {
        // A real access through the driver, so reading a clear-on-read register here clears it.
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS);
        return value;
    }
    static void SetReg(VEK_ADAPTER_HANDLE handle, UINT32 offset, UINT32 value) {
        EXPECT_EQ(VekWriteMacRegister32(handle, offset, value), VEK_SUCCESS);
    }

    // One frame off a receive queue: its bytes (empty when none), its status flags and descriptor.
    struct Received {
        VEK_STATUS status = 0;
        Bytes data;
        UINT32 flags = 0;
        VEK_GENERIC_DESCRIPTOR descriptor{0, 0};
    };
    static Received Receive(VEK_ADAPTER_HANDLE handle, UINT32 queue = 0) {
        Received r;
        r.data.resize(16384);
        // Passed in as the room in the buffer and, on success, used as the length of the frame.
        // The buffer is larger than the 9000-byte frames sent below.
        UINT32 length = static_cast<UINT32>(r.data.size());
        r.status = VekReceiveDataAndDescriptorOnQueue(handle, queue, r.data.data(), &length, &r.flags, &r.descriptor);
        // Without a frame the data becomes empty, so comparing it with an expected frame fails
        // even where the status is not checked.
        r.data.resize(r.status == VEK_SUCCESS ? length : 0);
        return r;
    }
    static VEK_STATUS Send(VEK_ADAPTER_HANDLE handle, const Bytes &frame, UINT32 queue = 0) {
        // The call takes a pointer to non-const data, so it gets a copy and the caller's frame
        // remains the reference to compare with.
        Bytes copy = frame;
        return VekTransmitDataOnQueueAndConfirm(handle, queue, copy.data(), static_cast<UINT32>(copy.size()), kTimeout,
                                                nullptr);
    }
    static ZUVO_TX_CONTROL_STRUCT TxControl(VEK_ADAPTER_HANDLE handle, UINT32 queue) {
        ZUVO_TX_CONTROL_STRUCT control{};
        // The result is a copy of the structure. Its counts stay as they were at the call, while
        // pointers such as BufferIndex still lead to the driver's own arrays, whose entries go on
        // changing.
        EXPECT_EQ(VekGetTxControlStructureForQueue(handle, queue, &control), VEK_SUCCESS);
        return control;
    }
    static ZUVO_RX_CONTROL_STRUCT RxControl(VEK_ADAPTER_HANDLE handle, UINT32 queue) {
        ZUVO_RX_CONTROL_STRUCT control{};
        EXPECT_EQ(VekGetRxControlStructureForQueue(handle, queue, &control), VEK_SUCCESS);
        return control;
    }
    // The simulated card notes misuse of its rings in a log. An empty log means that it saw none
    // since the log was last cleared.
    static void NoProblems() { EXPECT_EQ(sim::m144_log_problems(kPort0), std::vector<std::string>{}); }

    std::string dir_;
    size_t blocks_before_ = 0;
};

// ---- The operations table -------------------------------------------------------------------------------------

TEST_F(Rings, TheRingOperationsAreStoredAndNoLongerPending) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const VEK_NDI_FUNCTION_TABLE &table = handle->NdiFunctions;
    EXPECT_EQ(table.VekFuncAllocateTransmitResources, _VekBrelAllocateTransmitResources);
    EXPECT_EQ(table.VekFuncTransmitDataOnQueue, _VekBrelTransmitDataOnQueue);
    EXPECT_EQ(table.VekFuncReceiveDataAndDescriptorOnQueue, _VekBrelReceiveDataAndDescriptorOnQueue);
    EXPECT_EQ(table.VekFuncGetTransmitDescriptorCountOnQueue, _VekBrelGetTransmitDescriptorCountOnQueue);
    EXPECT_EQ(table.VekFuncSetOffloadMode, _VekBrelSetOffloadMode);
    EXPECT_EQ(table.VekFuncGetRssHwSpecs, _VekBrelGetRssHwSpecs);
    EXPECT_EQ(table.VekFuncGetFilterCount, _VekBrelGetFilterCount);
    EXPECT_EQ(table.VekFuncUpdatePacketContextInfo, _VekBrelUpdatePacketContextInfo);
    UINT32 count = 0;
    const BREL_PENDING_SLOT *pending = _VekBrelPendingSlots(&count);
    // Many of these functions have no check of their table slot above, so their names are looked
    // up in the pending list.
    for (const char *function :
         {"_VekBrelAllocateTransmitResources", "_VekBrelFreeReceiveResourcesPerQueue", "_VekBrelSetTransmitUnit",
          "_VekBrelLoadPackets", "_VekBrelTransmitPackets", "_VekBrelGiveCurrentRxResourceBackToHw",
          "_VekBrelSetCurrentRxQueue", "_VekBrelIsQueueEnabled", "_VekBrelSetOffloadMode", "_VekBrelGetQueueFromRDTable",
          "_VekBrelCheckMacAdrForQueue", "_VekBrelEnableEth2FilterRx", "_VekBrelSetHwDceArbiterConfiguration",
          "_VekBrelUpdateTxRxStatistics", "_VekBrelGetHwStatFailures"}) {
        EXPECT_TRUE(std::none_of(pending, pending + count,
                                 [&](const BREL_PENDING_SLOT &slot) { return std::string(slot.Function) == function; }))
            << function;
    }
    // The tests below count on eight queues each way, in their loops over q < 8 and in the choice
    // of the RSS queue.
    EXPECT_EQ(VekGetTxQueueCount(handle), 8u);
    EXPECT_EQ(VekGetRxQueueCount(handle), 8u);
}

// ---- Loopback round trips ----------------------------------------------------------------------------------------

struct RoundTrip {
    // One combination to try: where frames turn back, the descriptor type of both rings, and the
    // transmit queue. Receiving is always from queue 0.
    Loop loop;
    VEK_DESCRIPTOR_TYPE type;
    UINT32 queue;
};

class RingsRoundTrip : public Rings, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RingsRoundTrip, SixtyFourFramesComeBackByteIdentical) {
    const RoundTrip c = GetParam();
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    // The descriptor types are set while the rings are not yet running; Start then sets the rings
    // up for them.
    ASSERT_EQ(VekSetTxDescriptorType(handle, c.type), VEK_SUCCESS);
    ASSERT_EQ(VekSetRxDescriptorType(handle, c.type), VEK_SUCCESS);
    Start(handle);
    ASSERT_EQ(VekSetCurrentTxQueue(handle, c.queue), VEK_SUCCESS);
    Loopback(handle, c.loop);
    for (UINT32 i = 0; i < 64; ++i) {
        // Sizes run evenly from 60 to 9000 bytes: i = 1 gives 60 + 8940 / 63 = 201 and i = 63
        // gives exactly 9000. The multiplication has to come before the division, or the rounding
        // would keep the last size below 9000.
        const Bytes frame = RawFrame(60 + i * (9000 - 60) / 63, i);
        SCOPED_TRACE("frame " + std::to_string(i) + " of " + std::to_string(frame.size()) + " bytes");
        ASSERT_EQ(Send(handle, frame, c.queue), VEK_SUCCESS);
        // No steering is set up, so the frame comes back on receive queue 0 whichever queue sent
        // it.
        const Received r = Receive(handle);
        ASSERT_EQ(r.status, VEK_SUCCESS);
        EXPECT_EQ(r.flags & 1, 1u);  // end of packet
        EXPECT_EQ(r.data, frame);
        // The written-back descriptor has the length in bits 15:0 of the high half for the legacy
        // type and in bits 47:32 for the advanced one. It does not include the FCS, since it has
        // to equal the size of the frame sent.
        const UINT32 length = c.type == VEK_DESC_LEGACY ? static_cast<UINT32>(r.descriptor.HighPart & 0xFFFF)
                                                        : static_cast<UINT32>((r.descriptor.HighPart >> 32) & 0xFFFF);
        EXPECT_EQ(length, frame.size());
    }
    // Exactly 64 frames came back: one delivered twice would still be waiting here.
    EXPECT_EQ(Receive(handle).status, kUnavailable);
    NoProblems();
    VekReleaseAdapter(handle);
    EXPECT_EQ(sim::dma_arena().blocks, blocks_before_);  // release leaves no DMA block
    // Checked a second time because the release also works on the rings.
    NoProblems();
}

INSTANTIATE_TEST_SUITE_P(MacAndPhy, RingsRoundTrip,
                         ::testing::Values(RoundTrip{Loop::Mac, VEK_DESC_LEGACY, 0}, RoundTrip{Loop::Mac, VEK_DESC_ADVANCED, 0},
                                           RoundTrip{Loop::Mac, VEK_DESC_LEGACY, 5}, RoundTrip{Loop::Phy, VEK_DESC_ADVANCED, 3},
                                           RoundTrip{Loop::Phy, VEK_DESC_LEGACY, 0}, RoundTrip{Loop::Phy, VEK_DESC_ADVANCED, 6}));

// ---- The transmit resource count -------------------------------------------------------------------------------

UINT32 ForwardedTxQueueCount(VEK_ADAPTER_HANDLE Handle) { return _VekBrelGetTxQueueCount(Handle); }

// A frame sent counts its queue's free resources at once behind the module's own slots, and through the public count
// when a slot behind it is another: the same requests in the same order and the same answers either way, from a ring
// with room to one filled while the transmit unit is off, and back.
TEST_F(Rings, TheResourceCountMadeAtOnceSendsWhatThePublicCountSends) {
    // Everything the two runs are compared by: the requests sent to the driver, the answers, the
    // free descriptors after each frame, the frames received and the free pool buffers at the end.
    struct Run {
        std::vector<std::pair<unsigned long, uint64_t>> requests;
        std::vector<VEK_STATUS> statuses;
        std::vector<UINT32> free;
        std::vector<Bytes> received;
        UINT32 pool_free = 0;
    };
    const auto run = [this](bool ThroughThePublicCount) {
        Run r;
        VEK_ADAPTER_HANDLE handle = Open();
        EXPECT_NE(handle, nullptr);
        // A lambda that returns a Run cannot use ASSERT, so a failed open returns the empty
        // record.
        if (handle == nullptr) return r;
        Start(handle);
        Loopback(handle, Loop::Mac);
        // The new function gives the same answer as the old one. Only the pointer in the slot
        // differs, which is enough to send the count the public way.
        if (ThroughThePublicCount) handle->NdiFunctions.VekFuncGetTxQueueCount = ForwardedTxQueueCount;
        // Requests made while opening and starting the adapter are left out of the comparison.
        const size_t first = sim::driver().requests.size();
        for (UINT32 i = 0; i < 64; ++i) {
            // With the transmit unit off from frame 16 to 47 the hardware takes nothing and the ring fills.
            if (i == 16 || i == 48) {
                EXPECT_EQ(VekSetTransmitUnit(handle, i == 48 ? TRUE : FALSE), VEK_SUCCESS);
            }
            // Sizes grow from 60 to 60 + 63 * 23 = 1509 bytes.
            Bytes frame = RawFrame(60 + i * 23, i);
            UINT32 flags = 1;
            // Every third frame is waited for while the unit is on; the others leave the ring fuller.
            const bool wait = i % 3 == 0 && (i < 16 || i >= 48);
            r.statuses.push_back(wait ? Send(handle, frame)
                                      : VekTransmitDataOnQueue(handle, 0, frame.data(),
                                                               static_cast<UINT32>(frame.size()), &flags));
            r.free.push_back(TxControl(handle, 0).TxNumDescAvail);
            // Only every fourth turn takes a frame, so received frames pile up while the test
            // runs.
            if (i % 4 == 0) {
                const Received got = Receive(handle);
                r.statuses.push_back(got.status);
                r.received.push_back(got.data);
            }
        }
        const std::vector<std::pair<unsigned long, uint64_t>> all = sim::driver().requests;
        r.requests.assign(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
        r.pool_free = _VekGetTransmitBufferCount(handle);
        NoProblems();
        // Released here so that the second run starts from the same new machine as the first.
        // TearDown then finds little left to do.
        ReleaseAdaptersAndMachine(dir_);
        return r;
    };
    const Run direct = run(false), forwarded = run(true);
    EXPECT_EQ(direct.requests, forwarded.requests);
    EXPECT_EQ(direct.statuses, forwarded.statuses);
    EXPECT_EQ(direct.free, forwarded.free);
    EXPECT_EQ(direct.received, forwarded.received);
    EXPECT_EQ(direct.pool_free, forwarded.pool_free);
    // Both outcomes have to occur. If no call had been refused, equal lists would say nothing
    // about a full ring.
    EXPECT_NE(std::count(direct.statuses.begin(), direct.statuses.end(), kUnavailable), 0) << "the ring filled";
    EXPECT_NE(std::count(direct.statuses.begin(), direct.statuses.end(), VEK_SUCCESS), 0);
}

// ---- Allocation and queues ------------------------------------------------------------------------------------------

TEST_F(Rings, AllocationAmountsRoundUpAndDefaultToThirtyTwoEightAndSixtyFourBuffers) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekAllocateTransmitResources(handle, 30, nullptr), VEK_SUCCESS);
    // 30 is rounded up to 32. A ring's length in bytes must be a multiple of 128, and descriptors
    // have 16 bytes, so they come in groups of 8.
    EXPECT_EQ(TxControl(handle, 0).TxDescCount, 32u);
    EXPECT_EQ(TxControl(handle, 7).TxDescCount, 32u);
    // The pool of buffers keeps the 30 asked for; only the rings are rounded.
    EXPECT_EQ(handle->TxControl.Count, 30u);
    // There is one index per descriptor of the rounded ring, and 0xFFFFFFFF marks a descriptor
    // that holds no buffer. Entry 31 exists only because of the rounding.
    EXPECT_EQ(TxControl(handle, 0).BufferIndex[31], 0xFFFFFFFFu);
    ASSERT_EQ(VekFreeTransmitResources(handle), VEK_SUCCESS);
    ASSERT_EQ(VekFreeTransmitResources(handle), VEK_SUCCESS);  // twice: nothing left, nothing freed twice
    EXPECT_EQ(TxControl(handle, 0).TxDescVirtual, nullptr);
    EXPECT_EQ(TxControl(handle, 0).BufferIndex, nullptr);
    // Both values ask for the defaults: 32 descriptors for queue 0, 8 for each other queue and 64
    // buffers in the pool.
    for (UINT32 amount : {0u, 0xFFFFFFFFu}) {
        ASSERT_EQ(VekAllocateTransmitResources(handle, amount, nullptr), VEK_SUCCESS);
        EXPECT_EQ(TxControl(handle, 0).TxDescCount, 32u);
        for (UINT32 q = 1; q < 8; ++q) EXPECT_EQ(TxControl(handle, q).TxDescCount, 8u);
        EXPECT_EQ(handle->TxControl.Count, 64u);
        ASSERT_EQ(VekFreeTransmitResources(handle), VEK_SUCCESS);
    }
    VekReleaseAdapter(handle);
    EXPECT_EQ(sim::dma_arena().blocks, blocks_before_);
}

TEST_F(Rings, ReceiveQueueTwoGetsSixteenDescriptorsAndItsRegisters) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Start(handle);
    EXPECT_EQ(RxControl(handle, 0).RxDescCount, 64u);
    // Selecting the queue is what gives it its ring; Start had done this for queue 0 only with 64
    // descriptors.
    ASSERT_EQ(VekSetCurrentRxQueue(handle, 2), VEK_SUCCESS);
    const ZUVO_RX_CONTROL_STRUCT rx = RxControl(handle, 2);
    EXPECT_EQ(rx.RxDescCount, 16u);
    // Queue 2's registers start at 0x2800 + 2 * 0x100 = 0x2A00. The length is in bytes: 16
    // descriptors of 16 bytes.
    EXPECT_EQ(Reg(handle, 0x2A08), 16u * 16);
    EXPECT_EQ(Reg(handle, 0x2A00), static_cast<UINT32>(rx.RxDescPhysical));
    // The tail stops at the last descriptor, one short of a full circle, because equal head and
    // tail mean an empty ring.
    EXPECT_EQ(Reg(handle, 0x2A18), 15u);
    EXPECT_TRUE(VekIsQueueEnabled(handle, 2, FALSE));
    // The queues are 0 to 7, so 8 is the first index refused.
    EXPECT_EQ(VekSetCurrentRxQueue(handle, 8), 1u);
    NoProblems();
}

// A queue that has taken frames is programmed again with its ring stopped: base, length, head and tail are all
// written before the write that enables the queue (none of them changes under a running queue), and it runs again
// from descriptor 0 with every descriptor but one handed to it. Once by a reset of the open adapter, once by the
// ring steps of a start while the receiver still runs.
TEST_F(Rings, AReceiveQueueThatRanIsProgrammedAgainWithItsRingStopped) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "start again");
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        Start(handle);
        Loopback(handle, Loop::Mac);
        for (UINT32 seed = 0; seed < 3; ++seed) {
            ASSERT_EQ(Send(handle, RawFrame(100, seed)), VEK_SUCCESS);
            EXPECT_EQ(Receive(handle).status, VEK_SUCCESS);
        }
        // Without this the head would be 0 before and after, and the check for a fresh start at
        // descriptor 0 would prove nothing.
        ASSERT_EQ(Reg(handle, 0x2810), 3u);  // the queue's head has moved
        sim::m144_clear_log(kPort0);
        VekEnableDebugPrint(0x4);  // every register write
        // The log file may hold output from before, so its present length is kept and only what is
        // added later is parsed.
        const size_t from = sim::file_exists(kDebugLog) ? sim::file_contents(kDebugLog).size() : 0;
        if (reset) {
            ASSERT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
        } else {
            ASSERT_EQ(_VekBrelStartRings(handle, TRUE), VEK_SUCCESS);
        }
        // Switched off before the register checks, so the log ends with the accesses of the step
        // under test.
        VekEnableDebugPrint(0);
        NoProblems();
        // The writes of queue 0's ring registers and of its control, in order: the last enable comes after them all.
        std::vector<std::string> writes;
        std::istringstream lines(sim::file_contents(kDebugLog).substr(from));
        for (std::string line; std::getline(lines, line);) {
            // Base, length, head, tail and control of queue 0. The upper half of the base, at
            // 0x2804, is not looked for.
            for (const char *reg : {"0x00002800", "0x00002808", "0x00002810", "0x00002818", "0x00002828"}) {
                if (line.find(std::string("offset ") + reg + " = ") != std::string::npos) writes.push_back(line);
            }
        }
        ASSERT_FALSE(writes.empty());
        // The last write must be the one that sets bit 25, the queue enable. A ring register
        // written after it would be a change to a running queue.
        EXPECT_NE(writes.back().find("offset 0x00002828 = 0x02000000"), std::string::npos) << writes.back();
        const ZUVO_RX_CONTROL_STRUCT rx = RxControl(handle, 0);
        EXPECT_EQ(Reg(handle, 0x2800), static_cast<UINT32>(rx.RxDescPhysical));
        EXPECT_EQ(Reg(handle, 0x2808), rx.RxDescCount * 16);
        EXPECT_EQ(Reg(handle, 0x2810), 0u);
        EXPECT_EQ(Reg(handle, 0x2818), rx.RxDescCount - 1);
        EXPECT_TRUE(VekIsQueueEnabled(handle, 0, FALSE));
        // Bit 1 enables the receiver as a whole. It has to be on again after both ways of
        // programming the queue.
        EXPECT_NE(Reg(handle, kRctl) & 0x2u, 0u);
        // The next pass needs a new card, whose head starts at 0 again.
        TearDown();
    }
}

// Frames still in the transmit ring when the adapter stops hold their pool buffers. The next start sets the ring up
// afresh (every descriptor empty) without a hardware reset, since the hardware is already up: the buffers those
// frames held come back to the pool then, start after start, instead of being lost to it.
TEST_F(Rings, FramesLeftInTheRingAtAStopGiveTheirBuffersBackAtTheNextStart) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    const UINT32 pool = handle->TxControl.Count;
    ASSERT_EQ(_VekGetTransmitBufferCount(handle), pool);
    // If the buffers were lost at each stop, four cycles would use up 80 of them. Repeating also
    // shows that the count returns to the full pool and does not creep above it.
    for (UINT32 cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // With the transmit unit off the hardware takes nothing: each frame keeps its descriptor and its buffer.
        ASSERT_EQ(VekSetTransmitUnit(handle, FALSE), VEK_SUCCESS);
        for (UINT32 i = 0; i < 20; ++i) {
            Bytes frame = RawFrame(60, i);
            // The value 1 marks the frame's last fragment, so each frame takes one descriptor and
            // one buffer.
            UINT32 flags = 1;
            ASSERT_EQ(VekTransmitDataOnQueue(handle, 0, frame.data(), static_cast<UINT32>(frame.size()), &flags),
                      VEK_SUCCESS);
        }
        EXPECT_EQ(_VekGetTransmitBufferCount(handle), pool - 20);
        ASSERT_EQ(VekStopAdapter(handle), VEK_SUCCESS);
        ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        // A ring just set up reports its full descriptor count here, not one less.
        EXPECT_EQ(TxControl(handle, 0).TxNumDescAvail, TxControl(handle, 0).TxDescCount);
        EXPECT_EQ(_VekGetTransmitBufferCount(handle), pool);
    }
}

TEST_F(Rings, SrrctlTakesSixteenKilobyteBuffersWhateverItHeldBefore) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x280C), 0x2u);  // 2 KB at reset
    // Written past the driver, so the driver cannot know of it. If the set-up merely ORed its size
    // in, 0x7F would stay.
    sim::register_write(kPort0, 0, 0x280C, 0x7F);            // an earlier, larger size
    // The three bits of the mask are the older buffer-size fields of the receive control register.
    const UINT32 rctl_before = Reg(handle, kRctl) & 0x2030000;
    ASSERT_EQ(VekSetRxDescriptorType(handle, VEK_DESC_ADVANCED), VEK_SUCCESS);
    Start(handle);
    // The low field counts in kilobytes, so 16 is 16 KB, just as the 0x2 read above is 2 KB. Bit
    // 25 selects the advanced descriptor format.
    EXPECT_EQ(Reg(handle, 0x280C), 0x80000000u | 1u << 25 | 16);
    EXPECT_EQ(Reg(handle, kRctl) & 0x2030000, rctl_before);  // the buffer-size bits kept
}

TEST_F(Rings, ARingTheLengthRegisterCannotHoldIsRefusedBeforeAnythingIsAllocated) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekAllocateTransmitResources(handle, 8, nullptr), VEK_SUCCESS);
    // Taken with one set of rings in place, so an allocation that is made and then kept shows as a
    // higher count.
    const size_t blocks = sim::dma_arena().blocks;
    ZUVO_TX_CONTROL_STRUCT spare{};
    // Each amount fails in its own way. 0xFFFFFFF9 rounded up to a multiple of 8 wraps to 0 in 32
    // bits; 0x10000000 descriptors of 16 bytes wrap to 0 bytes; 0x100000 give 16 MB, which does
    // not wrap but is more than the length register takes.
    for (UINT32 amount : {0xFFFFFFF9u, 0x10000000u, 0x100000u}) {
        EXPECT_EQ(_VekBrelAllocateTransmitResourcesPerQueue(handle, amount, nullptr, &spare), kAllocationFailed);
        EXPECT_EQ(spare.TxDescVirtual, nullptr);
        EXPECT_EQ(sim::dma_arena().blocks, blocks);
    }
    // The receive rings are given back first so that the call for queue 1 starts with nothing in
    // place. The block count must then not rise above the value taken earlier.
    ASSERT_EQ(VekFreeReceiveResources(handle), VEK_SUCCESS);
    EXPECT_EQ(_VekBrelAllocateReceiveResourcesPerQueue(handle, 0xFFFFFFF9u, nullptr, 1), kAllocationFailed);
    EXPECT_EQ(sim::dma_arena().blocks, blocks);
}

TEST_F(Rings, TransmitAllocationAnswersTheFirstFailedQueue) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    // The pool and queue 7's ring exist; the other queues are asked for more than a ring can hold.
    ASSERT_EQ(_VekAllocateTransmitBuffers(handle, 8, 16384, 0), VEK_SUCCESS);
    // Queue 7 is the last one visited and already has its ring. Its success must not cover up the
    // failures of the queues before it.
    ASSERT_EQ(_VekBrelAllocateTransmitResourcesPerQueue(handle, 8, nullptr, &_VekBrelInterface(handle)->TxControl[7]),
              VEK_SUCCESS);
    // Even the failed call leaves queue 7's ring in place, as the next check shows.
    EXPECT_EQ(VekAllocateTransmitResources(handle, 0xFFFFFFF0u, nullptr), kAllocationFailed);
    EXPECT_NE(TxControl(handle, 7).TxDescVirtual, nullptr);
}

TEST_F(Rings, TheAccessLogRecordsWhatADriverMustNeverDo) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Start(handle);
    NoProblems();
    SetReg(handle, 0x3818, 100);           // past the 32-descriptor ring of queue 0
    // 32 * 16 + 8 = 520 = 0x208. This one write causes two of the four entries: the wrong length
    // and the change under a running queue.
    SetReg(handle, 0x3808, 32 * 16 + 8);   // no multiple of 128, and queue 0 runs
    SetReg(handle, 0x3900, 0x1000);        // queue 1's ring outside DMA memory
    SetReg(handle, 0x3904, 0);
    ASSERT_EQ(VekSetCurrentTxQueue(handle, 1), VEK_SUCCESS);
    // Moving the tail makes the card fetch descriptor 0 from address 0x1000, and only that fetch
    // reveals the bad base.
    SetReg(handle, 0x3918, 1);
    const std::vector<std::string> problems = sim::m144_log_problems(kPort0);
    auto logged = [&](const std::string &text) {
        return std::any_of(problems.begin(), problems.end(),
                           [&](const std::string &line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logged("tail 100 past the ring of transmit queue 0 (32 descriptors)"));
    EXPECT_TRUE(logged("ring length 0x208 of transmit queue 0 is not a multiple of 128"));
    EXPECT_TRUE(logged("ring register 0x3808 of transmit queue 0 changed while the queue runs"));
    EXPECT_TRUE(logged("transmit descriptor at 0x1000 (16 bytes) outside DMA memory"));
    // An exact count, so an additional complaint about a permitted access would fail the test too.
    EXPECT_EQ(problems.size(), 4u);
}

// ---- Transmit edge cases -------------------------------------------------------------------------------------------

TEST_F(Rings, WithExactlyThreeFreeDescriptorsOnlyAnEndOfPacketIsSent) {
    // With tx_stall the hardware takes no descriptors, so each frame sent stays in the ring and
    // the free count is fixed by the test.
    VEK_ADAPTER_HANDLE handle = Open(R"(, "faults": {"tx_stall": true})");
    ASSERT_NE(handle, nullptr);
    Start(handle);
    const Bytes frame = RawFrame(60, 1);
    Bytes copy = frame;
    // Of 32 descriptors one always stays unused, so 28 frames leave 32 - 1 - 28 = 3. A null flags
    // pointer sends the data as a complete frame.
    for (int i = 0; i < 28; ++i) ASSERT_EQ(VekTransmitDataOnQueue(handle, 0, copy.data(), 60, nullptr), VEK_SUCCESS);
    UINT32 free = 0;
    ASSERT_EQ(VekGetTransmitResourceCountOnQueue(handle, 0, &free), VEK_SUCCESS);
    EXPECT_EQ(free, 3u);
    UINT32 fragment = 0;  // not the last fragment
    // A fragment with more to follow is refused at 3 free descriptors, while the final one below
    // is still accepted.
    EXPECT_EQ(VekTransmitDataOnQueue(handle, 0, copy.data(), 60, &fragment), kUnavailable);
    EXPECT_EQ(TxControl(handle, 0).TxNextAvailDesc, 28u);  // refused: ring and tail as they were
    EXPECT_EQ(Reg(handle, 0x3818), 28u);
    UINT32 last = 1;
    EXPECT_EQ(VekTransmitDataOnQueue(handle, 0, copy.data(), 60, &last), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x3818), 29u);
}

TEST_F(Rings, ConfirmTimesOutUnderAStallAndStopsAtOnceWithHeadWriteBack) {
    {
        VEK_ADAPTER_HANDLE handle = Open(R"(, "faults": {"tx_stall": true})");
        ASSERT_NE(handle, nullptr);
        Start(handle);
        Loopback(handle, Loop::Mac);
        // The frame is in the ring, but the hardware never finishes it, so waiting ends with the
        // timeout status.
        EXPECT_EQ(Send(handle, RawFrame(100, 2)), kTimedOut);
        VekReleaseAdapter(handle);
    }
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    // The last argument chooses the side: TRUE is transmit, and the receive tests pass FALSE.
    ASSERT_EQ(VekSetResourceCalculationMethod(handle, VEK_RESOURCE_HEAD_WRITEBACK, TRUE), VEK_SUCCESS);
    Start(handle);
    // Bit 0 of 0x3838, queue 0's register, turns the write-back on. With it the hardware stores
    // its head position in memory, and the driver reads it there.
    EXPECT_EQ(Reg(handle, 0x3838) & 1, 1u);
    Loopback(handle, Loop::Mac);
    const UINT64 before = sim::now_ns();
    EXPECT_EQ(Send(handle, RawFrame(100, 3)), VEK_SUCCESS);
    // The simulated clock counts nanoseconds, and a single wait of 1 us would already reach 1000.
    EXPECT_LT(sim::now_ns() - before, 1000u);  // no 1 us wait was needed
    EXPECT_EQ(Receive(handle).data, RawFrame(100, 3));
    UINT32 free = 0;
    ASSERT_EQ(VekGetTransmitResourceCountOnQueue(handle, 0, &free), VEK_SUCCESS);
    // 31 is an empty ring of 32, since one descriptor always stays unused.
    EXPECT_EQ(free, 31u);
    NoProblems();
}

// Head write-back chosen once the rings run (after frames have moved the head) is switched on for them: the
// confirm and the resource count read a head word the hardware keeps, not one it never writes.
TEST_F(Rings, HeadWriteBackChosenAfterTheStartIsTurnedOnForTheRunningRings) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Start(handle);
    Loopback(handle, Loop::Mac);
    // Three frames move head and tail to 3 before the method is changed. With the ring still at 0,
    // a head word that nobody writes would look right by chance.
    for (UINT32 seed = 0; seed < 3; ++seed) {
        ASSERT_EQ(Send(handle, RawFrame(100, seed)), VEK_SUCCESS);
        EXPECT_EQ(Receive(handle).status, VEK_SUCCESS);
    }
    EXPECT_EQ(Reg(handle, 0x3838) & 1, 0u);
    ASSERT_EQ(VekSetResourceCalculationMethod(handle, VEK_RESOURCE_HEAD_WRITEBACK, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x3838) & 1, 1u);
    UINT32 free = 0;
    ASSERT_EQ(VekGetTransmitResourceCountOnQueue(handle, 0, &free), VEK_SUCCESS);
    // A head word left at 0 with the tail at 3 would give 31 - 3 = 28.
    EXPECT_EQ(free, 31u);
    // More frames after the switch show that the stored head keeps following the hardware and was
    // not right just once.
    for (UINT32 seed = 3; seed < 6; ++seed) {
        EXPECT_EQ(Send(handle, RawFrame(100, seed)), VEK_SUCCESS);
        EXPECT_EQ(Receive(handle).data, RawFrame(100, seed));
    }
    ASSERT_EQ(VekGetTransmitResourceCountOnQueue(handle, 0, &free), VEK_SUCCESS);
    EXPECT_EQ(free, 31u);
    NoProblems();
}

// The completed receive descriptors counted from the head and tail registers are those the done bits show: none
// before a frame arrives, one per frame waiting, none again once they are taken. The tail names the descriptor
// handed back last, which the hardware does not own yet: it is no frame.
TEST_F(Rings, TheReceiveCountByHeadAndTailIsTheFramesWaiting) {
    for (VEK_RESOURCE_METHOD method : {VEK_RESOURCE_HEAD_TAIL_MATH, VEK_RESOURCE_WRITEBACK}) {
        SCOPED_TRACE(method);
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        // FALSE selects the receive side. The method is chosen before Start here.
        ASSERT_EQ(VekSetResourceCalculationMethod(handle, method, FALSE), VEK_SUCCESS);
        Start(handle);
        Loopback(handle, Loop::Mac);
        const auto waiting = [handle] {
            // A preset value that cannot be a real count, so an output left unwritten is noticed.
            UINT32 count = 0xFFFFFFFF;
            EXPECT_EQ(VekGetReceiveResourceCountOnQueue(handle, 0, &count), VEK_SUCCESS);
            return count;
        };
        EXPECT_EQ(waiting(), 0u);
        for (UINT32 seed = 0; seed < 2; ++seed) ASSERT_EQ(Send(handle, RawFrame(100, seed)), VEK_SUCCESS);
        // Gives the simulated hardware time to deliver both frames before they are counted.
        VekDelayMilliseconds(1);
        EXPECT_EQ(waiting(), 2u);
        EXPECT_EQ(Receive(handle).status, VEK_SUCCESS);
        EXPECT_EQ(waiting(), 1u);
        EXPECT_EQ(Receive(handle).status, VEK_SUCCESS);
        EXPECT_EQ(waiting(), 0u);
        NoProblems();
        TearDown();
    }
}

TEST_F(Rings, BulkLoadOfFourFramesFillsTheRingAndBulkSendPutsThemOnTheWireInOrder) {
    // Bulk frames are checked on the wire and not in loopback, so the port needs a partner and a
    // link.
    VEK_ADAPTER_HANDLE handle = Open(R"(, "link_partner": {"abilities": "0x2F", "pause": "0x0000", "autoneg_ms": 100})");
    ASSERT_NE(handle, nullptr);
    Start(handle);
    VEK_LINK_SETTINGS settings = handle->LinkSettings;
    (void)VekResetLink(handle, &settings, nullptr);
    // Far longer than the 100 ms the partner takes to negotiate, so the link is up before anything
    // is sent.
    VekDelayMilliseconds(2000);
    Bytes frames;
    for (UINT32 i = 0; i < 4; ++i) {
        const Bytes f = RawFrame(128, 10 + i);
        frames.insert(frames.end(), f.begin(), f.end());
    }
    UINT32 count = 0xFFFFFFFF;
    ASSERT_EQ(VekLoadPackets(handle, 0, frames.data(), 512, 128, &count), VEK_SUCCESS);
    // 512 bytes at 128 each are four frames, but the count is 32: they are repeated until each
    // descriptor of the ring is loaded.
    EXPECT_EQ(count, 32u);
    const ZUVO_TX_CONTROL_STRUCT tx = TxControl(handle, 0);
    // The indexes are copied out because tx.BufferIndex points to the driver's live array, and
    // they are needed again after the sent descriptors have been given back.
    const std::array<UINT32, 4> loaded = {tx.BufferIndex[0], tx.BufferIndex[1], tx.BufferIndex[2], tx.BufferIndex[3]};
    for (UINT32 k = 0; k < 4; ++k) {
        // Descriptor k + 4 uses the same buffer as descriptor k: the data is stored once and
        // shared. 32 descriptors over 4 buffers make 8 uses each.
        EXPECT_EQ(tx.BufferIndex[k + 4], tx.BufferIndex[k]);
        EXPECT_EQ(handle->TxControl.Buffers[tx.BufferIndex[k]].UseCount, 8u);  // one use per descriptor
    }
    count = 0xFFFFFFFF;
    // A null buffer of length 0 sends what was loaded before and copies nothing new.
    ASSERT_EQ(VekTransmitPackets(handle, 0, nullptr, 0, 128, &count), VEK_SUCCESS);
    const std::vector<sim::Frame> wire = sim::wire_captured(kPort0);
    ASSERT_EQ(wire.size(), count);
    for (size_t i = 0; i < wire.size(); ++i) EXPECT_EQ(wire[i], RawFrame(128, 10 + static_cast<UINT32>(i % 4))) << i;
    // Once the hardware is done, the next count gives the sent frames' buffers back; the last descriptor was
    // loaded but not sent and keeps its use.
    UINT32 free = 0;
    ASSERT_EQ(VekGetTransmitResourceCountOnQueue(handle, 0, &free), VEK_SUCCESS);
    // 31 descriptors are sent. The one left is descriptor 31, and 31 % 4 = 3, so buffer 3 keeps
    // one use and the other three are free.
    for (UINT32 k = 0; k < 4; ++k) EXPECT_EQ(handle->TxControl.Buffers[loaded[k]].UseCount, k == 3 ? 1u : 0u);
    NoProblems();
}

// A bulk send of loaded frames hands their descriptors to the hardware with their buffers: until the hardware has
// read them (here it never does) no buffer goes back to the pool, so no later transmit can take one and overwrite
// a frame reported sent. Both counting methods.
TEST_F(Rings, BulkSendKeepsTheLoadedBuffersWhileTheHardwareHasThem) {
    for (VEK_RESOURCE_METHOD method : {VEK_RESOURCE_HEAD_TAIL_MATH, VEK_RESOURCE_WRITEBACK}) {
        SCOPED_TRACE(method);
        VEK_ADAPTER_HANDLE handle = Open(R"(, "faults": {"tx_stall": true})");
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekSetResourceCalculationMethod(handle, method, TRUE), VEK_SUCCESS);
        Start(handle);
        Bytes frames;
        for (UINT32 i = 0; i < 4; ++i) {
            const Bytes f = RawFrame(128, 20 + i);
            frames.insert(frames.end(), f.begin(), f.end());
        }
        UINT32 count = 0xFFFFFFFF;
        ASSERT_EQ(VekLoadPackets(handle, 0, frames.data(), 512, 128, &count), VEK_SUCCESS);
        const ZUVO_TX_CONTROL_STRUCT tx = TxControl(handle, 0);
        UINT32 loaded[4];
        // Kept as plain numbers, so later comparisons do not depend on the driver's live array.
        for (UINT32 k = 0; k < 4; ++k) loaded[k] = tx.BufferIndex[k];
        count = 0xFFFFFFFF;
        ASSERT_EQ(VekTransmitPackets(handle, 0, nullptr, 0, 128, &count), VEK_SUCCESS);
        // A ring of 32 can hand over only 31 descriptors; with all 32 the tail would meet the head
        // and the ring would look empty.
        EXPECT_EQ(count, 31u);
        for (UINT32 k = 0; k < 32; ++k) EXPECT_EQ(tx.BufferIndex[k], loaded[k % 4]) << k;
        // No use may be given back although the send reported success: the hardware has read
        // nothing yet.
        for (UINT32 buffer : loaded) EXPECT_EQ(handle->TxControl.Buffers[buffer].UseCount, 8u);
        // Asks the pool for a buffer as a later transmit would. Getting one of the four loaded
        // buffers would mean that a waiting frame could be overwritten.
        UINT32 taken = _VekGetNextAvailableTransmitBuffer(handle, 1);
        ASSERT_NE(taken, VEK_NO_TX_BUFFER);
        EXPECT_EQ(std::count(std::begin(loaded), std::end(loaded), taken), 0);
        // The buffer taken for the check goes back, so the pool is complete again before the
        // adapter is released.
        EXPECT_EQ(_VekReleaseTransmitBufferAt(handle, &taken, 1), VEK_SUCCESS);
        VekReleaseAdapter(handle);
    }
}

// The same-packet transmit tests load the ring and send it, once per run: run after run, the pool must get back
// every buffer a run took, whatever counting method the adapter uses, or a long session finds it dry.
TEST_F(Rings, RunAfterRunOfBulkLoadAndSendGivesTheBuffersBackToThePool) {
    for (VEK_RESOURCE_METHOD method : {VEK_RESOURCE_HEAD_TAIL_MATH, VEK_RESOURCE_WRITEBACK}) {
        SCOPED_TRACE(method);
        VEK_ADAPTER_HANDLE handle =
            Open(R"(, "link_partner": {"abilities": "0x2F", "pause": "0x0000", "autoneg_ms": 100})");
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekSetResourceCalculationMethod(handle, method, TRUE), VEK_SUCCESS);
        Start(handle);
        VEK_LINK_SETTINGS settings = handle->LinkSettings;
        (void)VekResetLink(handle, &settings, nullptr);
        VekDelayMilliseconds(2000);
        const Bytes frame = RawFrame(128, 30);
        std::vector<UINT32> free_after;
        for (UINT32 run = 0; run < 4; ++run) {
            UINT32 count = 0xFFFFFFFF;
            ASSERT_EQ(VekLoadPackets(handle, 0, const_cast<UINT8 *>(frame.data()), 128, 128, &count), VEK_SUCCESS);
            count = 0xFFFFFFFF;
            ASSERT_EQ(VekTransmitPackets(handle, 0, nullptr, 0, 128, &count), VEK_SUCCESS);
            // Lets the hardware finish the ring, so the count that follows can give its buffers
            // back.
            VekDelayMilliseconds(1);
            UINT32 free = 0;
            // Called for its side effect: counting the resources is what returns the finished
            // buffers to the pool. The number itself is not checked.
            ASSERT_EQ(VekGetTransmitResourceCountOnQueue(handle, 0, &free), VEK_SUCCESS);
            free_after.push_back(handle->TxControl.FreeCount);
        }
        // The runs are compared with the first one and not with the full pool, because the loaded
        // but unsent last descriptor may still hold a buffer. A loss in each run would give a
        // falling series.
        EXPECT_EQ(free_after, std::vector<UINT32>(4, free_after.front()));
        VekReleaseAdapter(handle);
    }
}

// ---- Offloads ---------------------------------------------------------------------------------------------------------

class RingsOffload : public Rings {
  protected:
    // Opens a card with the same descriptor type on both rings and MAC loopback. It returns a
    // value, so failures are recorded but do not stop the test.
    VEK_ADAPTER_HANDLE StartAdvanced(VEK_DESCRIPTOR_TYPE type = VEK_DESC_ADVANCED) {
        VEK_ADAPTER_HANDLE handle = Open();
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(VekSetTxDescriptorType(handle, type), VEK_SUCCESS);
        EXPECT_EQ(VekSetRxDescriptorType(handle, type), VEK_SUCCESS);
        Start(handle);
        Loopback(handle, Loop::Mac);
        return handle;
    }
    // Describes a TCP over IPv4 frame to the driver: 14 + 20 + 20 = 54 header bytes by default. An
    // mss of 0 means no segmentation. The MAC length can be given a value that does not fit its
    // field.
    static void Context(VEK_ADAPTER_HANDLE handle, UINT32 mss, UINT16 payload, UINT16 mac_length = 14) {
        VEK_PACKET_CONTEXT_INFO info{};
        info.PacketType = 0x11;
        info.MacLength = mac_length;
        info.IpHeaderLength = 20;
        info.IpPacketType = 1;
        info.L4HeaderLength = 20;
        info.L4PacketType = 1;
        info.Mss = mss;
        info.PayLength = payload;
        ASSERT_EQ(VekUpdatePacketContextInfo(handle, &info), VEK_SUCCESS);
    }
};

TEST_F(RingsOffload, ChecksumsAreInsertedAsTheContextSays) {
    VEK_ADAPTER_HANDLE handle = StartAdvanced();
    ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x5)), VEK_SUCCESS);
    Context(handle, 0, 0);
    // The frame starts with both checksums zero, so right ones on arrival must have been put in by
    // the hardware. The odd payload of 333 bytes makes the checksum end on a half word.
    const Bytes frame = IpFrame({10, 0, 0, 1}, {10, 0, 0, 2}, 1000, 2000, 333);
    ASSERT_EQ(Send(handle, frame), VEK_SUCCESS);
    const Received r = Receive(handle);
    ASSERT_EQ(r.status, VEK_SUCCESS);
    ASSERT_EQ(r.data.size(), frame.size());
    EXPECT_TRUE(IpChecksumGood(r.data));
    EXPECT_TRUE(TcpChecksumGood(r.data));
    Bytes without = r.data;
    // The IP checksum is at 14 + 10 = 24 and the TCP checksum at 34 + 16 = 50.
    without[24] = without[25] = without[50] = without[51] = 0;
    EXPECT_EQ(without, frame);  // nothing else changed
    NoProblems();
}

TEST_F(RingsOffload, SegmentationGivesMssSizedFrames) {
    VEK_ADAPTER_HANDLE handle = StartAdvanced();
    // 0x2000 adds segmentation to the two checksum offloads of 0x5.
    ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x2005)), VEK_SUCCESS);
    Context(handle, 1000, 2500);
    const Bytes frame = IpFrame({10, 0, 0, 1}, {10, 0, 0, 2}, 1000, 2000, 2500);
    ASSERT_EQ(Send(handle, frame), VEK_SUCCESS);
    // 2500 bytes of payload at an mss of 1000 give 1000, 1000 and 500, each behind its own copy of
    // the 54 header bytes.
    const size_t sizes[] = {1054, 1054, 554};
    UINT32 sequence = 0x00010000;
    for (size_t i = 0; i < 3; ++i) {
        const Received r = Receive(handle);
        ASSERT_EQ(r.status, VEK_SUCCESS) << i;
        EXPECT_EQ(r.data.size(), sizes[i]);
        EXPECT_TRUE(IpChecksumGood(r.data));
        EXPECT_TRUE(TcpChecksumGood(r.data));
        // The hardware has to rewrite the IP length in each segment: 1040, 1040 and 540.
        EXPECT_EQ(Get16(r.data, 16), sizes[i] - 14);
        // The 32-bit sequence number is put together from two big-endian halves. It grows by the
        // payload already sent, 1000 for each segment.
        EXPECT_EQ(static_cast<UINT32>(Get16(r.data, 38)) << 16 | Get16(r.data, 40), sequence);
        // Segment i must carry the payload that starts at 54 + 1000 * i in the original frame.
        EXPECT_TRUE(std::equal(r.data.begin() + 54, r.data.end(), frame.begin() + 54 + 1000 * static_cast<long>(i)));
        sequence += 1000;
    }
    EXPECT_EQ(Receive(handle).status, kUnavailable);
    NoProblems();
}

TEST_F(RingsOffload, ALegacyRingGetsNoOffloadFields) {
    VEK_ADAPTER_HANDLE handle = StartAdvanced(VEK_DESC_LEGACY);
    ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x2005)), VEK_SUCCESS);
    Context(handle, 1000, 2500);
    // 1200 bytes of payload are more than the mss of 1000, so the frame would have come back as
    // two if the offload had been applied.
    const Bytes frame = IpFrame({10, 0, 0, 1}, {10, 0, 0, 2}, 1000, 2000, 1200);
    ASSERT_EQ(Send(handle, frame), VEK_SUCCESS);
    EXPECT_EQ(Receive(handle).data, frame);  // checksums still zero, one frame
    EXPECT_EQ(Receive(handle).status, kUnavailable);
}

TEST_F(RingsOffload, AContextWiderThanItsFieldsIsRefusedAndNothingIsSent) {
    VEK_ADAPTER_HANDLE handle = StartAdvanced();
    // Checksums and time stamps (whose set-up belongs to the time-sync code) as the offloads in force.
    handle->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x10005);
    // The context itself is accepted; the width is only checked when a frame is to be sent with
    // it.
    Context(handle, 0, 0, 200);  // MAC header length above 127
    const Bytes frame = IpFrame({10, 0, 0, 1}, {10, 0, 0, 2}, 1000, 2000, 100);
    // The successful step must not overwrite the error of the one before it, or the caller would
    // be told that the frame went out.
    EXPECT_EQ(Send(handle, frame), 1u);  // the checksum step fails first; the time-stamp step after it succeeds
    // A tail still at 0 shows that no descriptor was handed to the hardware, not even the context.
    EXPECT_EQ(Reg(handle, 0x3818), 0u);
    EXPECT_EQ(Receive(handle).status, kUnavailable);
}

TEST_F(RingsOffload, ExtendedDescriptorsAreUnderstoodByAnEngineThatKnowsThem) {
    // The extended context and data descriptors of the older generation, against the engine directly.
    VEK_ADAPTER_HANDLE handle = StartAdvanced();
    ASSERT_NE(handle, nullptr);
    std::vector<std::string> log;
    sim::RingEngine::QueueMap map;
    // The second engine's queues lie at 0x12800 and 0x13800 in the same BAR, away from the card's
    // own at 0x2800 and 0x3800, so the two do not answer the same registers.
    map.rx_base = [](unsigned q) { return 0x12800 + 0x100 * q; };
    map.tx_base = [](unsigned q) { return 0x13800 + 0x100 * q; };
    sim::RingEngine::Registers regs;
    regs.receive_address_low = [](unsigned i) { return 0x5400 + 8 * i; };
    std::vector<sim::Frame> wire;
    sim::RingEngine::Hooks hooks;
    hooks.link_up = [] { return true; };
    // Frames this engine sends are collected here and do not reach the card's wire.
    hooks.to_wire = [&](const sim::Frame &f) { wire.push_back(f); };
    sim::RingEngine engine(map, sim::RingEngine::Formats{true, false}, regs, hooks, {}, log);
    SetReg(handle, kRctl, Reg(handle, kRctl) & ~0xC0u);  // no loopback: this engine's frames go to its wire
    sim::RegisterModel &model = dynamic_cast<sim::RegisterModel &>(*sim::pci_device(kPort0));
    sim::RegisterFile &file = model.bar(0);
    engine.install(file);
    // A ring of 8 descriptors and a buffer in DMA memory.
    VEK_PHYSICAL_ADDRESS ring_physical = 0, buffer_physical = 0;
    // 128 bytes hold 8 descriptors of 16 bytes and are also the smallest length a ring accepts.
    auto *ring = static_cast<UINT8 *>(_VekAllocateDeviceDmaMemory(handle, 128, 128, &ring_physical, __FILE__, __LINE__));
    auto *buffer = static_cast<UINT8 *>(_VekAllocateDeviceDmaMemory(handle, 2048, 256, &buffer_physical, __FILE__, __LINE__));
    ASSERT_NE(ring, nullptr);
    Bytes frame = IpFrame({10, 0, 0, 1}, {10, 0, 0, 2}, 1000, 2000, 100);
    // The driver seeds the TCP checksum with the pseudo-header sum.
    const UINT32 pseudo = Sum(&frame[26], 8) + 6 + static_cast<UINT32>(frame.size() - 34);
    // With no data to add, Sum only folds the carries. The seed is stored without being
    // complemented: the engine sums it together with the TCP bytes and then puts the final
    // checksum in the same place.
    Put16(frame, 50, static_cast<UINT16>(Sum(nullptr, 0, pseudo)));
    // The driver's pointers are used only to free the blocks. The contents are written through the
    // simulator's view of the same physical addresses.
    auto *host_buffer = static_cast<UINT8 *>(sim::dma_memory(buffer_physical, 2048));
    auto *host_ring = static_cast<UINT8 *>(sim::dma_memory(ring_physical, 128));
    std::memcpy(host_buffer, frame.data(), frame.size());
    VEK_GENERIC_DESCRIPTOR descriptors[2]{};
    // Context: IP checksum from 14 to 33 into 24, TCP from 34 to the end into 50.
    descriptors[0].LowPart = UINT64{14 | 24 << 8 | 33 << 16} | UINT64{34 | 50 << 8} << 32;
    descriptors[0].HighPart = 0x22000000u;
    descriptors[1].LowPart = buffer_physical;
    // The low bits hold the length of the frame. The 0x03 at bit 40 asks for both insertions set
    // up by the context, IP and TCP.
    descriptors[1].HighPart = (0x2B100000u | static_cast<UINT32>(frame.size())) | UINT64{0x03} << 40;
    std::memcpy(host_ring, descriptors, sizeof descriptors);
    file.write(0x13800, 4, static_cast<UINT32>(ring_physical));
    file.write(0x13804, 4, static_cast<UINT32>(ring_physical >> 32));
    file.write(0x13808, 4, 128);
    file.write(0x13828, 4, 0x02000000);
    // The tail has to be written last, since it starts the engine: ring base, length and enable
    // must be in place by then. The value 2 hands over the context and the data descriptor.
    file.write(0x13818, 4, 2);
    // The blocks can be freed straight away because the engine does its work within the tail
    // write; no clock step is needed in between.
    _VekFreeDeviceDmaMemory(handle, ring, __FILE__, __LINE__);
    _VekFreeDeviceDmaMemory(handle, buffer, __FILE__, __LINE__);
    ASSERT_EQ(wire.size(), 1u);
    ASSERT_TRUE(sim::fcs_good(wire[0]));
    // Frames on the wire end with the 4-byte FCS, which is checked first and then cut off for the
    // comparison.
    const Bytes sent(wire[0].begin(), wire[0].end() - 4);
    ASSERT_EQ(sent.size(), frame.size());
    EXPECT_TRUE(IpChecksumGood(sent));
    EXPECT_TRUE(TcpChecksumGood(sent));
    EXPECT_EQ(log, std::vector<std::string>{});
}

// ---- Receive filters ------------------------------------------------------------------------------------------------

TEST_F(Rings, ReceiveFiltersDropWhatTheControlDoesNotAccept) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Start(handle);
    ASSERT_EQ(VekSetPromiscuousMode(handle, static_cast<VEK_PROMISCUOUS_MODE>(0)), VEK_SUCCESS);
    // Bad frames are not stored here, so only the address decides what arrives.
    ASSERT_EQ(VekSetStoreBadPacket(handle, FALSE), VEK_SUCCESS);
    const UINT8 foreign[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const UINT8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A multicast address in receive-address entry 1 (valid), and one in no entry and no hash bit.
    const UINT8 group[6] = {0x01, 0x36, 0x9F, 0x4E, 0x0C, 0x03};
    const UINT8 other_group[6] = {0x01, 0x36, 0x9F, 0x4E, 0x0C, 0x04};
    // The entry holds the address low byte first: 01 36 9F 4E becomes 0x4E9F3601 and 0C 03 becomes
    // 0x030C, with bit 31 marking the entry valid. The other group differs only in its last byte.
    sim::register_write(kPort0, 0, 0x5408, 0x4E9F3601);
    sim::register_write(kPort0, 0, 0x540C, 0x80000000 | 0x030C);
    struct Case {
        const char *name;
        const UINT8 *dst;
        UINT32 mode;
        bool arrives;
    };
    // The modes are single bits: 1 accepts foreign unicast, 2 multicast and 4 broadcast. The mode
    // is set anew for each case, so none depends on the one before.
    const Case cases[] = {
        {"own address", kStation, 0, true},     {"foreign unicast", foreign, 0, false},
        {"foreign with UPE", foreign, 1, true}, {"broadcast", broadcast, 0, false},
        {"broadcast with BAM", broadcast, 4, true},
        // The receive-address table comes before the multicast hash: no MPE needed for a group it holds.
        {"multicast a receive address holds", group, 0, true}, {"multicast in no entry", other_group, 0, false},
        {"multicast in no entry with MPE", other_group, 2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(VekSetPromiscuousMode(handle, static_cast<VEK_PROMISCUOUS_MODE>(c.mode)), VEK_SUCCESS);
        const Bytes frame = RawFrame(80, 5, c.dst);
        sim::wire_inject(kPort0, frame);
        // A frame that wrongly got through would also disturb the next case, so the queue is read
        // for the dropped ones too.
        const Received r = Receive(handle);
        EXPECT_EQ(r.status, c.arrives ? VEK_SUCCESS : kUnavailable);
        if (c.arrives) {
            EXPECT_EQ(r.data, frame);
        }
    }
}

TEST_F(Rings, TheVlanFilterDropsId33AndPasses100) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Start(handle);
    ASSERT_EQ(VekSetupVlanFiltering(handle, TRUE), VEK_SUCCESS);
    for (UINT16 id : {UINT16{33}, UINT16{100}}) {
        Bytes frame = RawFrame(80, id);
        const UINT8 tag[4] = {0x81, 0x00, static_cast<UINT8>(id >> 8), static_cast<UINT8>(id)};
        // The tag goes in after the two addresses, at offset 12, with the id in network order: 100
        // gives 81 00 00 64.
        frame.insert(frame.begin() + 12, tag, tag + 4);
        sim::wire_inject(kPort0, frame);
        const Received r = Receive(handle);
        EXPECT_EQ(r.status, id == 100 ? VEK_SUCCESS : kUnavailable) << id;
        if (id == 100) {
            // The upper 16 bits of the flags carry the VLAN id taken out of the frame.
            EXPECT_EQ(r.flags >> 16, 100u);  // stripped and reported
        }
    }
}

TEST_F(Rings, ABadFrameArrivesFlaggedOnlyWhenBadFramesAreStored) {
    // Both write-back formats are tried because they report the error in different places, yet the
    // caller has to see the same flags.
    for (VEK_DESCRIPTOR_TYPE type : {VEK_DESC_LEGACY, VEK_DESC_ADVANCED}) {
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekSetRxDescriptorType(handle, type), VEK_SUCCESS);
        Start(handle);
        const Bytes frame = RawFrame(90, 7);
        ASSERT_EQ(VekSetStoreBadPacket(handle, FALSE), VEK_SUCCESS);
        // The last argument sends the frame with a wrong FCS.
        sim::wire_inject(kPort0, frame, true);
        EXPECT_EQ(Receive(handle).status, kUnavailable);
        ASSERT_EQ(VekSetStoreBadPacket(handle, TRUE), VEK_SUCCESS);
        sim::wire_inject(kPort0, frame, true);
        const Received r = Receive(handle);
        ASSERT_EQ(r.status, VEK_SUCCESS);
        EXPECT_EQ(r.data, frame);
        EXPECT_EQ(r.flags & 0xFF, 0x3u);  // end of packet and the CRC error, on either write-back
        // Two errors, though only one bad frame was delivered: the dropped one is counted as well.
        EXPECT_EQ(Reg(handle, 0x4000), 2u);  // CRC errors, cleared on read
        EXPECT_EQ(Reg(handle, 0x4000), 0u);
        VekReleaseAdapter(handle);
    }
}

TEST_F(Rings, TheNthFrameArrivesBadUnderTheFaultSwitch) {
    // The switch spoils the second frame received, which is seed 1 in the loop below.
    VEK_ADAPTER_HANDLE handle = Open(R"(, "faults": {"rx_bad_fcs": 2})");
    ASSERT_NE(handle, nullptr);
    Start(handle);
    ASSERT_EQ(VekSetStoreBadPacket(handle, FALSE), VEK_SUCCESS);
    Loopback(handle, Loop::Mac);
    for (UINT32 i = 0; i < 3; ++i) ASSERT_EQ(Send(handle, RawFrame(64, i)), VEK_SUCCESS);
    EXPECT_EQ(Receive(handle).data, RawFrame(64, 0));
    // The bad frame is left out without a gap in the queue, so the next frame read is seed 2.
    EXPECT_EQ(Receive(handle).data, RawFrame(64, 2));
    EXPECT_EQ(VekGetHwStatFailures(handle), 1u);
    VekUpdateTxRxStatistics(handle, TRUE, TRUE);
    // The totals count the bad frame too: three sent and three received, although only two were
    // delivered.
    EXPECT_EQ(_VekBrelInterface(handle)->HwStats.tpt, 3u);
    EXPECT_EQ(_VekBrelInterface(handle)->HwStats.tpr, 3u);
}

TEST_F(Rings, VmdqEntryNineGetsPoolOneAndItsFramesReachQueueOne) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Start(handle);
    // The queue has to be the current one before the address entry is written, since the entry
    // takes its pool from it.
    ASSERT_EQ(VekSetCurrentRxQueue(handle, 1), VEK_SUCCESS);
    UINT8 address[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x09};
    ASSERT_EQ(VekSetRarEntry(handle, address, 9), VEK_SUCCESS);
    ASSERT_EQ(VekSetHwMacAddressPacketClassification(handle, TRUE), VEK_SUCCESS);
    // The upper register of entry 9 is at 0x5404 + 72 = 0x544C. The mask keeps the valid bit and
    // the pool bits 25:18, in which pool n is bit 18 + n, so pool 1 is bit 19.
    EXPECT_EQ(Reg(handle, 0x5404 + 8 * 9) & 0x83FC0000, 0x80000000u | 1u << 19);
    EXPECT_TRUE(VekCheckMacAdrForQueue(handle, address, 1));
    EXPECT_FALSE(VekCheckMacAdrForQueue(handle, address, 2));
    const Bytes frame = RawFrame(100, 9, address);
    sim::wire_inject(kPort0, frame);
    // Queue 0 is checked first, because a frame there would mean that the pool was ignored.
    EXPECT_EQ(Receive(handle, 0).status, kUnavailable);
    EXPECT_EQ(Receive(handle, 1).data, frame);
    // No queue belongs to a pool of no queues.
    handle->NdiFunctions.VekFuncGetNoOfVmdqPoolsSupported = [](VEK_ADAPTER_HANDLE, UINT32 *pools, UINT32 *per_pool,
                                                               BOOLEAN *) -> VEK_STATUS {
        if (pools != nullptr) *pools = 8;
        if (per_pool != nullptr) *per_pool = 0;
        return VEK_SUCCESS;
    };
    // The same address and queue matched above, so only the changed pool layout makes the answer
    // false.
    EXPECT_FALSE(_VekBrelCheckMacAdrForQueue(handle, address, 1));
}

TEST_F(Rings, AReceiveAddressWriteReportsABadIndexAndASharedCodeFailure) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    UINT8 address[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x31};
    // Entries count from 0, so the number of entries is the first index that is out of range.
    EXPECT_EQ(VekSetRarEntry(handle, address, VekGetNumberOfRarEntries(handle)), 1u);
    EXPECT_EQ(VekSetRarEntry(handle, address, 3), VEK_SUCCESS);
    // Replaces the shared code's own function with one that always fails, so the calls below show
    // how its error is passed on: as 0xC5DA2019 and not as success.
    _VekBrelHw(handle)->mac.ops.rar_set = [](zuvo_hw *, u8 *, u32) -> s32 { return ZUVO_STATUS_PARAM_ERROR; };
    EXPECT_EQ(VekSetRarEntry(handle, address, 4), 0xC5DA2019u);
    EXPECT_EQ(VekSetMacAddress(handle, 4, address), 0xC5DA2019u);
    // Answered with 1 and not with the shared-code error, so the index is refused before the
    // failing function is reached.
    EXPECT_EQ(VekSetMacAddress(handle, 24, address), 1u);
}

TEST_F(Rings, FeaturesOfOtherGenerationsAnswerAsTheirTypeSays) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Start(handle);
    EXPECT_EQ(VekEnableEth2FilterRx(handle, 1, 9, 0x88F7, TRUE), VEK_NOT_IMPLEMENTED);  // type 62 only
    // Switching the feature on is refused on this type, while switching it off succeeds because
    // there is nothing to do.
    EXPECT_EQ(_VekBrelSetupCmTagOffload(handle, TRUE), kNotSupported);
    EXPECT_EQ(_VekBrelSetupCmTagOffload(handle, FALSE), VEK_SUCCESS);
    EXPECT_EQ(VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_ETHER), 8u);
    EXPECT_EQ(VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_TUPLE), 8u);
    // The DCE arbiter split is type 62's: elsewhere the receive rings are given back and queue 0 selected.
    ASSERT_EQ(VekSetCurrentRxQueue(handle, 3), VEK_SUCCESS);
    UINT32 priorities = 0;
    EXPECT_EQ(_VekBrelSetHwDceArbiterConfiguration(handle, TRUE, &priorities), VEK_SUCCESS);
    EXPECT_EQ(priorities, 2u);
    EXPECT_EQ(VekGetCurrentRxQueue(handle), 0u);
    EXPECT_EQ(RxControl(handle, 3).RxDescVirtual, nullptr);
    // A packet context that differs only in what the caller may change keeps the caller's update flag.
    VEK_PACKET_CONTEXT_INFO info{};
    info.MacLength = 14;
    ASSERT_EQ(VekUpdatePacketContextInfo(handle, &info), VEK_SUCCESS);
    // The payload length may change from frame to frame without a new context, so the FALSE given
    // by the caller is kept. The MAC length changed below does need one, and the driver sets the
    // flag itself although the caller still passes FALSE.
    info.PayLength = 1000;
    info.UpdatedContext = FALSE;
    ASSERT_EQ(VekUpdatePacketContextInfo(handle, &info), VEK_SUCCESS);
    EXPECT_FALSE(handle->PacketContextInfo.UpdatedContext);
    info.MacLength = 18;
    ASSERT_EQ(VekUpdatePacketContextInfo(handle, &info), VEK_SUCCESS);
    EXPECT_TRUE(handle->PacketContextInfo.UpdatedContext);
}

TEST_F(Rings, AFiveTupleFilterSteersAndReplacesItsProtocol) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Start(handle);
    // The queue needs a running ring before frames are steered to it.
    ASSERT_EQ(VekSetCurrentRxQueue(handle, 2), VEK_SUCCESS);
    VEK_5TUPLE_FILTER_INFO table[8] = {};
    // Only the port 0x1234 and the protocol are matched; the frames below are steered to queue 2.
    // The values follow the order of the fields in the structure, so a changed order there would
    // silently change the filter.
    table[0] = VEK_5TUPLE_FILTER_INFO{0, 0, 0, 0x1234, 0, 2, 0, 1, TRUE, 0};
    VEK_5TUPLE_INFO info{};
    info.FilterInfo = table;
    ASSERT_EQ(VekSetTupleParams(handle, &info, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekBrelSetupTupleFilters(handle, TRUE), VEK_SUCCESS);
    // The register takes the port in network order, so 0x1234 appears with its bytes swapped.
    EXPECT_EQ(Reg(handle, 0x5A80) & 0xFFFF, 0x3412u);
    table[0].ProtocolType = 1;  // UDP now
    ASSERT_EQ(VekSetTupleParams(handle, &info, TRUE), VEK_SUCCESS);
    ASSERT_EQ(_VekBrelSetupTupleFilters(handle, TRUE), VEK_SUCCESS);
    // 0x11 is 17, UDP. Had the new protocol been ORed over TCP's 6, the field would read 0x17.
    EXPECT_EQ(Reg(handle, 0x59E0) & 0xFF, 0x11u);  // not TCP | UDP
    const Bytes udp = IpFrame({10, 0, 0, 1}, {10, 0, 0, 2}, 7, 0x1234, 40, 17);
    // Differs from the first frame only in the destination port, one higher, so it must miss the
    // filter and go to queue 0.
    const Bytes other = IpFrame({10, 0, 0, 1}, {10, 0, 0, 2}, 7, 0x1235, 40, 17);
    sim::wire_inject(kPort0, udp);
    sim::wire_inject(kPort0, other);
    EXPECT_EQ(Receive(handle, 2).data, udp);
    EXPECT_EQ(Receive(handle, 0).data, other);
}

TEST_F(Rings, TheOffloadSwitchTurnsTimeStampingOnAndOff) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Start(handle);
    // 0x10000 is the time-stamp offload. Bit 4 in each of the two registers is its enable, one for
    // each direction.
    ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x10000)), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xB614) & 0x10, 0x10u) << "transmit stamps";
    EXPECT_EQ(Reg(handle, 0xB620) & 0x10, 0x10u) << "receive stamps";
    ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0)), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0xB614) & 0x10, 0u);
    EXPECT_EQ(Reg(handle, 0xB620) & 0x10, 0u);
}

TEST_F(Rings, RssFollowsTheRedirectionTableWithThePublishedHashes) {
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekSetRxDescriptorType(handle, VEK_DESC_ADVANCED), VEK_SUCCESS);
    Start(handle);
    // Selecting each queue once gives it a ring, since the hash may send a frame to any of the
    // eight.
    for (UINT32 q = 1; q < 8; ++q) ASSERT_EQ(VekSetCurrentRxQueue(handle, q), VEK_SUCCESS);
    ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x1000000)), VEK_SUCCESS);
    // Four table entries to a register, lowest first: entries 0 to 3 go to queues 0 to 3. The
    // register at 0x5C08 holds entries 8 to 11, which start at queue 0 again.
    EXPECT_EQ(Reg(handle, 0x5C00), 0x03020100u);
    EXPECT_EQ(Reg(handle, 0x5C08), 0x03020100u);
    // The table has 128 entries, so 130 wraps to entry 2, which names queue 2.
    EXPECT_EQ(_VekGetQueueFromRDTable(handle, 130), 2u);
    struct Vector {
        std::array<UINT8, 4> src, dst;
        UINT16 sport, dport;
        UINT32 published;
    };
    const Vector vectors[] = {
        {{66, 9, 149, 187}, {161, 142, 100, 80}, 2794, 1766, 0x51CCC178},
        {{199, 92, 111, 2}, {65, 69, 140, 83}, 14230, 4739, 0xC626B0EA},
        {{24, 19, 198, 95}, {12, 22, 207, 184}, 12898, 38024, 0x5C2B394A},
    };
    for (const Vector &v : vectors) {
        // The hash input is 12 bytes in network order: source address, destination address, source
        // port, destination port. Another order gives another hash.
        Bytes input(v.src.begin(), v.src.end());
        input.insert(input.end(), v.dst.begin(), v.dst.end());
        input.insert(input.end(), {static_cast<UINT8>(v.sport >> 8), static_cast<UINT8>(v.sport),
                                   static_cast<UINT8>(v.dport >> 8), static_cast<UINT8>(v.dport)});
        const UINT32 ours = Toeplitz(VekRssRandomKey, input);
        // Checks the test's own hash and the driver's key against the published value first, so
        // that a later mismatch points to the card and the driver.
        EXPECT_EQ(ours, v.published);
        const Bytes frame = IpFrame(v.src, v.dst, v.sport, v.dport, 20);
        sim::wire_inject(kPort0, frame);
        // The low 7 bits pick the table entry and the entry names queue index % 8. 0x51CCC178
        // gives entry 0x78 = 120 and queue 0; 0xC626B0EA gives entry 0x6A = 106 and queue 2.
        const UINT32 queue = (ours & 0x7F) % 8;
        const Received r = Receive(handle, queue);
        ASSERT_EQ(r.status, VEK_SUCCESS) << queue;
        // The advanced write-back carries the hash in the upper 32 bits of its low half, and the
        // driver also keeps it as the current hash.
        EXPECT_EQ(static_cast<UINT32>(r.descriptor.LowPart >> 32), ours);
        EXPECT_EQ(handle->RssInfo.CurrentRssHash, ours);
        EXPECT_EQ(r.flags >> 23, 1u);  // TCP over IPv4
    }
    // Under VMDq RSS has no queues: set-up refuses and writes nothing.
    ASSERT_EQ(VekSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0)), VEK_SUCCESS);
    handle->RssInfo.VmdqEnabled = TRUE;
    // Kept to show that the refused set-up leaves the register as it was.
    const UINT32 mrqc = Reg(handle, 0x5818);
    EXPECT_EQ(_VekBrelSetupRss(handle, TRUE), kNotSupported);
    EXPECT_EQ(Reg(handle, 0x5818), mrqc);
    // The offload switch answers the first failure, though the tuple step after it succeeds.
    std::array<VEK_5TUPLE_FILTER_INFO, 8> table{};
    VEK_5TUPLE_INFO info{};
    info.FilterInfo = table.data();
    ASSERT_EQ(VekSetTupleParams(handle, &info, TRUE), VEK_SUCCESS);
    handle->OffloadInfo.EnabledOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0);
    // Two offloads at once: 0x1000000 is RSS, which VMDq rules out, and 0x40000 is the tuple
    // filter, which can be set up. The later success must not replace the refusal.
    EXPECT_EQ(_VekBrelSetOffloadMode(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(0x1040000)), kNotSupported);
}

}  // namespace

}  // namespace module0_brel_rings_test
