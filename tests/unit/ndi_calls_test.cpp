// Every public call of the dispatch-defaults table at the four checkpoints of the dispatch rule: a bad
// handle, a refused NULL or zero argument, an empty slot and a filled slot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <filesystem>

#include "../support/call_args.h"
#include "vekadapter.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "veklink.h"
#include "vekgeneric.h"
#include "vekoffload.h"
#include "vekphy.h"
#include "vektxrx.h"
#include "vekvirtual.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekflsw.h"
#include "vekmemflash.h"
#include "vekparallelflash.h"
#include "vekserialflash.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace unit_ndi_calls_test {

using testsupport::ArgumentCount;
using testsupport::AsNumber;

namespace {

UINT32 g_target = 0;                 // the slot whose stub answers the sentinel
int g_calls[VEK_NDI_SLOT_COUNT];     // calls per slot
alignas(16) UINT8 g_buffer[4096];    // what every pointer argument points to
UINT8 g_pointee;                     // what a pointer-returning stub answers
UINT32 g_number = 1;                 // what every number argument is (OTP offsets must be multiples of 4)

constexpr UINT64 kStatusSentinel = 0x0BADC0DE;
constexpr UINT64 kValueSentinel = 0x5A;

template <typename R>
R Answer(UINT32 Index) {
    if constexpr (std::is_pointer_v<R>) {
        return Index == g_target ? reinterpret_cast<R>(&g_pointee) : nullptr;
    } else if constexpr (std::is_same_v<R, VEK_STATUS>) {
        return Index == g_target ? static_cast<R>(kStatusSentinel) : 0;
    } else {
        return static_cast<R>(Index == g_target ? kValueSentinel : 0);
    }
}

// Out-values: every non-NULL pointer to a number receives all ones (a size of the largest value).
template <typename T>
void Fill(T Value) {
    if constexpr (std::is_pointer_v<T>) {
        using Pointee = std::remove_pointer_t<T>;
        if constexpr ((std::is_arithmetic_v<Pointee> || std::is_enum_v<Pointee>) && !std::is_const_v<Pointee>) {
            if (Value != nullptr) std::memset(static_cast<void *>(Value), 0xFF, sizeof(Pointee));
        }
    }
}

template <UINT32 Index, typename Fn>
struct Stub;
template <UINT32 Index, typename R, typename... A>
struct Stub<Index, R (*)(A...)> {
    static R Call(A... Args) {
        ++g_calls[Index];
        (Fill(Args), ...);
        if constexpr (!std::is_void_v<R>) return Answer<R>(Index);
    }
};

void FillAllSlots(VEK_NDI_FUNCTION_TABLE *Table) {
#define VEK_NDI_SLOT(index, member, type, result, params, reader, form) Table->member = &Stub<index, type>::Call;
#include "ndi_functions.def"
}

void ClearSlot(VEK_NDI_FUNCTION_TABLE *Table, UINT32 Index) {
    std::memset(reinterpret_cast<UINT8 *>(Table) + Index * sizeof(void *), 0, sizeof(void *));
}


// Arguments after the handle: pointers to the buffer, numbers 1 (so that no zero check refuses them),
// enumerations their first value (the LAN address type), records zeroed, and NULL for argument `NullArg`.
template <typename T>
T Argument(UINT32 Number, UINT32 NullArg) {
    if constexpr (std::is_pointer_v<T>) {
        return Number == NullArg ? nullptr : reinterpret_cast<T>(g_buffer);
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(0);
    } else if constexpr (std::is_class_v<T>) {
        return T{};  // a record passed by value
    } else {
        return static_cast<T>(g_number);
    }
}

// What the readers of the PHY, link, queue and offload calls ask of the adapter besides their own slot, arranged
// so that each call gets as far as its slot: four queues, supported link modes 1 and 2, a detected PHY flash
// and EEPROM (one byte long where an image read is checked, so that the one-byte buffer fits), PHY flash
// ownership held only for its release, the PHY identification NVM supported, every offload supported and
// another enabled, a maximum frame size. `Filled` tells the filled-slot checkpoint from the empty one.
void ArrangeAdapter(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Slot, bool Filled) {
    VEK_NDI_FUNCTION_TABLE &table = Adapter->NdiFunctions;
    if (Slot != 181) table.VekFuncGetTxQueueCount = [](VEK_ADAPTER_HANDLE) -> UINT32 { return 4; };
    if (Slot != 182) table.VekFuncGetRxQueueCount = [](VEK_ADAPTER_HANDLE) -> UINT32 { return 4; };
    if (Slot != 346) table.VekFuncIsPhyIdNvmSupported = [](VEK_ADAPTER_HANDLE) -> BOOLEAN { return TRUE; };
    if (Slot != 253) {
        table.VekFuncGetSupportedLinkModes = [](VEK_ADAPTER_HANDLE, VEK_LINK_MODE *List, UINT32 *Count) -> VEK_STATUS {
            List[0] = 1;
            List[1] = 2;
            *Count = 2;
            return 0;
        };
    } else {
        // Capacity as the list both arguments point to: the stub reports more modes than the 128 a list holds.
        *reinterpret_cast<UINT32 *>(g_buffer) = Filled ? VEK_LINK_MODE_COUNT : 0;
    }
    const UINT32 size = Slot == 330 || Slot == 338 ? 1 : 0x10000;
    Adapter->PhyInfo.FlashInfo = {0, 0, size, static_cast<BOOLEAN>(Slot != 332), static_cast<BOOLEAN>(Slot == 322)};
    Adapter->PhyInfo.EepromInfo = {0, size, static_cast<BOOLEAN>(Slot != 340)};
    Adapter->OffloadInfo = {static_cast<VEK_OFFLOAD_CAPABILITIES>(0xFFFFFFFF), VEK_OFFLOAD_IPV4_TX_CHECKSUM};
    Adapter->MaxPacketSize = 1514;
    // OTP: 32-bit offsets, an image that fits (read: the buffer says all ones, write: 0 bytes), a word and a
    // lock bit that are still clear, so that each call gets to its slot.
    g_number = Slot == 303 || Slot == 304 ? 4 : 1;
    if (Slot == 300 || Slot == 301) *reinterpret_cast<UINT32 *>(g_buffer) = Slot == 300 ? 0xFFFFFFFF : 0;
    if (Slot == 304) {
        table.VekFuncReadOtp32 = [](VEK_ADAPTER_HANDLE, UINT32, UINT32 *Value) -> VEK_STATUS { return *Value = 0, 0; };
    }
    if (Slot == 306) {
        table.VekFuncGetOtpLockBit = [](VEK_ADAPTER_HANDLE, UINT32, BOOLEAN *Locked) -> VEK_STATUS {
            return *Locked = FALSE, 0;
        };
    }
}

// Calls whose answer with a filled slot is their own, not the slot's.
UINT64 FilledAnswer(VEK_CALL_ID Id, UINT64 Answer) {
    if (Id == VEK_CALL_VekGetMaxPacketSize) return kStatusSentinel;  // the stored maximum, with 0
    return Answer;
}

// The arguments Argument makes, argument `NullArg` NULL.
struct Arguments {
    UINT32 NullArg = 0;
    template <typename T>
    T Arg(UINT32 Number) const {
        return Argument<T>(Number, NullArg);
    }
};

template <typename R, typename H, typename... A>
UINT64 Call(R (*Function)(H, A...), std::type_identity_t<H> Handle, UINT32 NullArg = 0) {
    return testsupport::CallMade(Function, Handle, Arguments{NullArg}).value;
}

class NdiCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        _VekClearAdapterTable();
        std::memset(static_cast<void *>(&adapter_), 0, sizeof(adapter_));
        Global_VekAdapters[17] = &adapter_;
        std::memset(g_calls, 0, sizeof(g_calls));
    }
    void TearDown() override { _VekClearAdapterTable(); }

    template <typename F>
    void Check(VEK_CALL_ID Id, F *Function) {
        const VEK_CALL_DEFAULTS &d = Global_VekCallDefaults[Id];
        SCOPED_TRACE(d.Name);
        const UINT32 slot = d.Slot != VEK_NO_SLOT ? d.Slot : 93;  // the checksum-and-CRC call ends in slot 93
        g_target = slot;
        VEK_ADAPTER_STRUCTURE unlisted{};

        // Bad handle, before any argument: NULL, and a structure that is not in the table.
        FillAllSlots(&adapter_.NdiFunctions);
        EXPECT_EQ(Call(Function, nullptr, 1), d.BadHandle);
        EXPECT_EQ(Call(Function, &unlisted), d.BadHandle);
        ArrangeAdapter(&adapter_, slot, true);

        // Refused arguments, without calling the slot.
        for (UINT32 n = 1; n <= ArgumentCount(Function); ++n) {
            if ((d.NullArgs & VEK_ARG(n)) == 0) continue;
            g_calls[slot] = 0;
            EXPECT_EQ(Call(Function, &adapter_, n), d.Refused) << "NULL argument #" << n;
            EXPECT_EQ(g_calls[slot], 0);
        }

        if (Id == VEK_CALL_VekGetEepromInfo) {
            EXPECT_EQ(Call(Function, &adapter_), AsNumber(&adapter_.EepromInfo));
            return;
        }

        // Empty slot: the other slots filled; a fallback is judged on an adapter without any slot.
        if (d.EmptyKind == VEK_EMPTY_FALLBACK || d.Slot == VEK_NO_SLOT) {
            std::memset(static_cast<void *>(&adapter_.NdiFunctions), 0, sizeof(adapter_.NdiFunctions));
        } else {
            ClearSlot(&adapter_.NdiFunctions, slot);
        }
        if (d.EmptyKind != VEK_EMPTY_FALLBACK && d.Slot != VEK_NO_SLOT) ArrangeAdapter(&adapter_, slot, false);
        EXPECT_EQ(Call(Function, &adapter_), d.EmptySlot) << "empty slot";

        // Filled slot: the slot's answer comes back unchanged.
        FillAllSlots(&adapter_.NdiFunctions);
        ArrangeAdapter(&adapter_, slot, true);
        g_calls[slot] = 0;
        const UINT64 answer = FilledAnswer(Id, Call(Function, &adapter_));
        EXPECT_EQ(g_calls[slot], 1);
        EXPECT_TRUE(answer == kStatusSentinel || answer == kValueSentinel || answer == AsNumber(&g_pointee))
            << "filled slot answered " << std::hex << answer;
    }

    // The same four checkpoints against values given here rather than read from the table, so that a wrong
    // row of the table fails: the slot the call reaches, the answer for a bad handle, the refusal of a NULL
    // argument (NullArg 0: none) and the answer of an empty slot.
    template <typename F>
    void Expect(const char *Name, F *Function, UINT32 Slot, UINT64 BadHandle, UINT32 NullArg, UINT64 Refused,
                UINT64 EmptySlot) {
        SCOPED_TRACE(Name);
        FillAllSlots(&adapter_.NdiFunctions);
        EXPECT_EQ(Call(Function, nullptr, 1), BadHandle);
        if (NullArg != 0) {
            g_calls[Slot] = 0;
            EXPECT_EQ(Call(Function, &adapter_, NullArg), Refused);
            EXPECT_EQ(g_calls[Slot], 0);
        }
        ClearSlot(&adapter_.NdiFunctions, Slot);
        EXPECT_EQ(Call(Function, &adapter_), EmptySlot);
        FillAllSlots(&adapter_.NdiFunctions);
        g_target = Slot;
        g_calls[Slot] = 0;
        const UINT64 answer = Call(Function, &adapter_);
        EXPECT_EQ(g_calls[Slot], 1);
        EXPECT_TRUE(answer == kStatusSentinel || answer == kValueSentinel) << std::hex << answer;
    }

    VEK_ADAPTER_STRUCTURE adapter_;
};

