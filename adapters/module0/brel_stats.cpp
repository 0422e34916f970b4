// Module 0's hardware statistics, part number, overheating answers of the M144 generation, the manufacturing
// (ULT) data word and the host-interface commands of the diagnostics back end.
#include <cstddef>
#include <cstring>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "zuvo_osdep.h"

namespace {

// Collects what module 0 reports about the adapter. The statistics call walks a constant table of
// counter rows, adds each register that the MAC type has to running totals in the interface
// record, and copies those totals out. The registers clear when read, so the totals live in that
// record and a counter must not be read twice in one pass. The other calls stand apart from it:
// they fetch the part number, the thermal state under the hardware semaphore, the manufacturing
// word cut into bit fields, and send checksummed commands to the host interface.
VEK_MAC_TYPE MacType(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType & 0xFFFF; }

// ---- The statistics read list -----------------------------------------------------------------------------
// Which MAC type codes read a counter.
enum class StatTypes : UINT8 {
    All,
    Above2,          // types above 2
    Above2Not68_69,  // types above 2 except the m141 generation
    From60,          // types 60 and above
    From3To59,       // types 3 to 59
    From7To59,       // types 7 to 59
};

// Decides from the masked MAC type alone whether a row is read. Type 68, for example, skips tncrs
// (Above2Not68_69) but still reads tsctc (Above2).
bool Reads(StatTypes When, VEK_MAC_TYPE T) {
    switch (When) {
    case StatTypes::All: return true;
    case StatTypes::Above2: return T > 2;
    case StatTypes::Above2Not68_69: return T > 2 && T != 68 && T != 69;
    case StatTypes::From60: return T >= 60;
    case StatTypes::From3To59: return T >= 3 && T <= 59;
    case StatTypes::From7To59: return T > 6 && T <= 59;
    }
    // Reached only by a value outside the enumeration, which then reads nothing.
    return false;
}

// Marks a row without a high half, so a register at offset 0 could not serve as one.
constexpr UINT32 kNone = 0;
// Zero is a valid offset, that of a structure's first member, so the marker for "no second field"
// sits at the far end of the range.
constexpr UINT16 kNoField = 0xFFFF;

// One clear-on-read counter: its register, the register of its high half for a 64-bit pair (read after the
// low one), the field it is added to and, where one register stands for two names, the second field.
struct StatRow {
    UINT32 Low;
    UINT32 High;
    // A byte offset from offsetof, not an index; Counter turns it back into a reference.
    UINT16 Field;
    // Rows that share a register need ranges that do not overlap, or the second read would find it
    // cleared. 0x403C is htdpmc from type 60 and cexterr for types 3 to 59, so one adapter matches
    // only one of the two rows.
    StatTypes When;
    UINT16 Also;          // a second field receiving the same read
    // Consulted only after When has let the row through and Also names a field.
    StatTypes AlsoWhen;
};

// The third argument is pasted behind StatTypes::, so rows give the bare enumerator name. The
// second field is filled with kNoField, which leaves AlsoWhen without effect.
#define STAT(reg, field, when) {reg, kNone, offsetof(zuvo_hw_stats, field), StatTypes::when, kNoField, StatTypes::All}
#define STAT64(low, high, field, when) {low, high, offsetof(zuvo_hw_stats, field), StatTypes::when, kNoField, StatTypes::All}

// The order in which the counters are read. 0x40FC is one counter that the newer types also call cbrmpc: it
// is read once (a second read would see it cleared) and counted under both names there.
constexpr StatRow kStatRows[] = {
    STAT(0x4080, gptc, All), STAT(0x4018, ecol, All), STAT(0x401C, mcc, All), STAT(0x4020, latecol, All),
    STAT(0x4028, colc, All), STAT(0x4030, dc, All), STAT(0x40D8, ptc64, All), STAT(0x40DC, ptc127, All),
    STAT(0x40E0, ptc255, All), STAT(0x40E4, ptc511, All), STAT(0x40E8, ptc1023, All), STAT(0x40EC, ptc1522, All),
    STAT(0x40F0, mptc, All), STAT(0x40F4, bptc, All), STAT(0x404C, xontxc, All), STAT(0x4054, xofftxc, All),
    STAT64(0x40C8, 0x40CC, tot, All), STAT64(0x4090, 0x4094, gotc, All),
    STAT(0x4034, tncrs, Above2Not68_69), STAT(0x40F8, tsctc, Above2),
    {0x40FC, kNone, offsetof(zuvo_hw_stats, tsctfc), StatTypes::Above2, offsetof(zuvo_hw_stats, cbrmpc),
     StatTypes::From60},
    STAT(0x4074, gprc, All), STAT(0x4008, symerrs, All), STAT(0x4038, sec, All), STAT(0x4010, mpc, All),
    STAT(0x4014, scc, All), STAT(0x4040, rlec, All), STAT(0x4048, xonrxc, All), STAT(0x4050, xoffrxc, All),
    STAT(0x4058, fcruc, All), STAT(0x405C, prc64, All), STAT(0x4060, prc127, All), STAT(0x4064, prc255, All),
    STAT(0x4068, prc511, All), STAT(0x406C, prc1023, All), STAT(0x4070, prc1522, All), STAT(0x4078, bprc, All),
    STAT(0x407C, mprc, All), STAT(0x40A0, rnbc, All), STAT(0x40A4, ruc, All), STAT(0x40A8, rfc, All),
    STAT(0x40AC, roc, All), STAT(0x40B0, rjc, All), STAT64(0x4088, 0x408C, gorc, All),
    STAT64(0x40C0, 0x40C4, tor, All),
    STAT(0x400C, rxerrc, Above2),
    STAT(0x402C, cbtmpc, From60), STAT(0x403C, htdpmc, From60), STAT(0x4044, cbrdpc, From60),
    STAT(0x4104, rpthc, From60), STAT(0x4108, dbgc1, From60), STAT(0x410C, dbgc2, From60),
    STAT(0x4110, dbgc3, From60), STAT(0x411C, dbgc4, From60), STAT(0x4118, hgptc, From60),
    STAT(0x4124, htcbdpc, From60), STAT64(0x4128, 0x412C, hgorc, From60), STAT64(0x4130, 0x4134, hgotc, From60),
    STAT(0x4138, lenerrs, From60), STAT(0x40B4, mgprc, From60), STAT(0x40B8, mgpdc, From60),
    STAT(0x40BC, mgptc, From60),
    STAT(0x403C, cexterr, From3To59), STAT(0x40B4, mgprc, From7To59), STAT(0x40B8, mgpdc, From7To59),
    STAT(0x40BC, mgptc, From7To59),
};

#undef STAT
#undef STAT64

// The offset must be that of a UINT64 member, because nothing here checks it. A table row for a
// narrower field would overwrite its neighbour.
UINT64 &Counter(zuvo_hw_stats &Stats, UINT16 Field) {
    return *reinterpret_cast<UINT64 *>(reinterpret_cast<UINT8 *>(&Stats) + Field);
}

// ---- Overheating ----------------------------------------------------------------------------------------------
constexpr UINT32 kThermalStatus = 0x8110;
constexpr UINT32 kThermalLow = 0x8104, kThermalMid = 0x8108, kThermalHigh = 0x810C;
// Bits 13, 21 and 29 of the status register, the same three that the mitigation query tests one at
// a time against the high, middle and low thresholds.
constexpr UINT32 kOverheatedBits = 0x20202000;
constexpr UINT32 kPowerDown = 0x1, kLinkThrottle = 0x2;
// The same bit position applies to each of the three threshold registers.
constexpr UINT32 kThresholdInterrupt = 1u << 24;

// ---- Manufacturing data ---------------------------------------------------------------------------------------
constexpr UINT32 kUltLow = 0x5B7C, kUltHigh = 0x5B80;
// Both ends are inclusive and apply to the 4-bit year after Slice has decoded it.
constexpr UINT32 kUltValidYearFirst = 6, kUltValidYearLast = 12;

// Shifts the field down to bit 0, masks it and hands it to _VekBitSwap with its width. For Low 2
// and Width 4 the mask is 0xF, which leaves raw bits 2 to 5. Width must not exceed 32, since the
// result is cut to 32 bits.
UINT32 Slice(UINT64 Raw, UINT32 Low, UINT32 Width) {
    return _VekBitSwap(static_cast<UINT32>((Raw >> Low) & ((1ull << Width) - 1)), Width);
}

// A 7-bit location: bit 6 is its sign.
void SplitLocation(UINT32 Value, UINT8 *Out, BOOLEAN *Negative) {
    *Negative = (Value & 0x40) ? TRUE : FALSE;
    *Out = static_cast<UINT8>(Value & 0x3F);
}

constexpr UINT32 kPartNumberNa = 4;  // "N/A" and its terminator

}  // namespace

