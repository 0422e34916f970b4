// Adapter module 4: the external PHY through the controller's MDIO command register (indexed 0x2084, always window
// 0), its identification from the EEPROM's software section, and the PHY firmware bring-up per PHY type.
#include <initializer_list>

#include "heln.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

// Frame kinds in bits 31-28 of the MDIO command word.
constexpr UINT32 kC45Address = 0x0, kC45Write = 0x1, kC45Read = 0x3, kC22Write = 0x5, kC22Read = 0x6;
// In the layout of the standard management frame, bits 17 and 16 are the turnaround field, which a
// write sends as binary 10.
constexpr UINT32 kFixedBit = 0x20000;  // bit 17
// Polled with a pause of one microsecond, so a frame is given up after about 1 ms plus the time of
// the register reads.
constexpr UINT32 kCompletionPolls = 1000;
// Clause-22 frames get this fixed wait instead of a completion poll, which also paces the loop in
// _VekHelnReset1gbPhy.
constexpr UINT32 kClause22FrameMs = 3;
constexpr UINT32 kFirmwareReadyStatus = 48;

constexpr UINT32 kAddressField = 0x1F;  // bits 27-23
constexpr UINT32 kLowField = 0xFFFF;     // bits 15-0
constexpr UINT32 kClause22Registers = 0x1F;  // a clause-22 register number has five bits

// Page is not masked: its bits from 5 upward land in the address field, which is how page 35 (port
// 1, device 3) reaches the port's own PHY address. With address 0, a clause-45 read of page 35 is
// 0x30000000 | 0x8C0000 | 0x20000 = 0x308E0000. Callers run FrameFits first, since an oversized
// number would spill into its neighbour.
UINT32 Frame(UINT32 Kind, UINT32 Address, UINT32 Page, UINT32 Low16) {
    return Kind << 28 | Address << 23 | Page << 18 | kFixedBit | (Low16 & kLowField);
}

// Whether every number of a frame stays in its own field: a PHY address past 31, or a page whose upper part
// (ORed into the address field) reaches past it, would carry into the frame kind and turn a read into a write
// (a corrupt EEPROM's address byte, a caller's page); a register past the field would reach another register.
// The address comes from the EEPROM, so its fault is the image's; the others are the caller's.
VEK_STATUS FrameFits(UINT32 Address, UINT32 Page, UINT32 Register, UINT32 RegisterField) {
    if (Address > kAddressField) {
        VekMaskedDebugPrint(0x180, "PHY address %u from the EEPROM does not fit a frame.\n", Address);
        return VEK_EEPROM_IMAGE_IS_BAD;
    }
    // Pages up to 1023 pass, as 1023 >> 5 is 31, while 1024 gives 32. RegisterField is 0xFFFF for
    // clause 45 and 0x1F for clause 22.
    if ((Page >> 5) > kAddressField || Register > RegisterField) {
        VekMaskedDebugPrint(0x180, "PHY page %u register 0x%X do not fit a frame.\n", Page, Register);
        return VEK_INVALID_PARAMETER;
    }
    return VEK_SUCCESS;
}

// One write of a PHY script: (device, register, value); a device marked `Port` is the port's own (lan_id × 32 +).
struct ScriptWrite {
    UINT32 Device;
    bool Port;
    UINT32 Register;
    UINT16 Value;
};

// Port 2 with device 1 gives page 65 when Port is set, and plain 1 when it is not.
UINT32 PortPage(VEK_ADAPTER_HANDLE Handle, const ScriptWrite &Write) {
    return Write.Port ? _VekHelnHw(Handle)->lan_id * 32u + Write.Device : Write.Device;
}

