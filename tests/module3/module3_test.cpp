// Adapter module 3: device recognition and branding, the operations-table filler, and bring-up on the
// simulated platform, including what a refused bring-up leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "m402.h"
#include "platform.h"
#include "module3.h"
#include "vekgeneric.h"
#include "simapi.h"
#include "simcard.h"
#include "tablerows.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekioctl.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace module3_module3_test {

namespace {

// ---- Recognition ----------------------------------------------------------------------------------------------

struct Ids {
    UINT16 Vendor;
    UINT16 Device;
    VEK_MAC_TYPE Expected;
};

class Module3Recognition : public ::testing::TestWithParam<Ids> {};

TEST_P(Module3Recognition, MacTypeOfTheIds) {
    PCI_DEVICE header{};
    header.VendorId = GetParam().Vendor;
    header.DeviceId = GetParam().Device;
    EXPECT_EQ(_VekPraxGetMacTypeFromPci(&header), GetParam().Expected);
    EXPECT_EQ(_VekIsZelPraxDevice(&header), GetParam().Expected != 0 ? TRUE : FALSE);
    VEK_ADAPTER_VENDOR_INFO info{GetParam().Vendor, GetParam().Device, 0, 0, 0};
    EXPECT_EQ(_VekIsSupportedDeviceModule3FromVendorInfo(&info), GetParam().Expected != 0 ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(Ids, Module3Recognition,
                         ::testing::Values(Ids{0xC41A, 0x4A80, 0x30001}, Ids{0xC41A, 0x4A9C, 0x30002},
                                           Ids{0xC41A, 0x4AC0, 0x30003}, Ids{0xC41A, 0x4AD0, 0x30004},
                                           Ids{0xC41A, 0x4AE0, 0x30005}, Ids{0xC41A, 0x4AF0, 0x30006},
                                           Ids{0xC41A, 0x4AB0, 0x30064}, Ids{0xC41A, 0x4AC5, 0x30064},
                                           Ids{0xC41A, 0x4AD4, 0x30064}, Ids{0xC41A, 0x4A70, 0},
                                           Ids{0x7357, 0x4A9C, 0}));

TEST(Module3, VirtualFunctionIdsOfTheSecondAndThirdGeneration) {
    for (UINT16 id : {0x4AB0, 0x4AB1, 0x4AC5, 0x4AC6}) EXPECT_TRUE(_VekPraxIsVirtualFunction(id)) << id;
    for (UINT16 id : {0x4A9C, 0x4AD4, 0x4AE7}) EXPECT_FALSE(_VekPraxIsVirtualFunction(id)) << id;
}

TEST(Module3, ValidityStampMatchesTheRegistry) {
    EXPECT_TRUE(VekIsActiveModule3());
    EXPECT_EQ(VekGetValidityCodeModule3(), Global_DeviceValidityTable[3]);
    UINT32 count = 7;
    EXPECT_EQ(VekModuleScanForVirtualDevicesModule3(nullptr, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 7u);
}

// ---- Branding ---------------------------------------------------------------------------------------------------

// The byte-order tool's adapter (its subsystem row), the device's own row, and the table's catch-all.
const std::string kTargetName = testsupport::RowName(Global_Module3AdapterLookupTable,
                                                     Global_Module3AdapterLookupTableRows, 0xC41A, 0x4A9C, 0xE6B9,
                                                     0xD85B);
const std::string kKx4Name =
    testsupport::RowName(Global_Module3AdapterLookupTable, Global_Module3AdapterLookupTableRows, 0xC41A, 0x4A9C);
const std::string kCatchAllName =
    testsupport::CatchAllName(Global_Module3AdapterLookupTable, Global_Module3AdapterLookupTableRows);

std::string Brand(VEK_ADAPTER_VENDOR_INFO Info, UINT32 Length, VEK_STATUS *Status, UINT32 *NameLength) {
    char buffer[128];
    std::memset(buffer, 'x', sizeof buffer);
    *NameLength = Length;
    *Status = _VekGetDeviceBrandingStringModule3FromVendorInfo(&Info, buffer, NameLength);
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

TEST(Module3Branding, SubsystemRowComesBeforeTheDevicesOwnRow) {
    VEK_STATUS status = 0;
    UINT32 length = 0;
    EXPECT_EQ(Brand({0xC41A, 0x4A9C, 0xE6B9, 0xD85B, 0}, 128, &status, &length), kTargetName);
    EXPECT_EQ(status, VEK_SUCCESS);
    EXPECT_EQ(Brand({0xC41A, 0x4A9C, 0xE6B9, 0x0001, 0}, 128, &status, &length), kKx4Name);
    EXPECT_EQ(Brand({0xC41A, 0x4A70, 0, 0, 0}, 128, &status, &length), kCatchAllName);
    EXPECT_NE(kTargetName, kKx4Name);
    EXPECT_NE(kKx4Name, kCatchAllName);
}

TEST(Module3Branding, BufferExactlyAsLongAsTheNameIsTooShortForItsTerminator) {
    const UINT32 name = static_cast<UINT32>(kTargetName.size());
    VEK_STATUS status = 0;
    UINT32 length = 0;
    EXPECT_EQ(Brand({0xC41A, 0x4A9C, 0xE6B9, 0xD85B, 0}, name, &status, &length),
              kTargetName.substr(0, name - 1));
    EXPECT_EQ(status, VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, name);
    EXPECT_EQ(Brand({0xC41A, 0x4A9C, 0xE6B9, 0xD85B, 0}, name + 1, &status, &length), kTargetName);
    EXPECT_EQ(status, VEK_SUCCESS);
    EXPECT_EQ(length, name);
}

// ---- The filler --------------------------------------------------------------------------------------------------

struct FilledAdapter {
    explicit FilledAdapter(VEK_MAC_TYPE Type, UINT32 Mode) {
        adapter.Private = &priv;
        adapter.VekMacType = Type;
        _VekPraxInitAdapterFunctions(&adapter, Mode);
    }
    VEK_ADAPTER_STRUCTURE adapter{};
    VEK_ADAPTER_PRIVATE_STRUCTURE priv{};
};

TEST(Module3Filler, SecondGenerationNvmRoadWithoutFlashOwnership) {
    FilledAdapter filled(0x30002, 0);
    const VEK_NDI_FUNCTION_TABLE &t = filled.adapter.NdiFunctions;
    EXPECT_EQ(t.VekFuncReadEeprom16, _VekPraxReadEeprom16);
    EXPECT_EQ(t.VekFuncWriteEeprom16, _VekPraxWriteEeprom16);
    EXPECT_EQ(t.VekFuncUpdateEepromChecksum, _VekPraxUpdateEepromChecksum);
    EXPECT_EQ(t.VekFuncReadAdapterMacAddress, _VekPraxReadAdapterMacAddress);
    EXPECT_EQ(t.VekFuncReadMacRegister32, _VekPraxReadMacRegister32);
    EXPECT_EQ(t.VekFuncUpdateEepromSizeWord, _VekPraxUpdateEepromSizeWord);
    EXPECT_EQ(t.VekFuncReleaseAdapter, _VekPraxReleaseAdapter);
    EXPECT_EQ(t.VekFuncAcquireFlashOwnership, nullptr);
    EXPECT_EQ(t.VekFuncReleaseFlashOwnership, nullptr);
    EXPECT_EQ(t.VekFuncGetFlashChipIdString, nullptr);
    EXPECT_EQ(t.VekFuncGetFlashWritePercentage, nullptr);
    EXPECT_EQ(filled.priv.NdiFunctions._VekFuncGetOriginalETrackIdOffset, _VekPraxGetOriginalETrackIdOffset);
}

TEST(Module3Filler, ThirdGenerationTakesOwnershipAndDropsTheSizeWordSlots) {
    FilledAdapter filled(0x30003, 0);
    const VEK_NDI_FUNCTION_TABLE &t = filled.adapter.NdiFunctions;
    EXPECT_EQ(t.VekFuncAcquireFlashOwnership, _VekM403AcquireFlashOwnership);
    EXPECT_EQ(t.VekFuncEraseFlashRegion, _VekPraxRegisterSetEraseFlashRegion);
    EXPECT_EQ(t.VekFuncGetFlashVerifyStartOffset, _VekM403GetFlashVerifyStartOffset);
    EXPECT_EQ(t.VekFuncUpdateEepromSizeWord, nullptr);
    EXPECT_EQ(t.VekFuncGetFlashProgrammingMode, nullptr);
}

TEST(Module3Filler, RegisterAccessModes) {
    EXPECT_EQ(FilledAdapter(0x30002, 4).adapter.NdiFunctions.VekFuncReadMacRegister32, _VekPraxReadMacRegisterIo32);
    // Configuration space on the second generation: nothing of that mode is stored.
    FilledAdapter csrG2(0x30002, 2);
    EXPECT_EQ(csrG2.adapter.NdiFunctions.VekFuncReadMacRegister32, _VekPraxReadMacRegister32);
    EXPECT_EQ(csrG2.adapter.NdiFunctions.VekFuncIsPciCsrSupported, nullptr);
    FilledAdapter csrG3(0x30003, 2);
    EXPECT_EQ(csrG3.adapter.NdiFunctions.VekFuncIsPciCsrSupported, _VekPraxIsPciCsrSupported);
    // From the third generation the registers go through the core's configuration-space window.
    EXPECT_EQ(csrG3.adapter.NdiFunctions.VekFuncReadMacRegister32, _VekGenericReadMacRegister32Pci);
    EXPECT_EQ(csrG3.adapter.NdiFunctions.VekFuncWriteMacRegister32, _VekGenericWriteMacRegister32Pci);
    EXPECT_EQ(csrG3.adapter.NdiFunctions.VekFuncReadMsixMemory32, _VekGenericReadMsixMemory32);
    EXPECT_EQ(csrG3.adapter.NdiFunctions.VekFuncGetMsiXCapabilities, _VekGenericGetMsiXCapabilities);
    EXPECT_EQ(FilledAdapter(0x30004, 0).adapter.NdiFunctions.VekFuncGetFlashProgrammingMode,
              _VekM404GetFlashProgrammingMode);
}

TEST(Module3Filler, SetIoModeSwapsOnlyTheRegisterSlots) {
    FilledAdapter filled(0x30002, 0);
    EXPECT_EQ(_VekPraxSetIoMode(&filled.adapter, VEK_IO_MODE_PORT, VEK_IO_MODE_MEMORY), VEK_SUCCESS);
    EXPECT_EQ(filled.adapter.NdiFunctions.VekFuncWriteMacRegister32, _VekPraxWriteMacRegisterIo32);
    EXPECT_EQ(_VekPraxSetIoMode(&filled.adapter, VEK_IO_MODE_MEMORY, VEK_IO_MODE_PORT), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(filled.adapter.NdiFunctions.VekFuncWriteMacRegister32, _VekPraxWriteMacRegister32);
}

// ---- Bring-up and release on the simulated platform --------------------------------------------------------

// The two functions of a card with its built-in NVM (2048 words, VPD pointer word 0x2F = 0x400) and a BAR
// large enough for the flash window at 0x20000.
std::string Machine(const std::string &Faults = "", const std::string &Nvm = "builtin:m402-byte-reversed-vpd") {
    std::string functions;
    for (int f = 0; f < 2; ++f) {
        functions += std::string(f ? ", " : "") + R"({"location": "0000:03:00.)" + std::to_string(f) +
                     R"(", "vendor": "0xC41A", "device": "0x4A9C", "subsystem_vendor": "0xE6B9", )"
                     R"("subsystem_device": "0xD85B", "model": "m402", "nvm": ")" + Nvm + R"(", )"
                     R"("bars": [{"type": "mem32", "size": "0x40000"}])" +
                     (Faults.empty() ? "" : R"(, "faults": )" + Faults) + "}";
    }
    return R"({"functions": [)" + functions + "]}";
}

class Module3BringUp : public ::testing::Test {
  protected:
    void SetUp() override { Load(Machine()); }
    void Load(const std::string &MachineJson) {
        sim::load_machine(MachineJson);
        ConnectFresh();
        baseline_ = Count();
    }
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
    }
    VEK_ADAPTER_HANDLE Open(UINT32 Flags, UINT32 Function = 0) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 3, 0, Function), nullptr, &handle, Flags), VEK_SUCCESS);
        return handle;
    }
    // The mappings the library holds: the process's own in a mapped run, the driver's windows in a requests run.
    static size_t Count() { return testsupport::RequestsRun() ? sim::kernel_windows() : sim::platform().mappings().size(); }
    size_t Mappings() const { return Count() - baseline_; }

    VEK_DEVICE_LOCATION location_ = _VekMakePciLocation(0, 3, 0, 0);
    size_t baseline_ = 0;
};

