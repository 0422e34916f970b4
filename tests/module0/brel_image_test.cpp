// Module 0's NVM images, manageability CRCs and NVM versions through the core's public calls on the simulated
// quad-port card ("m144"): whole images written onto the NVM file (and put back when a write fails), into a
// buffer and merged with the board's protected blocks, the M144's manageability walk, versions and eTrack id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "m144.h"
#include "module0.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekeepromcrc.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekvirtual.h"
#include "simcard.h"
#include "nvm_seal.h"

namespace module0_brel_image_test {

namespace {

constexpr UINT32 kToolFlags = 0x60000000;
constexpr UINT32 kNvmWords = 4096;
constexpr UINT16 kSections[] = {0x00, 0x80, 0xC0, 0x100};
constexpr UINT16 kChecksumWords[] = {0x3F, 0xBF, 0xFF, 0x13F};
constexpr UINT16 kSizeWord = 0x12;
constexpr UINT16 kSizeWordOf4096 = 0x1800;  // field 6 in bits 13:10
constexpr VEK_REGISTER kRal0 = 0x5400;

std::string Location(UINT32 function) { return "0000:07:00." + std::to_string(function); }

UINT16 SectionSum(const std::vector<UINT16> &image, UINT16 section) {
    UINT16 sum = 0;
    for (UINT16 k = 0; k < 0x40; ++k) sum = static_cast<UINT16>(sum + image[section + k]);
    return sum;
}

void Seal(std::vector<UINT16> &image) { testsupport::SealSections(image, kSections); }

bool IsAddressWord(UINT32 word) {
    return std::any_of(std::begin(kSections), std::end(kSections),
                       [&](UINT16 section) { return word >= section && word < section + 3u; });
}
bool IsChecksumWord(UINT32 word) {
    return std::find(std::begin(kChecksumWords), std::end(kChecksumWords), word) != std::end(kChecksumWords);
}

// The board: four sections with addresses 02:1B:21:8A:3C:4p, no alternate addresses, option ROM, iSCSI, PXE
// or manageability sections, the size word of its 4096 words, sealed.
std::vector<UINT16> Board() {
    std::vector<UINT16> image(kNvmWords, 0xFFFF);
    for (UINT16 port = 0; port < 4; ++port) {
        const UINT16 s = kSections[port];
        std::fill(image.begin() + s, image.begin() + s + 0x40, 0);
        image[s] = 0x1B02;
        image[s + 1] = 0x8A21;
        image[s + 2] = static_cast<UINT16>(0x4000 | port << 8 | 0x3C);
        image[s + 0x24] = 0x0480;  // wake-on-LAN bits
    }
    image[kSizeWord] = kSizeWordOf4096;
    image[0x37] = image[0x3C] = image[0x3D] = 0xFFFF;
    Seal(image);
    return image;
}

// A new image of `words` words: other addresses, a size word still to be set, every other word different.
std::vector<UINT16> NewImage(UINT32 words = kNvmWords) {
    std::vector<UINT16> image(words);
    for (UINT32 k = 0; k < words; ++k) image[k] = static_cast<UINT16>(0x2000 + k * 3);
    for (UINT16 port = 0; port < 4; ++port) {
        const UINT16 s = kSections[port];
        image[s] = 0x0211;
        image[s + 1] = 0x4433;
        image[s + 2] = static_cast<UINT16>(0x6600 | port);
    }
    image[kSizeWord] = 0x0003;
    image[0x37] = image[0x3C] = image[0x3D] = image[0x51] = 0xFFFF;
    return image;
}

class Module0Images : public ::testing::Test {
  protected:
    void TearDown() override {
        ReleaseAdaptersAndMachine(dir_);
    }

