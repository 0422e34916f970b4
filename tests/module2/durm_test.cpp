// The first 10 Gb family against the simulated card ("m301"), opened through the library: the EEPROM and its
// checksum, the start and the transceiver kind, the flash window, the faults the layer mends (EEPROM write
// failures, an invalid shadow, MDIO time-outs, ring sizes, frame lengths, FIFO indexes, loopback modes, the
// statistics of a stopped adapter), and the back end's tests through the public test interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "durm.h"
#include "m301.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "simcard.h"
#include "tosk.h"
#include "toskpeer.h"
#include "tosktests.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vektxrx.h"
#include "nvm_seal.h"

namespace module2_durm_test {

namespace {

using simcard::Mode;
using Words = std::vector<uint16_t>;

constexpr const char *kLocation = "0000:07:00.0";
constexpr UINT32 kToolFlags = 0x60000000, kFullFlags = 0xE0000000;

// Words 0-2 the address 02:A7:E5:30:07:01, word 10 the signature, word 13 the device id, word 63 the seal.

Words Image(uint16_t device = 0xF202, uint16_t word10 = 0x4A21, uint16_t word15 = 0) {
    Words image(64);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint16_t>(0x2000 + 3 * i);
    image[0] = 0xA702;
    image[1] = 0x30E5;
    image[2] = 0x0107;
    image[10] = word10;
    image[13] = device;
    image[15] = word15;
    testsupport::Seal(image, 63);
    return image;
}

struct Card {
    const char *device = "F202";
    const char *faults = "";   // the body of the "faults" object
    const char *extra = "";    // further keys, each after a comma
    bool io_bar = true;
    const char *flash_chip = "toggle128k";
    bool memory_bars = true;  // without them only the I/O BAR
};

std::string Bars(const Card &card) {
    std::string bars;
    auto add = [&](const char *bar) { bars += (bars.empty() ? "" : ", ") + std::string(bar); };
    if (card.memory_bars) add(R"({"type": "mem32", "size": "0x20000"})");
    if (card.io_bar) add(R"({"type": "io", "size": "0x20"})");
    if (card.memory_bars) add(R"({"type": "mem32", "size": "0x80000"})");
    return bars;
}

class Durm : public simcard::SimCardTest {
  protected:
    void TearDown() override {
        if (node_ != nullptr) {
            ToskReleaseAdapter(node_.get());
            _VekFreeMemory(node_->HardwareStats, __FILE__, __LINE__);
            node_.reset();
        }
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        _VekClearMemoryTables();
        SimCardTest::TearDown();
    }

    void Load(const Card &card, Words image) {
        WriteNvm(std::move(image), "durm");
        std::string function = std::string(R"({"location": ")") + kLocation + R"(", "vendor": "C41A", "device": ")" +
                               card.device + R"(", "subsystem_vendor": "C41A", "subsystem_device": "7036", )" +
                               R"("pcie": false, "model": "m301", "nvm": ")" + nvm_path_ +
                               R"(", "bars": [)" + Bars(card) + R"(], "flash": {"chip": ")" +
                               card.flash_chip + "\"}" + card.extra;
        if (*card.faults != '\0') function += std::string(", \"faults\": {") + card.faults + "}";
        ASSERT_NO_FATAL_FAILURE(LoadInMode("{\"functions\": [" + function + "}]}"));
        _VekClearAdapterTable();
    }

    VEK_ADAPTER_HANDLE Open(UINT32 Flags = kToolFlags) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 7, 0, 0), nullptr, &handle, Flags), VEK_SUCCESS);
        return handle;
    }

    TOSK_ADAPTER_NODE *Node() {
        node_ = std::make_unique<TOSK_ADAPTER_NODE>();
        EXPECT_EQ(ToskInitializeAdapterNode(_VekMakePciLocation(0, 7, 0, 0), nullptr, TRUE, kFullFlags, node_.get()),
                  VEK_SUCCESS);
        return node_.get();
    }

    static bool Logged(const std::string &line) {
        const std::vector<std::string> log = sim::m301_log(kLocation);
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    std::unique_ptr<TOSK_ADAPTER_NODE> node_;
};

