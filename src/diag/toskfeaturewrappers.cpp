// The offload and feature tests of the public interface: one table of recipes (the common recipe R and what
// each test changes), the tables of the multi-pass tests, and the congestion-notification receive test.
#include <cstring>

#include "toskengine.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekoffload.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Each public test function hands a recipe number to RunFeature, which checks the arguments and
// the adapter's offloads, finds the test's slot in the node's function table, builds a parameter
// record from the recipe row and calls the slot once or once per pass. The rows of kRecipes are
// found by position, so their order has to follow RecipeId. Link defaults, an early reset and the
// saving of the offload mode are options of a row and are handled around the slot call.
// ToskTestBcnRx goes its own way: it builds its record by hand and loops over filter numbers, with
// its own link handling.
constexpr UINT32 kProgressMask = 0x100000;

// ---- Recipes ----------------------------------------------------------------------------------------------------

// The record a recipe starts from.
enum class RecipeBase : UINT8 {
    Common,  // recipe R
    Plain,   // PacketSize 1008 and ClearStatsCounts only
    Rsc,     // the coalescing test's own record
};

// Bounds of the random sizes that follow the adapter: its maximum packet size, or 4 bytes less.
constexpr UINT32 kToMax = 0xFFFFFFFFu;
// Both values are markers that FillRecipe compares for equality, not sizes. A MaxSize with another
// value is copied as it stands, without asking the adapter.
constexpr UINT32 kToMaxLess4 = 0xFFFFFFFEu;

// Options of a row.
constexpr UINT32 kBroadcast = 0x1;        // AcceptBroadcastPackets TRUE
constexpr UINT32 kStopOnErrors = 0x2;     // ContinueOnMissingPacket, StopOnHwStatError, StopOnDescWbError, threshold 1
constexpr UINT32 kSaveOffloadMode = 0x4;  // the offload mode is read before and written back after the slot
constexpr UINT32 kDefaultLink = 0x8;      // a null LinkSettings becomes the family defaults in the node's loopback
constexpr UINT32 kResetFirst = 0x10;      // the adapter is reset before the slot
constexpr UINT32 kNeedsStop = 0x20;       // a null stop flag answers 1
constexpr UINT32 kNoLinkArgument = 0x40;  // the slot gets a null LinkSettings
constexpr UINT32 kSctp = 0x80;            // null node, stop flag or offload answer 0xC5DA0003

// One means a single slot call with the record exactly as the recipe made it; the others name a
// pass table that PassesOf looks up.
enum class Passes : UINT8 { One, RxChecksum, TxChecksum, Rss, SctpTx, SctpRx };

// The rows of kRecipes are written positionally, so a new field in the middle shifts the meaning
// of the values after it in each row.
struct FeatureRecipe {
    UINT32 Slot;
    UINT32 Required;     // every bit needed (0: none)
    // Looked at only when Required is not 0, because HasOffload accepts a row without a
    // requirement at once.
    UINT32 Alternative;  // or every bit of this (0: no alternative)
    RecipeBase Base;
    // With 0 here MaxSize is not looked at either, and both random bounds stay 0.
    UINT32 MinSize;  // random sizes (0: none set)
    UINT32 MaxSize;
    // RunPasses replaces this when a pass set with its own packet count runs in full.
    UINT64 PacketsToSend;
    UINT64 PacketFormat;
    // Has an effect only for Passes::One; a multi-pass test overwrites it before each slot call,
    // which is why those rows hold 0.
    UINT32 EnableOffloads;
    UINT32 Options;
    Passes Run;
};

// The values index kRecipes, and kRecipeCount, kept last, gives the table its size. A new test
// needs its enumerator and its row at the same position.
enum RecipeId : UINT32 {
    kWakeUp, kNfs, kMultipleRxQueues, kDceArbiters, kVmdq, kVlan, kPortVlan, kVxlanFiltering, kNvgreFiltering,
    kVxlanOffload, kNvgreOffload, kFlowDirector, kFcoe, kTimeSync, kIpSec, kIpSecTso, kMacSec, kBcnTx, kRss,
    kRxChecksum, kTxChecksum, kSctpTx, kSctpRx, kRscOffload, kTuple, kRecipeCount
};

