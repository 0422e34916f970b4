// The repair tool's VPD library on the in-memory NVM of the test-only adapter module: loading, editing,
// creating, saving (with its restore on failure) and erasing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "vpd.h"
#include "vpd_images.h"
#include "vpd_nvm_hook.h"

namespace tools_vpd_object_test {

namespace {

using namespace vpdtest;

constexpr UINT32 kNvmWords = 0x180;
constexpr UINT16 kRegion = 0x80;  // outside the words the module's checksum covers (0 to 0x3F)

VPD_FIELD Field(VPD_FIELD_TYPE Type, const char *Key, const std::string &Data) {
    return MakeField<VPD_FIELD>(Type, Key, Data);
}

std::string Describe(const VPD_OBJECT &Vpd) { return vpdtest::Describe(Vpd.Slots, Vpd.SlotCount); }

// The fields of the repair, in the order the repair tool builds them.
const char *const kName = "ZQ Ethernet 1Gb 4-port 428KTB Adapter";
const struct {
    VPD_FIELD_TYPE Type;
    const char *Key;
    std::string Data;
} kRepairFields[] = {
    {VPD_FIELD_RO_KEYWORD, "PN", "730941-118"},
    {VPD_FIELD_RO_KEYWORD, "EC", "K-1234"},
    {VPD_FIELD_RO_KEYWORD, "SN", "1122334455"},
    {VPD_FIELD_RO_KEYWORD, "V0", "5W/4W PCIeG2x4 4p 1Gb Velok M144"},
    {VPD_FIELD_RO_KEYWORD, "V2", "1234"},
    {VPD_FIELD_RO_KEYWORD, "V4", "001122334455"},
    {VPD_FIELD_RO_KEYWORD, "V5", "1A"},
    {VPD_FIELD_RW_KEYWORD, "V1", "1.0.00"},
    {VPD_FIELD_RW_KEYWORD, "V3", "1.0.00"},
    {VPD_FIELD_RW_KEYWORD, "V6", "1.0.00"},
    {VPD_FIELD_RW_KEYWORD, "YA", "N/A"},
    {VPD_FIELD_RW_KEYWORD, "YB", std::string(16, 'x')},
    {VPD_FIELD_RW_KEYWORD, "YC", std::string(16, 'x')},
};

class VpdNvm : public NvmAdapter<kNvmWords, kRegion> {
  public:
    // A damaged image in the region the pointer names (outside the words the checksum covers).
    void SetUp() override {
        NvmAdapter::SetUp();
        if (!HasFatalFailure()) {
            Put(kRegion, Str("damaged") + VpdR(Kw("SN", "~ZQ-SER--~") + Rv(1, 0)) + Bytes{0x00, 0x00});
        }
    }
    // CreateVPD in the region the pointer names, then the repair's 14 field steps.
    UINT16 BuildRepair(VPD_OBJECT *Vpd) {
        UINT16 Result = CreateVPD(handle_, 0x2F, 0, 256, Vpd);
        VPD_FIELD F{};
        if (Result == 0) {
            Result = FindVPDField(Vpd, VPD_FIELD_STRING, nullptr, &F);
        }
        if (Result == 0) {
            F = Field(VPD_FIELD_STRING, "  ", kName);
            Result = ModifyVPDField(Vpd, &F);
        }
        for (const auto &Step : kRepairFields) {
            if (Result == 0) {
                F = Field(Step.Type, Step.Key, Step.Data);
                Result = CreateVPDField(Vpd, &F);
            }
        }
        return Result;
    }
};

TEST_F(VpdNvm, Loads) {
    const Bytes Image = Str("name") + VpdR(Kw("SN", "0123456789") + Rv(1, 0x11)) + VpdW(Kw("V1", "x")) + End;
    struct {
        const char *Name;
        std::function<void(VpdNvm &)> Prepare;
        UINT16 Result;
        const char *Slots;
        BOOLEAN Reversed;
    } const Cases[] = {
        {"image", [&](VpdNvm &T) { T.Put(kRegion, Image); }, 0,
         "S4@3 R17@10 rSN10@13 C1:11@26 W4@30 wV11@33 E@34", FALSE},
        {"byte-reversed image", [&](VpdNvm &T) { T.Put(kRegion, Swapped(Image)); }, 0,
         "S4@3 R17@10 rSN10@13 C1:11@26 W4@30 wV11@33 E@34", TRUE},
        {"pointer 0xFFFF", [](VpdNvm &T) { T.module_.Nvm[0x2F] = 0xFFFF; }, 3, "", FALSE},
        {"pointer 0x0000", [](VpdNvm &T) { T.module_.Nvm[0x2F] = 0x0000; }, 3, "", FALSE},
        {"pointer unreadable", [](VpdNvm &T) { T.module_.FailWordAt = 0x2F; }, 1, "", FALSE},
        {"region word 200 unreadable after a whole image",
         [&](VpdNvm &T) {
             T.Put(kRegion, Image);
             T.module_.FailWordAt = kRegion + 200;
         },
         1, "", FALSE},
        {"region running past the end of the NVM", [](VpdNvm &T) { T.module_.Nvm[0x2F] = kNvmWords - 100; }, 1, "",
         FALSE},
        {"erased region", [](VpdNvm &T) { T.Put(kRegion, Bytes(512, 0xFF)); }, 13, "", FALSE},
        {"0x1111 0x1111 before an image", [&](VpdNvm &T) { T.Put(kRegion, Bytes(4, 0x11) + Image); }, 13, "",
         FALSE},
        {"0x1111 0x2222 is parsed", [&](VpdNvm &T) { T.Put(kRegion, Bytes{0x11, 0x11, 0x22, 0x22} + Image); }, 6,
         "", FALSE},
        {"no END within 512 bytes", [](VpdNvm &T) { T.Put(kRegion, Str(std::string(509, 'a'))); }, 6, "S509@3",
         FALSE},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::vector<UINT16> Nvm = module_.Nvm;
        Case.Prepare(*this);
        VPD_OBJECT Vpd;
        EXPECT_EQ(LoadVPD(handle_, &Vpd), Case.Result);
        EXPECT_EQ(Describe(Vpd), Case.Slots);
        EXPECT_EQ(IsVPDByteReversed(&Vpd), Case.Reversed);
        EXPECT_FALSE(IsVPDModified(&Vpd));
        EXPECT_TRUE(g_hook.Words.empty());
        module_.Nvm = Nvm;
        module_.FailWordAt = 0xFFFFFFFF;
    }
}

TEST_F(VpdNvm, EnumerationAndLookup) {
    VPD_OBJECT Vpd;
    VPD_FIELD F;
    ASSERT_EQ(CreateBufferVPD(64, &Vpd), 0);
    ASSERT_EQ(EnumFirstVPDField(&Vpd, &F), 0);
    EXPECT_EQ(F.Type, VPD_FIELD_STRING);
    EXPECT_EQ(F.Length, 0);
    EXPECT_EQ(EnumNextVPDField(&Vpd, &F), 7);
    EXPECT_EQ(FindVPDField(&Vpd, VPD_FIELD_CHECKSUM, "RV", &F), 7);
    EXPECT_EQ(GetVPDChecksum(&Vpd), 0x41);

    const std::vector<UINT16> Image = Words(Str("n") + VpdR(Kw("PN", "12") + Rv(1, 0)) + VpdW(Kw("V1", "a")) + End);
    ASSERT_EQ(LoadVPDFromBuffer(Image.data(), static_cast<UINT16>(Image.size()), &Vpd), 0);
    EXPECT_EQ(FindVPDField(&Vpd, VPD_FIELD_RW_KEYWORD, "PN", &F), 7);  // a read-only key asked as read-write
    ASSERT_EQ(FindVPDField(&Vpd, VPD_FIELD_RO_KEYWORD, "PN", &F), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(F.Data), 3), std::string("12\0", 3));
    std::vector<std::string> Seen;
    for (UINT16 R = EnumFirstVPDField(&Vpd, &F); R == 0; R = EnumNextVPDField(&Vpd, &F)) {
        Seen.push_back(std::string(F.Key, 2) + std::to_string(F.Type));
    }
    EXPECT_EQ(Seen, (std::vector<std::string>{std::string("\0\0", 2) + "1", "PN4", "V15"}));
    EXPECT_EQ(LoadVPDFromBuffer(Image.data(), 0, &Vpd), 4);
    EXPECT_EQ(LoadVPDFromBuffer(Image.data(), 257, &Vpd), 4);
}

TEST_F(VpdNvm, EditsOfTheMinimalImage) {
    VPD_OBJECT Vpd;
    ASSERT_EQ(CreateBufferVPD(512, &Vpd), 0);
    VPD_FIELD F = Field(VPD_FIELD_STRING, "  ", kName);
    ASSERT_EQ(ModifyVPDField(&Vpd, &F), 0);
    EXPECT_EQ(Describe(Vpd), "S37@3 R4@43 C1:52@46 W0@50 E@50");
    F = Field(VPD_FIELD_RO_KEYWORD, "PN", "730941-118");
    ASSERT_EQ(CreateVPDField(&Vpd, &F), 0);
    EXPECT_EQ(Describe(Vpd), "S37@3 R17@43 rPN10@46 C1:9E@59 W0@63 E@63");
    F = Field(VPD_FIELD_RW_KEYWORD, "V1", "1.0.00");
    ASSERT_EQ(CreateVPDField(&Vpd, &F), 0);
    EXPECT_EQ(Describe(Vpd), "S37@3 R17@43 rPN10@46 C1:9E@59 W9@63 wV16@66 E@72");
    EXPECT_TRUE(IsVPDModified(&Vpd));

    // Refusals leave the image as it is.
    const VPD_OBJECT Before = Vpd;
    struct {
        const char *Name;
        UINT16 (*Edit)(VPD_OBJECT *, const VPD_FIELD *);
        VPD_FIELD Input;
        UINT16 Result;
    } const Refused[] = {
        {"create an existing field", CreateVPDField, Field(VPD_FIELD_RO_KEYWORD, "PN", "x"), 12},
        {"modify a missing field", ModifyVPDField, Field(VPD_FIELD_RO_KEYWORD, "SN", "x"), 7},
        {"delete a missing field", DeleteVPDField, Field(VPD_FIELD_RW_KEYWORD, "PN", ""), 7},
        {"create a keyword of 256 bytes", CreateVPDField, Field(VPD_FIELD_RW_KEYWORD, "YB", std::string(256, 'b')), 4},
        {"modify to a keyword of 256 bytes", ModifyVPDField, Field(VPD_FIELD_RO_KEYWORD, "PN", std::string(256, 'b')),
         4},
    };
    for (const auto &Case : Refused) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(Case.Edit(&Vpd, &Case.Input), Case.Result);
        EXPECT_EQ(std::memcmp(&Vpd, &Before, sizeof Vpd), 0);
    }
    F = Field(VPD_FIELD_RO_KEYWORD, "PN", std::string(255, 'p'));
    EXPECT_EQ(ModifyVPDField(&Vpd, &F), 0);
    EXPECT_EQ(Describe(Vpd), "S37@3 R262@43 rPN255@46 C1:22@304 W9@308 wV16@311 E@317");
    F = Field(VPD_FIELD_RO_KEYWORD, "PN", "");
    EXPECT_EQ(DeleteVPDField(&Vpd, &F), 0);
    EXPECT_EQ(Describe(Vpd), "S37@3 R4@43 C1:52@46 W9@50 wV16@53 E@59");

