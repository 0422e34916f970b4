// The IEEE PHY conformance test modes: the run, the set-up and stop of every family and PHY vendor, the serial
// lanes, MSE and SNR of the 10 Gb serial link. Register sequences come from the tables at the top; a
// read-modify-write whose read fails skips its write and the sequence goes on.
#include "ieee.h"

#include <array>
#include <cstddef>

#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekphy.h"
#include "vektxrx.h"

namespace {

constexpr UINT32 kEntryMask = 0x10000;
constexpr UINT32 kExitMask = 0x8000;

// ---- PHY vendors, MAC types, families
constexpr UINT16 kVendorVelok = 0x3C6;
constexpr UINT16 kVendorMarvell = 0x141;
constexpr UINT16 kVendorAtheros = 0x4D;
constexpr UINT16 kVendorLsi = 0x154;
constexpr UINT16 kVendor10GBaseT = 0x3A1;
constexpr UINT16 kVendorA1 = 0xA1;
constexpr VEK_MAC_TYPE kMacGigabit3 = 3;
constexpr VEK_MAC_TYPE kMacGigabit40 = 40;
constexpr VEK_MAC_TYPE kMacPrax30004 = 0x30004;
constexpr VEK_MAC_TYPE kMacSocX = 0x30005;
constexpr VEK_MAC_TYPE kMacSocA = 0x30006;
constexpr VEK_MAC_TYPE kMacOstraSoc = 0x50003;
// A family that is none of these four ends in NotImplemented, both in the set-up and in the stop
// dispatch.
constexpr VEK_DEVICE_FAMILY kFamilyGigabit = 0, kFamilyFast = 1, kFamilyPrax = 3, kFamilyOstra = 5;
constexpr VEK_LINK_MODE kModeXaui = 6, kModeSfi = 16, kModeKr = 17, kModeXfi = 18;
constexpr UINT32 kPhyIdVelokClause40 = 0x03C60380;

// ---- Descriptor presets of types 1-19 (index = type; row 0 = any other type)
struct Preset {
    UINT32 SpeedDuplex;  // 0xFF: unchanged
    // Each option follows ApplyOption: 1 sets its PHY bits, 2 clears them, and another value, such
    // as the 0 of types 15 to 19, leaves them as read.
    UINT8 Options[4];
    // Read by the gigabit set-up: 1 clears the auto-negotiation enable bit of register 0, 2 sets
    // enable and restart, 0 leaves the register as read.
    UINT8 AutoNeg;
    // Selects the branch of IeeeTransmitReceive: 3 sends packets, 2 switches on the transmitter, 4
    // the receiver; 0 and 1 do neither and just wait for the stop.
    UINT8 Traffic;
    UINT16 PacketSize;
    UINT8 PacketType;
    // Pattern 1 is special in the send loop: the frame is built again after each successful send,
    // while other patterns reuse one frame.
    UINT8 DataPattern;
};
constexpr UINT32 kKeep = 0xFF;
// The position of a row is its test type, so rows must not be moved or dropped. Type 10, for
// example, gives speed code 8, a 512 byte packet, data pattern 10 and traffic mode 3.
constexpr std::array<Preset, 20> kPresets = {{
    {kKeep, {2, 2, 2, 2}, 0, 1, 0, 0, 0},  // any other type
    {1, {1, 2, 2, 2}, 1, 3, 1500, 0, 6},
    {1, {1, 2, 2, 2}, 1, 3, 512, 1, 1},
    {1, {1, 2, 2, 2}, 1, 3, 1500, 0, 5},
    {1, {1, 2, 2, 2}, 1, 2, 0, 0, 0},
    {1, {1, 2, 2, 2}, 1, 3, 1500, 0, 1},
    {1, {2, 2, 2, 2}, 1, 4, 0, 0, 0},
    {1, {2, 2, 2, 2}, 1, 3, 1500, 1, 1},
    {1, {2, 2, 2, 2}, 2, 1, 0, 0, 0},
    {1, {1, 2, 2, 2}, 1, 3, 1500, 0, 11},
    {8, {1, 1, 1, 2}, 0, 3, 512, 0, 10},
    {8, {1, 1, 1, 2}, 0, 2, 0, 0, 0},
    {8, {1, 1, 2, 1}, 0, 3, 64, 0, 0},
    {8, {1, 2, 2, 2}, 0, 2, 0, 0, 0},
    {8, {2, 2, 2, 2}, 0, 4, 0, 0, 0},
    {32, {0, 0, 0, 0}, 0, 0, 0, 0, 0},
    {32, {0, 0, 0, 0}, 0, 0, 0, 0, 0},
    {32, {0, 0, 0, 0}, 0, 0, 0, 0, 0},
    {32, {0, 0, 0, 0}, 0, 0, 0, 0, 0},
    {32, {0, 0, 0, 0}, 0, 0, 0, 0, 0},
}};

// Clause-40 test modes 1-4 (types 16-19) in register 9; 10GBASE-T codes of register 1.0x0084 (types 20-30); the
// register-9 / 29.0xC501 test-mode field of the 10 Gb and 40 Gb PHYs (types 16-19).
constexpr std::array<UINT16, 4> kClause40Codes = {0x3B00, 0x5B00, 0x7300, 0x9B00};
// Indexed by type minus 20, so type 23 gives 0x8400. Every code lies inside the mask 0xFC00 that
// the stop functions clear; a code with bits outside that mask would survive the stop.
constexpr std::array<UINT16, 11> k10GBaseTCodes = {0x2000, 0x4000, 0x6000, 0x8400, 0x8800, 0x9000,
                                                   0x9400, 0x9800, 0xA000, 0xC000, 0xE000};
// Indexed by type minus 15 and added to a value already masked with 0x1FFF, so it fills bits
// 15:13. Type 15 adds 0 and thereby ends a test mode, while type 17 adds 0x4000.
constexpr std::array<UINT16, 5> kGigabitModeField = {0, 0x2000, 0x4000, 0x6000, 0x8000};
// Bits 1:0 of 29.0xC501 for types 10-14.
constexpr std::array<UINT16, 5> k100BaseTxField = {3, 1, 2, 1, 0};

// ---- The LSI PHYs: indirect addresses of the set-up and the pair the stop writes.
struct LsiPhy {
    // The whole 32-bit identifier, revision nibble included; FindLsi compares it exactly.
    UINT32 Id;
    // A also stands for a second address, A - 1, which the set-up derives. These are indirect
    // addresses for WriteLsi, not register numbers of the PHY itself.
    UINT16 A, R1, R2, R3, R4;
    // Both addresses are written with 0 at the stop, StopC first. In the first four rows they
    // repeat R4 and A, so a changed R4 or A needs the same change here.
    UINT16 StopC, StopB;
};
// The identifier is looked up here by both the set-up and the stop. A PHY without a row gets
// NotImplemented from the LSI set-up.
constexpr std::array<LsiPhy, 5> kLsiPhys = {{
    {0x01540050, 0x888B, 0x280E, 0x2810, 0x2817, 0x280F, 0x280F, 0x888B},
    {0x015403A0, 0x888B, 0x280E, 0x2810, 0x2817, 0x280F, 0x280F, 0x888B},
    {0x01540090, 0x38AD, 0x180E, 0x1810, 0x1817, 0x180F, 0x180F, 0x38AD},
    {0x015400A0, 0xB413, 0x940C, 0x9414, 0x9411, 0x940D, 0x940D, 0xB413},
    {0x015403B0, 0x38B5, 0x180E, 0x1810, 0x1817, 0x180F, 0, 0},
}};
// Returns a pointer into the constant table, so nobody frees it, or null for an unlisted
// identifier. Callers have to test for null before they use the row.
const LsiPhy *FindLsi(UINT32 Id) {
    for (const LsiPhy &phy : kLsiPhys)
        if (phy.Id == Id) return &phy;
    return nullptr;
}

// ---- Marvell identifier lists
constexpr std::array<UINT32, 2> kMarvellFirstGroup = {0x01410C00, 0x01410EA2};  // register 26 and MAC 0x0E14
// PHYs outside the first group whose types 10 to 14 use register 26 instead of the pair 29 and 30.
constexpr std::array<UINT32, 3> kMarvellRegister26 = {0x01410CB0, 0x01410CB1, 0x01410DC0};
// The union of the two lists above. The stop uses it to clear the same register the set-up wrote,
// so a PHY added to either list belongs here too.
constexpr std::array<UINT32, 5> kMarvellStopRegister26 = {0x01410C00, 0x01410CB0, 0x01410CB1, 0x01410DC0,
                                                          0x01410EA2};
constexpr UINT32 kMarvellCa0 = 0x01410CA0;
constexpr UINT32 kMarvellEa2 = 0x01410EA2;
template <size_t N>
bool In(const std::array<UINT32, N> &List, UINT32 Value) {
    for (UINT32 entry : List)
        if (entry == Value) return true;
    return false;
}
// These two PHYs also need bits 7:4 of register 16 cleared, which both the Marvell function and
// the option step do.
bool IsCb(UINT32 Id) { return Id == 0x01410CB0 || Id == 0x01410CB1; }

// ---- The 10 Gb family's pattern set-ups (MAC registers 0x42C4, 0x42C8) by type
struct PraxPattern {
    // P0 goes to register 0x42C4 and P1 to 0x42C8.
    UINT32 Type, P0, P1;
};
// The rows for 33 and 34 must stay: _IeeePraxSetupTest reads them through the pointer without a
// null test. Other types without a row, such as 35 and 46, have a case of their own or leave the
// pattern registers as read.
constexpr std::array<PraxPattern, 6> kPraxPatterns = {{
    {33, 0x307C1F07, 0x307},
    {34, 0x15555555, 0x155},
    {42, 0x00FFFFFF, 0xFFF},
    {43, 0, 0},
    {44, 0x0FAAAB05, 0x155},
    {45, 0x0FAC14FA, 0x305},
}};
// Null means that the type has no fixed pattern; the default case of the set-up then changes no
// register value.
const PraxPattern *FindPraxPattern(UINT32 Type) {
    for (const PraxPattern &row : kPraxPatterns)
        if (row.Type == Type) return &row;
    return nullptr;
}

// ---- The 40 Gb family's pattern generator: length code and six words by type (46 takes the caller's)
struct OstraPattern {
    // Length goes into the four-bit field 15:12 of 0x989C. A length of 0 makes the set-up skip the
    // pattern generator.
    UINT32 Type, Length;
    // All six words are written whatever the length says, so unused ones are held at 0 here.
    UINT32 Words[6];
};
// Type 43 has a length of 2 although its words are all 0, because a length of 0 would leave the
// generator unprogrammed. Types 36 to 41 are missing since they take a code from kXauiPatterns
// instead.
constexpr std::array<OstraPattern, 10> kOstraPatterns = {{
    {33, 5, {0x07C1F07C, 0x1F07C1F0, 0x7C1F07C1, 0xF07C1F07, 0xC1F07C1F, 0}},
    {34, 2, {0xAAAAAAAA, 0xAAAAAAAA, 0, 0, 0, 0}},
    {35, 2, {0xFF00FF00, 0xFF00FF00, 0, 0, 0, 0}},
    {42, 2, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0}},
    {43, 2, {0, 0, 0, 0, 0, 0}},
    {44, 5, {0x3F333815, 0x553F3338, 0x15553F33, 0x3815553F, 0x33381555, 0}},
    {45, 5, {0xFAC14FAC, 0x14FAC14F, 0xAC14FAC1, 0x4FAC14FA, 0xC14FAC14, 0}},
    {46, 0, {0, 0, 0, 0, 0, 0}},
    {50, 4, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0}},
    {51, 8, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0}},
}};
// XAUI test patterns of types 36-41.
constexpr std::array<UINT8, 6> kXauiPatterns = {7, 0, 1, 2, 3, 4};

// ---- The platform PHY's sideband register block by port
struct PlatformBlock {
    // Base is the first of eleven pattern words, and the set-up derives three more register
    // addresses by subtracting fixed distances from it. Changing Base therefore moves those
    // registers as well.
    UINT32 Base, E, F, G, K;
};
// Each address is 0x4000 above its counterpart for the other ports.
constexpr PlatformBlock kPlatformPort1 = {0x8EA8, 0x8E08, 0x8294, 0x8264, 0x8224};
constexpr PlatformBlock kPlatformOtherPorts = {0x4EA8, 0x4E08, 0x4294, 0x4264, 0x4224};
constexpr std::array<UINT32, 5> kPlatformType33Words = {0x07C1F07C, 0x1F07C1F0, 0x7C1F07C1, 0xF07C1F07, 0xC1F07C1F};

