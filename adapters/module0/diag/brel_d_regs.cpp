// Diagnostics back end of the gigabit family: the register test of the later controllers (MAC types above 59),
// which checks the reset values of twelve registers after a device reset, and the PHY register test it ends with
// on copper; the interrupt test, which raises every cause of the MAC type by software and then sees each arrive
// as an MSI message.
#include <array>
#include <cstring>
#include <iterator>

#include "brel_d.h"
#include "module0.h"
#include "toskregtests.h"
#include "vekadapter.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekndi.h"

namespace {

constexpr UINT32 kDebugTest = 0x100000;   // the test's progress
constexpr UINT32 kDebugDetail = 0x900000; // its failures
constexpr VEK_REGISTER kCtrl = 0x0000;
// Bit 26, ORed into the value just read from kCtrl so that the other control bits go back
// unchanged.
constexpr UINT32 kCtrlDeviceReset = 0x04000000;
constexpr UINT32 kPhyControl = 0, kPhyAdvertisement = 4;
// The reset check wants bits 5 to 8 all set. The test value 0x0C61 has bits 5 and 6 set but 7 and
// 8 clear, so a PHY that ignores the write and keeps its reset bits cannot match it.
constexpr UINT16 kAdvertisementResetBits = 0x01E0, kAdvertisementTestValue = 0x0C61;

// The reset values of the later controllers: offset, mask, expected; nothing is written.
constexpr UINT32 kResetRows = 12;
// Filled at compile time field by field, so the fields not named here, Passed among them, start at
// zero and the order of the fields in the struct does not matter.
constexpr std::array<TOSK_REGISTER_MATRIX_ENTRY, kResetRows> kResetValues = [] {
    constexpr UINT32 rows[kResetRows][3] = {
        {0x00000, 0xE403F706, 0x00000200}, {0x00018, 0xE923B03F, 0x00000000}, {0x00010, 0xFFFF80F0, 0x00000010},
        {0x00014, 0x00000001, 0x00000000}, {0x0001C, 0xFFFFFFB0, 0x00000000}, {0x00028, 0xFFFFFFFF, 0x00C28001},
        {0x0002C, 0xFFFFFFFF, 0x00000100}, {0x00030, 0xFFFFFFFF, 0x00008808}, {0x00038, 0xFFFFFFFF, 0x81008100},
        {0x00170, 0xFFFFFFFF, 0x00000000}, {0x00178, 0x7FFF0000, 0x00000000}, {0x0103C, 0xFFFF0000, 0x00000000},
    };
    std::array<TOSK_REGISTER_MATRIX_ENTRY, kResetRows> table{};
    for (UINT32 i = 0; i < kResetRows; ++i) {
        table[i].Register = rows[i][0];
        table[i].Mask = rows[i][1];
        table[i].ExpectedValue = rows[i][2];
    }
    return table;
}();
static_assert(kResetValues.size() == 12 && kResetValues[11].Register == 0x103C);

// The table as MAC type `Mac` expects it; a row marked passed is skipped.
std::array<TOSK_REGISTER_MATRIX_ENTRY, kResetRows> ResetValuesFor(VEK_ADAPTER_HANDLE Handle, VEK_MAC_TYPE Mac) {
    // A copy for this run, because the expected values, masks and passed marks below depend on the
    // MAC type and the shared table has to stay as it is.
    std::array<TOSK_REGISTER_MATRIX_ENTRY, kResetRows> rows = kResetValues;
    // The edits go by index: row 1 is offset 0x18, row 2 is 0x10, row 3 is 0x14, row 4 is 0x1C and
    // row 11 is 0x103C. Reordering the table means changing these numbers too.
    if (Mac == 65 || Mac == 67) rows[2].ExpectedValue = 0x00080010;
    if (Mac == 67) rows[4].Passed = rows[11].Passed = 1;
    // Drops bit 24 from the compared bits of offset 0x18. This also holds for the types above 67,
    // which go on to the block below.
    if (Mac > 64) rows[1].Mask = 0xE823B03F;
    if (Mac > 67) {
        rows[2].Passed = rows[11].Passed = 1;
        // Both low bits of offset 0x14 are now expected to be set, where the base table wants bit
        // 0 clear.
        rows[3].Mask = rows[3].ExpectedValue = 3;
        // An empty mask leaves no bit of offset 0x1C to compare.
        rows[4].Mask = rows[4].ExpectedValue = 0;
        bool no_flash = Mac == 69;
        if (Mac == 68) {
            VEK_FLASH_INFORMATION flash;
            // Zeroed first, so that if the query fails and leaves the structure alone, FlashId is
            // 0 and not 0xFFFF, and the row for offset 0x14 stays in the test.
            std::memset(&flash, 0, sizeof flash);
            (void)VekGetFlashInfoStructure(Handle, &flash);
            no_flash = flash.FlashId == 0xFFFF;
        }
        // Without flash, offset 0x14 drops out: its row becomes a copy of row 2, which was marked
        // passed a few lines up. The copy must therefore come after that mark.
        if (no_flash) rows[3] = rows[2];
    }
    return rows;
}

// The debug mask of the test pushed for as long as it runs, popped on every way out.
class TestTrace {
public:
    // The push hands back an index that the destructor needs for the matching pop. That is why the
    // class cannot be copied: a second object would pop the same entry again.
    TestTrace() { (void)VekDebugPrintCheckAndPushMask(kDebugTest, kDebugDetail, &index_, TRUE); }
    ~TestTrace() { (void)VekDebugPrintCheckAndPopMask(kDebugTest, index_); }
    TestTrace(const TestTrace &) = delete;
    TestTrace &operator=(const TestTrace &) = delete;

private:
    UINT32 index_ = 0;
};

zuvo_hw *SharedOf(TOSK_ADAPTER_NODE *Node) { return _VekBrelHw(ToskGetAdapterHandle(Node)); }

}  // namespace

