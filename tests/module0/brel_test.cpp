// Adapter module 0 in-process: its identification and product names, and its adapters opened through the core
// on the simulated quad-port M144 card, with the NVM word layer, detection, MAC addresses and size word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "module0.h"
#include "m144.h"
#include "pci.h"
#include "simapi.h"
#include "tablerows.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"
#include "vektxrx.h"
#include "vekgeneric.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekndi.h"  // ---- flash
#include "simcard.h"
#include "nvm_seal.h"

namespace module0_brel_test {

namespace {

// Word offset of each port's own NVM section, indexed by port number. A section is 0x40 words long
// and has its own checksum, so port 1 covers 0x80 to 0xBF. Words 0x40 to 0x7F and those from 0x140
// on belong to no section, so tests can change them without breaking a seal.
constexpr UINT16 kSections[] = {0x00, 0x80, 0xC0, 0x100};
// The size the library has to detect, 4096 words or 8192 bytes. The last valid index is 0xFFF, and
// the size word stores 6 for it, since 4096 is 2 to the power 6 + 6. Changing it means changing
// the expected size words 0x5813 and 0x1800 too.
constexpr UINT32 kNvmWords = 4096;
// The flags of a plain tool open. WordsAreReadWithinTheSizeOnly opens with 0x40000000 alone and
// finds an NVM of zero words, so bit 0x20000000 has to be set for the NVM calls to work.
constexpr UINT32 kToolFlags = 0x60000000;

// ---- Identification ---------------------------------------------------------------------------------------------

TEST(Module0Identity, SharedCodeTypesMapToTheModuleCodes) {
    // Code 0 is the answer for a type without a code: the undefined type, the end marker
    // zuvo_num_macs and the number 1000 beyond the list. Two types share code 67, so a code does
    // not lead back to a single shared-code type.
    const struct {
        UINT32 zuvo;
        VEK_MAC_TYPE code;
    } cases[] = {{zuvo_undefined, 0}, {zuvo_m103, 1},        {zuvo_m107_rev_3, 8}, {zuvo_wdf_ytc, 57},
                 {zuvo_m115, 60},     {zuvo_m144, 65},       {zuvo_m145, 67},      {zuvo_vfadapt, 63},
                 {zuvo_vfadapt_m144, 67}, {zuvo_num_macs, 0}, {1000, 0}};
    for (const auto &c : cases) EXPECT_EQ(_VekBrelMacTypeCode(c.zuvo), c.code) << c.zuvo;
}

TEST(Module0Identity, TheFamilyIsItsVendorWithADeviceIdTheSharedCodeKnows) {
    // Vendor and device must both match. 0x2D7C and 0x1234 carry the right vendor with a device
    // that is not known, and the last row carries a known device under another vendor; all three
    // are refused.
    const struct {
        UINT16 vendor, device;
        BOOLEAN family;
    } cases[] = {{0xC41A, 0x2D7F, TRUE}, {0xC41A, 0x2D5D, TRUE}, {0xC41A, 0x2D30, TRUE}, {0xC41A, 0x2D7A, TRUE},
                 {0xC41A, 0x2D7B, TRUE},  {0xC41A, 0x2D7C, FALSE}, {0xC41A, 0x1234, FALSE}, {0x7357, 0x2D7F, FALSE}};
    for (const auto &c : cases) {
        PCI_DEVICE header{};
        header.VendorId = c.vendor;
        header.DeviceId = c.device;
        EXPECT_EQ(VekIsZel1000Device(&header), c.family) << std::hex << c.device;
        // The same ids go through the PCI header and through the vendor record, because the two
        // entry points must give the same answer for a card.
        VEK_ADAPTER_VENDOR_INFO ids{c.vendor, c.device, 0, 0, 0};
        EXPECT_EQ(_VekIsSupportedDeviceModule0FromVendorInfo(&ids), c.family);
    }
    // A null header or location is answered with FALSE, so callers may ask before they have a
    // device.
    EXPECT_FALSE(VekIsZel1000Device(nullptr));
    EXPECT_FALSE(VekIsSupportedDeviceModule0(nullptr));
}

// The M145's backplane devices are type 67 and carry names of their own, not the family's catch-all.
TEST(Module0Identity, BackplaneDevicesOfTheM145) {
    // The catch-all name is taken from the last row of the table. A row added after it would make
    // this test compare against the wrong name.
    const CHAR *catch_all = Global_Module0AdapterLookupTable[Global_Module0AdapterLookupTableRows - 1].AdapterName;
    for (UINT16 device : {BREL_DEV_ID_M145_BACKPLANE, BREL_DEV_ID_M145_BACKPLANE_2500}) {
        PCI_DEVICE header{};
        header.VendorId = BREL_VENDOR_ID;
        header.DeviceId = device;
        EXPECT_EQ(_VekBrelGetMacIdFromPci(&header, nullptr), BREL_MAC_M145) << std::hex << device;
        VEK_ADAPTER_VENDOR_INFO ids{BREL_VENDOR_ID, device, 0, 0, 0};
        CHAR text[80];
        // The length is both input and output: it goes in as the size of the buffer and comes back
        // as the length of the whole name, so it has to be set again before each call.
        UINT32 length = sizeof text;
        ASSERT_EQ(_VekGetDeviceBrandingStringModule0FromVendorInfo(&ids, text, &length), VEK_SUCCESS);
        EXPECT_NE(std::string(text).find("M145 Backplane"), std::string::npos) << text;
        EXPECT_STRNE(text, catch_all);
    }
}

TEST(Module0Identity, VirtualFunctionLocationsAnswerByTheirModule) {
    for (UINT16 module : {0, 1}) {
        // A virtual function's location has no PCI ids to look up here. It is recognised by the
        // signature and the virtual flag, and the module number it carries decides: module 0
        // claims 0 and leaves 1 alone.
        VEK_DEVICE_LOCATION location{};
        location.Vf.ReservedForSignature = VEK_DEVICE_SIGNATURE;
        location.Vf.IsVirtualDevice = 1;
        location.Vf.SupportedModule = module;
        EXPECT_EQ(VekIsSupportedDeviceModule0(&location), module == 0);
    }
}

TEST(Module0Identity, ProductNamesAreCutToTheBufferWithTheFullLengthReported) {
    VEK_ADAPTER_VENDOR_INFO target{0xC41A, 0x2D7F, 0xE6B9, 0xB3E4, 0};
    CHAR text[64];
    UINT32 length = sizeof text;
    ASSERT_EQ(_VekGetDeviceBrandingStringModule0FromVendorInfo(&target, text, &length), VEK_SUCCESS);
    EXPECT_STREQ(text, "ZQ Ethernet 1Gb 4-port 428KTB Adapter");
    // 37 counts the characters of the name without the terminating zero.
    EXPECT_EQ(length, 37u);

    // With room for one character only the terminator fits. The buffer starts as 'x' so that the
    // written zero can be seen, and the length still reports 37, from which a caller can size a
    // second attempt.
    CHAR one[1] = {'x'};
    length = 1;
    EXPECT_EQ(_VekGetDeviceBrandingStringModule0FromVendorInfo(&target, one, &length), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(length, 37u);

    // Subsystem ids 0x1111 and 0x2222 belong to no listed card, which forces the lookup past the
    // exact match on all four ids.
    VEK_ADAPTER_VENDOR_INFO other_card{0xC41A, 0x2D7F, 0x1111, 0x2222, 0};
    length = sizeof text;
    ASSERT_EQ(_VekGetDeviceBrandingStringModule0FromVendorInfo(&other_card, text, &length), VEK_SUCCESS);
    // Any other subsystem: the device's own row.
    const CHAR *own = testsupport::RowName(Global_Module0AdapterLookupTable, Global_Module0AdapterLookupTableRows,
                                           0xC41A, 0x2D7F);
    EXPECT_STREQ(text, own);
    EXPECT_STRNE(text, "ZQ Ethernet 1Gb 4-port 428KTB Adapter");
}

TEST(Module0Identity, RegistryEntryPointsOfTheModule) {
    EXPECT_TRUE(VekModuleIsActive(0));
    EXPECT_EQ(VekModuleGetValidityCode(0), Global_DeviceValidityTable[0]);
    EXPECT_FALSE(VekIsAnvmSupportedByAdapterFamilyModule0());
    // The count starts at 7 rather than 0 so that the test can tell a scan that adds nothing from
    // one that resets the count.
    UINT32 count = 7;
    EXPECT_EQ(VekModuleScanForVirtualDevicesModule0(nullptr, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 7u);
}

// ---- The card ----------------------------------------------------------------------------------------------------

std::vector<UINT16> MakeImage() {
    // Builds an erased part with four zeroed sections, each starting with its station address, low
    // byte first. For port 2 the third word is 0x4000 | 0x0200 | 0x3C = 0x423C, giving the bytes
    // 3C 42, so the ports differ only in the last byte. The sections are not sealed: port 0 sums
    // to 0xE55F, so a test that wants its settings trusted must call Seal.
    std::vector<UINT16> image(kNvmWords, 0xFFFF);
    for (UINT16 port = 0; port < 4; ++port) {
        const UINT16 s = kSections[port];
        std::fill(image.begin() + s, image.begin() + s + 0x40, 0);
        image[s] = 0x1B02;
        image[s + 1] = 0x8A21;
        image[s + 2] = static_cast<UINT16>(0x4000 | port << 8 | 0x3C);
    }
    return image;
}

// Adds the 0x40 words modulo 65536; a valid section gives 0xBABA. The fresh port 0 section sums to
// 0xE55F, so sealing has to add 0xD55B: 0xE55F + 0xD55B = 0x1BABA, and the carry is dropped.
UINT16 SectionSum(const std::vector<UINT16> &image, UINT16 section) {
    UINT16 sum = 0;
    for (UINT16 k = 0; k < 0x40; ++k) sum = static_cast<UINT16>(sum + image[section + k]);
    return sum;
}

// Call this after the last change to a section, as a later change to any of its words breaks the
// sum again. Words outside the four sections may be set before or after.
void Seal(std::vector<UINT16> &image) { testsupport::SealSections(image, kSections); }

// Must name the same device as the _VekMakePciLocation call in Open, bus 5, device 0. The
// simulator finds the card by this text and the library by that location.
std::string Location(UINT32 function) { return "0000:05:00." + std::to_string(function); }

// A test prepares an image, hands it to Load, and then opens ports with Open. Checks go two ways:
// through the library under test, and through Nvm and LogCount, which ask the simulated card
// directly and so can contradict the library.
class Module0OnM144 : public ::testing::Test {
  protected:
    // Tests that loop over several cards call this, or the release function itself, at the end of
    // a pass, and the test framework runs it once more after the body. It therefore has to cope
    // with a machine that is already released.
    void TearDown() override {
        ReleaseAdaptersAndMachine(dir_);
    }

    // A card of four ports sharing `image`; `faults` is the body of port 0's "faults" object.
    // `first`: more keys of port 0 (each preceded by a comma).
    void Load(std::vector<UINT16> image, const std::string &faults = "", const std::string &first = "") {
        // The image as loaded is kept, so that a test can compare it with Nvm() afterwards and
        // show that nothing was written.
        image_ = std::move(image);
        // The process id keeps test processes that run side by side apart. Within one process each
        // Load uses the same directory and overwrites nvm.bin, so only one machine of this fixture
        // can be in use at a time.
        dir_ = (std::filesystem::temp_directory_path() / ("brel-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        const std::string nvm = dir_ + "/nvm.bin";
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete before the machine that names it is loaded.
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image_.data()), static_cast<std::streamsize>(image_.size() * 2));
        std::string functions;
        for (UINT32 f = 0; f < 4; ++f) {
            // All four functions name the same NVM file, so a word written through one port is
            // seen by the others. Faults and the extra keys go to function 0 only, and a test of a
            // fault therefore has to open port 0. With no faults the key is left out altogether.
            functions += std::string(f ? ", " : "") + R"({"location": ")" + Location(f) +
                         R"(", "vendor": "C41A", "device": "2D7F", "model": "m144", "nvm": ")" + nvm + "\"" +
                         (f == 0 && !faults.empty() ? ", \"faults\": {" + faults + "}" : "") +
                         (f == 0 ? first : "") + "}";
        }
        sim::load_machine("{\"functions\": [" + functions + "]}");
        ConnectFresh();
    }

    // A test framework ASSERT cannot be used in a function that returns a value, so a failed open
    // is only recorded here and the handle is returned as it stands. Callers check it for null
    // before using it.
    VEK_ADAPTER_HANDLE Open(UINT32 function, UINT32 flags = kToolFlags) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, function), nullptr, &handle, flags), VEK_SUCCESS);
        return handle;
    }

    std::vector<UINT16> Nvm() const {
        // Reads the words from the simulator instead of through the library, so a fault in the
        // library's own reading cannot hide a wrong write. Function 0 stands for all ports, as
        // they share the part.
        std::vector<UINT16> words(kNvmWords);
        for (UINT32 k = 0; k < kNvmWords; ++k) words[k] = sim::nvm_read_word(Location(0), k);
        return words;
    }

    // Counts the lines of port 0's log that begin with the prefix; a match further into a line
    // does not count. "mdic" takes in reads and writes, "mdic write" only the writes. Traffic of
    // the other ports is not seen here.
    size_t LogCount(const std::string &prefix) const {
        const std::vector<std::string> log = sim::m144_log(Location(0));
        return std::count_if(log.begin(), log.end(), [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
    }

    std::vector<UINT16> image_;
    std::string dir_;
};

TEST_F(Module0OnM144, OpensForTheToolsStoppedWithTheNvmRoadFilledAndReleasesEverything) {
    std::vector<UINT16> image = MakeImage();
    Seal(image);
    Load(image);
    VEK_ADAPTER_HANDLE handle = Open(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->VekMacType, BREL_MAC_M144);
    EXPECT_TRUE(handle->AdapterStopped);
    EXPECT_EQ(handle->InitFlags, kToolFlags);
    EXPECT_LE(handle->MaxPacketSize, 16384u);
    auto *record = static_cast<VEK_ZUVO_INTERFACE *>(handle->AdapterInterface);
    ASSERT_NE(record, nullptr);
    // The shared code's structure must stay the first member of the record. AdapterInterface is
    // then a pointer to either one, and code that casts it to the shared structure relies on that.
    EXPECT_EQ(static_cast<void *>(&record->Shared), handle->AdapterInterface);
    // The link back from the shared code's structure to the adapter, for code that is handed only
    // the structure.
    EXPECT_EQ(record->Shared.back, handle);
    EXPECT_TRUE(record->Shared.phy.reset_disable);

    const VEK_NDI_FUNCTION_TABLE &table = handle->NdiFunctions;
    EXPECT_EQ(table.VekFuncReadEeprom16, _VekBrelReadEeprom16);
    EXPECT_EQ(table.VekFuncWriteEeprom16, _VekBrelWriteEeprom16);
    EXPECT_EQ(table.VekFuncUpdateEepromChecksum, _VekBrelUpdateEepromChecksum);
    EXPECT_EQ(table.VekFuncReadMacAddressFromEeprom, _VekM120ReadMacAddressFromEeprom);
    EXPECT_EQ(table.VekFuncUpdateEepromSizeWord, _VekBrelUpdateEepromSizeWord);
    EXPECT_EQ(table.VekFuncCalculateEepromSizeWord, _VekBrelGenericCalculateEepromSizeWord);
    // These members have no function on this card, and their slots must stay null instead of
    // pointing at one that fails.
    EXPECT_EQ(table.VekFuncIsPciCsrSupported, nullptr);
    EXPECT_EQ(table.VekFuncReadMphyRegister32, nullptr);
    EXPECT_EQ(table.VekFuncInitializeOtp, nullptr);
    EXPECT_EQ(table.VekFuncStartAdapter, _VekBrelStartAdapter);
    EXPECT_EQ(table.VekFuncFlashWriteEnable, _VekBrelEnableFlashWrites);
    EXPECT_EQ(table.VekFuncFlashWriteDisable, _VekBrelDisableFlashWrites);
    EXPECT_EQ(table.VekFuncGetEepromFlashSize, _VekBrelGetEepromFlashSize);
    // The transmit-resource count is the core's: it answers what the family's descriptor count answers.
    EXPECT_EQ(table.VekFuncGetTransmitResourceCountOnQueue, _VekGetTransmitResourceCountOnQueue);
    // Opened without the transmit/receive flag the queues have no ring: no free descriptor.
    UINT32 resources = 0x7357;
    // The variable starts at 0x7357, so the 0 checked next can only have been written by the call.
    EXPECT_EQ(VekGetTransmitResourceCountOnQueue(handle, 0, &resources), VEK_SUCCESS);
    EXPECT_EQ(resources, 0u);

    // The checksum of section 0 holds, so the stored settings are trusted: nothing is written while opening.
    UINT32 size = 0;
    ASSERT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, kNvmWords);
    EXPECT_EQ(record->Shared.nvm.semaphore_delay, 10u);
    // Probing for the size would leave SPI writes in the log, as
    // ProbingPutsBackTheWordItTestedWhateverTheTestShowed shows. None here means the size came
    // from the stored settings.
    EXPECT_EQ(LogCount("spi write"), 0u);

    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    // Release must also empty the adapter's slot in the global table. The count covers the whole
    // table, so it would also fail if another adapter were still open.
    EXPECT_EQ(std::count(std::begin(Global_VekAdapters), std::end(Global_VekAdapters), nullptr), VEK_MAX_ADAPTERS);
}

