// The fast-ethernet adapter layer against the simulated card ("m202"), opened through the library with its
// registers reached through the mapping and through driver requests: bring-up and release, the register block,
// the Microwire EEPROM, the flash window, the PHY, link and loopback, the command unit, the rings and the
// statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cosk.h"
#include "m202.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektxrx.h"
#include "wire.h"
#include "nvm_seal.h"

namespace module1_cosk_test {

namespace {

using simcard::Mode;
using simcard::ModeName;
using Words = std::vector<uint16_t>;

// The address must agree with the location passed to _VekMakePciLocation in Open: bus 5, device 0,
// function 0. The simulator's queries for problems, PHY, wire and configuration space are keyed by
// the same string.
constexpr const char *kLocation = "0000:05:00.0";
// Bits 30 and 29 without bit 31, so an adapter opened with this value has no transmit or receive
// rings. Tests that move frames use kFullFlags, which is this value with bit 31 added.
constexpr UINT32 kToolFlags = 0x60000000;

// Words 0-2 the locally administered address 02:A7:E5:20:20:<last>; the rest a pattern; the last word seals the
// sum to 0xBABA.
Words Image(size_t words, uint16_t word3 = 0, uint8_t last = 1) {
    // Each word starts with a different value, 0x1000, 0x1007, 0x100E and so on, so a read that
    // lands on the wrong index shows up as a mismatch. The fixed words are laid over this pattern
    // afterwards.
    Words image(words);
    for (size_t i = 0; i < words; ++i) image[i] = static_cast<uint16_t>(0x1000 + i * 7);
    image[0] = 0xA702;
    image[1] = 0x20E5;
    // Words hold the address low byte first: with last = 1 the word is 0x0120, which gives the
    // bytes 20, 01 at the end of the address. Word 0, 0xA702, gives 02, A7 in the same way.
    image[2] = static_cast<uint16_t>(last << 8 | 0x20);
    image[3] = word3;
    // This has to be the final step, because the seal is worked out from the other words. A word
    // changed after it would leave the sum wrong, so callers pass word3 and last as arguments
    // instead of editing the result.
    testsupport::Seal(image, words - 1);
    return image;
}

// The sum is taken modulo 65536 and the checksum word itself is included, so an intact image gives
// exactly 0xBABA. The cast in each step keeps the running value in 16 bits.
uint16_t Sum(const Words &words) {
    uint16_t sum = 0;
    for (uint16_t word : words) sum = static_cast<uint16_t>(sum + word);
    return sum;
}

// One simulated card, as the differences from a plain copper card. Load pastes the strings into
// the JSON text unchanged, so each must already be valid JSON for its place. A null pointer leaves
// the whole key out and the model's default applies.
struct Card {
    const char *device = "0xF101";
    // Load writes the decimal digits behind "0x". That gives the right number for 8, but 10 would
    // become 0x10, which is 16.
    int revision = 8;  // below 10
    const char *subsystem_vendor = "0xC41A";
    const char *subsystem = "0x0001";
    const char *phy_id = nullptr;  // the model's default fast-ethernet PHY
    const char *flash_chip = nullptr;
    const char *flash_bar = "0x10000";  // nullptr: no flash BAR
    bool io_bar = true;                 // false: the I/O window was given no range
    // Load puts the braces around this text, so it holds just the key and value, while partner
    // carries its own braces. An empty string leaves the key out in both cases.
    const char *faults = "";   // the body of the "faults" object
    const char *partner = "";  // the link_partner object, or empty for none
    bool high_dma = false;     // the DMA arena above 4 GB
};

// Fixture for tests on one simulated card, run once per access mode. A test calls Load and then
// Open; to go on with another card it calls TearDown and Load again within the same test, so both
// must work repeatedly.
class Cosk : public simcard::SimCardTest {
  protected:
    // Also called by the tests themselves, at times before anything was loaded, so it must cope
    // with an empty adapter table. Adapters are released first, while the library's memory tables
    // and the simulated machine they were opened on still exist; the base class takes the machine
    // down last.
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        _VekClearMemoryTables();
        SimCardTest::TearDown();
    }

    // Writes the EEPROM image, describes the card as JSON, loads the machine in the mode under
    // test and then records the starting counts for Held. The image goes first because the
    // description names the file it is stored in.
    void Load(const Card &card, Words image) {
        WriteNvm(std::move(image), "cosk");
        std::string function = std::string(R"({"location": ")") + kLocation + R"(", "vendor": "0xC41A", "device": ")" +
                               card.device + R"(", "revision": "0x)" + std::to_string(card.revision) +
                               R"(", "subsystem_vendor": ")" + card.subsystem_vendor + R"(", "subsystem_device": ")" +
                               card.subsystem + R"(", "model": "m202", "nvm": ")" + nvm_path_ +
                               R"(", "bars": [{"type": "mem32", "size": "0x1000"})" +
                               (card.io_bar ? R"(, {"type": "io", "size": "0x20"})" : "");
        if (card.flash_bar != nullptr) function += std::string(R"(, {"type": "mem32", "size": ")") + card.flash_bar + "\"}";
        function += "]";
        if (card.phy_id != nullptr) function += std::string(R"(, "media": {"profile": "copper", "phy_id": ")") + card.phy_id + "\"}";
        if (card.flash_chip != nullptr) function += std::string(R"(, "flash": {"chip": ")") + card.flash_chip + "\"}";
        if (*card.faults != '\0') function += std::string(", \"faults\": {") + card.faults + "}";
        if (*card.partner != '\0') function += std::string(", \"link_partner\": ") + card.partner;
        std::string machine = card.high_dma ? R"({"dma_above_4g": true, )" : "{";
        machine += R"("functions": [)";
        machine += function;
        machine += "}]}";
        ASSERT_NO_FATAL_FAILURE(LoadInMode(machine));
        // The library keeps its adapters in a global table, so it is emptied for the new machine.
        // The two counts below are taken after the load and before any opening; whatever the
        // connection itself holds therefore never counts as held by an adapter.
        _VekClearAdapterTable();
        baseline_ = sim::platform().mappings().size();
        windows_ = sim::kernel_windows();
    }

    // The form for tests that expect a particular status. The handle is cleared first, so after a
    // failed opening a null handle can be relied on, whether or not the library wrote to it.
    VEK_STATUS Open(UINT32 Flags, VEK_ADAPTER_HANDLE *Handle) {
        *Handle = nullptr;
        return VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, Handle, Flags);
    }
    // The form for tests that need a working adapter. A failure is recorded but does not end the
    // test, and null is returned, so callers assert on the handle before using it.
    VEK_ADAPTER_HANDLE Open(UINT32 Flags = kToolFlags) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(Open(Flags, &handle), VEK_SUCCESS);
        // The port accessors are the ones under test in that mode.
        if (handle != nullptr && GetParam() == Mode::Requests) {
            // The switch comes after the opening, so the opening itself runs in the I/O mode the
            // library picked. From here on register accesses go through the ports until a test
            // sets another mode.
            EXPECT_EQ(VekSetIoMode(handle, VEK_IO_MODE_PORT, VEK_IO_MODE_AUTO), VEK_SUCCESS);
        }
        return handle;
    }
    // Mappings and kernel windows the library holds beyond those of the connection.
    size_t Held() const {
        // Two differences added together: with 2 mappings and 0 windows at load, and 3 and 1 now,
        // the result is 2. The arithmetic is unsigned, so giving back more than was taken wraps to
        // a huge number and still fails a comparison with 0.
        return sim::platform().mappings().size() - baseline_ + sim::kernel_windows() - windows_;
    }
    // The card model logs what a driver must not do. Tests compare the list with an empty one
    // instead of asking whether it is empty, so a failure prints the offending lines.
    static std::vector<std::string> Problems() { return sim::m202_log_problems(kLocation); }

    size_t baseline_ = 0, windows_ = 0;
};

// ---- Bring-up, release and the table -------------------------------------------------------------------------------