// A sample of rows as the interface description of the NVM calls gives them.
TEST_F(NdiCalls, SampleRowsAnswerAsDescribed) {
    Expect("VekReadAdapterMacAddress", &VekReadAdapterMacAddress, 83, 0xC5DA2001, 1, 1, 0xC5DA0003);
    Expect("VekGetEepromSize", &VekGetEepromSize, 84, 0xC5DA2001, 1, 1, 0xC5DA0003);
    Expect("VekIsEepromSizeWordReadOnly", &VekIsEepromSizeWordReadOnly, 88, 0, 0, 0, 3);
    Expect("VekReadEeprom16", &VekReadEeprom16, 89, 0xC5DA2001, 2, 1, 0xC5DA0003);
    Expect("VekWriteEeprom16", &VekWriteEeprom16, 91, 0xC5DA2001, 0, 0, 0xC5DA0003);
    Expect("VekReadEepromBuffer16", &VekReadEepromBuffer16, 90, 0xC5DA2001, 3, 1, 0xC5DA0003);
    Expect("VekUpdateEepromChecksum", &VekUpdateEepromChecksum, 93, 0xC5DA2001, 0, 0, 0xC5DA0003);
    Expect("VekGetAsfEepromSupport", &VekGetAsfEepromSupport, 97, 0, 0, 0, 0);
    Expect("VekManuallyDetectEeprom", &VekManuallyDetectEeprom, 102, 0xC5DA2001, 0, 0, 0xC5DA0003);
    Expect("VekReadETrackId", &VekReadETrackId, 106, 0xC5DA2001, 1, 1, 0xC5DA0003);
    Expect("VekGetEepromVersion", &VekGetEepromVersion, 262, 1, 1, 1, 0xC5DA0003);
    Expect("VekIsEepromWordPointer", &VekIsEepromWordPointer, 264, 0, 0, 0, 0);
    Expect("VekReadNvmImmediateFields", &VekReadNvmImmediateFields, 342, 0xC5DA2001, 2, 1, 0xC5DA0003);
    Expect("VekWriteNvmImmediateFields", &VekWriteNvmImmediateFields, 343, 0xC5DA2001, 1, 0xC5DA2001, 0xC5DA0003);
}