// Makes up to three attempts. An attempt resets the PHY, checks the reset bits of the
// advertisement register, then writes a test value and reads it back. The first attempt to pass
// ends the test; otherwise the failure code of the last one is returned.
VEK_STATUS _ToskBrelTestPhyRegisters(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const VEK_MAC_TYPE mac = VekGetMacType(handle);
    // This extra reset happens once, ahead of the loop; the resets inside the attempts still
    // follow.
    if (mac == 50) {
        (void)VekResetAdapter(handle);
        (void)VekStopAdapter(handle);
        VekDelayMilliseconds(500);
    }
    VEK_STATUS status = _ToskMakeCode(TOSK_STATUS_PHY_REGISTER_TEST_FAILED);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Read again in each attempt, because the attempt before it ended its reset with a new PHY
        // detection.
        const zuvo_phy_type phy = SharedOf(Node)->phy.type;
        // The value written back after a passed test. It is fixed by the kind of reset, not taken
        // from what the register held: 0x01E0 after a full adapter reset, 0x0DE1 after a soft
        // reset.
        UINT16 restore = 0x01E0;
        if (phy == zuvo_phy_yrd || phy == zuvo_phy_yrd_2 || phy == zuvo_phy_yrd_3 || phy == zuvo_phy_xk) {
            VekMaskedDebugPrint(kDebugTest, "Soft reset the PHY\n");
            UINT16 control = 0;
            // Read first so that setting bit 15, the standard PHY reset bit, keeps the rest of the
            // control register.
            if (VekReadPhyRegister16(handle, kPhyControl, &control) == VEK_SUCCESS) {
                (void)VekWritePhyRegister16(handle, kPhyControl, static_cast<UINT16>(control | 0x8000));
            }
            restore = 0x0DE1;
        } else {
            VekMaskedDebugPrint(kDebugTest, "Perform full adapter RESET to reset PHY\n");
            (void)VekResetAdapter(handle);
            (void)VekStopAdapter(handle);
        }
        // The PHY gets a second to come out of reset, and detection runs again before its
        // registers are used.
        VekDelayMilliseconds(1000);
        (void)_VekBrelDetectPhy(handle);
        UINT16 advertisement = 0;
        const VEK_STATUS read = VekReadPhyRegister16(handle, kPhyAdvertisement, &advertisement);
        // For example, 0x0DE1 & 0x01E0 gives 0x01E0 and passes. A leftover test value gives 0x0C61
        // & 0x01E0 = 0x0060 and fails, so a PHY that was not really reset after an earlier attempt
        // is noticed.
        if (read != VEK_SUCCESS || (advertisement & kAdvertisementResetBits) != kAdvertisementResetBits) {
            VekMaskedDebugPrint(kDebugDetail, "PHY Reset Test FAILED - PHY reg %d read 0x%04x after reset\n",
                                kPhyAdvertisement, advertisement);
            // Set again because an earlier attempt may have left the write failure code here.
            status = _ToskMakeCode(TOSK_STATUS_PHY_REGISTER_TEST_FAILED);
            continue;
        }
        // Starts at 0, which is what the failure message shows when the write fails, since the
        // read-back is then skipped.
        UINT16 back = 0;
        const VEK_STATUS written = VekWritePhyRegister16(handle, kPhyAdvertisement, kAdvertisementTestValue);
        if (written == VEK_SUCCESS && VekReadPhyRegister16(handle, kPhyAdvertisement, &back) == VEK_SUCCESS &&
            back == kAdvertisementTestValue) {
            (void)VekWritePhyRegister16(handle, kPhyAdvertisement, restore);
            return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kDebugDetail, "PHY Read/Write Test FAILED - PHY reg %d wrote 0x%04x but read 0x%04x\n",
                            kPhyAdvertisement, kAdvertisementTestValue, back);
        status = _ToskMakeCode(TOSK_STATUS_PHY_WRITE_FAILED);
    }
    return status;
}

