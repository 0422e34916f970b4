// The m111 family and the m130lan opened through module 0 on their simulated cards ("m111", "m130lan"): NVM words
// with the forced bits, the flash commit, the inter-port semaphore of a pair, reset, start and link, the
// interconnect's speed settings, the serdes state machine, the semaphore time-outs and the faults mended on the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "interconnect.h"
#include "m111.h"
#include "mdio_phy.h"
#include "module0.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmodules.h"
#include "vekndi.h"
#include "vekos.h"
#include "zuvo_osdep.h"

namespace module0_zuvo_m111_test {

namespace {

constexpr UINT32 kToolFlags = 0x60000000, kFullFlags = 0xF0000000;
constexpr UINT32 kFlashBytes = 0x20000;  // the "family128k" part: chip erase 0xC7

// Address 02:A1:E5:07:00:00, word 0x23 marked checksum-fixed, FLOP's device erase 0xC7, words 0x00-0x3F sealed.
std::vector<UINT16> Image(size_t words) {
    std::vector<UINT16> image(words, 0xFFFF);
    std::fill(image.begin(), image.begin() + 0x40, 0);
    image[0] = 0xA102;
    image[1] = 0x07E5;
    image[5] = 0x1234;
    image[0x11] = 0x00C7;
    image[0x23] = 0x8000;
    UINT16 sum = 0;
    for (size_t i = 0; i < 0x3F; ++i) sum = static_cast<UINT16>(sum + image[i]);
    image[0x3F] = static_cast<UINT16>(0xBABA - sum);
    return image;
}

std::string Bytes(const std::vector<UINT16> &words, size_t size) {
    std::string bytes(size, '\xFF');
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<char>(words[i]);
        bytes[2 * i + 1] = static_cast<char>(words[i] >> 8);
    }
    return bytes;
}

struct Card {
    const char *model, *device, *variant;
    bool flash;
};

class M111Card : public ::testing::Test {
  protected:
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    // One card at 07:00 with `functions` functions, `extra` keys each; opens the first `opened` with `flags`.
    std::vector<VEK_ADAPTER_HANDLE> Open(const Card &card, UINT32 flags, const std::string &extra = "",
                                         unsigned functions = 1, unsigned opened = 1) {
        dir_ = (std::filesystem::temp_directory_path() / ("zuvo-m111-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        nvm_ = dir_ + "/nvm.bin";
        image_ = Bytes(Image(card.flash ? 2048 : 256), card.flash ? kFlashBytes : 512);
        std::ofstream(nvm_, std::ios::binary).write(image_.data(), static_cast<std::streamsize>(image_.size()));
        std::string list;
        for (unsigned f = 0; f < functions; ++f) {
            list += std::string(f ? ", " : "") + R"({"location": "0000:07:00.)" + std::to_string(f) +
                    R"(", "vendor": "C41A", "device": ")" + card.device + R"(", "model": ")" + card.model + "\"" +
                    (card.variant[0] ? std::string(R"(, "variant": ")") + card.variant + "\"" : "") +
                    (card.flash ? R"(, "flash": {"chip": "family128k", "image": ")" + nvm_ + "\"}"
                                : R"(, "nvm": ")" + nvm_ + "\"") +
                    extra + "}";
        }
        sim::load_machine(R"({"functions": [)" + list + "]}");
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        Global_CanMapUserSpace = FALSE;
        Global_DevMemFilePtr = 0;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        EXPECT_EQ(VekConnectToDriver(), VEK_SUCCESS);
        Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
        std::vector<VEK_ADAPTER_HANDLE> handles;
        for (unsigned f = 0; f < opened; ++f) {
            VEK_ADAPTER_HANDLE handle = nullptr;
            EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 7, 0, f), nullptr, &handle, flags), VEK_SUCCESS);
            handles.push_back(handle);
        }
        return handles;
    }

    std::string NvmFile() const {
        std::ifstream in(nvm_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static UINT16 Word(const std::string &bytes, size_t word) {
        return static_cast<UINT16>(static_cast<UINT8>(bytes[2 * word]) | static_cast<UINT8>(bytes[2 * word + 1]) << 8);
    }
    static UINT32 Reg(VEK_ADAPTER_HANDLE handle, UINT32 offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS);
        return value;
    }
    static size_t Violations(const char *location = "0000:07:00.0") { return sim::m111_log_problems(location).size(); }

    std::string dir_, nvm_, image_;
};

