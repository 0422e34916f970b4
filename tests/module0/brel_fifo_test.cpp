// The generic, Espilu and m141 members of module 0's packet-buffer FIFO family, the m141 firmware status and
// version and the transmit tuning bits, on a bench model: the packet-buffer block (sim/blocks/fifo_memory.h)
// with plain registers and the directly mapped FIFO window, reached by a stand-in adapter of a chosen MAC type.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "device.h"
#include "models.h"
#include "module0.h"
#include "fifo_memory.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"

namespace module0_brel_fifo_test {

namespace {

// Every register access in these tests looks the device up by this location, so it has to match
// the one SetUp puts in the machine description.
constexpr const char *kBench = "0000:08:00.0";

// BAR 0 is made of two parts: what memory_ installs, and plain registers that only keep what was
// last written. A plain register has no side effects, so a test sees exactly what a member wrote
// to it.
class FifoBench : public sim::RegisterModel {
  public:
    FifoBench(sim::Clock &clock, const sim::FunctionConfig &function) : RegisterModel(clock, function) {
        sim::RegisterFile &regs = bar(0);
        memory_.install(regs, 0, log_);
        for (uint32_t offset : {0x0000u, 0x0018u, 0x0400u, 0x1000u, 0x3004u, 0x3400u, 0x3828u, 0x3840u, 0x3928u, 0x3940u,
                                0x5B54u})
            regs.add({.offset = offset, .name = "R", .writable = 0xFFFFFFFF});
        // 0x1000 plain dwords cover 0x10000 to 0x13FFC. Writing a page number to 0x3400 does not
        // switch their contents, so page 1 and page 0 share the same storage here and a test of a
        // paged access has to check 0x3400 as well.
        for (uint32_t d = 0; d < 0x1000; ++d) regs.add({.offset = 0x10000 + 4 * d, .name = "FIFO", .writable = 0xFFFFFFFF});
    }
    sim::FifoMemory memory_;
    std::vector<std::string> log_;
};

// Ignores the handle and reports success in every case, as WriteBench does. An error code seen in
// a test therefore comes from the member's own checks, not from a register access.
VEK_STATUS ReadBench(VEK_ADAPTER_HANDLE, VEK_REGISTER Offset, UINT32 *Value) {
    *Value = sim::pci_device(kBench)->bar_read(0, Offset, 4);
    return VEK_SUCCESS;
}
VEK_STATUS WriteBench(VEK_ADAPTER_HANDLE, VEK_REGISTER Offset, UINT32 Value) {
    sim::pci_device(kBench)->bar_write(0, Offset, 4, Value);
    return VEK_SUCCESS;
}

// The adapter starts zeroed and SetUp fills in only the two register callbacks. A test whose
// member needs the FIFO size, flash or NVM slot sets it itself.
class FifoMembers : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to precede load_machine, whose description names this model. The create lambda
        // captures nothing, so the registration may outlive the fixture object.
        sim::register_model({.name = "fifo_bench", .faults = {}, .needs_nvm = false, .variant_key = {}, .variants = {},
                             .create = [](sim::Platform &platform, const sim::FunctionConfig &function,
                                          std::shared_ptr<sim::Nvm>) -> std::unique_ptr<sim::Device> {
                                 return std::make_unique<FifoBench>(platform.clock, function);
                             }, .log_problems = {}});
        sim::load_machine(std::string(R"({"functions": [{"location": ")") + kBench +
                          R"(", "vendor": "C41A", "device": "2468", "model": "fifo_bench"}]})");
        adapter_.NdiFunctions.VekFuncReadMacRegister32 = ReadBench;
        adapter_.NdiFunctions.VekFuncWriteMacRegister32 = WriteBench;
        // The two records point at each other, so code that starts from the shared part finds its
        // way back to the adapter. Both are fixture members and live as long as the test.
        adapter_.AdapterInterface = &record_;
        record_.Shared.back = &adapter_;
        // Takes the first free entry of the global table instead of a fixed one, which leaves
        // entries already in use alone.
        slot_ = std::find(std::begin(Global_VekAdapters), std::end(Global_VekAdapters), nullptr);
        ASSERT_NE(slot_, std::end(Global_VekAdapters));
        *slot_ = &adapter_;
    }
    // The entry must be cleared before the fixture goes, because adapter_ is a member of it and
    // the table would keep a dangling pointer. Loading the default machine keeps the bench out of
    // later tests.
    void TearDown() override {
        *slot_ = nullptr;
        sim::load_default_machine();
    }
    // The adapter and its shared record each carry a MAC type, and a test may pair them freely:
    // the first test keeps M115 and changes only the shared one.
    void As(VEK_MAC_TYPE type, zuvo_mac_type shared) {
        adapter_.VekMacType = type;
        record_.Shared.mac.type = shared;
    }
    UINT32 Reg(UINT32 offset) { return sim::pci_device(kBench)->bar_read(0, offset, 4); }
    void SetReg(UINT32 offset, UINT32 value) { sim::pci_device(kBench)->bar_write(0, offset, 4, value); }
    // Reaches the backing store without going through the register window, so a test can check
    // where a dword really landed and not just that it reads back.
    sim::FifoMemory &Memory() { return dynamic_cast<FifoBench *>(sim::pci_device(kBench))->memory_; }

    VEK_ADAPTER_STRUCTURE adapter_{};
    VEK_ZUVO_INTERFACE record_{};
    VEK_ADAPTER_STRUCTURE **slot_ = nullptr;
};