    // A buffer object saves without touching the NVM.
    EXPECT_EQ(SaveVPD(&Vpd), 0);
    EXPECT_FALSE(IsVPDModified(&Vpd));
    EXPECT_TRUE(g_hook.Words.empty());

    // A read-only keyword needs RV to stand before; without it the grown VPD-R does not decode.
    const std::vector<UINT16> NoRv = Words(Str("") + VpdR(Kw("PN", "1")) + VpdW(Bytes{}) + End);
    ASSERT_EQ(LoadVPDFromBuffer(NoRv.data(), static_cast<UINT16>(NoRv.size()), &Vpd), 0);
    F = Field(VPD_FIELD_RO_KEYWORD, "SN", "2");
    EXPECT_EQ(CreateVPDField(&Vpd, &F), 6);
    // Without any VPD-R there is no RV to stand before: the keyword is refused, not dropped.
    const std::vector<UINT16> NoVpdr = Words(Str("name") + End);
    ASSERT_EQ(LoadVPDFromBuffer(NoVpdr.data(), static_cast<UINT16>(NoVpdr.size()), &Vpd), 0);
    const VPD_OBJECT Loaded = Vpd;
    EXPECT_EQ(CreateVPDField(&Vpd, &F), 6);
    EXPECT_EQ(std::memcmp(&Vpd, &Loaded, sizeof Vpd), 0);
    EXPECT_EQ(FindVPDField(&Vpd, VPD_FIELD_RO_KEYWORD, "SN", &F), 7);
    // Without any VPD-W a read-write keyword would stand outside every area: refused, the image as it was.
    const VPD_OBJECT Bare = Vpd;
    F = Field(VPD_FIELD_RW_KEYWORD, "YB", "abc");
    EXPECT_EQ(CreateVPDField(&Vpd, &F), 6);
    EXPECT_EQ(std::memcmp(&Vpd, &Bare, sizeof Vpd), 0);
    const std::vector<UINT16> OnlyEnd = Words(End);
    ASSERT_EQ(LoadVPDFromBuffer(OnlyEnd.data(), static_cast<UINT16>(OnlyEnd.size()), &Vpd), 0);
    EXPECT_EQ(CreateVPDField(&Vpd, &F), 6);
    EXPECT_EQ(FindVPDField(&Vpd, VPD_FIELD_RW_KEYWORD, "YB", &F), 7);