TEST_F(NdiCalls, EveryCallFollowsItsDefaults) {
#define VEK_NDI_CALL(name, slot, bad, nullargs, zeroargs, refused, empty, kind, access) Check(VEK_CALL_##name, &name);
#include "vekcalls.def"
#undef VEK_NDI_CALL
}

// An adapter opened with the NVM read-only: every row that says it writes answers 0xC5DA8009 before anything
// reaches the adapter (no slot is called, the core's own writers included: they reach the part through the
// register slots); no other row is refused.
class ReadOnlyRows : public NdiCalls {
  protected:
    int CallsMade() const {
        int calls = 0;
        for (int count : g_calls) calls += count;
        return calls;
    }

    template <typename R, typename... A>
    void Check(VEK_CALL_ID Id, R (*Function)(VEK_ADAPTER_HANDLE, A...)) {
        const VEK_CALL_DEFAULTS &d = Global_VekCallDefaults[Id];
        SCOPED_TRACE(d.Name);
        const UINT32 slot = d.Slot != VEK_NO_SLOT ? d.Slot : 93;
        g_target = slot;
        FillAllSlots(&adapter_.NdiFunctions);
        ArrangeAdapter(&adapter_, slot, true);
        adapter_.InitFlags = VEK_INIT_FLAG_NVM_READ_ONLY;
        adapter_.FlashInfo.FlashChipInfo.NeedsUnprotect = TRUE;
        std::memset(g_calls, 0, sizeof(g_calls));
        UINT64 answer = 0;
        if constexpr (std::is_void_v<R>) {
            Function(&adapter_, Argument<A>(1, 0)...);
        } else {
            answer = Call(Function, &adapter_);
        }
        if (d.Access == VEK_WRITES_NVM) {
            ++writers_;
            if constexpr (!std::is_void_v<R>) {
                EXPECT_EQ(answer, VEK_ACCESS_DENIED);
            }
            EXPECT_EQ(CallsMade(), 0) << "a slot was called";
        } else {
            EXPECT_NE(answer, VEK_ACCESS_DENIED);
        }
        adapter_.InitFlags = 0;
    }