// The compiler does not check the row order. A row left out at the end would still compile and be
// filled with zeros, and swapped rows would run another test's slot.
constexpr FeatureRecipe kRecipes[kRecipeCount] = {
    // slot, offload needed, alternative, base, sizes, packets, format, offloads, options, passes
    {69, 0, 0, RecipeBase::Plain, 0, 0, 0, 0, 0, kBroadcast | kNeedsStop | kNoLinkArgument, Passes::One},
    {58, 0, 0, RecipeBase::Common, 512, 4096, 0, 0, 0, 0, Passes::One},
    {56, 0, 0, RecipeBase::Common, 64, 4096, 0, 0xFFFFFFFFFF030001ull, 0, 0, Passes::One},
    {55, 0, 0, RecipeBase::Common, 64, 4096, 0, 0xFFFFFFFFFF030001ull, 0, 0, Passes::One},
    {54, 0, 0, RecipeBase::Common, 64, 4096, 0, 0xFFFFFFFFFF190001ull, 0, 0, Passes::One},
    {52, 0, 0, RecipeBase::Common, 64, kToMaxLess4, 0, 0xFFFFFFFFFF020001ull, 0, kStopOnErrors, Passes::One},
    {53, 0, 0, RecipeBase::Common, 64, kToMaxLess4, 0, 0xFFFFFFFFFF020001ull, 0, kStopOnErrors, Passes::One},
    {92, 0, 0, RecipeBase::Common, 74, kToMax, 0, 0, 0, kBroadcast, Passes::One},
    {90, 0, 0, RecipeBase::Common, 74, kToMax, 0, 0, 0, kBroadcast, Passes::One},
    {93, 0, 0, RecipeBase::Common, 64, kToMax, 15000, 0, 0, kSaveOffloadMode, Passes::One},
    {91, 0, 0, RecipeBase::Common, 64, kToMax, 15000, 0, 0, kSaveOffloadMode, Passes::One},
    {89, VEK_OFFLOAD_FLOWDIRECTOR, 0, RecipeBase::Common, 74, kToMax, 0, 0, 0x2000000, kBroadcast, Passes::One},
    {87, VEK_OFFLOAD_FCOE_TX_CRC, 0, RecipeBase::Common, 64, 1008, 0, 0, 0x800000, kBroadcast, Passes::One},
    {68, VEK_OFFLOAD_TIMESYNC, 0, RecipeBase::Common, 64, 1400, 0, 0, 0x10000, 0, Passes::One},
    {62, VEK_OFFLOAD_IPSEC, 0, RecipeBase::Common, 91, 1842, 0, 0, 0, 0, Passes::One},
    {63, VEK_OFFLOAD_IPSEC | VEK_OFFLOAD_TSO, 0, RecipeBase::Common, 91, 1842, 0, 0, 0, 0, Passes::One},
    {61, VEK_OFFLOAD_MACSEC, 0, RecipeBase::Common, 64, 1842, 0, 0xFFFFFFFFFF060001ull, 0, 0, Passes::One},
    {66, VEK_OFFLOAD_CMTAG, 0, RecipeBase::Common, 64, 1842, 0, 0, 0x80000, 0, Passes::One},
    {86, VEK_OFFLOAD_RSS, 0, RecipeBase::Common, 74, kToMax, 0, 0, 0, 0, Passes::Rss},
    {57, 0, 0, RecipeBase::Common, 64, kToMax, 15000, 0, 0, 0, Passes::RxChecksum},
    {51, 0, 0, RecipeBase::Common, 64, kToMax, 15000, 0, 0, kSaveOffloadMode, Passes::TxChecksum},
    {70, VEK_OFFLOAD_SCTP_TX_CHECKSUM, 0, RecipeBase::Common, 64, 1008, 0, 0, 0, kBroadcast | kSctp, Passes::SctpTx},
    {71, VEK_OFFLOAD_SCTP_RX_CHECKSUM, 0, RecipeBase::Common, 64, 1008, 0, 0, 0, kBroadcast | kSctp, Passes::SctpRx},
    {73, VEK_OFFLOAD_RSC, 0, RecipeBase::Rsc, 0, 0, 0, 0xFFFFFFFFFF060001ull, 0x20000,
     kStopOnErrors | kDefaultLink | kResetFirst, Passes::One},
    {85, VEK_OFFLOAD_TUPLE, VEK_OFFLOAD_5TUPLE, RecipeBase::Common, 74, kToMax, 0, 0, 0x4000000, kDefaultLink,
     Passes::One},
};