    EXPECT_EQ(CreateBufferVPD(13, &Vpd), 9);
    EXPECT_EQ(CreateBufferVPD(513, &Vpd), 4);
}

TEST_F(VpdNvm, CreateChecksTheNvmAndWritesNothing) {
    struct {
        const char *Name;
        std::function<void(VpdNvm &)> Prepare;
        UINT16 Region;
        UINT16 Capacity;
        UINT16 Result;
    } const Cases[] = {
        {"region the pointer names", [](VpdNvm &) {}, 0, 256, 0},
        {"capacity of 13", [](VpdNvm &) {}, 0, 13, 9},
        {"capacity above the buffer", [](VpdNvm &) {}, 0, 513, 4},
        {"pointer unreadable", [](VpdNvm &T) { T.module_.FailWordAt = 0x2F; }, 0, 256, 1},
        {"no pointer", [](VpdNvm &T) { T.module_.Nvm[0x2F] = 0xFFFF; }, 0, 256, 3},
        {"pointer already set", [](VpdNvm &) {}, 0x100, 64, 10},
        {"erased region given",
         [](VpdNvm &T) {
             T.module_.Nvm[0x2F] = 0xFFFF;
             std::fill(T.module_.Nvm.begin() + 0x100, T.module_.Nvm.begin() + 0x120, 0xFFFF);
         },
         0x100, 64, 0},
        {"given region with a word 0x0000",
         [](VpdNvm &T) {
             T.module_.Nvm[0x2F] = 0x0000;
             std::fill(T.module_.Nvm.begin() + 0x100, T.module_.Nvm.begin() + 0x120, 0xFFFF);
             T.module_.Nvm[0x11F] = 0x0000;
         },
         0x100, 64, 11},
        {"region the pointer names runs past the NVM", [](VpdNvm &T) { T.module_.Nvm[0x2F] = kNvmWords - 127; }, 0,
         256, 4},
        {"given region runs past the NVM",
         [](VpdNvm &T) {
             T.module_.Nvm[0x2F] = 0xFFFF;
             std::fill(T.module_.Nvm.end() - 8, T.module_.Nvm.end(), 0xFFFF);
         },
         kNvmWords - 8, 18, 4},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::vector<UINT16> Nvm = module_.Nvm;
        Case.Prepare(*this);
        const std::vector<UINT16> Prepared = module_.Nvm;
        VPD_OBJECT Vpd;
        EXPECT_EQ(CreateVPD(handle_, 0x2F, Case.Region, Case.Capacity, &Vpd), Case.Result);
        if (Case.Result == 0) {
            EXPECT_EQ(Describe(Vpd), "S0@3 R4@6 C1:41@9 W0@13 E@13");
            EXPECT_EQ(Vpd.RegionAddress, Case.Region != 0 ? Case.Region : kRegion);
            EXPECT_EQ(Vpd.Capacity, Case.Capacity);
            EXPECT_TRUE(IsVPDModified(&Vpd));
        }
        EXPECT_TRUE(g_hook.Words.empty());
        EXPECT_EQ(module_.Nvm, Prepared);
        module_.Nvm = Nvm;
        module_.FailWordAt = 0xFFFFFFFF;
    }
}