    int writers_ = 0;
};

TEST_F(ReadOnlyRows, EveryWritingRowIsRefusedBeforeAnySlot) {
#define VEK_NDI_CALL(name, slot, bad, nullargs, zeroargs, refused, empty, kind, access) Check(VEK_CALL_##name, &name);
#define VEK_CORE_CALL(name, bad, access) Check(VEK_CALL_##name, &name);
#include "vekcalls.def"
#undef VEK_NDI_CALL
#undef VEK_CORE_CALL
    EXPECT_GT(writers_, 60);
}

// A writer cannot be left out of the calls' table: every public per-adapter function the library's headers
// declare whose name says it writes, erases, updates, programs, unprotects or locks is a row of the table, and a
// row that keeps the NVM is one of the few that change registers, memory or settings only.
TEST(NdiTable, EveryPublicWriterOfTheHeadersHasARowThatSaysSo) {
    std::set<std::string> rows, writing;
    for (const VEK_CALL_DEFAULTS &row : Global_VekCallDefaults) {
        rows.insert(row.Name);
        if (row.Access == VEK_WRITES_NVM) writing.insert(row.Name);
    }
    const std::set<std::string> keeps_nvm = {
        // registers, PHY registers, configuration space, MSI-X and FIFO memory, offload and filter state
        "VekWriteMacRegister32", "VekWriteMacRegister16", "VekWriteMacRegister8", "VekWriteIndexedMacRegister32",
        "VekWritePhyRegister16", "VekWritePhyRegister16Ex", "VekWriteMphyRegister32", "VekWriteAnalogReg8",
        "VekWriteSideBandKwtpRegister32", "VekWriteFifo32", "VekWriteI2CByte", "VekWriteI2CCombined",
        "VekUpdateTxRxStatistics", "VekUpdatePacketContextInfo", "VekUpdateSiaHeaderInfo",
        "VekTimesyncWriteTimeAdjustment", "VekWriteAltRam32", "VekWriteAltRam", "VekFlashWriteDisable",
        "VekWriteEepromImageToBuffer"};
    const std::regex declaration(R"(^(?:VEK_STATUS|void|BOOLEAN|UINT32|UINT8)\s+(Vek\w+)\(VEK_ADAPTER_HANDLE\b)");
    const std::regex says_it_writes("Write|Erase|Update|Program|Unprotect|SetOtpLock");
    int seen = 0;
    for (const auto &entry : std::filesystem::directory_iterator(VEK_SOURCE_DIR "/src")) {
        if (entry.path().extension() != ".h") continue;
        std::ifstream header(entry.path());
        std::string line;
        while (std::getline(header, line)) {
            std::smatch match;
            if (!std::regex_search(line, match, declaration)) continue;
            const std::string name = match[1];
            if (!std::regex_search(name, says_it_writes)) continue;
            ++seen;
            SCOPED_TRACE(entry.path().filename().string() + ": " + name);
            if (name.rfind("VekWritePci", 0) == 0 || name.rfind("VekWriteMsix", 0) == 0) continue;  // no adapter NVM
            EXPECT_TRUE(rows.count(name) != 0) << "a public writer without a row in vekcalls.def";
            EXPECT_TRUE(writing.count(name) != 0 || keeps_nvm.count(name) != 0)
                << "a row that keeps the NVM for a call whose name says it writes";
        }
    }
    EXPECT_GT(seen, 20);
    // The generated readers are declared by the slot list: each writing slot's reader is a writing row.
    for (const char *name : {"VekWriteEeprom16", "VekWriteFlash8", "VekWriteSharedEepromImage", "VekWritePhyIdNvm8",
                             "VekWriteNvmFeatureConfig", "VekFlashWriteEnable"}) {
        EXPECT_TRUE(writing.count(name) != 0) << name;
    }
}