TEST_P(Cosk, BringUpIdentifiesTheCardAndReleaseGivesEverythingBack) {
    struct Case {
        const char *name;
        Card card;
        size_t words;
        VEK_MAC_TYPE mac_type;
        VEK_MEDIA_TYPE media;
        UINT32 phy_address;
    };
    // All six cases have revision 8, which by itself gives MAC type 0x10008. The fiber subsystem
    // changes the medium and PHY address but not the type, whereas the chipset's device id and the
    // three listed PHY ids each replace the type.
    const Case cases[] = {
        {"discrete, 64 words", Card{}, 64, 0x10008, VEK_MEDIA_TYPE_COPPER, 1},
        {"chipset, 256 words", Card{.device = "0xF122"}, 256, 0x10011, VEK_MEDIA_TYPE_COPPER, 1},
        {"fiber", Card{.subsystem = "0x2120"}, 64, 0x10008, VEK_MEDIA_TYPE_FIBER, 0},
        {"alternate PHY", Card{.phy_id = "0x03C60211"}, 256, 0x1000E, VEK_MEDIA_TYPE_COPPER, 1},
        {"marked PHY D", Card{.phy_id = "0x03C60230"}, 64, 0x1000F, VEK_MEDIA_TYPE_COPPER, 1},
        {"marked PHY E", Card{.phy_id = "0x03C60240"}, 64, 0x10010, VEK_MEDIA_TYPE_COPPER, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Load(c.card, Image(c.words));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->VekMacType, c.mac_type);
        EXPECT_EQ(_VekCoskInterface(handle)->EepromSize, c.words);
        EXPECT_EQ(VekGetMediaType(handle), c.media);
        EXPECT_EQ(VekGetPhyAddress(handle), c.phy_address);
        EXPECT_EQ(VekGetAdapterFamily(handle), 1u);
        EXPECT_EQ(handle->MaxPacketSize, 1518u);
        UINT8 mac[6] = {};
        ASSERT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
        const UINT8 expected[6] = {0x02, 0xA7, 0xE5, 0x20, 0x20, 0x01};
        EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
        // Shows that the opening did take mappings or windows. Without this the check for 0 after
        // the release would also pass on an adapter that never held anything.
        EXPECT_GT(Held(), 0u);
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
        EXPECT_EQ(Held(), 0u);
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
}

TEST_P(Cosk, TheFillerLeavesNoSlotPendingAndAnAdapterWithoutRingsStillStartsAndStops) {
    Load(Card{}, Image(64));
    UINT32 count = 99;
    // The count starts at 99 so that a call which returns without writing it is noticed.
    _VekCoskPendingSlots(&count);
    EXPECT_EQ(count, 0u);

    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    // A slot may stay empty without being pending: this controller has no function for the
    // firmware version, and the count above is still 0.
    EXPECT_EQ(handle->NdiFunctions.VekFuncGetFirmwareVersion, nullptr);
    // Opened without bit 31: no rings to write, the first block finds none; the adapter counts as started.
    EXPECT_EQ(VekStartAdapter(handle), VEK_RESOURCE_IS_UNAVAILABLE);
    // The error from the start does not mean the adapter is still stopped. The two flags differ
    // here: the adapter is marked started, so a later stop has work to do, while the command unit
    // never ran.
    EXPECT_TRUE(_VekCoskInterface(handle)->AdapterStarted);
    EXPECT_FALSE(_VekCoskInterface(handle)->CommandUnitRunning);
    UINT8 mask = 0;
    EXPECT_EQ(VekSetInterrupts(handle, TRUE), VEK_SUCCESS);
    ASSERT_EQ(VekReadMacRegister8(handle, COSK_CSR_INTERRUPT_MASK, &mask), VEK_SUCCESS);
    // Bit 0 of this register masks interrupts, so its sense is reversed: enabling clears the bit
    // and disabling sets it.
    EXPECT_EQ(mask & 1, 0);
    EXPECT_EQ(VekSetInterrupts(handle, FALSE), VEK_SUCCESS);
    ASSERT_EQ(VekReadMacRegister8(handle, COSK_CSR_INTERRUPT_MASK, &mask), VEK_SUCCESS);
    EXPECT_EQ(mask & 1, 1);
    // The IPsec engine's switch: general control bit 2.
    for (const bool on : {true, false}) {
        on ? _VekCoskEnableSelvaNorn(handle) : _VekCoskDisableSelvaNorn(handle);
        ASSERT_EQ(VekReadMacRegister8(handle, COSK_CSR_GENERAL_CONTROL, &mask), VEK_SUCCESS);
        EXPECT_EQ((mask & 0x04) != 0, on);
    }
    EXPECT_EQ(VekStopAdapter(handle), VEK_SUCCESS);
    EXPECT_FALSE(_VekCoskInterface(handle)->AdapterStarted);
    // Starts at 7 to show that the failing call writes the count as well: without a ring it
    // reports 0 free blocks along with its error, so a caller that looks just at the count does
    // not see a stale value.
    UINT32 free = 7;
    EXPECT_EQ(VekGetTransmitResourceCount(handle, &free), VEK_RESOURCE_IS_UNAVAILABLE);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_P(Cosk, ACombinationCardHasItsExpansionRomEnabledAndRestored) {
    Load(Card{.subsystem = "0x2105"}, Image(64));
    // Offset 0x18 is the third base address register, which holds the flash window here because
    // the register block and the I/O window come before it. The value is read before the opening,
    // which puts the same address into the expansion ROM register.
    const uint32_t flash_bar = sim::config_read(kLocation, 0x18);
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags | VEK_INIT_FLAG_PROGRAM_PCI_COMMAND);
    ASSERT_NE(handle, nullptr);
    // An expansion ROM register keeps its address in bits 31 to 11 and its enable in bit 0. A
    // flash window at 0xF0010000 must therefore give 0xF0010001, with any low type bits of the
    // flash register dropped.
    EXPECT_EQ(sim::m202_expansion_rom(kLocation), (flash_bar & 0xFFFFF800u) | 1u);
    EXPECT_TRUE(handle->FlashInfo.ExpansionRomBarModified);
    VekReleaseAdapter(handle);
    EXPECT_EQ(sim::m202_expansion_rom(kLocation), 0u);

    // A failed opening restores it as well: rings above 4 GB are out of the controller's reach, and nothing the
    // attempt took is left behind.
    TearDown();
    Load(Card{.subsystem = "0x2105", .high_dma = true}, Image(64));
    VEK_ADAPTER_HANDLE full = nullptr;
    // Bit 31 asks for rings, and that is the step that cannot succeed with this memory. By then
    // the expansion ROM has been dealt with and memory has been taken, so the checks below cover
    // the clean-up of a half-finished opening.
    EXPECT_EQ(Open(0xE8000000, &full), VEK_RESOURCE_ALLOCATION_FAILED);
    EXPECT_EQ(full, nullptr);
    EXPECT_EQ(sim::m202_expansion_rom(kLocation), 0u);
    EXPECT_EQ(Held(), 0u);
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
    // Confirms the premise: if the arena had been below 4 GB, the failure above would have had
    // some other cause.
    EXPECT_GE(sim::dma_arena().physical_base, 0x100000000u);
}

TEST_P(Cosk, FlashIsFoundMappedAtMost64KBAndAbsentWithoutItsWindow) {
    Load(Card{.flash_chip = "toggle128k", .flash_bar = "0x20000"}, Image(256));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.FlashId, 0xBFD5);
    // The part has 128 KB, 0x20000 bytes, and its window is just as large, yet the usable size
    // stops at 0x10000. Offset 0xFFFF read below is therefore the last usable byte.
    EXPECT_EQ(handle->FlashInfo.ActualFlashSize, 0x20000u);
    EXPECT_EQ(handle->FlashInfo.UsableFlashSize, 0x10000u);
    UINT8 byte = 0;
    EXPECT_EQ(VekReadFlash8(handle, 0xFFFF, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xFF);
    // A part whose id cannot be read leaves no flash behind: no id, no sizes, the window given back.
    const size_t held = Held();
    // Replaces the read function in this one handle's table, so the identification that follows
    // meets a time-out on its reads. A lambda without captures converts to the plain function
    // pointer the slot holds.
    handle->NdiFunctions.VekFuncReadFlash8 = [](VEK_ADAPTER_HANDLE, UINT32, UINT8 *) -> VEK_STATUS {
        return VEK_TIMEOUT_ERROR;
    };
    EXPECT_EQ(_VekCoskMapAndIdFlash(handle), VEK_SUCCESS);
    EXPECT_EQ(handle->FlashInfo.FlashId, 0);
    EXPECT_EQ(handle->FlashInfo.ActualFlashSize, 0u);
    EXPECT_EQ(handle->FlashInfo.UsableFlashSize, 0u);
    EXPECT_EQ(handle->FlashInfo.MappedFlashAddress, nullptr);
    // Exactly one window is given back. A higher count would mean the flash mapping leaked on the
    // failure path, a lower one that the register block's mapping went with it.
    EXPECT_EQ(Held(), held - 1);
    VekReleaseAdapter(handle);

    TearDown();
    Load(Card{.flash_bar = nullptr}, Image(64));
    handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.FlashId, 0);
    EXPECT_EQ(handle->FlashInfo.MappedFlashAddress, nullptr);

    // A motherboard controller (word 3 bit 11) whose expansion ROM is not set up has no flash.
    TearDown();
    // 0x0800 in word 3 is bit 11 alone. Unlike the card before, this one does have a flash window
    // in its list, so the missing flash comes from the EEPROM word and the expansion ROM state.
    Load(Card{}, Image(64, 0x0800));
    handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.FlashAddress, 0u);
    EXPECT_EQ(handle->FlashInfo.UsableFlashSize, 0u);
}

// ---- Register access -------------------------------------------------------------------------------------------