// ---- The external serial PHY: initialisation sequence and the tails of types 37 and 40
struct I2cWrite {
    UINT16 Offset, Value;
};
// The order matters: offset 0x1896 is written with 0x2000 early and with 0x2002 near the end, and
// 0x188E comes last. The set-up continues with 0x0019 to that same offset.
constexpr std::array<I2cWrite, 10> kInPhiInit = {{{0x1298, 0x0B04},
                                                  {0x1892, 0x0022},
                                                  {0x1896, 0x2000},
                                                  {0x1898, 0xFF00},
                                                  {0x1899, 0xFF00},
                                                  {0x189A, 0},
                                                  {0x189B, 0},
                                                  {0x189C, 1},
                                                  {0x1896, 0x2002},
                                                  {0x188E, 0x0018}}};
// Tried in this order; the first address that answers with the expected identifier wins.
constexpr std::array<UINT8, 2> kInPhiAddresses = {0xBE, 0xB0};

// ---- The platform's backplane port (sideband destination 2)
constexpr std::array<std::array<UINT32, 2>, 6> kUniPhyStop = {{{0x6C, 0}, {0x10C, 0}, {0x104, 0}, {0x100, 0},
                                                                {0x104, 0xF000}, {0x104, 0}}};
// Each value keeps the bits of the one before and adds more, from 0xF00000AA up to 0xF003F0AA. The
// set-up writes the final value once more after it has written register 0x104.
constexpr std::array<UINT32, 6> kUniPhyType38Steps = {0xF00000AA, 0xF00300AA, 0xF00310AA,
                                                      0xF00330AA, 0xF00370AA, 0xF003F0AA};

// ---- Helpers -----------------------------------------------------------------------------------------------

bool Stopped(const UINT32 *Flag) { return *static_cast<const volatile UINT32 *>(Flag) == 1; }

// Polls until another thread stores exactly 1; any other value keeps it waiting. The volatile read
// in Stopped makes each pass fetch the flag again. If the flag is already 1 it returns without a
// delay.
void WaitForStop(const UINT32 *Flag, UINT32 StepMicroseconds) {
    while (!Stopped(Flag)) VekDelayMicroseconds(StepMicroseconds);
}

// The first failure of several steps.
VEK_STATUS FirstFailure(VEK_STATUS First, VEK_STATUS Next) { return First != VEK_SUCCESS ? First : Next; }

// The optional Status is for callers that report a failed read. Those that leave it out go on with
// whatever vendor holds, which starts at 0 and so matches no vendor constant.
UINT16 Vendor(VEK_ADAPTER_HANDLE Handle, VEK_STATUS *Status = nullptr) {
    UINT16 vendor = 0;
    const VEK_STATUS status = VekGetPhyVendor(Handle, &vendor);
    if (Status != nullptr) *Status = status;
    return vendor;
}
// Works like Vendor: the identifier starts at 0, which is in none of the identifier lists.
UINT32 PhyId(VEK_ADAPTER_HANDLE Handle, VEK_STATUS *Status = nullptr) {
    UINT32 id = 0;
    const VEK_STATUS status = VekGetPhyId(Handle, &id);
    if (Status != nullptr) *Status = status;
    return id;
}
// The port picks registers: 1 selects kPlatformPort1 in the platform set-up, and the 40 Gb family
// multiplies the port by 0x800.
UINT32 PortOf(TOSK_ADAPTER_NODE *Node) { return _VekLocationFunction(Node->DeviceLocation); }
// LSI counts here too, since the 10 Gb and 40 Gb families drive both vendors through the same
// registers 29.0xC501 and 1.0x0084.
bool Is10GBaseT(UINT16 Vendor) { return Vendor == kVendor10GBaseT || Vendor == kVendorLsi; }

// Clause-22 registers.
VEK_STATUS Write(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT16 Value) {
    return VekWritePhyRegister16(Handle, Register, Value);
}
// Clear is applied before Set, so a bit named in both ends up set. With Clear 0xC and Set 0x8, a
// register holding 0x6 becomes 0xA. A failed read is returned and nothing is written.
VEK_STATUS Modify(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT16 Clear, UINT16 Set) {
    UINT16 value = 0;
    const VEK_STATUS status = VekReadPhyRegister16(Handle, Register, &value);
    if (status != VEK_SUCCESS) return status;
    return VekWritePhyRegister16(Handle, Register, static_cast<UINT16>((value & ~Clear) | Set));
}
// Registers of a page or MMD device.
VEK_STATUS WriteEx(VEK_ADAPTER_HANDLE Handle, UINT32 Page, UINT32 Register, UINT16 Value) {
    return VekWritePhyRegister16Ex(Handle, Page, Register, Value);
}
// Same rule as Modify, but for a register addressed by page or MMD device: clear first, then set.
VEK_STATUS ModifyEx(VEK_ADAPTER_HANDLE Handle, UINT32 Page, UINT32 Register, UINT16 Clear, UINT16 Set) {
    UINT16 value = 0;
    const VEK_STATUS status = VekReadPhyRegister16Ex(Handle, Page, Register, &value);
    if (status != VEK_SUCCESS) return status;
    return VekWritePhyRegister16Ex(Handle, Page, Register, static_cast<UINT16>((value & ~Clear) | Set));
}
// MAC registers.
VEK_STATUS ModifyMac(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Clear, UINT32 Set) {
    UINT32 value = 0;
    const VEK_STATUS status = VekReadMacRegister32(Handle, Register, &value);
    if (status != VEK_SUCCESS) return status;
    return VekWriteMacRegister32(Handle, Register, (value & ~Clear) | Set);
}
// Analog registers of the 10 Gb family: a read-modify-write waits 1 ms before its write.
VEK_STATUS ModifyAnalog(VEK_ADAPTER_HANDLE Handle, UINT32 Block, UINT32 Register, UINT8 Clear, UINT8 Set) {
    UINT8 value = 0;
    const VEK_STATUS status = VekReadAnalogReg8(Handle, Block, Register, &value);
    if (status != VEK_SUCCESS) return status;
    // The wait separates the read from the write, so one call lasts at least 1 ms.
    VekDelayMilliseconds(1);
    return VekWriteAnalogReg8(Handle, Block, Register, static_cast<UINT8>((value & ~Clear) | Set));
}
// Sideband registers.
VEK_STATUS WriteSb(VEK_ADAPTER_HANDLE Handle, UINT32 Destination, VEK_REGISTER Register, UINT32 Value) {
    // The helper takes the destination before the register, while the adapter function takes them
    // the other way round. Both are plain integers here, so a swap would not be caught by the
    // compiler.
    return VekWriteSideBandKwtpRegister32(Handle, Register, Destination, Value);
}
// The destination comes first, as in WriteSb. The write goes back to the same register and
// destination the value came from.
VEK_STATUS ModifySb(VEK_ADAPTER_HANDLE Handle, UINT32 Destination, VEK_REGISTER Register, UINT32 Clear,
                    UINT32 Set) {
    UINT32 value = 0;
    const VEK_STATUS status = VekReadSideBandKwtpRegister32(Handle, Register, Destination, &value);
    if (status != VEK_SUCCESS) return status;
    return VekWriteSideBandKwtpRegister32(Handle, Register, Destination, (value & ~Clear) | Set);
}

// Atheros debug registers: the number in register 29, the value in register 30.
VEK_STATUS ReadDebug(VEK_ADAPTER_HANDLE Handle, UINT16 Number, UINT16 *Value, UINT32 SettleMs = 0) {
    // Register 29 has to name the debug register before 30 is accessed, so nothing else may use
    // this pair in between. The status of the select is dropped; the caller sees the one of the
    // data read.
    VekWritePhyRegister16(Handle, 29, Number);
    // A settle time is spent twice, after the select and after the access, so 10 ms makes one read
    // last 20 ms.
    if (SettleMs != 0) VekDelayMilliseconds(SettleMs);
    const VEK_STATUS status = VekReadPhyRegister16(Handle, 30, Value);
    if (SettleMs != 0) VekDelayMilliseconds(SettleMs);
    return status;
}
VEK_STATUS WriteDebug(VEK_ADAPTER_HANDLE Handle, UINT16 Number, UINT16 Value, UINT32 SettleMs = 0) {
    // The number is selected again even after a read of the same register, so a write does not
    // depend on what register 29 held before.
    VekWritePhyRegister16(Handle, 29, Number);
    if (SettleMs != 0) VekDelayMilliseconds(SettleMs);
    const VEK_STATUS status = VekWritePhyRegister16(Handle, 30, Value);
    if (SettleMs != 0) VekDelayMilliseconds(SettleMs);
    return status;
}
// Debug register = (value & Keep) + Add; a failed read writes nothing.
VEK_STATUS ModifyDebug(VEK_ADAPTER_HANDLE Handle, UINT16 Number, UINT16 Keep, UINT16 Add, UINT32 SettleMs = 0) {
    // Keep names the bits that survive, the opposite of the Clear argument of Modify. Passing a
    // clear mask here would wipe the wrong bits.
    UINT16 value = 0;
    const VEK_STATUS status = ReadDebug(Handle, Number, &value, SettleMs);
    if (status != VEK_SUCCESS) return status;
    // Add must lie inside the bits that Keep drops, or the sum carries into its neighbours. With
    // Keep 0xFFDC and Add 0x20, a value of 0x0003 becomes 0x0020.
    return WriteDebug(Handle, Number, static_cast<UINT16>((value & Keep) + Add), SettleMs);
}

// LSI indirect registers: the address in 0.16, the value in 0.17.
VEK_STATUS WriteLsi(VEK_ADAPTER_HANDLE Handle, UINT16 Address, UINT16 Value) {
    // The address goes first because register 17 acts on the address last placed in 16. The
    // returned status is that of the value write alone.
    WriteEx(Handle, 0, 16, Address);
    return WriteEx(Handle, 0, 17, Value);
}

// The three-state PHY options: 1 sets the bits, 2 clears them.
void ApplyOption(UINT16 &Register, UINT32 Option, UINT16 Bits) {
    // Any value other than 1 and 2 changes nothing, which is how the 0 options of types 15 to 19
    // keep the register as read.
    if (Option == 1) Register |= Bits;
    if (Option == 2) Register &= static_cast<UINT16>(~Bits);
}

// I2C accesses of the external serial PHY: the adapter's "PHY NVM ownership already held" flag is set around
// each access, so the access takes no ownership, and restored after it.
class HeldOwnership {
public:
    explicit HeldOwnership(VEK_ADAPTER_HANDLE Handle)
        : Handle_(Handle), Was_(Handle->PhyInfo.FlashInfo.FlashAcquired) {
        Handle_->PhyInfo.FlashInfo.FlashAcquired = TRUE;
    }
    // Restores the saved value instead of FALSE, so an outer holder of the ownership still finds
    // its flag set.
    ~HeldOwnership() { Handle_->PhyInfo.FlashInfo.FlashAcquired = Was_; }
    HeldOwnership(const HeldOwnership &) = delete;
    HeldOwnership &operator=(const HeldOwnership &) = delete;

private:
    VEK_ADAPTER_HANDLE Handle_;
    // The flag as it was on entry.
    BOOLEAN Was_;
};
VEK_STATUS ReadInPhi(VEK_ADAPTER_HANDLE Handle, UINT16 Offset, UINT16 *Value, UINT8 Address) {
    HeldOwnership held(Handle);
    return VekReadI2CCombined(Handle, Offset, Value, Address);
}
// A write of the set-up, followed by a 50 ms wait.
VEK_STATUS WriteInPhi(VEK_ADAPTER_HANDLE Handle, UINT16 Offset, UINT16 Value, UINT8 Address) {
    VEK_STATUS status;
    {
        // The inner block ends before the wait below, so the flag is not left set during the 50
        // ms.
        HeldOwnership held(Handle);
        status = VekWriteI2CCombined(Handle, Offset, Value, Address);
    }
    // Runs after a failed write too, so the spacing of a sequence does not depend on the results.
    VekDelayMilliseconds(50);
    return status;
}