TEST_F(NdiCalls, ZeroWordCountIsRefusedWithoutTheModule) {
    FillAllSlots(&adapter_.NdiFunctions);
    UINT16 words[1];
    EXPECT_EQ(VekReadEepromBuffer16(&adapter_, 0, 0, words), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekWriteEepromBuffer16(&adapter_, 0, 0, words), VEK_INVALID_PARAMETER);
    EXPECT_EQ(g_calls[90] + g_calls[92], 0);
}

TEST_F(NdiCalls, AltRamAddressMustLieBelowItsSize) {
    FillAllSlots(&adapter_.NdiFunctions);  // the size stub answers 0xFFFFFFFF
    UINT32 value = 0;
    EXPECT_EQ(VekReadAltRam32(&adapter_, 0xFFFFFFFE, &value), 0u);
    EXPECT_EQ(VekReadAltRam32(&adapter_, 0xFFFFFFFF, &value), VEK_INVALID_PARAMETER);
    adapter_.NdiFunctions.VekFuncGetAltRamSize = nullptr;  // size 0: every address refused
    EXPECT_EQ(VekWriteAltRam32(&adapter_, 0, 1), VEK_INVALID_PARAMETER);
}

TEST_F(NdiCalls, VmdqDefaultsAreStoredBeforeTheHandleCheck) {
    UINT32 pools = 0, queues = 0;
    BOOLEAN contiguous = FALSE;
    EXPECT_EQ(VekGetNoOfVmdqPoolsSupported(nullptr, &pools, &queues, &contiguous), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(pools, 1u);
    EXPECT_EQ(queues, 1u);
    EXPECT_EQ(contiguous, TRUE);
}

TEST_F(NdiCalls, ManageabilityCrcsPassWhetherToStore) {
    static BOOLEAN stored;
    adapter_.NdiFunctions.VekFuncEvaluateManageabilityCrcs = [](VEK_ADAPTER_HANDLE, UINT16 *, UINT32,
                                                                BOOLEAN Store) -> VEK_STATUS {
        stored = Store;
        return 0;
    };
    VekValidateManageabilityCrcs(&adapter_, nullptr, 0);
    EXPECT_EQ(stored, FALSE);
    VekUpdateManageabilityCrcs(&adapter_, nullptr, 0);
    EXPECT_EQ(stored, TRUE);
}

TEST_F(NdiCalls, SlotFilledAgainTakesEffectAtTheNextCall) {
    adapter_.NdiFunctions.VekFuncGetTxQueueCount = [](VEK_ADAPTER_HANDLE) -> UINT32 { return 4; };
    EXPECT_EQ(VekGetTxQueueCount(&adapter_), 4u);
    adapter_.NdiFunctions.VekFuncGetTxQueueCount = [](VEK_ADAPTER_HANDLE) -> UINT32 { return 8; };
    EXPECT_EQ(VekGetTxQueueCount(&adapter_), 8u);
}

TEST(NdiTable, SlotNamesFollowTheTableOrder) {
    EXPECT_STREQ(Global_VekNdiSlotNames[0], "VekFuncInitializeAdapter");
    EXPECT_STREQ(Global_VekNdiSlotNames[89], "VekFuncReadEeprom16");
    EXPECT_STREQ(Global_VekNdiSlotNames[350], "VekFuncReadPhyIdNvmImage");
    EXPECT_STREQ(Global_VekNdiPrivateSlotNames[27], "_VekFuncPreserveFeatureConfig");
}

}  // namespace