    // A card of four ports sharing `image`; `faults` is the body of port 0's "faults" object.
    void Load(std::vector<UINT16> image, const std::string &faults = "") {
        dir_ = (std::filesystem::temp_directory_path() / ("brel-image-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        nvm_ = dir_ + "/nvm.bin";
        std::ofstream(nvm_, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        std::string functions;
        for (UINT32 f = 0; f < 4; ++f) {
            functions += std::string(f ? ", " : "") + R"({"location": ")" + Location(f) +
                         R"(", "vendor": "C41A", "device": "2D7F", "model": "m144", "nvm": ")" + nvm_ + "\"" +
                         (f == 0 && !faults.empty() ? ", \"faults\": {" + faults + "}" : "") + "}";
        }
        sim::load_machine("{\"functions\": [" + functions + "]}");
        ConnectFresh();
    }

    VEK_ADAPTER_HANDLE Open(UINT32 function = 0, UINT32 flags = kToolFlags) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 7, 0, function), nullptr, &handle, flags), VEK_SUCCESS);
        UINT32 size = 0;
        EXPECT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);  // detected: an SPI part of 4096 words
        sim::m144_clear_log(Location(0));
        return handle;
    }

    // The NVM file as the simulator left it.
    std::vector<UINT16> Nvm() const {
        std::vector<UINT16> words(kNvmWords);
        std::ifstream(nvm_, std::ios::binary)
            .read(reinterpret_cast<char *>(words.data()), static_cast<std::streamsize>(words.size() * 2));
        return words;
    }

    // The words the SPI write commands reached since the adapter was opened (dropped ones included), in order.
    static std::vector<UINT32> Written() {
        std::vector<UINT32> words;
        for (const std::string &line : sim::m144_log(Location(0))) {
            if (line.rfind("spi write 0x", 0) != 0) continue;
            words.push_back(static_cast<UINT32>(std::stoul(line.substr(10, 6), nullptr, 16) / 2));
        }
        return words;
    }

    // The writes of the size word's forced detection, which probes the part (and puts back what it tried) before
    // an image's size word is set: measured once on the board, before the test loads its own card.
    void MeasureProbe() {
        Load(Board());
        VEK_ADAPTER_HANDLE handle = Open();
        std::vector<UINT16> scratch(0x40, 0);
        ASSERT_EQ(VekUpdateEepromSizeWord(handle, scratch.data(), 0x40, nullptr), VEK_SUCCESS);
        probe_ = Written();
        VekReleaseAdapter(handle);
    }

    // The writes after the probing: those of the image write itself.
    std::vector<UINT32> ImageWrites() const {
        std::vector<UINT32> words = Written();
        if (words.size() >= probe_.size() && std::equal(probe_.begin(), probe_.end(), words.begin())) {
            words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(probe_.size()));
        }
        return words;
    }

    std::vector<UINT32> probe_;

    static UINT32 Register(VEK_ADAPTER_HANDLE handle, VEK_REGISTER offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS);
        return value;
    }

    std::string dir_, nvm_;
};

// ---- The slots ---------------------------------------------------------------------------------------------------

TEST_F(Module0Images, TheM144GetsTheImageManageabilityAndVersionMembers) {
    Load(Board());
    VEK_ADAPTER_HANDLE handle = Open();
    const VEK_NDI_FUNCTION_TABLE &table = handle->NdiFunctions;
    EXPECT_EQ(table.VekFuncWriteEepromImage, _VekM12xWriteEepromImage);
    EXPECT_EQ(table.VekFuncWriteEepromImageKeepConfig, _VekBrelWriteEepromImageKeepConfig);
    EXPECT_EQ(table.VekFuncWriteEepromImageToBuffer, _VekBrelWriteEepromImageToBuffer);
    EXPECT_EQ(table.VekFuncEvaluateManageabilityCrcs, _VekBrelEvaluateManageabilityCrcs);
    EXPECT_EQ(table.VekFuncGetAsfEepromSupport, _VekBrelGetAsfEepromSupport);
    EXPECT_EQ(table.VekFuncGetEepromVersion, _VekBrelGetEepromVersion);
    EXPECT_EQ(table.VekFuncReadETrackId, _VekBrelReadETrackId);
    EXPECT_EQ(table.VekFuncWriteETrackId, _VekBrelWriteETrackId);
    EXPECT_EQ(VekGetAsfEepromSupport(handle, nullptr, 0), VEK_ASF_NOT_SUPPORTED);
    UINT32 offset = 7;
    EXPECT_EQ(_VekGetOriginalETrackIdOffset(handle, &offset), VEK_SUCCESS);
    EXPECT_EQ(offset, 0u);

    UINT32 count = 0;
    const BREL_PENDING_SLOT *pending = _VekBrelPendingSlots(&count);
    for (const char *function :
         {"_VekBrelWriteEepromImage", "_VekM12xWriteEepromImage", "_VekBrelWriteEepromImageKeepConfig",
          "_VekBrelWriteEepromImageToBuffer", "_VekBrelEvaluateManageabilityCrcs", "_VekBrelGetAsfEepromSupport",
          "_VekBrelGetEepromVersion", "_VekBrelReadETrackId", "_VekBrelWriteETrackId",
          "_VekBrelGetOriginalETrackIdOffset"}) {
        EXPECT_TRUE(std::none_of(pending, pending + count,
                                 [&](const BREL_PENDING_SLOT &slot) { return std::string(slot.Function) == function; }))
            << function;
    }
}