// The platform ports' own 10 Gb PHYs, which take the 10 Gb family's set-up. The identifier read clears its low
// nibble (the revision), so both sides are compared without it.
constexpr UINT32 kPlatformPraxPhyIds[] = {0x01540242, 0x01540252};
// The low nibble is masked on both sides, so 0x01540240 as read matches the listed 0x01540242.
bool IsPlatformPraxPhy(UINT32 PhyId) {
    for (UINT32 id : kPlatformPraxPhyIds)
        if ((id & ~0xFu) == (PhyId & ~0xFu)) return true;
    return false;
}

bool IsExternalPhyPort(UINT16 DeviceId) {
    for (UINT16 id : IEEE_EXTERNAL_PHY_PORT_DEVICE_IDS)
        if (id == DeviceId) return true;
    return false;
}

// Used where no code path exists for a family, PHY or type, while NotSupported marks a test mode
// the hardware at hand does not offer. _IeeeCoskSetupTest tells this code apart from other
// failures.
VEK_STATUS NotImplemented() { return VEK_NOT_IMPLEMENTED; }
VEK_STATUS NotSupported() { return _ToskMakeCode(TOSK_STATUS_TEST_MODE_NOT_SUPPORTED); }

}  // namespace

// ---- Run, traffic, set-up and stop dispatch -------------------------------------------------------------------

// Set-up, traffic (after a good set-up), the operator's wait and the stop; the first failure of the three.
VEK_STATUS IeeeRunTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "Entering IeeeRunTest\n");
    // Zeroed because the set-up reads fields it does not fill. A CrossoverMode of 0, for instance,
    // matches none of the crossover cases, so those bits stay as read.
    IEEE_TEST_PARAMETERS params{};
    ToskClearAdapterStatistics(Node);
    VEK_STATUS status = IeeeSetupTest(Node, TestType, &params);
    if (status == VEK_SUCCESS) status = IeeeTransmitReceive(Node, &params, StopFlag);
    // After a good set-up the flag is already 1 here and this returns at once. It matters after a
    // failed set-up, where the operator's stop is still awaited before the test is torn down.
    WaitForStop(StopFlag, 1);
    // The stop is an argument and so runs whatever happened before; its own failure is reported
    // when the earlier steps succeeded.
    return FirstFailure(status, IeeeStopTest(Node));
}

VEK_STATUS IeeeTransmitReceive(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params, UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "Entering IeeeTransmitReceive\n");
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_STATUS status = VEK_SUCCESS;
    // The mode, packet and pattern fields must have been filled by the set-up. A mode without a
    // case touches neither unit and goes straight to the wait at the end.
    switch (Params->TrafficMode) {
    case 3: {
        status = VekSetTransmitUnit(handle, TRUE);
        // Keeps the requested size, because PacketSize is overwritten with the length the builder
        // returns. Each rebuild starts from this size again and so fits the buffer allocated with
        // it.
        const UINT32 size = Params->PacketSize;
        auto *frame = static_cast<UINT8 *>(_VekAllocateMemory(size, __FILE__, __LINE__));
        if (frame == nullptr) {
            status = VEK_RESOURCE_ALLOCATION_FAILED;
            break;
        }
        Params->PacketSize = _ToskBuildSimplePacket(Node, nullptr, Params->PacketType, Params->DataPattern, size,
                                                    Params->PatternData, Params->PatternDataLength, frame);
        // The flag is tested at the end, so at least one send is tried even when the stop was
        // requested beforehand.
        do {
            VekDelayMicroseconds(100);
            // A refused packet is tried up to 20 times, 100 microseconds apart, so one round waits
            // about 2 ms at most. After that the outer loop simply starts the next round; the
            // status returned is the one of the last round.
            for (UINT32 attempt = 0; attempt < 20; ++attempt) {
                status = VekTransmitData(handle, frame, Params->PacketSize, nullptr);
                if (status == VEK_SUCCESS) break;
                VekDelayMicroseconds(100);
            }
            // Rebuilt after a successful send only, so a frame that was refused is offered again
            // unchanged.
            if (status == VEK_SUCCESS && Params->DataPattern == 1) {
                Params->PacketSize = _ToskBuildSimplePacket(Node, nullptr, Params->PacketType, 1, size,
                                                            Params->PatternData, Params->PatternDataLength, frame);
            }
        } while (!Stopped(StopFlag));
        _VekFreeMemory(frame, __FILE__, __LINE__);
        break;
    }
    case 4:
        status = VekSetReceiveUnit(handle, TRUE);
        break;
    case 2:
        status = VekSetTransmitUnit(handle, TRUE);
        break;
    default:
        break;
    }
    // For the modes that only switch a unit on, this wait is what keeps the test running. After
    // the packet loop the flag is already 1.
    WaitForStop(StopFlag, 1000);
    return status;
}

// Picks one set-up function and returns its result. The integrated platform's MAC types are tested
// before the family, because their ports may carry an external PHY, a 10 Gb PHY or the platform's
// own.
VEK_STATUS IeeeSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params) {
    VekMaskedDebugPrint(kEntryMask, "Entering IeeeSetupTest\n");
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_DEVICE_LOCATION location{};
    const VEK_STATUS locationStatus = VekGetAdapterLocation(handle, &location);
    const VEK_DEVICE_FAMILY family = VekGetDeviceFamily(&location);
    const VEK_MAC_TYPE mac = VekGetMacType(handle);
    const UINT32 phyId = PhyId(handle);
    // Type 0 means end the test: the stop runs, but the status returned is that of the location
    // read.
    if (TestType == 0) {
        IeeeStopTest(Node);
        return locationStatus;
    }
    if (mac == kMacSocX || mac == kMacSocA || mac == kMacOstraSoc) {
        UINT8 address = 0;
        // The probe reads the identifier over I2C at up to two addresses. It comes first, so an
        // external PHY takes precedence over what the PHY identifier would select.
        if (_IeeeGetInPhiPhyAddress(Node, &address) == VEK_SUCCESS) {
            // Handed over in the parameters because _IeeeInPhiSetupTest does not probe again.
            Params->PhyI2cAddress = address;
            return _IeeeInPhiSetupTest(Node, TestType, Params);
        }
        if (IsPlatformPraxPhy(phyId)) return _IeeePraxSetupTest(Node, TestType, Params);
        return _IeeeTesquinVilnoSetupTest(Node, TestType, Params);
    }
    switch (family) {
    case kFamilyGigabit:
        return _IeeeBrelSetupTest(Node, TestType, Params);
    case kFamilyFast:
        return _IeeeCoskSetupTest(Node, TestType, Params);
    case kFamilyPrax:
        return _IeeePraxSetupTest(Node, TestType, Params);
    case kFamilyOstra:
        return _IeeeOstraSetupTest(Node, TestType, Params);
    default:
        return NotImplemented();
    }
}

VEK_STATUS IeeeStopTest(TOSK_ADAPTER_NODE *Node) {
    VekMaskedDebugPrint(kEntryMask, "Entering IeeeStopTest\n");
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT16 deviceId = Node->VekDevice.DeviceId;
    // The backplane port is cleared here and then also goes through its family's stop below,
    // unlike the external PHY ports, which return from their own branch.
    if (deviceId == IEEE_BACKPLANE_PORT_DEVICE_ID) {
        _IeeeTesquinUniPhyDisableTestBits(Node);
    } else if (IsExternalPhyPort(deviceId)) {
        UINT8 address = 0;
        const VEK_STATUS found = _IeeeGetInPhiPhyAddress(Node, &address);
        // Without an answering PHY there is no address to write to, so the search result is
        // returned and the family's stop does not run.
        if (found != VEK_SUCCESS) return found;
        return WriteInPhi(handle, 0x000D, 0xDEAD, address);
    }
    VEK_DEVICE_LOCATION location{};
    VekGetAdapterLocation(handle, &location);
    switch (VekGetDeviceFamily(&location)) {
    case kFamilyGigabit:
        return _IeeeBrelDisableTestBits(Node);
    case kFamilyFast:
        // For this family the stop switches both units on; the result of the receive call is the
        // one returned.
        VekSetTransmitUnit(handle, TRUE);
        return VekSetReceiveUnit(handle, TRUE);
    case kFamilyPrax:
        return _IeeePraxDisableTestBits(Node);
    case kFamilyOstra:
        return _IeeeOstraDisableTestBits(Node);
    default:
        return NotImplemented();
    }
}

VEK_STATUS _IeeeGenericSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params) {
    // A type beyond the table uses row 0, which keeps the caller's speed and selects no traffic.
    const Preset &preset = kPresets[TestType < kPresets.size() ? TestType : 0];
    if (preset.SpeedDuplex != kKeep) Params->SpeedDuplex = preset.SpeedDuplex;
    Params->PhyOption1 = preset.Options[0];
    Params->PhyOption2 = preset.Options[1];
    Params->PhyOption3 = preset.Options[2];
    Params->PhyOption4 = preset.Options[3];
    Params->AutoNegControl = preset.AutoNeg;
    Params->TrafficMode = preset.Traffic;
    Params->PacketSize = preset.PacketSize;
    Params->PacketType = preset.PacketType;
    Params->DataPattern = preset.DataPattern;
    if (TestType >= 1 && TestType <= 19) Params->TestType = TestType;

    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_LINK_SETTINGS settings{};
    // The structure carries its own size, set before the call that fills it. Reading the current
    // settings first keeps the fields that are not changed below.
    settings.Size = sizeof(settings);
    VekGetLinkSettings(handle, &settings);
    const UINT32 speed = Params->SpeedDuplex;
    // Other speed codes leave the settings as read, and the link is reset with those.
    if (speed == 1 || speed == 2 || speed == 4 || speed == 8 || speed == 32 || speed == 128) {
        settings.ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(speed);
        settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(speed);
        // Codes 32 and 128 are reached through negotiation, lower ones are forced. Type 10 with
        // code 8 turns negotiation off, type 16 with code 32 turns it on.
        settings.AutoNegEnabled = speed >= 32 ? TRUE : FALSE;
    }
    VekResetLink(handle, &settings, nullptr);
    // Gives the link reset time before the callers start on the PHY registers; without it their
    // writes could meet a PHY still being reset.
    VekDelayMilliseconds(250);
    VekMaskedDebugPrint(kExitMask, "GenericSetupIeeeTest exit status is %x!\n", 0u);
    // Success is returned whatever the link calls above reported, so callers learn nothing about
    // the link from it.
    return VEK_SUCCESS;
}

// ---- Gigabit family --------------------------------------------------------------------------------------------

VEK_STATUS _IeeeBrelSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params) {
    // No gigabit PHY has the 10GBASE-T or serial-link modes.
    if (TestType > 19) return NotSupported();
    // Stored before the special modes run, since they take the type from the parameters and not
    // from an argument.
    Params->TestType = TestType;
    BOOLEAN handled = FALSE;
    const VEK_STATUS status = _IeeeBrelSetSpecialTestModes(Node, Params, &handled);
    // A type that was fully handled must not reach the option step below, which would write
    // registers 16 and 0 again over the test mode.
    if (handled) return status;

    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT16 vendor = Vendor(handle);
    const UINT32 phyId = PhyId(handle);
    const VEK_MAC_TYPE mac = VekGetMacType(handle);
    UINT16 r16 = 0, r0 = 0, r18 = 0;
    // The have flags guard the write-back: a register that could not be read would otherwise be
    // overwritten with a value built from 0.
    const bool have16 = VekReadPhyRegister16(handle, 16, &r16) == VEK_SUCCESS;
    const bool have0 = VekReadPhyRegister16(handle, 0, &r0) == VEK_SUCCESS;
    const bool have18 = vendor == kVendorVelok && VekReadPhyRegister16(handle, 18, &r18) == VEK_SUCCESS;
    // Bit 12 enables auto-negotiation and bit 9 restarts it; the next line clears the enable bit
    // alone.
    if (Params->AutoNegControl == 2) r0 |= 0x1200;
    if (Params->AutoNegControl == 1) r0 &= static_cast<UINT16>(~0x1000);
    if (vendor == kVendorMarvell) {
        ApplyOption(r16, Params->PhyOption1, 1u << 10);
        if (mac == kMacGigabit3) {
            ApplyOption(r16, Params->PhyOption2, 1u << 8);
            ApplyOption(r16, Params->PhyOption3, 1u << 9);
        }
        // The crossover choice sits in bits 6:5: 3 gives 00, 1 gives 01 and 2 gives 11. Mode 0
        // leaves them alone.
        if (Params->CrossoverMode == 3) r16 = static_cast<UINT16>(r16 & ~0x60);
        if (Params->CrossoverMode == 1) r16 = static_cast<UINT16>((r16 & ~0x60) | 0x20);
        if (Params->CrossoverMode == 2) r16 |= 0x60;
        // Comes last on purpose of order: it clears bits 7:4 and so overrides the crossover choice
        // just made. For types 10 to 14 it also clears bit 10, undoing option 1.
        if (IsCb(phyId)) r16 &= (TestType >= 10 && TestType <= 14) ? 0xFB0F : 0xFF0F;
    }
    if (vendor == kVendorVelok) {
        ApplyOption(r16, Params->PhyOption1, 1u << 14);
        ApplyOption(r16, Params->PhyOption2, 1u << 12);
        ApplyOption(r16, Params->PhyOption3, 1u << 11);
        // On this vendor the crossover field is bits 13:12 of register 18: 3 gives 00, 1 gives 10
        // and 2 gives 01.
        if (Params->CrossoverMode == 3) r18 = static_cast<UINT16>(r18 & ~0x3000);
        if (Params->CrossoverMode == 1) r18 = static_cast<UINT16>((r18 & ~0x3000) | 0x2000);
        if (Params->CrossoverMode == 2) r18 = static_cast<UINT16>((r18 & ~0x3000) | 0x1000);
    }
    if (have16) {
        Write(handle, 16, r16);
        if (vendor == kVendorMarvell) Write(handle, 16, r16);
    }
    if (have0) Write(handle, 0, r0);
    if (have18) Write(handle, 18, r18);
    return status;
}

