// Flash: the table of known parts, the adapter's flash description and its fallbacks, flash ownership,
// and the checks some flash calls make before their slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekmodules.h"
#include "vektestmodule.h"

namespace unit_flash_test {

namespace {

// ---- The flash chip table -------------------------------------------------------------------------------------

TEST(FlashChipTable, EveryRowIsFoundByItsId) {
    // Comparing the row's address, not just its id, also shows that ids are unique: with a
    // duplicate, one of the two rows could not be found.
    for (UINT32 row = 0; row < VEK_FLASH_CHIP_COUNT; ++row) {
        UINT16 id = Global_FlashChipTable[row].FlashId;
        const VEK_FLASH_CHIP_INFORMATION *chip = nullptr;
        EXPECT_TRUE(_VekGetFlashChipInformationById(&id, &chip)) << row;
        EXPECT_EQ(chip, &Global_FlashChipTable[row]) << row;
        EXPECT_EQ(id, Global_FlashChipTable[row].FlashId);
    }
}

TEST(FlashChipTable, UnknownIdFallsBackToTheGenericRow) {
    UINT16 id = 0x1234;
    const VEK_FLASH_CHIP_INFORMATION *chip = nullptr;
    EXPECT_FALSE(_VekGetFlashChipInformationById(&id, &chip));
    EXPECT_EQ(chip, &Global_FlashChipTable[0]);
    // The id is both input and output: an unknown one is replaced by the generic row's id, so the
    // caller's id and row agree afterwards.
    EXPECT_EQ(id, 0xFDFD);
    EXPECT_STREQ(chip->StringName, "Generic JEDEC Flash");
}

TEST(FlashChipTable, RowsKeepTheirData) {
    // Rows are addressed by number here, so inserting or moving a row in the table means adjusting
    // these indexes.
    const VEK_FLASH_CHIP_INFORMATION &family = Global_FlashChipTable[20];  // sizes come from the identification
    EXPECT_EQ(family.FlashId, 0x2020);
    EXPECT_EQ(family.FlashSize, 0u);
    EXPECT_EQ(family.LargeSectorSize, 0u);
    const VEK_FLASH_CHIP_INFORMATION &sst = Global_FlashChipTable[38];
    EXPECT_STREQ(sst.StringName, "SST 25VF016B");
    EXPECT_EQ(sst.LargeSectorSize, 0x1000Au);
    EXPECT_EQ(sst.Strategy, VEK_FLASH_SST_STRATEGY);
    EXPECT_EQ(sst.BulkWrite, 0xAD);
    EXPECT_EQ(sst.PreOpMenu, 0x5006);
    EXPECT_STREQ(Global_FlashChipTable[54].StringName, "EON EN25Q  Family");
    // Two rows may share a name but not an id, so a name does not identify a row.
    EXPECT_STREQ(Global_FlashChipTable[47].StringName, Global_FlashChipTable[51].StringName);
    EXPECT_NE(Global_FlashChipTable[47].FlashId, Global_FlashChipTable[51].FlashId);
    EXPECT_EQ(Global_FlashChipTable[60].FlashId, 0xFEFE);
}

// ---- An adapter listed in the table, with slots set by each test -----------------------------------------------

int g_unprotects = 0;
// These live outside the fixture because the slots are plain function pointers: a lambda can
// become one only if it captures nothing, so it cannot reach the test object.
int g_acquires[2] = {0, 0};  // read, write
int g_releases = 0;
// The module's answer to a write acquire and, below, to a release. Tests change them between calls
// to make a single step fail.
VEK_STATUS g_slot_answer = VEK_SUCCESS;
VEK_STATUS g_release_answer = VEK_SUCCESS;

// The adapter is a zeroed structure without a module behind it. Every slot starts out empty and a
// test fills in just those it needs, so an unfilled slot exercises the library's own fallback.
class Flash : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::load_default_machine();
        Global_XjDriverLessMode = TRUE;  // waits run on the simulated clock
        _VekClearAdapterTable();
        // Zero is also one of the ids that mean "no flash", so tests that need a part set FlashId
        // themselves.
        std::memset(static_cast<void *>(&adapter_), 0, sizeof(adapter_));
        Global_VekAdapters[5] = &adapter_;
        g_unprotects = g_releases = 0;
        g_acquires[0] = g_acquires[1] = 0;
        g_slot_answer = g_release_answer = VEK_SUCCESS;
    }
    void TearDown() override {
        // The table points into this fixture object, so the entry must be gone before the object
        // is destroyed.
        _VekClearAdapterTable();
        Global_XjDriverLessMode = FALSE;
    }
    // Ownership slots that count their calls. The counts let a test distinguish an answer given
    // from the adapter's flags from one that went to the module.
    void FillOwnershipSlots() {
        adapter_.NdiFunctions.VekFuncAcquireFlashOwnership = [](VEK_ADAPTER_HANDLE, BOOLEAN Write) -> VEK_STATUS {
            ++g_acquires[Write == TRUE ? 1 : 0];
            return Write == TRUE ? g_slot_answer : VEK_SUCCESS;  // a refusal refuses write ownership
        };
        adapter_.NdiFunctions.VekFuncReleaseFlashOwnership = [](VEK_ADAPTER_HANDLE) -> VEK_STATUS {
            ++g_releases;
            return g_release_answer;
        };
    }
    VEK_ADAPTER_STRUCTURE adapter_;
};