// ---- Image writes ------------------------------------------------------------------------------------------------

// The board keeps its four addresses (the write starts at word 3), the size word fits the part, every section is
// sealed, a longer image is cut to the part and the controller reloads its address from the written NVM.
TEST_F(Module0Images, ImageWriteKeepsTheBoardsAddressesSealsAndReloads) {
    MeasureProbe();
    const std::vector<UINT16> board = Board();
    Load(board);
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_EQ(VekWriteMacRegister32(handle, kRal0, 0x7E577E57), VEK_SUCCESS);
    std::vector<UINT16> image = NewImage(kNvmWords + 64);

    ASSERT_EQ(VekWriteEepromImage(handle, image.data(), static_cast<UINT32>(image.size()), FALSE, nullptr), VEK_SUCCESS);

    const std::vector<UINT16> nvm = Nvm();
    for (UINT32 word = 0; word < kNvmWords; ++word) {
        if (IsAddressWord(word)) {
            EXPECT_EQ(nvm[word], board[word]) << word;
            EXPECT_EQ(image[word], board[word]) << word;  // the caller's image now holds them too
        } else if (word == kSizeWord) {
            EXPECT_EQ(nvm[word], 0x0003 | kSizeWordOf4096);
        } else if (!IsChecksumWord(word)) {
            EXPECT_EQ(nvm[word], image[word]) << word;
        }
    }
    for (UINT16 section : kSections) EXPECT_EQ(SectionSum(nvm, section), 0xBABA) << section;
    const std::vector<UINT32> written = ImageWrites();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(*std::min_element(written.begin(), written.end()), 3u);
    EXPECT_LT(*std::max_element(written.begin(), written.end()), kNvmWords);
    EXPECT_EQ(Register(handle, kRal0), 0x8A211B02u);  // reloaded from the NVM
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
}

// With current data equal to the image no image word is written; the checksum words are still rewritten.
TEST_F(Module0Images, IdenticalCurrentDataWritesNoImageWord) {
    MeasureProbe();
    const std::vector<UINT16> board = Board();
    Load(board);
    VEK_ADAPTER_HANDLE handle = Open();
    std::vector<UINT16> image = board, current = board;
    ASSERT_EQ(VekWriteEepromImage(handle, image.data(), kNvmWords, TRUE, current.data()), VEK_SUCCESS);
    const std::vector<UINT32> written = ImageWrites();
    EXPECT_EQ(written.size(), 4u);
    for (UINT32 word : written) EXPECT_TRUE(IsChecksumWord(word)) << word;
    EXPECT_EQ(Nvm(), board);
}