// Writes the rows in order and stops at the first failure. The rows before it stay in effect, so
// the caller has to treat the PHY as partly configured.
template <size_t N>
VEK_STATUS RunScript(VEK_ADAPTER_HANDLE Handle, const ScriptWrite (&Script)[N]) {
    for (const ScriptWrite &write : Script) {
        const VEK_STATUS status = VekWritePhyRegister16Ex(Handle, PortPage(Handle, write), write.Register, write.Value);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

// The 10 Gb firmware start; `Fibre` (PHY types 4 and 8) picks the first of the two values where they differ.
VEK_STATUS Run10gbScript(VEK_ADAPTER_HANDLE Handle, bool Fibre) {
    // The order is part of the script: 0xC300 is set to 0 near the start, the other values go in,
    // and 0xC300 is set to 2 at the end.
    const ScriptWrite script[] = {
        {1, true, 0, 0x8000},
        {1, true, 0xC300, 0},
        {1, true, 0xC316, 10},
        {1, true, 0xC318, 0x52},
        {1, true, 0xC302, static_cast<UINT16>(Fibre ? 12 : 4)},
        {1, true, 0xC319, static_cast<UINT16>(Fibre ? 8 : 0x38)},
        {3, true, 0x27, static_cast<UINT16>(Fibre ? 1 : 0x13)},
        {1, true, 0xC31A, 0x98},
        {3, true, 0x26, 0xE00},
        {1, true, 0xD006, 7},
        {1, true, 0xD007, 10},
        {1, true, 0xD008, 9},
        {3, true, 0x28, 0xA528},
        {1, true, 0xC300, 2},
    };
    return RunScript(Handle, script);
}

// Loopback changes a single value, 0xE03 for 0xE00 in register (3, 0x26). It comes from
// phy.autoneg_advertised, which _VekHelnSetLoopbackMode sets before the reset. Unlike the script
// above, this one goes on after 0xC300 is set to 2 and gives 0xD006 to 0xD008 new values.
VEK_STATUS RunKrScript(VEK_ADAPTER_HANDLE Handle, bool Loopback) {
    const ScriptWrite script[] = {
        {1, true, 0, 0x8000},
        {1, true, 0xC300, 0},
        {1, true, 0xC302, 12},
        {1, true, 0xC316, 10},
        {1, true, 0xC318, 0x52},
        {1, true, 0xC31A, 0x80},
        {3, true, 0x26, static_cast<UINT16>(Loopback ? 0xE03 : 0xE00)},
        {1, true, 0xC319, 0x10},
        {3, true, 0x27, 0x13},
        {1, true, 0xD006, 7},
        {1, true, 0xD007, 10},
        {1, true, 0xD008, 9},
        {3, true, 0x28, 0xA528},
        {3, true, 0x22, 0x406D},
        {3, true, 0x23, 0x20},
        {1, true, 0xC300, 2},
        {1, true, 0xD006, 0xB},
        {1, true, 0xD007, 3},
        {1, true, 0xD008, 4},
    };
    return RunScript(Handle, script);
}

// After the firmware status: the same registers on every port (devices 1 and 3 without the port offset).
constexpr ScriptWrite kAfterFirmware[] = {
    {1, false, 0xD003, 0}, {1, false, 0xF00D, 0xFE}, {1, false, 0xF00E, 0x32}, {1, false, 0xF00F, 2},
    {1, false, 0xC314, 0x63},
};

// Waits for the PHY firmware's status word (3, 0xD7FD) to reach 48.
VEK_STATUS WaitForFirmwareStatus(VEK_ADAPTER_HANDLE Handle) {
    UINT16 value = 0;
    VEK_STATUS status = VekReadPhyRegister16Ex(Handle, 3, 0xD7FD, &value);
    if (status != VEK_SUCCESS) return status;
    // A status of 0 is answered with two writes that differ just in bit 7, and then a fresh read.
    if (value == 0) {
        if ((status = VekWritePhyRegister16Ex(Handle, 3, 0xE854, 0xC0)) != VEK_SUCCESS) return status;
        if ((status = VekWritePhyRegister16Ex(Handle, 3, 0xE854, 0x40)) != VEK_SUCCESS) return status;
        if ((status = VekReadPhyRegister16Ex(Handle, 3, 0xD7FD, &value)) != VEK_SUCCESS) return status;
    }
    // At most 600 waits of 10 ms, about 6 seconds. A status of 48 or more on entry passes without
    // a wait.
    for (UINT32 wait = 0; value < kFirmwareReadyStatus; ++wait) {
        if (wait == 600) return VEK_ADAPTER_INITIALIZATION_FAILED;
        VekDelayMilliseconds(10);
        if ((status = VekReadPhyRegister16Ex(Handle, 3, 0xD7FD, &value)) != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

// A read and a write of a 1 Gb PHY register, each write between two reads of the same register.
VEK_STATUS Read22(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT16 *Value) {
    // The page is required by the call but has no effect once phy.clause22 is set, because
    // clause-22 frames carry no page.
    return VekReadPhyRegister16Ex(Handle, 1, Register, Value);
}
VEK_STATUS Write22(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT16 Value) {
    return VekWritePhyRegister16Ex(Handle, 1, Register, Value);
}
// And names the bits to keep and Or the bits to set, so an And of 0 replaces the whole register.
// The value of the closing read is dropped, but its failure is returned.
VEK_STATUS ReadModifyWrite22(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT16 And, UINT16 Or) {
    UINT16 value = 0;
    VEK_STATUS status = Read22(Handle, Register, &value);
    if (status == VEK_SUCCESS) status = Write22(Handle, Register, static_cast<UINT16>((value & And) | Or));
    if (status == VEK_SUCCESS) status = Read22(Handle, Register, &value);
    return status;
}

// By heln_eep_phy_type.
constexpr HELN_PHY_TYPE_ROW kPhyTypes[] = {
    {FALSE, FALSE, VEK_MEDIA_TYPE_NONE, FALSE},             // none
    {FALSE, FALSE, VEK_MEDIA_TYPE_INTERNAL_SERDES, TRUE},   // cx4
    {TRUE, FALSE, VEK_MEDIA_TYPE_NONE, FALSE},              // 1g
    {FALSE, FALSE, VEK_MEDIA_TYPE_NONE, FALSE},             // oblu
    {FALSE, TRUE, VEK_MEDIA_TYPE_FIBER, TRUE},              // bemlo
    {TRUE, FALSE, VEK_MEDIA_TYPE_NONE, TRUE},               // kesh_1g
    {FALSE, FALSE, VEK_MEDIA_TYPE_NONE, TRUE},              // kesh_10g
    {FALSE, FALSE, VEK_MEDIA_TYPE_NONE, TRUE},              // fenrow
    {FALSE, TRUE, VEK_MEDIA_TYPE_FIBER, TRUE},              // sfp_d
    {FALSE, TRUE, VEK_MEDIA_TYPE_NONE, TRUE},               // spirn_key_kr
    {FALSE, TRUE, VEK_MEDIA_TYPE_NONE, FALSE},              // unknown, and every stored type above it
};
// Stops the build when the enumeration grows without a new row; otherwise _VekHelnPhyTypeRow could
// index past the end of the table.
static_assert(sizeof kPhyTypes / sizeof kPhyTypes[0] == heln_phy_unknown + 1);

}  // namespace

// A number above heln_phy_unknown shares its row, so a stored type of 200 still gives a valid
// reference. The table is static, so the reference stays good.
const HELN_PHY_TYPE_ROW &_VekHelnPhyTypeRow(UINT32 Type) {
    return kPhyTypes[Type > heln_phy_unknown ? heln_phy_unknown : Type];
}

// ---- MDIO frames ----------------------------------------------------------------------------------------------

VEK_STATUS _VekHelnCheckPhyInterruptStatus(VEK_ADAPTER_HANDLE Handle) {
    UINT32 value = 0;
    for (UINT32 poll = 0; poll < kCompletionPolls; ++poll) {
        VekReadIndexedMacRegister32(Handle, HELN_MDIO_STATUS, &value);
        if ((value & 1) != 0) {
            // Writing 1 acknowledges the completion. If the bit stayed set, the poll for the next
            // frame would end before that frame was done.
            VekWriteIndexedMacRegister32(Handle, HELN_MDIO_STATUS, 1);
            return VEK_SUCCESS;
        }
        VekDelayMicroseconds(1);
    }
    VekMaskedDebugPrint(0x180, "PHY Not Responding, interrupt Status = 0x%X.\n", value);
    return VEK_TIMEOUT_ERROR;
}

// A clause-45 write takes two frames: the first gives the PHY the register number, the second
// carries the data. The first must complete before the second goes out, because both use the same
// command register; if it fails, the data is not sent.
VEK_STATUS _VekHelnWritePhyRegisterClause45(VEK_ADAPTER_HANDLE Handle, UINT32 Page, UINT32 Register, UINT16 Data) {
    const UINT32 address = _VekHelnHw(Handle)->phy.addr;
    const VEK_STATUS fits = FrameFits(address, Page, Register, kLowField);
    if (fits != VEK_SUCCESS) return fits;
    VekWriteIndexedMacRegister32(Handle, HELN_MDIO_COMMAND, Frame(kC45Address, address, Page, Register));
    VEK_STATUS status = _VekHelnCheckPhyInterruptStatus(Handle);
    if (status != VEK_SUCCESS) return status;
    VekWriteIndexedMacRegister32(Handle, HELN_MDIO_COMMAND, Frame(kC45Write, address, Page, Data));
    return _VekHelnCheckPhyInterruptStatus(Handle);
}

VEK_STATUS _VekHelnReadPhyRegisterClause45(VEK_ADAPTER_HANDLE Handle, UINT32 Page, UINT32 Register, UINT16 *Value) {
    const UINT32 address = _VekHelnHw(Handle)->phy.addr;
    const VEK_STATUS fits = FrameFits(address, Page, Register, kLowField);
    if (fits != VEK_SUCCESS) return fits;
    VekWriteIndexedMacRegister32(Handle, HELN_MDIO_COMMAND, Frame(kC45Address, address, Page, Register));
    VEK_STATUS status = _VekHelnCheckPhyInterruptStatus(Handle);
    if (status != VEK_SUCCESS) return status;
    // The low half goes out empty; after completion the PHY's answer stands in bits 15-0 of the
    // command register, and the cast below drops the rest. Value is written on success alone.
    VekWriteIndexedMacRegister32(Handle, HELN_MDIO_COMMAND, Frame(kC45Read, address, Page, 0));
    status = _VekHelnCheckPhyInterruptStatus(Handle);
    if (status != VEK_SUCCESS) return status;
    UINT32 word = 0;
    VekReadIndexedMacRegister32(Handle, HELN_MDIO_COMMAND, &word);
    *Value = static_cast<UINT16>(word);
    VekMaskedDebugPrint(0x80, "_VekHelnReadPhyRegisterClause45 returned value %d.\n", *Value);
    return VEK_SUCCESS;
}

// Clause-22 frames carry the register in bits 22-18, as the standard management frame does; the read keeps it in
// bits 15-0 as well.
VEK_STATUS _VekHelnReadPhyRegisterClause22(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT16 *Value) {
    const UINT32 address = _VekHelnHw(Handle)->phy.addr;
    const VEK_STATUS fits = FrameFits(address, 0, Register, kClause22Registers);
    if (fits != VEK_SUCCESS) return fits;
    // Frame's page argument serves as the register field here. Register 4 at address 1 becomes
    // 0x60000000 | 0x800000 | 0x100000 | 0x20000 | 4 = 0x60920004.
    VekWriteIndexedMacRegister32(Handle, HELN_MDIO_COMMAND, Frame(kC22Read, address, Register & 0x1F, Register));
    // Reading back sooner could return the low half just written, which is the register number,
    // instead of the answer.
    VekDelayMilliseconds(kClause22FrameMs);
    UINT32 word = 0;
    VekReadIndexedMacRegister32(Handle, HELN_MDIO_COMMAND, &word);
    *Value = static_cast<UINT16>(word);
    return VEK_SUCCESS;
}

VEK_STATUS _VekHelnWritePhyRegisterClause22(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT16 Data) {
    const UINT32 address = _VekHelnHw(Handle)->phy.addr;
    const VEK_STATUS fits = FrameFits(address, 0, Register, kClause22Registers);
    if (fits != VEK_SUCCESS) return fits;
    VekWriteIndexedMacRegister32(Handle, HELN_MDIO_COMMAND, Frame(kC22Write, address, Register & 0x1F, Data));
    VekDelayMilliseconds(kClause22FrameMs);
    return VEK_SUCCESS;
}

// ---- Register access through the operations table ---------------------------------------------------------------

VEK_STATUS _VekHelnReadPhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    // Supplies the PHY address and the clause-22 flag, so it must come first. It reads the EEPROM
    // and not the PHY, which avoids a recursion, and it returns at once when the type is known.
    const VEK_STATUS status = _VekHelnIdentifyPhy(Handle);
    if (status != VEK_SUCCESS) return status;
    // Page is dropped for a clause-22 PHY, so pages 1 and 3 reach the same register there.
    if (_VekHelnHw(Handle)->phy.clause22) return _VekHelnReadPhyRegisterClause22(Handle, Register, Value);
    return _VekHelnReadPhyRegisterClause45(Handle, Page, Register, Value);
}

// The plain read is the paged one on page 1; an identification that fails ends it as it ends the paged read.
VEK_STATUS _VekHelnReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value) {
    return _VekHelnReadPhyRegister16Ex(Handle, 1, Register, Value);
}

VEK_STATUS _VekHelnWritePhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 Data) {
    const VEK_STATUS status = _VekHelnIdentifyPhy(Handle);
    if (status != VEK_SUCCESS) return status;
    if (_VekHelnHw(Handle)->phy.clause22) return _VekHelnWritePhyRegisterClause22(Handle, Register, Data);
    return _VekHelnWritePhyRegisterClause45(Handle, Page, Register, Data);
}

VEK_STATUS _VekHelnWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Data) {
    return _VekHelnWritePhyRegister16Ex(Handle, 1, Register, Data);
}