TEST_P(Cosk, EveryAccessorStaysInsideTheRegisterBlock) {
    Load(Card{}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    UINT8 b = 0;
    UINT16 w = 0;
    UINT32 d = 0;
    // The block is 0x20 bytes long, so the last offsets that fit are 0x1F for one byte, 0x1E for
    // two and 0x1C for four. These accesses must pass, or the limit would be too tight.
    EXPECT_EQ(VekReadMacRegister8(handle, 0x1F, &b), VEK_SUCCESS);
    EXPECT_EQ(VekWriteMacRegister8(handle, 0x1F, 0), VEK_SUCCESS);
    EXPECT_EQ(VekReadMacRegister16(handle, 0x1E, &w), VEK_SUCCESS);
    EXPECT_EQ(VekReadMacRegister32(handle, 0x1C, &d), VEK_SUCCESS);
    // The 32-bit read starts at 0x1C, so bits 15 to 8 are the byte at 0x1D. Checking its value
    // shows that the read really reached the card at the right place.
    EXPECT_EQ(d >> 8 & 0xFF, 0x40u);  // general status: the engine idle
    // Past the block at 0x20, and wider accesses that start inside it but end past it.
    struct Case {
        VEK_REGISTER offset;
        int width;
    };
    // The check has to use offset plus width: 0x1D lies inside the block, but four bytes from
    // there end at 0x21, past 0x20. The cases at 0x20 fail on the offset alone.
    for (const Case c : {Case{0x20, 1}, Case{0x20, 2}, Case{0x20, 4}, Case{0x1F, 2}, Case{0x1D, 4}, Case{0x1E, 4}}) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " width " << c.width);
        if (c.width == 1) {
            EXPECT_EQ(VekReadMacRegister8(handle, c.offset, &b), VEK_INVALID_MAC_REGISTER);
            EXPECT_EQ(VekWriteMacRegister8(handle, c.offset, 0), VEK_INVALID_MAC_REGISTER);
        } else if (c.width == 2) {
            EXPECT_EQ(VekReadMacRegister16(handle, c.offset, &w), VEK_INVALID_MAC_REGISTER);
            EXPECT_EQ(VekWriteMacRegister16(handle, c.offset, 0), VEK_INVALID_MAC_REGISTER);
        } else {
            EXPECT_EQ(VekReadMacRegister32(handle, c.offset, &d), VEK_INVALID_MAC_REGISTER);
            EXPECT_EQ(VekWriteMacRegister32(handle, c.offset, 0), VEK_INVALID_MAC_REGISTER);
        }
    }
    // The link-change indication: set by a link change, cleared by writing the value back.
    EXPECT_FALSE(VekHasLinkChanged(handle));
    VekWritePhyRegister16(handle, 0, 0x4000);  // PHY loopback brings the link up
    // Asking consumes the event. The first call sees the change and clears it, so the second
    // returns false though the link is still up; code that needs the answer twice has to keep it.
    EXPECT_TRUE(VekHasLinkChanged(handle));
    EXPECT_FALSE(VekHasLinkChanged(handle));
}

// A function whose I/O window has no range has no ports to reach: port access is refused instead of going to the
// ports from 0, which belong to other devices; the mapped block still answers.
TEST_P(Cosk, PortAccessWithoutAnIoWindowIsRefused) {
    Card card;
    card.io_bar = false;
    Load(card, Image(64));
    VEK_ADAPTER_HANDLE handle = nullptr;
    // Uses the form of Open that leaves the I/O mode alone, since the test sets the mode itself.
    // Both runs of the test therefore take the same path through the ports and back to memory
    // access.
    ASSERT_EQ(Open(kToolFlags, &handle), VEK_SUCCESS);
    ASSERT_EQ(VekSetIoMode(handle, VEK_IO_MODE_PORT, VEK_IO_MODE_AUTO), VEK_SUCCESS);
    UINT8 b = 0;
    UINT16 w = 0;
    UINT32 d = 0;
    EXPECT_EQ(VekReadMacRegister8(handle, 0x02, &b), VEK_IO_FAILURE);
    EXPECT_EQ(VekWriteMacRegister8(handle, 0x02, 0), VEK_IO_FAILURE);
    EXPECT_EQ(VekReadMacRegister16(handle, 0x00, &w), VEK_IO_FAILURE);
    EXPECT_EQ(VekWriteMacRegister16(handle, 0x00, 0), VEK_IO_FAILURE);
    EXPECT_EQ(VekReadMacRegister32(handle, 0x08, &d), VEK_IO_FAILURE);
    EXPECT_EQ(VekWriteMacRegister32(handle, 0x08, 0), VEK_IO_FAILURE);
    // Back to memory access on the same handle: the refusals above left the adapter usable, and
    // they belong to the port path, not to the register block.
    ASSERT_EQ(VekSetIoMode(handle, VEK_IO_MODE_MEMORY, VEK_IO_MODE_AUTO), VEK_SUCCESS);
    EXPECT_EQ(VekReadMacRegister32(handle, 0x1C, &d), VEK_SUCCESS);
    EXPECT_EQ(d >> 8 & 0xFF, 0x40u);  // general status: the engine idle
}

// ---- The EEPROM ----------------------------------------------------------------------------------------------------