TEST_F(Flash, PopulatingFromTheGenericRowUnprotectsAndWaits) {
    adapter_.NdiFunctions.VekFuncWriteFlashStatusRegister = [](VEK_ADAPTER_HANDLE, BOOLEAN Unprotect) -> VEK_STATUS {
        EXPECT_EQ(Unprotect, TRUE);
        ++g_unprotects;
        return VEK_SUCCESS;
    };
    adapter_.FlashInfo.UsableFlashSize = 0x1000;
    const uint64_t before = sim::now_ns();
    // The size comes from the argument, not from the row, and goes into both the part's
    // description and the actual size.
    EXPECT_EQ(_VekSerialPopulateFlashInformation(&adapter_, &Global_FlashChipTable[0], 0x200000), VEK_SUCCESS);
    // At least 10 ms must pass on the simulated clock. Row 1 below has to stay under 1 ms, which
    // shows that the wait belongs to the unprotecting and not to every call.
    EXPECT_GE(sim::now_ns() - before, 10'000'000u);
    EXPECT_EQ(g_unprotects, 1);
    EXPECT_EQ(adapter_.FlashInfo.FlashId, 0xFDFD);
    EXPECT_EQ(adapter_.FlashInfo.FlashChipInfo.FlashSize, 0x200000u);
    EXPECT_EQ(adapter_.FlashInfo.ActualFlashSize, 0x200000u);
    EXPECT_EQ(adapter_.FlashInfo.UsableFlashSize, 0x1000u);  // the module's, untouched
    EXPECT_EQ(adapter_.FlashInfo.SerialFlash, TRUE);

    // A part that needs no unprotecting: no status-register write and no wait.
    const uint64_t later = sim::now_ns();
    EXPECT_EQ(_VekSerialPopulateFlashInformation(&adapter_, &Global_FlashChipTable[1], 0x10000), VEK_SUCCESS);
    EXPECT_EQ(g_unprotects, 1);
    EXPECT_LT(sim::now_ns() - later, 1'000'000u);
    EXPECT_EQ(_VekSerialPopulateFlashInformation(nullptr, &Global_FlashChipTable[1], 0), VEK_INVALID_PARAMETER);
}

// ---- Fallbacks to the flash description --------------------------------------------------------------------------