// Updates the totals first and looks at the caller's buffer last. A call with a null or short
// buffer therefore still adds the cleared counts to HwStats, and a later call with a proper buffer
// returns them.
VEK_STATUS _VekBrelGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 BufferSize) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The ring layer's own counts first, through its table members once it has set them.
    if (Handle->NdiFunctions.VekFuncUpdateTxRxStatistics != nullptr)
        (void)Handle->NdiFunctions.VekFuncUpdateTxRxStatistics(Handle, TRUE, TRUE);
    if (Handle->NdiFunctions.VekFuncGetHwStatFailures != nullptr)
        (void)Handle->NdiFunctions.VekFuncGetHwStatFailures(Handle);

    zuvo_hw_stats &stats = _VekBrelInterface(Handle)->HwStats;
    const VEK_MAC_TYPE type = MacType(Handle);
    for (const StatRow &row : kStatRows) {
        if (!Reads(row.When, type)) continue;
        // Both halves start at zero for every row, so a row without a high register contributes
        // its low half alone.
        UINT32 low = 0, high = 0;
        (void)VekReadMacRegister32(Handle, row.Low, &low);
        if (row.High != kNone) (void)VekReadMacRegister32(Handle, row.High, &high);
        // The high half is widened before the shift. With high 1 and low 5 the value added is
        // 0x100000005.
        const UINT64 value = static_cast<UINT64>(high) << 32 | low;
        Counter(stats, row.Field) += value;
        // Reuses the value already read. For 0x40FC a type 60 adapter counts it in tsctfc and
        // cbrmpc, while a type 10 adapter counts it in tsctfc only.
        if (row.Also != kNoField && Reads(row.AlsoWhen, type)) Counter(stats, row.Also) += value;
    }

    if (Buffer == nullptr) return 1;
    if (BufferSize < sizeof stats) return VEK_NOT_ENOUGH_SPACE;
    std::memcpy(Buffer, &stats, sizeof stats);
    return VEK_SUCCESS;
}