// Takes a signed 64-bit value so that a subtraction that went below zero still compares correctly
// and ends at Minimum instead of wrapping to a huge size.
UINT32 Clamp(INT64 Value, UINT32 Minimum) {
    const INT64 low = Minimum;
    const INT64 high = TOSK_MAX_PACKET_SIZE;
    if (Value < low) return Minimum;
    if (Value > high) return TOSK_MAX_PACKET_SIZE;
    return static_cast<UINT32>(Value);
}

// With a reported size of 1518, Less 4 and Minimum 64 the result is 1514, provided
// TOSK_MAX_PACKET_SIZE is not smaller.
UINT32 MaximumOf(TOSK_ADAPTER_NODE *Node, UINT32 Minimum, UINT32 Less) {
    UINT32 size = 0;
    // A failed query counts as size 0, so the caller gets Minimum as its upper bound and the
    // random range shrinks to a single size.
    if (VekGetMaxPacketSize(Node->AdapterHandle, &size) != VEK_SUCCESS) size = 0;
    // The widening comes before the subtraction: size 0 with Less 4 gives -4, which Clamp raises
    // to Minimum.
    return Clamp(static_cast<INT64>(size) - Less, Minimum);
}

// Works in layers: everything zero, then the base, then the sizes, counts and options of the row.
// A field that no layer names stays 0 or FALSE.
void FillRecipe(TOSK_ADAPTER_NODE *Node, const FeatureRecipe &Recipe, TOSK_TXRX_PARAMETERS *Params) {
    std::memset(Params, 0, sizeof(*Params));
    switch (Recipe.Base) {
        case RecipeBase::Common:
            Params->PacketSize = 1008;
            Params->ClearStatsCounts = TRUE;
            Params->VerifyReceiveData = TRUE;
            Params->PacketVerifyPercentage = 100;
            Params->GenerateRandomPacketData = TRUE;
            Params->GenerateRandomPayloadData = TRUE;
            // Random sizes need bounds, so a row with this base has to give a MinSize; the rows
            // with the other bases leave it 0.
            Params->GenerateRandomPacketSize = TRUE;
            Params->ConfirmEveryTransmit = TRUE;
            Params->DontResetAdapter = FALSE;
            break;
        case RecipeBase::Plain:
            Params->PacketSize = 1008;
            Params->ClearStatsCounts = TRUE;
            break;
        case RecipeBase::Rsc:
            Params->PacketSize = 1800;
            Params->ClearStatsCounts = TRUE;
            Params->VerifyReceiveData = FALSE;
            Params->GenerateRandomPacketData = TRUE;
            Params->GenerateRandomPayloadData = TRUE;
            Params->GenerateRandomPacketSize = FALSE;
            Params->ConfirmEveryTransmit = TRUE;
            // The record asks for no adapter reset here; the row carries kResetFirst instead, so
            // RunFeature resets the adapter once before the slot is called.
            Params->DontResetAdapter = TRUE;
            break;
    }
    if (Recipe.MinSize != 0) {
        Params->MinRandomPacketSize = Recipe.MinSize;
        // The markers are resolved now, against the adapter in Node, so the same row gives
        // different upper bounds on adapters with different maximum packet sizes.
        if (Recipe.MaxSize == kToMax) {
            Params->MaxRandomPacketSize = MaximumOf(Node, Recipe.MinSize, 0);
        } else if (Recipe.MaxSize == kToMaxLess4) {
            Params->MaxRandomPacketSize = MaximumOf(Node, Recipe.MinSize, 4);
        } else {
            Params->MaxRandomPacketSize = Recipe.MaxSize;
        }
    }
    // These three are assigned whatever the base was, so a 0 in the row means 0 in the record.
    Params->PacketsToSend = Recipe.PacketsToSend;
    Params->PacketFormat = Recipe.PacketFormat;
    Params->EnableOffloads = Recipe.EnableOffloads;
    if ((Recipe.Options & kBroadcast) != 0) Params->AcceptBroadcastPackets = TRUE;
    if ((Recipe.Options & kStopOnErrors) != 0) {
        Params->ContinueOnMissingPacket = TRUE;
        Params->StopOnHwStatError = TRUE;
        Params->StopOnDescWbError = TRUE;
        Params->HwStatErrorThreshold = 1;
    }
}

