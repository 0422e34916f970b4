// One port of a simulated quad-port M144 card opened through the core, its NVM in a file of the test's own, with
// the library's debug lines to hand: the fixture of module 0's life-cycle and loopback tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m144.h"
#include "module0.h"
#include "pci.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"

namespace m144port {

// Port 1: its status register is never 0.
constexpr const char *kPort = "0000:05:00.1";
constexpr UINT16 kSections[] = {0x00, 0x80, 0xC0, 0x100};

// A 4096-word NVM whose four LAN sections carry 02:A7:E5:40:00:1p (word 0 0xA702, word 1 0x40E5, word 2 0x1p00).
inline std::vector<UINT16> Image() {
    std::vector<UINT16> image(4096, 0xFFFF);
    for (UINT16 port = 0; port < 4; ++port) {
        const UINT16 section = kSections[port];
        std::fill(image.begin() + section, image.begin() + section + 0x40, 0);
        image[section] = 0xA702;
        image[section + 1] = 0x40E5;
        image[section + 2] = static_cast<UINT16>(0x1000 | port << 8);
    }
    return image;
}

class M144Port : public ::testing::Test {
  protected:
    void TearDown() override {
        VekEnableDebugPrint(0);
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        sim::load_default_machine();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Loads a card of two ports whose port 1 has `keys` (more keys of the function, each preceded by a comma)
    // and opens port 1 with `flags`, registers mapped.
    VEK_ADAPTER_HANDLE Open(UINT32 flags, const std::string &keys = "", VEK_STATUS expected = VEK_SUCCESS,
                            const std::string &device = "2D7F") {
        dir_ = (std::filesystem::temp_directory_path() / ("brel-life-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        nvm_ = dir_ + "/nvm.bin";
        const std::vector<UINT16> image = Image();
        std::ofstream(nvm_, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        const std::string card =
            R"(", "vendor": "C41A", "device": ")" + device + R"(", "model": "m144", "nvm": ")" + nvm_ + "\"";
        sim::load_machine(R"({"functions": [{"location": "0000:05:00.0)" + card + R"(}, {"location": ")" + kPort +
                          card + keys + "}]}");
        ConnectFresh();
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 1), nullptr, &handle, flags), expected);
        return handle;
    }

    // The PHY identified (its type decides the link set-up), as a caller does before starting.
    static UINT32 Detect(VEK_ADAPTER_HANDLE handle) {
        UINT32 id = 0;
        EXPECT_EQ(VekGetPhyId(handle, &id), VEK_SUCCESS);
        return id;
    }
    static UINT32 Reg(VEK_ADAPTER_HANDLE handle, VEK_REGISTER offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS) << std::hex << offset;
        return value;
    }
    static UINT32 Peek(VEK_REGISTER offset) { return sim::register_peek(kPort, 0, offset); }
    static UINT16 Phy(VEK_ADAPTER_HANDLE handle, UINT32 reg) {
        UINT16 value = 0;
        EXPECT_EQ(VekReadPhyRegister16(handle, reg, &value), VEK_SUCCESS);
        return value;
    }

    static std::vector<std::string> CardLog() { return sim::m144_log(kPort); }
    static size_t LogCount(const std::string &prefix) {
        const std::vector<std::string> log = CardLog();
        return std::count_if(log.begin(), log.end(), [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
    }
    // Whether the lines beginning with the prefixes appear in the card's log in this order.
    static bool InOrder(const std::vector<std::string> &prefixes) {
        const std::vector<std::string> log = CardLog();
        auto at = log.begin();
        for (const std::string &prefix : prefixes) {
            at = std::find_if(at, log.end(), [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
            if (at == log.end()) return false;
            ++at;
        }
        return true;
    }

    // Debug lines of `mask` from now on; Trace() hands back what was written.
    static void TraceFrom(UINT32 mask) {
        ::unsetenv("XJ_DEBUG_LOG");
        VekDebugPrintCloseFile();
        VekSendDebuggerMessagesToSyslog(FALSE);
        VekEnableDebugPrint(mask);
    }
    static std::string Trace() {
        VekEnableDebugPrint(0);
        VekDebugPrintCloseFile();
        return sim::file_exists("/var/log/oxjlinux.log") ? sim::file_contents("/var/log/oxjlinux.log") : "";
    }

    std::vector<UINT16> NvmNow() const {
        std::vector<UINT16> words(4096);
        std::ifstream(nvm_, std::ios::binary)
            .read(reinterpret_cast<char *>(words.data()), static_cast<std::streamsize>(words.size() * 2));
        return words;
    }

    std::string dir_, nvm_;
};

}  // namespace m144port
