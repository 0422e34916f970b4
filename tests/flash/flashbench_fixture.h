// The bench card ("flashbench") opened through the test-only module with registers through BAR 0 and a
// filler that describes the card's flash lines, window and FLSW registers the way an adapter module would.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flashbench.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekserialflash.h"
#include "vektestmodule.h"
#include "filebytes.h"

namespace flashbench {

inline constexpr const char *kBench = "0000:05:00.0";
using B = sim::FlashBench;

// Flash ownership through the card's semaphore register.
inline VEK_STATUS TakeSemaphore(VEK_ADAPTER_HANDLE Handle, BOOLEAN) {
    VekWriteMacRegister32(Handle, B::SEMAPHORE, 1);
    UINT32 value = 0;
    VekReadMacRegister32(Handle, B::SEMAPHORE, &value);
    return (value & 1) != 0 ? VEK_SUCCESS : VEK_TIMEOUT_ERROR;
}
inline VEK_STATUS GiveSemaphore(VEK_ADAPTER_HANDLE Handle) {
    VekWriteMacRegister32(Handle, B::SEMAPHORE, 0);
    return VEK_SUCCESS;
}

// ---- The PHY with its EEPROM over the bench's I2C bus and MDIO, as a module's PHY slots would reach it.
inline UINT32 g_mdio_address = 0;
inline int g_phy_ownership = 0;  // PHY flash ownership taken and not given back

inline VEK_STATUS BenchI2cRead(VEK_ADAPTER_HANDLE Handle, UINT16 Register, UINT16 *Value, UINT8 Address) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    VekWriteMacRegister32(Handle, B::I2C_COMMAND, Address | B::I2C_READ | static_cast<UINT32>(Register) << 16);
    UINT32 command = 0;
    UINT32 data = 0;
    VekReadMacRegister32(Handle, B::I2C_COMMAND, &command);
    if ((command & B::COMMAND_FAILED) != 0) return VEK_HARDWARE_FAILURE;
    VekReadMacRegister32(Handle, B::I2C_DATA, &data);
    *Value = static_cast<UINT16>(data);
    return VEK_SUCCESS;
}
inline VEK_STATUS BenchI2cWrite(VEK_ADAPTER_HANDLE Handle, UINT16 Register, UINT16 Value, UINT8 Address) {
    VekWriteMacRegister32(Handle, B::I2C_DATA, Value);
    VekWriteMacRegister32(Handle, B::I2C_COMMAND, Address | static_cast<UINT32>(Register) << 16);
    UINT32 command = 0;
    VekReadMacRegister32(Handle, B::I2C_COMMAND, &command);
    return (command & B::COMMAND_FAILED) != 0 ? VEK_HARDWARE_FAILURE : VEK_SUCCESS;
}
inline VEK_STATUS BenchMdioRead(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    VekWriteMacRegister32(Handle, B::MDIO_COMMAND,
                          (Page & 0x1F) << B::MDIO_MMD_SHIFT | g_mdio_address << 16 | (Register & 0xFFFF));
    UINT32 data = 0;
    VekReadMacRegister32(Handle, B::MDIO_DATA, &data);
    *Value = static_cast<UINT16>(data);
    return VEK_SUCCESS;
}
inline VEK_STATUS BenchMdioWrite(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 Value) {
    VekWriteMacRegister32(Handle, B::MDIO_DATA, Value);
    VekWriteMacRegister32(Handle, B::MDIO_COMMAND, (Page & 0x1F) << B::MDIO_MMD_SHIFT | B::MDIO_WRITE |
                                                       g_mdio_address << 16 | (Register & 0xFFFF));
    return VEK_SUCCESS;
}
inline UINT32 BenchMdioAddress(VEK_ADAPTER_HANDLE) { return g_mdio_address; }
inline VEK_STATUS BenchSetMdioAddress(VEK_ADAPTER_HANDLE, UINT32 Address) {
    if (Address > 31) return VEK_INVALID_PARAMETER;
    g_mdio_address = Address;
    return VEK_SUCCESS;
}
inline VEK_STATUS TakePhy(VEK_ADAPTER_HANDLE) {
    ++g_phy_ownership;
    return VEK_SUCCESS;
}
inline VEK_STATUS GivePhy(VEK_ADAPTER_HANDLE) {
    --g_phy_ownership;
    return VEK_SUCCESS;
}