TEST_F(Module3BringUp, RefusedConfigurationSpaceAccessGivesBackWhatItTook) {
    VEK_ADAPTER_HANDLE handle = nullptr;
    // The second generation has no register access through configuration space; the interface record and
    // every mapping of the attempt are given back (the sanitizer run reports a leaked record).
    EXPECT_EQ(VekInitializeAdapter(location_, nullptr, &handle, 0x60000002), VEK_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Mappings(), 0u);
    EXPECT_EQ(VekInitializeAdapter(location_, nullptr, &handle, 0x60000006), VEK_INVALID_PARAMETER);
}

TEST_F(Module3BringUp, RegistersThatDoNotAnswerAreUnmappedAgain) {
    Load(Machine(R"({"dead_device": true})"));
    VEK_ADAPTER_HANDLE handle = nullptr;
    // STATUS reads all ones: the register mapping is dropped, and configuration space is no way in for the
    // second generation.
    EXPECT_EQ(VekInitializeAdapter(location_, nullptr, &handle, 0x60000000), VEK_ADAPTER_INITIALIZATION_FAILED);
    EXPECT_EQ(Mappings(), 0u);
}

TEST_F(Module3BringUp, OpenMapsRegistersAndFlashAndReleaseUnmapsThem) {
    VEK_ADAPTER_HANDLE handle = Open(0x60000000);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->VekMacType, 0x30002u);
    auto *iface = static_cast<VEK_PRAX_INTERFACE *>(handle->AdapterInterface);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->RxFifoSize, 0u);
    EXPECT_EQ(iface->TxFifoSize, 0x28000u);
    EXPECT_EQ(handle->OffloadInfo.SupportedOffload, static_cast<VEK_OFFLOAD_CAPABILITIES>(0xFFF605D | 0x8000));
    // The flash part answers its JEDEC id over the bit-banged lines; the window is the smaller of part and BAR.
    EXPECT_EQ(handle->FlashInfo.FlashId, 0xC224);
    EXPECT_EQ(handle->FlashInfo.ActualFlashSize, 0x200000u);
    EXPECT_EQ(handle->FlashInfo.UsableFlashSize, 0x20000u);
    EXPECT_NE(handle->FlashInfo.MappedFlashAddress, nullptr);
    UINT16 id = 0;
    EXPECT_EQ(VekGetFlashChipId(handle, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0xC224);
    EXPECT_EQ(VekAcquireFlashOwnership(handle, FALSE), VEK_NOT_IMPLEMENTED);
    EXPECT_GE(Mappings(), 2u);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(Mappings(), 0u);
}

