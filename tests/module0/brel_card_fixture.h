// Module 0 opened on the simulated quad-port card ("m144"): one or two functions of one card at 06:00.x, their
// NVM in a file of the test's own, extra keys of each function given as JSON text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device.h"
#include "m144.h"
#include "module0.h"
#include "pci.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"
#include "simcard.h"

namespace brelcard {

constexpr UINT32 kToolFlags = 0x60000000;
constexpr UINT32 kNvmWords = 1024;
inline const std::string kPort0 = "0000:06:00.0";
inline const std::string kPort1 = "0000:06:00.1";

inline std::vector<UINT16> Image() {
    std::vector<UINT16> image(kNvmWords, 0xFFFF);
    std::fill(image.begin(), image.begin() + 0x40, 0);
    std::fill(image.begin() + 0x80, image.begin() + 0xC0, 0);  // port 1's section
    image[0] = 0x1B02;
    image[1] = 0x8A21;
    image[2] = 0x403C;
    image[0x80] = 0x1B02;
    image[0x81] = 0x8A21;
    image[0x82] = 0x413C;
    image[0xD3] = 0;    // ports 2 and 3: receive packet buffer size code 0
    image[0x113] = 0;
    image[0x27] = 0xFFFF;  // no mPHY script
    image[0x3E] = 0xFFFF;  // no external thermal sensors
    return image;
}

class CardTest : public ::testing::Test {
  protected:
    void TearDown() override {
        ReleaseAdaptersAndMachine(dir_);
    }

    // The card with `functions` functions (1 or 2), each with the extra keys `extra` (",\"key\": ..."); opens
    // function 0 (and 1) with `flags`.
    VEK_ADAPTER_HANDLE Open(const std::string &extra = "", std::vector<UINT16> image = Image(), unsigned functions = 1,
                            UINT32 flags = kToolFlags) {
        dir_ = (std::filesystem::temp_directory_path() / ("brel-card-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        const std::string nvm = dir_ + "/nvm.bin";
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        std::string list;
        for (unsigned f = 0; f < functions; ++f) {
            list += std::string(f ? ", " : "") + R"({"location": "0000:06:00.)" + std::to_string(f) +
                    R"(", "vendor": "C41A", "device": ")" + device_ + R"(", "model": "m144", "nvm": ")" + nvm + "\"" + extra + "}";
        }
        sim::load_machine(R"({"functions": [)" + list + "]}");
        ConnectFresh();
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 0), nullptr, &handle, flags), VEK_SUCCESS);
        if (functions > 1) {
            EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 6, 0, 1), nullptr, &second_, flags), VEK_SUCCESS);
        }
        return handle;
    }

    static UINT32 Reg(VEK_ADAPTER_HANDLE handle, UINT32 offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS);
        return value;
    }
    static void SetReg(VEK_ADAPTER_HANDLE handle, UINT32 offset, UINT32 value) {
        EXPECT_EQ(VekWriteMacRegister32(handle, offset, value), VEK_SUCCESS);
    }
    // BAR 0 of a function as the model holds it.
    static sim::RegisterFile &Bar0(const std::string &location) {
        auto *model = dynamic_cast<sim::RegisterModel *>(sim::pci_device(location));
        EXPECT_NE(model, nullptr);
        return model->bar(0);
    }
    static std::vector<std::string> Log(const std::string &prefix, const std::string &location = kPort0) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m144_log(location)) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    std::string dir_;
    VEK_ADAPTER_HANDLE second_ = nullptr;
    std::string device_ = "2D7F";  // the device id the card's functions answer with
};

}  // namespace brelcard