// ---- Passes -----------------------------------------------------------------------------------------------------

struct Pass {
    const CHAR *Line;  // null: the pass prints nothing
    UINT64 PacketFormat;
    UINT32 EnableOffloads;
    // Read only for sets whose AllOf is 0, and not for the first row, which runs in any case.
    UINT32 Needs;  // the capability bits the pass needs
};

constexpr UINT32 kCtsL2 = VEK_OFFLOAD_CTS_L2;
constexpr UINT32 kCtsL3 = VEK_OFFLOAD_CTS_L3;
constexpr UINT32 kSia = VEK_OFFLOAD_SIA;

// The only pass table whose PacketFormat reaches the record: each tag kind needs received frames
// of its own format, so format and offload bit change together.
constexpr Pass kRxChecksumPasses[] = {
    {"Testing IPV4 RX checksum offload.....\n", 0xFFFFFFFFFF1F0001ull, 0x10, 0},
    {"Testing CTSL2 IPV4 RX checksum offload.....\n", 0xFFFFFFFFFF2D0001ull, 0x10000000, kCtsL2},
    {"Testing CTSL3 IPV4 RX checksum offload.....\n", 0xFFFFFFFFFF2E0001ull, 0x20000000, kCtsL3},
    {"Testing SIA IPV4 RX checksum offload.....\n", 0xFFFFFFFFFF2F0001ull, 0x40000000, kSia},
};
// Each pass replaces the offload mask rather than adding to it: the later passes run with their
// tag bit alone, without bit 0 of the first pass.
constexpr Pass kTxChecksumPasses[] = {
    {"Testing IPV4/TCP/UDP TX checksum offload.....\n", 0, 1, 0},
    {"Testing CTSL2 IPV4/TCP/UDP TX checksum offload.....\n", 0, 0x10000000, kCtsL2},
    {"Testing CTSL3 IPV4/TCP/UDP TX checksum offload.....\n", 0, 0x20000000, kCtsL3},
    {"Testing SIA IPV4/TCP/UDP TX checksum offload.....\n", 0, 0x40000000, kSia},
};
// The later masks combine the RSS bit with the tag bit of the checksum passes: 0x1000000 |
// 0x10000000 = 0x11000000 for CTSL2.
constexpr Pass kRssPasses[] = {
    {"Testing RSS offload.....\n", 0, 0x1000000, 0},
    {"Testing CTSL2 RSS offload.....\n", 0, 0x11000000, kCtsL2},
    {"Testing CTSL3 RSS offload.....\n", 0, 0x21000000, kCtsL3},
    {"Testing SIA RSS offload.....\n", 0, 0x41000000, kSia},
};
// Same scheme as the RSS table, 0x200000 | 0x10000000 = 0x10200000, but there is no CTSL3 pass, so
// the set has three rows.
constexpr Pass kSctpTxPasses[] = {
    {"Testing SCTP IPV4 Tx checksum offload.....\n", 0, 0x200000, 0},
    {"Testing CTSL2 SCTP IPV4 Tx checksum offload.....\n", 0, 0x10200000, kCtsL2},
    {nullptr, 0, 0x40200000, kSia},
};
constexpr Pass kSctpRxPasses[] = {
    {"Testing SCTP IPV4 RX checksum offload.....\n", 0, 0x400000, 0},
    {"Testing CTSL2 SCTP IPV4 RX checksum offload.....\n", 0, 0x10400000, kCtsL2},
    {"Testing SIA SCTP IPV4 RX checksum offload.....\n", 0, 0x40400000, kSia},
};