TEST_F(Flash, NoFlashIdsGiveTheNoFlashInformation) {
    for (UINT16 none : {0x0000, 0x9090, 0x9292, 0xE700, 0xFFFF}) {
        adapter_.FlashInfo.FlashId = none;
        UINT16 id = 0x1111;
        EXPECT_EQ(VekGetFlashChipId(&adapter_, &id), VEK_FLASH_DOES_NOT_EXIST) << none;
        // The raw id is handed out even though the status says there is no flash.
        EXPECT_EQ(id, none);
        VEK_FLASH_INFORMATION info;
        // A pattern different from both zero and the adapter's contents, so any write to the
        // caller's structure on failure would be noticed.
        std::memset(static_cast<void *>(&info), 0xA5, sizeof(info));
        EXPECT_EQ(VekGetFlashInfoStructure(&adapter_, &info), VEK_FLASH_DOES_NOT_EXIST);
        EXPECT_EQ(info.FlashId, 0xA5A5);  // left alone
    }
}

TEST_F(Flash, KnownIdHandsOutTheDescription) {
    adapter_.FlashInfo.FlashId = 0x1F45;
    // The usable and the actual size differ on purpose: VekGetFlashSize falls back to the first
    // and VekGetFlashChipSize to the second, so mixing them up would show.
    adapter_.FlashInfo.UsableFlashSize = 0x80000;
    adapter_.FlashInfo.ActualFlashSize = 0x100000;
    VEK_FLASH_INFORMATION info{};
    EXPECT_EQ(VekGetFlashInfoStructure(&adapter_, &info), VEK_SUCCESS);
    EXPECT_EQ(std::memcmp(&info, &adapter_.FlashInfo, sizeof(info)), 0);
    UINT32 size = 0;
    EXPECT_EQ(VekGetFlashSize(&adapter_, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 0x80000u);
    EXPECT_EQ(VekGetFlashChipSize(&adapter_, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 0x100000u);
    // A module that answers "Not Implemented" also leads to the description.
    adapter_.NdiFunctions.VekFuncGetFlashSize = [](VEK_ADAPTER_HANDLE, UINT32 *) -> VEK_STATUS {
        return VEK_NOT_IMPLEMENTED;
    };
    EXPECT_EQ(VekGetFlashSize(&adapter_, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 0x80000u);
}

TEST_F(Flash, ChipIdStringNamesThePart) {
    // Size is the buffer's length going in and Length is the value coming out, which does not
    // count the terminator. "Atmel 26DF081" has 13 characters and needs 14 bytes, so a buffer of
    // 13 gets 12 characters and a terminator, and reports 13.
    struct Case {
        UINT16 Id;
        BOOLEAN Serial;
        UINT32 Size;
        const char *Text;
        UINT32 Length;
        VEK_STATUS Status;
    } cases[] = {
        {0xFFFF, FALSE, 32, "No FLASH", 8, VEK_FLASH_DOES_NOT_EXIST},
        {0x1F45, FALSE, 32, "Atmel 26DF081", 13, VEK_SUCCESS},
        {0x1F45, FALSE, 13, "Atmel 26DF08", 13, VEK_NOT_ENOUGH_SPACE},  // terminated, needed length
        {0x4242, FALSE, 32, "Generic JEDEC Flash", 19, VEK_SUCCESS},
        {0x1F45, TRUE, 32, "Serial part", 11, VEK_SUCCESS},  // the identified part's own name
    };
    for (const Case &c : cases) {
        adapter_.FlashInfo.FlashId = c.Id;
        adapter_.FlashInfo.SerialFlash = c.Serial;
        // Set in every case but expected only where SerialFlash is TRUE; the others must take the
        // name from the chip table.
        adapter_.FlashInfo.FlashChipInfo.StringName = "Serial part";
        CHAR text[32];
        // Without zeros in the buffer, a missing terminator would make the string comparison fail.
        std::memset(text, 'x', sizeof(text));
        UINT32 length = c.Size;
        EXPECT_EQ(VekGetFlashChipIdString(&adapter_, text, &length), c.Status) << c.Text;
        EXPECT_STREQ(text, c.Text);
        EXPECT_EQ(length, c.Length) << c.Text;
    }
}

// ---- Checks before the module -----------------------------------------------------------------------------------

TEST_F(Flash, RestrictedPartAndModuleNumbersAreRefused) {
    static int calls = 0;
    // The static is initialized only once per process, so it is reset for repeated runs of the
    // test.
    calls = 0;
    adapter_.NdiFunctions.VekFuncUpdateFlashModule = [](VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES, UINT32, UINT8 *,
                                                        UINT32) -> VEK_STATUS { return ++calls, VEK_SUCCESS; };
    adapter_.NdiFunctions.VekFuncEraseFlashRegion = [](VEK_ADAPTER_HANDLE, UINT32, UINT32) -> VEK_STATUS {
        return ++calls, VEK_SUCCESS;
    };
    UINT8 image[4] = {};
    adapter_.FlashInfo.FlashId = 0x1F45;
    // 28 is the highest module number accepted. The number is checked before the slot is called,
    // as the unchanged count shows.
    EXPECT_EQ(VekUpdateFlashModule(&adapter_, static_cast<VEK_FLASH_MODULES>(29), 0, image, 4), VEK_INVALID_PARAMETER);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(VekUpdateFlashModule(&adapter_, static_cast<VEK_FLASH_MODULES>(28), 0, image, 4), VEK_SUCCESS);
    EXPECT_EQ(calls, 1);

    adapter_.FlashInfo.FlashId = VEK_FLASH_ID_RESTRICTED;
    EXPECT_EQ(VekUpdateFlashModule(&adapter_, VEK_FLASH_MODULE_SHADOW_RAM, 0, image, 4), VEK_FLASH_CHIP_NOT_SUPPORTED);
    // On the restricted part an erase may end at 0x20000 but not at 0x21000: 0x1E000 + 0x2000 is
    // accepted below, 0x1F000 + 0x2000 is not.
    EXPECT_EQ(VekEraseFlashRegion(&adapter_, 0x1F000, 0x2000), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    // In 32 bits this sum wraps to 0x1000, which would look like a small valid end.
    EXPECT_EQ(VekEraseFlashRegion(&adapter_, 0xFFFFF000, 0x2000), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);  // no wrap
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(VekEraseFlashRegion(&adapter_, 0x1E000, 0x2000), VEK_SUCCESS);
    EXPECT_EQ(calls, 2);

    // No flash at all: the description's status is the answer.
    adapter_.FlashInfo.FlashId = 0xFFFF;
    EXPECT_EQ(VekEraseFlashRegion(&adapter_, 0, 1), VEK_FLASH_DOES_NOT_EXIST);
}

TEST_F(Flash, SharedImageWithoutImageReportsCompletion) {
    static std::vector<UINT32> progress;
    progress.clear();
    const VEK_WRITE_FLASH_CALLBACK record = [](UINT32 Percent) { progress.push_back(Percent); };
    adapter_.FlashInfo.FlashId = 0x1F45;
    // Having no image to write counts as done: the callback hears 100 percent once and no module
    // slot is needed. With an image, the empty slot decides and the callback stays silent.
    EXPECT_EQ(VekWriteSharedFlashImageEx(&adapter_, nullptr, 0, 0, record), VEK_SUCCESS);
    EXPECT_EQ(progress, std::vector<UINT32>{100});
    UINT8 image[4] = {};
    EXPECT_EQ(VekWriteSharedFlashImage(&adapter_, image, 4, record), VEK_NOT_IMPLEMENTED);  // no callback either
    EXPECT_EQ(progress.size(), 1u);
    adapter_.FlashInfo.FlashId = VEK_FLASH_ID_RESTRICTED;
    // The restricted part is refused before the missing image is looked at, so no completion is
    // reported.
    EXPECT_EQ(VekWriteSharedFlashImage(&adapter_, nullptr, 0, record), VEK_FLASH_CHIP_NOT_SUPPORTED);
    EXPECT_EQ(progress.size(), 1u);
}

TEST_F(Flash, ModuleReadsNeedASupportedModule) {
    UINT8 buffer[4];
    // The checks run in this order: handle, module support, buffer and length, and then the read
    // slot. Each call gets past one more check than the one before, and an empty support slot
    // counts as "not supported".
    EXPECT_EQ(VekReadFlashModule(&adapter_, VEK_FLASH_MODULE_SHADOW_RAM, 0, buffer, 4), VEK_WRONG_MODULE_FOR_DEVICE);
    adapter_.NdiFunctions.VekFuncIsFlashModuleSupported = [](VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES) -> BOOLEAN {
        return TRUE;
    };
    EXPECT_EQ(VekReadFlashModule(&adapter_, VEK_FLASH_MODULE_SHADOW_RAM, 0, nullptr, 4), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekReadFlashModule(&adapter_, VEK_FLASH_MODULE_SHADOW_RAM, 0, buffer, 0), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekReadFlashModule(&adapter_, VEK_FLASH_MODULE_SHADOW_RAM, 0, buffer, 4), VEK_NOT_IMPLEMENTED);
    // The slot says TRUE to everything, so the refusal of 29 comes from the library's own range
    // check.
    EXPECT_FALSE(VekIsFlashModuleSupported(&adapter_, static_cast<VEK_FLASH_MODULES>(29)));
    EXPECT_EQ(VekReadFlashModule(nullptr, VEK_FLASH_MODULE_SHADOW_RAM, 0, buffer, 4), VEK_ADAPTER_HANDLE_IS_INVALID);
}

TEST_F(Flash, NvmVerificationFallsBackToTheWholeFlash) {
    // Only the whole-flash slot is filled. The NVM call must reach it with offset 0 and pass on
    // its status and its error position.
    adapter_.NdiFunctions.VekFuncVerifyFlash = [](VEK_ADAPTER_HANDLE, UINT32 Offset, UINT8 *, UINT32, UINT32 *Error,
                                                  VEK_WRITE_FLASH_CALLBACK) -> VEK_STATUS {
        EXPECT_EQ(Offset, 0u);
        *Error = 0x42;
        return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    };
    UINT8 image[4] = {};
    // Starts with a module other than the expected one, so the generic image reported below must
    // have been written by the call.
    VEK_FLASH_MODULES failed = VEK_FLASH_MODULE_SHADOW_RAM;
    UINT32 error = 0;
    EXPECT_EQ(VekVerifyNvm(&adapter_, image, 4, &failed, &error, nullptr), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(failed, VEK_GENERIC_FLASH_IMAGE);
    EXPECT_EQ(error, 0x42u);
}

// ---- Ownership -------------------------------------------------------------------------------------------------------

TEST_F(Flash, OwnershipKeepsOneKindAtATime) {
    FillOwnershipSlots();
    EXPECT_EQ(VekReleaseFlashOwnership(&adapter_), VEK_SUCCESS);  // nothing held: no module call
    EXPECT_EQ(g_releases, 0);

    EXPECT_EQ(VekAcquireFlashOwnership(&adapter_, 2), VEK_SUCCESS);  // anything but 1 is read ownership
    EXPECT_EQ(g_acquires[0], 1);
    EXPECT_EQ(adapter_.FlashInfo.FlashReadOwnership, TRUE);
    EXPECT_EQ(VekAcquireFlashOwnership(&adapter_, FALSE), VEK_SUCCESS);  // again: no module call
    EXPECT_EQ(g_acquires[0], 1);

    // Write while read is held: read is given back through the module first.
    EXPECT_EQ(VekAcquireFlashOwnership(&adapter_, TRUE), VEK_SUCCESS);
    EXPECT_EQ(g_releases, 1);
    EXPECT_EQ(g_acquires[1], 1);
    EXPECT_EQ(adapter_.FlashInfo.FlashReadOwnership, FALSE);
    EXPECT_EQ(adapter_.FlashInfo.FlashWriteOwnership, TRUE);

    EXPECT_EQ(VekReleaseFlashOwnership(&adapter_), VEK_SUCCESS);
    EXPECT_EQ(g_releases, 2);
    EXPECT_EQ(adapter_.FlashInfo.FlashWriteOwnership, FALSE);

    // A module that refuses leaves the flags alone and its code passes through.
    g_slot_answer = VEK_TIMEOUT_ERROR;
    EXPECT_EQ(VekAcquireFlashOwnership(&adapter_, TRUE), VEK_TIMEOUT_ERROR);
    EXPECT_EQ(adapter_.FlashInfo.FlashWriteOwnership, FALSE);
    EXPECT_EQ(VekAcquireFlashOwnership(nullptr, TRUE), VEK_ADAPTER_HANDLE_IS_INVALID);
}

// The bracket inside the caller's ownership, its take in one call and its give-back in another: the caller's
// ownership that serves is used and kept; read ownership that gives way to write is taken again; a failed take
// leaves the caller as it was; a failed give-back keeps what it held and takes nothing again.
TEST_F(Flash, OwnershipRecordLeavesTheCallersOwnership) {
    enum Held { None, Read, Write };
    // The counts cover the bracket alone. For "read held, write" the two acquires are write and
    // then read again, and the two releases are the caller's read and then the write. A refused
    // write still counts as an acquire, hence 2 and 1. If the write is not given back, read is not
    // taken again: 1 and 2.
    struct Case {
        const char *name;
        Held caller;
        BOOLEAN write;
        VEK_STATUS take, give;     // the module's answers to the bracket's own acquire and release
        VEK_STATUS taken, given;   // the bracket's answers
        int acquires, releases;    // module calls of the whole bracket
        Held after;                // the flags afterwards
    };
    const Case cases[] = {
        {"nothing held, read", None, FALSE, VEK_SUCCESS, VEK_SUCCESS, VEK_SUCCESS, VEK_SUCCESS, 1, 1, None},
        {"nothing held, write", None, TRUE, VEK_SUCCESS, VEK_SUCCESS, VEK_SUCCESS, VEK_SUCCESS, 1, 1, None},
        {"read held, read", Read, FALSE, VEK_SUCCESS, VEK_SUCCESS, VEK_SUCCESS, VEK_SUCCESS, 0, 0, Read},
        {"write held, read", Write, FALSE, VEK_SUCCESS, VEK_SUCCESS, VEK_SUCCESS, VEK_SUCCESS, 0, 0, Write},
        {"write held, write", Write, TRUE, VEK_SUCCESS, VEK_SUCCESS, VEK_SUCCESS, VEK_SUCCESS, 0, 0, Write},
        {"read held, write", Read, TRUE, VEK_SUCCESS, VEK_SUCCESS, VEK_SUCCESS, VEK_SUCCESS, 2, 2, Read},
        {"read held, write refused", Read, TRUE, VEK_TIMEOUT_ERROR, VEK_SUCCESS, VEK_TIMEOUT_ERROR, VEK_SUCCESS, 2, 1, Read},
        {"read held, write not given back", Read, TRUE, VEK_SUCCESS, VEK_TIMEOUT_ERROR, VEK_SUCCESS, VEK_TIMEOUT_ERROR, 1, 2,
         Write},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Called by hand so that each case starts from a zeroed adapter, cleared counters and a
        // module that agrees to everything; otherwise flags left by one case would leak into the
        // next.
        SetUp();
        FillOwnershipSlots();
        if (c.caller != None) {
            ASSERT_EQ(VekAcquireFlashOwnership(&adapter_, c.caller == Write), VEK_SUCCESS);
        }
        // The caller's own acquire above is left out of the expected numbers.
        g_acquires[0] = g_acquires[1] = g_releases = 0;
        VEK_FLASH_OWNERSHIP_STATE state{};
        // Set only after the caller's acquire, which has to succeed. The release answer is
        // likewise changed only after the take, because the take may itself release the caller's
        // read ownership.
        g_slot_answer = c.take;
        EXPECT_EQ(_VekTakeFlashOwnership(&adapter_, c.write, &state), c.taken);
        g_slot_answer = VEK_SUCCESS;
        g_release_answer = c.give;
        EXPECT_EQ(_VekGiveBackFlashOwnership(&adapter_, &state), c.given);
        // In the last case the module still refuses releases here, so success together with an
        // unchanged count means that the module was not asked again.
        EXPECT_EQ(_VekGiveBackFlashOwnership(&adapter_, &state), VEK_SUCCESS);  // the record holds nothing now
        EXPECT_EQ(g_acquires[0] + g_acquires[1], c.acquires);
        EXPECT_EQ(g_releases, c.releases);
        EXPECT_EQ(adapter_.FlashInfo.FlashReadOwnership, c.after == Read);
        EXPECT_EQ(adapter_.FlashInfo.FlashWriteOwnership, c.after == Write);
    }
}

// ---- Flash reads of the test module inside the ownership bracket --------------------------------------------------

bool g_owned = false;
int g_reads_outside = 0;
// The module's original read slot, kept so that the watching slot can pass the call on.
VEK_READ_FLASH_8 g_module_read = nullptr;

TEST(FlashOnTestModule, ReadsHappenInsideTheOwnershipBracket) {
    sim::load_machine(R"({"functions": [{"location": "0000:03:00.0", "vendor": "0x7357", "device": "0x2468"}]})");
    Global_XjDriverLessMode = TRUE;
    Global_VekDeviceFileDescriptor = -1;
    _VekClearAdapterTable();
    vektest::TestModule module;
    // Neighbouring bytes differ, so a read that is off by one returns a wrong value.
    for (size_t i = 0; i < module.Flash.size(); ++i) module.Flash[i] = static_cast<UINT8>(i * 7);
    // The module is installed before the adapter is initialized, since initialization is what
    // fills the adapter's slots from it.
    vektest::Install(&module);
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 3, 0, 0), nullptr, &handle, 0x60000000), VEK_SUCCESS);

    // The module's flash read, watched: it must only run while the adapter holds ownership.
    g_owned = false;
    g_reads_outside = 0;
    // Saved before the slot is replaced; saved afterwards, the watching slot would call itself
    // without end.
    g_module_read = handle->NdiFunctions.VekFuncReadFlash8;
    handle->NdiFunctions.VekFuncReadFlash8 = [](VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
        if (!g_owned) ++g_reads_outside;
        return g_module_read(Handle, Offset, Value);
    };
    handle->NdiFunctions.VekFuncAcquireFlashOwnership = [](VEK_ADAPTER_HANDLE, BOOLEAN) -> VEK_STATUS {
        g_owned = true;
        return VEK_SUCCESS;
    };
    handle->NdiFunctions.VekFuncReleaseFlashOwnership = [](VEK_ADAPTER_HANDLE) -> VEK_STATUS {
        g_owned = false;
        return VEK_SUCCESS;
    };

    ASSERT_EQ(VekAcquireFlashOwnership(handle, FALSE), VEK_SUCCESS);
    std::vector<UINT8> read(16);
    // A single byte read does not take ownership by itself here; the caller's acquire and release
    // around the loop form the bracket. Reads made outside it are counted, and the bytes are
    // compared only after the release.
    for (UINT32 i = 0; i < read.size(); ++i) ASSERT_EQ(VekReadFlash8(handle, 0x100 + i, &read[i]), VEK_SUCCESS);
    ASSERT_EQ(VekReleaseFlashOwnership(handle), VEK_SUCCESS);
    EXPECT_EQ(g_reads_outside, 0);
    for (UINT32 i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], module.Flash[0x100 + i]);
    EXPECT_EQ(handle->FlashInfo.FlashReadOwnership, FALSE);

    // The test module keeps no flash description: its adapter reports no flash by the generic rule.
    VEK_FLASH_INFORMATION info{};
    EXPECT_EQ(VekGetFlashInfoStructure(handle, &info), VEK_FLASH_DOES_NOT_EXIST);
    UINT32 size = 0;
    // Same adapter, two sources: the size comes from the module's slot and succeeds, while the
    // description above is judged by its flash id and reports no flash.
    EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);  // its own size slot
    EXPECT_EQ(size, module.Flash.size());

    // The adapter is released while its module is still installed and alive, because its slots
    // lead into that module. Only then are the module and the simulated machine put back.
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    vektest::Uninstall();
    Global_XjDriverLessMode = FALSE;
    sim::load_default_machine();
}

}  // namespace

}  // namespace unit_flash_test