// The failing-register output is the first failing row's offset, 0xFFFFFFFF when every row passed.
VEK_STATUS _ToskM115TestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister, UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const VEK_MAC_TYPE mac = VekGetMacType(handle);
    // Built before the device reset below, so the flash query for MAC type 68 comes ahead of it.
    std::array<TOSK_REGISTER_MATRIX_ENTRY, kResetRows> rows = ResetValuesFor(handle, mac);
    VekMaskedDebugPrint(kDebugTest, "Entering Gigabit m115 register test rows = %d\n", kResetRows);
    // Lives until the function returns, so the messages of the PHY test at the end come under the
    // same debug mask.
    TestTrace trace;
    UINT32 ctrl = 0;
    (void)VekReadMacRegister32(handle, kCtrl, &ctrl);
    (void)VekWriteMacRegister32(handle, kCtrl, ctrl | kCtrlDeviceReset);
    // Gives the reset time to finish before the registers are compared with their reset values.
    VekDelayMilliseconds(100);
    // Stands in when the caller passes no stop flag, so the matrix test gets a valid pointer
    // either way.
    UINT32 local_stop = 0;
    VEK_STATUS status =
        _ToskGenericTestAdapterRegistersWithMatrix(Node, rows.data(), kResetRows, StopFlag != nullptr ? StopFlag : &local_stop);
    if (FailingRegister != nullptr) {
        *FailingRegister = 0xFFFFFFFF;
        if (status != VEK_SUCCESS) {
            // Relies on the matrix test marking the rows that pass. Rows marked beforehand as not
            // applicable are passed over here too. A failure at the fifth row, for example, yields
            // 0x1C.
            for (const TOSK_REGISTER_MATRIX_ENTRY &row : rows) {
                if (row.Passed == 0) {
                    *FailingRegister = row.Register;
                    break;
                }
            }
        }
    }
    if (status != VEK_SUCCESS) return status;
    (void)VekResetAdapter(handle);
    (void)VekStopAdapter(handle);
    // The status is success at this point, so the PHY result simply replaces it. If the PHY test
    // fails, the caller gets an error while the failing register still reads 0xFFFFFFFF.
    if (VekGetMediaType(handle) == VEK_MEDIA_TYPE_COPPER) status = _ToskBrelTestPhyRegisters(Node);
    return status;
}

// ---- the pattern register test of the controllers up to MAC type 59

