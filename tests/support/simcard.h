// Shared code driven directly against a simulated card: the card's NVM in a file of the test's own, the machine
// loaded in one register access mode (through the mapping or through driver requests), and stand-in adapters
// whose MAC register operations reach BAR 0 of a function.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accessmode.h"
#include "pci.h"
#include "pci_i.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekos.h"

// Ends a test that opened adapters through the library on a machine of its own: every adapter released, the
// built-in machine back, the test's directory removed.
inline void ReleaseAdaptersAndMachine(const std::filesystem::path &dir) {
    for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
        if (entry != nullptr) VekReleaseAdapter(entry);
    }
    Global_VekDeviceFileDescriptor = -1;
    Global_CanMapUserSpace = FALSE;
    Global_DevMemFilePtr = 0;
    sim::load_default_machine();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// The library's connection state as a fresh process has it (no adapter, no mapping, no memory tables), then
// connected to the simulated driver; register accesses go through driver requests.
inline void ConnectFreshRequests() {
    Global_XjDriverLessMode = FALSE;
    Global_VekDeviceFileDescriptor = -1;
    Global_CanMapUserSpace = FALSE;
    Global_DevMemFilePtr = 0;
    _VekClearMemoryTables();
    _VekClearAdapterTable();
    ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
}

// As ConnectFreshRequests, with device memory mapped into the process.
inline void ConnectFreshMapped() {
    ASSERT_NO_FATAL_FAILURE(ConnectFreshRequests());
    Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
    ASSERT_TRUE(Global_CanMapUserSpace);
}

// As a fresh process connects in this run's mode (accessmode.h): mapped, or through driver requests.
inline void ConnectFresh() {
    if (testsupport::RequestsRun()) {
        ConnectFreshRequests();
    } else {
        ConnectFreshMapped();
    }
}

// A fresh PCI and adapter table on `machine`, connected to the simulated driver in this run's mode.
inline void LoadMachineAndConnect(const std::string &machine) {
    Global_VekDeviceFileDescriptor = -1;
    Global_XjDriverLessMode = FALSE;
    Global_CanMapUserSpace = FALSE;
    Global_DevMemFilePtr = 0;
    _VekClearPciTables();
    _VekClearAdapterTable();
    sim::load_machine(machine);
    ASSERT_EQ(testsupport::ConnectInRunMode(), VEK_SUCCESS);
}

namespace simcard {

enum class Mode { Mapped, Requests };
inline std::string ModeName(const ::testing::TestParamInfo<Mode> &mode) {
    return mode.param == Mode::Mapped ? "Mapped" : "Requests";
}

// The MAC register operations of a stand-in adapter: loads and stores at its register set.
inline VEK_STATUS ReadMac(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    *Value = VekReadRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset);
    return VEK_SUCCESS;
}
inline VEK_STATUS WriteMac(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    VekWriteRegister32(static_cast<UINT8 *>(Handle->RegisterSet) + Offset, Value);
    return VEK_SUCCESS;
}

class SimCardTest : public ::testing::TestWithParam<Mode> {
  protected:
    void TearDown() override {
        for (const Opened &opened : opened_) {
            for (VEK_ADAPTER_STRUCTURE *&entry : Global_VekAdapters) {
                if (entry == opened.adapter) entry = nullptr;
            }
            VekUnmapAddress(opened.adapter->RegisterSet, opened.bar, opened.length);
            delete opened.adapter;
        }
        opened_.clear();
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Writes the card's NVM image to a file of this test's own (nvm_path_).
    void WriteNvm(std::vector<uint16_t> image, const std::string &prefix) {
        image_ = std::move(image);
        const std::string dir = (std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()))).string();
        if (!dir_.empty() && dir_ != dir) {
            // A test that loads several cards in turn leaves no directory of an earlier one behind.
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
        dir_ = dir;
        std::filesystem::create_directories(dir_);
        nvm_path_ = dir_ + "/nvm.bin";
        std::ofstream(nvm_path_, std::ios::binary)
            .write(reinterpret_cast<const char *>(image_.data()), static_cast<std::streamsize>(image_.size() * 2));
    }

    // Loads the machine and connects to the simulated driver, mapping device memory in the mapped mode.
    void LoadInMode(const std::string &machine) {
        sim::load_machine(machine);
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        Global_CanMapUserSpace = FALSE;
        Global_DevMemFilePtr = 0;
        _VekClearMemoryTables();
        ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
        if (GetParam() == Mode::Mapped) {
            Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
            ASSERT_TRUE(Global_CanMapUserSpace);
        }
    }

    // A stand-in adapter listed in the adapter table, its register set BAR 0 of the function at `location`.
    void StandIn(const char *location, VEK_DEVICE_LOCATION DeviceLocation, VEK_ADAPTER_STRUCTURE **Adapter) {
        const sim::PciFunctionInfo info = sim::pci_function(location);
        StandInAt(info.bars[0].address, static_cast<UINT32>(info.bars[0].size), DeviceLocation, Adapter);
    }
    // A stand-in whose registers are `length` bytes of device memory at `physical` (a VF's window).
    void StandInAt(UINT64 physical, UINT32 length, VEK_DEVICE_LOCATION DeviceLocation, VEK_ADAPTER_STRUCTURE **Adapter) {
        auto *adapter = new VEK_ADAPTER_STRUCTURE{};
        Opened opened{adapter, physical, length};
        ASSERT_EQ(VekMmapAddress(&adapter->RegisterSet, opened.bar, &opened.length), VEK_SUCCESS);
        opened_.push_back(opened);
        adapter->DeviceLocation = DeviceLocation;
        adapter->NdiFunctions.VekFuncReadMacRegister32 = ReadMac;
        adapter->NdiFunctions.VekFuncWriteMacRegister32 = WriteMac;
        auto free = std::find(std::begin(Global_VekAdapters), std::end(Global_VekAdapters), nullptr);
        ASSERT_NE(free, std::end(Global_VekAdapters));
        *free = adapter;
        *Adapter = adapter;
    }

    // The NVM file as the simulator left it.
    std::vector<uint16_t> NvmNow() const {
        std::vector<uint16_t> words(image_.size());
        std::ifstream(nvm_path_, std::ios::binary)
            .read(reinterpret_cast<char *>(words.data()), static_cast<std::streamsize>(words.size() * 2));
        return words;
    }

    std::string dir_, nvm_path_;
    std::vector<uint16_t> image_;

  private:
    struct Opened {
        VEK_ADAPTER_STRUCTURE *adapter;
        UINT64 bar;
        UINT32 length;
    };
    std::vector<Opened> opened_;
};

}  // namespace simcard