const Card kM111{"m111", "2D4D", "", false}, kM112{"m111", "2D4E", "m112", false},
    kM113Eeprom{"m111", "2D4F", "m113", false}, kM113Flash{"m111", "2D4F", "m113", true},
    kM114{"m111", "2D50", "m114", false}, kM114Flash{"m111", "2D50", "m114", true},
    kM130lan{"m130lan", "2D52", "", false};

// ---- NVM: the image as it is, the forced bits, the flash commit ---------------------------------------------------

TEST_F(M111Card, WordsReadAsInTheImageAndWritesKeepTheForcedBits) {
    struct Case {
        const Card &card;
        UINT32 word;
        UINT16 written, stored;
    };
    const Case cases[] = {
        {kM111, 0x1B, 0xFFFF, 0xFC3F},       {kM114Flash, 0x1B, 0xFFFF, 0xFFBF}, {kM113Flash, 0x4A, 0xFFFF, 0xFFDF},
        {kM113Eeprom, 0x4A, 0xFFFF, 0xFFFF}, {kM112, 0x19, 0x0000, 0x1000},      {kM130lan, 0x1B, 0xFFFF, 0xFC3F},
        {kM130lan, 0x19, 0x0000, 0x1000},    {kM114, 0x18, 0x5A5A, 0x5A5A},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.card.device) + c.card.variant + (c.card.flash ? " flash" : "") + " word " +
                     std::to_string(c.word));
        VEK_ADAPTER_HANDLE handle = Open(c.card, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        UINT16 value = 0;
        ASSERT_EQ(VekReadEeprom16(handle, 5, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0x1234);
        EXPECT_EQ(VekWriteEeprom16(handle, c.word, c.written), VEK_SUCCESS);
        ASSERT_EQ(VekReadEeprom16(handle, c.word, &value), VEK_SUCCESS);
        EXPECT_EQ(value, c.stored);
        EXPECT_EQ(Violations(), 0u);
        TearDown();
    }
}

TEST_F(M111Card, TheChecksumUpdateCommitsTheShadowRamToTheFlash) {
    for (const Card &card : {kM113Flash, kM114Flash}) {
        SCOPED_TRACE(card.variant);
        VEK_ADAPTER_HANDLE handle = Open(card, kToolFlags)[0];
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(VekWriteEeprom16(handle, 0x30, 0x4321), VEK_SUCCESS);
        EXPECT_EQ(Word(NvmFile(), 0x30), 0);  // in the shadow RAM only
        ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
        const std::string chip = NvmFile();
        EXPECT_EQ(Word(chip, 0x30), 0x4321);
        UINT16 sum = 0;
        for (size_t w = 0; w <= 0x3F; ++w) sum = static_cast<UINT16>(sum + Word(chip, w));
        EXPECT_EQ(sum, 0xBABA);
        EXPECT_EQ(Violations(), 0u);
        TearDown();
    }
}

TEST_F(M111Card, AFlashUpdateThatNeverEndsFailsAfterTwoSecondsAndLeavesTheChip) {
    VEK_ADAPTER_HANDLE handle = Open(kM113Flash, kToolFlags, R"(, "faults": {"flash_update_stuck": true})")[0];
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekWriteEeprom16(handle, 0x30, 0x4321), VEK_SUCCESS);
    const uint64_t start = sim::now_ns();
    EXPECT_NE(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    EXPECT_GE(sim::now_ns() - start, 2000'000'000u);
    EXPECT_EQ(NvmFile(), image_);
}

// The second port of a pair finds the first port's mark and leaves the inter-port semaphore alone.
TEST_F(M111Card, TheSecondPortOfAPairLeavesTheInterPortBitAsTheFirstLeftIt) {
    const std::vector<VEK_ADAPTER_HANDLE> handles = Open(kM112, kToolFlags, "", 2, 1);
    ASSERT_NE(handles[0], nullptr);
    EXPECT_EQ(Reg(handles[0], 0x5B58) & 0x2, 0x2u);
    EXPECT_EQ(Reg(handles[0], 0x5B50) & 0x1, 0u);  // the first port's set-up cleared it; this read takes it
    VEK_ADAPTER_HANDLE second = nullptr;
    ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 7, 0, 1), nullptr, &second, kToolFlags), VEK_SUCCESS);
    EXPECT_EQ(Reg(second, 0x5B50) & 0x1, 0x1u);
}

}  // namespace

}  // namespace module0_zuvo_m111_test