// ---- Identification ---------------------------------------------------------------------------------------------

VEK_STATUS _VekHelnIdentifyPhy(VEK_ADAPTER_HANDLE Handle) {
    heln_phy_info &phy = _VekHelnHw(Handle)->phy;
    // The type doubles as the mark that identification is done. Nothing in phy changes until both
    // EEPROM words are read, so after a failure the next access tries again. A stored type of 0
    // equals none and is looked up afresh each time.
    if (phy.type != heln_phy_none) return VEK_SUCCESS;
    const UINT32 sw = _VekHelnGetEepromSectionStartOffset(Handle, heln_section_sw);
    if (sw == 0) return VEK_EEPROM_IMAGE_IS_BAD;
    // By port: the type and address words and the byte of the port in them.
    struct PortWords {
        UINT32 Type, Address, Shift;
    };
    // Two ports share a word, the even one in the high byte. With 0x0904 in word 12, port 0 gets
    // type 9 (spirn_key_kr) and port 1 type 4 (bemlo).
    constexpr PortWords kPorts[] = {{12, 56, 8}, {12, 56, 0}, {13, 57, 8}, {13, 57, 0}};
    const UINT8 lan = _VekHelnHw(Handle)->lan_id;
    const PortWords words = lan < 4 ? kPorts[lan] : PortWords{0, 0, 0};
    UINT16 type_word = 0;
    UINT16 address_word = 0;
    VEK_STATUS status = VekReadEeprom16(Handle, sw + words.Type, &type_word);
    if (status != VEK_SUCCESS) return status;
    status = VekReadEeprom16(Handle, sw + words.Address, &address_word);
    if (status != VEK_SUCCESS) return status;
    const UINT32 type = (type_word >> words.Shift) & 0xFF;
    const HELN_PHY_TYPE_ROW &row = _VekHelnPhyTypeRow(type);
    phy.loopback_supported = row.LoopbackSupported;
    phy.clause22 = row.Clause22;
    phy.media_type = row.MediaType;
    phy.type = static_cast<heln_eep_phy_type>(type > heln_phy_unknown ? heln_phy_unknown : type);
    // Taken as stored, up to 255; FrameFits refuses a value past 31 when the first frame is built.
    phy.addr = (address_word >> words.Shift) & 0xFF;
    VekMaskedDebugPrint(0x200, "_VekHelnIdentifyPhy: Phy identified as PHY TYPE %d.\n", phy.type);
    VekMaskedDebugPrint(0x200, "_VekHelnIdentifyPhy: Phy address set to %d.\n", phy.addr);
    return VEK_SUCCESS;
}

