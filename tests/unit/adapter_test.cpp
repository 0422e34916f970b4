// Adapter objects on the simulated platform: opening through the module registry, the NVM road of the
// test module, the table limit, failed opens and releases.
#include <gtest/gtest.h>

#include <vector>

#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekeepromcrc.h"
#include "vekflash.h"
#include "vekmodules.h"
#include "vekos.h"
#include "vektestmodule.h"

namespace unit_adapter_test {

namespace {

// Two functions that differ in vendor and device: the tests expect the test module to claim
// 0000:03:00.0 and no module to claim 0000:04:00.0. One location therefore opens and the other is
// turned down by the registry, on the same machine.
constexpr const char *kMachine = R"({
  "functions": [
    {"location": "0000:03:00.0", "vendor": "0x7357", "device": "0x2468"},
    {"location": "0000:04:00.0", "vendor": "0x7E57", "device": "0x1357"}
  ]
})";

// The adapter table, the module registry and the mode flags are shared by the whole process, so
// each test rebuilds them in SetUp and puts them back in TearDown. The module object is a member
// and new for every test, which is why its NVM words and its counters can be checked against
// absolute numbers.
class Adapters : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::load_machine(kMachine);
        Global_XjDriverLessMode = TRUE;
        Global_VekDeviceFileDescriptor = -1;
        // An entry left over from another test would take one of the VEK_MAX_ADAPTERS places and
        // make both the limit test and TableEmpty fail.
        _VekClearAdapterTable();
        vektest::Install(&module_);
    }
    void TearDown() override {
        vektest::Uninstall();
        // Frees what a test left open: a failed ASSERT returns before the release, and
        // GenericNvmFallbacksStopAtTheFirstFailure ends with its handle still open. Null entries
        // are free places and are skipped.
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        Global_XjDriverLessMode = FALSE;
    }
    static bool TableEmpty() {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) return false;
        }
        return true;
    }

    // Install receives the address of this member, so it has to stay alive until Uninstall. It
    // does, because gtest runs TearDown before it destroys the fixture.
    vektest::TestModule module_;
    // The second argument is the bus: 3 names 0000:03:00.0 in kMachine, and 4 below names
    // 0000:04:00.0.
    VEK_DEVICE_LOCATION claimed_ = _VekMakePciLocation(0, 3, 0, 0);
    VEK_DEVICE_LOCATION other_ = _VekMakePciLocation(0, 4, 0, 0);
};

TEST_F(Adapters, RegistryFindsTheClaimingModule) {
    UINT32 module = 0;
    EXPECT_TRUE(VekDoesAnyModuleSupportDevice(&claimed_, &module));
    EXPECT_EQ(module, 9u);
    EXPECT_EQ(VekGetDeviceFamily(&claimed_), 9u);
    // The module number sits in the upper half: 9 << 16 | 1 is 0x90001. A device without a module
    // gives 0 here, while VekGetDeviceFamily reports the same case as 0xFFFFFFFF, so the two
    // results need different tests.
    EXPECT_EQ(VekModuleGetMacTypeFromPci(&claimed_), (9u << 16 | 1));
    EXPECT_FALSE(VekDoesAnyModuleSupportDevice(&other_, &module));
    EXPECT_EQ(VekGetDeviceFamily(&other_), 0xFFFFFFFFu);
    EXPECT_EQ(VekModuleGetMacTypeFromPci(&other_), 0u);
    // The last argument picks a module by number instead of searching for one. Module 10 is
    // refused because the device is not its own, module 8 because it has no validity signature.
    EXPECT_EQ(VekModuleInitializeAdapter(claimed_, nullptr, nullptr, 0, 10), VEK_WRONG_MODULE_FOR_DEVICE);
    EXPECT_EQ(VekModuleInitializeAdapter(claimed_, nullptr, nullptr, 0, 8), VEK_MODULE_HAS_NO_VALIDITY_SIGNATURE);
    vektest::Uninstall();  // the placeholder module 9 claims nothing and has no validity value
    EXPECT_FALSE(VekDoesAnyModuleSupportDevice(&claimed_, &module));
    EXPECT_EQ(VekModuleInitializeAdapter(claimed_, nullptr, nullptr, 0, 9), VEK_MODULE_HAS_NO_VALIDITY_SIGNATURE);
}

