// The byte-order tool's VPD library on the in-memory NVM and flash of the test-only adapter module: loads
// (tolerating unreadable words only after END), the conversion of a byte-reversed image, the write retries,
// the save with its restore on failure, the pointer word written only when it differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "pyrswap/vpd.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "vpd_images.h"
#include "vpd_nvm_hook.h"

namespace tools_vpd2_object_test {

namespace {

using namespace vpdtest;

constexpr UINT32 kNvmWords = 0x400;
constexpr UINT16 kRegion = 0x80;  // outside the words the module's checksum covers (0 to 0x3F)
constexpr UINT64 kWaitNs = 500'000;

VPD_FIELD Field(VPD_FIELD_TYPE Type, const char *Key, const std::string &Data) {
    return MakeField<VPD_FIELD>(Type, Key, Data);
}

std::string Describe(const VPD_OBJECT &Vpd) { return vpdtest::Describe(Vpd.Slots, Vpd.SlotCount); }

// The data fields in order, each as "type key: bytes".
std::vector<std::string> Fields(VPD_OBJECT *Vpd) {
    std::vector<std::string> Seen;
    VPD_FIELD F{};
    for (UINT16 R = EnumFirstVPDField(Vpd, &F); R == 0; R = EnumNextVPDField(Vpd, &F)) {
        Seen.push_back(std::to_string(F.Type) + std::string(F.Key, 2) + ": " +
                       std::string(reinterpret_cast<const char *>(F.Data), F.Length));
    }
    return Seen;
}

// An image that the second edition's padding leaves as it is (identifier 5, VPD-R 29, VPD-W 9 bytes; 53
// bytes, 27 words), with its RV checksum byte (offset 39) right.
Bytes Aligned() {
    Bytes Image = Str("Ostra") + VpdR(Kw("PN", "730941-118") + Kw("SN", "ABCDEFGHI") + Rv(1, 0)) +
                  VpdW(Kw("V1", "1.0.00")) + End;
    Image[39] = static_cast<UINT8>(-std::accumulate(Image.begin(), Image.begin() + 39, 0));
    return Image;
}
const char *const kAlignedSlots = "S5@3 R29@11 rPN10@14 rSN9@27 C1:5C@39 W9@43 wV16@46 E@52";
const std::vector<std::string> kAlignedFields{std::string("1\0\0: Ostra", 10), "4PN: 730941-118", "4SN: ABCDEFGHI",
                                              "5V1: 1.0.00"};
constexpr UINT16 kAlignedWords = 27;

class Vpd2Nvm : public NvmAdapter<kNvmWords, kRegion> {
  public:
    // A new VPD at region 0x200 of an NVM whose pointer word is not set: the 11-byte image with a part
    // number (25 bytes, 13 words). Its save writes the pointer word and then the region words.
    void BuildNew(VPD_OBJECT *Vpd) {
        module_.Nvm[0x2F] = 0xFFFF;
        std::fill(module_.Nvm.begin() + 0x200, module_.Nvm.begin() + 0x240, 0xFFFF);
        ASSERT_EQ(VekUpdateEepromChecksum(handle_), VEK_SUCCESS);
        ASSERT_EQ(CreateVPD(handle_, 0x2F, 0x200, 128, Vpd), 0);
        const VPD_FIELD F = Field(VPD_FIELD_RO_KEYWORD, "PN", "730941-118");
        ASSERT_EQ(CreateVPDField(Vpd, &F), 0);
        g_hook.Words.clear();
    }
    static UINT64 Since(UINT64 Start) { return sim::now_ns() - Start; }
};

TEST_F(Vpd2Nvm, Loads) {
    const Bytes Image = Aligned();
    const UINT32 Last = kNvmWords - 40;  // a region whose last 472 words lie past the end of the NVM
    struct {
        const char *Name;
        std::function<void(Vpd2Nvm &)> Prepare;
        UINT16 Result;
        const char *Slots;
        BOOLEAN Reversed;
    } const Cases[] = {
        {"image", [&](Vpd2Nvm &T) { T.Put(kRegion, Image); }, 0, kAlignedSlots, FALSE},
        {"byte-reversed image", [&](Vpd2Nvm &T) { T.Put(kRegion, Swapped(Image)); }, 0, kAlignedSlots, TRUE},
        {"identifier of 130 characters in normal order (word 0 = 0x8282)",
         [](Vpd2Nvm &T) { T.Put(kRegion, Str(std::string(130, 'n')) + VpdR(Rv(1, 0)) + End); }, 0,
         "S130@3 R4@136 C1:00@139 E@140", FALSE},
        {"image of more than 512 bytes",
         [](Vpd2Nvm &T) { T.Put(kRegion, Str(std::string(600, 'L')) + VpdR(Rv(1, 0)) + End); }, 0,
         "S600@3 R4@606 C1:00@609 E@610", FALSE},
        {"pointer 0xFFFF", [](Vpd2Nvm &T) { T.module_.Nvm[0x2F] = 0xFFFF; }, 3, "", FALSE},
        {"pointer unreadable", [](Vpd2Nvm &T) { T.module_.FailWordAt = 0x2F; }, 1, "", FALSE},
        {"unreadable word inside the image",
         [&](Vpd2Nvm &T) {
             T.Put(kRegion, Image);
             T.module_.FailWordAt = kRegion + 10;
         },
         1, nullptr, FALSE},
        {"unreadable word holding END",
         [&](Vpd2Nvm &T) {
             T.Put(kRegion, Image);
             T.module_.FailWordAt = kRegion + kAlignedWords - 1;
         },
         1, nullptr, FALSE},
        {"unreadable first word",
         [&](Vpd2Nvm &T) {
             T.Put(kRegion, Image);
             T.module_.FailWordAt = kRegion;
         },
         1, nullptr, FALSE},
        {"unreadable word after END",
         [&](Vpd2Nvm &T) {
             T.Put(kRegion, Image);
             T.module_.FailWordAt = kRegion + kAlignedWords;
         },
         0, kAlignedSlots, FALSE},
        {"image at the end of the NVM, region running past it",
         [&](Vpd2Nvm &T) {
             T.module_.Nvm[0x2F] = static_cast<UINT16>(Last);
             T.Put(Last, Image);
         },
         0, kAlignedSlots, FALSE},
        {"image without END up to the end of the NVM",
         [](Vpd2Nvm &T) {
             T.module_.Nvm[0x2F] = static_cast<UINT16>(Last);
             T.Put(Last, Str(std::string(77, 'x')));
         },
         1, nullptr, FALSE},
        {"blank: 0x1111 0x1111 before an image", [&](Vpd2Nvm &T) { T.Put(kRegion, Bytes(4, 0x11) + Image); }, 13, "",
         FALSE},
        {"blank, with an unreadable word after the first two",
         [&](Vpd2Nvm &T) {
             T.Put(kRegion, Bytes(4, 0x11) + Image);
             T.module_.FailWordAt = kRegion + 2;
         },
         13, "", FALSE},
        {"erased region", [](Vpd2Nvm &T) { T.Put(kRegion, Bytes(1024, 0xFF)); }, 13, "", FALSE},
        {"0x1111 0x2222 is parsed", [&](Vpd2Nvm &T) { T.Put(kRegion, Bytes{0x11, 0x11, 0x22, 0x22} + Image); }, 6,
         "", FALSE},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::vector<UINT16> Nvm = module_.Nvm;
        Case.Prepare(*this);
        VPD_OBJECT Vpd;
        EXPECT_EQ(LoadVPD(handle_, &Vpd), Case.Result);
        if (Case.Slots != nullptr) {
            EXPECT_EQ(Describe(Vpd), Case.Slots);
        }
        EXPECT_EQ(IsVPDByteReversed(&Vpd), Case.Reversed);
        EXPECT_FALSE(IsVPDModified(&Vpd));
        EXPECT_TRUE(g_hook.Words.empty());
        module_.Nvm = Nvm;
        module_.FailWordAt = 0xFFFFFFFF;
    }
}

TEST_F(Vpd2Nvm, BufferAndFlashLoads) {
    VPD_OBJECT Vpd;
    const std::vector<UINT16> Erased(513, 0xFFFF);
    EXPECT_EQ(LoadVPDFromBuffer(Erased.data(), 512, &Vpd), 13);
    EXPECT_EQ(LoadVPDFromBuffer(Erased.data(), 0, &Vpd), 4);
    EXPECT_EQ(LoadVPDFromBuffer(Erased.data(), 513, &Vpd), 4);

    // Flash bytes 82 0B 00 41 load as image bytes 41 00 0B 82: each group of four stands reversed.
    const Bytes Group{0x82, 0x0B, 0x00, 0x41};
    std::copy(Group.begin(), Group.end(), module_.Flash.begin() + 0x100);
    EXPECT_EQ(LoadVPDFromFlash(handle_, 0x100, &Vpd), 6);
    EXPECT_EQ(Vpd.Image[0], 0x0041);
    EXPECT_EQ(Vpd.Image[1], 0x820B);

    Bytes Image = Aligned();
    Image.resize(1024, 0);
    for (size_t i = 0; i < Image.size(); i++) {
        module_.Flash[0x400 + i] = Image[(i & ~size_t{3}) + 3 - i % 4];
    }
    ASSERT_EQ(LoadVPDFromFlash(handle_, 0x400, &Vpd), 0);
    EXPECT_EQ(Describe(Vpd), kAlignedSlots);
    EXPECT_EQ(Fields(&Vpd), kAlignedFields);
    // A buffer-only object: its save writes nothing.
    EXPECT_EQ(SaveVPD(&Vpd), 0);
    EXPECT_TRUE(g_hook.Words.empty());
}

// The byte-order tool's conversion: a byte-reversed image loads, its words are exchanged in place, and the
// save writes the same fields in normal order without touching the pointer word; a second load finds it in
// normal order.
TEST_F(Vpd2Nvm, ByteReversedImageIsRewrittenInNormalOrder) {
    Put(kRegion, Swapped(Aligned()));
    VPD_OBJECT Vpd;
    ASSERT_EQ(LoadVPD(handle_, &Vpd), 0);
    ASSERT_TRUE(IsVPDByteReversed(&Vpd));
    EXPECT_EQ(Vpd.Image[0] >> 8, 0x82);
    EXPECT_EQ(Fields(&Vpd), kAlignedFields);
    for (UINT16 &Word : Vpd.Image) {
        Word = static_cast<UINT16>(Word << 8 | Word >> 8);
    }
    Vpd.ByteReversed = 0;
    ASSERT_EQ(SaveVPD(&Vpd), 0);
    EXPECT_FALSE(IsVPDModified(&Vpd));

    std::vector<UINT32> Written;
    for (UINT32 i = 0; i < kAlignedWords; i++) {
        Written.push_back(kRegion + i);
    }
    EXPECT_EQ(g_hook.Words, Written);
    const std::vector<UINT16> Expected = Words(Aligned());
    EXPECT_EQ(std::vector<UINT16>(module_.Nvm.begin() + kRegion, module_.Nvm.begin() + kRegion + kAlignedWords),
              Expected);
    EXPECT_EQ(module_.Nvm[0x2F], kRegion);
    EXPECT_EQ(VekValidateEepromChecksum(handle_), VEK_SUCCESS);

    VPD_OBJECT Again;
    ASSERT_EQ(LoadVPD(handle_, &Again), 0);
    EXPECT_FALSE(IsVPDByteReversed(&Again));
    EXPECT_EQ(Again.Image[0] & 0xFF, 0x82);
    EXPECT_EQ(Describe(Again), kAlignedSlots);
    EXPECT_EQ(Fields(&Again), kAlignedFields);
}

// Ten attempts with a wait of 500 microseconds after each failed one. The waits go to the kernel driver,
// whose delays are exact on the virtual clock.
TEST_F(Vpd2Nvm, WriteRetries) {
    ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
    Global_XjDriverLessMode = FALSE;
    struct {
        const char *Name;
        size_t Failures;
        VEK_STATUS Result;
        size_t Attempts;
    } const Cases[] = {
        {"no failure", 0, VEK_SUCCESS, 1},
        {"two failures, then success", 2, VEK_SUCCESS, 3},
        {"nine failures, then success", 9, VEK_SUCCESS, 10},
        {"ten failures", 10, VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE, 10},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        g_hook = WriteHook{{}, 0, Case.Failures, SIZE_MAX, g_hook.Module};
        module_.Nvm[0x300] = 0;
        const UINT64 Start = sim::now_ns();
        EXPECT_EQ(VekWriteEeprom16Wrapper(handle_, 0x300, 0x1234), Case.Result);
        EXPECT_EQ(Since(Start), Case.Failures * kWaitNs);
        EXPECT_EQ(g_hook.Words, std::vector<UINT32>(Case.Attempts, 0x300));
        EXPECT_EQ(module_.Nvm[0x300], Case.Result == VEK_SUCCESS ? 0x1234 : 0);
    }

    // A save whose first word write fails twice and then succeeds costs 1000 microseconds and succeeds.
    Put(kRegion, Aligned());
    VPD_OBJECT Vpd;
    ASSERT_EQ(LoadVPD(handle_, &Vpd), 0);
    g_hook = WriteHook{{}, 0, 2, SIZE_MAX, g_hook.Module};
    const UINT64 Start = sim::now_ns();
    EXPECT_EQ(SaveVPD(&Vpd), 0);
    EXPECT_EQ(Since(Start), 2 * kWaitNs);
    EXPECT_EQ(g_hook.Words.size(), kAlignedWords + 2u);
    EXPECT_EQ(Words(Aligned()),
              std::vector<UINT16>(module_.Nvm.begin() + kRegion, module_.Nvm.begin() + kRegion + kAlignedWords));
    EXPECT_EQ(VekValidateEepromChecksum(handle_), VEK_SUCCESS);
}

// A save whose pointer word or region word cannot be written (every attempt failing), or reads back
// different, or whose checksum update fails, leaves the NVM as it was.
TEST_F(Vpd2Nvm, FailedSaveLeavesTheNvmAsItWas) {
    VPD_OBJECT Vpd;
    BuildNew(&Vpd);
    const std::vector<UINT16> Before = module_.Nvm;
    for (size_t At = 0; At < 14; At++) {
        for (bool Corrupt : {false, true}) {
            SCOPED_TRACE((Corrupt ? "corrupted write " : "failed write ") + std::to_string(At));
            BuildNew(&Vpd);
            g_hook = WriteHook{{}, Corrupt ? SIZE_MAX : At, Corrupt ? size_t{0} : size_t{10}, Corrupt ? At : SIZE_MAX, g_hook.Module};
            EXPECT_EQ(SaveVPD(&Vpd), 2);
            EXPECT_TRUE(IsVPDModified(&Vpd));
            ASSERT_EQ(module_.Nvm, Before);
        }
    }
    BuildNew(&Vpd);
    module_.FailWordAt = vektest::kChecksumWord;
    EXPECT_EQ(SaveVPD(&Vpd), 2);
    EXPECT_EQ(module_.Nvm, Before);
    // The words to be replaced cannot be read: nothing is written.
    module_.FailWordAt = 0x200 + 12;
    g_hook.Words.clear();
    EXPECT_EQ(SaveVPD(&Vpd), 2);
    EXPECT_TRUE(g_hook.Words.empty());
    EXPECT_EQ(module_.Nvm, Before);
}

TEST_F(Vpd2Nvm, PointerWordIsWrittenOnlyWhenItDiffers) {
    VPD_OBJECT Vpd;
    BuildNew(&Vpd);
    EXPECT_EQ(Describe(Vpd), "S0@3 R17@6 rPN10@9 C1:8D@22 E@23");
    ASSERT_EQ(SaveVPD(&Vpd), 0);
    std::vector<UINT32> Expected{0x2F};
    for (UINT32 i = 0; i < 13; i++) {
        Expected.push_back(0x200 + i);
    }
    EXPECT_EQ(g_hook.Words, Expected);
    EXPECT_EQ(module_.Nvm[0x2F], 0x200);
    EXPECT_EQ(VekValidateEepromChecksum(handle_), VEK_SUCCESS);

    // Saved again: the pointer word already holds the region.
    VPD_FIELD F = Field(VPD_FIELD_RO_KEYWORD, "PN", "730941-119");
    ASSERT_EQ(ModifyVPDField(&Vpd, &F), 0);
    g_hook.Words.clear();
    ASSERT_EQ(SaveVPD(&Vpd), 0);
    Expected.erase(Expected.begin());
    EXPECT_EQ(g_hook.Words, Expected);
    VPD_OBJECT Loaded;
    ASSERT_EQ(LoadVPD(handle_, &Loaded), 0);
    EXPECT_EQ(Fields(&Loaded), (std::vector<std::string>{std::string("1\0\0: ", 5) + " ", "4PN: 730941-119"}));
}

TEST_F(Vpd2Nvm, CreationAlignmentAndErasure) {
    VPD_OBJECT Vpd;
    // The 11-byte image has no VPD-W: a read-write keyword lands outside any area.
    BuildNew(&Vpd);
    VPD_FIELD F = Field(VPD_FIELD_RW_KEYWORD, "V1", "1.0.00");
    EXPECT_EQ(CreateVPDField(&Vpd, &F), 6);
    EXPECT_EQ(InitializeVPD(handle_, 0x2F, 0x200, 1025, &Vpd), 4);
    ASSERT_EQ(InitializeVPD(handle_, 0x2F, 0x200, 1024, &Vpd), 0);
    EXPECT_EQ(Describe(Vpd), "S0@3 R4@6 C1:41@9 E@10");
    EXPECT_TRUE(g_hook.Words.empty());

    // A VPD-W of 70 bytes gains one zero byte in its last read-write keyword; 71 stays.
    for (UINT16 Length : {67, 68}) {
        SCOPED_TRACE(Length);
        const std::vector<UINT16> Image =
            Words(Str("n") + VpdR(Rv(1, 0)) + VpdW(Kw("YB", std::string(Length, 'b'))) + End);
        ASSERT_EQ(LoadVPDFromBuffer(Image.data(), static_cast<UINT16>(Image.size()), &Vpd), 0);
        UINT16 Array[512];
        UINT16 Count = 10;
        EXPECT_EQ(SaveVPDToArray(&Vpd, Array, &Count), 9);
        Count = 512;
        ASSERT_EQ(SaveVPDToArray(&Vpd, Array, &Count), 0);
        EXPECT_TRUE(IsVPDModified(&Vpd));
        ASSERT_EQ(Vpd.Slots[3].Type, VPD_FIELD_VPDW);
        EXPECT_EQ(Vpd.Slots[3].Length, 71);
        ASSERT_EQ(FindVPDField(&Vpd, VPD_FIELD_RW_KEYWORD, "YB", &F), 0);
        EXPECT_EQ(F.Length, 68);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(F.Data), F.Length),
                  std::string(Length, 'b') + std::string(68 - Length, '\0'));
        EXPECT_EQ(Count, (Vpd.UsedLength + 1) / 2);
        EXPECT_EQ(std::vector<UINT16>(Array, Array + Count), std::vector<UINT16>(Vpd.Image, Vpd.Image + Count));
    }

    // The erase goes through the retried writes: a pointer write that fails once still erases.
    BuildNew(&Vpd);
    ASSERT_EQ(SaveVPD(&Vpd), 0);
    g_hook = WriteHook{{}, 0, 1, SIZE_MAX, g_hook.Module};
    ASSERT_EQ(DeleteVPD(&Vpd), 0);
    EXPECT_EQ(g_hook.Words.size(), 15u);
    EXPECT_EQ(module_.Nvm[0x2F], 0x0000);
    EXPECT_EQ(std::vector<UINT16>(module_.Nvm.begin() + 0x200, module_.Nvm.begin() + 0x20D),
              std::vector<UINT16>(13, 0xFFFF));
    EXPECT_EQ(VekValidateEepromChecksum(handle_), VEK_SUCCESS);
    EXPECT_EQ(LoadVPD(handle_, &Vpd), 3);
}

}  // namespace

}  // namespace tools_vpd2_object_test