UINT32 _VekHelnGetPhyAddress(VEK_ADAPTER_HANDLE Handle) { return _VekHelnHw(Handle)->phy.addr; }

VEK_STATUS _VekHelnGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *PhyId) {
    if (!_VekIsHandleValid(Handle) || PhyId == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = _VekHelnIdentifyPhy(Handle);
    if (status != VEK_SUCCESS) return status;
    heln_phy_info &phy = _VekHelnHw(Handle)->phy;
    // A nonzero id is a cached one and is not read again. For a type outside this range no
    // register is read, and the call succeeds with the id as it stands.
    if (phy.id == 0 && phy.type >= heln_phy_type_bemlo && phy.type <= heln_phy_type_spirn_key_kr) {
        UINT16 high = 0;
        UINT16 low = 0;
        status = VekReadPhyRegister16Ex(Handle, 1, 2, &high);
        if (status == VEK_SUCCESS) status = VekReadPhyRegister16Ex(Handle, 1, 3, &low);
        if (status != VEK_SUCCESS) return status;
        // The low four bits of register 3 are the revision and are kept out of the id: 0x1234 and
        // 0x5679 give id 0x12345670 and revision 9.
        phy.id = static_cast<UINT32>(high) << 16 | (low & 0xFFF0);
        phy.revision = low & 0xF;
    }
    *PhyId = phy.id;
    return VEK_SUCCESS;
}

// ---- Bring-up ---------------------------------------------------------------------------------------------------

BOOLEAN _VekHelnCheckPhyFwHeartbeat(VEK_ADAPTER_HANDLE Handle) {
    // Running firmware keeps changing register 0xD7EE, so two different values 10 ms apart count
    // as a heartbeat. A failed read counts as none, which leads the callers to start the firmware
    // or to try again.
    const UINT32 page = _VekHelnHw(Handle)->lan_id * 32u + 3;
    UINT16 first = 0;
    UINT16 second = 0;
    if (VekReadPhyRegister16Ex(Handle, page, 0xD7EE, &first) != VEK_SUCCESS) return FALSE;
    VekDelayMilliseconds(10);
    if (VekReadPhyRegister16Ex(Handle, page, 0xD7EE, &second) != VEK_SUCCESS) return FALSE;
    if (first == second) return FALSE;
    VekMaskedDebugPrint(0x800, "HeartBeat found\n");
    return TRUE;
}

VEK_STATUS _VekHelnInit10gbPhyFw(VEK_ADAPTER_HANDLE Handle) {
    const heln_eep_phy_type type = _VekHelnHw(Handle)->phy.type;
    const VEK_STATUS status = Run10gbScript(Handle, type == heln_phy_type_bemlo || type == heln_phy_type_sfp_d);
    if (status != VEK_SUCCESS) return status;
    // The firmware gets 690 ms before the first check. Ten tries follow, with 1 ms here and 10 ms
    // inside the check, so giving up takes about 800 ms.
    VekDelayMilliseconds(690);
    for (UINT32 attempt = 0; attempt < 10; ++attempt) {
        VekDelayMilliseconds(1);
        if (_VekHelnCheckPhyFwHeartbeat(Handle)) return VEK_SUCCESS;
    }
    return VEK_ADAPTER_INITIALIZATION_FAILED;
}

// Bit 15 of register 0 starts the reset, and the PHY clears it when done, as in the standard
// register set. On a clause-22 PHY a read waits 3 ms, so 100 polls last about 300 ms.
VEK_STATUS _VekHelnReset1gbPhy(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS status = Write22(Handle, 0, 0x8000);
    if (status != VEK_SUCCESS) return status;
    for (UINT32 poll = 0; poll < 100; ++poll) {
        UINT16 control = 0;
        status = Read22(Handle, 0, &control);
        if (status != VEK_SUCCESS) return status;
        if ((control & 0x8000) == 0) return VEK_SUCCESS;
    }
    return VEK_TIMEOUT_ERROR;
}

VEK_STATUS _VekHelnSet1gbPhyLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Enable) return VEK_NOT_IMPLEMENTED;
    UINT16 value = 0;
    VEK_STATUS status = Read22(Handle, 0, &value);
    // Clears bit 14, loopback, and sets bits 12, 8 and 6, which in the standard control register
    // are autonegotiation, full duplex and gigabit speed. 0x4000 becomes 0x1140.
    if (status == VEK_SUCCESS) status = Write22(Handle, 0, static_cast<UINT16>((value & ~0x4000) | 0x1140));
    for (UINT32 reg : {0u, 23u, 30u}) {
        if (status == VEK_SUCCESS) status = Read22(Handle, reg, &value);
    }
    return status;
}