TEST_F(FifoMembers, GenericSizesRangesAndThePagedWriteOfTheM115) {
    As(BREL_MAC_M115, zuvo_ukb9lan);
    SetReg(0x1000, 0x00100010);  // 16 KB + 16 KB, reported as at most 0x5800 on this kind
    EXPECT_EQ(_VekBrelGetFifoSize(&adapter_), 0x5800u);
    As(BREL_MAC_M115, zuvo_m115);
    // 8 KB + 8 KB = 0x4000 bytes. Ranges count dwords, so receive takes 0 to 0x800 and transmit
    // 0x800 to 0x1000, the end being exclusive; that is why reading 0x1000 below answers 1.
    SetReg(0x1000, 0x00080008);
    EXPECT_EQ(_VekBrelGetFifoSize(&adapter_), 0x4000u);
    UINT32 start = 0, end = 0;
    ASSERT_EQ(_VekBrelGetFifoRange(&adapter_, VEK_FIFO_TYPE_TX, &start, &end), VEK_SUCCESS);
    EXPECT_EQ(start, 0x800u);
    EXPECT_EQ(end, 0x1000u);
    // Dword 0x401 lies on page 1: the line at 0x10000 is read and written back with the target replaced.
    SetReg(0x10000, 0xA0);
    SetReg(0x10008, 0xA2);
    ASSERT_EQ(_VekBrelWriteFifo32(&adapter_, 0x401, 0x5151), VEK_SUCCESS);
    // 0x401 = 1 * 0x400 + 1: page 1, dword 1 of the window, hence register 0x10004.
    EXPECT_EQ(Reg(0x3400), 1u);
    EXPECT_EQ(Reg(0x10004), 0x5151u);
    EXPECT_EQ(Reg(0x10000), 0xA0u);
    EXPECT_EQ(Reg(0x10008), 0xA2u);
    UINT32 value = 0;
    ASSERT_EQ(_VekBrelReadFifo32(&adapter_, 0x401, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x5151u);
    EXPECT_EQ(_VekBrelReadFifo32(&adapter_, 0x1000, &value), 1u);
    EXPECT_EQ(_VekBrelReadFifo32(&adapter_, 0, nullptr), 1u);
}

TEST_F(FifoMembers, EspiluReachesEveryAreaWithTheWholeLineAddress) {
    As(BREL_MAC_M116, zuvo_m116);
    adapter_.NdiFunctions.VekFuncGetFifoSize = _VekEspiluGetFifoSize;
    SetReg(0x2404, 0x007F007F);  // 254 KB receive
    SetReg(0x3404, 0x00000001);  // 1 KB transmit
    SetReg(0x3004, 0x00000001);  // 1 KB switch
    EXPECT_EQ(_VekEspiluGetFifoSize(&adapter_), (254u + 1 + 1) * 1024);
    UINT32 start = 0, end = 0;
    ASSERT_EQ(_VekEspiluGetFifoRange(&adapter_, VEK_FIFO_TYPE_SWITCH, &start, &end), VEK_SUCCESS);
    // In dwords, 256 to the KB: the switch area follows 254 KB of receive and 1 KB of transmit.
    EXPECT_EQ(start, 255u * 256);
    EXPECT_EQ(end, 256u * 256);
    // Receive offsets 64 KB apart are different lines.
    ASSERT_EQ(_VekEspiluWriteFifo32(&adapter_, 0x4, 0x1111), VEK_SUCCESS);
    // Dwords 0x4 and 0x4004 are bytes 0x10 and 0x10010. With a line address cut to 16 bits both
    // writes would hit byte 0x10, and the first check below would find 0x2222.
    ASSERT_EQ(_VekEspiluWriteFifo32(&adapter_, 0x4004, 0x2222), VEK_SUCCESS);
    EXPECT_EQ(Memory().dword(0, 0x10), 0x1111u);
    EXPECT_EQ(Memory().dword(0, 0x10010), 0x2222u);
    // The first dword of the switch area: select 0x100000, line 0.
    ASSERT_EQ(_VekEspiluWriteFifo32(&adapter_, start, 0x3333), VEK_SUCCESS);
    EXPECT_EQ(Memory().dword(2, 0), 0x3333u);
    UINT32 value = 0;
    ASSERT_EQ(_VekEspiluReadFifo32(&adapter_, 0x4004, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x2222u);
    EXPECT_EQ(_VekEspiluReadFifo32(&adapter_, end, &value), 1u);
}

TEST_F(FifoMembers, M141RangesInMemoryOrderAndNothingPastTheEnd) {
    As(BREL_MAC_M141, zuvo_m141);
    SetReg(0x2404, 1 | 1u << 6);   // 1 KB receive, 1 KB receive management
    SetReg(0x3404, 2 | 1u << 24);  // 2 KB transmit, 1 KB transmit management
    EXPECT_EQ(_VekM141GetFifoSize(&adapter_), 5u * 1024);
    struct Case {
        VEK_FIFO_TYPE type;
        UINT32 start, end;
    };
    for (const Case &c : {Case{VEK_FIFO_TYPE_RX, 0, 256}, Case{VEK_FIFO_TYPE_RX_MNG, 256, 512},
                          Case{VEK_FIFO_TYPE_TX, 512, 1024}, Case{VEK_FIFO_TYPE_TX_MNG, 1024, 1280},
                          Case{VEK_FIFO_TYPE_SWITCH, 1280, 1280}}) {
        // No expected bound is 1, so an output the member leaves unset fails the comparison. The
        // switch area is empty on this type, yet its range is still answered with success, start
        // equal to end.
        UINT32 start = 1, end = 1;
        ASSERT_EQ(_VekM141GetFifoRange(&adapter_, c.type, &start, &end), VEK_SUCCESS);
        EXPECT_EQ(start, c.start) << c.type;
        EXPECT_EQ(end, c.end) << c.type;
    }
    // Dword 700 lies in the transmit area, 188 dwords past its start at 512.
    ASSERT_EQ(_VekM141WriteFifo32(&adapter_, 700, 0xCAFE), VEK_SUCCESS);
    UINT32 value = 0;
    ASSERT_EQ(_VekM141ReadFifo32(&adapter_, 700, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0xCAFEu);
    // The type does not shift the offset: the switch area is empty, and 700 still counts from the
    // start of the whole FIFO.
    ASSERT_EQ(_VekM141ReadSelectedFifo32(&adapter_, 700, VEK_FIFO_TYPE_SWITCH, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0xCAFEu);
    // Past the FIFO: 1, like the other members, and the window is left alone.
    const UINT32 control = Reg(0x3100);
    // 1280 dwords are exactly the 5 KB, so this is the first offset outside.
    EXPECT_EQ(_VekM141ReadFifo32(&adapter_, 1280, &value), 1u);
    EXPECT_EQ(_VekM141WriteFifo32(&adapter_, 1280, 1), 1u);
    EXPECT_EQ(Reg(0x3100), control);
}

// A dword offset whose byte offset does not fit 32 bits lies past every FIFO: it is refused like any other offset
// past the end, not taken modulo 4 GB onto the FIFO's first dwords.
TEST_F(FifoMembers, AnOffsetWhoseByteOffsetWrapsIsPastTheFifo) {
    struct Member {
        const char *name;
        VEK_MAC_TYPE type;
        zuvo_mac_type shared;
        VEK_STATUS (*read)(VEK_ADAPTER_HANDLE, UINT32, UINT32 *);
        VEK_STATUS (*write)(VEK_ADAPTER_HANDLE, UINT32, UINT32);
        UINT32 (*size)(VEK_ADAPTER_HANDLE);
    };
    SetReg(0x2404, 1);  // Espilu and m141: 1 KB receive; m120: size code 1
    SetReg(0x3404, 1);
    for (const Member &m : {Member{"Espilu", BREL_MAC_M116, zuvo_m116, _VekEspiluReadFifo32, _VekEspiluWriteFifo32,
                                   _VekEspiluGetFifoSize},
                            Member{"m120", BREL_MAC_M144, zuvo_m144, _Vekm120ReadFifo32, _Vekm120WriteFifo32,
                                   _Vekm120GetFifoSize},
                            Member{"m141", BREL_MAC_M141, zuvo_m141, _VekM141ReadFifo32, _VekM141WriteFifo32,
                                   _VekM141GetFifoSize}}) {
        SCOPED_TRACE(m.name);
        As(m.type, m.shared);
        adapter_.NdiFunctions.VekFuncGetFifoSize = m.size;
        // Makes sure the refusals below are due to the offset and not to an empty FIFO.
        ASSERT_NE(m.size(&adapter_), 0u);
        const UINT32 control = Reg(0x3100);
        // Times 4 in 32 bits these become 0, 4 and 0xFFFFFFFC. The first two would pass a check
        // made on the wrapped byte offset.
        for (const UINT32 offset : {0x40000000u, 0x40000001u, 0xFFFFFFFFu}) {
            UINT32 value = 0;
            EXPECT_EQ(m.write(&adapter_, offset, 0xBAD), 1u) << offset;
            EXPECT_EQ(m.read(&adapter_, offset, &value), 1u) << offset;
        }
        EXPECT_EQ(Reg(0x3100), control);  // no line was read or written
    }
}

// ---- m141 firmware and transmit tuning on the same bench ----------------------------------------------------

UINT32 g_flash_address = 0;
// The callbacks are plain function pointers without a context, so they share state through
// globals. The mode survives from one test to the next, and each test using it sets it first.
VEK_FLASH_MODE g_flash_mode = VEK_PROTECTED_FLASH_MODE;
VEK_FLASH_MODE FlashMode(VEK_ADAPTER_HANDLE) { return g_flash_mode; }
// Only word 0x10 has content; the flash address the version test expects has to come from it.
VEK_STATUS ReadNvm(VEK_ADAPTER_HANDLE, UINT32 Index, UINT16 *Value) {
    *Value = Index == 0x10 ? 0x8003 : 0;
    return VEK_SUCCESS;
}
// Records the address for the test to check. The word 0x0207 gives "REV:2.7": high byte 2, low
// byte 7.
VEK_STATUS ReadFlash(VEK_ADAPTER_HANDLE, UINT32 Address, UINT16 *Value) {
    g_flash_address = Address;
    *Value = 0x0207;
    return VEK_SUCCESS;
}

TEST_F(FifoMembers, M141FirmwareStatusAndVersionFromTheFlashModule) {
    As(BREL_MAC_M141, zuvo_m141);
    adapter_.NdiFunctions.VekFuncGetFlashProgrammingMode = FlashMode;
    adapter_.NdiFunctions.VekFuncReadEeprom16 = ReadNvm;
    adapter_.NdiFunctions.VekFuncReadFlash16 = ReadFlash;
    CHAR text[32] = {};
    g_flash_mode = VEK_PROTECTED_FLASH_MODE;
    ASSERT_EQ(_VekM141GetFirmwareVersion(&adapter_, text), VEK_SUCCESS);
    EXPECT_EQ(g_flash_address, 0x3290u);
    EXPECT_STREQ(text, "REV:2.7");
    g_flash_mode = VEK_NO_FLASH_DETECTED;
    EXPECT_EQ(_VekM141GetFirmwareVersion(&adapter_, text), VEK_FLASH_DOES_NOT_EXIST);

    // Starts as valid so that the invalid answer must have been written by the call. Setting bit
    // 15 of 0x5B54 is then all that turns it valid.
    VEK_FIRMWARE_STATUS status = VEK_FIRMWARE_VALID;
    EXPECT_EQ(_VekM141GetFirmwareStatus(&adapter_, nullptr), 1u);
    ASSERT_EQ(_VekM141GetFirmwareStatus(&adapter_, &status), VEK_SUCCESS);
    EXPECT_EQ(status, VEK_FIRMWARE_INVALID);
    SetReg(0x5B54, 0x8000);
    ASSERT_EQ(_VekM141GetFirmwareStatus(&adapter_, &status), VEK_SUCCESS);
    EXPECT_EQ(status, VEK_FIRMWARE_VALID);
}

// The m141 generation without flash and the m142 have no part number: "N/A", when the buffer holds it.
TEST_F(FifoMembers, PartNumberOfTheM141GenerationWithoutFlash) {
    adapter_.NdiFunctions.VekFuncGetFlashProgrammingMode = FlashMode;
    g_flash_mode = VEK_NO_FLASH_DETECTED;
    for (VEK_MAC_TYPE type : {BREL_MAC_M141, BREL_MAC_M142}) {
        As(type, type == BREL_MAC_M141 ? zuvo_m141 : zuvo_m142);
        CHAR text[8] = "xxxxxxx";
        // "N/A" needs 4 characters with its terminator. The refused call leaves the text alone and
        // stores 4 in size, which the second call then passes back as a sufficient size.
        UINT32 size = 3;
        EXPECT_EQ(_VekBrelReadPartNumberString(&adapter_, text, &size), VEK_NOT_ENOUGH_SPACE) << type;
        EXPECT_EQ(size, 4u);
        EXPECT_STREQ(text, "xxxxxxx");
        ASSERT_EQ(_VekBrelReadPartNumberString(&adapter_, text, &size), VEK_SUCCESS) << type;
        EXPECT_STREQ(text, "N/A");
    }
    EXPECT_EQ(_VekBrelReadPartNumberString(&adapter_, nullptr, nullptr), 1u);
}

TEST_F(FifoMembers, TransmitTuningBitsByMacType) {
    struct Case {
        VEK_MAC_TYPE type;
        UINT32 tctl;
        UINT32 dma, arbiter, dma1, arbiter1, ctrl_ext;
    };
    // The two rows of type 20 differ only in bit 28 of 0x0400: when it is set, bit 28 of 0x3940
    // stays clear (0x07000000), otherwise it is set (0x17000000).
    const Case cases[] = {
        {20, 0x10000000, 0x400000, 0x3A00000, 0x400000, 0x07000000, 0},
        {20, 0, 0x400000, 0x3A00000, 0x400000, 0x17000000, 0},
        {31, 0, 0x400000, 0, 0, 0, 0x400000},
        {52, 0, 0x400000, 0x5800000, 0x400000, 0x15000000, 0x400000},
        {60, 0, 0, 0x78000000, 0, 0, 0},  // not a tuned type: nothing changes
    };
    for (const Case &c : cases) {
        // The shared type and the media type are the same for every row, so the differences come
        // from VekMacType and 0x0400 alone.
        As(c.type, zuvo_m111);
        record_.Shared.phy.media_type = zuvo_media_type_copper;
        // The machine is loaded once for all rows, so what the previous row left behind has to be
        // cleared.
        for (UINT32 offset : {0x0000u, 0x0018u, 0x3828u, 0x3928u, 0x3940u}) SetReg(offset, 0);
        // Bits 30:27 start out set to show that tuning clears them: type 31 ends at 0, while type
        // 60 keeps 0x78000000.
        SetReg(0x3840, 0x78000000);
        SetReg(0x0400, c.tctl);
        _VekBrelInitializeChickenBits(&adapter_);
        EXPECT_EQ(Reg(0x3828), c.dma) << c.type;
        EXPECT_EQ(Reg(0x3840), c.arbiter) << c.type;
        EXPECT_EQ(Reg(0x3928), c.dma1) << c.type;
        EXPECT_EQ(Reg(0x3940), c.arbiter1) << c.type;
        EXPECT_EQ(Reg(0x0018), c.ctrl_ext) << c.type;
    }
}

}  // namespace

}  // namespace module0_brel_fifo_test
