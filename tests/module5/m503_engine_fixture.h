// What the protocol-engine fixtures share: a temporary directory holding the m503's NVM image for the machine
// file, and after each test every diagnostics list, adapter and user-space mapping released and the default
// machine back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "m502.h"
#include "simapi.h"
#include "tosk.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace m503engine {

class Fixture : public ::testing::Test {
  protected:
    // `prefix` names the test's directory under the system's temporary one.
    explicit Fixture(const char *prefix) : prefix_(prefix) {}

    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / (prefix_ + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        nvm_ = dir_ + "/nvm.bin";
        const std::vector<uint16_t> image = sim::m502_shadow_ram();
        std::ofstream(nvm_, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
    }
    void TearDown() override {
        Close();
        sim::load_default_machine();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Releases the list, every adapter and the mappings; the handle is gone after it.
    virtual void Close() {
        if (list_ != nullptr) ToskFreeAdapterList(&list_);
        list_ = nullptr;
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters)
            if (entry != nullptr) VekReleaseAdapter(entry);
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        handle_ = nullptr;
    }

    std::string dir_, nvm_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
    TOSK_ADAPTER_NODE *list_ = nullptr;

  private:
    std::string prefix_;
};

}  // namespace m503engine
