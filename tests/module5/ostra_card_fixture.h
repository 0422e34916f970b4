// A 40 Gb card ("m502", "m503") on a machine of its own: its shadow RAM in a file of the test's own, one or two
// functions at 0000:0a:00.*, reached through the simulated driver in the run's register access mode (or driverless,
// or in the mode a test pins); whatever the test opened is released at its end and the file removed. Function 0
// carries the faults and extra keys.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "accessmode.h"
#include "m502.h"
#include "pci.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekos.h"
#include "filebytes.h"

namespace ostracard {

constexpr const char *kPort0 = "0000:0a:00.0";

class OstraCard : public ::testing::Test {
  protected:
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters)
            if (entry != nullptr) VekReleaseAdapter(entry);
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearMemoryTables();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        handle_ = nullptr;
    }

    // Writes `image` to nvm.bin in a directory of this test's own, named after `prefix` (dir_, nvm_).
    void WriteNvm(const std::vector<uint16_t> &image, const std::string &prefix) {
        dir_ = (std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        nvm_ = dir_ + "/nvm.bin";
        std::ofstream(nvm_, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
    }

    // Function `f` of `model` (`device`) on the NVM file, as the machine file lists it; `faults` is the body of its
    // "faults" object, `keys` more keys of the function (each led by ", ").
    std::string Function(int f, const std::string &device, const std::string &model, const std::string &faults = "",
                         const std::string &keys = "") const {
        return R"({"location": "0000:0a:00.)" + std::to_string(f) + R"(", "vendor": "0xC41A", "device": ")" + device +
               R"(", "model": ")" + model + R"(", "nvm": ")" + nvm_ +
               R"(", "bars": [{"type": "mem32", "size": "0x800000"}, {"type": "mem32", "size": "0x8000"}])" +
               (faults.empty() ? "" : ", \"faults\": {" + faults + "}") + keys + "}";
    }

    // Starts on the loaded machine: connected to the simulated driver (in driverless mode not, the operating
    // system's driver reached instead), with device memory mapped when `mapped` (registers otherwise reached through
    // driver requests); unless the test pins one, the run's mode (accessmode.h).
    static void Connect(bool driverless = false, bool mapped = !testsupport::RequestsRun()) {
        Global_XjDriverLessMode = driverless ? TRUE : FALSE;
        Global_VekDeviceFileDescriptor = -1;
        Global_CanMapUserSpace = FALSE;
        Global_DevMemFilePtr = 0;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        if (!driverless) {
            ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
        }
        // Driverless, the library reaches the card's registers and flash window only through a mapping of its own
        // (without a driver there are no requests to make): such a card is opened mapped in either run.
        if (mapped || driverless) Global_CanMapUserSpace = VekCanMapMemoryToUserSpace();
    }

    // Loads `functions` functions of `model` (`device`) on the NVM file and connects (see Connect); function 0
    // carries `faults` and `keys`.
    void LoadCard(const std::string &device, const std::string &model, const std::string &faults = "",
                  const std::string &keys = "", int functions = 1, bool mapped = !testsupport::RequestsRun()) {
        std::string all;
        for (int f = 0; f < functions; ++f)
            all += f == 0 ? Function(0, device, model, faults, keys) : ", " + Function(f, device, model);
        sim::load_machine("{\"functions\": [" + all + "]}");
        ASSERT_NO_FATAL_FAILURE(Connect(false, mapped));
    }

    // One function of `model` on the "m502" shadow RAM in a file named after `prefix`, opened with `flags`
    // (handle_), in the run's mode unless `mapped` pins one.
    void OpenCard(const std::string &prefix, const std::string &device, const std::string &model = "m502",
                  const std::string &faults = "", const std::string &keys = "", UINT32 flags = 0xF0000000,
                  bool mapped = !testsupport::RequestsRun()) {
        WriteNvm(sim::m502_shadow_ram(), prefix);
        ASSERT_NO_FATAL_FAILURE(LoadCard(device, model, faults, keys, 1, mapped));
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle_, flags), VEK_SUCCESS);
    }

    // The NVM file as the simulator left it.
    std::vector<uint16_t> File() const {
        return testsupport::ReadFileAs<uint16_t>(nvm_);
    }

    // The card's log lines holding `contains`.
    static std::vector<std::string> Log(const std::string &contains) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m502_log(kPort0))
            if (line.find(contains) != std::string::npos) lines.push_back(line);
        return lines;
    }
    // The admin-queue commands of `opcode` the firmware took.
    static std::vector<sim::AqCommand> Commands(UINT16 opcode) {
        std::vector<sim::AqCommand> found;
        for (const sim::AqCommand &command : sim::m502_commands(kPort0))
            if (command.desc.opcode == opcode) found.push_back(command);
        return found;
    }
    static void ExpectCleanLog() {
        EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    }

    // A call made under flash ownership its caller holds.
    struct OwnedCall {
        const char *name;
        VEK_STATUS (*run)(VEK_ADAPTER_HANDLE);
    };
    // Whether the firmware's log leaves the NVM lock held: its last grant or release decides.
    static bool NvmLockHeld() {
        bool held = false;
        for (const std::string &line : sim::m502_log(kPort0)) {
            if (line.find("request resource 1 access") != std::string::npos) held = true;
            else if (line.find("release resource 1") != std::string::npos) held = false;
        }
        return held;
    }
    // Each call, under read and then under write ownership the caller took, succeeds and leaves that ownership and
    // the firmware's NVM lock with the caller, whose release then gives the lock back once.
    static void ExpectCallersOwnershipKept(VEK_ADAPTER_HANDLE handle, const std::vector<OwnedCall> &calls) {
        for (const BOOLEAN write : {FALSE, TRUE}) {
            for (const OwnedCall &call : calls) {
                SCOPED_TRACE(std::string(call.name) + (write ? " under write ownership" : " under read ownership"));
                ASSERT_EQ(VekAcquireFlashOwnership(handle, write), VEK_SUCCESS);
                ASSERT_TRUE(NvmLockHeld());
                EXPECT_EQ(call.run(handle), VEK_SUCCESS);
                EXPECT_TRUE(write ? handle->FlashInfo.FlashWriteOwnership : handle->FlashInfo.FlashReadOwnership);
                EXPECT_TRUE(NvmLockHeld());
                sim::m502_clear_log(kPort0);
                EXPECT_EQ(VekReleaseFlashOwnership(handle), VEK_SUCCESS);
                EXPECT_EQ(Log("release resource 1").size(), 1u);
                EXPECT_TRUE(Log("not held").empty());
                EXPECT_FALSE(handle->FlashInfo.FlashReadOwnership || handle->FlashInfo.FlashWriteOwnership);
            }
        }
    }
    static UINT32 Reg(UINT32 offset) { return sim::register_peek(kPort0, 0, offset); }

    std::string dir_, nvm_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
};

}  // namespace ostracard