// Handled is the contract with _IeeeBrelSetupTest: a vendor function sets it when the type needs
// no further work, and otherwise the caller applies the PHY options. It has to be FALSE on entry.
VEK_STATUS _IeeeBrelSetSpecialTestModes(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params, BOOLEAN *Handled) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 type = Params->TestType;
    VEK_STATUS status = VEK_SUCCESS;
    const UINT32 phyId = PhyId(handle, &status);
    // The vendor is the upper half of the identifier: 0x01410CB0 gives 0x0141.
    const UINT16 vendor = static_cast<UINT16>(phyId >> 16);
    bool vendorRan = false;
    if (type >= 1 && type <= 19) {
        vendorRan = true;
        switch (vendor) {
        case kVendorVelok:
            // The presets and their link reset come before the vendor's register writes, so the
            // reset does not act on a mode already programmed. The LSI branch takes no presets and
            // keeps the traffic mode of the caller.
            _IeeeGenericSetupTest(Node, type, Params);
            status = _IeeeBrelSetSpecialTestModesForVelok(Node, Params, Handled);
            break;
        case kVendorMarvell:
            _IeeeGenericSetupTest(Node, type, Params);
            status = _IeeeBrelSetSpecialTestModesForMarvel(Node, Params, Handled);
            break;
        case kVendorAtheros:
            _IeeeGenericSetupTest(Node, type, Params);
            status = _IeeeBrelSetSpecialTestModesForAtheros(Node, Params, Handled);
            break;
        case kVendorLsi:
            status = _IeeeBrelSetSpecialTestModesForLsi(Node, Params, Handled);
            break;
        default:
            // With no vendor function run, the status of the identifier read is what this function
            // returns.
            vendorRan = false;
            break;
        }
    }
    // The common sequence for the 1000BASE-T modes, used when no vendor function claimed the type:
    // negotiation off, old mode cleared, new mode written.
    if (type >= 15 && type <= 19 && !*Handled) {
        Params->TrafficMode = 0;
        *Handled = TRUE;
        VekDelayMilliseconds(100);
        Modify(handle, 0, 0x1000, 0);
        VekDelayMilliseconds(500);
        UINT16 r0 = 0;
        // A second look after half a second: if the enable bit is set again, it is cleared once
        // more before the test mode goes in.
        if (VekReadPhyRegister16(handle, 0, &r0) == VEK_SUCCESS && (r0 & 0x1000) != 0)
            Write(handle, 0, static_cast<UINT16>(r0 & ~0x1000));
        VekDelayMilliseconds(100);
        // The mode codes are ORed into register 9 later, so its upper byte has to be 0 first.
        // Otherwise bits of an older mode would mix with the new code.
        Modify(handle, 9, 0xFF00, 0);
        VekDelayMilliseconds(100);
        const VEK_STATUS modes = _IeeeSetGigabitTestModes(Node, Params, Handled);
        // This PHY gets a reset with negotiation enabled, 3 seconds after the test mode was
        // written.
        if (phyId == kMarvellCa0) {
            VekDelayMilliseconds(3000);
            Write(handle, 0, 0x9140);
        }
        // A vendor function that declined these types leaves them to this sequence: no failure.
        if (vendorRan) status = modes;
    }
    return status;
}

// Writes the test mode into register 9. Callers prepare register 0 beforehand; this function sets
// Handled itself, before it knows whether the register access works.
VEK_STATUS _IeeeSetGigabitTestModes(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params, BOOLEAN *Handled) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    *Handled = TRUE;
    UINT16 r9 = 0;
    const VEK_STATUS read = VekReadPhyRegister16(handle, 9, &r9);
    VekDelayMilliseconds(100);
    const UINT32 type = Params->TestType;
    if (type == 15) {
        // Bits 15:13 hold the test mode, so masking with 0x1FFF returns to normal operation. Type
        // 15 then writes register 0 to enable negotiation again.
        r9 &= 0x1FFF;
        Write(handle, 0, 0x1000);
        VekDelayMilliseconds(100);
    } else if (type >= 16 && type <= 19) {
        // Type 17 takes entry 1, 0x5B00, whose bits 15:13 are 010, test mode 2. The OR gives
        // exactly this code only if those bits were clear before.
        r9 |= kClause40Codes[type - 16];
    }
    // Tested this late so that the register 0 write of type 15 still happens; only the write of
    // register 9 depends on the read.
    if (read != VEK_SUCCESS) return read;
    return Write(handle, 9, r9);
}

VEK_STATUS _IeeeBrelSetSpecialTestModesForVelok(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params,
                                                BOOLEAN *Handled) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 type = Params->TestType;
    VEK_STATUS status = VEK_SUCCESS;
    // The low nibble of register 18 becomes 9 for type 10 and 8 for type 12, and bits 13:12 are
    // cleared. A value of 0x3005 thus becomes 0x0009 for type 10.
    if (type == 10 || type == 12) {
        *Handled = TRUE;
        UINT16 r18 = 0;
        if (VekReadPhyRegister16(handle, 18, &r18) == VEK_SUCCESS)
            Write(handle, 18, static_cast<UINT16>((r18 & 0xCFF0) + (type == 10 ? 9 : 8)));
        Modify(handle, 16, 0, 0x4000);
        return VEK_SUCCESS;
    }
    if (type >= 15 && type <= 19) {
        Modify(handle, 18, 0x3000, 0);
        // Only this exact identifier writes the test mode here. Others leave Handled unset, and
        // the common sequence in _IeeeBrelSetSpecialTestModes takes over.
        if (PhyId(handle) == kPhyIdVelokClause40) {
            VekDelayMilliseconds(100);
            Modify(handle, 0, 0x1000, 0);
            VekDelayMilliseconds(100);
            status = _IeeeSetGigabitTestModes(Node, Params, Handled);
        }
    }
    return status;
}

VEK_STATUS _IeeeBrelSetSpecialTestModesForMarvel(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params,
                                                 BOOLEAN *Handled) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 type = Params->TestType;
    const UINT32 phyId = PhyId(handle);
    const VEK_MAC_TYPE mac = VekGetMacType(handle);
    // Bit 10 is cleared for each type first, so the branches below need to set it only where they
    // want it.
    Modify(handle, 16, 0x400, 0);
    if (In(kMarvellFirstGroup, phyId)) {
        // Both fields are cleared before any type is programmed, so that a previous type 6, 10 or
        // 12 leaves nothing behind.
        Modify(handle, 26, 0xC, 0);
        ModifyMac(handle, 0x0E14, 0x20, 0);
        // Writing 0 to register 0 forces 10 Mb/s half duplex without negotiation, the speed of
        // types 1 to 9.
        if (type >= 1 && type <= 9) Write(handle, 0, 0);
        if (type == 1 || type == 2 || type == 3 || type == 5 || type == 9) {
            Modify(handle, 16, 0, 0x400);
            VekDelayMilliseconds(100);
            // Type 9 stops after bit 10. The others go through register 22, which is set to 6 for
            // one write to register 16 and must be back at 0 before the accesses that follow.
            if (type != 9) {
                Write(handle, 22, 6);
                VekDelayMilliseconds(100);
                Write(handle, 16, 0);
                VekDelayMilliseconds(100);
                Write(handle, 22, 0);
                VekDelayMilliseconds(100);
                Write(handle, 0, 0);
                VekDelayMilliseconds(1000);
            }
        }
        // Sets the bit that was cleared a few lines above, so it is on for type 6 alone.
        if (type == 6) ModifyMac(handle, 0x0E14, 0, 0x20);
        // Types 1 to 7 stay unhandled and continue with the PHY options in _IeeeBrelSetupTest.
        if (type == 8 || type == 9) *Handled = TRUE;
        if (type >= 10 && type <= 14) {
            *Handled = TRUE;
            // A reset with 100 Mb/s selected. Register 26 is written after the wait, once the
            // reset has had a second to finish.
            Write(handle, 0, 0xA000);
            VekDelayMilliseconds(1000);
            if (type == 10 || type == 12)
                Modify(handle, 26, 0xC, type == 10 ? 0x8 : 0xC);
            else
                Write(handle, 26, 0);
            // Types 10 to 13 need bits 6:5 of register 16 clear. If they are found set, they are
            // cleared and the reset and its wait are repeated; type 14 keeps them.
            if (type <= 13) {
                UINT16 r16 = 0;
                if (VekReadPhyRegister16(handle, 16, &r16) == VEK_SUCCESS && (r16 & 0x60) != 0) {
                    Write(handle, 16, static_cast<UINT16>(r16 & ~0x60));
                    VekDelayMilliseconds(100);
                    Write(handle, 0, 0xA000);
                    VekDelayMilliseconds(1000);
                }
            }
        }
    } else if (type >= 10 && type <= 14) {
        *Handled = TRUE;
        Write(handle, 0, 0xA000);
        if (!IsCb(phyId)) Modify(handle, 16, 0, 0x400);
        // Type 10 gives 0x8, type 12 gives 0xC, and 11, 13 and 14 give 0, which just clears the
        // field.
        const UINT16 set = type == 10 ? 0x8 : type == 12 ? 0xC : 0;
        // The same two-bit field lives in register 26 on these PHYs and behind the pair 29 and 30
        // on the rest. _IeeeBrelDisableTestBits makes the matching choice.
        if (mac == kMacGigabit40 || In(kMarvellRegister26, phyId)) {
            Modify(handle, 26, 0xC, set);
            if (IsCb(phyId)) {
                Modify(handle, 16, 0xF0, 0);
                Write(handle, 0, 0xA000);
            }
        } else {
            Write(handle, 29, 2);
            Modify(handle, 30, 0xC, set);
        }
    }
    if (type >= 15 && type <= 19) {
        // Returns with Handled unset, so the common sequence programs the mode and ends with this
        // PHY's extra reset.
        if (phyId == kMarvellCa0) {
            Modify(handle, 16, 0x60, 0);
            return VEK_SUCCESS;
        }
        // Forces 1000 Mb/s full duplex without negotiation. The mode itself is written by the
        // common sequence, as Handled is not set here.
        Write(handle, 0, 0x0140);
        if (phyId == kMarvellEa2) {
            WriteEx(handle, 0, 16, 0x0400);
            WriteEx(handle, 0, 0, 0x9140);
        }
    }
    return VEK_SUCCESS;
}