// The part number text. The m141 generation without flash has none: "N/A", when the buffer holds it. A text
// longer than the buffer gives the size it needs.
VEK_STATUS _VekBrelReadPartNumberString(VEK_ADAPTER_HANDLE Handle, CHAR *Buffer, UINT32 *Size) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Size == nullptr) return 1;
    const VEK_MAC_TYPE type = MacType(Handle);
    const VEK_FLASH_MODE mode = VekGetFlashProgrammingMode(Handle);
    // BREL_MAC_M142 gets "N/A" whatever its flash mode, while BREL_MAC_M141 gets it only when no
    // flash was detected.
    if ((type == BREL_MAC_M141 && mode == VEK_NO_FLASH_DETECTED) || type == BREL_MAC_M142) {
        // A null buffer is treated as one that is too small, so a caller can ask for the size this
        // way.
        if (Buffer == nullptr || *Size < kPartNumberNa) {
            *Size = kPartNumberNa;
            return VEK_NOT_ENOUGH_SPACE;
        }
        std::memcpy(Buffer, "N/A", kPartNumberNa);
        return VEK_SUCCESS;
    }
    zuvo_hw *hw = _VekBrelHw(Handle);
    switch (zuvo_read_pba_string(hw, reinterpret_cast<u8 *>(Buffer), *Size)) {
    case ZUVO_STATUS_SUCCESS: return VEK_SUCCESS;
    case ZUVO_STATUS_NOT_IMPLEMENTED: return VEK_NOT_IMPLEMENTED;
    // The shared code answers a buffer too small with -17 for the string form and +17 for the numeric one.
    case ZUVO_STATUS_NO_SPACE:
    case -ZUVO_STATUS_NO_SPACE: {
        // If the length query fails as well, the caller is told 11.
        u32 needed = 0;
        *Size = zuvo_read_pba_length(hw, &needed) == ZUVO_STATUS_SUCCESS ? needed : 11;
        return VEK_NOT_ENOUGH_SPACE;
    }
    default: return VEK_FAILED_TO_READ_EEPROM;
    }
}