// A word write that fails, whether at the first word (write protection), in the middle of the image or at the
// checksum, puts every changed word back: the NVM file is byte for byte what it was, and the write's code is the
// answer.
TEST_F(Module0Images, AFailedWriteLeavesTheNvmFileAsItWas) {
    MeasureProbe();
    const size_t probe = probe_.size();
    const struct {
        std::string faults;
        bool one_word;  // the image differs from the board in one word only: its third write is a checksum word
    } cases[] = {
        {R"("write_protect": true)", false},
        {R"("drop_write": )" + std::to_string(probe + 40), false},
        {R"("drop_write": )" + std::to_string(probe + 3), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        const std::vector<UINT16> board = Board();
        Load(board, c.faults);
        VEK_ADAPTER_HANDLE handle = Open();
        std::vector<UINT16> image = c.one_word ? board : NewImage();
        if (c.one_word) image[0x90] = 0x1234;
        std::vector<UINT16> current = board;
        EXPECT_EQ(VekWriteEepromImage(handle, image.data(), kNvmWords, FALSE, c.one_word ? current.data() : nullptr),
                  VEK_EEPROM_WRITE_FAILURE);
        EXPECT_EQ(Nvm(), board);
        EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
        VekReleaseAdapter(handle);
    }
}

// A board address that cannot be read, or a size word that cannot be brought up to date, ends the write before
// its first word.
TEST_F(Module0Images, FailuresBeforeTheFirstWordWriteNothing) {
    MeasureProbe();
    const struct {
        const char *faults;
        UINT32 words;
        BOOLEAN write_mac;
    } cases[] = {
        {R"("bad_word": 129)", kNvmWords, FALSE},  // port 1's second address word
        {R"("bad_word": 18)", 16, TRUE},           // the NVM's size word, for an image without one
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.faults);
        const std::vector<UINT16> board = Board();
        Load(board, c.faults);
        VEK_ADAPTER_HANDLE handle = Open();
        std::vector<UINT16> image = NewImage();
        const std::vector<UINT16> given = image;
        EXPECT_EQ(VekWriteEepromImage(handle, image.data(), c.words, c.write_mac, nullptr), VEK_FAILED_TO_READ_EEPROM);
        EXPECT_TRUE(ImageWrites().empty());
        EXPECT_EQ(Nvm(), board);
        EXPECT_EQ(image, given);  // not even half of the board's addresses
        VekReleaseAdapter(handle);
    }
}

// The first generation's writer keeps its one section's address, writes from word 0 and seals; write protection
// leaves the NVM as it was.
TEST_F(Module0Images, FirstGenerationWriterSealsOrLeavesTheNvmAsItWas) {
    MeasureProbe();
    for (bool protect : {false, true}) {
        SCOPED_TRACE(protect);
        const std::vector<UINT16> board = Board();
        Load(board, protect ? R"("write_protect": true)" : "");
        VEK_ADAPTER_HANDLE handle = Open();
        handle->VekMacType = BREL_MAC_M115;
        std::vector<UINT16> image = NewImage();
        const VEK_STATUS status = _VekBrelWriteEepromImage(handle, image.data(), kNvmWords, FALSE, nullptr);
        handle->VekMacType = BREL_MAC_M144;
        const std::vector<UINT16> nvm = Nvm();
        if (protect) {
            EXPECT_EQ(status, VEK_EEPROM_WRITE_FAILURE);
            EXPECT_EQ(nvm, board);
        } else {
            EXPECT_EQ(status, VEK_SUCCESS);
            EXPECT_EQ(ImageWrites().front(), 0u);
            for (UINT32 word = 0; word < 3; ++word) EXPECT_EQ(nvm[word], board[word]);
            EXPECT_EQ(nvm[0x80], 0x0211);  // one section on this kind: the others take the image's
            for (UINT16 section : kSections) EXPECT_EQ(SectionSum(nvm, section), 0xBABA) << section;
        }
        VekReleaseAdapter(handle);
    }
}

// Into a buffer: the image's words below the smaller size; with the addresses kept the buffer keeps its own
// address words of every port and the image gets the board's.
TEST_F(Module0Images, ImageIntoABufferKeepsTheBuffersAddressWords) {
    MeasureProbe();
    const std::vector<UINT16> board = Board();
    Load(board);
    VEK_ADAPTER_HANDLE handle = Open();
    for (BOOLEAN write_mac : {FALSE, TRUE}) {
        SCOPED_TRACE(write_mac);
        sim::m144_clear_log(Location(0));
        std::vector<UINT16> image = NewImage();
        std::vector<UINT16> buffer(0x200, 0xABCD);
        ASSERT_EQ(VekWriteEepromImageToBuffer(handle, image.data(), kNvmWords, write_mac, buffer.data(), 0x180),
                  VEK_SUCCESS);
        for (UINT32 word = 0; word < 0x200; ++word) {
            const bool kept = (!write_mac && IsAddressWord(word)) || word >= 0x180;
            EXPECT_EQ(buffer[word], kept ? 0xABCD : image[word]) << word;
        }
        EXPECT_EQ(buffer[kSizeWord], 0x0003 | kSizeWordOf4096);
        EXPECT_EQ(image[0x80], write_mac ? 0x0211 : 0x1B02);
        EXPECT_TRUE(ImageWrites().empty());
    }
    EXPECT_EQ(Nvm(), board);
    std::vector<UINT16> image = NewImage();
    EXPECT_EQ(VekWriteEepromImageToBuffer(handle, image.data(), kNvmWords, TRUE, nullptr, 0), VEK_EEPROM_IMAGE_IS_BAD);
}