namespace {
// The software flag of the chipset-integrated gigabit MACs (MAC types 50 to 57), bit 5 of EXTCNF_CTRL, held for the
// life of the object; on every other MAC type nothing. It is taken as the family's PHY accesses take it: while the
// flag is clear it is set and its read-back awaited; a flag firmware or hardware keeps set is waited for and, after
// the wait, not taken. Only a flag this object set is cleared again.
class ChipsetSoftwareFlag {
  public:
    explicit ChipsetSoftwareFlag(VEK_ADAPTER_HANDLE Handle) : handle_(Handle) {
        const VEK_MAC_TYPE type = VekGetMacType(Handle);
        // On other MAC types set_ stays false, so the destructor does nothing either.
        if (type < kFirstChipsetMac || type > kLastChipsetMac) return;
        // Up to 100 tries with 1 ms between them, so a flag that stays set is waited for about 100
        // ms before the object goes on without it.
        for (UINT32 attempt = 0; attempt < kAttempts && !set_; ++attempt) {
            UINT32 control = 0;
            if (VekReadMacRegister32(handle_, kExtConfigControl, &control) != VEK_SUCCESS) return;
            if ((control & kSoftwareFlag) == 0) {
                // The flag is ORed into the value just read, which keeps the other bits of the
                // register.
                set_ = VekWriteMacRegister32(handle_, kExtConfigControl, control | kSoftwareFlag) == VEK_SUCCESS;
                // Waits up to 200 ms for the flag to read back. If it does not, set_ is still
                // true, so the destructor clears it all the same.
                for (UINT32 poll = 0; set_ && poll < kConfirmPolls; ++poll) {
                    if (VekReadMacRegister32(handle_, kExtConfigControl, &control) == VEK_SUCCESS &&
                        (control & kSoftwareFlag) != 0)
                        break;
                    VekDelayMilliseconds(1);
                }
                break;
            }
            VekDelayMilliseconds(1);
        }
    }
    ~ChipsetSoftwareFlag() {
        UINT32 control = 0;
        // The register is read afresh, so bits changed while the flag was held are not overwritten
        // with old ones.
        if (set_ && VekReadMacRegister32(handle_, kExtConfigControl, &control) == VEK_SUCCESS)
            VekWriteMacRegister32(handle_, kExtConfigControl, control & ~kSoftwareFlag);
    }
    // A copy would clear the flag a second time, possibly after someone else had taken it.
    ChipsetSoftwareFlag(const ChipsetSoftwareFlag &) = delete;
    ChipsetSoftwareFlag &operator=(const ChipsetSoftwareFlag &) = delete;

  private:
    static constexpr VEK_MAC_TYPE kFirstChipsetMac = 50, kLastChipsetMac = 57;
    static constexpr VEK_REGISTER kExtConfigControl = 0x0F00;
    static constexpr UINT32 kSoftwareFlag = 0x20;
    static constexpr UINT32 kAttempts = 100, kConfirmPolls = 200;
    VEK_ADAPTER_HANDLE handle_;
    // True once the write of the flag succeeded, and the destructor's sole reason to clear it.
    bool set_ = false;
};

// Debug register 18's code of types 1-9 (the gigabit and fast-ethernet Atheros PHYs differ only in type 4).
UINT16 AtherosTenCode(UINT32 Type, bool FastEthernet) {
    switch (Type) {
    case 1:
    case 9:
        return 0x20;
    case 2:
    case 5:
        return 2;
    case 3:
        return 1;
    case 8:
        return 3;
    case 4:
        return FastEthernet ? 3 : 0;
    default:
        return 0;
    }
}
// The codes fit inside the bits that 0xFF1F drops (0xE0). Types 11 and 14 get 0, so for them the
// field is just cleared.
UINT16 AtherosHundredCode(UINT32 Type) { return Type == 10 ? 0x40 : Type == 12 ? 0x20 : Type == 13 ? 0x80 : 0; }
}  // namespace

VEK_STATUS _IeeeBrelSetSpecialTestModesForAtheros(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params,
                                                  BOOLEAN *Handled) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 type = Params->TestType;
    {
        // The two MDI control commands reach the PHY past the family's PHY access: on the chipset LAN they are
        // given under its software flag, as every PHY access there is.
        const ChipsetSoftwareFlag flag(handle);
        // Each command is followed by 64 microseconds before anything else happens. The block then
        // closes and releases the flag before the first ordinary PHY access below.
        VekWriteMacRegister32(handle, 0x0020, 0x043F6100);
        VekDelayMicroseconds(64);
        VekWriteMacRegister32(handle, 0x0020, 0x04320001);
        VekDelayMicroseconds(64);
    }
    Modify(handle, 16, 0x60, 0);
    // The reset comes before the debug registers are written and before any type is programmed.
    Modify(handle, 0, 0, 0x8000);
    WriteDebug(handle, 11, 0x3C09);
    ModifyDebug(handle, 41, 0x7FFE, 0);
    if (type >= 1 && type <= 9) {
        *Handled = TRUE;
        if (type == 6) WriteEx(handle, 0, 0, 0);
        ModifyDebug(handle, 18, 0xFFDC, AtherosTenCode(type, false));
        // Type 7 is reported as not implemented, yet Handled is already set, so the caller passes
        // this on and applies no options.
        if (type == 7) return NotImplemented();
    } else if (type >= 10 && type <= 14) {
        *Handled = TRUE;
        Write(handle, 0, 0x2000);
        UINT16 r16 = 0;
        // Read before the units are switched on, written after it; the code is thus the last thing
        // to reach the PHY.
        const VEK_STATUS read = ReadDebug(handle, 16, &r16);
        if (type == 11 || type == 14) {
            WriteEx(handle, 0, 0, 0x2000);
            // The order is the difference between the two types: 11 switches on the transmitter
            // first, 14 the receiver first.
            if (type == 11) {
                VekSetTransmitUnit(handle, TRUE);
                VekSetReceiveUnit(handle, TRUE);
            } else {
                VekSetReceiveUnit(handle, TRUE);
                VekSetTransmitUnit(handle, TRUE);
            }
        }
        if (read == VEK_SUCCESS)
            WriteDebug(handle, 16, static_cast<UINT16>((r16 & 0xFF1F) | AtherosHundredCode(type)));
    }
    return VEK_SUCCESS;
}

VEK_STATUS _IeeeBrelSetSpecialTestModesForLsi(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params,
                                              BOOLEAN *Handled) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 type = Params->TestType;
    const UINT32 phyId = PhyId(handle);
    const LsiPhy *lsi = FindLsi(phyId);
    // Handled is still unset here, so types 15 to 19 continue with the common sequence even on an
    // unlisted PHY.
    if (lsi == nullptr) return NotImplemented();
    // A - 1 is the neighbouring indirect address: 0x888B gives 0x888A.
    const UINT16 a = lsi->A, a1 = static_cast<UINT16>(lsi->A - 1);
    // From here to the type branches, everything a former type may have set is brought to a common
    // start, so types can follow one another without a stop between them.
    WriteLsi(handle, a, 3);
    WriteLsi(handle, a, 0);
    WriteLsi(handle, a1, 4);
    WriteLsi(handle, a1, 0);
    WriteLsi(handle, lsi->R1, 0);
    WriteLsi(handle, lsi->R2, 0);
    WriteLsi(handle, lsi->R3, 0);
    WriteLsi(handle, lsi->R4, 0);
    WriteEx(handle, 0, 19, (phyId == 0x01540050 || phyId == 0x015403A0) ? 0x1401 : 0x1001);
    // This PHY gets register 18 written whole. Bit 2, which the others have ORed in, is also set
    // in 0x840E.
    if (phyId == 0x015400A0)
        WriteEx(handle, 0, 18, 0x840E);
    else
        ModifyEx(handle, 0, 18, 0, 4);
    WriteLsi(handle, 0x940E, 1);
    WriteLsi(handle, 0x9410, 3);
    if (type >= 1 && type <= 9) {
        *Handled = TRUE;
        // Clears both speed bits and the negotiation enable and sets loopback, which gives 10 Mb/s
        // in loopback. Types 4 and 6 later write 0 to register 0 and so drop the loopback.
        ModifyEx(handle, 0, 0, 0x3040, 0x4000);
        WriteLsi(handle, lsi->R1, 1);
        WriteLsi(handle, lsi->R2, 1);
        WriteLsi(handle, lsi->R4, 3);
        WriteLsi(handle, lsi->R4, 0);
        switch (type) {
        case 1:
        case 9:
            WriteLsi(handle, lsi->R4, 4);
            WriteLsi(handle, lsi->R3, 0x05CA);
            WriteLsi(handle, a1, 3);
            WriteLsi(handle, a1, 0);
            break;
        case 2:
        case 3:
        case 5:
            // Types 2, 3 and 5 share the steps and differ in two values: type 3 uses 3 where the
            // others use 1, and type 2 uses 0x002E where the others use 0x05CA.
            WriteLsi(handle, lsi->R4, type == 3 ? 3 : 1);
            WriteLsi(handle, lsi->R3, type == 2 ? 0x002E : 0x05CA);
            WriteLsi(handle, a1, 3);
            // Address A - 1 holds the value 3 for 100 ms before it goes back to 0; type 1 clears
            // it at once.
            VekDelayMilliseconds(100);
            WriteLsi(handle, a1, 0);
            break;
        case 4:
            WriteEx(handle, 0, 0, 0);
            break;
        case 6: {
            WriteEx(handle, 0, 0, 0);
            ModifyEx(handle, 0, 21, 0x8, 0);
            ModifyEx(handle, 776, 18, 0, 1);
            ModifyEx(handle, 0, 18, 0x600, 0);
            break;
        }
        case 8:
            VekSetTransmitUnit(handle, TRUE);
            // Clears the negotiation enable and the duplex bit, leaving the loopback set above.
            ModifyEx(handle, 0, 0, 0x1100, 0);
            WriteLsi(handle, a1, 0);
            break;
        case 7:
            return NotImplemented();
        default:
            break;
        }
        return VEK_SUCCESS;
    }
    if (type >= 10 && type <= 14) {
        *Handled = TRUE;
        // 100 Mb/s with loopback as the common start. Type 11 writes it again with full duplex,
        // and type 14 replaces it by 0x2100, which has no loopback.
        WriteEx(handle, 0, 0, 0x6000);
        switch (type) {
        case 10:
            WriteLsi(handle, a, 3);
            break;
        case 11:
            WriteEx(handle, 0, 0, 0x6100);
            break;
        case 12:
            WriteLsi(handle, a, 1);
            break;
        case 13:
            ModifyEx(handle, 0, 19, 0, 0x400);
            ModifyEx(handle, 0, 0, 0, 0x2000);
            break;
        default:
            WriteEx(handle, 0, 0, 0x2100);
            ModifyEx(handle, 0, 18, 0, 0x400);
            ModifyEx(handle, 0, 18, 0x4, 0);
            break;
        }
        return VEK_SUCCESS;
    }
    // Reached by types 15 to 19 after the common start above. Handled stays unset, so the caller
    // runs the common sequence and returns that result instead.
    return NotImplemented();
}

VEK_STATUS _IeeeBrelDisableTestBits(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Bits 15:13 of register 9 select the 1000BASE-T test mode, so this ends types 16 to 19 on
    // every vendor before the vendor's own fields are cleared.
    Modify(handle, 9, 0xE000, 0);
    VEK_STATUS status = VEK_SUCCESS;
    const UINT32 phyId = PhyId(handle, &status);
    switch (phyId >> 16) {
    case kVendorVelok:
        Modify(handle, 16, 0x1800, 0);
        Modify(handle, 18, 0x000F, 0x0800);
        break;
    case kVendorMarvell:
        // Mirrors the set-up: PHYs that do not use register 26 get the field behind registers 29
        // and 30 cleared.
        if (VekGetMacType(handle) != kMacGigabit40 && !In(kMarvellStopRegister26, phyId)) {
            Write(handle, 29, 2);
            Write(handle, 30, 0);
            break;
        }
        Modify(handle, 26, 0xC, 0);
        if (In(kMarvellFirstGroup, phyId)) ModifyMac(handle, 0x0E14, 0x20, 0);
        break;
    case kVendorAtheros:
        // The masks are the set-up's, with nothing added, so exactly the fields of types 1 to 9
        // and 10 to 14 go back to 0.
        ModifyDebug(handle, 18, 0xFFDC, 0);
        ModifyDebug(handle, 16, 0xFF1F, 0);
        break;
    case kVendorLsi: {
        const LsiPhy *lsi = FindLsi(phyId);
        const UINT16 c = lsi != nullptr ? lsi->StopC : 0, b = lsi != nullptr ? lsi->StopB : 0;
        // Register 16 takes the address and 17 the value, so these four writes must stay in this
        // order.
        Write(handle, 16, c);
        Write(handle, 17, 0);
        Write(handle, 16, b);
        Write(handle, 17, 0);
        break;
    }
    default:
        break;
    }
    // This is the status of the identifier read; the register writes above do not influence it.
    return status;
}