// Answers yes when at least one of the three threshold bits is set. Overheated is written only on
// success; when the semaphore cannot be had it keeps the caller's value.
VEK_STATUS _VekM144CheckOverheating(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Overheated) {
    zuvo_hw *hw = _VekBrelHw(Handle);
    // The null test has to come first, because the semaphore call uses hw. From here on the
    // semaphore is held and must be given back before returning.
    if (hw == nullptr || zuvo_get_hw_semaphore_generic(hw) != ZUVO_STATUS_SUCCESS) return VEK_RESOURCE_IS_UNAVAILABLE;
    UINT32 status = 0;
    (void)VekReadMacRegister32(Handle, kThermalStatus, &status);
    *Overheated = (status & kOverheatedBits) ? TRUE : FALSE;
    zuvo_put_hw_semaphore_generic(hw);
    return VEK_SUCCESS;
}

// Reports the strongest action in force: power down before link throttling, and both before a mere
// interrupt. Media other than copper is answered before the semaphore is taken, so that return has
// nothing to release.
VEK_STATUS _VekM144GetOverheatingMitigation(VEK_ADAPTER_HANDLE Handle, VEK_OVH_MITIGATION_TYPES *Mitigation) {
    zuvo_hw *hw = _VekBrelHw(Handle);
    if (hw != nullptr && hw->phy.media_type != zuvo_media_type_copper) {
        *Mitigation = VEK_OVH_NOT_SUPPORTED;
        return VEK_SUCCESS;
    }
    if (hw == nullptr || zuvo_get_hw_semaphore_generic(hw) != ZUVO_STATUS_SUCCESS) return VEK_RESOURCE_IS_UNAVAILABLE;
    UINT32 status = 0;
    (void)VekReadMacRegister32(Handle, kThermalStatus, &status);
    if (status & kPowerDown) {
        *Mitigation = VEK_OVH_ADAPTER_POWER_DOWN;
    } else if (status & kLinkThrottle) {
        *Mitigation = VEK_OVH_LINK_TROTTLINK;
    } else {
        UINT32 low = 0, mid = 0, high = 0;
        (void)VekReadMacRegister32(Handle, kThermalLow, &low);
        (void)VekReadMacRegister32(Handle, kThermalMid, &mid);
        (void)VekReadMacRegister32(Handle, kThermalHigh, &high);
        // A threshold counts only if its own register has the interrupt enabled and its own status
        // bit is set. Status 0x2000 (bit 13) with bit 24 set in the high register gives a host
        // interrupt; with bit 24 set only in the middle register it gives no action.
        const bool interrupt = ((high & kThresholdInterrupt) && (status & (1u << 13))) ||
                               ((mid & kThresholdInterrupt) && (status & (1u << 21))) ||
                               ((low & kThresholdInterrupt) && (status & (1u << 29)));
        *Mitigation = interrupt ? VEK_OVH_HOST_INTERRUPT : VEK_OVH_NO_ACTION;
    }
    // All the branches above meet here, so the semaphore is released once whichever action was
    // found.
    zuvo_put_hw_semaphore_generic(hw);
    return VEK_SUCCESS;
}