TEST_P(Cosk, ReadsEqualTheImageAndAWriteSealedChangesOnlyThatWordAndTheLast) {
    for (size_t words : {64u, 256u}) {
        SCOPED_TRACE(words);
        TearDown();
        Load(Card{}, Image(words));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        for (UINT32 i = 0; i < words; ++i) {
            UINT16 word = 0;
            ASSERT_EQ(VekReadEeprom16(handle, i, &word), VEK_SUCCESS);
            EXPECT_EQ(word, image_[i]) << "word " << i;
        }
        UINT16 word = 0;
        // The index equals the number of words, one past the last. On a part with 64 words that is
        // 64, which must be refused instead of wrapping round to word 0.
        EXPECT_EQ(VekReadEeprom16(handle, static_cast<UINT32>(words), &word), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
        ASSERT_EQ(VekWriteEeprom16(handle, 5, 0x5A5A), VEK_SUCCESS);
        // Writing a word does not seal the image, so the checksum is a separate step that has to
        // follow the last write. The loop below stops one word short of the end because this call
        // changes the final word.
        ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
        const Words after = NvmNow();
        for (size_t i = 0; i + 1 < words; ++i) {
            EXPECT_EQ(after[i], i == 5 ? 0x5A5A : image_[i]) << "word " << i;
        }
        EXPECT_EQ(Sum(after), 0xBABA);
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
}

TEST_P(Cosk, WritesThatDoNotReachThePartAreReported) {
    // In both cases the part gives no sign of its own that the word was lost, so the write has to
    // find out by checking the result. The image staying equal to the original shows that the
    // fault did take effect.
    for (const char *faults : {R"("write_protect": true)", R"("drop_write": 1)"}) {
        SCOPED_TRACE(faults);
        TearDown();
        Load(Card{.faults = faults}, Image(64));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekWriteEeprom16(handle, 5, 0x5A5A), VEK_EEPROM_WRITE_FAILURE);
        EXPECT_EQ(NvmNow(), image_);
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
    // A part that never ends its write cycle.
    TearDown();
    Load(Card{.faults = R"("microwire_never_ready": true)"}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekWriteEeprom16(handle, 5, 0x5A5A), VEK_EEPROM_WRITE_FAILURE);
}

TEST_P(Cosk, AnImageWriteReportsItsFirstFailureAndStillSealsTheChecksum) {
    Load(Card{.faults = R"("drop_write": 2)"}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Words image = image_;
    for (size_t i = 0; i < 3; ++i) image[i] = 0x1111;  // not written: WriteMacAddress FALSE
    image[10] = 0x0A0A;
    image[11] = 0x0B0B;  // the second write, dropped
    image[12] = 0x0C0C;
    // The last argument is the present content. For word 11 to be the second write, words 3 to 9,
    // which are the same in both images, must not be written at all; words 0 to 2 are left out
    // because they hold the address.
    EXPECT_EQ(VekWriteEepromImage(handle, image.data(), 64, FALSE, image_.data()), VEK_EEPROM_WRITE_FAILURE);
    const Words after = NvmNow();
    EXPECT_EQ(after[0], image_[0]);
    EXPECT_EQ(after[10], 0x0A0A);
    EXPECT_EQ(after[11], image_[11]);
    EXPECT_EQ(after[12], 0x0C0C);
    // The run goes on after the failure, as word 12 shows, and the checksum is then taken over
    // what the part really holds, with the old word 11. Sealing the requested image instead would
    // leave the part with a wrong sum.
    EXPECT_EQ(Sum(after), 0xBABA);
}

TEST_P(Cosk, TheAsf1CrcIsKeptOnChipsetsThatCarryIt) {
    Load(Card{.device = "0xF122"}, Image(256));  // a fifth-generation chipset
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekGetAsfEepromSupport(handle, nullptr, 0), VEK_ASF1_SUPPORTED);
    // With TRUE the CRC is worked out and stored; with FALSE, as in the next line, it is just
    // compared with the stored one. The second call therefore proves the first.
    EXPECT_EQ(_VekCoskEvaluateManageabilityCrcs(handle, nullptr, 0, TRUE), VEK_SUCCESS);
    EXPECT_EQ(_VekCoskEvaluateManageabilityCrcs(handle, nullptr, 0, FALSE), VEK_SUCCESS);
    const Words sealed = NvmNow();
    EXPECT_EQ(sealed[0xF7] & 0xFF, image_[0xF7] & 0xFF);  // the CRC lives in the high byte only
    // The complement is certain to differ from the stored word. The check that follows then fails,
    // which shows that word 0x50 lies in the range the CRC covers.
    ASSERT_EQ(VekWriteEeprom16(handle, 0x50, static_cast<UINT16>(~sealed[0x50])), VEK_SUCCESS);
    EXPECT_NE(_VekCoskEvaluateManageabilityCrcs(handle, nullptr, 0, FALSE), VEK_SUCCESS);
    // The checksum update seals both.
    ASSERT_EQ(VekUpdateEepromChecksumAndCrc(handle), VEK_SUCCESS);
    // Word 0xF7 holds the CRC and is itself part of the checksum, so the CRC must be in place when
    // the checksum is taken. In the other order, storing the CRC would spoil the sum checked next.
    EXPECT_EQ(_VekCoskEvaluateManageabilityCrcs(handle, nullptr, 0, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Sum(NvmNow()), 0xBABA);
    VekReleaseAdapter(handle);

    TearDown();
    Load(Card{.device = "0xF11C"}, Image(256));  // a fourth-generation chipset: nothing to keep
    handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekGetAsfEepromSupport(handle, nullptr, 0), VEK_ASF_NOT_SUPPORTED);
    EXPECT_EQ(_VekCoskEvaluateManageabilityCrcs(handle, nullptr, 0, TRUE), VEK_SUCCESS);
    // Asking for the CRC to be written reports success on this chipset but must leave the part
    // alone: a byte stored at 0xF7 would overwrite ordinary data and break the checksum.
    EXPECT_EQ(NvmNow(), image_);
}

TEST_P(Cosk, AnUnsizedOrAbsentEepromIsHandledSafely) {
    Load(Card{}, Image(256));
    VEK_ADAPTER_HANDLE handle = Open(0);
    ASSERT_NE(handle, nullptr);
    // Opening with no flags skips the sizing, so the size stays 0. Single reads then fall back on
    // the 256-word limit of eight address bits, while the checksum calls, which need to know the
    // last word, are refused.
    EXPECT_EQ(_VekCoskInterface(handle)->EepromSize, 0);
    UINT16 word = 0;
    // Eight address bits: index 300 would read word 44.
    EXPECT_EQ(VekReadEeprom16(handle, 300, &word), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(VekReadEeprom16(handle, 255, &word), VEK_SUCCESS);
    EXPECT_EQ(word, image_[255]);
    UINT16 checksum = 0;
    EXPECT_EQ(VekCalculateEepromChecksum(handle, &checksum), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(VekUpdateEepromChecksum(handle), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(NvmNow(), image_);

    // The MAC address of an adapter whose words cannot be read is not made up.
    void *record = handle->AdapterInterface;
    // Without its record the adapter cannot read the EEPROM. The buffer is filled with 0xEE
    // beforehand, so an address written in spite of the failure would show. The pointer has to be
    // put back below, since the release in TearDown needs it.
    handle->AdapterInterface = nullptr;
    UINT8 mac[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(_VekCoskReadAdapterMacAddress(handle, mac), VEK_INVALID_PARAMETER);
    EXPECT_EQ(mac[0], 0xEE);
    handle->AdapterInterface = record;

    TearDown();
    Load(Card{.faults = R"("eeprom_absent": true)"}, Image(64));
    handle = Open();
    ASSERT_NE(handle, nullptr);
    UINT32 size = 0;
    EXPECT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
    // The call succeeds and answers 256 although the image loaded has 64 words, so a size of 256
    // is no proof that a part is present.
    EXPECT_EQ(size, 256u);
}

// ---- PHY, link and loopback ----------------------------------------------------------------------------------------

TEST_P(Cosk, MdiCommandsNeverSpillAndAStuckControllerTimesOut) {
    Load(Card{}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const size_t writes = sim::m202_phy(kLocation).writes().size();
    UINT16 value = 0x1234;
    // A PHY register number has five bits, so 31 is the highest. Numbers such as 32 or 0x400 would
    // spill into the neighbouring fields of the command word, so they are refused before anything
    // is sent, as the unchanged write count shows.
    EXPECT_EQ(VekReadPhyRegister16(handle, 0x400, &value), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekWritePhyRegister16(handle, 32, 0x8000), VEK_INVALID_PARAMETER);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(sim::m202_phy(kLocation).writes().size(), writes);
    UINT32 id = 0;
    EXPECT_EQ(VekGetPhyId(handle, &id), VEK_SUCCESS);
    EXPECT_EQ(id, sim::M202::PHY_ID);
    VekReleaseAdapter(handle);

    TearDown();
    Load(Card{.phy_id = "0x03C60230", .faults = R"("mdic_stuck": true)"}, Image(64));
    handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->VekMacType, 0x10008u);  // the PHY could not be asked: the MAC type stays
    const uint64_t before = sim::platform().clock.now_ns();
    value = 0x1234;
    EXPECT_EQ(VekReadPhyRegister16(handle, 1, &value), VEK_TIMEOUT_ERROR);
    const uint64_t waited = sim::platform().clock.now_ns() - before;
    EXPECT_EQ(value, 0x1234);
    // The read gives up after 100 polls spaced at least 20 microseconds apart: no less than 2 ms
    // and under 4 ms of simulated time. The caller's value is left as it was.
    EXPECT_GE(waited, 100u * 20'000u);
    EXPECT_LT(waited, 100u * 40'000u);
}

TEST_P(Cosk, AutoNegotiationWithAFullDuplexPartnerGives100Full) {
    Load(Card{.partner = R"({"abilities": "0x0F", "pause": "both", "autoneg_ms": 300})"}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    // The settings in the handle are what the link set-up works from when it is given no state
    // record. Waiting for completion matters here because the partner needs 300 ms; without it the
    // state below could be read before there is a link.
    handle->LinkSettings.AutoNegEnabled = TRUE;
    handle->LinkSettings.AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_FULL;
    handle->LinkSettings.WaitForAutoNegToComplete = TRUE;
    ASSERT_EQ(_VekCoskSetupLink(handle, nullptr), VEK_SUCCESS);
    VEK_LINK_STATE state{};
    state.Size = sizeof(state);
    ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_100_FULL);
    EXPECT_EQ(sim::m202_phy(kLocation).peek(4) & 0x0400, 0x0400);  // pause advertised
    const UINT8 flow = _VekCoskInterface(handle)->ConfigByteMap[19];
    EXPECT_EQ(flow & (COSK_FC_DISABLE | COSK_FC_RESTOP | COSK_FC_RESTART), COSK_FC_RESTOP | COSK_FC_RESTART);

    // An unknown pause value is refused and changes nothing.
    const uint16_t advertisement = sim::m202_phy(kLocation).peek(4);
    // The value 7 is none of the known pause settings. It has to be refused before the
    // advertisement register or byte 19 of the map is touched, or the PHY and the MAC would
    // disagree about pause frames.
    handle->LinkSettings.AutoNegAdvertisedFlowControl = static_cast<VEK_FLOW_CONTROL>(7);
    EXPECT_EQ(_VekCoskSetAutoNegFlowControl(handle), VEK_INVALID_PARAMETER);
    EXPECT_EQ(sim::m202_phy(kLocation).peek(4), advertisement);
    EXPECT_EQ(_VekCoskInterface(handle)->ConfigByteMap[19], flow);
    // The copper set-up reports it and does not restart the negotiation.
    const size_t writes = sim::m202_phy(kLocation).writes().size();
    EXPECT_EQ(_VekCoskSetupCopperLink(handle, nullptr), VEK_INVALID_PARAMETER);
    // 0xB100 is reset, 100 Mb/s, auto-negotiation and full duplex. The restart bit, 0x0200, is not
    // in it and this is the last write, so the set-up stopped when the pause value was refused.
    // Two writes in all were made.
    EXPECT_EQ(sim::m202_phy(kLocation).writes().back(), (sim::Clause22Phy::Write{0, 0, 0x3100 | 0x8000}));
    EXPECT_EQ(sim::m202_phy(kLocation).writes().size(), writes + 2);
}

TEST_P(Cosk, TheFiberVariantComesUpForced100Full) {
    Load(Card{.subsystem = "0x2120", .partner = R"({"abilities": "0x0F", "autoneg_ms": 300})"}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    handle->LinkSettings.AutoNegEnabled = TRUE;  // whatever was asked
    ASSERT_EQ(_VekCoskSetupLink(handle, nullptr), VEK_SUCCESS);
    // The set-up changes the handle's own settings, not just the hardware: after it, code that
    // reads LinkSettings sees the forced mode and not what was requested.
    EXPECT_FALSE(handle->LinkSettings.AutoNegEnabled);
    VEK_LINK_STATE state{};
    state.Size = sizeof(state);
    ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_100_FULL);
    EXPECT_EQ(state.MediaType, VEK_MEDIA_TYPE_FIBER);
    // Isolated 31 times, then the layer-1 configuration set, then forced to 100 Mb and negotiated again.
    const std::vector<sim::Clause22Phy::Write> &writes = sim::m202_phy(kLocation).writes();
    // The counts fix how often each value was written, but not the order. Changing a repeat count
    // in the fiber set-up has to be matched here.
    EXPECT_EQ(std::count(writes.begin(), writes.end(), sim::Clause22Phy::Write{0, 0, 0x0400}), 31);
    EXPECT_EQ(std::count(writes.begin(), writes.end(), sim::Clause22Phy::Write{0, 19, 0x0080}), 1);
    EXPECT_EQ(std::count(writes.begin(), writes.end(), sim::Clause22Phy::Write{0, 0, 0x2000}), 200);
}

TEST_P(Cosk, LoopbackModesShowInTheMapAndThePhyAndTheStateSaysSo) {
    Load(Card{}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    VEK_COSK_INTERFACE *iface = _VekCoskInterface(handle);
    // The loopback code changes single bits of the map, so the map needs valid contents first. The
    // adapter is never started in this test and the defaults are therefore set by hand.
    _VekCoskSetConfigDefaults(handle);
    VEK_LINK_SETTINGS settings = handle->LinkSettings;
    VEK_LINK_STATE state{};
    state.Size = sizeof(state);

    settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    EXPECT_EQ(_VekCoskSetLoopbackMode(handle, &settings), VEK_SUCCESS);
    // Bits 7 and 6 of byte 10 select the loopback: 01 for the MAC, 0x40, and 11 for the PHY, 0xC0.
    // The other six bits are ordinary configuration and must be kept.
    EXPECT_EQ(iface->ConfigByteMap[10] & 0xC0, 0x40);
    EXPECT_EQ(VekGetLinkState(handle, &state), VEK_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_MAC);

    settings.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
    EXPECT_EQ(_VekCoskSetLoopbackMode(handle, &settings), VEK_SUCCESS);
    EXPECT_EQ(iface->ConfigByteMap[10] & 0xC0, 0xC0);
    EXPECT_EQ(iface->ConfigByteMap[19] & COSK_FULL_DUPLEX_FORCE, COSK_FULL_DUPLEX_FORCE);
    // Bit 14 alone: auto-negotiation is off, and the speed and duplex bits are clear as well. As
    // nothing is negotiated, full duplex is forced on the MAC's side through byte 19.
    EXPECT_EQ(sim::m202_phy(kLocation).peek(0), 0x4000);
    // Status and record can differ: in PHY loopback the call returns the no-link status while the
    // record says the link is established. Callers interested in a loopback have to look at the
    // record.
    EXPECT_EQ(VekGetLinkState(handle, &state), VEK_ADAPTER_HAS_NO_LINK);
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_PHY);

    // A mode the controller cannot apply is refused and not recorded.
    settings.LoopbackMode = VEK_LOOPBACK_MODE_TRANSCEIVER;
    EXPECT_EQ(_VekCoskSetLoopbackMode(handle, &settings), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    // The refused mode must not replace the recorded one. The PHY loopback is still switched on,
    // and removing it later depends on the record saying so.
    EXPECT_EQ(iface->LoopbackMode, VEK_LOOPBACK_MODE_PHY);

    settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    EXPECT_EQ(_VekCoskSetLoopbackMode(handle, &settings), VEK_SUCCESS);
    EXPECT_EQ(iface->ConfigByteMap[10] & 0xC0, 0);
    EXPECT_EQ(sim::m202_phy(kLocation).peek(0) & 0x4000, 0);

    // External loopback without a plug: no link after the last poll is a failure.
    settings.LoopbackMode = VEK_LOOPBACK_MODE_EXTERNAL;
    EXPECT_EQ(_VekCoskSetLoopbackMode(handle, &settings), VEK_ADAPTER_HAS_NO_LINK);
}

TEST_P(Cosk, ALinkResetAppliesTheSettingsItIsGiven) {
    Load(Card{}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    // The settings as opened: auto-negotiation and loopback bits cleared, speed and duplex kept.
    const uint16_t before = sim::m202_phy(kLocation).peek(0);
    EXPECT_EQ(_VekCoskResetLink(handle, nullptr, nullptr), VEK_ADAPTER_HAS_NO_LINK);
    // 0x5000 is bit 14, loopback, and bit 12, auto-negotiation. A control register of 0x3100 thus
    // becomes 0x2100: still 100 Mb/s and full duplex, but now forced.
    EXPECT_EQ(sim::m202_phy(kLocation).peek(0), before & ~0x5000);

    // PHY loopback links the PHY with itself; removing a loopback marks the caller's record as none asked.
    VEK_LINK_SETTINGS settings = handle->LinkSettings;
    settings.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
    VEK_LINK_STATE state{};
    state.Size = sizeof(state);
    EXPECT_EQ(_VekCoskResetLink(handle, &settings, &state), VEK_ADAPTER_START_REQUIRED);
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_PHY);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    EXPECT_EQ(_VekCoskResetLink(handle, &settings, &state), VEK_ADAPTER_HAS_NO_LINK);
    // The reset writes to the caller's settings. After a loopback has been removed the record no
    // longer says NONE, so a caller that wants to use it again must set the mode anew.
    EXPECT_EQ(settings.LoopbackMode, VEK_LOOPBACK_MODE_INVALID);
    // The link reset started the adapter; opened without rings its configure command has no unit to go to.
    EXPECT_TRUE(_VekCoskInterface(handle)->AdapterStarted);
    EXPECT_EQ(sim::m202_phy(kLocation).peek(0) & 0x4000, 0);
}

TEST_P(Cosk, TheConfigureMapDefaultsAndItsRead) {
    for (const Card &card : {Card{.revision = 7}, Card{.revision = 8}}) {
        TearDown();
        Load(card, Image(64));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        _VekCoskSetConfigDefaults(handle);
        UINT8 map[32] = {};
        UINT32 size = 16;
        // The size is the room available on the way in and the room needed on the way out. The
        // refused call copies nothing, map[0] is still 0, but it raises size to 32, and the later
        // call relies on that.
        EXPECT_EQ(VekGetConfigurationByteMap(handle, map, &size), VEK_NOT_ENOUGH_SPACE);
        EXPECT_EQ(size, 32u);
        EXPECT_EQ(map[0], 0);
        EXPECT_EQ(VekGetConfigurationByteMap(handle, nullptr, &size), VEK_ADAPTER_HANDLE_IS_INVALID);
        ASSERT_EQ(VekGetConfigurationByteMap(handle, map, &size), VEK_SUCCESS);
        // Byte 0 depends on the controller's revision: 22 below revision 8 and 24 from there on.
        // The 21 bytes after it, map[1] to map[21], are the same for both.
        EXPECT_EQ(map[0], card.revision < 8 ? 22 : 24);
        const UINT8 rest[] = {0x08, 0x00, 0x00, 0x00, 0x00, 0x32, 0x07, 0x01, 0x00, 0x2B, 0x00, 0x60, 0x00, 0xF2,
                              0x49, 0x00, 0x40, 0xF2, 0x80, 0x3F, 0x05};
        EXPECT_EQ(std::memcmp(map + 1, rest, sizeof rest), 0);
    }
}

// ---- Command unit, rings and statistics ----------------------------------------------------------------------------

constexpr UINT32 kFullFlags = 0xE0000000;
// A partner without pause support whose negotiation takes 50 ms, so tests that do not wait for the
// link must let at least that much simulated time pass.
constexpr const char *kPartner = R"({"abilities": "0x0F", "autoneg_ms": 50})";

// A frame of `length` bytes to the card's own address, its bytes counting from `seed`.
std::vector<UINT8> Frame(size_t length, UINT8 seed = 0) {
    // Byte i is seed + 13 * i modulo 256, so the pattern repeats only after 256 bytes, and frames
    // with different seeds differ from byte 6 on. A lost, shifted or swapped frame is therefore
    // noticed. The first six bytes are then replaced by the card's address, or fewer when the
    // frame is shorter.
    std::vector<UINT8> frame(length);
    const UINT8 self[6] = {0x02, 0xA7, 0xE5, 0x20, 0x20, 0x01};
    for (size_t i = 0; i < length; ++i) frame[i] = static_cast<UINT8>(seed + i * 13);
    std::memcpy(frame.data(), self, std::min<size_t>(6, length));
    return frame;
}

// Adds what the tests with rings need: an adapter that is started and linked, frame counts,
// statistics and the simulated clock. The clock lets a test prove that a call did not wait at all.
class CoskUnits : public Cosk {
  protected:
    // An adapter opened for transmit and receive, started, its link up (and its receive unit on when asked).
    VEK_ADAPTER_HANDLE Started(bool receive = true) {
        // The order matters: the rings come with the opening, the start brings up the command unit
        // that the link reset needs for its configure command, and the receive unit is switched on
        // last. Null is returned just for a failed opening; later errors are recorded by the
        // checks.
        VEK_ADAPTER_HANDLE handle = Open(kFullFlags);
        if (handle == nullptr) return nullptr;
        EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        // Makes the link reset below wait for the negotiation, so the link is up on return if
        // there is a partner. The status of that reset is not checked here.
        handle->LinkSettings.WaitForAutoNegToComplete = TRUE;
        VEK_LINK_STATE state{};
        state.Size = sizeof(state);
        VekResetLink(handle, nullptr, &state);
        if (receive) {
            EXPECT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
        }
        return handle;
    }
    static UINT32 Free(VEK_ADAPTER_HANDLE Handle) {
        UINT32 free = 0;
        // Asking for the count has a side effect: it first reclaims the blocks the card has
        // finished, which also moves their frames and bytes into the statistics.
        EXPECT_EQ(VekGetTransmitResourceCount(Handle, &free), VEK_SUCCESS);
        return free;
    }
    static std::vector<UINT64> Stats(VEK_ADAPTER_HANDLE Handle, VEK_STATUS Expected = VEK_SUCCESS) {
        std::vector<UINT64> stats(VEK_COSK_HW_STAT_COUNT);
        // 184 bytes are 23 counters of 8 bytes, so index 22 is the last one filled in. The status
        // is checked against the caller's expectation because the counters are worth reading after
        // some errors too.
        EXPECT_EQ(VekGetAdapterStatistics(Handle, stats.data(), 184), Expected);
        return stats;
    }
    static uint64_t Now() { return sim::platform().clock.now_ns(); }
};

TEST_P(CoskUnits, StartBuildsTheRingsAndFramesLeaveByteIdentical) {
    Load(Card{.partner = kPartner}, Image(64));
    VEK_ADAPTER_HANDLE handle = Started(false);
    ASSERT_NE(handle, nullptr);
    UINT32 blocks = 0, descriptors = 0;
    EXPECT_EQ(VekGetTxResourceAllocationAmount(handle, &blocks), VEK_SUCCESS);
    EXPECT_EQ(VekGetRxResourceAllocationAmount(handle, &descriptors), VEK_SUCCESS);
    EXPECT_EQ(blocks, 64u);
    EXPECT_EQ(descriptors, 256u);
    // Two of the 64 blocks are not free: the newest one, on which the unit is suspended and which
    // cannot be reclaimed yet, and one kept empty between the ends of the ring. A ring of 4 leaves
    // 2 for the same reason.
    EXPECT_EQ(Free(handle), 62u);
    // The card took the address and the map the adapter holds.
    const sim::CommandUnit &units = sim::m202_units(kLocation);
    const std::array<uint8_t, 6> mac = {0x02, 0xA7, 0xE5, 0x20, 0x20, 0x01};
    EXPECT_EQ(units.individual_address(), mac);
    EXPECT_EQ(std::memcmp(units.configure_map().data(), _VekCoskInterface(handle)->ConfigByteMap, 32), 0);

    // A second start sends nothing and takes no time.
    const uint64_t before = Now();
    const uint64_t configures = units.configures();
    // Starting a started adapter must do nothing. If it set up the hardware again, the clock would
    // advance or the card would count another configure command.
    EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(units.configures(), configures);

    sim::wire_clear(kLocation);
    const std::vector<std::vector<UINT8>> frames = {Frame(60), Frame(1514, 1), Frame(2000, 2)};
    for (const std::vector<UINT8> &frame : frames) {
        UINT32 flags = 0;
        EXPECT_EQ(VekTransmitDataOnQueue(handle, 0, const_cast<UINT8 *>(frame.data()), static_cast<UINT32>(frame.size()),
                                         &flags),
                  VEK_SUCCESS);
    }
    const std::vector<sim::Frame> sent = sim::wire_captured(kLocation);
    ASSERT_EQ(sent.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        // The 2000-byte frame is cut to 1518 bytes and still reported as sent, so the expected
        // length is limited in the same way.
        const size_t length = std::min<size_t>(frames[i].size(), 1518);
        EXPECT_EQ(sent[i], sim::Frame(frames[i].begin(), frames[i].begin() + static_cast<long>(length))) << i;
    }
    // The 2000-byte frame's block as the card completed it.
    FENN_COMMAND_BLOCK block{};
    // CbToSend already points at the next block to fill, so the one just sent is its predecessor.
    // It is copied out of DMA memory before its fields are examined.
    VekKtoUMemcpy(&block, _VekCoskInterface(handle)->CbToSend->Previous->KernelVirtual, sizeof(block));
    EXPECT_EQ(block.Status & FENN_CB_STATUS_C, FENN_CB_STATUS_C);
    EXPECT_EQ(block.u.Tcb.TcbByteCount, 1518 | 0x8000);
    // The threshold counts units of 8 bytes, rounded down: 1518 / 8 = 189. The byte count above
    // has bit 15 set on top of the length, so it cannot be read as a plain number.
    EXPECT_EQ(block.u.Tcb.Threshold, 189);

    // Release gives back every block, descriptor, area and window.
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(sim::dma_arena().blocks, 0u);
    EXPECT_EQ(Held(), 0u);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_P(CoskUnits, FramesArriveWithTheirLengthsAndAFullRingRecovers) {
    Load(Card{}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open(kFullFlags);
    ASSERT_NE(handle, nullptr);
    // Replaces the ring made by the opening with one of 8 descriptors. This is done before the
    // start, so the card first learns of the small ring, which the frames below can fill.
    ASSERT_EQ(VekAllocateReceiveResources(handle, 8, nullptr), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    ASSERT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
    const uint64_t before = Now();
    EXPECT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);  // already on: no command, no wait
    EXPECT_EQ(Now(), before);

    // A short buffer gets what fits; the frame's whole length is counted.
    const std::vector<UINT8> hundred = Frame(100, 7);
    sim::wire_inject(kLocation, hundred);
    std::vector<UINT8> buffer(4096, 0xEE);
    // The length is the buffer's room going in and the bytes copied coming out. The 100-byte frame
    // leaves 64 bytes here, and the byte at index 64 must keep its 0xEE. The rest of the frame is
    // dropped, not kept for the next call.
    UINT32 length = 64, flags = 0;
    ASSERT_EQ(VekReceiveData(handle, buffer.data(), &length, &flags), VEK_SUCCESS);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(flags, FENN_RFD_EOF);
    EXPECT_TRUE(std::equal(hundred.begin(), hundred.begin() + 64, buffer.begin()));
    EXPECT_EQ(buffer[64], 0xEE);
    EXPECT_EQ(_VekCoskInterface(handle)->HwStats[22], 100u);

    // Fill the ring of 8 and three more: those three find no descriptor and are counted.
    for (size_t i = 0; i < 11; ++i) sim::wire_inject(kLocation, Frame(60 + i * 100, static_cast<UINT8>(i)));
    UINT32 pending = 0;
    EXPECT_EQ(VekGetReceiveResourceCount(handle, &pending), VEK_SUCCESS);
    EXPECT_EQ(pending, 8u);
    std::vector<size_t> lengths;
    for (size_t i = 0; i < 8; ++i) {
        length = static_cast<UINT32>(buffer.size());
        ASSERT_EQ(VekReceiveData(handle, buffer.data(), &length, nullptr), VEK_SUCCESS) << i;
        lengths.push_back(length);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + length, Frame(length, static_cast<UINT8>(i)).begin()));
    }
    EXPECT_EQ(lengths, (std::vector<size_t>{60, 160, 260, 360, 460, 560, 660, 760}));
    length = static_cast<UINT32>(buffer.size());
    // Once the ring has been emptied the receive unit must be running again. A driver that left it
    // halted for want of descriptors would pass up to here and lose the frames injected next.
    EXPECT_EQ(VekReceiveData(handle, buffer.data(), &length, nullptr), VEK_NO_RECEIVE_IS_PENDING);
    // The no-resources restart took the unit back: new frames arrive.
    for (size_t i = 0; i < 2; ++i) sim::wire_inject(kLocation, Frame(1514, static_cast<UINT8>(40 + i)));
    for (size_t i = 0; i < 2; ++i) {
        length = static_cast<UINT32>(buffer.size());
        ASSERT_EQ(VekReceiveData(handle, buffer.data(), &length, nullptr), VEK_SUCCESS);
        EXPECT_EQ(length, 1514u);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 1514, Frame(1514, static_cast<UINT8>(40 + i)).begin()));
    }
    const std::vector<UINT64> stats = Stats(handle);
    EXPECT_EQ(stats[12], 3u);  // resource errors
    // One frame of 100 bytes, the 8 that fitted and the 2 after the recovery make 11. The 3
    // dropped ones are counted apart.
    EXPECT_EQ(stats[9], 11u);  // good frames
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_P(CoskUnits, LoopbackThroughTheLinkResetReturnsEveryFrameIdentical) {
    Load(Card{.partner = kPartner}, Image(64));
    VEK_ADAPTER_HANDLE handle = Started();
    ASSERT_NE(handle, nullptr);
    sim::wire_clear(kLocation);
    struct Case {
        VEK_LOOPBACK_MODE mode;
        UINT8 bits;  // configure byte 10 bits 7:6
    };
    for (const Case c : {Case{VEK_LOOPBACK_MODE_MAC, 0x40}, Case{VEK_LOOPBACK_MODE_PHY, 0xC0}}) {
        SCOPED_TRACE(c.mode);
        VEK_LINK_SETTINGS settings = handle->LinkSettings;
        settings.LoopbackMode = c.mode;
        VEK_LINK_STATE state{};
        state.Size = sizeof(state);
        EXPECT_EQ(VekResetLink(handle, &settings, &state), VEK_SUCCESS);
        EXPECT_EQ(state.LoopbackMode, c.mode);
        EXPECT_EQ(sim::m202_units(kLocation).configure_map()[10] & 0xC0, c.bits);
        // The link reset edits the adapter's copy of the map and then sends it. Comparing all 32
        // bytes shows that the card works with the same configuration, not just with the right
        // loopback bits.
        EXPECT_EQ(std::memcmp(sim::m202_units(kLocation).configure_map().data(),
                              _VekCoskInterface(handle)->ConfigByteMap, 32),
                  0);
        std::vector<UINT8> buffer(2048);
        for (UINT32 i = 0; i < 200; ++i) {
            // As 1455 is 15 * 97, the lengths cycle through 15 values, 60, 157, 254 and so on up
            // to 1418; the last frame has the full 1514 bytes. With 200 frames per mode the
            // default ring of 64 blocks is reused several times.
            const std::vector<UINT8> frame = Frame(i == 199 ? 1514 : 60 + (i * 97) % 1455, static_cast<UINT8>(i));
            UINT32 flags = 0;
            ASSERT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, const_cast<UINT8 *>(frame.data()),
                                                       static_cast<UINT32>(frame.size()), 10, &flags),
                      VEK_SUCCESS)
                << i;
            UINT32 length = static_cast<UINT32>(buffer.size());
            ASSERT_EQ(VekReceiveData(handle, buffer.data(), &length, nullptr), VEK_SUCCESS) << i;
            ASSERT_EQ(length, frame.size()) << i;
            ASSERT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin())) << i;
        }
    }
    // In either loopback no frame may leave the card. The wire was cleared after the adapter was
    // set up, so anything found here came from the loops above.
    EXPECT_TRUE(sim::wire_captured(kLocation).empty());
    EXPECT_EQ(Problems(), std::vector<std::string>{});
}

TEST_P(CoskUnits, StatisticsCountTheTrafficAndReportWhatTheyCannotGive) {
    Load(Card{.partner = kPartner}, Image(64));
    VEK_ADAPTER_HANDLE handle = Started();
    ASSERT_NE(handle, nullptr);
    VEK_LINK_SETTINGS settings = handle->LinkSettings;
    settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    ASSERT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    // Cleared after the switch to loopback, so that what the set-up sent is not counted. From here
    // each frame sent also comes back, and the counts of both directions can be predicted.
    ASSERT_EQ(VekClearAdapterStatistics(handle), VEK_SUCCESS);
    std::vector<UINT8> buffer(2048);
    UINT64 sent = 0;
    for (size_t length : {60u, 500u, 1514u}) {
        std::vector<UINT8> frame = Frame(length);
        ASSERT_EQ(VekTransmitData(handle, frame.data(), static_cast<UINT32>(length), nullptr), VEK_SUCCESS);
        UINT32 got = static_cast<UINT32>(buffer.size());
        ASSERT_EQ(VekReceiveData(handle, buffer.data(), &got, nullptr), VEK_SUCCESS);
        sent += length;
    }
    Free(handle);  // the reclaim counts every block but the newest, on which the unit is suspended
    std::vector<UINT64> stats = Stats(handle);
    EXPECT_EQ(stats[0], 3u);   // transmitted
    EXPECT_EQ(stats[9], 3u);   // received
    // The 1514-byte frame is the newest block and not yet reclaimed, so its bytes are missing
    // here: 560. Received bytes are counted when a frame is taken, which gives the full 2074, and
    // the card's own frame count is 3 as well.
    EXPECT_EQ(stats[21], 60u + 500u);
    EXPECT_EQ(stats[22], sent);
    EXPECT_EQ(VekGetHwStatFailures(handle), 0u);
    std::vector<UINT8> small(183);
    EXPECT_EQ(VekGetAdapterStatistics(handle, small.data(), 183), VEK_NOT_ENOUGH_SPACE);
    ASSERT_EQ(VekStopAdapter(handle), VEK_SUCCESS);
    // After a stop the card can no longer be asked, which the status says, but the counters
    // gathered so far are still handed over.
    stats = Stats(handle, VEK_ADAPTER_START_REQUIRED);
    EXPECT_EQ(stats[0], 3u);
    EXPECT_EQ(Problems(), std::vector<std::string>{});
    VekReleaseAdapter(handle);

    // A controller that never dumps adds nothing, and says nothing is wrong.
    TearDown();
    Load(Card{.faults = R"("no_dump": true)", .partner = kPartner}, Image(64));
    handle = Started(false);
    ASSERT_NE(handle, nullptr);
    std::vector<UINT8> frame = Frame(60);
    ASSERT_EQ(VekTransmitData(handle, frame.data(), 60, nullptr), VEK_SUCCESS);
    stats = Stats(handle);
    EXPECT_EQ(stats[0], 0u);
}

TEST_P(CoskUnits, EdgesOfTheBlockRingAndTheExecutor) {
    Load(Card{.partner = kPartner}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open(kFullFlags);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekAllocateTransmitResources(handle, 4, nullptr), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    VEK_COSK_INTERFACE *iface = _VekCoskInterface(handle);
    // Exactly 2 free blocks: a configure command goes, a transmit does not.
    EXPECT_EQ(Free(handle), 2u);
    UINT8 map[32] = {};
    UINT32 size = 16;
    EXPECT_EQ(VekSetConfigurationByteMap(handle, map, &size), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 32u);
    std::memcpy(map, iface->ConfigByteMap, 32);
    map[16] = 0x33;
    // The refused call above has set size to 32, so it fits now. Starting from the adapter's own
    // map and changing one byte keeps the rest of the configuration valid.
    EXPECT_EQ(VekSetConfigurationByteMap(handle, map, &size), VEK_SUCCESS);
    EXPECT_EQ(sim::m202_units(kLocation).configure_map()[16], 0x33);
    UINT32 pause = 0;
    EXPECT_EQ(VekGetFlowControlPauseTime(handle, &pause), VEK_SUCCESS);
    EXPECT_EQ(pause, 0x33u);
    std::vector<UINT8> frame = Frame(60);
    const FENN_CB *at = iface->CbToSend;
    EXPECT_EQ(VekTransmitData(handle, frame.data(), 60, nullptr), VEK_RESOURCE_IS_UNAVAILABLE);
    // A refused transmit must not move the ring's position. Otherwise a block that was never
    // filled would lie between the queued ones.
    EXPECT_EQ(iface->CbToSend, at);
    // An address block prepared with anything but 6 bytes is not queued.
    EXPECT_EQ(_VekCoskExecuteCb(handle, frame.data(), 5, _VekCoskSetupMacAddress), VEK_INVALID_PARAMETER);
    EXPECT_EQ(iface->CbToSend, at);
    // Freeing the blocks of a started adapter stops it first.
    EXPECT_EQ(VekFreeTransmitResources(handle), VEK_SUCCESS);
    EXPECT_FALSE(iface->AdapterStarted);
    EXPECT_EQ(sim::m202_units(kLocation).status() & 0xC0, 0);
    EXPECT_EQ(Problems(), std::vector<std::string>{});

    // The default ring: a confirming transmit with no polls allowed reports the time-out.
    ASSERT_EQ(VekAllocateTransmitResources(handle, 0, nullptr), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    // With 0 polls allowed the call gives up at once, but the frame has been queued by then. A
    // time-out says that completion was not seen, not that the frame will not be sent.
    EXPECT_EQ(_VekCoskTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 60, 0, nullptr),
              VEK_TRANSMIT_PACKET_TIMED_OUT);
    // Preloading wraps before a packet would cross the buffer's end, and refuses a packet larger than it.
    std::vector<UINT8> packets(100);
    for (size_t i = 0; i < packets.size(); ++i) packets[i] = static_cast<UINT8>(i);
    UINT32 count = 3;
    // The first packet takes bytes 0 to 59. A second one from 60 would end at 120, past the 100 in
    // the buffer, so it starts at 0 again, and all three blocks hold the same 60 bytes.
    ASSERT_EQ(_VekCoskLoadPackets(handle, 0, packets.data(), 100, 60, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 3u);
    // The loop counts the caller's variable down past zero, so it is set again before each later
    // use.
    for (const FENN_CB *node = iface->CbToSend; count-- > 0; node = node->Next) {
        EXPECT_EQ(node->LoadedPacketSize, 60u);
        EXPECT_TRUE(std::equal(packets.begin(), packets.begin() + 60, node->LoadedPacket));
    }
    count = 1;
    EXPECT_EQ(_VekCoskLoadPackets(handle, 0, packets.data(), 100, 200, &count), VEK_INVALID_PARAMETER);
    // Bulk transmit of preloaded frames, once the link is up.
    VekDelayMilliseconds(100);
    sim::wire_clear(kLocation);
    count = 10;
    EXPECT_EQ(VekTransmitPackets(handle, 0, frame.data(), 60, 60, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(sim::wire_captured(kLocation).size(), 10u);

    // A descriptor whose length runs past its buffer: no more than the buffer is read.
    ASSERT_EQ(VekSetReceiveUnit(handle, TRUE), VEK_SUCCESS);
    // Forges a completed descriptor at the place where the next receive looks. The first copy sets
    // status and command, the second sets the length field to 3000 with both of its flags, more
    // than the 2048 bytes behind it.
    FENN_RFD *rfd = iface->RxToProcess->KernelVirtual;
    const UINT16 words[2] = {FENN_CB_STATUS_C, 0};
    VekUtoKMemcpy(rfd, words, sizeof(words));
    const UINT16 actual = FENN_RFD_EOF | FENN_RFD_F | 3000;
    VekUtoKMemcpy(&rfd->ActualSize, &actual, sizeof(actual));
    std::vector<UINT8> buffer(4096, 0xEE);
    UINT32 length = static_cast<UINT32>(buffer.size());
    EXPECT_EQ(VekReceiveData(handle, buffer.data(), &length, nullptr), VEK_HARDWARE_FAILURE);
    // The call reports a failure and still delivers what the descriptor's buffer can hold. The
    // untouched byte at index 2048 shows that the copy followed the limited length and not the
    // caller's larger room of 4096.
    EXPECT_EQ(length, 2048u);
    EXPECT_EQ(buffer[2048], 0xEE);
}

TEST_P(CoskUnits, ControllerFaultsAreReportedAsSuch) {
    struct Case {
        const char *faults;
        VEK_STATUS start, confirm, receive_unit, reset;
    };
    // Each row follows one fault through four calls. With a stuck command byte the start fails, so
    // later calls report that a start is needed. A stalled command unit shows up just where
    // completion is waited for, and a receive unit that will not start affects nothing but its own
    // switch.
    const Case cases[] = {
        {R"("scb_stuck": true)", VEK_TIMEOUT_ERROR, VEK_ADAPTER_START_REQUIRED, VEK_ADAPTER_START_REQUIRED,
         VEK_TIMEOUT_ERROR},
        {R"("cu_stall": true)", VEK_SUCCESS, VEK_TRANSMIT_PACKET_TIMED_OUT, VEK_SUCCESS, VEK_SUCCESS},
        {R"("ru_no_start": true)", VEK_SUCCESS, VEK_SUCCESS, VEK_ADAPTER_START_REQUIRED, VEK_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        TearDown();
        Load(Card{.faults = c.faults, .partner = kPartner}, Image(64));
        VEK_ADAPTER_HANDLE handle = Open(kFullFlags);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekStartAdapter(handle), c.start);
        std::vector<UINT8> frame = Frame(60);
        EXPECT_EQ(VekTransmitDataOnQueueAndConfirm(handle, 0, frame.data(), 60, 10, nullptr), c.confirm);
        EXPECT_EQ(VekSetReceiveUnit(handle, TRUE), c.receive_unit);
        EXPECT_EQ(VekResetAdapter(handle), c.reset);
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
    // Blocks that never complete use the ring up: a bulk transmit stops at the first frame refused and says how
    // many went. On a ring of 8, start leaves 4 free blocks (the first block, the address and the configure block
    // queued, one kept between the ends); a transmit needs 3.
    TearDown();
    Load(Card{.faults = R"("cu_stall": true)"}, Image(64));
    VEK_ADAPTER_HANDLE stalled = Open(kFullFlags);
    ASSERT_NE(stalled, nullptr);
    ASSERT_EQ(VekAllocateTransmitResources(stalled, 8, nullptr), VEK_SUCCESS);
    ASSERT_EQ(VekStartAdapter(stalled), VEK_SUCCESS);
    std::vector<UINT8> packet = Frame(60);
    UINT32 count = 8;
    EXPECT_EQ(VekTransmitPackets(stalled, 0, packet.data(), 60, 60, &count), VEK_RESOURCE_IS_UNAVAILABLE);
    // With 4 free blocks the first frame leaves 3 and the second leaves 2. The third finds fewer
    // than the 3 it needs, so count comes back as 2, the number that were queued.
    EXPECT_EQ(count, 2u);

    // A frame stored without its length-valid flag is handed over, consumed and reported.
    TearDown();
    Load(Card{.faults = R"("rx_bad_frame": 1)"}, Image(64));
    VEK_ADAPTER_HANDLE bad = Open(kFullFlags);
    ASSERT_NE(bad, nullptr);
    ASSERT_EQ(VekStartAdapter(bad), VEK_SUCCESS);
    ASSERT_EQ(VekSetReceiveUnit(bad, TRUE), VEK_SUCCESS);
    for (UINT8 seed : {1, 2}) sim::wire_inject(kLocation, Frame(80, seed));
    std::vector<UINT8> buffer(2048);
    // The first frame is the bad one. The second call succeeds, so the failed receive moved on to
    // the next descriptor; if it had not, one bad frame would block the ring for good.
    for (VEK_STATUS expected : {VEK_HARDWARE_FAILURE, VEK_SUCCESS}) {
        UINT32 length = static_cast<UINT32>(buffer.size());
        EXPECT_EQ(VekReceiveData(bad, buffer.data(), &length, nullptr), expected);
        EXPECT_EQ(length, 80u);
    }

    // A command byte that never clears: 100 polls, 5 virtual µs apart.
    TearDown();
    Load(Card{.faults = R"("scb_stuck": true)"}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open(kFullFlags);
    ASSERT_NE(handle, nullptr);
    const uint64_t before = Now();
    // Issued directly and without a start, so the time measured is that of this single command: at
    // least 500 microseconds and less than 1 ms. The next check shows that a command which timed
    // out does not mark the unit as running.
    EXPECT_EQ(_VekCoskCsrIssueCommand(handle, FENN_CU_RESUME, 0), VEK_TIMEOUT_ERROR);
    EXPECT_GE(Now() - before, 100u * 5'000u);
    EXPECT_LT(Now() - before, 100u * 10'000u);
    EXPECT_FALSE(_VekCoskInterface(handle)->CommandUnitRunning);
}

TEST_P(CoskUnits, TheCardsLogCatchesWhatADriverMustNeverDo) {
    // Looks for the text anywhere in a logged line, so a test does not depend on what the log puts
    // around it.
    auto logged = [](const std::string &text) {
        const std::vector<std::string> problems = Problems();
        return std::any_of(problems.begin(), problems.end(),
                           [&](const std::string &line) { return line.find(text) != std::string::npos; });
    };
    Load(Card{}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    struct Case {
        UINT32 pointer;
        UINT8 command;
        const char *problem;
    };
    for (const Case c : {Case{0x1000, FENN_CU_START, "command block at 0x1000 outside DMA memory"},
                         Case{0, FENN_CU_RESUME, "resume while the command unit is idle"},
                         Case{0, FENN_CU_DUMP_RESET, "statistics dump without a dump address"},
                         Case{0x2000, FENN_RU_START, "receive descriptor at 0x2000 outside DMA memory"}}) {
        SCOPED_TRACE(c.problem);
        // Cleared for each case, so a matching line was caused by this command and not by an
        // earlier one.
        sim::m202_clear_log(kLocation);
        // The call succeeds in each case, because it just waits for the command byte and writes
        // the command. Whether the pointer and the unit's state make sense is for the caller to
        // ensure; here only the card's log tells.
        ASSERT_EQ(_VekCoskCsrIssueCommand(handle, c.command, c.pointer), VEK_SUCCESS);
        EXPECT_TRUE(logged(c.problem));
    }
    VekReleaseAdapter(handle);

    // A command written while the byte still holds one.
    TearDown();
    Load(Card{.faults = R"("scb_stuck": true)"}, Image(64));
    handle = Open();
    ASSERT_NE(handle, nullptr);
    // Written straight to the register, since the library's own way of issuing a command waits for
    // the byte to clear and would time out before writing.
    VekWriteMacRegister8(handle, COSK_CSR_COMMAND, FENN_CU_RESUME);
    EXPECT_TRUE(logged("command 0x20 while one pends"));
    VekReleaseAdapter(handle);

    // The block a stalled unit is on, rewritten by the host.
    TearDown();
    Load(Card{.faults = R"("cu_stall": true)"}, Image(64));
    handle = Open(kFullFlags);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(Problems(), std::vector<std::string>{});  // the queued blocks only cleared its suspend bit
    const UINT32 link = 0x12345678;
    // The head of the control queue is the block the stalled unit is still on. Until it is
    // complete the driver may clear its suspend bit and nothing else, so a new link address counts
    // as a violation.
    VekUtoKMemcpy(&_VekCoskInterface(handle)->CuControlQueueHead->KernelVirtual->Link, &link, sizeof(link));
    // The write above goes to memory, not to a register. This command does nothing itself but
    // brings the card into play, and the change is then found in its log.
    ASSERT_EQ(_VekCoskCsrIssueCommand(handle, FENN_SCB_NOP, 0), VEK_SUCCESS);
    EXPECT_TRUE(logged("rewritten before the unit completed it"));
}

// Each suite needs its own instantiation: the one for the base fixture does not cover the tests of
// the derived one. Every test therefore runs twice, once through the mapping and once through
// driver requests, with the mode in its name.
INSTANTIATE_TEST_SUITE_P(Modes, CoskUnits, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

INSTANTIATE_TEST_SUITE_P(Modes, Cosk, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

}  // namespace

}  // namespace module1_cosk_test
