// For the VPD object tests: every NVM word write that reaches the test module through the operations table,
// with injected failures, the field records both editions take, and the adapter both run on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "vpd_images.h"
#include "vpdimage.h"

namespace vpdtest {

struct WriteHook {
    std::vector<UINT32> Words;
    size_t FailFrom = SIZE_MAX;   // writes FailFrom to FailFrom + FailCount - 1 fail and leave the word
    size_t FailCount = 0;
    size_t CorruptAt = SIZE_MAX;  // this write stores a value with one bit flipped and reports success
    decltype(VEK_NDI_FUNCTION_TABLE::VekFuncWriteEeprom16) Module = nullptr;
};
inline WriteHook g_hook;

inline VEK_STATUS HookedWrite(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Value) {
    const size_t Index = g_hook.Words.size();
    g_hook.Words.push_back(Word);
    if (Index >= g_hook.FailFrom && Index - g_hook.FailFrom < g_hook.FailCount) {
        return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    }
    return g_hook.Module(Handle, Word, Index == g_hook.CorruptAt ? static_cast<UINT16>(Value ^ 0x0100) : Value);
}

// A field record of either edition.
template <typename FIELD>
FIELD MakeField(VPD_FIELD_TYPE Type, const char *Key, const std::string &Data) {
    FIELD F{};
    F.Type = Type;
    F.Key[0] = Key[0];
    F.Key[1] = Key[1];
    F.Length = static_cast<UINT16>(Data.size());
    std::memcpy(F.Data, Data.data(), std::min(Data.size(), sizeof F.Data));
    return F;
}

inline constexpr const char *kNvmAdapterMachine = R"({
  "functions": [
    {"location": "0000:03:00.0", "vendor": "0x7357", "device": "0x2468"}
  ]
})";

// One adapter on the test-only module whose NVM of NvmWords words holds 0x5A5A, the VPD pointer word
// (0x2F) naming Region and a valid checksum; every NVM word write goes through HookedWrite.
template <UINT32 NvmWords, UINT16 Region>
class NvmAdapter : public ::testing::Test {
  public:
    void SetUp() override {
        sim::load_machine(kNvmAdapterMachine);
        Global_XjDriverLessMode = TRUE;
        Global_VekDeviceFileDescriptor = -1;
        _VekClearAdapterTable();
        module_.Nvm.assign(NvmWords, 0x5A5A);
        module_.Nvm[0x2F] = Region;
        vektest::Install(&module_);
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 3, 0, 0), nullptr, &handle_, 0x60000000), VEK_SUCCESS);
        ASSERT_EQ(VekUpdateEepromChecksum(handle_), VEK_SUCCESS);
        g_hook = WriteHook{};
        g_hook.Module = handle_->NdiFunctions.VekFuncWriteEeprom16;
        handle_->NdiFunctions.VekFuncWriteEeprom16 = HookedWrite;
    }
    void TearDown() override {
        VekReleaseAdapter(handle_);
        vektest::Uninstall();
        Global_XjDriverLessMode = FALSE;
    }
    // The image's bytes as NVM words from Word on.
    void Put(UINT32 Word, const Bytes &Image) {
        const std::vector<UINT16> Words = vpdtest::Words(Image);
        ASSERT_LE(Word + Words.size(), module_.Nvm.size());
        std::copy(Words.begin(), Words.end(), module_.Nvm.begin() + Word);
    }

    vektest::TestModule module_;
    VEK_ADAPTER_HANDLE handle_ = nullptr;
};

}  // namespace vpdtest