// ---- EEPROM, memory and I/O mode ----------------------------------------------------------------------------

TEST_P(Durm, EepromWordsAndChecksumInMemoryAndIoMode) {
    for (const bool ports : {false, true}) {
        SCOPED_TRACE(ports ? "I/O mode" : "memory mode");
        TearDown();
        Load(Card{}, Image());
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        if (ports) {
            ASSERT_EQ(VekSetIoMode(handle, VEK_IO_MODE_PORT, VEK_IO_MODE_AUTO), VEK_SUCCESS);
        }
        for (UINT32 i = 0; i < 64; ++i) {
            UINT16 word = 0;
            ASSERT_EQ(VekReadEeprom16(handle, i, &word), VEK_SUCCESS);
            EXPECT_EQ(word, image_[i]) << i;
        }
        UINT16 word = 0;
        EXPECT_EQ(VekReadEeprom16(handle, 64, &word), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
        EXPECT_EQ(VekWriteEeprom16(handle, 64, 1), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
        ASSERT_EQ(VekWriteEeprom16(handle, 20, 0x1234), VEK_SUCCESS);
        ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
        Words expected = image_;
        expected[20] = 0x1234;
        expected[63] = static_cast<uint16_t>(expected[63] + image_[20] - 0x1234);
        EXPECT_EQ(NvmNow(), expected);
        EXPECT_EQ(sim::m301_log_problems(kLocation), std::vector<std::string>{});
    }
}

// A write the part refuses (the file keeps its words), or one whose ready never comes, is a write failure, and
// so is the checksum update that follows it.
TEST_P(Durm, EepromWriteFailuresAreReported) {
    for (const bool protect : {true, false}) {
        SCOPED_TRACE(protect ? "write protected" : "never ready");
        TearDown();
        Load(Card{.faults = protect ? R"("write_protect": true)" : R"("microwire_never_ready": true)"}, Image());
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekWriteEeprom16(handle, 20, 0x1234), VEK_EEPROM_WRITE_FAILURE);
        if (protect) {
            EXPECT_EQ(NvmNow(), image_);
        } else {
            EXPECT_EQ(VekUpdateEepromChecksum(handle), VEK_EEPROM_WRITE_FAILURE);
        }
    }
}

// ---- Start, transceiver kind, flash size ----------------------------------------------------------------------

TEST_P(Durm, StartResetsTheMacAndTellsTheTransceiver) {
    struct Case {
        const char *device;
        const char *extra;
        quel_phy_type kind;
        const char *trace;
    };
    const Case cases[] = {
        {"F201", R"(, "phy": "VELOK")", quel_phy_type_s7300, "Identified S7300 optics"},
        {"F201", R"(, "phy": "OTHER")", quel_phy_type_r510, "Identified R510 optics"},
        {"F202", "", quel_phy_type_r520, "Identified R520 optics"},
        {"F203", "", quel_phy_type_s7400, "Identified S7400 optics"},
        {"F204", "", quel_phy_type_unknown, "Unknown physical layer module"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        TearDown();
        Load(Card{.device = c.device, .extra = c.extra},
             Image(static_cast<uint16_t>(std::stoi(c.device, nullptr, 16))));
        VEK_ADAPTER_HANDLE handle = Open(kFullFlags);
        ASSERT_NE(handle, nullptr);
        EXPECT_FALSE(Logged("global reset"));  // opening touches nothing
        const std::string trace = "/tmp/durm-start.log";
        ASSERT_EQ(VekDebugPrintOpenFile(trace.c_str()), VEK_SUCCESS);
        VekEnableDebugPrint(0x800);
        const VEK_STATUS started = VekStartAdapter(handle);
        VekEnableDebugPrint(0);
        VekDebugPrintCloseFile();
        ASSERT_EQ(started, VEK_SUCCESS);
        EXPECT_NE(sim::file_contents(trace).find(c.trace), std::string::npos) << sim::file_contents(trace);
        EXPECT_TRUE(Logged("global reset"));
        EXPECT_TRUE(Logged("ee reset"));
        EXPECT_EQ(_VekDurmInterface(handle)->Shared.phy_type, c.kind);
        EXPECT_EQ(sim::m301_log_problems(kLocation), std::vector<std::string>{});
    }
}

// A bad signature or an invalid address fails the start, nothing allocated; an EEPROM whose only fault is its
// checksum word starts without the MAC's set-up (the rings made, transmit control untouched), so that the EEPROM
// test can report the word.
TEST_P(Durm, AStartFailsOnABadSignatureOrAddressButNotOnTheChecksumAlone) {
    struct Case {
        const char *name;
        uint16_t word0, word10;
        bool sealed;
        VEK_STATUS status;
        bool address;  // the MAC read succeeds
        UINT32 ring;
    };
    const Case cases[] = {
        {"bad signature", 0xA702, 0x8000, true, VEK_ADAPTER_INITIALIZATION_FAILED, false, 0},
        {"multicast address", 0xA703, 0x4A21, true, VEK_ADAPTER_INITIALIZATION_FAILED, true, 0},
        {"checksum word only", 0xA702, 0x4A21, false, VEK_SUCCESS, false, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Words image = Image();
        image[0] = c.word0;
        image[10] = c.word10;
        testsupport::Seal(image, 63);
        if (!c.sealed) image[63] ^= 0x0100;
        Load(Card{}, image);
        VEK_ADAPTER_HANDLE handle = Open(kFullFlags);
        ASSERT_NE(handle, nullptr);
        UINT8 mac[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(VekReadAdapterMacAddress(handle, mac), c.address ? VEK_SUCCESS : VEK_FAILED_TO_READ_EEPROM);
        EXPECT_EQ(mac[0], c.address ? 0x03 : 0xEE);
        EXPECT_EQ(VekStartAdapter(handle), c.status);
        EXPECT_TRUE(Logged("global reset"));
        UINT32 amount = 1;
        EXPECT_EQ(VekGetTxResourceAllocationAmount(handle, &amount), VEK_SUCCESS);
        EXPECT_EQ(amount, c.ring);
        UINT32 tctl = 0;
        ASSERT_EQ(VekReadMacRegister32(handle, QUEL_TCTL, &tctl), VEK_SUCCESS);
        EXPECT_NE(tctl, 5u) << "no transmit defaults without an initialised MAC";
    }
}

TEST_P(Durm, WordFifteenDeclaresTheFlashSize) {
    struct Case {
        uint16_t word15;
        bool sealed;
        UINT32 mapped;
    };
    for (const Case &c : {Case{0x0000, true, 0x10000}, Case{0x0200, true, 0x20000}, Case{0x0600, true, 0x20000},
                          Case{0x0600, false, 0x10000}}) {
        SCOPED_TRACE(c.word15);
        TearDown();
        Words image = Image(0xF202, 0x4A21, c.word15);
        if (!c.sealed) ++image[63];
        Load(Card{}, image);
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->FlashInfo.ActualFlashSize, 0x20000u);
        EXPECT_EQ(handle->FlashInfo.UsableFlashSize, c.mapped);
    }
}

// ---- Faults of the layer --------------------------------------------------------------------------------------

// A link that never comes up: the link reset tests 8 times in its first attempt and 256 in each of the other
// seven (its counter wraps), 1800 waits of 13 µs, and the state says no link.
TEST_P(Durm, ALinkThatNeverComesUpCostsEighteenHundredWaits) {
    Load(Card{}, Image());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    VEK_LINK_STATE state{};
    state.Size = sizeof state;
    const uint64_t before = sim::now_ns();
    ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
    EXPECT_EQ(sim::now_ns() - before, 1800u * 13'000u);
    EXPECT_FALSE(state.LinkEstablished);
    EXPECT_EQ(state.LinkSpeedDuplex, 0xFFFF);
}

TEST_P(Durm, MdioTimeOutsAndRegisterAccessWithoutAPortBase) {
    Load(Card{.faults = R"("mdio_stuck": true)", .io_bar = false}, Image());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    UINT16 value = 0x5A5A;
    EXPECT_EQ(VekReadPhyRegister16(handle, 0x803A, &value), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(value, 0x5A5A);
    EXPECT_EQ(VekWritePhyRegister16(handle, 0, 0x8000), VEK_TIMEOUT_ERROR);
    ASSERT_EQ(VekSetIoMode(handle, VEK_IO_MODE_PORT, VEK_IO_MODE_AUTO), VEK_SUCCESS);
    UINT32 reg = 0;
    EXPECT_EQ(VekReadMacRegister32(handle, 0x10, &reg), VEK_IO_FAILURE);
    EXPECT_EQ(VekWriteMacRegister32(handle, 0x10, 0), VEK_IO_FAILURE);
}

TEST_P(Durm, RingSizesFramesFifoIndexesAndLoopbackModes) {
    Load(Card{.extra = R"(, "link_partner": "plug")"}, Image());
    VEK_ADAPTER_HANDLE handle = Open(kFullFlags);
    ASSERT_NE(handle, nullptr);
    struct Amount {
        UINT32 asked;
        VEK_STATUS status;
        UINT32 ring;
    };
    for (const Amount &a : {Amount{0, VEK_SUCCESS, 64}, Amount{0xFFFFFFFF, VEK_SUCCESS, 64}, Amount{10, VEK_SUCCESS, 16},
                            Amount{0xFFF9, VEK_RESOURCE_ALLOCATION_FAILED, 0},
                            Amount{0xFFFFFFF9, VEK_RESOURCE_ALLOCATION_FAILED, 0},
                            Amount{0x10000000, VEK_RESOURCE_ALLOCATION_FAILED, 0}}) {
        SCOPED_TRACE(a.asked);
        EXPECT_EQ(VekAllocateReceiveResources(handle, a.asked, nullptr), a.status);
        UINT32 ring = 1;
        EXPECT_EQ(VekGetRxResourceAllocationAmount(handle, &ring), VEK_SUCCESS);
        EXPECT_EQ(ring, a.ring);
        VekFreeReceiveResources(handle);
    }
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    UINT32 free = 0;
    EXPECT_EQ(VekGetTransmitResourceCount(handle, &free), VEK_SUCCESS);
    EXPECT_EQ(free, 64u);
    std::vector<UINT8> frame(0x4001, 0x5A);
    EXPECT_EQ(VekTransmitData(handle, frame.data(), static_cast<UINT32>(frame.size()), nullptr),
              VEK_PACKET_SIZE_TOO_LARGE);
    std::vector<UINT8> packets(0x8002, 0x5A);
    UINT32 count = 1;
    // (the public call refuses a packet above the frame size before the slot; the slot itself refuses one
    // above its buffers)
    EXPECT_EQ(handle->NdiFunctions.VekFuncLoadPackets(handle, 0, packets.data(), 0x8002, 0x4001, &count),
              VEK_PACKET_SIZE_TOO_LARGE);
    // A dead device's head reads all ones: no count, nothing written.
    VekWriteMacRegister32(handle, QUEL_TDT, 0xFFFF);
    EXPECT_EQ(VekGetTransmitResourceCount(handle, &free), VEK_HARDWARE_FAILURE);
    VekWriteMacRegister32(handle, QUEL_TDT, 0);

    // FIFO: the transmit window's first dword at index 0x10000; index 0x12000 and one that wraps are refused.
    VekWriteMacRegister32(handle, 0x4060, 0);
    VekWriteMacRegister32(handle, 0x6000, 0xC0FFEE01);
    for (const UINT32 index : {0x12000u, 0x40000000u, 0xFFFFFFFFu}) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadFifo32(handle, index, &value), VEK_INVALID_PARAMETER) << index;
    }
    UINT32 value = 0;
    EXPECT_EQ(VekReadFifo32(handle, 0x10000, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0xC0FFEE01u);

    VEK_LINK_SETTINGS settings{};
    VekGetLinkSettings(handle, &settings);
    settings.LoopbackMode = static_cast<VEK_LOOPBACK_MODE>(2);
    EXPECT_EQ(VekResetLink(handle, &settings, nullptr), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    VEK_LINK_STATE state{};
    EXPECT_EQ(VekResetLink(handle, &settings, &state), VEK_SUCCESS);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_MAC);

    // Statistics: a wrong size still accumulates; a clear on a stopped adapter leaves no count to come back.
    UINT8 block[VEK_DURM_RAW_STATISTICS_BYTES];
    VekSetTransmitUnit(handle, TRUE);
    VekSetReceiveUnit(handle, TRUE);
    frame.assign(60, 0);
    std::memcpy(frame.data(), "\x02\xA7\xE5\x30\x07\x01\x02\xA7\xE5\x30\x07\x01", 12);
    ASSERT_EQ(VekTransmitData(handle, frame.data(), 60, nullptr), VEK_SUCCESS);
    EXPECT_EQ(VekGetAdapterStatistics(handle, block, 100), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(_VekDurmInterface(handle)->Statistics[VEK_DURM_STAT_TX_PACKETS], 1u);
    ASSERT_EQ(VekTransmitData(handle, frame.data(), 60, nullptr), VEK_SUCCESS);
    VekStopAdapter(handle);
    EXPECT_EQ(VekClearAdapterStatistics(handle), VEK_SUCCESS);
    ASSERT_EQ(VekGetAdapterStatistics(handle, block, VEK_DURM_STATISTICS_BYTES), VEK_SUCCESS);
    EXPECT_EQ(_VekDurmInterface(handle)->Statistics[VEK_DURM_STAT_TX_PACKETS], 0u);
    EXPECT_EQ(sim::m301_log_problems(kLocation), std::vector<std::string>{});
}

// Bulk transmit on a started adapter (units off, so the card takes nothing): preloading clamps to the free count
// and wraps its source before a packet would cross the caller's buffer; a count of the whole ring moves the
// tail one less; then one descriptor is free, too few for a frame. Receive copies at most the buffer whatever
// length the descriptor claims. The calls without a queue act on queue 0.
TEST_P(Durm, BulkTransmitAndReceiveStayInsideTheRingAndTheBuffers) {
    Load(Card{}, Image());
    VEK_ADAPTER_HANDLE handle = Open(kFullFlags);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    const QUEL_TX_CONTROL_STRUCT &tx = _VekDurmInterface(handle)->TxControl;
    QUEL_RX_CONTROL_STRUCT &rx = _VekDurmInterface(handle)->RxControl;
    ASSERT_EQ(tx.TxDescCount, 64u);
    auto tail = [&] {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, QUEL_TDT, &value), VEK_SUCCESS);
        return value;
    };

    std::vector<UINT8> source(150);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<UINT8>(i);
    UINT32 count = 3;
    ASSERT_EQ(handle->NdiFunctions.VekFuncLoadPackets(handle, 0, source.data(), 150, 64, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 3u);
    for (UINT32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const UINT8 first = static_cast<const UINT8 *>(tx.TxBuffersVirtual[i])[0];
        EXPECT_EQ(first, i == 1 ? 64 : 0) << "the third packet would end at 192: it starts again at 0";
        UINT32 dword = 0;
        std::memcpy(&dword, reinterpret_cast<const UINT8 *>(tx.TxDescVirtual + i) + 8, 4);
        EXPECT_EQ(dword, 0x09100000u | 64);
    }
    EXPECT_EQ(tail(), 0u);

    count = 64;
    ASSERT_EQ(handle->NdiFunctions.VekFuncTransmitPackets(handle, 0, nullptr, 0, 64, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 63u);
    EXPECT_EQ(tail(), 63u);
    EXPECT_EQ(tx.TxNextAvailDesc, 63u);
    UINT32 free = 0;
    EXPECT_EQ(VekDurmGetTransmitResourceCount(handle, &free), VEK_SUCCESS);
    EXPECT_EQ(free, 1u);
    count = 5;
    EXPECT_EQ(handle->NdiFunctions.VekFuncLoadPackets(handle, 0, source.data(), 150, 64, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 1u);
    UINT8 frame[60] = {};
    UINT8 descriptor[16] = {};
    EXPECT_EQ(VekDurmTransmitData(handle, frame, 60, nullptr), VEK_RESOURCE_IS_UNAVAILABLE);
    EXPECT_EQ(VekDurmTransmitDataAndDescriptor(handle, frame, 60, nullptr, descriptor), VEK_RESOURCE_IS_UNAVAILABLE);
    EXPECT_EQ(VekDurmTransmitDescriptor(handle, descriptor), VEK_RESOURCE_IS_UNAVAILABLE);
    EXPECT_EQ(tail(), 63u);

    // A received descriptor claiming 0xFFFF bytes: 16 KB copied, the descriptor handed back.
    UINT32 done = 7;
    EXPECT_EQ(VekDurmGetReceiveResourceCount(handle, &done), VEK_SUCCESS);
    EXPECT_EQ(done, 0u);
    UINT8 *slot = reinterpret_cast<UINT8 *>(rx.RxDescVirtual + rx.RxDescTailIndex);
    const UINT8 written[4] = {0xFF, 0xFF, 0, 0};
    std::memcpy(slot + 8, written, 4);
    slot[12] = 0x3;
    EXPECT_EQ(VekDurmGetReceiveResourceCount(handle, &done), VEK_SUCCESS);
    EXPECT_EQ(done, 1u);
    std::vector<UINT8> data(0x10000, 0xEE);
    UINT32 length = static_cast<UINT32>(data.size()), flags = 0;
    UINT8 seen[16] = {};
    EXPECT_EQ(VekDurmReceiveDataAndDescriptor(handle, data.data(), &length, &flags, seen), VEK_SUCCESS);
    EXPECT_EQ(length, 0x4000u);
    EXPECT_EQ(data[0x3FFF], 0);
    EXPECT_EQ(data[0x4000], 0xEE);
    EXPECT_EQ(flags, 1u);
    EXPECT_EQ(seen[12], 0x3);
    EXPECT_EQ(rx.RxDescTailIndex, 1u);
    length = 60;
    EXPECT_EQ(VekDurmReceiveData(handle, data.data(), &length, nullptr), VEK_RESOURCE_IS_UNAVAILABLE);
    EXPECT_EQ(sim::m301_log_problems(kLocation), std::vector<std::string>{});
}

// Rings made without a full start are freed with both units switched off first, and nothing stays mapped; an
// open without a register window fails and keeps nothing (the sanitizer build reports a record left behind).
TEST_P(Durm, ReleaseSwitchesTheUnitsOffAndAFailedOpenKeepsNothing) {
    Load(Card{}, Image());
    const size_t mappings = sim::platform().mappings().size();
    const size_t blocks = sim::dma_arena().blocks;
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekAllocateTransmitResources(handle, 8, nullptr), VEK_SUCCESS);
    ASSERT_EQ(VekAllocateReceiveResources(handle, 8, nullptr), VEK_SUCCESS);
    ASSERT_EQ(VekSetTransmitUnit(handle, TRUE), VEK_SUCCESS);
    ASSERT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
    ASSERT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(sim::platform().mappings().size(), mappings);
    EXPECT_EQ(sim::dma_arena().blocks, blocks);
    handle = Open();  // an open leaves the units as they are
    ASSERT_NE(handle, nullptr);
    UINT32 tctl = 0, rctl = 0;
    VekReadMacRegister32(handle, QUEL_TCTL, &tctl);
    VekReadMacRegister32(handle, QUEL_RCTL, &rctl);
    EXPECT_EQ(tctl & 2, 0u);
    EXPECT_EQ(rctl & 2, 0u);

    TearDown();
    Load(Card{.memory_bars = false}, Image());
    const size_t before = sim::platform().mappings().size();
    handle = nullptr;
    EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 7, 0, 0), nullptr, &handle, kToolFlags),
              VEK_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(sim::platform().mappings().size(), before);
}

// ---- Shared code ------------------------------------------------------------------------------------------------

TEST_P(Durm, SharedCodeAddressesMulticastAndFlowControl) {
    Load(Card{}, Image());
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    quel_hw *hw = &_VekDurmInterface(handle)->Shared;
    const struct {
        UINT8 address[6];
        BOOLEAN valid;
    } addresses[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, FALSE},  // broadcast counts as multicast
        {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, FALSE},
        {{0, 0, 0, 0, 0, 0}, FALSE},
        {{0x02, 0xA7, 0xE5, 0x30, 0x07, 0x01}, TRUE},
    };
    for (const auto &a : addresses) EXPECT_EQ(mac_addr_valid(a.address), a.valid);

    // Three addresses with a pad of 2: the first two in entries 1 and 2, the third hashed (type 0: 0x341).
    const UINT8 list[] = {0x01, 0, 0x5E, 0, 0, 0x01, 0xEE, 0xEE, 0x01, 0, 0x5E, 0, 0, 0x02, 0xEE, 0xEE,
                          0x01, 0, 0x5E, 0, 0x12, 0x34, 0xEE, 0xEE};
    hw->mc_filter_type = 0;
    quel_mc_addr_list_update(hw, list, 3, 2);
    auto reg = [&](UINT32 offset) { return _VekReadMacReg(handle, offset); };
    EXPECT_EQ(reg(0x188), 0x005E0001u);
    EXPECT_EQ(reg(0x18C), 0x80000100u);
    EXPECT_EQ(reg(0x194), 0x80000200u);
    EXPECT_EQ(quel_hash_mc_addr(hw, list + 16), 0x341u);
    EXPECT_EQ(reg(0x200 + 4 * 0x1A), 1u << 1);

    // Type 0xFF: neither pause bit, but the thresholds are programmed.
    hw->fc = quel_fc{.high_water = 0x1F00, .low_water = 0x1000, .pause_time = 0x680, .send_xon = TRUE,
                     .type = quel_fc_default};
    EXPECT_TRUE(quel_setup_fc(hw));
    EXPECT_EQ(reg(0) & (QUEL_CTRL0_RX_PAUSE | QUEL_CTRL0_TX_PAUSE), 0u);
    EXPECT_EQ(reg(0x108), 0x80001000u);
    EXPECT_EQ(reg(0x110), 0x1F00u);
}

// ---- The back end -------------------------------------------------------------------------------------------

TEST_P(Durm, DiagnosticTestsPassOnAHealthyCardAndFailOnTheirFault) {
    struct Case {
        const char *name;
        const char *faults;
        bool corrupt_checksum;
        UINTN id;
        VEK_STATUS status;
    };
    const Case cases[] = {
        {"healthy EEPROM", "", false, 1, VEK_SUCCESS},
        {"healthy registers", "", false, 3, VEK_SUCCESS},
        {"healthy interrupts", "", false, 4, VEK_SUCCESS},
        {"healthy MAC loopback", "", false, 5, VEK_SUCCESS},
        {"link", "", false, 11, VEK_SUCCESS},
        {"stuck bit", R"("stuck_bit": {"offset": 1544, "bits": 16})", false, 3, 0xC5DB8001},
        {"stuck cause", R"("irq_stuck_cause": 9)", false, 4, 0xC5DB8002},
        // The wrapper's reset starts the adapter on the unsealed EEPROM; the test then finds the word.
        {"corrupted word 63", "", true, 1, 0xC5DB8006},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Words image = Image();
        if (c.corrupt_checksum) image[63] ^= 0x0100;
        Load(Card{.faults = c.faults, .extra = R"(, "link_partner": "plug")"}, image);
        TOSK_ADAPTER_NODE *node = Node();
        ASSERT_NE(node->AdapterHandle, nullptr);
        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, c.id, &stop, nullptr, nullptr), c.status);
        if (c.id == 3 && c.status != VEK_SUCCESS) {
            UINT32 failing = 0;
            EXPECT_EQ(ToskTestAdapterRegisters(node, &failing, &stop), c.status);
            EXPECT_EQ(failing, 0x608u);
        }
        EXPECT_EQ(sim::m301_log_problems(kLocation), std::vector<std::string>{});
    }
}