TEST_F(Adapters, OpenReadWriteChecksumMacAndRelease) {
    // Words hold their low byte first: 0x2211 gives the bytes 0x11 and 0x22, so words 0 to 2 spell
    // the address 11 22 33 44 55 66 checked further down.
    module_.Nvm[0] = 0x2211;
    module_.Nvm[1] = 0x4433;
    module_.Nvm[2] = 0x6655;
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(VekInitializeAdapter(claimed_, nullptr, &handle, 0x60000000), VEK_SUCCESS);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->VendorInfo.Vendor, 0x7357);
    EXPECT_EQ(handle->VendorInfo.Device, 0x2468);
    EXPECT_EQ(handle->InitFlags, 0x60000000u);
    EXPECT_EQ(handle->LinkSettings.ForcedSpeedDuplex, VEK_SPEED_DUPLEX_INVALID);

    UINT16 word = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 1, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x4433);
    EXPECT_EQ(VekWriteEeprom16(handle, 5, 0xBEEF), VEK_SUCCESS);
    EXPECT_EQ(module_.Nvm[5], 0xBEEF);
    // The test module has 64 words, so 63 is the last valid index and 64 the first one outside.
    EXPECT_EQ(VekReadEeprom16(handle, 64, &word), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    // The words set by this test carry no matching checksum, so the first validation has to fail.
    // The update then stores one that fits, and the same validation passes. The order matters:
    // without the first call the last would not show that the update did anything.
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_EEPROM_IMAGE_IS_BAD);
    EXPECT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);

    // The module has no NVM address operation: the generic read assembles words 0 to 2.
    UINT8 mac[6] = {};
    EXPECT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_LAN, mac), VEK_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(mac, mac + 6), (std::vector<UINT8>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_SAN, mac), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    // The last byte is 0xCC here against 0x66 from the NVM words, so this address does not come
    // from words 0 to 2.
    EXPECT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
    EXPECT_EQ(mac[5], 0xCC);
    EXPECT_EQ(VekGetEepromInfo(handle)->SizeInWords, 64u);

    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(module_.Releases, 1);
    EXPECT_EQ(module_.LiveRecords, 0);
    // LiveRecords is already 0, so a second release and a read through the old handle have to be
    // refused by the handle check, with no module record left behind them.
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekReadEeprom16(handle, 1, &word), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_TRUE(TableEmpty());
}

// Opened with the NVM read-only: words, the checksum state and the address read as usual; every call that would
// write the NVM or the flash is refused before it reaches the module, and the size test by trial words writes
// nothing.
TEST_F(Adapters, ReadOnlyOpenRefusesEveryNvmWrite) {
    module_.Nvm[1] = 0x4433;
    // Taken after word 1 is set, so the comparison at the end covers every word and would show a
    // refused call that had still stored something.
    const std::vector<UINT16> before = module_.Nvm;
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(VekInitializeAdapter(claimed_, nullptr, &handle, 0x60000000 | VEK_INIT_FLAG_NVM_READ_ONLY), VEK_SUCCESS);
    UINT16 word = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 1, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x4433);
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_EEPROM_IMAGE_IS_BAD);
    UINT16 words[2] = {1, 2};
    UINT8 mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(VekWriteEeprom16(handle, 5, 0xBEEF), VEK_ACCESS_DENIED);
    EXPECT_EQ(VekWriteEepromBuffer16(handle, 5, 2, words), VEK_ACCESS_DENIED);
    EXPECT_EQ(VekUpdateEepromChecksum(handle), VEK_ACCESS_DENIED);
    EXPECT_EQ(VekUpdateEepromChecksumAndCrc(handle), VEK_ACCESS_DENIED);
    EXPECT_EQ(VekWriteMacAddressToEeprom(handle, VEK_MAC_ADDRESS_LAN, mac), VEK_ACCESS_DENIED);
    EXPECT_EQ(VekWriteETrackId(handle, 0x12345678), VEK_ACCESS_DENIED);
    EXPECT_EQ(VekEraseEepromImage(handle), VEK_ACCESS_DENIED);
    UINT32 size = 0;
    // Starts as TRUE so that the check below proves the refused size detection sets it to FALSE
    // itself.
    BOOLEAN left = TRUE;
    EXPECT_EQ(_VekGenericDetectEepromSize(handle, &size, &left), VEK_ACCESS_DENIED);
    EXPECT_FALSE(left);
    EXPECT_EQ(module_.Nvm, before);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
}