namespace {

// A row of the pattern walk: the first register, the bits that must read back, the bits written, the registers.
struct PatternRow {
    UINT32 Offset, ReadMask, WriteMask, Count;
};

// MAC types 0 to 2.
constexpr PatternRow kM103Rows[] = {
    {0x00038, 0x0000FFFF, 0xFFFFFFFF, 1},   {0x02800, 0xFFFFF000, 0xFFFFFFFF, 1}, {0x02900, 0xFFFFF000, 0xFFFFFFFF, 1},
    {0x02804, 0xFFFFFFFF, 0xFFFFFFFF, 1},   {0x02904, 0xFFFFFFFF, 0xFFFFF000, 1}, {0x02808, 0x000FFF80, 0x000FFFFF, 1},
    {0x02908, 0x000FFF80, 0x000FFFFF, 1},   {0x02810, 0x0000FFFF, 0x0000FFFF, 1}, {0x02910, 0x0000FFFF, 0x0000FFFF, 1},
    {0x02818, 0x0000FFFF, 0x0000FFFF, 1},   {0x02918, 0x0000FFFF, 0x0000FFFF, 1}, {0x05200, 0xFFFFFFFF, 0xFFFFFFFF, 128},
    {0x02168, 0x0000FFF8, 0x00000FFF, 1},   {0x02160, 0x8000FFF8, 0x8000FFF8, 1}, {0x00170, 0x0000FFFF, 0x0000FFFF, 1},
    {0x00178, 0xC000FFFF, 0xC000FFFF, 1},   {0x00408, 0xFFFFFFC0, 0x0FFFFFFF, 1}, {0x0040C, 0xFFFFFFFF, 0x0FFFFFFF, 1},
    {0x00410, 0x3FFFFFFF, 0x3FFFFFFF, 1},   {0x03800, 0xFFFFF000, 0x0FFFFFFF, 1}, {0x03804, 0xFFFFFFFF, 0x0FFFFFFF, 1},
    {0x03808, 0x000FFF80, 0x000FFFFF, 1},   {0x03810, 0x0000FFFF, 0x0000FFFF, 1}, {0x03818, 0x0000FFFF, 0x0000FFFF, 1},
    {0x03820, 0x0000FFFF, 0x0000FFFF, 1},
};
static_assert(std::size(kM103Rows) == 25);

// The rows the later discrete controllers and the chipset-integrated ones share, in walk order, with each one's
// register count (0: the row is not in that matrix).
struct SharedRow {
    // Row.Count is the count for the discrete controllers; ChipsetCount replaces it for the
    // integrated ones. Offset 0x05200, for example, has 128 registers in one matrix and 32 in the
    // other.
    PatternRow Row;
    UINT32 ChipsetCount;
};
constexpr SharedRow kSharedRows[] = {
    {{0x00038, 0x0000FFFF, 0xFFFFFFFF, 1}, 0},   {{0x02820, 0x0000FFFF, 0xFFFFFFFF, 1}, 1},
    {{0x02800, 0xFFFFFFF0, 0xFFFFFFFF, 1}, 1},   {{0x02804, 0xFFFFFFFF, 0xFFFFFFFF, 1}, 1},
    {{0x02808, 0x000FFF80, 0x000FFFFF, 1}, 1},   {{0x02810, 0x0000FFFF, 0x0000FFFF, 1}, 1},
    {{0x02818, 0x0000FFFF, 0x0000FFFF, 1}, 1},   {{0x05200, 0xFFFFFFFF, 0xFFFFFFFF, 128}, 32},
    {{0x02168, 0x0000FFF8, 0x0000FFF8, 1}, 1},   {{0x02160, 0x8000FFF8, 0x8000FFF8, 1}, 1},
    {{0x00170, 0x0000FFFF, 0x0000FFFF, 1}, 1},   {{0x00178, 0xC000FFFF, 0xC000FFFF, 1}, 0},
    {{0x00410, 0x3FFFFFFF, 0x3FFFFFFF, 1}, 1},   {{0x03800, 0xFFFFFFF0, 0xFFFFFFFF, 1}, 1},
    {{0x03804, 0xFFFFFFFF, 0xFFFFFFFF, 1}, 1},   {{0x03808, 0x000FFF80, 0x000FFFFF, 1}, 1},
    {{0x03810, 0x0000FFFF, 0x0000FFFF, 1}, 1},   {{0x03818, 0x0000FFFF, 0x0000FFFF, 1}, 1},
    {{0x03820, 0x0000FFFF, 0x0000FFFF, 1}, 1},
};

// Works in two passes, because the array size must be a constant: the first counts the rows that
// belong to the matrix, the second copies them. Both must apply the same condition, or the copy
// would overrun the array or leave zeroed rows at its end.
template <bool Chipset> constexpr auto SharedMatrix() {
    constexpr size_t rows = [] {
        size_t n = 0;
        // For the discrete matrix all 19 rows count. For the chipset matrix the two rows with
        // count 0, offsets 0x00038 and 0x00178, fall out and 17 remain.
        for (const SharedRow &row : kSharedRows) n += !Chipset || row.ChipsetCount != 0 ? 1 : 0;
        return n;
    }();
    std::array<PatternRow, rows> matrix{};
    size_t n = 0;
    for (const SharedRow &row : kSharedRows) {
        if (Chipset && row.ChipsetCount == 0) continue;
        matrix[n] = row.Row;
        if (Chipset) matrix[n].Count = row.ChipsetCount;
        ++n;
    }
    return matrix;
}
constexpr auto kM109Rows = SharedMatrix<false>();  // MAC types 3 to 49, 58 and 59
constexpr auto kGrevoRows = SharedMatrix<true>();  // the chipset-integrated MAC types 50-52, 55-57
static_assert(kM109Rows.size() == 19 && kGrevoRows.size() == 17);
// These checks pin the walk order. Offset 0x05200 sits at index 7 here but at index 6 in the
// chipset matrix, which lacks the 0x00038 row in front of it.
static_assert(kM109Rows[7].Offset == 0x05200 && kM109Rows[7].Count == 128);
static_assert(kGrevoRows[6].Offset == 0x05200 && kGrevoRows[6].Count == 32 && kGrevoRows[0].Offset == 0x02820);

// The first row with an error, or none.
template <typename Rows> const PatternRow *Walk(TOSK_ADAPTER_NODE *Node, const Rows &Matrix, UINT32 *StopFlag) {
    // The walk stops at the first error and leaves the later rows untouched. The result points
    // into the matrix passed in, so that matrix must outlive it; the callers pass constants of
    // static lifetime.
    for (const PatternRow &row : Matrix) {
        if (_ToskPatternTest(Node, row.Offset, row.ReadMask, row.WriteMask, row.Count, StopFlag) != 0) return &row;
    }
    return nullptr;
}

}  // namespace