TEST_P(Durm, SupportedTestsAndIeeeCounters) {
    for (const bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "with flash" : "without flash");
        TearDown();
        Load(Card{.extra = R"(, "link_partner": "plug")"}, Image());
        TOSK_ADAPTER_NODE *node = Node();
        if (!flash) node->AdapterHandle->FlashInfo.FlashAddress = 0;
        UINT32 ids[8] = {};
        UINT32 count = 6;
        const std::vector<UINT32> fixed = {1, 3, 4, 12, 5, 11};
        EXPECT_EQ(ToskGetSupportedTests(node, &count, ids), flash ? VEK_NOT_ENOUGH_SPACE : VEK_SUCCESS);
        EXPECT_EQ(count, flash ? 7u : 6u);
        EXPECT_EQ(std::vector<UINT32>(ids, ids + 6), fixed);
        count = 8;
        EXPECT_EQ(ToskGetSupportedTests(node, &count, nullptr), VEK_NOT_ENOUGH_SPACE);
        EXPECT_EQ(node->FunctionTable.ToskFuncGetSupportedTests(node, nullptr, ids), VEK_INVALID_PARAMETER);
    }
    UINT32 stop = 0;
    TOSK_ADAPTER_NODE *node = node_.get();
    ASSERT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 5, &stop, nullptr, nullptr), VEK_SUCCESS);
    TOSK_IEEE_STATS stats{};
    EXPECT_EQ(ToskGetIeeeStats(node, &stats), VEK_SUCCESS);
    EXPECT_GT(stats.GoodPacketsReceived, 0u);
    EXPECT_EQ(stats.CrcErrors, 0u);
    // Without a statistics block the byte counters have nothing to read.
    _VekFreeMemory(node->HardwareStats, __FILE__, __LINE__);
    node->HardwareStats = nullptr;
    UINT64 bytes = 0;
    EXPECT_EQ(node->FunctionTable.ToskFuncGetTotalBytesTransmitted(node, &bytes), VEK_INVALID_PARAMETER);
    EXPECT_EQ(node->FunctionTable.ToskFuncGetTotalBytesReceived(node, &bytes), VEK_INVALID_PARAMETER);
}