TEST_F(Module0OnM144, WordsAreReadWithinTheSizeOnly) {
    std::vector<UINT16> image = MakeImage();
    // Marks the last word with a value unlike the erased 0xFFFF. It lies outside the sections, so
    // it does not affect the seal.
    image[kNvmWords - 1] = 0x7E57;
    Seal(image);
    Load(image);
    VEK_ADAPTER_HANDLE handle = Open(0);
    UINT16 value = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 1, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x8A21);
    EXPECT_EQ(VekReadEeprom16(handle, kNvmWords - 1, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x7E57);
    EXPECT_EQ(VekReadEeprom16(handle, kNvmWords, &value), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    UINT16 words[10] = {};
    // A run to the last word is read; one past it is refused whole, its array untouched.
    EXPECT_EQ(VekReadEepromBuffer16(handle, kNvmWords - 4, 4, words), VEK_SUCCESS);
    // The run covers words 4092 to 4095, so the fourth element is the marked last word.
    EXPECT_EQ(words[3], 0x7E57);
    // The array is refilled so that a partial copy would show. The next run asks for 4092 + 5 =
    // 4097 words, one more than the part has, and not even the four valid words may be delivered.
    std::fill(std::begin(words), std::end(words), 0x5A5A);
    EXPECT_EQ(VekReadEepromBuffer16(handle, kNvmWords - 4, 5, words), VEK_INVALID_PARAMETER);
    EXPECT_EQ(words[0], 0x5A5A);

    // Without NVM access the NVM has no words.
    VEK_ADAPTER_HANDLE flash_only = Open(1, 0x40000000);
    // Starts at 1 so that the 0 is seen to be written. With a size of 0 each index is out of
    // range, index 0 included, for reading and for writing.
    UINT32 size = 1;
    EXPECT_EQ(VekGetEepromSize(flash_only, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(VekReadEeprom16(flash_only, 0, &value), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(VekWriteEeprom16(flash_only, 0, 0), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
}

TEST_F(Module0OnM144, AWriteCountsOnlyWhenTheWordReadsBackAsWritten) {
    // In both fault cases the card keeps the old word. The failure shows only when the word is
    // read back, so the write call must not report success on having sent the command alone.
    const struct {
        const char *faults;
        VEK_STATUS status;
    } cases[] = {{"", VEK_SUCCESS}, {R"("write_protect": true)", VEK_EEPROM_WRITE_FAILURE},
                 {R"("drop_write": 1)", VEK_EEPROM_WRITE_FAILURE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        std::vector<UINT16> image = MakeImage();
        Seal(image);
        Load(image, c.faults);
        VEK_ADAPTER_HANDLE handle = Open(0);
        EXPECT_EQ(VekWriteEeprom16(handle, 0x300, 0x1234), c.status);
        // Asks the simulator, not the library: after a failed write the word must still be the
        // erased 0xFFFF. Word 0x300 is outside the sections, so the write touches no checksum.
        EXPECT_EQ(sim::nvm_read_word(Location(0), 0x300), c.status == VEK_SUCCESS ? 0x1234 : 0xFFFF);
        VekReleaseAdapter(handle);
    }
}

TEST_F(Module0OnM144, ChecksumUpdateSealsEverySectionAndFailsWhenASealIsLost) {
    for (const char *faults : {"", R"("drop_write": 2)"}) {
        SCOPED_TRACE(faults);
        std::vector<UINT16> image = MakeImage();
        Seal(image);
        image[0x80 + 5] = 0x5555;  // section 1 no longer sums to 0xBABA
        Load(image, faults);
        VEK_ADAPTER_HANDLE handle = Open(0);
        // Any fault text means that one of the writes made by the update is lost. The update must
        // then report the failure, and the validation after it must agree that the sections do not
        // all hold.
        const bool lost = *faults != '\0';
        EXPECT_EQ(VekUpdateEepromChecksum(handle), lost ? VEK_EEPROM_WRITE_FAILURE : VEK_SUCCESS);
        EXPECT_EQ(VekValidateEepromChecksum(handle), lost ? VEK_FAILED_TO_READ_EEPROM : VEK_SUCCESS);
        if (!lost) {
            // The update has to leave all four sections valid, the damaged section 1 as well as
            // the three that were already right.
            for (UINT16 section : kSections) EXPECT_EQ(SectionSum(Nvm(), section), 0xBABA);
        }
        VekReleaseAdapter(handle);
    }
}

TEST_F(Module0OnM144, AFailedReadIsAStatusCodeWithAText) {
    std::vector<UINT16> image = MakeImage();
    Seal(image);
    // The machine file takes the word number in decimal: 768 is 0x300, the word read below.
    Load(image, R"("bad_word": 768)");
    VEK_ADAPTER_HANDLE handle = Open(0);
    UINT16 value = 0;
    const VEK_STATUS status = VekReadEeprom16(handle, 768, &value);
    EXPECT_EQ(status, VEK_FAILED_TO_READ_EEPROM);
    EXPECT_STREQ(VekGetStatusCodeDescription(status), "Failed to read EEPROM or EEPROM image.");
}

// The flash size the NVM allows: 64 KB << word 0x28 bits 3:1, less 128 KB from 256 KB on when bit 0 (the whole
// part) is clear; an invalid NVM, or a word 0x28 that cannot be read, allows 64 KB.
TEST_F(Module0OnM144, TheNvmsFlashSizeFieldGivesTheAllowedFlash) {
    struct Case {
        UINT16 word28;
        bool sealed;
        const char *faults;
        UINT32 allowed;
    };
    // Worked from the table: 0x0005 has field 2, 64 KB << 2 = 256 KB, and bit 0 set, so 0x40000.
    // 0x0004 has the same field without bit 0, 256 - 128 = 128 KB or 0x20000. 0x0006 gives 512 -
    // 128 = 384 KB or 0x60000. 0x0002 stays at 128 KB, as nothing is taken off below 256 KB. The
    // last case makes word 40, which is 0x28, unreadable.
    for (const Case &c : {Case{0x0000, true, "", 0x10000}, Case{0x0002, true, "", 0x20000},
                          Case{0x0004, true, "", 0x20000}, Case{0x0005, true, "", 0x40000},
                          Case{0x0006, true, "", 0x60000}, Case{0x0007, true, "", 0x80000},
                          Case{0x000F, true, "", 0x800000}, Case{0x0007, false, "", 0x10000},
                          Case{0x0007, true, R"("bad_word": 40)", 0x10000}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.word28 << (c.sealed ? "" : " unsealed") << c.faults);
        std::vector<UINT16> image = MakeImage();
        // Word 0x28 is part of section 0, so it must be set before sealing; otherwise each case
        // would look like an invalid NVM and allow 64 KB.
        image[0x28] = c.word28;
        if (c.sealed) Seal(image);
        Load(image, c.faults);
        VEK_ADAPTER_HANDLE handle = Open(0);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekGetEepromFlashSize(handle), c.allowed);
        ReleaseAdaptersAndMachine(dir_);
    }
}

// Probing writes to the part, so it may start only when the stored settings were read and found
// invalid. A word that cannot be read proves nothing about them; here the size is still found,
// nothing is written and the contents stay as loaded.
TEST_F(Module0OnM144, AnUnreadableWordDuringDetectionDoesNotStartTheProbing) {
    std::vector<UINT16> image = MakeImage();
    Seal(image);
    Load(image, R"("bad_word": 16)");
    VEK_ADAPTER_HANDLE handle = Open(0);
    UINT32 size = 0;
    ASSERT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, kNvmWords);
    EXPECT_EQ(LogCount("spi write"), 0u);
    EXPECT_EQ(Nvm(), image_);
}

TEST_F(Module0OnM144, ProbingPutsBackTheWordItTestedWhateverTheTestShowed) {
    for (const char *faults : {"", R"("write_protect": true)"}) {
        SCOPED_TRACE(faults);
        std::vector<UINT16> image = MakeImage();  // unsealed: the stored settings are not trusted
        // The last word gets a value other than 0xFFFF, so that a word left erased or left with
        // test data after probing would differ from the image.
        image[kNvmWords - 1] = 0x0FF1;
        Load(image, faults);
        VEK_ADAPTER_HANDLE handle = Open(0);
        UINT32 size = 0;
        ASSERT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
        // Shows that the size really came from probing; without this the comparison below could
        // pass because nothing had been tried.
        EXPECT_TRUE(handle->EepromInfo.ManuallyDetected);
        EXPECT_GT(LogCount("spi write"), 0u);
        // Holds for the write-protected part too: there the test write has no effect, and the
        // restoring must not depend on what the test found.
        EXPECT_EQ(Nvm(), image_);
        VekReleaseAdapter(handle);
    }
}

TEST_F(Module0OnM144, EachPortReadsTheAddressOfItsOwnSection) {
    std::vector<UINT16> image = MakeImage();
    Seal(image);
    Load(image);
    // One port is opened and released at a time. Port 2 reads its section at 0xC0, whose words
    // 0x1B02, 0x8A21 and 0x423C give 02:1B:21:8A:3C:42.
    for (UINT32 port = 0; port < 4; ++port) {
        VEK_ADAPTER_HANDLE handle = Open(port);
        EXPECT_EQ(_VekBrelGetLanPort(handle), port);
        UINT8 mac[6] = {};
        EXPECT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_LAN, mac), VEK_SUCCESS);
        const UINT8 expected[6] = {0x02, 0x1B, 0x21, 0x8A, 0x3C, static_cast<UINT8>(0x40 + port)};
        EXPECT_EQ(std::memcmp(mac, expected, 6), 0) << "port " << port;
        // An address kind the card does not have is refused with a status of its own, not answered
        // with the LAN address.
        EXPECT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_BMC, mac), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
        VekReleaseAdapter(handle);
    }
}

TEST_F(Module0OnM144, AWrittenAddressAlsoReplacesTheFunctionsAlternateAddress) {
    std::vector<UINT16> image = MakeImage();
    // Word 0x37 points to the table of alternate addresses, here at 0x300. The word is in section
    // 0, so it has to be set before sealing.
    image[0x37] = 0x300;
    Seal(image);
    Load(image);
    VEK_ADAPTER_HANDLE handle = Open(2);
    UINT8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(VekWriteMacAddressToEeprom(handle, VEK_MAC_ADDRESS_LAN, mac), VEK_SUCCESS);
    const std::vector<UINT16> nvm = Nvm();
    // Port 2's address must be found in two places: its own section at 0xC0, and its entry of
    // three words in the alternate table at 0x300 + 3 * 2 = 0x306. The first two bytes 02 11 are
    // stored as the word 0x1102.
    for (UINT32 first : {0xC0u, 0x300u + 3 * 2}) {
        EXPECT_EQ(nvm[first], 0x1102);
        EXPECT_EQ(nvm[first + 1], 0x3322);
        EXPECT_EQ(nvm[first + 2], 0x5544);
    }
    EXPECT_EQ(nvm[0x300], 0xFFFF);  // port 0's alternate address stays
}

TEST_F(Module0OnM144, TheSizeWordOfAnImageTakesTheDetectedSize) {
    std::vector<UINT16> image = MakeImage();
    Seal(image);
    Load(image);
    VEK_ADAPTER_HANDLE handle = Open(0);
    UINT32 size = 0;
    ASSERT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);  // the NVM is known to be SPI from here on
    std::vector<UINT16> buffer(0x40, 0);
    // Only bits 13:10 may change. They are 0 in 0x4013, and field 6 shifted left by 10 is 0x1800,
    // so the result is 0x4013 | 0x1800 = 0x5813 with the other bits kept.
    buffer[0x12] = 0x4013;
    BOOLEAN updated = FALSE;
    EXPECT_EQ(VekUpdateEepromSizeWord(handle, buffer.data(), static_cast<UINT32>(buffer.size()), &updated), VEK_SUCCESS);
    EXPECT_TRUE(updated);
    EXPECT_EQ(buffer[0x12], 0x5813);  // 4096 words: field 6 in bits 13:10
    // Given a buffer, the update changes that buffer and leaves the card's NVM alone.
    EXPECT_EQ(Nvm(), image_);
}