// ---- Fast-ethernet family ----------------------------------------------------------------------------------

VEK_STATUS _IeeeCoskSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params) {
    const VEK_STATUS status = _IeeeGenericSetupTest(Node, TestType, Params);
    if (TestType > 14) return NotSupported();
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    if (Vendor(handle) == kVendorAtheros) {
        BOOLEAN handled = FALSE;
        const VEK_STATUS special = _IeeeCoskSetSpecialTestModesForAtheros(Node, Params, &handled);
        // Once the Atheros function has handled the type, its only result passed on is not
        // implemented, as for type 7; other failures count as success.
        if (handled) return FirstFailure(status, special == VEK_NOT_IMPLEMENTED ? special : VEK_SUCCESS);
    }
    UINT16 r17 = 0;
    if (VekReadPhyRegister16(handle, 17, &r17) != VEK_SUCCESS) return status;
    ApplyOption(r17, Params->PhyOption2, 1u << 15);
    ApplyOption(r17, Params->PhyOption3, 1u << 14);
    ApplyOption(r17, Params->PhyOption4, 1u << 12);
    const UINT32 speed = Params->SpeedDuplex;
    const bool option1 = Params->PhyOption1 == 1;
    // Both bits are cleared and at most one is set again, by speed. For type 10 (speed 8, options
    // 1, 1, 1, 2) a register holding 0 becomes 0xC800.
    r17 = static_cast<UINT16>(r17 & ~0x0802);
    if (option1 && (speed == 4 || speed == 8)) r17 |= 0x0800;
    if (option1 && (speed == 1 || speed == 2)) r17 |= 0x0002;
    Write(handle, 17, r17);
    return status;
}

VEK_STATUS _IeeeCoskSetSpecialTestModesForAtheros(TOSK_ADAPTER_NODE *Node, IEEE_TEST_PARAMETERS *Params,
                                                  BOOLEAN *Handled) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 type = Params->TestType;
    // Each debug access waits this long after the select and after the data, so a
    // read-modify-write lasts at least 40 ms.
    constexpr UINT32 kSettleMs = 10;
    VEK_STATUS status = VEK_SUCCESS;
    if (type >= 1 && type <= 9) {
        *Handled = TRUE;
        if (type == 6) WriteEx(handle, 0, 0, 0);
        status = ModifyDebug(handle, 18, 0xFFDC, AtherosTenCode(type, true), kSettleMs);
        if (type == 7) return NotImplemented();
    } else if (type >= 10 && type <= 14) {
        *Handled = TRUE;
        UINT16 r16 = 0;
        const VEK_STATUS read = ReadDebug(handle, 16, &r16, kSettleMs);
        if (type == 11 || type == 14) {
            WriteEx(handle, 0, 0, 0x2000);
            // As in the gigabit family the order tells the types apart: transmitter first for 11,
            // receiver first for 14, with a settle time after each.
            if (type == 11) VekSetTransmitUnit(handle, TRUE); else VekSetReceiveUnit(handle, TRUE);
            VekDelayMilliseconds(kSettleMs);
            if (type == 11) VekSetReceiveUnit(handle, TRUE); else VekSetTransmitUnit(handle, TRUE);
            VekDelayMilliseconds(kSettleMs);
        }
        status = read;
        if (read == VEK_SUCCESS)
            status = WriteDebug(handle, 16, static_cast<UINT16>((r16 & 0xFF1F) | AtherosHundredCode(type)), kSettleMs);
    }
    return status;
}

VEK_STATUS _IeeeCoskDisableTestBits(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_STATUS status = VEK_SUCCESS;
    const UINT32 phyId = PhyId(handle, &status);
    if (phyId == 0x00154061 || phyId == 0x004DD061) {
        UINT16 value = 0;
        ReadDebug(handle, 18, &value);
        return ReadDebug(handle, 16, &value);
    }
    // 0xD802 is the sum of the bits the set-up may set in register 17: 15, 14, 12, 11 and 1. A new
    // option bit there has to be added here.
    return Modify(handle, 17, 0xD802, 0);
}

// ---- Serial link: run, lanes, MSE, SNR, logarithms ---------------------------------------------------------

VEK_STATUS IeeeHssRunTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, UINT32 Word0, UINT32 Word1, UINT32 *StopFlag) {
    VekMaskedDebugPrint(kEntryMask, "Entering IeeeHssRunTest\n");
    IEEE_TEST_PARAMETERS params{};
    params.PatternWords[0] = Word0;
    params.PatternWords[1] = Word1;
    // Type 46 takes its pattern from these words. The 40 Gb family uses the count as the pattern
    // length, while the 10 Gb family looks at the two words alone.
    params.PatternWordCount = 2;
    const VEK_STATUS status = IeeeSetupTest(Node, TestType, &params);
    // No traffic is sent, so the wait is the test. After a failed set-up the stop follows at once.
    if (status == VEK_SUCCESS) WaitForStop(StopFlag, 1);
    return FirstFailure(status, IeeeStopTest(Node));
}

VEK_STATUS IeeeHssGetLanes(VEK_ADAPTER_HANDLE *Handle, UINT8 Lanes[4]) {
    if (VekGetAdapterFamily(*Handle) != kFamilyPrax) return NotImplemented();
    UINT32 value = 0;
    const VEK_STATUS status = VekReadMacRegister32(*Handle, 0x42B8, &value);
    if (status != VEK_SUCCESS) return status;
    // Lane n is bit 25 + n and is returned as 0 or 1. A register value of 0x0A000000 gives the
    // lanes 1, 0, 1, 0.
    for (UINT32 lane = 0; lane < 4; ++lane) Lanes[lane] = static_cast<UINT8>((value >> (25 + lane)) & 1);
    return VEK_SUCCESS;
}

// Lanes packs one byte per lane, lane 0 lowest, and any non-zero byte enables its lane. 0x00010001
// therefore sets bits 25 and 27 and clears 26 and 28.
VEK_STATUS IeeeHssSetLanes(VEK_ADAPTER_HANDLE *Handle, UINT32 Lanes) {
    if (VekGetAdapterFamily(*Handle) != kFamilyPrax) return NotImplemented();
    UINT32 value = 0;
    const VEK_STATUS status = VekReadMacRegister32(*Handle, 0x42B8, &value);
    if (status != VEK_SUCCESS) return status;
    for (UINT32 lane = 0; lane < 4; ++lane) {
        const UINT32 bit = 1u << (25 + lane);
        value = ((Lanes >> (8 * lane)) & 0xFF) != 0 ? (value | bit) : (value & ~bit);
    }
    return VekWriteMacRegister32(*Handle, 0x42B8, value);
}

namespace {
struct AnalogWrite {
    UINT8 Block, Register, Value;
};
// Written in this order. Block 1, register 0x42 appears twice: the last write repeats 0x89 with
// bit 5 added, after everything else is in place.
constexpr std::array<AnalogWrite, 7> kMseStart = {
    {{4, 0x80, 0xF0}, {4, 0x82, 0x18}, {1, 0x42, 0x89}, {1, 0x75, 0x10}, {1, 0x53, 0x11}, {1, 0x74, 0x05},
     {1, 0x42, 0xA9}}};
constexpr std::array<AnalogWrite, 2> kMseEnd = {{{1, 0x53, 0x10}, {1, 0x42, 0x00}}};
}  // namespace

// The 14-bit mean square error; a failed analog read is returned and leaves *Mse as it was.
VEK_STATUS _IeeeHssGetMse(TOSK_ADAPTER_NODE *Node, UINT32 *Mse) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    for (const AnalogWrite &write : kMseStart) VekWriteAnalogReg8(handle, write.Block, write.Register, write.Value);
    // The measurement runs for 4 seconds before its result is read, so a call blocks for at least
    // that long.
    VekDelayMilliseconds(4000);
    UINT8 low = 0, high = 0;
    VEK_STATUS status = VekReadAnalogReg8(handle, 1, 0x5E, &low);
    if (status == VEK_SUCCESS) status = VekReadAnalogReg8(handle, 1, 0x5F, &high);
    // The upper byte adds six bits: high 0xC1 and low 0x20 give 0x120, or 288.
    if (status == VEK_SUCCESS) *Mse = static_cast<UINT32>(high & 0x3F) << 8 | low;
    // Runs after failed reads too, so the measurement is not left switched on.
    for (const AnalogWrite &write : kMseEnd) VekWriteAnalogReg8(handle, write.Block, write.Register, write.Value);
    return status;
}

VEK_STATUS _IeeeHssGetSnr(TOSK_ADAPTER_NODE *Node, double *SnrDb) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_LINK_MODE mode = VekGetLinkMode(handle);
    VEK_LINK_STATE state{};
    // The structure carries its size, which is set before the call that fills it.
    state.Size = sizeof(state);
    VekGetLinkState(handle, &state);
    UINT32 links = 0;
    const VEK_STATUS status = VekReadMacRegister32(handle, 0x42A4, &links);
    // An established link is required in each case. Beyond that, the mode has to be SFI or XFI, or
    // register 0x42A4 has to be non-zero.
    if (!(mode == kModeSfi || mode == kModeXfi || links != 0) || !state.LinkEstablished)
        return VEK_ADAPTER_HAS_NO_LINK;
    UINT32 mse = 0;
    VEK_STATUS read = _IeeeHssGetMse(Node, &mse);
    if (read != VEK_SUCCESS) return read;
    UINT8 gain = 0;
    read = VekReadAnalogReg8(handle, 1, 0x86, &gain);
    if (read != VEK_SUCCESS) return read;
    const UINT32 g = gain & 0x7F;
    // A zero error would divide by 0 and a zero gain would ask for the logarithm of 0, so both are
    // refused and *SnrDb stays as it was.
    if (mse == 0 || g == 0) return VEK_INVALID_MAC_REGISTER;
    // With g = 40 and an error of 64 the signal is 200; 40000 / 64 / 6.25 is 100, which gives 20
    // dB.
    const double signal = 5.0 * g;
    *SnrDb = 10.0 * _IeeeLog10(signal * signal / mse / 6.25);
    // The status of the read of 0x42A4, so a value may have been stored even when this is a
    // failure.
    return status;
}

// Integrates 1/t from 1 to X with the midpoint rule. For X below 1 the step is negative and so is
// the result. The error grows with distance from 1, so _IeeeLog reduces X first.
double _IeeeLogNumerical(double X) {
    if (X <= 0) return -1e37;
    constexpr int kSteps = 100000;
    const double step = (X - 1.0) / kSteps;
    double sum = 0;
    // Starts in the middle of the first step: for X = 2 the step is 0.00001 and the first t is
    // 1.000005.
    double t = 1.0 + step / 2;
    for (int i = 0; i < kSteps; ++i, t += step) sum += 1.0 / t;
    return sum * step;
}

double _IeeeLog(double X) {
    if (X <= 0) return -1e308;
    constexpr double kE = 2.718281828459045;
    constexpr double kInverseE = 0.36787944117144233;
    int offset = 0;
    // Brings X into the range from 1/e to e and counts the divisions, each worth 1 in the result.
    // 100 is divided four times to about 1.83, and 4 + 0.605 gives 4.605. The limit of 800 exceeds
    // what any finite double needs and ends the loop for infinity.
    for (int steps = 0; steps < 800 && X > kE; ++steps, ++offset) X /= kE;
    for (int steps = 0; steps < 800 && X < kInverseE; ++steps, --offset) X *= kE;
    return offset + _IeeeLogNumerical(X);
}

double _IeeeLog10(double X) {
    if (X <= 0) return -1e308;
    // Computed on the first call and kept, which saves one integration of 100000 steps on later
    // calls.
    static const double kLogTen = _IeeeLog(10.0);
    return _IeeeLog(X) / kLogTen;
}

// ---- 10 Gb family ------------------------------------------------------------------------------------------