TEST_F(Module3BringUp, NvmAccessWithoutFlashFlagTouchesNoFlash) {
    VEK_ADAPTER_HANDLE handle = Open(0x20000000);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.MappedFlashAddress, nullptr);
    EXPECT_EQ(handle->FlashInfo.FlashId, 0);
    UINT32 size = 0;
    ASSERT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(handle->EepromInfo.Type, VEK_EEPROM_SPI);
    EXPECT_TRUE(handle->EepromInfo.Present);
}

TEST_F(Module3BringUp, WordAndRunRangeChecks) {
    VEK_ADAPTER_HANDLE handle = Open(0x60000000);
    ASSERT_NE(handle, nullptr);
    UINT16 word = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 0x2F, &word), VEK_SUCCESS);
    EXPECT_EQ(word, 0x400);
    EXPECT_EQ(VekReadEeprom16(handle, 2047, &word), VEK_SUCCESS);
    EXPECT_EQ(VekReadEeprom16(handle, 2048, &word), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(VekWriteEeprom16(handle, 2048, 0), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    UINT16 run[4] = {};
    EXPECT_EQ(VekReadEepromBuffer16(handle, 2044, 4, run), VEK_SUCCESS);
    EXPECT_EQ(VekReadEepromBuffer16(handle, 2045, 4, run), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekReadEepromBuffer16(handle, 0, 0, run), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    // Opened without NVM access: size 0, so every word is out of range.
    VEK_ADAPTER_HANDLE bare = Open(0, 1);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(VekReadEeprom16(bare, 0, &word), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
}

TEST_F(Module3BringUp, MacAddressesOfTheAdapterAndTheNvm) {
    VEK_ADAPTER_HANDLE handle = Open(0x60000000);
    ASSERT_NE(handle, nullptr);
    UINT8 mac[6] = {};
    const UINT8 expected[6] = {0x02, 0x1B, 0x21, 0x9E, 0x52, 0x10};
    EXPECT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
    EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
    std::memset(mac, 0, sizeof mac);
    EXPECT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_LAN, mac), VEK_SUCCESS);
    EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
    // No PCIe configuration section (word 6 is 0xFFFF): the serial MAC has no place and nothing is read.
    EXPECT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_PCI_SERIAL, mac),
              VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    CHAR version[32] = {};
    EXPECT_EQ(VekGetEepromVersion(handle, version), VEK_SUCCESS);
    EXPECT_STREQ(version, "0000.0000");
}