// A step of the PHY chain runs only if the one before it succeeded, so the first error is what
// returns. The PHY reset comes ahead of the advertisement writes, which it would otherwise undo.
VEK_STATUS _VekHelnInit1gbPhyFw(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 xaui = (static_cast<UINT32>(_VekHelnHw(Handle)->lan_id) << 9) + HELN_XAUI_CONTROL;
    UINT32 value = 0;
    VekReadIndexedMacRegister32(Handle, xaui, &value);
    // Replaces the field in bits 2 to 4 with binary 001 and keeps the rest: 0x1D becomes 0x05.
    VekWriteIndexedMacRegister32(Handle, xaui, (value & ~0x1Cu) | 0x4);
    UINT16 reg = 0;
    VEK_STATUS status = Read22(Handle, 1, &reg);
    if (status == VEK_SUCCESS) status = Write22(Handle, 23, 0xB000);
    if (status == VEK_SUCCESS) status = _VekHelnReset1gbPhy(Handle);
    if (status == VEK_SUCCESS) status = _VekHelnSet1gbPhyLoopback(Handle, FALSE);
    if (status == VEK_SUCCESS) status = ReadModifyWrite22(Handle, 25, 0, 0xFFEE);
    // Clears bits 5 to 9, the 10 and 100 Mb/s abilities of the standard advertisement register.
    // The next line clears bit 8 of register 9, gigabit half duplex.
    if (status == VEK_SUCCESS) status = ReadModifyWrite22(Handle, 4, 0x3C1F, 0xC000);
    if (status == VEK_SUCCESS) status = ReadModifyWrite22(Handle, 9, 0xFEFF, 0);
    return status;
}