namespace {
// MAC registers of the serial-link patterns, read once and written back in order; a register whose read failed
// is not written.
struct PraxPatternRegisters {
    // The order is also the write order, and R0, R1, P0 and P1 refer to the entries by position.
    static constexpr std::array<VEK_REGISTER, 4> kOffsets = {0x42A0, 0x42B8, 0x42C4, 0x42C8};
    std::array<UINT32, 4> Value{};
    // Tells Store which copies are real; an unread one would otherwise put a value built from 0
    // into the register.
    std::array<bool, 4> Read{};
    UINT32 &R0() { return Value[0]; }
    UINT32 &R1() { return Value[1]; }
    UINT32 &P0() { return Value[2]; }
    UINT32 &P1() { return Value[3]; }
    void Load(VEK_ADAPTER_HANDLE Handle) {
        for (size_t i = 0; i < kOffsets.size(); ++i)
            Read[i] = VekReadMacRegister32(Handle, kOffsets[i], &Value[i]) == VEK_SUCCESS;
    }
    VEK_STATUS Store(VEK_ADAPTER_HANDLE Handle) {
        VEK_STATUS status = VEK_SUCCESS;
        for (size_t i = 0; i < kOffsets.size(); ++i) {
            // 1 ms between neighbouring registers, skipped ones included. The status returned is
            // that of the last register, 0x42C8.
            if (i != 0) VekDelayMilliseconds(1);
            status = Read[i] ? VekWriteMacRegister32(Handle, kOffsets[i], Value[i]) : VEK_SUCCESS;
        }
        return status;
    }
    // Replaces bits 31:29 and keeps the rest, including the lane bits 28:25 that IeeeHssSetLanes
    // controls.
    void PatternMode(UINT32 Bits) { R1() = (R1() & 0x1FFFFFFF) | Bits; }
};

void PraxAnalogSequence(VEK_ADAPTER_HANDLE Handle, PraxPatternRegisters &Regs, UINT8 B) {
    // Changes the copy alone; the bit reaches the hardware when the caller stores the registers.
    Regs.R1() |= 0x80000000;
    ModifyAnalog(Handle, 3, 0, 0, 0x20);
    UINT8 value = 0;
    if (VekReadAnalogReg8(Handle, 1, 3, &value) == VEK_SUCCESS) {
        VekDelayMilliseconds(1);
        // The low seven bits come from B, while bit 7 keeps the state just read: B = 0x88 is
        // written as 0x88 or as 0x08.
        VekWriteAnalogReg8(Handle, 1, 3, (value & 0x80) != 0 ? B : static_cast<UINT8>(B - 0x80));
    }
}
}  // namespace

VEK_STATUS _IeeePraxSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    Params->TrafficMode = 0;
    Params->TestType = TestType;
    const UINT16 vendor = Vendor(handle);
    // Clearing comes before anything is read below, so the values loaded are free of an earlier
    // test and the ORs give clean codes. It costs at least 300 ms.
    _IeeePraxDisableTestBits(Node);

    if (TestType >= 31 && TestType <= 46) {
        PraxPatternRegisters regs;
        regs.Load(handle);
        const VEK_LINK_MODE mode = VekGetLinkMode(handle);
        auto patternSetup = [&regs](UINT32 P0, UINT32 P1) {
            regs.R0() |= 1;
            regs.P0() = P0;
            regs.P1() = P1;
            regs.PatternMode(0x80000000);
        };
        const PraxPattern *pattern = FindPraxPattern(TestType);
        switch (TestType) {
        case 31:
            regs.R0() |= 1;
            regs.PatternMode(0x80000000);
            // Type 31 is written in two stages: bit 31 goes out now, and bits 30:29 follow with
            // Store at least 1 ms later.
            if (regs.Read[1]) VekWriteMacRegister32(handle, 0x42B8, regs.R1());
            VekDelayMilliseconds(1);
            regs.R1() |= 0x60000000;
            break;
        case 32:
            regs.R0() |= 1;
            regs.PatternMode(0xC0000000);
            break;
        case 33:
            // On a KR link the pattern comes from the analog registers; other modes use the two
            // pattern registers.
            if (mode == kModeKr)
                PraxAnalogSequence(handle, regs, 0x88);
            else
                patternSetup(pattern->P0, pattern->P1);
            break;
        case 34:
            if (mode == kModeKr || mode == kModeSfi)
                PraxAnalogSequence(handle, regs, 0x81);
            else
                patternSetup(pattern->P0, pattern->P1);
            break;
        case 35:
            PraxAnalogSequence(handle, regs, 0x88);
            break;
        case 37:
        case 38:
            regs.R1() |= 0x80000000;
            // The types differ in one bit: 37 sets 0x58 and 38 sets 0x18, so 37 has bit 6 in
            // addition.
            ModifyAnalog(handle, 2, 19, 0, TestType == 37 ? 0x58 : 0x18);
            ModifyAnalog(handle, 3, 0, 0x20, 0);
            ModifyAnalog(handle, 1, 30, 0x30, 0);
            break;
        case 40:
            regs.R1() |= 0x80000000;
            ModifyAnalog(handle, 2, 19, 0x18, 0);
            ModifyAnalog(handle, 3, 0, 0x20, 0);
            ModifyAnalog(handle, 1, 30, 0x30, 0x20);
            ModifyMac(handle, 0x42F0, 0, 1u << 19);
            break;
        case 46:
            regs.R0() |= 1;
            regs.PatternMode(0x80000000);
            // A zero word means keep what the register holds, so a caller cannot ask for a zero
            // word with this type.
            if (Params->PatternWords[0] != 0) regs.P0() = Params->PatternWords[0];
            if (Params->PatternWords[1] != 0) regs.P1() = Params->PatternWords[1];
            break;
        default:
            if (pattern != nullptr) patternSetup(pattern->P0, pattern->P1);
            break;  // 36, 39, 41: the registers go back as read
        }
        return regs.Store(handle);
    }
    if (TestType >= 15 && TestType <= 19) {
        UINT32 page = 29, reg = 0xC501;
        // PHYs of other vendors have the same three-bit field in 30.0x013B, which is first written
        // with 0x8000 and then read back.
        if (!Is10GBaseT(vendor)) {
            page = 30;
            reg = 0x013B;
            WriteEx(handle, page, reg, 0x8000);
        }
        UINT16 value = 0;
        const VEK_STATUS read = VekReadPhyRegister16Ex(handle, page, reg, &value);
        if (read != VEK_SUCCESS) return read;
        // For type 17 a value of 0x8003 becomes 0x0003 + 0x4000 = 0x4003. The mask makes the sum
        // free of carries.
        return WriteEx(handle, page, reg, static_cast<UINT16>((value & 0x1FFF) + kGigabitModeField[TestType - 15]));
    }
    if (TestType >= 20 && TestType <= 30) {
        UINT16 value = 0;
        const VEK_STATUS read = VekReadPhyRegister16Ex(handle, 1, 0x0084, &value);
        if (read != VEK_SUCCESS) return read;
        VekDelayMilliseconds(250);
        // The OR yields the exact code because the stop at the top cleared bits 15:10 on the
        // 10GBASE-T vendors.
        return WriteEx(handle, 1, 0x0084, static_cast<UINT16>(value | k10GBaseTCodes[TestType - 20]));
    }
    if (TestType >= 10 && TestType <= 14) {
        // Programmed: the write's status; nothing to program on this PHY: not supported.
        if (!Is10GBaseT(vendor)) return NotSupported();
        return ModifyEx(handle, 29, 0xC501, 0x3, k100BaseTxField[TestType - 10]);
    }
    if (TestType <= 9) return NotSupported();
    // Types above 46 land here: the earlier test was cleared and nothing new was programmed.
    return VEK_SUCCESS;
}

VEK_STATUS _IeeePraxDisableTestBits(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT16 vendor = Vendor(handle);
    const VEK_MAC_TYPE mac = VekGetMacType(handle);
    VEK_STATUS result = VEK_SUCCESS;
    // The serial pattern registers are cleared just for ports whose PHY and MAC type are none of
    // these.
    if (vendor != kVendorA1 && vendor != kVendor10GBaseT && mac != kMacPrax30004) {
        ModifyMac(handle, 0x42A0, 1, 0);
        ModifyMac(handle, 0x42B8, 0xE0000000, 0);
    }
    bool skipA1 = false;
    if (Is10GBaseT(vendor)) {
        // 0xE003 joins the two fields of this register: bits 15:13 of types 15 to 19 and bits 1:0
        // of types 10 to 14.
        ModifyEx(handle, 29, 0xC501, 0xE003, 0);
        result = ModifyEx(handle, 1, 0x0084, 0xFC00, 0);
        skipA1 = result != VEK_SUCCESS;
    }
    if (vendor == kVendorA1 && !skipA1) {
        ModifyEx(handle, 30, 0x013B, 0xE000, 0);
        result = VEK_SUCCESS;
    }
    if (Is10GBaseT(vendor) && mac != kMacPrax30004) {
        // Sets the reset bit of MMD device 1, after the test fields have been cleared.
        ModifyEx(handle, 1, 0, 0, 0x8000);
        VekDelayMilliseconds(500);
    }
    // Applies to every PHY; after a reset the whole wait is 800 ms.
    VekDelayMilliseconds(300);
    return result;
}

// ---- 40 Gb family ------------------------------------------------------------------------------------------
// The serial-PHY window, the forced link mode and the PHY's management come from the family's back end, which
// alone reaches its admin queue.

VEK_STATUS _IeeeOstraDisableTestBits(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_STATUS result = VEK_SUCCESS;
    const UINT16 vendor = Vendor(handle, &result);
    const UINT32 port = PortOf(Node);
    if (Is10GBaseT(vendor)) {
        // Set before the PHY registers are touched. The Marvell branch below passes TRUE instead.
        _IeeeOstraSetPhyManage(handle, FALSE);
        ModifyEx(handle, 29, 0xC501, 0xE003, 0);
        result = ModifyEx(handle, 1, 0x0084, 0xFC00, 0);
    } else if (vendor == kVendorMarvell) {
        _IeeeOstraSetPhyManage(handle, TRUE);
        ModifyEx(handle, 0, 9, 0xE000, 0);
        ModifyEx(handle, 0, 16, 0x400, 0);
        // Returns without touching the serial fields below, and with the status of this reset
        // write.
        return WriteEx(handle, 0, 0, 0x9140);
    }
    struct Field {
        // High and Low are the first and last bit of a field, both included.
        UINT32 Address, High, Low;
    };
    // The last row depends on the port: port 1 gives 0xC900. For ports 0 to 7 this equals the port
    // * 0x800 + 0xC100 of the set-up.
    const std::array<Field, 6> fields = {{{0x989C, 15, 12},
                                          {0x9838, 7, 5},
                                          {0x9808, 23, 0},
                                          {0x9838, 0, 0},
                                          {0x98A0, 0, 0},
                                          {port << 11 | 0xC100, 31, 29}}};
    for (const Field &field : fields) _IeeeOstraWriteRuvo(handle, field.Address, field.High, field.Low, 0);
    // Eight lanes, each 0x1000 above the one before.
    for (UINT32 lane = 0; lane < 8; ++lane) {
        _IeeeOstraWriteRuvo(handle, lane * 0x1000 + 0xA04, 0, 0, 0);
        _IeeeOstraWriteRuvo(handle, lane * 0x1000 + 0x814, 18, 0, 0);
    }
    return result;
}

namespace {
// XAUI uses bits 15:8 of 0x9808 and the other modes bits 7:0; the stop clears 23:0 and so covers
// both. Bit 0 of 0x98A0 is set after the lanes.
void OstraLaneEnable(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE Mode) {
    if (Mode == kModeXaui)
        _IeeeOstraWriteRuvo(Handle, 0x9808, 15, 8, 0xFF);
    else
        _IeeeOstraWriteRuvo(Handle, 0x9808, 7, 0, 0xFF);
    _IeeeOstraWriteRuvo(Handle, 0x98A0, 0, 0, 1);
}
}  // namespace