// MAC types 53 and 54 write no register: register 0 must answer with something other than 0 or all ones within
// three reads, a device that never does is dead.
VEK_STATUS _ToskBrelTestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister, UINT32 *StopFlag) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    (void)VekStopAdapter(handle);
    const VEK_MAC_TYPE mac = VekGetMacType(handle);
    UINT32 local_stop = 0;
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    const PatternRow *failed = nullptr;
    bool dead = false;
    if (mac == 53 || mac == 54) {
        // Presumed dead until a read gives a plausible value, which ends the loop early. The stop
        // flag plays no part in this branch.
        dead = true;
        for (int read = 0; read < 3 && dead; ++read) {
            UINT32 ctrl = 0;
            (void)VekReadMacRegister32(handle, kCtrl, &ctrl);
            VekMaskedDebugPrint(kDebugTest, "CTRL Reg read: 0x%08x\n", ctrl);
            // All ones is what a PCI read returns when no device answers. A read that leaves the
            // variable untouched counts as dead too, since it starts at 0.
            dead = ctrl == 0 || ctrl == 0xFFFFFFFF;
        }
    } else if (mac >= 50 && mac <= 57) {
        // Types 53 and 54 were taken by the branch above, so this range stands for 50 to 52 and 55
        // to 57.
        failed = Walk(Node, kGrevoRows, stop);
    } else if (mac <= 2) {
        failed = Walk(Node, kM103Rows, stop);
    } else {
        failed = Walk(Node, kM109Rows, stop);
    }
    // A dead device reports register 0, so 0 is a real failure here and 0xFFFFFFFF is the value
    // for no failing register.
    if (FailingRegister != nullptr) *FailingRegister = failed != nullptr ? failed->Offset : dead ? kCtrl : 0xFFFFFFFF;
    (void)VekResetAdapter(handle);
    (void)VekStopAdapter(handle);
    // The verdict waits until after the reset and stop, so the device goes through both whether
    // the walk passed or failed.
    if (failed != nullptr || dead) return _ToskMakeCode(TOSK_STATUS_REGISTER_TEST_FAILED);
    // MAC types 0 to 5 finish without the PHY test. If that test fails on a later type, the
    // failing register output stays at 0xFFFFFFFF.
    if (mac > 5 && VekGetMediaType(handle) == VEK_MEDIA_TYPE_COPPER) return _ToskBrelTestPhyRegisters(Node);
    return VEK_SUCCESS;
}