namespace {

// Spot checks of the table against the answers callers rely on.
TEST(NdiDefaults, AnswersCallersRelyOn) {
    UINT16 word = 0;
    EXPECT_EQ(VekReadEeprom16(nullptr, 0, nullptr), VEK_ADAPTER_HANDLE_IS_INVALID);  // the handle comes first
    EXPECT_EQ(VekGetMediaType(nullptr), VEK_MEDIA_TYPE_NONE);
    EXPECT_EQ(VekGetEepromVersion(nullptr, nullptr), VEK_INVALID_PARAMETER);
    VEK_ADAPTER_STRUCTURE adapter{};
    _VekClearAdapterTable();
    Global_VekAdapters[0] = &adapter;
    EXPECT_EQ(VekReadEeprom16(&adapter, 0, &word), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(VekHasLinkChanged(&adapter), 3);
    EXPECT_EQ(VekIsEepromSizeWordReadOnly(&adapter), 3);
    EXPECT_EQ(VekGetRxQueueCount(&adapter), 1u);
    EXPECT_EQ(VekGetMediaType(&adapter), VEK_MEDIA_TYPE_NONE);
    EXPECT_EQ(VekSelectFlashChip(&adapter, 0), VEK_NOT_IMPLEMENTED);
    _VekClearAdapterTable();
    // Calls that used to answer success for a bad handle with their outputs unwritten.
    UINT32 count = 0;
    UINT8 mac[6] = {};
    EXPECT_EQ(VekSetStoreBadPacket(&adapter, TRUE), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekSetMacAddress(&adapter, 0, mac), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekSetPromiscuousMode(&adapter, VEK_PROMISCUOUS_MODE{}), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekCheckValidTimeStamp(&adapter), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekGetNoOfVmdqPoolsSupported(&adapter, &count, &count, nullptr), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekReadDescriptorCache32(&adapter, 0, &count), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekGetVfDeviceCount(&adapter, &count), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekSetResourceCalculationMethod(&adapter, VEK_RESOURCE_DEFAULT, TRUE), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekSetTxDescriptorType(&adapter, VEK_DESCRIPTOR_TYPE{}), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekSetRxDescriptorType(&adapter, VEK_DESCRIPTOR_TYPE{}), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekSelectFlashChip(&adapter, 0), VEK_ADAPTER_HANDLE_IS_INVALID);
}

// A failed word access is traced with its code and text; a code without a registered text prints an
// empty text rather than handing NULL to the format.
TEST(NdiDefaults, FailureTracesCarryTheCodeText) {
    sim::load_default_machine();
    ::unsetenv("XJ_DEBUG_LOG");
    VekDebugPrintCloseFile();
    VekSendDebuggerMessagesToSyslog(FALSE);
    Global_XjDriverLessMode = FALSE;
    Global_VekDeviceFileDescriptor = -1;
    VekEnableDebugPrint(0x40000);
    VEK_ADAPTER_STRUCTURE adapter{};
    _VekClearAdapterTable();
    Global_VekAdapters[0] = &adapter;
    UINT16 word = 0;
    EXPECT_EQ(VekReadEeprom16(&adapter, 7, &word), VEK_NOT_IMPLEMENTED);
    adapter.NdiFunctions.VekFuncReadEeprom16 = [](VEK_ADAPTER_HANDLE, UINT32, UINT16 *) -> VEK_STATUS {
        return 0xC5DA7E57;
    };
    EXPECT_EQ(VekReadEeprom16(&adapter, 8, &word), 0xC5DA7E57u);
    VekEnableDebugPrint(0);
    _VekClearAdapterTable();
    const std::string log = sim::file_contents("/var/log/oxjlinux.log");
    EXPECT_NE(log.find("Read from word 7 failed code c5da0003 Not Implemented\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Read from word 8 failed code c5da7e57 \n"), std::string::npos) << log;
}

}  // namespace

// ---- The private operations table: each generated dispatcher by its form ---------------------------------------------

namespace {

int g_private_calls[VEK_NDI_PRIVATE_SLOT_COUNT];
const void *g_private_first;  // the first argument the last private stub received

template <UINT32 Index, typename Fn>
struct PrivateStub;
template <UINT32 Index, typename R, typename First, typename... A>
struct PrivateStub<Index, R (*)(First, A...)> {
    static R Call(First Handle, A...) {
        ++g_private_calls[Index];
        g_private_first = reinterpret_cast<const void *>(Handle);
        return static_cast<R>(kStatusSentinel);
    }
};

void FillPrivateSlots(VEK_NDI_PRIVATE_FUNCTION_TABLE *Table) {
#define VEK_NDI_PRIVATE_SLOT(index, member, type, result, params, reader, form) \
    Table->member = &PrivateStub<index, type>::Call;
#include "ndi_functions.def"
}


class PrivateCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        _VekClearAdapterTable();
        Global_VekAdapters[5] = &pf_;
        pf_.Private = &private_;
        vf_.PfHandle = &pf_;
        std::memset(g_private_calls, 0, sizeof(g_private_calls));
    }
    void TearDown() override { _VekClearAdapterTable(); }