// The repair's image: 221 bytes, 111 region words and the pointer word written, checksum updated.
TEST_F(VpdNvm, RepairImageIsSavedWhole) {
    const std::vector<UINT16> Before = module_.Nvm;
    VPD_OBJECT Vpd;
    ASSERT_EQ(BuildRepair(&Vpd), 0);
    ASSERT_EQ(SaveVPD(&Vpd), 0);
    EXPECT_FALSE(IsVPDModified(&Vpd));
    EXPECT_EQ(Describe(Vpd),
              "S37@3 R101@43 rPN10@46 rEC6@59 rSN10@68 rV032@81 rV24@116 rV412@123 rV52@138 C1:31@143 W73@147 "
              "wV16@150 wV36@159 wV66@168 wYA3@177 wYB16@183 wYC18@202 E@220");
    EXPECT_EQ(Vpd.UsedLength, 221);

    std::vector<UINT32> Expected{0x2F};
    for (UINT32 i = 0; i < 111; i++) {
        Expected.push_back(kRegion + i);
    }
    EXPECT_EQ(g_hook.Words, Expected);
    EXPECT_EQ(VekValidateEepromChecksum(handle_), VEK_SUCCESS);

    // The NVM holds the image byte for byte; words past it are as they were.
    Bytes Saved;
    for (UINT32 i = 0; i < 111; i++) {
        Saved.push_back(static_cast<UINT8>(module_.Nvm[kRegion + i] & 0xFF));
        Saved.push_back(static_cast<UINT8>(module_.Nvm[kRegion + i] >> 8));
    }
    const Bytes Image =
        Str(kName) +
        VpdR(Kw("PN", "730941-118") + Kw("EC", "K-1234") + Kw("SN", "1122334455") +
             Kw("V0", "5W/4W PCIeG2x4 4p 1Gb Velok M144") + Kw("V2", "1234") + Kw("V4", "001122334455") +
             Kw("V5", "1A") + Rv(1, 0x31)) +
        VpdW(Kw("V1", "1.0.00") + Kw("V3", "1.0.00") + Kw("V6", "1.0.00") + Kw("YA", "N/A") +
             Kw("YB", std::string(16, 'x')) + Kw("YC", std::string(16, 'x') + std::string(2, '\0'))) +
        End + Bytes{0x00};
    EXPECT_EQ(Saved, Image);
    UINT8 Sum = 0;
    for (size_t i = 0; i <= 143; i++) {
        Sum = static_cast<UINT8>(Sum + Saved[i]);
    }
    EXPECT_EQ(Sum, 0);
    for (UINT32 i = 0; i < kNvmWords; i++) {
        if (i != vektest::kChecksumWord && (i < kRegion || i >= kRegion + 111u)) {
            ASSERT_EQ(module_.Nvm[i], Before[i]) << "word " << i;
        }
    }

    // It loads back with the same fields; an edit and a second save round-trip.
    VPD_OBJECT Loaded;
    ASSERT_EQ(LoadVPD(handle_, &Loaded), 0);
    EXPECT_EQ(Describe(Loaded), Describe(Vpd));
    VPD_FIELD F = Field(VPD_FIELD_RO_KEYWORD, "SN", "9988776655");
    ASSERT_EQ(ModifyVPDField(&Loaded, &F), 0);
    ASSERT_EQ(SaveVPD(&Loaded), 0);
    ASSERT_EQ(LoadVPD(handle_, &Vpd), 0);
    ASSERT_EQ(FindVPDField(&Vpd, VPD_FIELD_RO_KEYWORD, "SN", &F), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(F.Data), F.Length), "9988776655");
    EXPECT_EQ(Describe(Vpd), Describe(Loaded));
    EXPECT_EQ(VekValidateEepromChecksum(handle_), VEK_SUCCESS);
}