// The frame's slots without what they need: no settings for the loopback, no node for the statistics block; a
// second statistics block replaces the first, which is freed (the sanitizer build reports a leak otherwise).
TEST_P(Durm, FrameSlotsWithoutTheirInputsAndARepeatedStatisticsBlock) {
    Load(Card{}, Image());
    TOSK_ADAPTER_NODE *node = Node();
    ASSERT_NE(node->AdapterHandle, nullptr);
    UINT32 stop = 0;
    EXPECT_EQ(node->FunctionTable.ToskFuncLoopback(node, nullptr, nullptr, nullptr, 0, nullptr, &stop),
              VEK_INVALID_PARAMETER);
    EXPECT_EQ(node->FunctionTable.ToskFuncAllocateHwStats(nullptr), VEK_INVALID_PARAMETER);
    ASSERT_NE(node->HardwareStats, nullptr);
    std::memset(node->HardwareStats, 0xFF, VEK_DURM_STATISTICS_BYTES);
    ASSERT_EQ(node->FunctionTable.ToskFuncAllocateHwStats(node), VEK_SUCCESS);
    ASSERT_NE(node->HardwareStats, nullptr);
    const auto *block = static_cast<const UINT8 *>(node->HardwareStats);
    EXPECT_TRUE(std::all_of(block, block + VEK_DURM_STATISTICS_BYTES, [](UINT8 b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, Durm, ::testing::Values(Mode::Mapped), simcard::ModeName);

}  // namespace

}  // namespace module2_durm_test