// Into a buffer the size word is brought in line in the image alone: an image too short to hold it leaves the
// NVM's size word as it is, and a read-only open serves the call. Before the mend the short image's size word went
// to NVM word 0x12, and a read-only open refused the call as an NVM write.
TEST_F(Module0Images, AnImageIntoABufferChangesNothingOnTheAdapter) {
    std::vector<UINT16> board = Board();
    board[kSizeWord] = 0x0003;  // a size word the detected size would change
    Seal(board);
    struct Case {
        const char *name;
        UINT32 flags, words;
    };
    const Case cases[] = {{"short image", kToolFlags, 0x10}, {"read-only", kToolFlags | VEK_INIT_FLAG_NVM_READ_ONLY, 0x40}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Load(board);
        VEK_ADAPTER_HANDLE handle = Open(0, c.flags);
        std::vector<UINT16> image = NewImage();
        image.resize(c.words);
        std::vector<UINT16> buffer(c.words, 0xABCD);
        EXPECT_EQ(VekWriteEepromImageToBuffer(handle, image.data(), c.words, TRUE, buffer.data(), c.words), VEK_SUCCESS);
        if (c.words > kSizeWord) {
            EXPECT_EQ(buffer[kSizeWord], 0x0003 | kSizeWordOf4096);
        }
        EXPECT_EQ(buffer[0], image[0]);
        EXPECT_TRUE(ImageWrites().empty());
        EXPECT_EQ(Nvm(), board);
        TearDown();
    }
}

// ---- Keeping the board's configuration ----------------------------------------------------------------------------

constexpr UINT32 kKeptBlocks = zuvo_block_mac_address | zuvo_block_wol_config | zuvo_type_pxe_vlan;

// The board's addresses, wake-on-LAN bits (through their mask) and PXE VLAN section go into the new image, which
// is then written whole; without the write only the caller's image changes.
TEST_F(Module0Images, KeepConfigMergesTheBoardsBlocksIntoTheImage) {
    std::vector<UINT16> board = Board();
    board[0x3C] = 0x200;
    board[0x200] = 0xB000;
    board[0x201] = 0x0800;  // a section of 8 bytes: 4 words, its length word among them
    board[0x202] = 0xB002;
    board[0x203] = 0xB003;
    Seal(board);
    for (BOOLEAN write : {FALSE, TRUE}) {
        SCOPED_TRACE(write);
        Load(board);
        VEK_ADAPTER_HANDLE handle = Open();
        std::vector<UINT16> image = NewImage();
        image[0x3C] = 0x200;
        image[0x201] = 0x0800;
        image[0x24] = 0x0001;
        ASSERT_EQ(VekWriteEepromImageKeepConfig(handle, image.data(), kNvmWords, write, nullptr, kKeptBlocks, nullptr, 0),
                  VEK_SUCCESS);
        for (UINT16 section : kSections) {
            for (UINT16 k = 0; k < 3; ++k) EXPECT_EQ(image[section + k], board[section + k]);
        }
        EXPECT_EQ(image[0x24], 0x0481);  // bits 10 and 7 the board's, the rest the image's
        for (UINT16 k = 0; k < 4; ++k) EXPECT_EQ(image[0x200 + k], board[0x200 + k]) << k;
        EXPECT_EQ(image[0x204], NewImage()[0x204]);
        if (write) {
            const std::vector<UINT16> nvm = Nvm();
            EXPECT_EQ(nvm[0x24], 0x0481);
            EXPECT_EQ(nvm[0x300], image[0x300]);
            EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
        } else {
            EXPECT_EQ(Nvm(), board);
        }
        VekReleaseAdapter(handle);
    }
}