// Joins two registers into one 64-bit word and cuts it into adjoining fields of 2, 4, 6, 10, 14,
// 7, 7 and 1 bits, which end at bit 50. Types below 60 are refused before Data is touched.
VEK_STATUS _VekBrelGetUltData(VEK_ADAPTER_HANDLE Handle, VEK_ULT_DATA *Data) {
    if (MacType(Handle) < 60) return VEK_NOT_IMPLEMENTED;
    UINT32 low = 0, high = 0;
    (void)VekReadMacRegister32(Handle, kUltLow, &low);
    (void)VekReadMacRegister32(Handle, kUltHigh, &high);
    const UINT64 raw = static_cast<UINT64>(high) << 32 | low;
    Data->Raw = raw;
    // A zero word stops here with only Raw written, so callers must go by the status before using
    // Ult or Valid.
    if (raw == 0) return VEK_NOT_IMPLEMENTED;
    Data->Ult.Fab = static_cast<UINT8>(Slice(raw, 0, 2));
    Data->Ult.Year = static_cast<UINT8>(Slice(raw, 2, 4));
    Data->Ult.WorkWeek = static_cast<UINT8>(Slice(raw, 6, 6));
    Data->Ult.WaferLot = static_cast<UINT16>(Slice(raw, 12, 10));
    // The 14 bits are decoded as one unit and split afterwards: a decoded 0x123 gives lot number
    // 0x12 and run 3.
    const UINT32 lot = Slice(raw, 22, 14);
    Data->Ult.LotNumber = lot >> 4;
    Data->Ult.LotRun = static_cast<UINT8>(lot & 0xF);
    SplitLocation(Slice(raw, 36, 7), &Data->Ult.XLocation, &Data->Ult.XLocationNegative);
    SplitLocation(Slice(raw, 43, 7), &Data->Ult.YLocation, &Data->Ult.YLocationNegative);
    Data->Ult.Parity = static_cast<UINT8>((raw >> 50) & 1);
    // The fields are already filled in when the year fails this test; only Valid and the status
    // tell the caller not to rely on them.
    const bool valid = Data->Ult.Year >= kUltValidYearFirst && Data->Ult.Year <= kUltValidYearLast;
    Data->Valid = valid ? TRUE : FALSE;
    return valid ? VEK_SUCCESS : VEK_NOT_IMPLEMENTED;
}

// Sends a command that consists of a header without data. Only the low 8 bits of Command are used,
// and every kind of failure comes back as the same status.
VEK_STATUS _VekBrelHostInterfaceCommand(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Command) {
    zuvo_hw *hw = _VekBrelHw(Adapter);
    if (!hw->mac.arc_subsystem_valid) return VEK_HOST_INTERFACE_COMMAND_FAILURE;
    // Zeroing matters twice: command_length stays 0, and the checksum field is 0 while the
    // checksum is computed.
    zuvo_host_command_info info{};
    info.command_header.command_id = static_cast<UINT8>(Command);
    // With command_length 0 the checksum covers 4 bytes. It must be computed after command_id is
    // set.
    info.command_header.checksum = _VekBrelUpdateHostInterfaceChecksum(
        reinterpret_cast<UINT8 *>(&info), static_cast<UINT16>(info.command_header.command_length + 4));
    if (zuvo_host_interface_command(hw, reinterpret_cast<u8 *>(&info), sizeof info) != ZUVO_STATUS_SUCCESS)
        return VEK_HOST_INTERFACE_COMMAND_FAILURE;
    return VEK_SUCCESS;
}

// The second command goes out only if the first one succeeded. Failures are not reported to the
// caller.
void _VekBrelHostInterfaceClockOff(VEK_ADAPTER_STRUCTURE *Adapter) {
    if (_VekBrelHostInterfaceCommand(Adapter, BREL_HI_COMMAND_CLOCK_OFF_FIRST) == VEK_SUCCESS)
        (void)_VekBrelHostInterfaceCommand(Adapter, BREL_HI_COMMAND_CLOCK_OFF);
}