// A save that fails at any word, or whose words read back different, leaves the NVM as it was before.
TEST_F(VpdNvm, FailedSaveLeavesTheNvmAsItWas) {
    const std::vector<UINT16> Before = module_.Nvm;
    for (size_t At = 0; At < 112; At++) {
        for (bool Corrupt : {false, true}) {
            SCOPED_TRACE((Corrupt ? "corrupted write " : "failed write ") + std::to_string(At));
            VPD_OBJECT Vpd;
            ASSERT_EQ(BuildRepair(&Vpd), 0);
            g_hook = WriteHook{{}, At, Corrupt ? size_t{0} : size_t{1}, Corrupt ? At : SIZE_MAX, g_hook.Module};
            EXPECT_EQ(SaveVPD(&Vpd), 2);
            EXPECT_TRUE(IsVPDModified(&Vpd));
            ASSERT_EQ(module_.Nvm, Before);
        }
    }
    // The checksum update fails: the words go back and the old checksum still holds.
    VPD_OBJECT Vpd;
    ASSERT_EQ(BuildRepair(&Vpd), 0);
    module_.FailWordAt = vektest::kChecksumWord;
    EXPECT_EQ(SaveVPD(&Vpd), 2);
    EXPECT_EQ(module_.Nvm, Before);
}

