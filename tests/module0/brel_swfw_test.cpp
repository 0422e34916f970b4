// The NVM bit of SW_FW_SYNC left set by a run that is gone, on every gigabit card whose NVM writes it guards (the
// m115 family on the "m144" model, the m141 with its flash, the m130lan; the flashless m142 writes no NVM): an open
// later, one NVM write may fail, the next lands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m111.h"
#include "m144.h"
#include "module0.h"
#include "pci.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekndi.h"
#include "vekos.h"

namespace module0_brel_swfw_test {

namespace {

constexpr UINT32 kToolFlags = 0x60000000;
constexpr UINT32 kSwsm = 0x5B50, kSwFwSync = 0x5B5C, kNvmBit = 0x1;
const std::string kLocation = "0000:06:00.0";

struct Card {
    const char *name, *model, *device;
    enum class Nvm { Eeprom, Flash } nvm;
};

const Card kCards[] = {
    {"m115", "m144", "2D5A", Card::Nvm::Eeprom},   {"m116", "m144", "2D5B", Card::Nvm::Eeprom},
    {"m120", "m144", "2D5C", Card::Nvm::Eeprom},   {"m144", "m144", "2D5D", Card::Nvm::Eeprom},
    {"M144 quad", "m144", "2D7F", Card::Nvm::Eeprom}, {"m145", "m144", "2D5E", Card::Nvm::Eeprom},
    {"m141", "m141", "2D5F", Card::Nvm::Flash},    {"m130lan", "m130lan", "2D52", Card::Nvm::Eeprom},
};

// Words 0x00-0x3F: the station address 02:1B:21:8A:3C:40, the rest 0 but for the pointers read as absent.
std::vector<UINT16> Words(size_t count) {
    std::vector<UINT16> words(count, 0xFFFF);
    std::fill(words.begin(), words.begin() + 0x40, 0);
    words[0] = 0x1B02;
    words[1] = 0x8A21;
    words[2] = 0x403C;
    words[0x27] = 0xFFFF;
    words[0x3E] = 0xFFFF;
    return words;
}

std::string Bytes(const std::vector<UINT16> &words, size_t size) {
    std::string bytes(size, '\xFF');
    for (size_t i = 0; i < words.size() && 2 * i + 1 < size; ++i) {
        bytes[2 * i] = static_cast<char>(words[i]);
        bytes[2 * i + 1] = static_cast<char>(words[i] >> 8);
    }
    return bytes;
}

class StaleSwFwSync : public ::testing::Test {
  protected:
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    // The card's function at 06:00.0, its NVM in a file of the test's own; the NVM bit of SW_FW_SYNC set as a run
    // that took it and was killed leaves it; then opened for the tools.
    VEK_ADAPTER_HANDLE OpenWithStaleBit(const Card &card) {
        dir_ = (std::filesystem::temp_directory_path() / ("brel-swfw-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        const std::string file = dir_ + "/nvm.bin";
        std::string keys;
        if (card.nvm == Card::Nvm::Eeprom) {
            std::ofstream(file, std::ios::binary) << Bytes(Words(1024), 2048);
            keys = R"(, "nvm": ")" + file + "\"";
        } else {
            // Bank 0 valid (word 0x12 bits 15:14 = 01), the rest of the part erased.
            std::vector<UINT16> bank = Words(2048);
            bank[0x12] = 0x4000;
            std::ofstream(file, std::ios::binary) << Bytes(bank, 0x200000);
            keys = R"(, "flash": {"chip": "page2m", "image": ")" + file + R"("}, "firmware": {"fwsm": "0x8000"})";
        }
        sim::load_machine(R"({"functions": [{"location": ")" + kLocation + R"(", "vendor": "C41A", "device": ")" +
                          card.device + R"(", "model": ")" + card.model + "\"" + keys + "}]}");
        // The gone run's take: the software semaphore, the bit, the semaphore given back.
        sim::register_write(kLocation, 0, kSwsm, 0x2);
        sim::register_write(kLocation, 0, kSwFwSync, sim::register_peek(kLocation, 0, kSwFwSync) | kNvmBit);
        sim::register_write(kLocation, 0, kSwsm, 0x0);
        ConnectFresh();
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &handle, kToolFlags), VEK_SUCCESS);
        return handle;
    }
    static std::vector<std::string> Problems(const Card &card) {
        return std::string(card.model) == "m130lan" ? sim::m111_log_problems(kLocation)
                                                    : sim::m144_log_problems(kLocation);
    }

    std::string dir_;
};

// Before the mend every write failed with the EEPROM write failure until power was cut.
TEST_F(StaleSwFwSync, OneWriteFailsAtMostAndTheNextLands) {
    for (const Card &card : kCards) {
        SCOPED_TRACE(card.name);
        VEK_ADAPTER_HANDLE handle = OpenWithStaleBit(card);
        ASSERT_NE(handle, nullptr);
        const VEK_STATUS first = VekWriteEeprom16(handle, 0x30, 0x5A5A);
        EXPECT_TRUE(first == VEK_SUCCESS || first == VEK_EEPROM_WRITE_FAILURE) << std::hex << first;
        EXPECT_EQ(VekWriteEeprom16(handle, 0x31, 0xA5A5), VEK_SUCCESS);
        UINT16 value = 0;
        EXPECT_EQ(VekReadEeprom16(handle, 0x31, &value), VEK_SUCCESS);
        EXPECT_EQ(value, 0xA5A5);
        EXPECT_EQ(sim::register_peek(kLocation, 0, kSwFwSync) & kNvmBit, 0u);  // the write gave its bit back
        for (const std::string &line : Problems(card)) ADD_FAILURE() << line;
        TearDown();
    }
}

// While the firmware holds the NVM the software bit beside its own is left too: the acquire fails, the NVM unchanged.
TEST_F(StaleSwFwSync, TheBitsOfAFirmwareHoldAreLeft) {
    const Card &card = kCards[3];
    dir_ = (std::filesystem::temp_directory_path() / ("brel-swfw-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir_);
    const std::string file = dir_ + "/nvm.bin";
    std::ofstream(file, std::ios::binary) << Bytes(Words(1024), 2048);
    sim::load_machine(R"({"functions": [{"location": ")" + kLocation + R"(", "vendor": "C41A", "device": ")" +
                      card.device + R"(", "model": "m144", "nvm": ")" + file +
                      R"(", "faults": {"firmware_holds_nvm": true}}]})");
    sim::register_write(kLocation, 0, kSwsm, 0x2);
    sim::register_write(kLocation, 0, kSwFwSync, kNvmBit);
    sim::register_write(kLocation, 0, kSwsm, 0x0);
    ConnectFresh();
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &handle, kToolFlags), VEK_SUCCESS);
    for (int write = 0; write < 2; ++write) EXPECT_NE(VekWriteEeprom16(handle, 0x30, 0x5A5A), VEK_SUCCESS);
    EXPECT_EQ(sim::register_peek(kLocation, 0, kSwFwSync) & 0x10001, 0x10001u);
    EXPECT_EQ(sim::nvm_read_word(kLocation, 0x30), 0u);
}

}  // namespace

}  // namespace module0_brel_swfw_test