// Blocks that do not pair up (the new image's PXE VLAN section is shorter than the board's): nothing is merged
// and nothing written, whether the rows come from the adapter's table or from the caller, whose rows keep their
// own buffers.
TEST_F(Module0Images, KeepConfigWithUnequalBlockSizesWritesNothing) {
    std::vector<UINT16> board = Board();
    board[0x3C] = 0x200;
    board[0x201] = 0x2000;  // 16 words
    Seal(board);
    Load(board);
    VEK_ADAPTER_HANDLE handle = Open();
    std::vector<UINT16> image = NewImage();
    image[0x3C] = 0x200;
    image[0x201] = 0x1000;  // 8 words
    const std::vector<UINT16> given = image;
    EXPECT_EQ(VekWriteEepromImageKeepConfig(handle, image.data(), kNvmWords, TRUE, nullptr, kKeptBlocks, nullptr, 0),
              VEK_CANNOT_MERGE_EEPROM_IMAGES);

    UINT16 own[1] = {};
    zuvo_nvm_protected_block rows[2] = {{0x0024, zuvo_block_wol_config, false, 0, 1, 0x0480, own},
                                        {0x003C, zuvo_type_pxe_vlan, true, 0, 0, 0xFFFF, own}};
    EXPECT_EQ(VekWriteEepromImageKeepConfig(handle, image.data(), kNvmWords, TRUE, nullptr, 0, rows, 2),
              VEK_CANNOT_MERGE_EEPROM_IMAGES);
    EXPECT_EQ(rows[0].buffer, own);
    EXPECT_EQ(rows[1].buffer, own);
    EXPECT_EQ(image, given);
    EXPECT_TRUE(Written().empty());
    EXPECT_EQ(Nvm(), board);
}

// A block the new image has no section for (its alternate-address pointer is 0xFFFF) cannot be merged: the
// buffers read for it are given back, the caller's rows keep their own, the image and the NVM stay as they were.
TEST_F(Module0Images, KeepConfigThatCannotMergeGivesEverythingBack) {
    std::vector<UINT16> board = Board();
    board[0x37] = 0x300;
    Seal(board);
    Load(board);
    VEK_ADAPTER_HANDLE handle = Open();
    std::vector<UINT16> image = NewImage();
    const std::vector<UINT16> given = image;
    EXPECT_EQ(VekWriteEepromImageKeepConfig(handle, image.data(), kNvmWords, TRUE, nullptr, zuvo_block_alt_mac_address,
                                            nullptr, 0),
              VEK_FAILED_TO_READ_EEPROM);
    UINT16 own[3] = {};
    zuvo_nvm_protected_block rows[1] = {{0x0037, zuvo_block_alt_mac_address, true, 0, 3, 0xFFFF, own}};
    EXPECT_EQ(VekWriteEepromImageKeepConfig(handle, image.data(), kNvmWords, TRUE, nullptr, 0, rows, 1),
              VEK_FAILED_TO_READ_EEPROM);
    EXPECT_EQ(rows[0].buffer, own);
    EXPECT_EQ(image, given);
    EXPECT_TRUE(Written().empty());
    EXPECT_EQ(Nvm(), board);
}

// The caller's rows are the board's blocks: after the merge they hold the board's words in buffers of their own.
TEST_F(Module0Images, KeepConfigLeavesTheBoardsWordsInTheCallersRows) {
    Load(Board());
    VEK_ADAPTER_HANDLE handle = Open();
    std::vector<UINT16> image = NewImage();
    zuvo_nvm_protected_block rows[2] = {{0x0080, zuvo_block_mac_address, false, 0, 3, 0xFFFF, nullptr},
                                        {0x00A4, zuvo_block_wol_config, false, 0, 1, 0x0480, nullptr}};
    ASSERT_EQ(VekWriteEepromImageKeepConfig(handle, image.data(), kNvmWords, FALSE, nullptr, 0, rows, 2), VEK_SUCCESS);
    ASSERT_NE(rows[0].buffer, nullptr);
    ASSERT_NE(rows[1].buffer, nullptr);
    EXPECT_EQ(rows[0].buffer[0], 0x1B02);
    EXPECT_EQ(rows[0].buffer[2], 0x413C);
    EXPECT_EQ(rows[1].buffer[0] & 0x0480, 0x0480);
    EXPECT_EQ(image[0x82], 0x413C);
    EXPECT_EQ(image[0x2], NewImage()[0x2]);  // only the rows given
    _VekFreeMemory(rows[0].buffer, __FILE__, __LINE__);
    _VekFreeMemory(rows[1].buffer, __FILE__, __LINE__);
}