// The generic fallbacks stop at the first word that fails and report it; nothing half-assembled is returned.
TEST_F(Adapters, GenericNvmFallbacksStopAtTheFirstFailure) {
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(VekInitializeAdapter(claimed_, nullptr, &handle, 0x60000000), VEK_SUCCESS);
    // Word 8 is the upper half of the part number and word 9 the lower: 0x1234 and 0x5678 give
    // 0x12345678.
    module_.Nvm[8] = 0x1234;
    module_.Nvm[9] = 0x5678;
    UINT32 part = 0;
    EXPECT_EQ(VekReadPartNumber(handle, &part), VEK_SUCCESS);
    EXPECT_EQ(part, 0x12345678u);

    // FailWordAt names the word whose access fails. Word 0 is still read before word 1 fails, yet
    // mac keeps its 9s, so the bytes may reach the caller's buffer only when all three words have
    // been read.
    module_.FailWordAt = 1;
    UINT8 mac[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_LAN, mac), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(mac[0], 9);
    UINT8 address[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(VekWriteMacAddressToEeprom(handle, VEK_MAC_ADDRESS_LAN, address),
              VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    // Writing has no such protection: word 0 already holds the new bytes 1 and 2 as 0x0201 when
    // word 1 fails, and word 2 keeps its 0. After a failed write the NVM can hold a mix of the old
    // and the new address.
    EXPECT_EQ(module_.Nvm[0], 0x0201);
    EXPECT_EQ(module_.Nvm[2], 0);  // not written after the failure

    // Both halves are made to fail in turn, first word 8 and then word 9. In the first case part
    // must keep the 7 it was given.
    module_.FailWordAt = 8;
    part = 7;
    EXPECT_EQ(VekReadPartNumber(handle, &part), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(part, 7u);
    module_.FailWordAt = 9;
    EXPECT_EQ(VekReadPartNumber(handle, &part), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);

    // The erase writes 0xFFFF upwards from word 0, so words 0 to 2 are already erased when word 3
    // fails, and word 4 still has its 0.
    module_.FailWordAt = 3;
    EXPECT_EQ(VekEraseEepromImage(handle), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(module_.Nvm[2], 0xFFFF);
    EXPECT_EQ(module_.Nvm[4], 0);  // the erase stopped at word 3
    // No word has this index, so nothing fails any more and the erase runs through to word 63, the
    // last one.
    module_.FailWordAt = 0xFFFFFFFF;
    EXPECT_EQ(VekEraseEepromImage(handle), VEK_SUCCESS);
    EXPECT_EQ(module_.Nvm[63], 0xFFFF);
}

TEST_F(Adapters, FailingModuleInitialiseLeavesNothingBehind) {
    module_.FailInitialize = true;
    // Any pointer that is not null will do, as it is not meant to be used: finding null afterwards
    // proves that the failed open cleared the handle itself.
    VEK_ADAPTER_HANDLE handle = reinterpret_cast<VEK_ADAPTER_HANDLE>(&module_);
    EXPECT_EQ(VekInitializeAdapter(claimed_, nullptr, &handle, 0), VEK_HARDWARE_FAILURE);
    EXPECT_EQ(handle, nullptr);
    // A failed open could leave two things behind, a record of the module and a place in the
    // adapter table. Both are checked.
    EXPECT_EQ(module_.LiveRecords, 0);
    EXPECT_TRUE(TableEmpty());
}

TEST_F(Adapters, UnsupportedOrUnreadableDevicesAreRefused) {
    VEK_ADAPTER_HANDLE handle = nullptr;
    EXPECT_EQ(VekInitializeAdapter(other_, nullptr, &handle, 0), VEK_WRONG_MODULE_FOR_DEVICE);
    EXPECT_EQ(handle, nullptr);
    // Bus 9 is not in kMachine. The test pins no particular code for it, just that the open does
    // not succeed and the handle stays null.
    VEK_DEVICE_LOCATION absent = _VekMakePciLocation(0, 9, 0, 0);
    EXPECT_NE(VekInitializeAdapter(absent, nullptr, &handle, 0), VEK_SUCCESS);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(VekInitializeAdapter(claimed_, nullptr, nullptr, 0), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekInitializeAdapter(claimed_, nullptr, &handle, 0x80000000), VEK_CONNECTION_TO_DRIVER_FAILED);
    EXPECT_TRUE(TableEmpty());
}

// The card's flash semaphores as the ownership slots see them: taken and given back.
int g_flash_taken = 0;
int g_flash_given = 0;
int g_phy_flash_taken = 0;
int g_phy_flash_given = 0;

// Replaces the four ownership slots of one open adapter with counters, so it needs a handle from a
// successful open and has to run before the acquire calls. The lambdas capture nothing, which is
// why they count in variables outside the function. Those are set to 0 here so that each case
// starts afresh.
void CountOwnership(VEK_ADAPTER_HANDLE Handle) {
    g_flash_taken = g_flash_given = g_phy_flash_taken = g_phy_flash_given = 0;
    VEK_NDI_FUNCTION_TABLE &slots = Handle->NdiFunctions;
    slots.VekFuncAcquireFlashOwnership = [](VEK_ADAPTER_HANDLE, BOOLEAN) -> VEK_STATUS {
        ++g_flash_taken;
        return VEK_SUCCESS;
    };
    slots.VekFuncReleaseFlashOwnership = [](VEK_ADAPTER_HANDLE) -> VEK_STATUS {
        ++g_flash_given;
        return VEK_SUCCESS;
    };
    slots.VekFuncAcquirePhyFlashOwnership = [](VEK_ADAPTER_HANDLE) -> VEK_STATUS {
        ++g_phy_flash_taken;
        return VEK_SUCCESS;
    };
    slots.VekFuncReleasePhyFlashOwnership = [](VEK_ADAPTER_HANDLE) -> VEK_STATUS {
        ++g_phy_flash_given;
        return VEK_SUCCESS;
    };
}

// An adapter released while its opener still holds flash ownership gives it back first: no handle is left to
// give it back with, and the card's semaphore would stay taken for the next opener. What was not taken is not
// given back.
TEST_F(Adapters, ReleaseGivesBackTheFlashOwnershipStillHeld) {
    struct Case {
        bool Flash;
        BOOLEAN Write;
        bool PhyFlash;
    };
    // Flash ownership taken for writing, then flash for reading together with PHY flash, then
    // nothing at all. The last case catches a release that gives ownership back without asking
    // whether it was taken.
    for (const Case c : {Case{true, TRUE, false}, Case{true, FALSE, true}, Case{false, FALSE, false}}) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(VekInitializeAdapter(claimed_, nullptr, &handle, 0x60000000), VEK_SUCCESS);
        CountOwnership(handle);
        if (c.Flash) {
            ASSERT_EQ(VekAcquireFlashOwnership(handle, c.Write), VEK_SUCCESS);
        }
        if (c.PhyFlash) {
            ASSERT_EQ(VekAcquirePhyFlashOwnership(handle), VEK_SUCCESS);
        }
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
        // Comparing given with taken shows a surplus release as well as a missing one. The
        // streamed flags tell which case failed.
        EXPECT_EQ(g_flash_given, g_flash_taken) << c.Flash << c.PhyFlash;
        EXPECT_EQ(g_phy_flash_given, g_phy_flash_taken) << c.Flash << c.PhyFlash;
    }
    EXPECT_TRUE(TableEmpty());
}

// The same location is opened again and again, so the limit is one of the table and not of the
// device. Every place has to be filled before the extra open, which is the first one expected to
// fail.
TEST_F(Adapters, The129thOpenFails) {
    std::vector<VEK_ADAPTER_HANDLE> handles(VEK_MAX_ADAPTERS);
    for (VEK_ADAPTER_HANDLE &handle : handles) {
        ASSERT_EQ(VekInitializeAdapter(claimed_, nullptr, &handle, 0), VEK_SUCCESS);
    }
    VEK_ADAPTER_HANDLE extra = reinterpret_cast<VEK_ADAPTER_HANDLE>(&module_);
    EXPECT_EQ(VekInitializeAdapter(claimed_, nullptr, &extra, 0), VEK_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(extra, nullptr);
    for (VEK_ADAPTER_HANDLE handle : handles) EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    EXPECT_TRUE(TableEmpty());
    // The count falls to 0 after as many releases as there were successful opens, so the refused
    // open left no record of its own.
    EXPECT_EQ(module_.LiveRecords, 0);
}

}  // namespace

}  // namespace unit_adapter_test
