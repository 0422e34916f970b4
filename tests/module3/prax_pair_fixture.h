// Two functions of one 10 Gb card (0000:03:00.0 and .1) on a machine of their own, reached through the simulated
// driver with device memory mapped; whatever the test opened is released at its end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekmemory.h"
#include "vekos.h"

namespace praxtest {

class PraxPair : public ::testing::Test {
  protected:
    // Both functions of Model (the first two generations keep their NVM in the byte-reversed built-in image), with
    // Extra ("key": value, ...) added to each function.
    void LoadPair(const std::string &Model, const std::string &Device, const std::string &Extra,
                  const std::string &Revision = "0x01") {
        const bool eeprom = Model == "m402" || Model == "m401";
        std::string functions;
        for (int f = 0; f < 2; ++f) {
            functions += std::string(f ? ", " : "") + R"({"location": "0000:03:00.)" + std::to_string(f) +
                         R"(", "vendor": "0xC41A", "device": ")" + Device + R"(", "revision": ")" + Revision +
                         R"(", "model": ")" + Model + R"(", )" +
                         (eeprom ? R"("nvm": "builtin:m402-byte-reversed-vpd", )" : "") +
                         R"("bars": [{"type": "mem32", "size": "0x40000"}, {"type": "io", "size": "0x20"}])" +
                         (Extra.empty() ? "" : ", " + Extra) + "}";
        }
        sim::load_machine(R"({"functions": [)" + functions + "]}");
        ASSERT_NO_FATAL_FAILURE(ConnectFresh());
    }
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
    }
    // The first function opened with Flags.
    static VEK_ADAPTER_HANDLE OpenFirst(UINT32 Flags) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 3, 0, 0), nullptr, &handle, Flags), VEK_SUCCESS);
        return handle;
    }
    static UINT32 Reg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(Handle, Offset, &value), VEK_SUCCESS);
        return value;
    }
};

}  // namespace praxtest