// How the passes of a test are chosen: all of them when the adapter has every bit of AllOf (else the first
// only), or each pass whose own bits the adapter has.
struct PassSet {
    // Also serves as the identity of the set: RunPasses compares it with kRxChecksumPasses.
    const Pass *Rows;
    UINT32 Count;
    UINT32 AllOf;         // 0: each pass by its own bits
    UINT64 PacketsToSend;  // for a run of all passes (0: unchanged)
};

// The counts are written by hand and have to match the array lengths. One too many would read past
// the table, one too few would silently drop the last pass.
PassSet PassesOf(Passes Run) {
    switch (Run) {
        // An adapter with CTSL2 and SIA but not CTSL3 runs the first pass only and keeps the 15000
        // packets of the recipe. With all three it runs four passes at 3500 packets each, 14000
        // together.
        case Passes::RxChecksum: return {kRxChecksumPasses, 4, kCtsL2 | kCtsL3 | kSia, 3500};
        case Passes::TxChecksum: return {kTxChecksumPasses, 4, kCtsL2 | kCtsL3 | kSia, 3500};
        // With AllOf 0 the passes are independent: an adapter that has only SIA of the three tags
        // runs the first and the fourth.
        case Passes::Rss: return {kRssPasses, 4, 0, 0};
        case Passes::SctpTx: return {kSctpTxPasses, 3, kCtsL2 | kSia, 0};
        case Passes::SctpRx: return {kSctpRxPasses, 3, kCtsL2 | kSia, 0};
        // Leaves the switch for the empty set below; its Count of 0 tells RunPasses to call the
        // slot once.
        case Passes::One: break;
    }
    return {nullptr, 0, 0, 0};
}

typedef VEK_STATUS (*FeatureSlot)(TOSK_ADAPTER_NODE *, TOSK_TXRX_PARAMETERS *, VEK_LINK_SETTINGS *, UINT32 *);

// The slot of the test (all share one shape but the port VLAN test's).
FeatureSlot SlotOf(TOSK_ADAPTER_NODE *Node, UINT32 Slot) {
    FeatureSlot slot = nullptr;
    // The function table is read as a row of pointer-sized entries, which holds only while a
    // function pointer is as wide as a data pointer.
    static_assert(sizeof(slot) == sizeof(void *));
    // The entry lies (Slot - TOSK_FIRST_SLOT) pointers into the table, so the table's members have
    // to stay in slot order without gaps. A Slot below TOSK_FIRST_SLOT would wrap around, since
    // the subtraction is unsigned.
    std::memcpy(&slot, reinterpret_cast<const UINT8 *>(&Node->FunctionTable) + (Slot - TOSK_FIRST_SLOT) * sizeof(void *),
                sizeof(slot));
    return slot;
}

// A row without a requirement passes without a query. Otherwise the adapter needs Required or,
// where the row has one, Alternative: the tuple test accepts either of its two capabilities.
bool HasOffload(TOSK_ADAPTER_NODE *Node, const FeatureRecipe &Recipe) {
    if (Recipe.Required == 0) return true;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (VekIsOffloadCapable(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(Recipe.Required)) == TRUE) return true;
    return Recipe.Alternative != 0 &&
           VekIsOffloadCapable(handle, static_cast<VEK_OFFLOAD_CAPABILITIES>(Recipe.Alternative)) == TRUE;
}