// The size word is brought in line as the first NVM call of an open, in an image and in the NVM: before the mend
// the NVM's kind, not yet detected, read as Microwire, and the update answered 0 with nothing done.
TEST_F(Module0OnM144, TheSizeWordIsUpdatedByTheFirstNvmCallOfAnOpen) {
    std::vector<UINT16> image = MakeImage();
    Seal(image);
    for (bool in_image : {true, false}) {
        SCOPED_TRACE(in_image ? "image" : "NVM");
        Load(image);
        VEK_ADAPTER_HANDLE handle = Open(0);
        std::vector<UINT16> buffer(0x40, 0);
        BOOLEAN updated = FALSE;
        // A null buffer with size 0 asks for the NVM itself to be updated; a buffer asks for the
        // image in it. No other NVM call may come before this one, since GetEepromSize, for
        // instance, would already have detected the part.
        EXPECT_EQ(VekUpdateEepromSizeWord(handle, in_image ? buffer.data() : nullptr,
                                          in_image ? static_cast<UINT32>(buffer.size()) : 0, &updated),
                  VEK_SUCCESS);
        EXPECT_TRUE(updated);
        const UINT16 expected = 0x1800;  // 4096 words: field 6 in bits 13:10 over the word's 0
        EXPECT_EQ(in_image ? buffer[0x12] : Nvm()[0x12], expected);
        TearDown();
    }
}