    // A dispatcher on the physical function's own table.
    template <typename F>
    void CheckPf(UINT32 Index, const char *Name, F *Function) {
        SCOPED_TRACE(Name);
        FillPrivateSlots(&private_.NdiFunctions);
        VEK_ADAPTER_STRUCTURE unlisted{};
        unlisted.Private = &private_;
        EXPECT_EQ(Call(Function, VEK_ADAPTER_HANDLE{nullptr}), VEK_ADAPTER_HANDLE_IS_INVALID);
        EXPECT_EQ(Call(Function, &unlisted), VEK_ADAPTER_HANDLE_IS_INVALID);
        EXPECT_EQ(g_private_calls[Index], 0);
        std::memset(static_cast<void *>(&private_), 0, sizeof(private_));
        EXPECT_EQ(Call(Function, &pf_), VEK_NOT_IMPLEMENTED);
        FillPrivateSlots(&private_.NdiFunctions);
        EXPECT_EQ(Call(Function, &pf_), kStatusSentinel);
        EXPECT_EQ(g_private_calls[Index], 1);
        EXPECT_EQ(g_private_first, &pf_);
    }

    // A dispatcher on a virtual function's handle, through its physical function's table.
    template <typename F>
    void CheckVf(UINT32 Index, const char *Name, F *Function) {
        SCOPED_TRACE(Name);
        FillPrivateSlots(&private_.NdiFunctions);
        VEK_ADAPTER_STRUCTURE released{};
        released.Private = &private_;
        VEK_VF_ADAPTER orphan{};
        orphan.PfHandle = &released;  // its physical function is not open (any more)
        EXPECT_EQ(Call(Function, VEK_VF_ADAPTER_HANDLE{nullptr}), VEK_ADAPTER_HANDLE_IS_INVALID);
        EXPECT_EQ(Call(Function, &orphan), VEK_ADAPTER_HANDLE_IS_INVALID);
        EXPECT_EQ(g_private_calls[Index], 0);
        std::memset(static_cast<void *>(&private_), 0, sizeof(private_));
        EXPECT_EQ(Call(Function, &vf_), VEK_NOT_IMPLEMENTED);
        FillPrivateSlots(&private_.NdiFunctions);
        EXPECT_EQ(Call(Function, &vf_), kStatusSentinel);
        EXPECT_EQ(g_private_calls[Index], 1);
        EXPECT_EQ(g_private_first, &vf_) << "the slot receives the virtual function's handle";
    }
    template <typename F>
    void CheckCUSTOM(UINT32, const char *, F *) {}  // hand-written: their own tests
    template <typename F>
    void CheckOWN(UINT32, const char *, F *) {}

    VEK_ADAPTER_STRUCTURE pf_{};
    VEK_ADAPTER_PRIVATE_STRUCTURE private_{};
    VEK_VF_ADAPTER vf_{};
};

TEST_F(PrivateCalls, EveryGeneratedDispatcherFollowsItsForm) {
#define VEK_NDI_PRIVATE_SLOT(index, member, type, result, params, reader, form) Check##form(index, #reader, &reader);
#define CheckPF CheckPf
#define CheckVF CheckVf
#include "ndi_functions.def"
#undef CheckPF
#undef CheckVF
}