// The passes of Recipe through Slot; the first failure ends them.
VEK_STATUS RunPasses(TOSK_ADAPTER_NODE *Node, const FeatureRecipe &Recipe, FeatureSlot Slot,
                     TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    const PassSet set = PassesOf(Recipe.Run);
    // A single-pass test leaves here, with the offloads and packet format of its recipe untouched.
    if (set.Count == 0) return Slot(Node, Params, LinkSettings, StopFlag);
    const UINT32 capabilities = static_cast<UINT32>(VekGetOffloadCapabilities(Node->AdapterHandle));
    // The test for AllOf != 0 matters: without it a set with AllOf 0 would count as complete on
    // any adapter.
    const bool all = set.AllOf != 0 && (capabilities & set.AllOf) == set.AllOf;
    // The passes share one record, so this is set once and holds for all of them.
    if (all && set.PacketsToSend != 0) Params->PacketsToSend = set.PacketsToSend;
    for (UINT32 i = 0; i < set.Count; ++i) {
        const Pass &pass = set.Rows[i];
        if (i > 0) {
            // Two rules: a set with AllOf runs its later passes together or not at all, while a
            // set without it decides pass by pass. The first pass is exempt, so a test that
            // reaches this loop calls its slot at least once.
            const bool wanted = set.AllOf != 0 ? all : (capabilities & pass.Needs) == pass.Needs;
            if (!wanted) continue;
        }
        // The other tables hold 0 as PacketFormat, and that 0 is not copied: their tests keep the
        // format of the recipe.
        if (set.Rows == kRxChecksumPasses) Params->PacketFormat = pass.PacketFormat;
        Params->EnableOffloads = pass.EnableOffloads;
        if (pass.Line != nullptr) VekMaskedDebugPrint(kProgressMask, "%s", pass.Line);
        const VEK_STATUS status = Slot(Node, Params, LinkSettings, StopFlag);
        // Returning early skips no clean-up, because RunFeature writes the offload mode back after
        // this function returns.
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

// The common rule of the feature tests and the deviations their rows give.
VEK_STATUS RunFeature(RecipeId Id, TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag,
                      const UINT32 *PortVlan = nullptr) {
    const FeatureRecipe &recipe = kRecipes[Id];
    const bool sctp = (recipe.Options & kSctp) != 0;
    // The SCTP tests answer a missing argument with the same code as a missing offload, so their
    // callers cannot tell the two apart; the other tests return VEK_INVALID_PARAMETER.
    const VEK_STATUS refused = sctp ? _ToskMakeCode(VEK_NOT_IMPLEMENTED) : VEK_INVALID_PARAMETER;
    if (Node == nullptr) return refused;
    if ((sctp || (recipe.Options & kNeedsStop) != 0) && StopFlag == nullptr) return refused;
    // A stop request left over from an earlier run is dropped before the slot gets the flag. This
    // happens before the offload check, so the flag is cleared even when the test is then refused.
    if (StopFlag != nullptr) *StopFlag = 0;
    if (!HasOffload(Node, recipe)) {
        return sctp ? _ToskMakeCode(VEK_NOT_IMPLEMENTED) : _ToskMakeCode(TOSK_STATUS_TEST_NOT_SUPPORTED);
    }
    const FeatureSlot slot = SlotOf(Node, recipe.Slot);
    // A null entry means that the adapter's family has no such test. The check comes before the
    // reset and the offload mode are touched, so a refused test leaves both alone.
    if (slot == nullptr) return _ToskMakeCode(VEK_NOT_IMPLEMENTED);

    TOSK_TXRX_PARAMETERS params;
    FillRecipe(Node, recipe, &params);
    // Declared at function level because LinkSettings may point to it until the slot has returned.
    VEK_LINK_SETTINGS defaults;
    // Only rows with kDefaultLink get this replacement; for the others a null LinkSettings is
    // passed on to the slot as null.
    if ((recipe.Options & kDefaultLink) != 0 && LinkSettings == nullptr) {
        _ToskGetDefaultLinkSettings(Node, &defaults);
        // Set after the defaults are filled in, so the node's loopback mode wins over the one they
        // hold.
        defaults.LoopbackMode = static_cast<VEK_LOOPBACK_MODE>(Node->DefaultLoopbackMode);
        LinkSettings = &defaults;
    }
    // Comes after the defaults, so this option would win if a row had both.
    if ((recipe.Options & kNoLinkArgument) != 0) LinkSettings = nullptr;
    if ((recipe.Options & kResetFirst) != 0) VekResetAdapter(Node->AdapterHandle);

    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const bool save = (recipe.Options & kSaveOffloadMode) != 0;
    // Read after the optional reset and before the slot, so what is written back is the mode the
    // slot started with.
    const VEK_OFFLOAD_CAPABILITIES saved = save ? VekGetOffloadMode(handle) : VEK_OFFLOAD_NONE;
    VEK_STATUS status;
    // The port VLAN function takes a number where the others take link settings, so it is called
    // through its typed table member; calling it through FeatureSlot would pass the wrong kind of
    // argument.
    if (PortVlan != nullptr) {
        status = Node->FunctionTable.ToskFuncTestPortVlan(Node, &params, *PortVlan, StopFlag);
    } else {
        status = RunPasses(Node, recipe, slot, &params, LinkSettings, StopFlag);
    }
    // Runs whether the test passed or failed, because both branches above leave their result in
    // status instead of returning.
    if (save) VekSetOffloadMode(handle, saved);
    return status;
}

}  // namespace

// Gives other code the same upper bound the recipes use. A null node is treated like an adapter
// whose size cannot be read: the answer is Minimum.
UINT32 _ToskRecipeMaximum(TOSK_ADAPTER_NODE *Node, UINT32 Minimum) {
    if (Node == nullptr) return Clamp(0, Minimum);
    return MaximumOf(Node, Minimum, 0);
}

// Takes no link settings, and the row has kNeedsStop, so a null StopFlag is refused with
// VEK_INVALID_PARAMETER.
VEK_STATUS ToskTestWakeUpFilters(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    return RunFeature(kWakeUp, Node, nullptr, StopFlag);
}
VEK_STATUS ToskTestNfsPacketIdentification(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kNfs, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestMultipleRxQueues(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kMultipleRxQueues, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestDceArbiters(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kDceArbiters, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestVMDqSupportInHw(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kVmdq, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestVlan(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kVlan, Node, LinkSettings, StopFlag);
}
// RunFeature recognises this test by the pointer being non-null, not by the number, so a Value of
// 0 is passed on like any other. The pointer refers to this function's parameter, which outlives
// the call.
VEK_STATUS ToskTestPortVlan(TOSK_ADAPTER_NODE *Node, UINT32 Value, UINT32 *StopFlag) {
    return RunFeature(kPortVlan, Node, nullptr, StopFlag, &Value);
}
VEK_STATUS ToskTestVxlanFiltering(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kVxlanFiltering, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestNvgreFiltering(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kNvgreFiltering, Node, LinkSettings, StopFlag);
}
// The offload mode found before the test is written back afterwards, which the filtering tests
// above do not need according to their rows.
VEK_STATUS ToskTestVxlanOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kVxlanOffload, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestNvgreOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kNvgreOffload, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestFlowDirectorOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kFlowDirector, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestFcoeTxRxFeatures(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kFcoe, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestTimeSyncOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kTimeSync, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestIpSecOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kIpSec, Node, LinkSettings, StopFlag);
}
// Both capabilities have to be there: an adapter with IPsec but without segmentation gets
// TOSK_STATUS_TEST_NOT_SUPPORTED.
VEK_STATUS ToskTestIpSecTsoOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kIpSecTso, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestMacSecOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kMacSec, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestBcnTx(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kBcnTx, Node, LinkSettings, StopFlag);
}
// Calls its slot up to four times, once plain and once for each tag capability the adapter has.
VEK_STATUS ToskTestRss(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kRss, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestRxChecksumOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kRxChecksum, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestTxChecksumOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kTxChecksum, Node, LinkSettings, StopFlag);
}
// Unlike most tests here this one needs a stop flag; the receive counterpart below follows the
// same rule.
VEK_STATUS ToskTestSctpTxCrcOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kSctpTx, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestSctpRxCrcOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kSctpRx, Node, LinkSettings, StopFlag);
}
// The adapter is reset before the slot is called, and a null LinkSettings becomes the family
// defaults in the node's loopback mode.
VEK_STATUS ToskTestRscOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kRscOffload, Node, LinkSettings, StopFlag);
}
VEK_STATUS ToskTestTupleOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return RunFeature(kTuple, Node, LinkSettings, StopFlag);
}
// Runs the same recipe as ToskTestTupleOffload, whose requirement the 5-tuple capability already
// meets as the alternative.
VEK_STATUS ToskTest5TupleOffload(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    return ToskTestTupleOffload(Node, LinkSettings, StopFlag);
}