// ---- the interrupt test: every cause of the MAC type raised by software, then each as an MSI message

namespace {

// As used below, kIcr is read for the causes that are set, kIcs raises causes by software, kIms
// enables them as interrupts and kImc disables them.
constexpr VEK_REGISTER kIcr = 0x00C0, kIcs = 0x00C8, kIms = 0x00D0, kImc = 0x00D8, kGpie = 0x1514;
constexpr UINT32 kGpieEarlySiliconBit = 0x10;

// The causes each MAC type can raise, as bit masks of the cause register; a type not listed has kOtherCauses.
struct CauseSet {
    VEK_MAC_TYPE Mac;
    UINT32 Causes;
};
constexpr UINT32 kOtherCauses = 0x000196DF;  // bits 0-4, 6, 7, 9, 10, 12, 15, 16
constexpr CauseSet kCauseSets[] = {
    {0, 0x000000DF},  {2, 0x000000DF},  {4, 0x000000DF},  {5, 0x000000DF},  // bits 0-4, 6, 7
    {1, 0x000001FF},                                                        // bits 0-8
    {3, 0x000006DF},  {6, 0x000006DF},                                      // bits 0-4, 6, 7, 9, 10
    {30, 0x000782D7}, {31, 0x000782D7},                                     // bits 0-2, 4, 6, 7, 9, 15-18
    {50, 0x003F92FF}, {51, 0x003F92FF}, {52, 0x003F92FF},                   // bits 0-7, 9, 12, 15-21
    {60, 0x17F47EDF},                                                       // bits 0-4, 6, 7, 9-14, 18, 20-26, 28
    {62, 0x57D4FBFD},                                   // bits 0, 2-9, 11-15, 18, 20, 22-26, 28, 30
};
static_assert(std::size(kCauseSets) == 14);

// Usable at compile time, so the checks below can test it. A type without an entry, such as 65,
// runs through the whole list and gets the default set.
constexpr UINT32 CausesOf(VEK_MAC_TYPE Mac) {
    for (const CauseSet &set : kCauseSets) {
        if (set.Mac == Mac) return set.Causes;
    }
    return kOtherCauses;
}
static_assert(CausesOf(62) == 0x57D4FBFD && (CausesOf(62) & 0x2) == 0 && (CausesOf(62) & 0x40000000) != 0);
static_assert(CausesOf(65) == kOtherCauses);

}  // namespace

// Writes all 32 entries, so the caller need not clear the array. For MAC type 0 the mask 0xDF
// gives FALSE at index 5 and TRUE at indexes 6 and 7.
void _ToskBrelDetermineInterruptBits(VEK_MAC_TYPE MacType, BOOLEAN Bits[32]) {
    if (Bits == nullptr) return;
    const UINT32 causes = CausesOf(MacType);
    for (UINT32 bit = 0; bit < 32; ++bit) Bits[bit] = (causes >> bit & 1) != 0 ? TRUE : FALSE;
}

// Disables all causes first, waits for that to take effect, then reads the cause register to clear
// what was pending. In the other order a cause could still be signalled after the read. The value
// read is not needed.
void _ToskBrelClearInterruptMask(VEK_ADAPTER_HANDLE Handle) {
    (void)VekWriteMacRegister32(Handle, kImc, 0xFFFFFFFF);
    VekDelayMilliseconds(10);
    UINT32 pending = 0;
    (void)VekReadMacRegister32(Handle, kIcr, &pending);
}