// A 2048-word part whose checksum is wrong under both address widths: the stored settings fail, and the
// trial write on the last word of a 0x8000-word part (aliased onto the part's last word) succeeds and is put
// back. The detection keeps the size of the addressing mode that worked; nothing in the NVM changes. With
// write protection no trial succeeds: no usable NVM, and every word read is out of range.
TEST_F(Module3BringUp, ManualDetectionOfAPartWithABadChecksum) {
    VEK_ADAPTER_HANDLE handle = Open(0x60000000);
    ASSERT_NE(handle, nullptr);
    std::vector<UINT16> image(2048);
    ASSERT_EQ(VekReadEepromBuffer16(handle, 0, 2048, image.data()), VEK_SUCCESS);
    ASSERT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    image[0x3F] = static_cast<UINT16>(image[0x3F] + 1);
    std::string bytes;
    for (UINT16 word : image) bytes += {static_cast<char>(word & 0xFF), static_cast<char>(word >> 8)};
    const std::string path = ::testing::TempDir() + "module3-bad-checksum.bin";

    for (const bool protect : {false, true}) {
        SCOPED_TRACE(protect ? "write protected" : "writable");
        {
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            file << bytes;
        }
        Load(Machine(protect ? R"({"write_protect": true})" : "", path));
        handle = Open(0x60000000);
        ASSERT_NE(handle, nullptr);
        sim::m402_clear_log("0000:03:00.0");
        UINT32 size = 1;
        ASSERT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
        std::vector<std::string> writes;
        for (const std::string &line : sim::m402_log("0000:03:00.0")) {
            if (line.rfind("spi write 0x", 0) == 0) writes.push_back(line);
        }
        UINT16 word = 0;
        if (!protect) {
            // The 16-bit addressing works; the wrap-around test then finds the part's own 2048 words.
            EXPECT_EQ(size, 2048u);
            EXPECT_TRUE(handle->EepromInfo.ManuallyDetected);
            EXPECT_EQ(handle->EepromInfo.AddressBits, 16);
            // The trial word and the word put back at the last word of the 16-bit part; the two test values of
            // the size probe there, and the word put back at the last word of the part found.
            EXPECT_EQ(writes, (std::vector<std::string>{"spi write 0xFFFE 2", "spi write 0xFFFE 2", "spi write 0xFFFE 2",
                                                        "spi write 0xFFFE 2", "spi write 0x0FFE 2"}));
            EXPECT_EQ(VekReadEeprom16(handle, 0x2F, &word), VEK_SUCCESS);
            EXPECT_EQ(word, 0x400);
        } else {
            EXPECT_EQ(size, 0u);
            EXPECT_FALSE(handle->EepromInfo.ManuallyDetected);
            EXPECT_FALSE(handle->EepromInfo.Present);
            EXPECT_EQ(VekReadEeprom16(handle, 0x2F, &word), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
        }
        ASSERT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
        std::ifstream file(path, std::ios::binary);
        const std::string after((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(after, bytes);
    }
}

// A word write slot that passes every write on to the module's own, except writes of the erased value 0xFFFF.
VEK_STATUS (*g_module_write)(VEK_ADAPTER_HANDLE, UINT32, UINT16) = nullptr;
VEK_STATUS RefuseErasedValue(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Value) {
    return Value == 0xFFFF ? VEK_EEPROM_WRITE_FAILURE : g_module_write(Handle, Word, Value);
}

// The size detection's trial word cannot be put back (the part's last word, 0xFFFF, cannot be written again):
// the detection is retried no further, the size query fails with the write's failure, and the part counts as
// unusable, so that nothing else is read or written; the trial value stays where it landed.
TEST_F(Module3BringUp, ATrialWordThatCannotBePutBackMakesTheNvmUnusable) {
    VEK_ADAPTER_HANDLE handle = Open(0x60000000);
    ASSERT_NE(handle, nullptr);
    std::vector<UINT16> image(2048);
    ASSERT_EQ(VekReadEepromBuffer16(handle, 0, 2048, image.data()), VEK_SUCCESS);
    ASSERT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    ASSERT_EQ(image[0x7FF], 0xFFFF);
    image[0x3F] = static_cast<UINT16>(image[0x3F] + 1);
    std::string bytes;
    for (UINT16 word : image) bytes += {static_cast<char>(word & 0xFF), static_cast<char>(word >> 8)};
    const std::string path = ::testing::TempDir() + "module3-trial-left.bin";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << bytes;
    }
    Load(Machine("", path));
    handle = Open(0x60000000);
    ASSERT_NE(handle, nullptr);
    g_module_write = handle->NdiFunctions.VekFuncWriteEeprom16;
    handle->NdiFunctions.VekFuncWriteEeprom16 = RefuseErasedValue;
    UINT32 size = 1;
    EXPECT_EQ(VekGetEepromSize(handle, &size), VEK_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(size, 0u);
    sim::m402_clear_log("0000:03:00.0");
    EXPECT_EQ(VekGetEepromSize(handle, &size), VEK_EEPROM_WRITE_FAILURE);
    UINT16 word = 0;
    EXPECT_NE(VekReadEeprom16(handle, 0x2F, &word), VEK_SUCCESS);
    EXPECT_NE(VekWriteEeprom16(handle, 0x2F, 0x400), VEK_SUCCESS);
    EXPECT_NE(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    for (const std::string &line : sim::m402_log("0000:03:00.0")) EXPECT_NE(line.rfind("spi write", 0), 0u) << line;
    ASSERT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    std::ifstream file(path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(after.size(), bytes.size());
    // The second test value of the size probe at the part's last word; every other word as it was.
    EXPECT_EQ(static_cast<uint8_t>(after[2 * 0x7FF]) | static_cast<uint8_t>(after[2 * 0x7FF + 1]) << 8, 0x5A5A);
    EXPECT_EQ(after.substr(0, 2 * 0x7FF), bytes.substr(0, 2 * 0x7FF));
}

VEK_STATUS RefuseWord(VEK_ADAPTER_HANDLE, UINT32, UINT16) { return VEK_EEPROM_WRITE_FAILURE; }
VEK_STATUS RefuseRun(VEK_ADAPTER_HANDLE, UINT32, UINT32, UINT16 *) { return VEK_EEPROM_WRITE_FAILURE; }

TEST_F(Module3BringUp, SharedImageWriteReportsTheWriteThatFailedBeforeTheChecksum) {
    VEK_ADAPTER_HANDLE handle = Open(0x60000000);
    ASSERT_NE(handle, nullptr);
    std::vector<UINT16> image(2048);
    ASSERT_EQ(VekReadEepromBuffer16(handle, 0, 2048, image.data()), VEK_SUCCESS);
    image[0x500] ^= 0x1234;
    // Every word write refused while the checksum update still works.
    handle->NdiFunctions.VekFuncWriteEepromBuffer16 = RefuseRun;
    handle->NdiFunctions.VekFuncWriteEeprom16 = RefuseWord;
    EXPECT_EQ(VekWriteSharedEepromImage(handle, image.data(), 2048, TRUE, TRUE, nullptr), VEK_EEPROM_WRITE_FAILURE);
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
}

}  // namespace

}  // namespace module3_module3_test