TEST_F(PrivateCalls, MessagesAndNvmOperationsCheckTheirHandles) {
    FillPrivateSlots(&private_.NdiFunctions);
    UINT8 message[8] = {};
    UINT16 length = 8;
    UINT32 offset = 0;
    UINT16 words[4] = {};
    EXPECT_EQ(_VekVfSendMessageToPf(&vf_, nullptr, 8), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(_VekVfReceiveMessageFromPf(&vf_, nullptr, &length), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(_VekVfSendMessageToVf(&pf_, 0, nullptr, 8), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(_VekVfReceiveMessageFromVf(&pf_, nullptr, &length), VEK_ADAPTER_HANDLE_IS_INVALID);
    for (int calls : g_private_calls) EXPECT_EQ(calls, 0);

    EXPECT_EQ(_VekVfSendMessageToPf(&vf_, message, 8), kStatusSentinel);
    EXPECT_EQ(g_private_first, &vf_);
    EXPECT_EQ(_VekVfReceiveMessageFromPf(&vf_, message, &length), kStatusSentinel);
    EXPECT_EQ(_VekVfSendMessageToVf(&pf_, 1, message, 8), kStatusSentinel);
    EXPECT_EQ(g_private_first, &pf_);
    EXPECT_EQ(_VekVfReceiveMessageFromVf(&pf_, message, &length), kStatusSentinel);
    EXPECT_EQ(g_private_calls[8] + g_private_calls[9] + g_private_calls[10] + g_private_calls[11], 4);

    // The NVM operations of the private table check the handle too.
    VEK_ADAPTER_STRUCTURE unlisted{};
    unlisted.Private = &private_;
    EXPECT_EQ(_VekGetOriginalETrackIdOffset(&unlisted, &offset), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(_VekPreserveFeatureConfig(&unlisted, words, 4), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(_VekGetOriginalETrackIdOffset(&pf_, &offset), kStatusSentinel);
    EXPECT_EQ(g_private_first, &offset) << "the slot receives only the out-pointer";
    private_.NdiFunctions._VekFuncGetOriginalETrackIdOffset = nullptr;
    EXPECT_EQ(_VekGetOriginalETrackIdOffset(&pf_, &offset), VEK_NOT_IMPLEMENTED);
}

TEST_F(PrivateCalls, AVirtualFunctionRecordIsHandedOutOnlyOnSuccess) {
    static VEK_ADAPTER_HANDLE seen_pf;
    static int module_releases;
    module_releases = 0;
    private_.NdiFunctions._VekFuncVfInitializeAdapter = [](VEK_ADAPTER_HANDLE Pf, UINT32 Number,
                                                          VEK_VF_ADAPTER_HANDLE *Out, UINT32) -> VEK_STATUS {
        seen_pf = (*Out)->PfHandle;
        (*Out)->MacAddress[5] = static_cast<UINT8>(Number);
        return Pf != nullptr && Number < 2 ? VEK_SUCCESS : VEK_NOT_ENOUGH_SPACE;
    };
    private_.NdiFunctions._VekFuncVfReleaseAdapter = [](VEK_VF_ADAPTER_HANDLE) -> VEK_STATUS {
        return ++module_releases, VEK_SUCCESS;
    };
    VEK_VF_ADAPTER_HANDLE vf = nullptr;
    ASSERT_EQ(_VekVfInitializeAdapter(&pf_, 1, &vf, 0), VEK_SUCCESS);
    ASSERT_NE(vf, nullptr);
    EXPECT_EQ(seen_pf, &pf_);
    EXPECT_EQ(vf->MacAddress[5], 1);
    EXPECT_EQ(_VekVfReleaseAdapter(vf), VEK_SUCCESS);  // the record is freed (the sanitizer build checks)
    EXPECT_EQ(module_releases, 1);

    // Every failure frees the record and hands out nothing.
    VEK_ADAPTER_STRUCTURE unlisted{};
    vf = &vf_;
    EXPECT_EQ(_VekVfInitializeAdapter(&unlisted, 0, &vf, 0), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(vf, nullptr);
    vf = &vf_;
    EXPECT_EQ(_VekVfInitializeAdapter(&pf_, 7, &vf, 0), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(vf, nullptr);
    private_.NdiFunctions._VekFuncVfInitializeAdapter = nullptr;
    vf = &vf_;
    EXPECT_EQ(_VekVfInitializeAdapter(&pf_, 0, &vf, 0), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(vf, nullptr);
    EXPECT_EQ(_VekVfInitializeAdapter(&pf_, 0, nullptr, 0), VEK_INVALID_PARAMETER);

    // Released after its physical function: the module is not reached, the core's record still goes.
    private_.NdiFunctions._VekFuncVfInitializeAdapter = [](VEK_ADAPTER_HANDLE, UINT32, VEK_VF_ADAPTER_HANDLE *,
                                                          UINT32) -> VEK_STATUS { return VEK_SUCCESS; };
    ASSERT_EQ(_VekVfInitializeAdapter(&pf_, 0, &vf, 0), VEK_SUCCESS);
    Global_VekAdapters[5] = nullptr;
    EXPECT_EQ(_VekVfReset(vf), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(_VekVfReleaseAdapter(vf), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(module_releases, 1);
    EXPECT_EQ(_VekVfReleaseAdapter(nullptr), VEK_ADAPTER_HANDLE_IS_INVALID);
}

}  // namespace

}  // namespace unit_ndi_calls_test