// ---- PHY access ----------------------------------------------------------------------------------------------

TEST_F(Module0OnM144, OpeningTouchesNoPhyAndTheIdentifierIsReadOnFirstUse) {
    std::vector<UINT16> image = MakeImage();
    Seal(image);
    Load(image);
    VEK_ADAPTER_HANDLE handle = Open(0);
    ASSERT_NE(handle, nullptr);
    // The PHY is left alone until something asks for it, so opening must not leave a single MDIC
    // line in the log.
    EXPECT_EQ(LogCount("mdic"), 0u);
    EXPECT_EQ(handle->NdiFunctions.VekFuncReadPhyRegister16, _VekBrelReadPhyRegister16);
    EXPECT_EQ(handle->NdiFunctions.VekFuncGetPhyId, _VekBrelGetPhyId);

    UINT32 id = 0;
    // This first request makes the library look for the PHY. The address and the PHY type checked
    // below are results of that search, so they are read after it.
    ASSERT_EQ(_VekBrelGetPhyId(handle, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x03C60170u);
    EXPECT_EQ(_VekBrelGetPhyAddress(handle), 1u);
    EXPECT_EQ(_VekBrelHw(handle)->phy.type, zuvo_phy_m120);

    // The value written differs from the 0x01E1 that register 4 reads at the start in the paged
    // test below, so reading it back proves that the write arrived.
    ASSERT_EQ(_VekBrelWritePhyRegister16(handle, 4, 0x0DE1), VEK_SUCCESS);
    UINT16 value = 0;
    ASSERT_EQ(_VekBrelReadPhyRegister16(handle, 4, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x0DE1);
    // The internal PHY takes the generic paged form: page 0 register 4 is register 4.
    value = 0;
    ASSERT_EQ(_VeKBrelReadPhyRegister16Ex(handle, 0, 4, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x0DE1);
    EXPECT_EQ(LogCount("violation"), 0u);
}

TEST_F(Module0OnM144, PhyFailuresAreHardwareFailuresWithAZeroValue) {
    struct Case {
        const char *faults;
        UINT32 address;
    };
    // One case makes an MDIC command fail and the other removes the PHY. In both the search finds
    // nothing, and 0xFFFFFFFF is the address reported for a PHY that was not found.
    for (const Case &c : {Case{R"("mdic_error": 0)", 0xFFFFFFFF}, Case{R"("phy_absent": true)", 0xFFFFFFFF}}) {
        SCOPED_TRACE(c.faults);
        std::vector<UINT16> image = MakeImage();
        Seal(image);
        Load(image, c.faults);
        VEK_ADAPTER_HANDLE handle = Open(0);
        ASSERT_NE(handle, nullptr);
        // The caller's variable starts at 0xBEEF to show that a failed read sets it to 0 and does
        // not leave the old value to be taken for data.
        UINT16 value = 0xBEEF;
        EXPECT_EQ(_VekBrelReadPhyRegister16(handle, 4, &value), VEK_HARDWARE_FAILURE);
        EXPECT_EQ(value, 0);
        // The failed detection is not followed by an access of its own.
        const size_t before = LogCount("mdic");
        value = 0xBEEF;
        EXPECT_EQ(_VekBrelReadPhyRegister16(handle, 4, &value), VEK_HARDWARE_FAILURE);
        EXPECT_EQ(value, 0);
        // A write needs the PHY to be found first. As that fails again, the call must end before
        // any MDIC write is sent.
        EXPECT_EQ(_VekBrelWritePhyRegister16(handle, 4, 0x0DE1), VEK_HARDWARE_FAILURE);
        EXPECT_EQ(LogCount("mdic write"), 0u);
        EXPECT_GE(LogCount("mdic"), before);
        EXPECT_EQ(_VekBrelGetPhyAddress(handle), c.address);
        TearDown();
    }
}

// An M88-class PHY pages registers 29-31 by register 29 and the others by register 22; the page in force before
// is put back after the access, also when the access fails, and a failed read of it changes nothing.
TEST_F(Module0OnM144, M88PagedAccessPutsThePageBackOnEveryExit) {
    struct Case {
        const char *faults;  // the identifier reads are MDIC commands 1 and 2
        UINT32 page, reg;
        VEK_STATUS status;
        std::vector<std::string> mdic;
    };
    // Page 0x45 is cut to six bits for register 29: 0x45 & 0x3F = 5. Errors are counted from the
    // two identifier reads, so 3 is the read of the current page and 5 the data read. After error
    // 5 the old page is still written back; after error 3 it is not known, so nothing more is
    // sent. Register 32 is refused before any command.
    const std::vector<Case> cases = {
        {"", 0x45, 29, VEK_SUCCESS,
         {"mdic read phy 1 reg 29 = 0x0000", "mdic write phy 1 reg 29 0x0005", "mdic read phy 1 reg 29 = 0x0005",
          "mdic write phy 1 reg 29 0x0000"}},
        {"", 2, 4, VEK_SUCCESS,
         {"mdic read phy 1 reg 22 = 0x0000", "mdic write phy 1 reg 22 0x0002", "mdic read phy 1 reg 4 = 0x01E1",
          "mdic write phy 1 reg 22 0x0000"}},
        {R"("mdic_error": 5)", 2, 4, VEK_HARDWARE_FAILURE,
         {"mdic read phy 1 reg 22 = 0x0000", "mdic write phy 1 reg 22 0x0002", "mdic read phy 1 reg 4 = 0xFFFF",
          "mdic write phy 1 reg 22 0x0000"}},
        {R"("mdic_error": 3)", 2, 4, VEK_HARDWARE_FAILURE, {"mdic read phy 1 reg 22 = 0xFFFF"}},
        {"", 2, 32, VEK_INVALID_PARAMETER, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.faults) + " register " + std::to_string(c.reg));
        std::vector<UINT16> image = MakeImage();
        Seal(image);
        Load(image, c.faults);
        VEK_ADAPTER_HANDLE handle = Open(0);
        ASSERT_NE(handle, nullptr);
        UINT32 id = 0;
        // The identifier is read before the type is overridden, so the search is over and its two
        // commands are spent; otherwise it would run inside the access under test and replace the
        // forced type.
        ASSERT_EQ(_VekBrelGetPhyId(handle, &id), VEK_SUCCESS);
        zuvo_hw *hw = _VekBrelHw(handle);
        // The simulated card has an internal PHY of another class. Forcing type and identifier
        // sends the library down the M88 paging path while the card goes on answering at address
        // 1.
        hw->phy.type = zuvo_phy_m88;
        hw->phy.id = 0x01410DD0;
        // Empties the log so that it holds the paged access alone. The count behind "mdic_error"
        // goes on from the start of the machine, which is why the cases count the identifier
        // reads.
        sim::m144_clear_log(Location(0));
        UINT16 value = 0xBEEF;
        EXPECT_EQ(_VeKBrelReadPhyRegister16Ex(handle, c.page, c.reg, &value), c.status);
        if (c.status != VEK_SUCCESS) {
            EXPECT_EQ(value, 0);
        }
        std::vector<std::string> mdic;
        for (const std::string &line : sim::m144_log(Location(0))) {
            if (line.rfind("mdic", 0) == 0) mdic.push_back(line);
        }
        EXPECT_EQ(mdic, c.mdic);
        TearDown();
    }
}

// An SGMII port whose M88-class PHY sits on MDIO: the identifier is read on first use at the address MDICNFG
// names, and the paged form of registers 29-31 pages through register 29 (six bits) and puts the page back.
TEST_F(Module0OnM144, SgmiiPortFindsItsM88PhyOnFirstUse) {
    std::vector<UINT16> image = MakeImage();
    Seal(image);
    // The extra text starts with a comma because Load appends it behind port 0's existing keys.
    Load(image, "", R"(, "media": {"profile": "sgmii_mdio", "phy_address": 2})");
    VEK_ADAPTER_HANDLE handle = Open(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(LogCount("mdic"), 0u);
    UINT32 id = 0;
    ASSERT_EQ(VekGetPhyId(handle, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x01410DD0u);
    EXPECT_EQ(_VekBrelGetPhyAddress(handle), 2u);
    EXPECT_EQ(_VekBrelHw(handle)->phy.type, zuvo_phy_m88);
    sim::m144_clear_log(Location(0));
    // Page 0x45 arrives in register 29 as 5, as in the read above. A write needs four commands:
    // save the page, select the new one, write register 30, put the page back.
    ASSERT_EQ(VekWritePhyRegister16Ex(handle, 0x45, 30, 0x1234), VEK_SUCCESS);
    std::vector<std::string> mdic;
    for (const std::string &line : sim::m144_log(Location(0))) {
        if (line.rfind("mdic", 0) == 0) mdic.push_back(line);
    }
    EXPECT_EQ(mdic, (std::vector<std::string>{"mdic read phy 2 reg 29 = 0x0000", "mdic write phy 2 reg 29 0x0005",
                                              "mdic write phy 2 reg 30 0x1234", "mdic write phy 2 reg 29 0x0000"}));
    EXPECT_EQ(LogCount("violation"), 0u);
}

// The XK PHY's wake-up pages 800 and 801 open through the port-control register of page 769, which is put back
// also when the access fails.
TEST_F(Module0OnM144, WakeupPagesPutThePortControlBackOnEveryExit) {
    struct Case {
        const char *faults;  // the identifier reads are MDIC commands 1 and 2; the data read is the 9th
        UINT32 page;
        VEK_STATUS status;
    };
    for (const Case &c : {Case{"", 800, VEK_SUCCESS}, Case{"", 801, VEK_SUCCESS},
                          Case{R"("mdic_error": 9)", 800, static_cast<VEK_STATUS>(ZUVO_STATUS_PHY_ERROR)}}) {
        SCOPED_TRACE(std::string(c.faults) + " page " + std::to_string(c.page));
        std::vector<UINT16> image = MakeImage();
        Seal(image);
        Load(image, c.faults);
        VEK_ADAPTER_HANDLE handle = Open(0);
        ASSERT_NE(handle, nullptr);
        UINT32 id = 0;
        ASSERT_EQ(_VekBrelGetPhyId(handle, &id), VEK_SUCCESS);
        // Selects the XK paging code on a card whose own PHY is of another type; it has to follow
        // the identifier read, which sets the type itself.
        _VekBrelHw(handle)->phy.type = zuvo_phy_xk;
        sim::m144_clear_log(Location(0));
        UINT16 value = 0;
        // The failed case returns the shared code's own status, ZUVO_STATUS_PHY_ERROR, unlike the
        // M88 path, which reports VEK_HARDWARE_FAILURE.
        EXPECT_EQ(VekReadPhyRegister16Ex(handle, c.page, 5, &value), c.status);
        std::vector<std::string> mdic;
        for (const std::string &line : sim::m144_log(Location(0))) {
            if (line.rfind("mdic", 0) == 0) mdic.push_back(line);
        }
        // The count is nine in the failed case too, since the steps that put the port control back
        // are never skipped.
        ASSERT_EQ(mdic.size(), 9u);
        // Register 31 takes the page shifted left by 5: 800 gives 0x6400, 801 gives 0x6420, and
        // 769 gives 0x6020 below. Register 17 then takes the register number 5, and entry 6 is the
        // data access, the ninth command when the two identifier reads are counted.
        EXPECT_EQ(mdic[4], c.page == 800 ? "mdic write phy 1 reg 31 0x6400" : "mdic write phy 1 reg 31 0x6420");
        EXPECT_EQ(mdic[5], "mdic write phy 1 reg 17 0x0005");
        EXPECT_EQ(mdic[7], "mdic write phy 1 reg 31 0x6020");
        // The last step writes 0 to register 17 on page 769, which closes the access to the
        // wake-up pages again.
        EXPECT_EQ(mdic[8], "mdic write phy 1 reg 17 0x0000");
        EXPECT_EQ(LogCount("violation"), 0u);
        TearDown();
    }
}

TEST_F(Module0OnM144, OpeningASerdesPortAsksItsModule) {
    struct Case {
        const char *first;
        zuvo_media_type media;
        bool sgmii;
        UINT32 link_mode;
    };
    // The module found at opening decides the link mode. The copper module turns the port into a
    // copper port with mode 2; the 100base_fx one keeps it an internal serdes port with mode 3.
    // SGMII is marked active in both.
    for (const Case &c : {Case{R"(, "media": "serdes", "module": "1000base_t")", zuvo_media_type_copper, true, 2},
                          Case{R"(, "media": "serdes", "module": "100base_fx")", zuvo_media_type_internal_serdes, true, 3}}) {
        SCOPED_TRACE(c.first);
        std::vector<UINT16> image = MakeImage();
        Seal(image);
        Load(image, "", c.first);
        VEK_ADAPTER_HANDLE handle = Open(0);
        ASSERT_NE(handle, nullptr);
        const zuvo_hw *hw = _VekBrelHw(handle);
        EXPECT_EQ(hw->phy.media_type, c.media);
        EXPECT_EQ(hw->dev_spec._m115.sgmii_active, c.sgmii);
        UINT32 ctrl_ext = 0;
        ASSERT_EQ(VekReadMacRegister32(handle, 0x18, &ctrl_ext), VEK_SUCCESS);
        // The link mode is held in bits 23:22 of register 0x18, so mode 2 reads as 0x800000 and
        // mode 3 as 0xC00000 before the shift.
        EXPECT_EQ((ctrl_ext >> 22) & 3, c.link_mode);
        UINT8 identifier = 0;
        ASSERT_EQ(VekReadI2CEeprom8(handle, 0, &identifier), VEK_SUCCESS);
        EXPECT_EQ(identifier, 3);
        EXPECT_EQ(LogCount("violation"), 0u);
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    }
}

TEST_F(Module0OnM144, RegisterAccessStaysInsideTheWindow) {
    std::vector<UINT16> image = MakeImage();
    Seal(image);
    Load(image);
    VEK_ADAPTER_HANDLE handle = Open(0);
    ASSERT_NE(handle, nullptr);
    UINT32 value = 0;
    // The register window is 0x20000 bytes and an access takes four, so 0x1FFFC is the last offset
    // that fits. 0x1FFFD would reach 0x20000, one byte past the end, and is refused just as
    // 0x20000 itself is.
    for (VEK_REGISTER offset : {0x1FFFDu, 0x1FFFEu, 0x1FFFFu, 0x20000u}) {
        EXPECT_EQ(_VekBrelReadMacRegister32(handle, offset, &value), VEK_INVALID_MAC_REGISTER) << offset;
        EXPECT_EQ(_VekBrelWriteMacRegister32(handle, offset, 0), VEK_INVALID_MAC_REGISTER) << offset;
    }
    EXPECT_EQ(_VekBrelReadMacRegister32(handle, 0x1FFFC, &value), VEK_SUCCESS);
}

TEST(Module0Slots, MembersWhoseCodeIsNotInThisBuildAreListed) {
    UINT32 count = 0;
    const BREL_PENDING_SLOT *pending = _VekBrelPendingSlots(&count);
    // With the chipset K1, ECC and jumbo steps built the list can be empty.
    ASSERT_TRUE(count == 0 || pending != nullptr);
    // Searches the list by member name, while the loop after it searches by function name. With a
    // count of 0 the list may be null, and the search over the empty range finds nothing.
    auto listed = [&](const char *member) {
        return std::any_of(pending, pending + count, [&](const BREL_PENDING_SLOT &slot) {
            return std::strcmp(slot.Member, member) == 0;
        });
    };
    // None of these functions may be listed as pending: a row naming one would mean that its slot
    // is not filled.
    for (const char *function : {"_VekBrelStartAdapter", "_VekBrelStopAdapter", "_VekBrelResetAdapter",
                                 "_VekBrelResetPhy", "_VekBrelSetInterrupts", "_VekBrelReadAdapterMacAddress",
                                 "_VekBrelSetLineLoopback", "_VekBrelSetMphyHorviMode",
                                 "_VekBrelSetMphyLoopbackInHorviMode", "_VekBrelSetMphyGbeMode",
                                 "_VekBrelWriteMphyRegister32"}) {
        EXPECT_TRUE(std::none_of(pending, pending + count,
                                 [&](const BREL_PENDING_SLOT &slot) { return std::strcmp(slot.Function, function) == 0; }))
            << function;
    }
    EXPECT_FALSE(listed("ResetAdapter")) << "a virtual function resets its own way, now built";
    EXPECT_FALSE(listed("_VekFuncGetOriginalETrackIdOffset"));  // the private member is stored
    EXPECT_FALSE(listed("ReadEeprom16"));
    EXPECT_FALSE(listed("GetTransmitResourceCountOnQueue"));  // the core's pool count, stored
    for (const char *member : {"GetPhyAddress", "GetPhyId", "ReadPhyRegister16", "ReadPhyRegister16Ex", "WritePhyRegister16",
                               "WritePhyRegister16Ex", "ReadI2CEeprom8", "WriteI2CEeprom8", "ReadMphyRegister32"}) {
        EXPECT_FALSE(listed(member)) << member;
    }
    // The core's generic functions are all stored: no pending row names one.
    for (UINT32 i = 0; i < count; ++i) {
        const std::string function = pending[i].Function;
        // A result of 0 would mean that the name starts with "_VekGeneric"; the prefix further
        // into the name is allowed.
        EXPECT_NE(function.rfind("_VekGeneric", 0), 0u) << function;
        for (const char *generic : {"_VekGetOtpSize", "_VekReadOtp", "_VekWriteOtp", "_VekGetAvailableOtpSize"}) {
            EXPECT_NE(function, generic);
        }
    }
}

}  // namespace

namespace {

// Registers through the configuration-space window (init flag 0x2), through the driver and driverless: the
// receive address that the port loaded from its NVM section reads back over the window as the image's words,
// and the card logs every window access in order.
constexpr UINT32 kRal0 = 0x5400;
// Formats a value as the card's log prints it, eight digits in capitals with leading zeros:
// 0x8A211B02 gives "8A211B02" and 0x1B02 gives "00001B02".
std::string Hex8(UINT32 value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// The parameter becomes Global_XjDriverLessMode: true runs the test without the driver, false
// through it.
class Module0CsrWindow : public Module0OnM144, public ::testing::WithParamInterface<bool> {};

TEST_P(Module0CsrWindow, RegistersReadOverTheWindowHoldTheImageWords) {
    std::vector<UINT16> image = MakeImage();
    Seal(image);
    Load(image);
    // The mode is set before Open so that the adapter is opened in it, and both runs set it, so
    // neither depends on what an earlier test left.
    Global_XjDriverLessMode = GetParam() ? TRUE : FALSE;
    VEK_ADAPTER_HANDLE handle = Open(1, kToolFlags | 0x2);
    ASSERT_NE(handle, nullptr);
    // Flag 0x2 replaces the two register functions of the table with those that go through
    // configuration space, so callers of the public functions need not know the difference.
    EXPECT_EQ(handle->NdiFunctions.VekFuncReadMacRegister32, _VekGenericReadMacRegister32Pci);
    EXPECT_EQ(handle->NdiFunctions.VekFuncWriteMacRegister32, _VekGenericWriteMacRegister32Pci);
    // Removes what opening logged, because the log is later compared line by line as a whole.
    sim::m144_clear_log(Location(1));
    const UINT16 section = kSections[1];
    UINT32 low = 0, high = 0, status = 0;
    ASSERT_EQ(VekReadMacRegister32(handle, kRal0, &low), VEK_SUCCESS);
    ASSERT_EQ(VekReadMacRegister32(handle, kRal0 + 4, &high), VEK_SUCCESS);
    // The first address word is the low half: 0x1B02 and 0x8A21 give 0x8A211B02. The next register
    // holds the third word, 0x413C for port 1, in its low 16 bits; its upper bits are not part of
    // the address and are masked off.
    EXPECT_EQ(low, static_cast<UINT32>(image[section] | image[section + 1] << 16));
    EXPECT_EQ(high & 0xFFFF, image[section + 2]);
    ASSERT_EQ(VekReadMacRegister32(handle, 0x8, &status), VEK_SUCCESS);
    // A peek leaves no line in the log. The exact comparison below relies on that, since two peeks
    // are made before the log is fetched.
    EXPECT_EQ(status, sim::register_peek(Location(1), 0, 0x8));
    ASSERT_EQ(VekWriteMacRegister32(handle, kRal0, 0x12345678), VEK_SUCCESS);
    EXPECT_EQ(sim::register_peek(Location(1), 0, kRal0), 0x12345678u);

    // Each register access: the offset with the enable bit, the data, the offset without it.
    const std::vector<std::string> log = sim::m144_log(Location(1));
    const std::vector<std::string> expected = {
        "csr window address 0x80005400", "csr window read 0x05400 = 0x" + Hex8(low), "csr window address 0x00005400",
        "csr window address 0x80005404", "csr window read 0x05404 = 0x" + Hex8(high), "csr window address 0x00005404",
        "csr window address 0x80000008", "csr window read 0x00008 = 0x" + Hex8(status), "csr window address 0x00000008",
        "csr window address 0x80005400", "csr window write 0x05400 0x12345678", "csr window address 0x00005400"};
    EXPECT_EQ(log, expected);
    // Dword 38 of configuration space is offset 152, the window's address register. Its top bit
    // enables the window and must be clear once the last access is over.
    EXPECT_EQ(sim::config_read(Location(1), 38 * 4) & 0x80000000u, 0u) << "the window is left closed";
}

INSTANTIATE_TEST_SUITE_P(Transports, Module0CsrWindow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param) { return param.param ? "Sysfs" : "Driver"; });

}  // namespace

namespace {

// The same port through the mapped register BAR and through the configuration-space window (init flag 0x2),
// the latter through the driver and driverless: the shared code is set up either way, so NVM words and the
// copper PHY are reached alike.
struct RegisterRoad {
    // Becomes the ending of the test's name, so it must be unique within the list and use only
    // letters and digits.
    const char *Name;
    // Added to kToolFlags for the open; bit 0x2 selects the window, and without it the mapped BAR
    // is used.
    UINT32 Flags;
    bool Driverless;
};
class Module0RegisterRoads : public Module0OnM144, public ::testing::WithParamInterface<RegisterRoad> {
  protected:
    bool OverTheWindow() const { return (GetParam().Flags & 0x2) != 0; }
    // Counts one line for each register access: the address written with the enable bit, whose
    // first digit is 8 because offsets are small. The closing line begins with 0x0 and is not
    // counted.
    size_t WindowAccesses(UINT32 port) const {
        const std::vector<std::string> log = sim::m144_log(Location(port));
        return std::count_if(log.begin(), log.end(),
                             [](const std::string &line) { return line.rfind("csr window address 0x8", 0) == 0; });
    }
};

TEST_P(Module0RegisterRoads, NvmWordsReadOnEveryPortEqualTheImage) {
    std::vector<UINT16> image = MakeImage();
    // Gives the words from 0x200 up values that all differ, as the factor is odd and the index is
    // below 65536; word 0x345 becomes 0x49D3. A read from a wrong index therefore shows. Starting
    // at 0x200 leaves the four sections untouched.
    for (UINT32 k = 0x200; k < kNvmWords; ++k) image[k] = static_cast<UINT16>(k * 0x9E37u);
    Seal(image);
    Load(image);
    Global_XjDriverLessMode = GetParam().Driverless ? TRUE : FALSE;
    for (UINT32 port : {0u, 1u}) {
        SCOPED_TRACE("port " + std::to_string(port));
        VEK_ADAPTER_HANDLE handle = Open(port, kToolFlags | GetParam().Flags);
        ASSERT_NE(handle, nullptr);
        // The window road maps no registers, so a null RegisterSet is normal there, and code must
        // not use it without checking.
        EXPECT_EQ(handle->RegisterSet == nullptr, OverTheWindow());
        const zuvo_hw *hw = _VekBrelHw(handle);
        EXPECT_NE(hw->nvm.ops.read, nullptr);
        // The shared code has to be set up the same on both roads: its read function is in place
        // and it knows the full size.
        EXPECT_EQ(hw->nvm.word_size, static_cast<u16>(kNvmWords));
        sim::m144_clear_log(Location(port));
        std::vector<UINT16> words(kNvmWords, 0xDEAD);
        ASSERT_EQ(VekReadEepromBuffer16(handle, 0, kNvmWords, words.data()), VEK_SUCCESS);
        EXPECT_EQ(words, image);
        UINT16 word = 0;
        ASSERT_EQ(VekReadEeprom16(handle, 0x345, &word), VEK_SUCCESS);
        EXPECT_EQ(word, image[0x345]);
        EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
        // Every register access of the NVM reads went over the window, or none did; each one as the offset with
        // the enable bit, the data, the offset without it.
        EXPECT_EQ(WindowAccesses(port) != 0, OverTheWindow());
        std::vector<std::string> window;
        for (const std::string &line : sim::m144_log(Location(port))) {
            if (line.rfind("csr window", 0) == 0) window.push_back(line);
        }
        // On the mapped road the list is empty and the loop does nothing. On the window road a
        // remainder would mean that an access was begun and not closed, or that two were mixed.
        ASSERT_EQ(window.size() % 3, 0u);
        for (size_t i = 0; i < window.size(); i += 3) {
            ASSERT_EQ(window[i].rfind("csr window address 0x8", 0), 0u) << window[i];
            EXPECT_TRUE(window[i + 1].rfind("csr window read 0x", 0) == 0 || window[i + 1].rfind("csr window write 0x", 0) == 0)
                << window[i + 1];
            // Builds the expected closing line from the opening one by replacing the leading 8
            // with 0: 0x80005400 must be followed by 0x00005400.
            EXPECT_EQ(window[i + 2], "csr window address 0x0" + window[i].substr(std::string("csr window address 0x8").size()));
        }
        EXPECT_EQ(sim::config_read(Location(port), 38 * 4) & 0x80000000u, 0u) << "the window is left closed";
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    }
    EXPECT_EQ(Nvm(), image) << "reading writes nothing";
}

TEST_P(Module0RegisterRoads, CopperPortReachesItsPhy) {
    std::vector<UINT16> image = MakeImage();
    Seal(image);
    Load(image);
    Global_XjDriverLessMode = GetParam().Driverless ? TRUE : FALSE;
    VEK_ADAPTER_HANDLE handle = Open(0, kToolFlags | GetParam().Flags);
    ASSERT_NE(handle, nullptr);
    UINT32 id = 0;
    ASSERT_EQ(VekGetPhyId(handle, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x03C60170u);  // the m144 internal copper PHY: identifier 0x03C60171 without the revision
    EXPECT_EQ(VekGetPhyAddress(handle), 1u);
    constexpr UINT32 kAdvertisement = 4;
    UINT16 before = 0, after = 0;
    ASSERT_EQ(VekReadPhyRegister16(handle, kAdvertisement, &before), VEK_SUCCESS);
    // Exclusive-or makes the new value differ from the old one whatever it was, so reading it back
    // cannot pass by chance.
    const UINT16 written = static_cast<UINT16>(before ^ 0x0140);  // 100 full and 10 full flipped
    ASSERT_EQ(VekWritePhyRegister16(handle, kAdvertisement, written), VEK_SUCCESS);
    ASSERT_EQ(VekReadPhyRegister16(handle, kAdvertisement, &after), VEK_SUCCESS);
    EXPECT_EQ(after, written);

    zuvo_hw *hw = _VekBrelHw(handle);
    UINT16 control = 0;
    // Calls the shared code directly on the structure and then checks through the library. Bit
    // 0x0800 of PHY register 0 must follow both calls, which shows that the shared code reaches
    // the PHY over the same road.
    zuvo_power_down_phy_copper(hw);
    ASSERT_EQ(VekReadPhyRegister16(handle, 0, &control), VEK_SUCCESS);
    EXPECT_NE(control & 0x0800, 0) << "powered down";
    zuvo_power_up_phy_copper(hw);
    ASSERT_EQ(VekReadPhyRegister16(handle, 0, &control), VEK_SUCCESS);
    EXPECT_EQ(control & 0x0800, 0) << "powered up";
    // The log was not cleared here, so opening counts as well: the mapped road must not have used
    // the window even then.
    EXPECT_EQ(WindowAccesses(0) != 0, OverTheWindow());
    EXPECT_EQ(LogCount("violation"), 0u);
}

// The last road adds 0x80000000 to the window flag, so the window is tried with a fuller
// initialization than the tools use.
INSTANTIATE_TEST_SUITE_P(Roads, Module0RegisterRoads,
                         ::testing::Values(RegisterRoad{"Mapped", 0x0, false}, RegisterRoad{"WindowDriver", 0x2, false},
                                           RegisterRoad{"WindowSysfs", 0x2, true},
                                           RegisterRoad{"WindowFullInit", 0x80000002, false}),
                         [](const ::testing::TestParamInfo<RegisterRoad> &param) { return std::string(param.param.Name); });

// The platform's MSI-X table where the machine file puts it: in the 64-bit BAR that module 0 maps as its MSI-X
// window. A vector's address and data round-trip through the module, its control dword reads masked, and the
// capabilities name MSI at 0x50 and the table in that BAR.
TEST_F(Module0OnM144, MsixTableInASixtyFourBitBarRoundTripsThroughTheModule) {
    std::vector<UINT16> image = MakeImage();
    Seal(image);
    // The table is placed in the second listed BAR, the 64-bit one of 0x4000 bytes, at offset 0.
    // The first BAR keeps the registers.
    Load(image, "",
         R"(, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem64", "size": "0x4000"}],)"
         R"( "msix": {"bar": 1, "offset": "0x0"})");
    VEK_ADAPTER_HANDLE handle = Open(0);
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(handle->MsixAddress, nullptr);
    const UINT64 bar = sim::pci_function(Location(0)).bars[1].address;
    EXPECT_EQ(handle->MsixPhysicalAddress, bar);

    UINT32 control = 0;
    // The index counts dwords, four to a vector: address low, address high, data, control. Index 3
    // is vector 0's control and index 7 is vector 1's.
    ASSERT_EQ(VekReadMsixMemory32(handle, 3, &control), VEK_SUCCESS);
    EXPECT_EQ(control, 1u) << "vector 0 masked at reset";
    ASSERT_EQ(VekWriteMsixMemory32(handle, 0, 0xFEE01007), VEK_SUCCESS);  // address bits 1:0 read 0
    ASSERT_EQ(VekWriteMsixMemory32(handle, 1, 0x00000001), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMsixMemory32(handle, 2, 0x00004041), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMsixMemory32(handle, 3, 0xFFFFFFFE), VEK_SUCCESS);  // only the mask bit is writable
    UINT32 value[4] = {};
    for (UINT32 i = 0; i < 4; ++i) ASSERT_EQ(VekReadMsixMemory32(handle, i, &value[i]), VEK_SUCCESS);
    // 0xFEE01007 comes back as 0xFEE01004, without the two low bits.
    EXPECT_EQ(value[0], 0xFEE01004u);
    EXPECT_EQ(value[1], 0x00000001u);
    EXPECT_EQ(value[2], 0x00004041u);
    // 0xFFFFFFFE was written; bit 0, the mask, was 0 and the other bits are not writable, so the
    // whole dword reads 0.
    EXPECT_EQ(value[3], 0u) << "unmasked";
    ASSERT_EQ(VekReadMsixMemory32(handle, 7, &control), VEK_SUCCESS);
    EXPECT_EQ(control, 1u) << "vector 1 untouched";
    // The pending bits, 0x800 above the table, read 0 and keep it.
    ASSERT_EQ(VekWriteMsixMemory32(handle, 0x200, 0xFFFFFFFF), VEK_SUCCESS);
    UINT32 pending = 0xFFFFFFFF;
    ASSERT_EQ(VekReadMsixMemory32(handle, 0x200, &pending), VEK_SUCCESS);
    EXPECT_EQ(pending, 0u);

    UINT32 offset = 0;
    BOOLEAN present = FALSE;
    ASSERT_EQ(VekGetMsiCapabilities(handle, &offset, &present), VEK_SUCCESS);
    EXPECT_TRUE(present);
    EXPECT_EQ(offset, 0x50u);
    UINT32 mask = 0, table_offset = 0xFFFF, capability = 0;
    VEK_PHYSICAL_ADDRESS table = 0;
    present = FALSE;
    ASSERT_EQ(VekGetMsiXCapabilities(handle, &mask, &table, &table_offset, &capability, &present), VEK_SUCCESS);
    EXPECT_TRUE(present);
    EXPECT_EQ(capability, 0x70u);
    EXPECT_EQ(table_offset, 0u);
    // The low four bits of a memory BAR are flags and not address, so they are removed before the
    // comparison and checked on their own afterwards.
    EXPECT_EQ(table & ~VEK_PHYSICAL_ADDRESS{0xF}, bar) << "the 64-bit BAR, both dwords";
    EXPECT_EQ(table & 0x6, 0x4u) << "the BAR says 64-bit";
    // The address must lie above 4 GB; otherwise its upper dword would be 0 and a library that
    // dropped it would still pass.
    EXPECT_GT(bar, 0xFFFFFFFFull);
    // The dword after the capability's first, at 0x70 + 4, holds the table offset with the BAR
    // number in its low three bits.
    EXPECT_EQ(sim::config_read(Location(0), 0x74) & 0x7, 1u) << "table indicator: BAR 1";
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
}

// ---- flash: the serial part behind FLA, its window at BAR + 0x20000 and the I/O pair on the m144
class Module0FlashOnM144 : public Module0OnM144 {
  protected:
    // Gives each offset a byte that can be worked out again: offset 0 gives 3, 1 gives 10, 0x100
    // gives 1792 + 1 + 3 = 4 modulo 256. The added at >> 8 makes one 256-byte block differ from
    // the next, so a read from the wrong block shows.
    static UINT8 Pattern(UINT32 at) { return static_cast<UINT8>(at * 7 + (at >> 8) + 3); }

    // A sealed card whose port 0 has the 1 MB part holding Pattern, a 2 MB register BAR and an I/O BAR.
    VEK_ADAPTER_HANDLE OpenWithFlash(int bar_control, const std::string &faults = "") {
        std::vector<UINT16> image = MakeImage();
        Seal(image);
        // Must be the directory that Load uses, since the flash image has to be in place before
        // Load reads the machine text that names it.
        const std::string dir =
            (std::filesystem::temp_directory_path() / ("brel-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
        flash_ = dir + "/flash.bin";
        std::string bytes(kPart, '\0');
        for (UINT32 at = 0; at < kPart; ++at) bytes[at] = static_cast<char>(Pattern(at));
        std::ofstream(flash_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        Load(image, faults,
             R"(, "flash": {"chip": "sector1m", "image": ")" + flash_ + R"(", "bar_control": )" +
                 std::to_string(bar_control) +
                 R"(}, "bars": [{"type": "mem32", "size": "0x200000"}, {"type": "io", "size": "0x20"}])");
        return Open(0);
    }

    // Opens the file anew on each call and so shows the part as the simulator has stored it,
    // independent of the library's window.
    std::string FlashFile() const {
        std::ifstream in(flash_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static UINT32 Reg(VEK_ADAPTER_HANDLE handle, VEK_REGISTER offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS);
        return value;
    }

    static constexpr UINT32 kPart = 0x100000;
    std::string flash_;
};

// The chip's id from its serial lines, the usable size FLASH_BAR_CTRL allows (64 KB << bits 8-10, less 128 KB
// without the whole-part bit 13), and FLOP loaded with the chip's erase opcodes (whole part 0xC7, 4 KB 0x20).
TEST_F(Module0FlashOnM144, TheSerialPartIsIdentifiedAndLimitedByTheFlashBarControl) {
    struct Case {
        int bar_control;
        UINT32 usable;
    };
    // Worked from the control values: 0x2400 has 4 in bits 8-10 and bit 13 set, 64 KB << 4 = 1 MB.
    // 0x0300 has 3 and no bit 13, 512 - 128 = 384 KB or 0x60000. 0x2300 has 3 with bit 13, the
    // full 512 KB or 0x80000.
    for (const Case c : {Case{0x2400, 0x100000}, Case{0x0300, 0x60000}, Case{0x2300, 0x80000}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.bar_control);
        VEK_ADAPTER_HANDLE handle = OpenWithFlash(c.bar_control);
        ASSERT_NE(handle, nullptr);
        UINT16 id = 0;
        EXPECT_EQ(VekGetFlashChipId(handle, &id), VEK_SUCCESS);
        EXPECT_EQ(id, 0x1F45);
        UINT32 size = 0;
        EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
        EXPECT_EQ(size, c.usable);
        // The low byte is the whole-part opcode 0xC7 and the high byte the 4 KB one, 0x20.
        EXPECT_EQ(Reg(handle, 0x103C), 0x20C7u);
        EXPECT_TRUE(sim::m144_log_problems(Location(0)).empty());
        ReleaseAdaptersAndMachine(dir_);
    }
}

// A request for the pins that is never granted: the part is never reached (no id) and the pins the library moved
// anyway are in the card's log.
TEST_F(Module0FlashOnM144, WithoutTheGrantThePartIsNotReached) {
    VEK_ADAPTER_HANDLE handle = OpenWithFlash(0x2400, R"("flash_no_grant": true)");
    ASSERT_NE(handle, nullptr);
    UINT16 id = 0;
    EXPECT_NE(VekGetFlashChipId(handle, &id), VEK_SUCCESS);
    EXPECT_NE(id, 0x1F45);
    EXPECT_EQ(Reg(handle, 0x1C) & 0x20, 0u);
    const std::vector<std::string> problems = sim::m144_log_problems(Location(0));
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems.front(), "violation FLA pins moved without the flash grant (function 0)");
}

// Reads through the window equal the part; a byte is programmed only between write enable and disable (EECD
// bits 5:4), the part untouched otherwise.
TEST_F(Module0FlashOnM144, TheWindowReadsThePartAndWritesOnlyWhileEnabled) {
    VEK_ADAPTER_HANDLE handle = OpenWithFlash(0x2400);
    ASSERT_NE(handle, nullptr);
    // Offsets 1 and 0x1235 make the wider reads start off their alignment, and 0xFFFFC is the last
    // dword of the part, ending at 0xFFFFF.
    for (const UINT32 at : {0u, 1u, 0x1235u, 0xFFFFCu}) {
        SCOPED_TRACE(at);
        UINT8 byte = 0;
        UINT16 word = 0;
        UINT32 dword = 0;
        EXPECT_EQ(VekReadFlash8(handle, at, &byte), VEK_SUCCESS);
        EXPECT_EQ(byte, Pattern(at));
        EXPECT_EQ(VekReadFlash16(handle, at, &word), VEK_SUCCESS);
        // The byte at the lower offset is the low one: at offset 0 the bytes 3 and 10 give 0x0A03.
        EXPECT_EQ(word, Pattern(at) | Pattern(at + 1) << 8);
        EXPECT_EQ(VekReadFlash32(handle, at, &dword), VEK_SUCCESS);
        EXPECT_EQ(dword, Pattern(at) | Pattern(at + 1) << 8 | Pattern(at + 2) << 16 |
                             static_cast<UINT32>(Pattern(at + 3)) << 24);
    }
    // Bits 5:4 of EECD read 01 while writes are disabled and 10 while they are enabled; opening
    // leaves them disabled.
    EXPECT_EQ(Reg(handle, 0x10) & 0x30, 0x10u);
    // The call returns success although the card ignores the byte. Success only means that the
    // access was made, so callers must enable writes first and read back to be sure.
    EXPECT_EQ(VekWriteFlash8(handle, 0x100, 0x00), VEK_SUCCESS);
    EXPECT_EQ(static_cast<UINT8>(FlashFile()[0x100]), Pattern(0x100));
    EXPECT_EQ(sim::m144_log_problems(Location(0)),
              std::vector<std::string>{"violation window write 0x000100 ignored: flash writes disabled"});
    ASSERT_EQ(VekFlashWriteEnable(handle), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x10) & 0x30, 0x20u);
    EXPECT_EQ(VekWriteFlash8(handle, 0x101, 0x00), VEK_SUCCESS);
    ASSERT_EQ(VekFlashWriteDisable(handle), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, 0x10) & 0x30, 0x10u);
    EXPECT_EQ(VekWriteFlash8(handle, 0x102, 0x00), VEK_SUCCESS);
    const std::string flash = FlashFile();
    EXPECT_EQ(static_cast<UINT8>(flash[0x100]), Pattern(0x100));
    EXPECT_EQ(static_cast<UINT8>(flash[0x101]), 0x00);
    EXPECT_EQ(static_cast<UINT8>(flash[0x102]), Pattern(0x102));
    // Two lines for the two ignored writes, at 0x100 and 0x102; the enabled write at 0x101 adds
    // none.
    EXPECT_EQ(sim::m144_log_problems(Location(0)).size(), 2u);
}

// The whole-part erase through FLA bit 31 waits for busy to fall and gives EECD back as it was; a part that stays
// busy is a failed erase.
TEST_F(Module0FlashOnM144, TheEraseRunsThroughTheFlashRegisterAndWaitsForIt) {
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "stuck busy" : "");
        VEK_ADAPTER_HANDLE handle = OpenWithFlash(0x2400, stuck ? R"("flash_stuck_busy": true)" : "");
        ASSERT_NE(handle, nullptr);
        const UINT32 eecd = Reg(handle, 0x10);
        EXPECT_EQ(VekEraseFlashImage(handle), stuck ? VEK_FLASH_WRITE_FAILED : VEK_SUCCESS);
        // EECD must be as it was after a failed erase too, so that flash writes do not stay
        // enabled.
        EXPECT_EQ(Reg(handle, 0x10), eecd);
        if (!stuck) {
            EXPECT_EQ(FlashFile(), std::string(kPart, '\xFF'));
        }
        ReleaseAdaptersAndMachine(dir_);
    }
}

// Through the I/O pair the address port takes 0x80000 + index and the data port of the index's lane gives the
// bytes; an access past the usable flash touches no port.
TEST_F(Module0FlashOnM144, ThePortPairReachesTheFlashAbove0x80000) {
    VEK_ADAPTER_HANDLE handle = OpenWithFlash(0x2400);
    ASSERT_NE(handle, nullptr);
    // From here on the flash functions use the I/O ports instead of the mapped window. Reading the
    // first port back gives the last address sent, which the checks below use to see whether a
    // port was touched.
    ASSERT_EQ(VekSetIoMode(handle, VEK_IO_MODE_PORT, VEK_IO_MODE_PORT), VEK_SUCCESS);
    const UINT16 port = static_cast<UINT16>(handle->HardwareIoAddress);
    ASSERT_NE(port, 0);
    UINT16 word = 0;
    ASSERT_EQ(VekReadFlash16(handle, 5, &word), VEK_SUCCESS);
    EXPECT_EQ(VekReadPort32(port), 0x80005u);
    EXPECT_EQ(word, Pattern(5) | Pattern(6) << 8);
    UINT32 dword = 0;
    ASSERT_EQ(VekReadFlash32(handle, 0xFFFFC, &dword), VEK_SUCCESS);
    EXPECT_EQ(dword, Pattern(0xFFFFC) | Pattern(0xFFFFD) << 8 | Pattern(0xFFFFE) << 16 |
                         static_cast<UINT32>(Pattern(0xFFFFF)) << 24);
    // The last dword's address, 0x80000 + 0xFFFFC = 0x17FFFC, also serves as the mark for the
    // refused accesses that follow.
    EXPECT_EQ(VekReadPort32(port), 0x80000u + 0xFFFFC);
    UINT8 byte = 0x11;
    EXPECT_EQ(VekReadFlash8(handle, kPart, &byte), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    // The index must be checked before the base is added: 0xFFF80000 + 0x80000 wraps to 0 in 32
    // bits and would address something other than the flash.
    EXPECT_EQ(VekWriteFlash32(handle, 0xFFF80000, 0x04000000), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(byte, 0x11);
    // The address port still holds the earlier value, so neither refused call got as far as the
    // ports, and the caller's byte was left at 0x11.
    EXPECT_EQ(VekReadPort32(port), 0x80000u + 0xFFFFC);
    EXPECT_TRUE(sim::m144_log_problems(Location(0)).empty());
    // Writes take the data port of their lane, and reach the part only while flash writes are enabled.
    ASSERT_EQ(VekFlashWriteEnable(handle), VEK_SUCCESS);
    // A 16-bit write at 9 covers bytes 9 and 10 and starts on an odd lane.
    EXPECT_EQ(VekWriteFlash16(handle, 9, 0x0000), VEK_SUCCESS);
    ASSERT_EQ(VekFlashWriteDisable(handle), VEK_SUCCESS);
    EXPECT_EQ(VekWriteFlash8(handle, 12, 0x00), VEK_SUCCESS);
    const std::string flash = FlashFile();
    // The range takes in the neighbours on both sides, so a write that spilled into another lane
    // would show. Byte 12 keeps its pattern because writes were disabled again by then.
    for (UINT32 at = 8; at < 14; ++at) {
        EXPECT_EQ(static_cast<UINT8>(flash[at]), at == 9 || at == 10 ? 0 : Pattern(at)) << at;
    }
    EXPECT_EQ(sim::m144_log_problems(Location(0)),
              std::vector<std::string>{"violation window write 0x00000C ignored: flash writes disabled"});
}
// ---- end of flash

}  // namespace

}  // namespace module0_brel_test