// A checksum update that writes a checksum word and then fails (a later section unreadable): the save puts back
// the words it read before its first write, the checksum word with its old, wrong value included; the checksum
// is not made again.
VEK_STATUS (*g_update_checksum)(VEK_ADAPTER_HANDLE) = nullptr;
VEK_STATUS UpdateThatStopsHalfway(VEK_ADAPTER_HANDLE Handle) {
    const VEK_STATUS Status = g_update_checksum(Handle);
    return Status != VEK_SUCCESS ? Status : VEK_FAILED_TO_READ_EEPROM;
}

TEST_F(VpdNvm, FailedChecksumUpdatePutsBackTheChecksumWordsAsTheyWere) {
    module_.Nvm[vektest::kChecksumWord] = static_cast<UINT16>(module_.Nvm[vektest::kChecksumWord] + 0x1111);
    const std::vector<UINT16> Before = module_.Nvm;
    g_update_checksum = handle_->NdiFunctions.VekFuncUpdateEepromChecksum;
    handle_->NdiFunctions.VekFuncUpdateEepromChecksum = UpdateThatStopsHalfway;
    VPD_OBJECT Vpd;
    ASSERT_EQ(BuildRepair(&Vpd), 0);
    EXPECT_EQ(SaveVPD(&Vpd), 2);
    handle_->NdiFunctions.VekFuncUpdateEepromChecksum = g_update_checksum;
    EXPECT_EQ(module_.Nvm, Before);
    EXPECT_NE(VekValidateEepromChecksum(handle_), VEK_SUCCESS);
}