// What a module's filler sets for the bench: the line map, the window, the FLSW registers, ownership and
// the status-register slot; the flash slots are the test's.
inline void DescribeBench(VEK_ADAPTER_STRUCTURE *Adapter) {
    VEK_FLASH_INFORMATION &flash = Adapter->FlashInfo;
    flash.SerialFlashOffsets.FlashClockRegister.RegisterOffset = B::CLOCK;
    flash.SerialFlashOffsets.FlashClockRegister.Sck = B::SCK;
    flash.SerialFlashOffsets.FlashClockRegister.Cs = B::CS;
    flash.SerialFlashOffsets.FlashDataRegister.RegisterOffset = B::DATA;
    flash.SerialFlashOffsets.FlashDataRegister.Si = B::SI;
    flash.SerialFlashOffsets.FlashDataRegister.So = B::SO;
    flash.SerialFlashOffsets.FlashDataRegister.SoPosition = B::SO_POSITION;
    flash.FlswFlashOffsets.FlashFlswCtlRegister.RegisterOffset = B::FLSW_CTL;
    flash.FlswFlashOffsets.FlashFlswDataRegister.RegisterOffset = B::FLSW_DATA;
    flash.FlswFlashOffsets.FlashFlswCntRegister.RegisterOffset = B::FLSW_CNT;
    flash.MappedFlashAddress = static_cast<UINT8 *>(Adapter->RegisterSet) + B::WINDOW;
    flash.UsableFlashSize = B::WINDOW_BYTES;
    VEK_NDI_FUNCTION_TABLE &t = Adapter->NdiFunctions;
    t.VekFuncGetFlashSize = nullptr;  // the window size from FlashInfo
    t.VekFuncReadFlash8 = nullptr;
    t.VekFuncWriteFlash8 = nullptr;
    t.VekFuncAcquireFlashOwnership = TakeSemaphore;
    t.VekFuncReleaseFlashOwnership = GiveSemaphore;
    t.VekFuncWriteFlashStatusRegister = _VekSerialFlashWriteStatusRegister;
    t.VekFuncReadI2CCombined = BenchI2cRead;
    t.VekFuncWriteI2CCombined = BenchI2cWrite;
    t.VekFuncReadPhyRegister16Ex = BenchMdioRead;
    t.VekFuncWritePhyRegister16Ex = BenchMdioWrite;
    t.VekFuncGetPhyAddress = BenchMdioAddress;
    t.VekFuncSetPhyAddress = BenchSetMdioAddress;
    t.VekFuncAcquirePhyFlashOwnership = TakePhy;
    t.VekFuncReleasePhyFlashOwnership = GivePhy;
    g_mdio_address = 0;
    g_phy_ownership = 0;
}

class BenchTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
        handle_ = nullptr;
        vektest::Uninstall();
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // A file of the part's content for the machine file (`bytes` empty: an empty file, filled erased).
    std::string ImageFile(const std::vector<UINT8> &bytes) {
        dir_ = (std::filesystem::temp_directory_path() / ("flashbench-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        image_ = dir_ + "/flash.bin";
        std::ofstream(image_, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return image_;
    }

    std::vector<UINT8> FileNow() const {
        return testsupport::ReadFileAs(image_);
    }

    // Loads the bench with `chip` (and the image file when one was made) and opens it; `faults` is a JSON
    // object body. `identify`: the serial identification runs as a module's flash mapping does. `nvr_chip`: the
    // part behind the NVR PHY (empty: the bench's default).
    void Open(const std::string &chip, const std::string &faults = "", bool identify = true,
              const std::string &nvr_chip = "") {
        std::string flash = R"("flash": {"chip": ")" + chip + "\"";
        if (!image_.empty()) flash += R"(, "image": ")" + image_ + "\"";
        if (!nvr_chip.empty()) flash += R"(, "nvr_chip": ")" + nvr_chip + "\"";
        flash += "}";
        sim::load_machine(std::string(R"({"functions": [{"location": ")") + kBench +
                          R"(", "vendor": "0x7357", "device": "0x2468", "model": "flashbench", )"
                          R"("bars": [{"type": "mem32", "size": "0x20000"}], )" +
                          flash + (faults.empty() ? "" : R"(, "faults": {)" + faults + "}") + "}]}");
        ConnectFresh();
        module_.RegisterBarBytes = 0x20000;
        module_.Filler = DescribeBench;
        vektest::Install(&module_);
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, &handle_, 0), VEK_SUCCESS);
        ASSERT_NE(handle_, nullptr);
        if (identify) {
            ASSERT_EQ(_VekSerialGetFlashInformation(handle_), VEK_SUCCESS);
            sim::advance_ns(20'000'000);  // the status write's own time
        }
        sim::flashbench_clear_log(kBench);
    }

    std::vector<std::string> Log() const { return sim::flashbench_log(kBench); }
    std::vector<std::string> Problems() const { return sim::flashbench_log_problems(kBench); }
    std::vector<UINT8> Content() const { return sim::flashbench_content(kBench); }

    vektest::TestModule module_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
    std::string dir_, image_;
};

// A recognisable pattern: no two neighbouring bytes alike, no byte 0xFF at multiples of 7.
inline std::vector<UINT8> Pattern(size_t bytes, UINT32 seed = 0x5A) {
    std::vector<UINT8> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<UINT8>((i * 31 + seed + (i >> 8)) & 0xFF);
    return data;
}

}  // namespace flashbench