// Raises the causes one at a time with all interrupts masked and polls the cause register, so this
// part needs no interrupt handler. The first cause that does not show up ends the test, and both
// outcomes leave the device masked.
BOOLEAN _ToskBrelTestInterruptOnAdapter(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return FALSE;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    BOOLEAN causes[32] = {};
    _ToskBrelDetermineInterruptBits(VekGetMacType(handle), causes);
    for (UINT32 bit = 0; bit < 32; ++bit) {
        if (causes[bit] == FALSE) continue;
        // Cleared before each cause, so that a bit left from the previous round cannot pass for
        // the new one.
        _ToskBrelClearInterruptMask(handle);
        (void)VekWriteMacRegister32(handle, kIcs, 1u << bit);
        VekDelayMilliseconds(10);
        UINT32 cause = 0;
        (void)VekReadMacRegister32(handle, kIcr, &cause);
        // Looks at the raised bit alone. With bit 6 raised, a reading of 0x41 passes although bit
        // 0 is set as well, while 0x01 fails.
        if ((cause & 1u << bit) == 0) {
            VekMaskedDebugPrint(kDebugDetail, "Interrupt cause %d not set: ICR 0x%08x\n", bit, cause);
            _ToskBrelClearInterruptMask(handle);
            return FALSE;
        }
        VekDelayMilliseconds(10);
    }
    _ToskBrelClearInterruptMask(handle);
    return TRUE;
}

// Checks that an interrupt gets through to the system: with everything masked and drained, it
// enables cause 0 alone, raises it by software and asks whether an interrupt was seen.
BOOLEAN _ToskBrelTestInterruptPropagation(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return FALSE;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    if (VekInitializeInterrupts(handle) != VEK_SUCCESS) return FALSE;
    UINT32 cause = 0;
    (void)VekWriteMacRegister32(handle, kImc, 0xFFFFFFFF);
    (void)VekReadMacRegister32(handle, kIcr, &cause);
    (void)VekWriteMacRegister32(handle, kIms, 1);
    (void)VekWriteMacRegister32(handle, kIcs, 1);
    // Leaves the system time to deliver the interrupt before the cause is read and masked again.
    VekDelayMilliseconds(10);
    (void)VekReadMacRegister32(handle, kIcr, &cause);
    _ToskBrelClearInterruptMask(handle);
    // Asked before the interrupts are uninitialized below, and turned into a plain TRUE or FALSE.
    const BOOLEAN occurred = VekHasInterruptOccurred(handle) != FALSE ? TRUE : FALSE;
    VekMaskedDebugPrint(kDebugTest, occurred != FALSE ? "Interrupt HAS been propagated to the system\n"
                                                      : "Interrupt has not been propagated to the system\n");
    (void)VekUninitializeInterrupts(handle);
    return occurred;
}

// Runs in two stages: the polled test of every cause, then, if it passed and MSI is available, the
// same causes as messages. The result is that of the last stage that ran.
VEK_STATUS _ToskBrelTestAdapterInterrupt(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    const VEK_MAC_TYPE mac = VekGetMacType(handle);
    _ToskBrelClearInterruptMask(handle);
    (void)VekResetAdapter(handle);
    // Comes after the reset, which could otherwise put the register back to its default. It
    // applies to revision 0 of the MAC types above 67 and clears bit 4 alone.
    if (mac > 67 && static_cast<VEK_ADAPTER_STRUCTURE *>(handle)->VendorInfo.Revision == 0) {
        UINT32 gpie = 0;
        (void)VekReadMacRegister32(handle, kGpie, &gpie);
        (void)VekWriteMacRegister32(handle, kGpie, gpie & ~kGpieEarlySiliconBit);
    }
    VEK_STATUS status = _ToskBrelTestInterruptOnAdapter(Node) != FALSE
                            ? VEK_SUCCESS
                            : _ToskMakeCode(TOSK_STATUS_INTERRUPT_TEST_FAILED);
    // These two types end with the polled test; the interrupt capabilities are not set up yet, so
    // there are none to free.
    if (mac == 53 || mac == 54) return status;
    ToskSetExtendedInterruptCapabilities(Node);
    // Must follow the capability setup, which could fill the field again. In PCI terms an offset
    // of 0 means no such capability, which leaves MSI for the test below.
    Node->InterruptInfo.MsixCapabilityOffset = 0;
    // Without a message page the MSI stage is skipped and the success of the polled test stands.
    if (status == VEK_SUCCESS && Node->InterruptInfo.MsiMessagePage != nullptr) {
        BOOLEAN causes[32] = {};
        _ToskBrelDetermineInterruptBits(mac, causes);
        status = _ToskGenericTestMsiInterrupts(Node, kIcr, kIcs, kImc, kIms, causes);
    }
    // Matches the setup above and runs even when the MSI stage was skipped or failed.
    _ToskFreeExtendedInterruptCapabilities(Node);
    (void)VekStopAdapter(handle);
    return status;
}