// A part whose checksum word reads back one above what it holds: an update that reads its word back cannot
// succeed there, and the word the save kept (that reading) cannot be put back as it was.
VEK_STATUS (*g_read_word)(VEK_ADAPTER_HANDLE, UINT32, UINT16 *) = nullptr;
VEK_STATUS ChecksumWordReadsOneAbove(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 *Value) {
    const VEK_STATUS Status = g_read_word(Handle, Word, Value);
    if (Status == VEK_SUCCESS && Word == vektest::kChecksumWord) {
        *Value = static_cast<UINT16>(*Value + 1);
    }
    return Status;
}
VEK_STATUS UpdateThatReadsItsWordBack(VEK_ADAPTER_HANDLE Handle) {
    const VEK_STATUS Status = g_update_checksum(Handle);
    UINT16 Checksum = 0, Back = 0;
    if (Status != VEK_SUCCESS || VekCalculateEepromChecksum(Handle, &Checksum) != VEK_SUCCESS ||
        VekReadEeprom16(Handle, vektest::kChecksumWord, &Back) != VEK_SUCCESS || Back != Checksum) {
        return VEK_EEPROM_WRITE_FAILURE;
    }
    return VEK_SUCCESS;
}

// A failed save reads back every word it puts back and tells which words it could not put back as they were:
// exactly the words that then differ from the NVM before the save. The checksum starts out wrong (the repair's
// case), so the update changes the checksum word.
TEST_F(VpdNvm, FailedSaveTellsTheWordsItCouldNotPutBack) {
    const struct {
        const char *Name;
        bool ChecksumMisread;
        bool ChecksumWordFails;  // neither read nor written
        size_t FailFrom, FailCount;  // the failing writes of the hook (the pointer word is write 0)
        UINT32 Count, First;         // the words left changed, the lowest of them
    } Cases[] = {
        {"checksum word read one above", true, false, SIZE_MAX, 0, 1, vektest::kChecksumWord},
        {"every write refused from region word 4 on", false, false, 5, SIZE_MAX, 4, kRegion},
        {"region word 4 refused once", false, false, 5, 1, 0, 0},
        {"checksum word out of reach", false, true, SIZE_MAX, 0, 0, 0},
    };
    module_.Nvm[vektest::kChecksumWord] = static_cast<UINT16>(module_.Nvm[vektest::kChecksumWord] + 1);
    const std::vector<UINT16> Before = module_.Nvm;
    g_read_word = handle_->NdiFunctions.VekFuncReadEeprom16;
    g_update_checksum = handle_->NdiFunctions.VekFuncUpdateEepromChecksum;
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        module_.Nvm = Before;
        VPD_OBJECT Vpd;
        ASSERT_EQ(BuildRepair(&Vpd), 0);
        handle_->NdiFunctions.VekFuncReadEeprom16 = Case.ChecksumMisread ? ChecksumWordReadsOneAbove : g_read_word;
        handle_->NdiFunctions.VekFuncUpdateEepromChecksum = UpdateThatReadsItsWordBack;
        module_.FailWordAt = Case.ChecksumWordFails ? vektest::kChecksumWord : 0xFFFFFFFF;
        g_hook = WriteHook{{}, Case.FailFrom, Case.FailCount, SIZE_MAX, g_hook.Module};
        vpdnvm::SaveOutcome Outcome{99, 99};
        EXPECT_EQ(SaveVPD(&Vpd, &Outcome), 2);
        handle_->NdiFunctions.VekFuncReadEeprom16 = g_read_word;
        handle_->NdiFunctions.VekFuncUpdateEepromChecksum = g_update_checksum;
        module_.FailWordAt = 0xFFFFFFFF;
        std::vector<UINT32> Changed;
        for (UINT32 Word = 0; Word < Before.size(); Word++) {
            if (module_.Nvm[Word] != Before[Word]) Changed.push_back(Word);
        }
        EXPECT_EQ(Outcome.WordsLeftChanged, Case.Count);
        EXPECT_EQ(Outcome.WordsLeftChanged, Changed.size());
        if (Case.Count != 0) {
            EXPECT_EQ(Outcome.FirstWordLeftChanged, Case.First);
            ASSERT_FALSE(Changed.empty());
            EXPECT_EQ(Changed.front(), Case.First);
        }
    }
    // A save that succeeds leaves nothing to report.
    module_.Nvm = Before;
    g_hook = WriteHook{{}, SIZE_MAX, 0, SIZE_MAX, g_hook.Module};
    VPD_OBJECT Vpd;
    ASSERT_EQ(BuildRepair(&Vpd), 0);
    vpdnvm::SaveOutcome Outcome{99, 99};
    EXPECT_EQ(SaveVPD(&Vpd, &Outcome), 0);
    EXPECT_EQ(Outcome.WordsLeftChanged, 0u);
}