// ---- Manageability CRCs ------------------------------------------------------------------------------------------

// The M144's area behind word 0x51: P+3 points to an ASF2 area whose second word is the mode word.
std::vector<UINT16> ManageableBoard(UINT16 p) {
    std::vector<UINT16> image = Board();
    image[0x51] = p;
    for (UINT32 k = 0; k < 16; ++k) image[p + k] = 0;
    image[p + 3] = 0x400;
    image[p + 12] = 0xFFFF;  // no further pointers
    image[0x400] = 0x0004;   // an area of four words
    image[0x401] = 0x0200;   // the ASF mode
    image[0x402] = 0x1234;
    image[0x403] = 0x5678;
    Seal(image);
    return image;
}

TEST_F(Module0Images, M144ManageabilityAreaIsRewrittenAndChecked) {
    Load(ManageableBoard(0x300));
    VEK_ADAPTER_HANDLE handle = Open();
    EXPECT_EQ(VekValidateManageabilityCrcs(handle, nullptr, 0), VEK_MANAGEABILITY_CHECKSUM_FAILED);
    ASSERT_EQ(VekUpdateManageabilityCrcs(handle, nullptr, 0), VEK_SUCCESS);
    const UINT16 sealed = Nvm()[0x400];
    EXPECT_EQ(sealed & 0xFF, 0x04);
    EXPECT_NE(sealed >> 8, 0);
    EXPECT_EQ(VekValidateManageabilityCrcs(handle, nullptr, 0), VEK_SUCCESS);
    ASSERT_EQ(VekWriteEeprom16(handle, 0x403, 0x5679), VEK_SUCCESS);
    EXPECT_EQ(VekValidateManageabilityCrcs(handle, nullptr, 0), VEK_MANAGEABILITY_CHECKSUM_FAILED);

    // The same area in a caller's image.
    std::vector<UINT16> image = ManageableBoard(0x300);
    ASSERT_EQ(VekUpdateManageabilityCrcs(handle, image.data(), kNvmWords), VEK_SUCCESS);
    EXPECT_EQ(image[0x400], sealed);
}