// ---- The congestion-notification receive test ---------------------------------------------------------------------

VEK_STATUS ToskTestBcnRx(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 Mode, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    if (StopFlag != nullptr) *StopFlag = 0;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The adapter lacks the EtherType receive filter.
    if (VekEnableEth2FilterRx(handle, 0, 0, 0, 0) == VEK_NOT_IMPLEMENTED) return _ToskMakeCode(VEK_NOT_IMPLEMENTED);
    // This slot takes a filter number in place of link settings, so it is called through its own
    // type and not through RunFeature.
    const TOSK_TEST_BCN_RX slot = Node->FunctionTable.ToskFuncTestBcnRx;
    if (slot == nullptr) return _ToskMakeCode(VEK_NOT_IMPLEMENTED);

    TOSK_TXRX_PARAMETERS params;
    std::memset(&params, 0, sizeof(params));
    params.PacketCountLimit = 100;
    params.PacketsToSend = 1;
    params.PacketsToReceive = 1;
    params.PacketSize = 60;
    params.ClearStatsCounts = TRUE;
    params.ConfirmEveryTransmit = TRUE;
    params.PacketFormat = 0xFFFFFFFFFF020000ull;

    // One reset serves all passes; between filters only the statistics are cleared and the adapter
    // is started again.
    VekResetAdapter(handle);
    // Mode 0 or 1 tests filter 4 alone; a higher Mode tests filters 0 to 7, eight passes.
    const UINT32 first = Mode <= 1 ? 4 : 0;
    const UINT32 last = Mode <= 1 ? 4 : 7;
    // Every pass runs; the first failure is the test's result, so that a later good pass cannot hide it.
    VEK_STATUS result = VEK_SUCCESS;
    for (UINT32 filter = first; filter <= last; ++filter) {
        // Marks the node as busy with a test for the length of one pass; it drops back to 0 after
        // the slot returns, whatever the slot answered.
        Node->CurrentTestStatus = 1;
        ToskClearAdapterStatistics(Node);
        _ToskStartAdapterForTest(Node, &params, LinkSettings, TRUE);
        VEK_LINK_SETTINGS settings;
        std::memset(&settings, 0, sizeof(settings));
        VEK_LOOPBACK_MODE saved = VEK_LOOPBACK_MODE_NONE;
        // Link settings given by the caller are used as they are. Only without them does the pass
        // switch the link to the node's loopback mode, and only then is there something to undo.
        const bool changed = LinkSettings == nullptr;
        if (changed) {
            settings.Size = sizeof(settings);
            VekGetLinkSettings(handle, &settings);
            // Has to be kept before the next line overwrites it, or the restore after the slot
            // would set the loopback mode again.
            saved = settings.LoopbackMode;
            settings.LoopbackMode = static_cast<VEK_LOOPBACK_MODE>(Node->DefaultLoopbackMode);
            VekResetLink(handle, &settings, nullptr);
            // Gives the link time to settle after its reset before the slot sends its frame.
            VekDelayMilliseconds(100);
        }
        const VEK_STATUS status = slot(Node, &params, filter, StopFlag);
        Node->CurrentTestStatus = 0;
        // The link goes back after each pass, also after a failed one, so the next pass reads the
        // original mode again and not the loopback mode.
        if (changed) {
            settings.LoopbackMode = saved;
            VekResetLink(handle, &settings, nullptr);
        }
        // If filters 2 and 5 fail, the result is the status of filter 2.
        if (result == VEK_SUCCESS) result = status;
    }
    VekStopAdapter(handle);
    return result;
}