// Nothing is written for an image that cannot be saved.
TEST_F(VpdNvm, SaveRefusalsWriteNothing) {
    const std::vector<UINT16> Before = module_.Nvm;
    VPD_OBJECT Vpd;
    // The minimal image's empty VPD-W has no keyword to take its padding.
    ASSERT_EQ(CreateVPD(handle_, 0x2F, 0, 256, &Vpd), 0);
    EXPECT_EQ(SaveVPD(&Vpd), 6);
    // A region that runs past the end of the NVM.
    ASSERT_EQ(SetupVPD(handle_, 0x2F, kNvmWords - 11, 64, &Vpd), 0);
    VPD_FIELD F = Field(VPD_FIELD_RW_KEYWORD, "V1", "1.0.00");
    ASSERT_EQ(CreateVPDField(&Vpd, &F), 0);
    EXPECT_EQ(SaveVPD(&Vpd), 4);
    // No region address.
    ASSERT_EQ(SetupVPD(handle_, 0x2F, 0, 64, &Vpd), 0);
    ASSERT_EQ(CreateVPDField(&Vpd, &F), 0);
    EXPECT_EQ(SaveVPD(&Vpd), 4);
    // The words to be replaced cannot be read.
    ASSERT_EQ(BuildRepair(&Vpd), 0);
    module_.FailWordAt = kRegion + 110;
    EXPECT_EQ(SaveVPD(&Vpd), 2);
    EXPECT_TRUE(g_hook.Words.empty());
    EXPECT_EQ(module_.Nvm, Before);
}

TEST_F(VpdNvm, DeleteErasesPointerAndUsedWords) {
    VPD_OBJECT Vpd;
    ASSERT_EQ(BuildRepair(&Vpd), 0);
    ASSERT_EQ(SaveVPD(&Vpd), 0);
    const std::vector<UINT16> Saved = module_.Nvm;
    g_hook.Words.clear();
    ASSERT_EQ(DeleteVPD(&Vpd), 0);
    EXPECT_EQ(module_.Nvm[0x2F], 0x0000);
    EXPECT_EQ(g_hook.Words.size(), 112u);
    for (UINT32 i = 0; i < 111; i++) {
        EXPECT_EQ(module_.Nvm[kRegion + i], 0xFFFF);
    }
    EXPECT_EQ(module_.Nvm[kRegion + 111], Saved[kRegion + 111]);
    EXPECT_EQ(VekValidateEepromChecksum(handle_), VEK_SUCCESS);
    EXPECT_EQ(Vpd.SlotCount, 0);
    EXPECT_EQ(LoadVPD(handle_, &Vpd), 3);
}

}  // namespace

}  // namespace tools_vpd_object_test