VEK_STATUS _IeeeOstraSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    Params->TrafficMode = 0;
    Params->TestType = TestType;
    const UINT16 vendor = Vendor(handle);
    const VEK_LINK_MODE mode = VekGetLinkMode(handle);
    const UINT32 port = PortOf(Node);
    _IeeeOstraDisableTestBits(Node);
    VEK_STATUS forced = VEK_SUCCESS;
    // Forced only when the requested mode differs. A failure does not end the set-up; it is
    // reported at the end if nothing else failed.
    if (Params->LinkMode != mode) forced = _IeeeOstraForceLinkMode(handle, Params->LinkMode, port);
    if (Is10GBaseT(vendor)) _IeeeOstraSetPhyManage(handle, TRUE);

    VEK_STATUS status = VEK_SUCCESS;
    if (TestType >= 31 && TestType <= 51) {
        // Clears ten registers, 0x980C to 0x9830, so no word of an earlier pattern remains.
        for (UINT32 address = 0x980C; address <= 0x9830; address += 4) _IeeeOstraWriteRuvo(handle, address, 31, 0, 0);
        const UINT32 h = port * 0x800 + 0xC100;
        _IeeeOstraWriteRuvo(handle, h, 31, 29, 0);
        const OstraPattern *pattern = nullptr;
        for (const OstraPattern &row : kOstraPatterns)
            if (row.Type == TestType) pattern = &row;
        if (TestType == 31 || TestType == 32) {
            // Type 31 puts 3 into bits 30:29 and type 32 puts 2. Bit 31 is set last, once the rest
            // of the register is ready.
            _IeeeOstraWriteRuvo(handle, h, 24, 24, 0);
            _IeeeOstraWriteRuvo(handle, h, 30, 29, TestType == 31 ? 3 : 2);
            _IeeeOstraWriteRuvo(handle, h, 31, 31, 1);
        } else if (TestType >= 36 && TestType <= 41) {
            _IeeeOstraWriteRuvo(handle, 0x9838, 7, 5, 2);
            _IeeeOstraWriteRuvo(handle, 0x9838, 4, 2, kXauiPatterns[TestType - 36]);
            _IeeeOstraWriteRuvo(handle, 0x9838, 0, 0, 1);
            _IeeeOstraWriteRuvo(handle, 0x98A0, 0, 0, 1);
            OstraLaneEnable(handle, mode);
        } else if (pattern != nullptr) {
            UINT32 length = pattern->Length;
            const UINT32 *words = pattern->Words;
            if (TestType == 46) {
                // Limited to 6 because the loop below writes six words. A count of 0 leaves the
                // generator unprogrammed, and the set-up still succeeds.
                length = Params->PatternWordCount < 6 ? Params->PatternWordCount : 6;
                words = Params->PatternWords;
            }
            if (length != 0) {
                _IeeeOstraWriteRuvo(handle, 0x989C, 15, 12, length);
                // Words beyond the length are written as well, six in all, at 0x980C to 0x9820.
                for (UINT32 i = 0; i < 6; ++i) _IeeeOstraWriteRuvo(handle, 0x980C + 4 * i, 31, 0, words[i]);
                _IeeeOstraWriteRuvo(handle, 0x9838, 6, 6, 1);
                _IeeeOstraWriteRuvo(handle, 0x98A0, 2, 1, 0);
                OstraLaneEnable(handle, mode);
                _IeeeOstraWriteRuvo(handle, 0x9838, 0, 0, 0);
                _IeeeOstraWriteRuvo(handle, 0x98A0, 0, 0, 1);
            }
        }
    } else if (TestType >= 15 && TestType <= 19) {
        const UINT16 field = kGigabitModeField[TestType - 15];
        UINT16 value = 0;
        if (vendor == kVendorMarvell) {
            status = VekReadPhyRegister16Ex(handle, 0, 9, &value);
            // Register 9 is read before the PHY reset and written after it plus 250 ms, so the
            // reset cannot wipe the new mode. If the read fails, the PHY is not touched.
            if (status == VEK_SUCCESS) {
                _IeeeOstraSetPhyManage(handle, FALSE);
                ModifyEx(handle, 0, 16, 0, 0x400);
                WriteEx(handle, 0, 0, 0x9140);
                VekDelayMilliseconds(250);
                status = WriteEx(handle, 0, 9, static_cast<UINT16>((value & 0x1FFF) + field));
            }
        } else if (Is10GBaseT(vendor)) {
            status = VekReadPhyRegister16Ex(handle, 29, 0xC501, &value);
            if (status == VEK_SUCCESS) {
                VekDelayMilliseconds(250);
                status = WriteEx(handle, 29, 0xC501, static_cast<UINT16>((value & 0x1FFF) + field));
            }
        }
    } else if (TestType >= 20 && TestType <= 30) {
        VekDelayMilliseconds(250);
        // As in the 10 Gb family, the OR relies on the stop having cleared bits 15:10.
        status = ModifyEx(handle, 1, 0x0084, 0, k10GBaseTCodes[TestType - 20]);
    } else if (TestType >= 10 && TestType <= 14) {
        if (Is10GBaseT(vendor)) {
            VekDelayMilliseconds(250);
            status = ModifyEx(handle, 29, 0xC501, 0x3, k100BaseTxField[TestType - 10]);
        } else {
            status = NotSupported();
        }
    } else if (TestType <= 9) {
        status = NotSupported();
    }
    // Undoes the TRUE passed before programming, on failure as well, since all branches come
    // through here.
    if (Is10GBaseT(vendor)) _IeeeOstraSetPhyManage(handle, FALSE);
    // A failure of the programming takes precedence over one from forcing the link mode.
    return FirstFailure(status, forced);
}

// ---- The integrated platform's ports -------------------------------------------------------------------------

VEK_STATUS _IeeeTesquinVilnoSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const PlatformBlock &block = PortOf(Node) == 1 ? kPlatformPort1 : kPlatformOtherPorts;
    // For port 1 these come to 0x820C, 0x83EC and 0x8E50.
    const UINT32 d1 = block.Base - 0xC9C, d2 = block.Base - 0xABC, d3 = block.Base - 0x58;
    constexpr UINT32 kDestination = 0;
    if (Params->LinkMode == kModeKr) {
        WriteSb(handle, kDestination, d1, 0x40000400);
        ModifySb(handle, kDestination, block.K, 0, 1u << 22);
        WriteSb(handle, kDestination, d1, 0xC0000400);
        ModifySb(handle, kDestination, block.K, 0, 1u << 22);
    }
    // From here to the loop the fields of all types are cleared, and then the eleven pattern words
    // from Base to Base + 0x28. This makes a change of type possible without a separate stop.
    ModifySb(handle, kDestination, d2, 0x7F, 0);
    ModifySb(handle, kDestination, block.E, 1u << 24, 0);
    ModifySb(handle, kDestination, d3, 0x114, 0);
    for (UINT32 word = 0; word < 11; ++word) WriteSb(handle, kDestination, block.Base + 4 * word, 0);
    switch (TestType) {
    case 33:
        ModifySb(handle, kDestination, d3, 0, 0x2800);
        for (UINT32 word = 0; word < kPlatformType33Words.size(); ++word)
            WriteSb(handle, kDestination, block.Base + 4 * word, kPlatformType33Words[word]);
        // Bit 8 is set last, after the pattern words are in place; type 34 keeps the same order.
        ModifySb(handle, kDestination, d3, 0, 0x0100);
        break;
    case 34:
        ModifySb(handle, kDestination, d3, 0, 0x0800);
        WriteSb(handle, kDestination, block.Base, 0xAAAAAAAA);
        ModifySb(handle, kDestination, d3, 0, 0x0100);
        break;
    case 35:
        ModifySb(handle, kDestination, d2, 0x7F, 8);
        ModifySb(handle, kDestination, block.E, 0, 1u << 24);
        break;
    case 37:
    case 38:
    case 40:
        ModifySb(handle, kDestination, block.G, 0, 0x0100);
        WriteSb(handle, kDestination, block.F, 0x00120100);
        // The low three bits tell the types apart: 37 gives 0, 38 gives 1 and 40 gives 3. Bit 4
        // follows in a separate write.
        ModifySb(handle, kDestination, d3, 7, TestType == 37 ? 0 : TestType == 38 ? 1 : 3);
        ModifySb(handle, kDestination, d3, 0, 0x10);
        break;
    default:
        break;
    }
    // Written last and for every type, also for those without a case, which thus end with all test
    // fields cleared.
    ModifySb(handle, kDestination, block.K, 0, 1u << 21);
    return VEK_SUCCESS;
}

VEK_STATUS _IeeeGetInPhiPhyAddress(TOSK_ADAPTER_NODE *Node, UINT8 *Address) {
    for (UINT8 address : kInPhiAddresses) {
        UINT16 id = 0;
        // Both a working read and the expected identifier are required, so another device
        // answering at the address is passed over. *Address is written on success alone.
        if (ReadInPhi(Node->AdapterHandle, 0, &id, address) == VEK_SUCCESS && id == IEEE_INPHI_ID) {
            *Address = address;
            return VEK_SUCCESS;
        }
    }
    return NotImplemented();
}

VEK_STATUS _IeeeInPhiSetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *Params) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT8 address = Params->PhyI2cAddress;
    // Other types return success without touching the PHY.
    if (TestType != 35 && TestType != 48 && TestType != 37 && TestType != 40) return VEK_SUCCESS;
    VekDelayMilliseconds(1000);
    for (const I2cWrite &write : kInPhiInit) WriteInPhi(handle, write.Offset, write.Value, address);
    // The table ended with 0x0018 at this offset; this write adds bit 0. Types 35 and 48 are
    // finished here and return its status.
    VEK_STATUS status = WriteInPhi(handle, 0x188E, 0x0019, address);
    if (VekGetMacType(handle) == kMacOstraSoc) _IeeeOstraSetPhyManage(handle, FALSE);  // the firmware leaves the PHY
    if (TestType == 35 || TestType == 48) return status;
    VekDelayMilliseconds(1000);
    const bool t37 = TestType == 37;
    // Register 0x1896 is written twice, the second time with bit 0 added, and each time 0x188E
    // follows with 0x0019. Type 37 differs from 40 in bit 6 of those values.
    const std::array<I2cWrite, 7> tail = {{{0x1298, 0x0B00},
                                           {0x1892, 0x0022},
                                           {0x188E, 0x0019},
                                           {0x1896, static_cast<UINT16>(t37 ? 0x2044 : 0x2004)},
                                           {0x188E, 0x0019},
                                           {0x1896, static_cast<UINT16>(t37 ? 0x2045 : 0x2005)},
                                           {0x188E, 0x0019}}};
    // Each write waits 50 ms, so types 37 and 40 need about 2.9 seconds in all. The status kept is
    // that of the last write.
    for (const I2cWrite &write : tail) status = WriteInPhi(handle, write.Offset, write.Value, address);
    return status;
}

VEK_STATUS _IeeeTesquinUniPhyDisableTestBits(TOSK_ADAPTER_NODE *Node) {
    // Sent in table order: 0x104 goes to 0, then to 0xF000 and back to 0, so reordering or merging
    // the rows would change the sequence.
    for (const auto &[reg, value] : kUniPhyStop) WriteSb(Node->AdapterHandle, 2, reg, value);
    return VEK_SUCCESS;
}

VEK_STATUS _IeeeTesquinUniPhySetupTest(TOSK_ADAPTER_NODE *Node, UINT32 TestType, IEEE_TEST_PARAMETERS *) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    constexpr UINT32 kDestination = 2;
    // Written before any other register of this port; the stop begins by setting it back to 0.
    WriteSb(handle, kDestination, 0x6C, 1);
    switch (TestType) {
    case 31:
    case 32:
    case 33:
    case 34: {
        // Indexed by type minus 31. Types 33 and 34 share one control word and differ in the two
        // pattern words written next.
        constexpr std::array<UINT32, 4> kControl = {0xBF000000, 0xAF000000, 0x8F000000, 0x8F000000};
        WriteSb(handle, kDestination, 0x100, kControl[TestType - 31]);
        if (TestType == 33 || TestType == 34) {
            WriteSb(handle, kDestination, 0x110, TestType == 33 ? 0x3E0F83E0 : 0x2AAAAAAA);
            WriteSb(handle, kDestination, 0x114, TestType == 33 ? 0x3E0 : 0x2AA);
        }
        WriteSb(handle, kDestination, 0x104, 0x8F000800);
        // Comes last, after the control, pattern and 0x104 registers have their values.
        WriteSb(handle, kDestination, 0x10C, 0xF00003FF);
        break;
    }
    case 38:
        WriteSb(handle, kDestination, 0x100, 0x8F000000);
        // The steps go out one by one so that the bits build up gradually; writing just the final
        // value would skip the intermediate states.
        for (UINT32 value : kUniPhyType38Steps) WriteSb(handle, kDestination, 0x10C, value);
        WriteSb(handle, kDestination, 0x104, 0x8F000800);
        WriteSb(handle, kDestination, 0x10C, 0xF003F0AA);
        break;
    default:
        break;
    }
    return VEK_SUCCESS;
}