// The short step at the open. For the types from bemlo to spirn_key_kr it sets one MAC-side
// register; their firmware is left to _VekHelnResetPhy, which runs during an adapter reset.
VEK_STATUS _VekHelnInitializePhy(VEK_ADAPTER_HANDLE Handle) {
    const VEK_STATUS status = _VekHelnIdentifyPhy(Handle);
    if (status != VEK_SUCCESS) return status;
    const heln_eep_phy_type type = _VekHelnHw(Handle)->phy.type;
    if (type >= heln_phy_type_bemlo && type <= heln_phy_type_spirn_key_kr) {
        UINT32 value = 0;
        VekReadIndexedMacRegister32(Handle, HELN_XAUI_CONTROL, &value);
        // The field in bits 2 to 4 becomes binary 101 and bit 0 is set as well: 0x20 becomes 0x35.
        return VekWriteIndexedMacRegister32(Handle, HELN_XAUI_CONTROL, (value & ~0x1Cu) | 0x15);
    }
    if (type == heln_phy_type_1g) return _VekHelnInit1gbPhyFw(Handle);
    return VEK_SUCCESS;
}

// Brings the PHY up according to its type and may block for seconds while firmware starts. Types
// without a case, CX4 among them, succeed at once.
VEK_STATUS _VekHelnResetPhy(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x800, "Entering Function _VekHelnResetPhy.\n");
    VEK_STATUS status = _VekHelnIdentifyPhy(Handle);
    if (status != VEK_SUCCESS) return status;
    heln_phy_info &phy = _VekHelnHw(Handle)->phy;
    switch (phy.type) {
        case heln_phy_type_oblu:
        case heln_phy_type_bemlo:
        case heln_phy_type_sfp_d:
            // Firmware that already beats is not started again, which saves the wait of at least
            // 690 ms. The status wait and the closing writes follow either way.
            if (!_VekHelnCheckPhyFwHeartbeat(Handle)) {
                status = _VekHelnInit10gbPhyFw(Handle);
                if (status != VEK_SUCCESS) return status;
            }
            status = WaitForFirmwareStatus(Handle);
            if (status != VEK_SUCCESS) return status;
            return RunScript(Handle, kAfterFirmware);
        case heln_phy_type_1g: return _VekHelnInit1gbPhyFw(Handle);
        case heln_phy_type_spirn_key_kr:
            // Here autoneg_advertised carries the loopback choice. The script runs without a
            // heartbeat check before it, because a change of that choice takes effect through the
            // script.
            status = RunKrScript(Handle, phy.autoneg_advertised == 1);
            if (status != VEK_SUCCESS) return status;
            VekDelayMilliseconds(10);
            // Eleven tries of about 110 ms, 10 ms of it inside the check, plus the 10 ms above:
            // roughly 1.2 seconds before the reset is given up.
            for (UINT32 attempt = 0; attempt < 11; ++attempt) {
                if (_VekHelnCheckPhyFwHeartbeat(Handle)) return VEK_SUCCESS;
                VekDelayMilliseconds(100);
            }
            return VEK_ADAPTER_INITIALIZATION_FAILED;
        default: return VEK_SUCCESS;
    }
}