// No area (word 0x51 = 0xFFFF): nothing is touched. Pointers whose words lie past the NVM or the image are
// refused before anything is written.
TEST_F(Module0Images, M144ManageabilityPointersStayInsideTheWords) {
    std::vector<UINT16> board = Board();
    board[0x51] = 0xFFFF;
    Seal(board);
    Load(board);
    VEK_ADAPTER_HANDLE handle = Open();
    EXPECT_EQ(VekUpdateManageabilityCrcs(handle, nullptr, 0), VEK_SUCCESS);
    EXPECT_TRUE(Written().empty());
    VekReleaseAdapter(handle);

    const struct {
        const char *what;
        UINT16 p;
        UINT16 word;
        UINT16 value;
    } cases[] = {
        {"P + 15 past the end", kNvmWords - 10, 0, 0},
        {"Q + 2 past the end", 0x300, 0x30C, kNvmWords - 2},
        {"mode word past the end", 0x300, 0x303, kNvmWords - 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UINT16> image = ManageableBoard(0x300);
        image[0x51] = c.p;
        if (c.p == 0x300) image[c.word] = c.value;
        Seal(image);
        Load(image);
        handle = Open();
        EXPECT_EQ(VekUpdateManageabilityCrcs(handle, nullptr, 0), VEK_MANAGEABILITY_CRC_FAILED);
        EXPECT_TRUE(Written().empty());
        EXPECT_EQ(Nvm(), image);
        std::vector<UINT16> copy = image;
        EXPECT_EQ(VekUpdateManageabilityCrcs(handle, copy.data(), kNvmWords), VEK_MANAGEABILITY_CRC_FAILED);
        EXPECT_EQ(copy, image);
        VekReleaseAdapter(handle);
    }
    // An image that ends inside the pointer words.
    Load(Board());
    handle = Open();
    std::vector<UINT16> shorter = ManageableBoard(0x300);
    shorter.resize(0x30A);
    const std::vector<UINT16> given = shorter;
    EXPECT_EQ(VekUpdateManageabilityCrcs(handle, shorter.data(), 0x30A), VEK_MANAGEABILITY_CRC_FAILED);
    EXPECT_EQ(shorter, given);
}

// ---- Versions and the eTrack id ----------------------------------------------------------------------------------

TEST_F(Module0Images, VersionTextFollowsTheMacType) {
    const struct {
        VEK_MAC_TYPE type;
        UINT16 word3, word5, word8, word9;
        VEK_STATUS status;
        const char *text;
    } cases[] = {
        {BREL_MAC_M144, 0, 0x2105, 0, 0, VEK_SUCCESS, "2.5"},
        {BREL_MAC_M120, 0, 0x2105, 0, 0, VEK_SUCCESS, "2.16"},
        {BREL_MAC_M111, 0, 0x2105, 0x1234, 0x5678, VEK_SUCCESS, "12345678"},
        {BREL_MAC_M111, 0x0800, 0x2105, 0x1234, 0x5678, VEK_SUCCESS, "1.35.4"},
        {BREL_MAC_M111, 0x0800, 0x2105, 0xFFFF, 0xFFFF, VEK_SUCCESS, "2.16"},
        {BREL_MAC_M144, 0, 0xFFFF, 0, 0, VEK_NOT_IMPLEMENTED, ""},
        {8, 0, 0x2105, 0, 0, VEK_NOT_IMPLEMENTED, ""},
    };
    std::vector<UINT16> board = Board();
    Load(board);
    VEK_ADAPTER_HANDLE handle = Open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(VekWriteEeprom16(handle, 3, c.word3), VEK_SUCCESS);
        ASSERT_EQ(VekWriteEeprom16(handle, 5, c.word5), VEK_SUCCESS);
        ASSERT_EQ(VekWriteEeprom16(handle, 8, c.word8), VEK_SUCCESS);
        ASSERT_EQ(VekWriteEeprom16(handle, 9, c.word9), VEK_SUCCESS);
        handle->VekMacType = c.type;
        CHAR text[32] = {};
        EXPECT_EQ(VekGetEepromVersion(handle, text), c.status);
        handle->VekMacType = BREL_MAC_M144;
        EXPECT_STREQ(text, c.text);
    }
    EXPECT_EQ(_VekBrelGetEepromVersion(handle, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(Module0Images, ETrackIdIsReadAndWrittenWithTheAccessesCodes) {
    std::vector<UINT16> board = Board();
    board[0x42] = 0x2345;
    board[0x43] = 0x8001;
    Seal(board);
    Load(board);
    VEK_ADAPTER_HANDLE handle = Open();
    UINT32 id = 0;
    ASSERT_EQ(VekReadETrackId(handle, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x80012345u);
    ASSERT_EQ(VekWriteETrackId(handle, 0x12345678), VEK_SUCCESS);
    EXPECT_EQ(Nvm()[0x42], 0x5678);
    EXPECT_EQ(Nvm()[0x43], 0x1234);
    ASSERT_EQ(VekReadETrackId(handle, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x56781234u);  // bits 15:12 of word 0x43 not 8: word 0x42 is the high half
    VekReleaseAdapter(handle);

    // A word that cannot be written ends the write before word 0x43; one that cannot be read fails the read.
    Load(board, R"("write_protect": true, "bad_word": 66)");
    handle = Open();
    EXPECT_EQ(VekWriteETrackId(handle, 0x80001234), VEK_EEPROM_WRITE_FAILURE);
    for (UINT32 word : Written()) EXPECT_EQ(word, 0x42u);
    id = 0x7357;
    EXPECT_EQ(VekReadETrackId(handle, &id), VEK_FAILED_TO_READ_EEPROM);
    EXPECT_EQ(id, 0x7357u);
}

}  // namespace

}  // namespace module0_brel_image_test
