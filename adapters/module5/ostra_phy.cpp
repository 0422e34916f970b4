// Adapter module 5: the register routines through the admin queue, the PHY's registers, addresses and class,
// the firmware's alternate RAM, the firmware version and status, the part number and the UDP tunnel ports.
#include <array>
#include <cstdio>
#include <cstring>

#include "module5.h"
#include "ostra_devids.h"
#include "ostra_flashmap.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "veklink.h"
#include "vekos.h"
#include "vekphyflash.h"

namespace {

constexpr UINT32 kTopicFirmware = 0x200, kTopicAltRam = 0x800000, kTopicEeprom = 0x40000;
// Counted in dwords, which makes 8192 bytes.
constexpr UINT32 kAltRamDwords = 2048;
// The single-word alternate RAM commands have room for two registers; this address in the second
// place leaves it unused.
constexpr UINT32 kNoSecondRegister = 0xFFFFFFFF;
constexpr UINT32 kFirmwareVersionText = 36;  // with the terminator

// A tools-queue reference held for one scope; the reference is dropped only when it was taken.
class ToolsQueue {
  public:
    // The constructor cannot report a failure, so each user tests status() before it sends a
    // command. Scopes nest: _VekOstraGetLoopbackMode holds one while the register read it calls
    // takes another.
    explicit ToolsQueue(VEK_ADAPTER_HANDLE Handle) : handle_(Handle), status_(_VekOstraAquireToolsAq(Handle)) {}
    ~ToolsQueue() {
        if (status_ == VEK_SUCCESS) _VekOstraReleaseToolsAq(handle_);
    }
    // A copy would drop the same reference a second time when it is destroyed.
    ToolsQueue(const ToolsQueue &) = delete;
    ToolsQueue &operator=(const ToolsQueue &) = delete;
    VEK_STATUS status() const { return status_; }

  private:
    VEK_ADAPTER_HANDLE handle_;
    VEK_STATUS status_;
};

// The registers are reached directly while the flash is in programming mode or the firmware runs in debug mode:
// no admin command is answered then.
bool DirectRegisterAccess(VEK_ADAPTER_HANDLE Handle) {
    return VekGetFlashProgrammingMode(Handle) != 0 || _VekOstraInterface(Handle)->IsDebugModeOn;
}

// The PHY types' classes, written once: the MDIO clause that reaches the PHY and the SFP media class.
enum class Media : UINT8 { Unknown, Copper, Fiber };
// Both answers for a PHY type sit in one entry, so the access mode and the SFP type cannot get out
// of step when a type is added.
struct PhyTypeClass {
    VEK_OSTRA_PHY_ACCESS_MODE Access;
    Media Sfp;
};
// These helpers and the short media names exist only to keep the table below compact enough to be
// checked against its index ranges.
constexpr PhyTypeClass C22(Media m) { return {VEK_OSTRA_PHY_ACCESS_CLAUSE_22, m}; }
constexpr PhyTypeClass C45(Media m) { return {VEK_OSTRA_PHY_ACCESS_CLAUSE_45, m}; }
constexpr PhyTypeClass None(Media m) { return {VEK_OSTRA_PHY_ACCESS_CLAUSE_INVALID, m}; }
constexpr Media U = Media::Unknown, Cu = Media::Copper, Fi = Media::Fiber;
// By PHY type 0 to 34; every type above is of no clause and of unknown media.
constexpr std::array<PhyTypeClass, 35> kPhyTypeClasses = {
    C22(U),  C22(Fi), C45(Fi), C45(Fi), C45(Fi), C45(U),  C45(U),  C45(U),  C45(U),   // 0-8
    C45(U),  C45(Cu), C45(Cu), None(Fi), None(Fi), None(U), None(U), None(U),         // 9-16
    C22(Cu), C22(Cu), C45(Cu), C45(Fi), C45(Fi), C45(Cu), C45(Cu), C45(Cu),           // 17-24
    C45(Fi), C45(Fi), None(Fi), None(Fi), None(Fi), C45(Fi), C45(U), C45(U),          // 25-32
    C45(U),  C45(U)};                                                                 // 33-34
// The table is positional: an entry added or dropped in the middle shifts all that follow. These
// spot checks at 13, 19, 21, 30 and 31 stop the build when that happens.
static_assert(kPhyTypeClasses[13].Access == VEK_OSTRA_PHY_ACCESS_CLAUSE_INVALID &&
              kPhyTypeClasses[31].Access == VEK_OSTRA_PHY_ACCESS_CLAUSE_45 && kPhyTypeClasses[19].Sfp == Media::Copper &&
              kPhyTypeClasses[21].Sfp == Media::Fiber && kPhyTypeClasses[30].Sfp == Media::Fiber);

// The device ids that name the port's external PHY type.
struct ExternalPhyGroup {
    UINT16 DeviceId;
    UINT32 Type;
};
// Searched from the top, and the first match wins. A device id that is absent has no external PHY
// type, so _VekOstraGetExternalPhyType fails for it and the PHY stays marked as unavailable.
constexpr ExternalPhyGroup kExternalPhyGroups[] = {
    {OSTRA_DEV_ID_M502_10G_BASE_T_FIRST, OSTRA_PHY_TYPE_10GBASE_T},
    {OSTRA_DEV_ID_M502_10G_BASE_T_SECOND, OSTRA_PHY_TYPE_10GBASE_T},
    {OSTRA_DEV_ID_M503_10G_BASE_T, OSTRA_PHY_TYPE_10GBASE_T},
    {OSTRA_DEV_ID_M502_25G_KR_FIRST, OSTRA_PHY_TYPE_25GBASE_KR},
    {OSTRA_DEV_ID_M502_25G_KR_SECOND, OSTRA_PHY_TYPE_25GBASE_KR},
    {OSTRA_DEV_ID_M503_1G_BASE_T, OSTRA_PHY_TYPE_1000BASE_T},
    {OSTRA_DEV_ID_M502_AQ_FIRST, OSTRA_PHY_TYPE_10GBASE_T},
    {OSTRA_DEV_ID_M502_AQ_SECOND, OSTRA_PHY_TYPE_10GBASE_T},
    {OSTRA_DEV_ID_M503_AQ_FIRST, OSTRA_PHY_TYPE_10GBASE_T},
    {OSTRA_DEV_ID_M503_AQ_SECOND, OSTRA_PHY_TYPE_10GBASE_T},
    // The Ejk retimer is reached by clause 45 (its MMD 31 registers); without a type here no access could reach it.
    {OSTRA_DEV_ID_M502_EJK_FIRST, OSTRA_PHY_TYPE_XLAUI},
    {OSTRA_DEV_ID_M502_EJK_SECOND, OSTRA_PHY_TYPE_XLAUI},
};

constexpr UINT32 kTopicPhyRead = 0x80, kTopicPhyWrite = 0x100, kTopicPhyType = 0x180;
constexpr UINT32 kPhyIdPage = 1, kPhyIdHigh = 2, kPhyIdLow = 3;

// The sideband fabric's command and data registers.
constexpr VEK_REGISTER kSbCommand = 0xBE708, kSbData = 0xBE70C;
// A wait polls 1000 times with 10 microseconds between, so it gives up after at least 10 ms. The
// error mask is two bits, and either of them counts as a failure.
constexpr UINT32 kSbBusy = 0x80000000, kSbError = 0x000C0000, kSbReadyPolls = 1000, kSbPollMicroseconds = 10;

// The I2C command engine of each MDIO port and its parameter register.
constexpr VEK_REGISTER kI2cCommand = 0x881E0;
// Layout of the command register as the code uses it: data in bits 15:0, offset in 23:16, device
// select in 26:24, read request in bit 27, ready in bit 29, error in bit 31. kI2cSoftware belongs
// to the parameter register instead.
constexpr UINT32 kI2cRead = 0x08000000, kI2cReady = 0x20000000, kI2cError = 0x80000000, kI2cSoftware = 0x100;
// 100 polls of 100 microseconds give a command at least 10 ms. The last offset is 0xFF because the
// command has only eight bits for it.
constexpr UINT32 kI2cPolls = 100, kI2cPollMicroseconds = 100, kI2cLastOffset = 0xFF;
constexpr UINT32 kTopicI2c = 0x180, kTopicPort = 0x80;
constexpr UINT8 kModuleEeprom = 0xA0;

// Keeps the three low bits of the 7-bit I2C address: 0xA0 gives 0, 0xA2 gives 1 and 0xA8 gives 4.
UINT32 DeviceSelect(UINT8 DeviceAddress) { return (static_cast<UINT32>(DeviceAddress) >> 1) & 7; }

// The bus belongs to the command engine, not the pins.
void EngineOwnsBus(VEK_ADAPTER_HANDLE Handle, UINT32 Port) {
    // The software bit is the one the bit-banged routines set to drive the pins of port 0. If it
    // is still set the engine's commands would not reach the bus, so it is cleared first; the
    // register is written only when there is something to clear.
    const VEK_REGISTER parameters = OSTRA_REG_I2C_PARAMS + 4 * Port;
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, parameters, &value);
    if ((value & kI2cSoftware) != 0) (void)VekWriteMacRegister32(Handle, parameters, value & ~kI2cSoftware);
}

// The PHY NVM ownership for one I2C access, inside the caller's.
class PhyNvmOwnership : public VekPhyFlashOwnershipScope {
  public:
    // A constructor can only log a failure, so the users test Status() and leave before they touch
    // the bus.
    explicit PhyNvmOwnership(VEK_ADAPTER_HANDLE Handle) : VekPhyFlashOwnershipScope(Handle) {
        if (Status() != VEK_SUCCESS) VekMaskedDebugPrint(kTopicI2c, "ERROR: Failed to acquire PHY NVM ownership\n");
    }
};

// The port of the function's module: its MDIO port, the next one on the 25 Gb backplane parts.
UINT32 ModulePort(VEK_ADAPTER_HANDLE Handle) {
    // The result may be out of range: MDIO port 3 on a backplane part gives 4. The callers
    // therefore refuse a port above 3 before they form a register offset.
    const ostra_hw *hw = _VekOstraShared(Handle);
    const bool backplane = hw->device_id == OSTRA_DEV_ID_M502_25G_KR_FIRST ||
                           hw->device_id == OSTRA_DEV_ID_M502_25G_KR_SECOND;
    return hw->func_caps.mdio_port_num + (backplane ? 1 : 0);
}

// Register 0x1234 on target 2 from LAN port 1 gives 0x20011234. The callers limit the register to
// 16 bits and the target to 7, which keeps the fields apart and bit 31, the busy bit, clear.
UINT32 SbCommand(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT32 Target) {
    return Register | Target << 28 | (_VekOstraGetLanPort(Handle) & 1) << 16;
}

}  // namespace

// A register is four aligned bytes wholly inside the 4 MB space.
BOOLEAN _VekOstraIsMacRegisterValid(VEK_REGISTER Offset) {
    // In a 4 MB space the last accepted offset is 0x3FFFFC.
    return (Offset & 3) == 0 && Offset <= OSTRA_REGISTER_SPACE - 4;
}

// ---- Registers through the admin queue ------------------------------------------------------------------------------

// In the direct case the status of the direct access is returned: a refused read or write is not reported as done.
VEK_STATUS _VekOstraReadMacRegister32Aq(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    // The arguments are checked ahead of the choice of path, so a bad offset gets the same answer
    // with and without the admin queue.
    if (Value == nullptr) return 1;
    if (!_VekOstraIsMacRegisterValid(Offset)) return VEK_INVALID_MAC_REGISTER;
    if (DirectRegisterAccess(Handle)) return VekReadMacRegister32(Handle, Offset, Value);
    ToolsQueue queue(Handle);
    if (queue.status() != VEK_SUCCESS) return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    // The command answers with 64 bits, of which the low 32 are the register. The caller's value
    // is written only after the command succeeded.
    UINT64 value = 0;
    if (ostra_aq_debug_read_register(_VekOstraShared(Handle), Offset, &value, nullptr) != OSTRA_SUCCESS)
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    *Value = static_cast<UINT32>(value);
    return VEK_SUCCESS;
}

// Takes the same path as the read: offset check, direct access when the firmware cannot answer,
// else the debug write command under a tools-queue reference.
VEK_STATUS _VekOstraWriteMacRegister32Aq(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    if (!_VekOstraIsMacRegisterValid(Offset)) return VEK_INVALID_MAC_REGISTER;
    if (DirectRegisterAccess(Handle)) return VekWriteMacRegister32(Handle, Offset, Value);
    ToolsQueue queue(Handle);
    if (queue.status() != VEK_SUCCESS) return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    if (ostra_aq_debug_write_register(_VekOstraShared(Handle), Offset, Value, nullptr) != OSTRA_SUCCESS)
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    return VEK_SUCCESS;
}

// ---- Alternate RAM --------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraReadAltRam(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 BufferSize, UINT32 *Buffer) {
    ToolsQueue queue(Handle);
    // The short circuit keeps the command from being sent without a queue reference. Both failures
    // give the same status, so a caller cannot tell a busy queue from a refused read.
    if (queue.status() != VEK_SUCCESS ||
        ostra_aq_alternate_read_indirect(_VekOstraShared(Handle), Address, BufferSize, Buffer) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kTopicAltRam, "_VekOstraReadAltRam: read failed at address: %x", Address);
        return VEK_ALTRAM_READ_FAILED;
    }
    return VEK_SUCCESS;
}

// BufferSize goes to the core in the unit the core expects, the same one as for the read; it is
// not checked against the size of the RAM here.
VEK_STATUS _VekOstraWriteAltRam(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 BufferSize, UINT32 *Buffer) {
    ToolsQueue queue(Handle);
    if (queue.status() != VEK_SUCCESS ||
        ostra_aq_alternate_write_indirect(_VekOstraShared(Handle), Address, BufferSize, Buffer) != OSTRA_SUCCESS)
        return VEK_ALTRAM_WRITE_FAILED;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraReadAltRam32(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 *Value) {
    ToolsQueue queue(Handle);
    // One dword through the two-register command, with the second register disabled and no place
    // for its value.
    if (queue.status() != VEK_SUCCESS ||
        ostra_aq_alternate_read(_VekOstraShared(Handle), Address, Value, kNoSecondRegister, nullptr) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kTopicAltRam, "_VekOstraReadAltRam32: read failed at address: %x", Address);
        return VEK_ALTRAM_READ_FAILED;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraWriteAltRam32(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT32 Value) {
    ToolsQueue queue(Handle);
    // The single-word write: the second register is disabled, so the 0 passed as its value goes
    // nowhere.
    if (queue.status() != VEK_SUCCESS ||
        ostra_aq_alternate_write(_VekOstraShared(Handle), Address, Value, kNoSecondRegister, 0) != OSTRA_SUCCESS)
        return VEK_ALTRAM_WRITE_FAILED;
    return VEK_SUCCESS;
}

// A fixed answer in dwords that needs neither the handle nor the firmware.
VEK_STATUS _VekOstraGetAltRamSize(VEK_ADAPTER_HANDLE, UINT32 *Size) {
    if (Size == nullptr) return 1;
    *Size = kAltRamDwords;
    return VEK_SUCCESS;
}

// ---- Firmware version and status, part number --------------------------------------------------------------------

VEK_STATUS _VekOstraGetFirmwareVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text) {
    if (Text == nullptr) return 1;
    ToolsQueue queue(Handle);
    if (queue.status() != VEK_SUCCESS) return queue.status();
    // Stays 0 when the register cannot be read, and the version is then shown without the debug
    // mark.
    UINT32 debug = 0;
    (void)VekReadMacRegister32(Handle, OSTRA_REG_DEBUG_MODE, &debug);
    UINT16 major = 0, minor = 0, api_major = 0, api_minor = 0;
    UINT32 build = 0;
    if (ostra_aq_get_firmware_version(_VekOstraShared(Handle), &major, &minor, &build, &api_major, &api_minor,
                                      nullptr) == OSTRA_SUCCESS) {
        // Version 6.1 with API 1.7 and debug bit 0 set reads "FW:6.1 API:1.7 DBG".
        std::snprintf(Text, kFirmwareVersionText, "FW:%d.%d API:%d.%d %s", major, minor, api_major, api_minor,
                      (debug & 1) != 0 ? "DBG" : "");
    } else {
        // A firmware that does not answer still gives VEK_SUCCESS with the text terminated at its
        // first byte, so a caller has to look at the text as well as at the status.
        Text[0] = '\0';
        VekMaskedDebugPrint(kTopicFirmware, "Failed to fetch firmware version\n");
    }
    return VEK_SUCCESS;
}

// The version word of the firmware module of a combo image, its two halves swapped; a module too short to hold
// it is refused rather than read past.
VEK_STATUS _VekOstraGetFirmwareVersionFromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, UINT32 *Version) {
    constexpr UINT32 kVersionOffset = 968;
    if (Version == nullptr) return 1;
    UINT8 *module = nullptr;
    UINT32 bytes = 0;
    const VEK_STATUS status =
        _VekOstraGetModuleFromComboImage(Handle, VEK_OSTRA_MODULE_EMP_IMAGE, Image, Size, &module, &bytes);
    if (status != VEK_SUCCESS) return status;
    // The module must reach past the four version bytes, so 972 bytes is the shortest one
    // accepted.
    if (bytes < kVersionOffset + 4) return 1;
    const UINT8 *word = module + kVersionOffset;
    // Assembled byte by byte as little endian, so neither the module's alignment nor the host's
    // byte order matters. The bytes 01 00 06 00 make 0x00060001, and the swap of halves turns that
    // into 0x00010006.
    const UINT32 value = UINT32{word[0]} | UINT32{word[1]} << 8 | UINT32{word[2]} << 16 | UINT32{word[3]} << 24;
    *Version = value >> 16 | value << 16;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetFirmwareStatus(VEK_ADAPTER_HANDLE Handle, VEK_FIRMWARE_STATUS *Status) {
    if (Status == nullptr) return 1;
    const VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    // Without an operating system driver involved the two flags are not used: the verdict is then
    // whether word 0 of the EEPROM can be read. Either way the call succeeds, and the answer is in
    // *Status.
    bool valid = iface->IsFwEnabled && iface->IsAqEnabled;
    if (VekIsDriverlessMode()) {
        UINT16 word = 0;
        valid = VekReadEeprom16(Handle, 0, &word) == VEK_SUCCESS;
    }
    *Status = valid ? VEK_FIRMWARE_VALID : VEK_FIRMWARE_INVALID;
    return VEK_SUCCESS;
}

// *Size is read as the room in Text and is not updated, so the caller finds the length from the
// string itself.
VEK_STATUS _VekOstraReadPartNumberString(VEK_ADAPTER_HANDLE Handle, CHAR *Text, UINT32 *Size) {
    if (Text == nullptr || Size == nullptr) return 1;
    if (ostra_read_pba_string(_VekOstraShared(Handle), reinterpret_cast<UINT8 *>(Text), *Size) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kTopicEeprom, "ERROR: Failed to read Part Number string.\n");
        return VEK_FAILED_TO_READ_EEPROM;
    }
    return VEK_SUCCESS;
}

// ---- UDP tunnels ----------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraAddUdpTunnel(VEK_ADAPTER_HANDLE Handle, UINT16 Port, UINT8 Protocol, UINT8 *FilterIndex) {
    ToolsQueue queue(Handle);
    if (queue.status() != VEK_SUCCESS ||
        ostra_aq_add_udp_tunnel(_VekOstraShared(Handle), Port, Protocol, FilterIndex, nullptr) != OSTRA_SUCCESS)
        return VEK_CONFIGURATION_FAILED;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraDelUdpTunnel(VEK_ADAPTER_HANDLE Handle, UINT8 FilterIndex) {
    ToolsQueue queue(Handle);
    if (queue.status() != VEK_SUCCESS ||
        ostra_aq_del_udp_tunnel(_VekOstraShared(Handle), FilterIndex, nullptr) != OSTRA_SUCCESS)
        return VEK_CONFIGURATION_FAILED;
    return VEK_SUCCESS;
}

// ---- PHY class, addresses and registers ------------------------------------------------------------------------------

VEK_STATUS _VekOstraGetPhyAccessMode(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_PHY_ACCESS_MODE *Mode) {
    // Works from the PHY type stored in the adapter, so _VekOstraFillExternalPhyInfo or another
    // fill must have set it. *Mode is written on a failure too: type 1 gives clause 22, while type
    // 12 and any type above 34 give the invalid mode and an error.
    if (Mode == nullptr) return 1;
    const UINT32 type = Handle->PhyInfo.Type;
    *Mode = type < kPhyTypeClasses.size() ? kPhyTypeClasses[type].Access : VEK_OSTRA_PHY_ACCESS_CLAUSE_INVALID;
    if (*Mode != VEK_OSTRA_PHY_ACCESS_CLAUSE_INVALID) return VEK_SUCCESS;
    VekMaskedDebugPrint(kTopicPhyType, "ERROR: unidentified phy type.\n");
    return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
}

VEK_SFP_TYPE _VekOstraGetSfpType(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 type = Handle->PhyInfo.Type;
    // Types 31 to 34 have unknown media in the table in any case, so the limit changes no answer
    // and keeps the index inside the table.
    if (type > 30) return VEK_SFP_TYPE_UNKNOWN;
    switch (kPhyTypeClasses[type].Sfp) {
        case Media::Copper: return VEK_SFP_TYPE_CU;
        case Media::Fiber: return VEK_SFP_TYPE_FIBER;
        case Media::Unknown: break;
    }
    return VEK_SFP_TYPE_UNKNOWN;
}

VEK_STATUS _VekOstraGetExternalPhyType(VEK_ADAPTER_HANDLE Handle, UINT32 *PhyType) {
    if (PhyType == nullptr) return 1;
    const UINT16 device = _VekOstraShared(Handle)->device_id;
    for (const ExternalPhyGroup &group : kExternalPhyGroups) {
        // *PhyType is touched only on a match; an unknown device id returns 1 and leaves it alone.
        if (group.DeviceId != device) continue;
        *PhyType = group.Type;
        return VEK_SUCCESS;
    }
    return 1;
}

VEK_STATUS _VekOstraGetExternalPhyAddress(VEK_ADAPTER_HANDLE Handle, UINT32 PortNumber, UINT32 DeviceNumber,
                                          UINT32 *PhyAddress) {
    // The port number is only checked for its range. The address itself follows from the device
    // number alone.
    if (PortNumber > 3 || DeviceNumber > 3 || PhyAddress == nullptr) return 1;
    *PhyAddress = ostra_get_phy_address(_VekOstraShared(Handle), static_cast<UINT8>(DeviceNumber));
    return VEK_SUCCESS;
}

// Fills the adapter's PHY record in the order its parts depend on each other: type, addresses,
// current device, then the id. IsPhyAvailable is cleared first and set only once the id was read,
// so an early return leaves the PHY marked as absent.
VEK_STATUS _VekOstraFillExternalPhyInfo(VEK_ADAPTER_HANDLE Handle) {
    VEK_PHY_INFO &phy = Handle->PhyInfo;
    const ostra_hw *hw = _VekOstraShared(Handle);
    phy.IsPhyAvailable = FALSE;
    // In this mode the ports are not used for an external PHY: bits 0xE0 are set in the parameter
    // register of all four, and the call succeeds with no PHY available.
    if (hw->func_caps.mdio_port_mode == 2) {
        for (UINT32 port = 0; port < 4; ++port) {
            const VEK_REGISTER parameters = OSTRA_REG_I2C_PARAMS + 4 * port;
            UINT32 value = 0;
            (void)VekReadMacRegister32(Handle, parameters, &value);
            (void)VekWriteMacRegister32(Handle, parameters, value | 0xE0);
        }
        return VEK_SUCCESS;
    }
    UINT32 type = 0;
    VEK_STATUS status = _VekOstraGetExternalPhyType(Handle, &type);
    if (status != VEK_SUCCESS) return status;
    // Must be set before the id is read, because the read picks clause 22 or 45 from this field.
    // The addresses and the current device below are needed by the same read.
    phy.Type = type;
    for (UINT32 device = 0; device < 4; ++device) {
        status = _VekOstraGetExternalPhyAddress(Handle, hw->func_caps.mdio_port_num, device, &phy.Address[device]);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kTopicFirmware, "ERROR: Get external PHY address failed for port %d\n", device);
            return status;
        }
    }
    phy.CurrentDevice = static_cast<UINT8>(_VekOstraGetLanPort(Handle));
    status = _VekOstraGetPhyId(Handle, &phy.Id);
    if (status == VEK_SUCCESS) phy.IsPhyAvailable = TRUE;
    return status;
}

UINT32 _VekOstraGetPhyAddress(VEK_ADAPTER_HANDLE Handle) {
    const VEK_PHY_INFO &phy = Handle->PhyInfo;
    // The mask keeps the index inside the four addresses whatever CurrentDevice holds.
    const UINT32 device = phy.CurrentDevice & 3;
    // A zero first address is taken to mean that the addresses were not filled in yet; the core is
    // then asked for the address directly, and the record is not changed.
    if (phy.Address[0] != 0) return phy.Address[device];
    UINT32 address = 0;
    (void)_VekOstraGetExternalPhyAddress(Handle, _VekOstraShared(Handle)->func_caps.mdio_port_num, device, &address);
    return address;
}

VEK_STATUS _VekOstraSetPhyAddress(VEK_ADAPTER_HANDLE Handle, UINT32 Address) {
    VEK_PHY_INFO &phy = Handle->PhyInfo;
    // Selects by address, not by index: with addresses 4, 5, 6 and 7, a request for 6 makes device
    // 2 current. Among equal addresses the first is taken, and an address not in the record
    // changes nothing.
    for (UINT8 device = 0; device < 4; ++device) {
        if (phy.Address[device] != Address) continue;
        phy.CurrentDevice = device;
        return VEK_SUCCESS;
    }
    return 1;
}

// Reaches the currently selected device. Clause 22 has no pages, so Page is ignored for such a
// PHY; clause 45 uses it as the MMD number.
VEK_STATUS _VekOstraReadPhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 *Value) {
    if (Value == nullptr) return 1;
    const VEK_PHY_INFO &phy = Handle->PhyInfo;
    const auto address = static_cast<UINT8>(phy.Address[phy.CurrentDevice & 3]);
    VEK_OSTRA_PHY_ACCESS_MODE mode = VEK_OSTRA_PHY_ACCESS_CLAUSE_INVALID;
    if (const VEK_STATUS status = _VekOstraGetPhyAccessMode(Handle, &mode); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicPhyRead, "ERROR: unidentified phy access mode.\n");
        return status;
    }
    ostra_hw *hw = _VekOstraShared(Handle);
    // The invalid mode has returned above, so whatever is not clause 22 is clause 45 here. Any
    // failure of the core, a timeout included, comes back as VEK_INVALID_PHY_REGISTER.
    const INT32 result =
        mode == VEK_OSTRA_PHY_ACCESS_CLAUSE_22
            ? ostra_read_phy_register_clause22(hw, static_cast<UINT16>(Register), address, Value)
            : ostra_read_phy_register_clause45(hw, static_cast<UINT8>(Page), static_cast<UINT16>(Register), address,
                                               Value);
    return result == OSTRA_SUCCESS ? VEK_SUCCESS : VEK_INVALID_PHY_REGISTER;
}

// Chooses device, clause and error the same way as the read, so a register that was read is
// written back at the same place.
VEK_STATUS _VekOstraWritePhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 Value) {
    const VEK_PHY_INFO &phy = Handle->PhyInfo;
    const auto address = static_cast<UINT8>(phy.Address[phy.CurrentDevice & 3]);
    VEK_OSTRA_PHY_ACCESS_MODE mode = VEK_OSTRA_PHY_ACCESS_CLAUSE_INVALID;
    if (const VEK_STATUS status = _VekOstraGetPhyAccessMode(Handle, &mode); status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicPhyWrite, "ERROR: unidentified phy access mode.\n");
        return status;
    }
    ostra_hw *hw = _VekOstraShared(Handle);
    const INT32 result =
        mode == VEK_OSTRA_PHY_ACCESS_CLAUSE_22
            ? ostra_write_phy_register_clause22(hw, static_cast<UINT16>(Register), address, Value)
            : ostra_write_phy_register_clause45(hw, static_cast<UINT8>(Page), static_cast<UINT16>(Register), address,
                                                Value);
    return result == OSTRA_SUCCESS ? VEK_SUCCESS : VEK_INVALID_PHY_REGISTER;
}

// Shorthand for page 1; a PHY reached by clause 22 ignores the page.
VEK_STATUS _VekOstraReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value) {
    return _VekOstraReadPhyRegister16Ex(Handle, 1, Register, Value);
}

VEK_STATUS _VekOstraWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value) {
    return _VekOstraWritePhyRegister16Ex(Handle, 1, Register, Value);
}

// The id is two 16-bit registers with the high half first: 0x1234 and 0x5678 make 0x12345678. *Id
// is written only when both reads succeeded, so it never holds half an id.
VEK_STATUS _VekOstraGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id) {
    if (Id == nullptr) return 1;
    UINT16 high = 0, low = 0;
    VEK_STATUS status = _VekOstraReadPhyRegister16Ex(Handle, kPhyIdPage, kPhyIdHigh, &high);
    if (status == VEK_SUCCESS) status = _VekOstraReadPhyRegister16Ex(Handle, kPhyIdPage, kPhyIdLow, &low);
    if (status == VEK_SUCCESS) *Id = static_cast<UINT32>(high) << 16 | low;
    return status;
}

// ---- Sideband fabric ------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraWaitForSBKwtpReady(VEK_ADAPTER_HANDLE Handle, UINT32 *Command) {
    // Starts as busy, so if no read ever delivers a value the loop ends in a timeout and not in a
    // false ready.
    UINT32 value = kSbBusy;
    for (UINT32 poll = 0; poll < kSbReadyPolls; ++poll) {
        (void)VekReadMacRegister32(Handle, kSbCommand, &value);
        if ((value & kSbBusy) == 0) break;
        VekDelayMicroseconds(kSbPollMicroseconds);
    }
    // The last value is handed out on a timeout too. After a success it is what carries the error
    // bits, which the callers test themselves.
    if (Command != nullptr) *Command = value;
    if ((value & kSbBusy) == 0) return VEK_SUCCESS;
    VekMaskedDebugPrint(kTopicPhyRead, "ERROR: timeout on SB KWTP\n");
    return VEK_KWTP_ACCESS_FAILED;
}

VEK_STATUS _VekOstraWriteSBKwtpRegister32(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT32 Target, UINT32 Value) {
    // Register and target share one command word with the port and the busy bit; larger values
    // would spill into their neighbours.
    if (Target > 7 || Register > 0xFFFF) return 1;
    // A command still running must end before the command register is written. The second wait
    // below is for this write's own end, and only the value read then says whether it failed.
    VEK_STATUS status = _VekOstraWaitForSBKwtpReady(Handle, nullptr);
    if (status != VEK_SUCCESS) return status;
    (void)VekWriteMacRegister32(Handle, kSbCommand, SbCommand(Handle, Register, Target));
    (void)VekWriteMacRegister32(Handle, kSbData, Value);
    UINT32 command = 0;
    status = _VekOstraWaitForSBKwtpReady(Handle, &command);
    if (status != VEK_SUCCESS) return status;
    if ((command & kSbError) != 0) {
        VekMaskedDebugPrint(kTopicPhyRead, "ERROR: register write through SB KWTP failed");
        return VEK_KWTP_ACCESS_FAILED;
    }
    return VEK_SUCCESS;
}

// Same sequence as the write without a data word. The data register is read only after the command
// has finished without error, since before that it would hold something else.
VEK_STATUS _VekOstraReadSBKwtpRegister32(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT32 Target, UINT32 *Value) {
    if (Target > 7 || Register > 0xFFFF || Value == nullptr) return 1;
    VEK_STATUS status = _VekOstraWaitForSBKwtpReady(Handle, nullptr);
    if (status != VEK_SUCCESS) return status;
    (void)VekWriteMacRegister32(Handle, kSbCommand, SbCommand(Handle, Register, Target));
    UINT32 command = 0;
    status = _VekOstraWaitForSBKwtpReady(Handle, &command);
    if (status != VEK_SUCCESS) return status;
    if ((command & kSbError) != 0) {
        VekMaskedDebugPrint(kTopicPhyRead, "ERROR: register read through SB KWTP failed");
        return VEK_KWTP_ACCESS_FAILED;
    }
    return VekReadMacRegister32(Handle, kSbData, Value);
}

// ---- PHY NVM ownership and PHY debug mode ---------------------------------------------------------------------------

VEK_STATUS _VekOstraSetPhyDebugMode(VEK_ADAPTER_HANDLE Handle, BOOLEAN EnableSingle, BOOLEAN EnableAll) {
    // EnableAll wins over EnableSingle: all gives 0x30 whatever the other says, single alone gives
    // 0x10, neither gives 0 and ends debug mode. The logged word follows EnableSingle only.
    const UINT8 flags = EnableAll ? 0x30 : EnableSingle ? 0x10 : 0;
    VekMaskedDebugPrint(kTopicPhyType, "%s PHY Debug mode.\n", EnableSingle ? "Enabling" : "Disabling");
    ToolsQueue queue(Handle);
    if (queue.status() != VEK_SUCCESS) return queue.status();
    if (ostra_aq_set_phy_debug(_VekOstraShared(Handle), flags, nullptr) != OSTRA_SUCCESS)
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    return VEK_SUCCESS;
}

// Gives back the NVM ownership the PHY NVM ownership took, leaving the caller's as it was.
VEK_STATUS _VekOstraGiveBackPhyFlashNvmOwnership(VEK_ADAPTER_HANDLE Handle) {
    return _VekGiveBackFlashOwnership(Handle, &_VekOstraInterface(Handle)->PhyFlashNvmOwnership);
}

// The NVM ownership is taken for writing, inside whatever NVM ownership the caller holds; a failure leaves the
// caller holding what it held.
VEK_STATUS _VekOstraTakePhyFlashNvmOwnership(VEK_ADAPTER_HANDLE Handle) {
    return _VekTakeFlashOwnership(Handle, TRUE, &_VekOstraInterface(Handle)->PhyFlashNvmOwnership);
}

// Two things are taken in order: the NVM ownership, then debug mode, which keeps the firmware from
// managing the link. If the second fails the first is given back, so a failure leaves nothing for
// the caller to release.
VEK_STATUS _VekOstraAcquirePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(kTopicPhyType, "Entering: %s\n", "_VekOstraAcquirePhyFlashOwnership");
    VEK_STATUS status = _VekOstraTakePhyFlashNvmOwnership(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicPhyType, "ERROR: Failed to get NVM ownership (to arbitrate PHY flash access).\n");
        return status;
    }
    status = _VekOstraSetPhyDebugMode(Handle, TRUE, TRUE);
    if (status != VEK_SUCCESS) {
        (void)_VekOstraGiveBackPhyFlashNvmOwnership(Handle);
        VekMaskedDebugPrint(kTopicPhyType, "ERROR: Failed to turn off FW link management.\n");
    }
    return status;
}

// Debug mode is always ended, also when the NVM release fails: the firmware manages the link again whatever
// became of the ownership. The first failure is returned.
VEK_STATUS _VekOstraReleasePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    // The result is kept instead of returned at once, because the debug mode still has to be ended
    // below.
    const VEK_STATUS released = _VekOstraGiveBackPhyFlashNvmOwnership(Handle);
    if (released != VEK_SUCCESS)
        VekMaskedDebugPrint(kTopicPhyType, "ERROR: Failed to release NVM ownership (to arbitrate PHY flash access).\n");
    const VEK_STATUS debug = _VekOstraSetPhyDebugMode(Handle, FALSE, FALSE);
    if (debug != VEK_SUCCESS) VekMaskedDebugPrint(kTopicPhyType, "ERROR: Failed to turn on FW link management.\n");
    return released != VEK_SUCCESS ? released : debug;
}

// ---- I2C through the command engine -----------------------------------------------------------------------------------

VEK_STATUS _VekOstraWaitForI2cCompletionByMdioPort(VEK_ADAPTER_HANDLE Handle, UINT32 PortNum) {
    for (UINT32 poll = 0; poll < kI2cPolls; ++poll) {
        UINT32 value = 0;
        const VEK_STATUS status = VekReadMacRegister32(Handle, kI2cCommand + 4 * PortNum, &value);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kTopicI2c, "Can't read data from I2C register.\n");
            return status;
        }
        if ((value & kI2cReady) != 0) return VEK_SUCCESS;
        VekDelayMicroseconds(kI2cPollMicroseconds);
    }
    return VEK_TIMEOUT_ERROR;
}

// The engine of the function's own port ready and without error.
VEK_STATUS _VekOstraWaitForI2CReady(VEK_ADAPTER_HANDLE Handle) {
    // Uses the function's LAN port, not the module's MDIO port.
    const VEK_REGISTER command_register = kI2cCommand + 4 * _VekOstraGetLanPort(Handle);
    for (UINT32 poll = 0; poll < kSbReadyPolls; ++poll) {
        UINT32 value = 0;
        (void)VekReadMacRegister32(Handle, command_register, &value);
        // Ready with the error bit set will not improve, so the loop ends at once; the caller gets
        // the same status as for a timeout.
        if ((value & kI2cReady) != 0) {
            if ((value & kI2cError) == 0) return VEK_SUCCESS;
            break;
        }
        VekDelayMicroseconds(kSbPollMicroseconds);
    }
    VekMaskedDebugPrint(kTopicI2c, "ERROR: I2C command failed or timed out\n");
    return VEK_IO_FAILURE;
}

namespace {

// One word through the engine: the command, the wait and the error bit. An offset the command cannot carry is
// refused before the bus is touched.
VEK_STATUS I2cWord(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 DeviceAddress, UINT32 PortNum, bool Read,
                   UINT16 *Value) {
    VekMaskedDebugPrint(kTopicI2c, "Entering: %s\n", Read ? "_VekOstraReadI2CWordByMdioPort" : "_VekOstraWriteI2CWordByMdioPort");
    if (PortNum > 3) {
        VekMaskedDebugPrint(kTopicPort, "Invalid port number\n");
        return 1;
    }
    if (Offset > kI2cLastOffset) return 1;
    // Taken after the argument checks and before the first register access. It is held until the
    // return, so the command, the wait and the result belong to one owner.
    PhyNvmOwnership ownership(Handle);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    EngineOwnsBus(Handle, PortNum);
    const VEK_REGISTER command_register = kI2cCommand + 4 * PortNum;
    // A read at offset 0x10 of device 0xA0 gives 0x08100000. A write of 0x1234 to offset 0x10 of
    // device 0xA8 gives 0x04101234. In a read the data bits are 0, and *Value is not consulted.
    UINT32 command = Offset << 16 | DeviceSelect(DeviceAddress) << 24;
    command |= Read ? kI2cRead : *Value;
    if (VekWriteMacRegister32(Handle, command_register, command) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicI2c, "Can't write command to I2C.\n");
        return VEK_IO_FAILURE;
    }
    VEK_STATUS status = _VekOstraWaitForI2cCompletionByMdioPort(Handle, PortNum);
    if (status != VEK_SUCCESS) return status;
    // The wait reported only the ready bit, so the register is read once more: the error bit is
    // tested first, then the low 16 bits are taken as the data.
    UINT32 result = 0;
    status = VekReadMacRegister32(Handle, command_register, &result);
    if (status != VEK_SUCCESS) return status;
    if ((result & kI2cError) != 0) {
        VekMaskedDebugPrint(kTopicI2c, "Can't write command to I2C.\n");
        return VEK_IO_FAILURE;
    }
    if (Read) *Value = static_cast<UINT16>(result);
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekOstraReadI2CWordByMdioPort(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 DeviceAddress,
                                          UINT32 PortNum, UINT16 *Value) {
    if (Value == nullptr) return 1;
    return I2cWord(Handle, Offset, DeviceAddress, PortNum, true, Value);
}

VEK_STATUS _VekOstraWriteI2CWordByMdioPort(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 DeviceAddress,
                                           UINT32 PortNum, UINT16 Value) {
    // Points at this call's own parameter; I2cWord only reads through it when it writes to the
    // device.
    return I2cWord(Handle, Offset, DeviceAddress, PortNum, false, &Value);
}

VEK_STATUS _VekOstraReadI2CByteByMdioPort(VEK_ADAPTER_HANDLE Handle, UINT8 ByteOffset, UINT8 DeviceAddress,
                                          UINT8 PortNum, UINT8 *Value) {
    if (Value == nullptr) return 1;
    UINT16 word = 0;
    // The word is read at the byte's own offset and its low byte is the answer, so an odd offset
    // is not rounded down here as it is in the byte write.
    const VEK_STATUS status = _VekOstraReadI2CWordByMdioPort(Handle, ByteOffset, DeviceAddress, PortNum, &word);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicEeprom, "ERROR: Unable to read data.\n");
        return status;
    }
    *Value = static_cast<UINT8>(word);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraWriteI2CByteByMdioPort(VEK_ADAPTER_HANDLE Handle, UINT32 ByteOffset, UINT8 DeviceAddress,
                                           UINT32 PortNum, UINT8 Value) {
    // The write replaces one half of an even-aligned word. With 0x1122 at offset 4, writing 0xAB
    // to offset 5 gives 0xAB22 and to offset 4 gives 0x11AB. If the word cannot be read nothing is
    // written, because the neighbour's value would be lost.
    const UINT32 even = ByteOffset & ~1u;
    UINT16 word = 0;
    VEK_STATUS status = _VekOstraReadI2CWordByMdioPort(Handle, even, DeviceAddress, PortNum, &word);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicEeprom, "ERROR: Unable to read data.\n");
        return status;
    }
    word = (ByteOffset & 1) != 0 ? static_cast<UINT16>((word & 0x00FF) | Value << 8)
                                 : static_cast<UINT16>((word & 0xFF00) | Value);
    status = _VekOstraWriteI2CWordByMdioPort(Handle, even, DeviceAddress, PortNum, word);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kTopicEeprom, "ERROR: Unable to write data.\n");
    return status;
}

VEK_STATUS _VekOstraReadI2CByte(VEK_ADAPTER_HANDLE Handle, UINT8 ByteOffset, UINT8 DeviceAddress, UINT8 *Value) {
    const UINT32 port = ModulePort(Handle);
    // Has to come before the cast to eight bits and before a register offset is formed from the
    // port.
    if (port > 3) return 1;
    return _VekOstraReadI2CByteByMdioPort(Handle, ByteOffset, DeviceAddress, static_cast<UINT8>(port), Value);
}

VEK_STATUS _VekOstraReadI2CEeprom8(VEK_ADAPTER_HANDLE Handle, UINT8 ByteOffset, UINT8 *Value) {
    return _VekOstraReadI2CByte(Handle, ByteOffset, kModuleEeprom, Value);
}

// The engine writes a word: the byte with the one after it as the device holds it. The last byte has none
// after it within the device and is refused.
VEK_STATUS _VekOstraWriteI2CByte(VEK_ADAPTER_HANDLE Handle, UINT8 ByteOffset, UINT8 DeviceAddress, UINT8 Value) {
    if (ByteOffset >= kI2cLastOffset) return 1;
    const UINT32 port = ModulePort(Handle);
    if (port > 3) return 1;
    // Held across the read of the next byte and the write that puts it back, so that no other
    // owner can change that byte in between.
    PhyNvmOwnership ownership(Handle);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    EngineOwnsBus(Handle, port);
    UINT8 next = 0;
    VEK_STATUS status = VekReadI2CByte(Handle, static_cast<UINT8>(ByteOffset + 1), DeviceAddress, &next);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicI2c, "Can't read next byte from eeprom.\n");
        return status;
    }
    const VEK_REGISTER command_register = kI2cCommand + 4 * port;
    UINT32 command = 0;
    status = VekReadMacRegister32(Handle, command_register, &command);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicI2c, "Can't read from I2C register.\n");
        return status;
    }
    // The new byte goes in the low half and its neighbour in the high half: offset 0x10 of device
    // 0xA0, value 0x5A and next byte 0x7F give 0x00107F5A. Of the register's old content only the
    // top four bits are carried over.
    command = (command & 0xF0000000u & ~kI2cRead) | DeviceSelect(DeviceAddress) << 24 | UINT32{ByteOffset} << 16 |
              static_cast<UINT32>(next) << 8 | Value;
    // Ready and error are left out, so the outcome of an earlier command is not written back with
    // the new one; bits 30 and 28 are all that remains of the old value.
    status = VekWriteMacRegister32(Handle, command_register, command & ~(kI2cReady | kI2cError));
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicI2c, "Can't write data to I2C eeprom at address %d.\n", ByteOffset);
        return status;
    }
    // As with the word routines, the wait tells only that the command ended; the error bit is
    // looked at in the read that follows.
    status = _VekOstraWaitForI2cCompletionByMdioPort(Handle, port);
    if (status != VEK_SUCCESS) return status;
    UINT32 result = 0;
    (void)VekReadMacRegister32(Handle, command_register, &result);
    return (result & kI2cError) != 0 ? VEK_IO_FAILURE : VEK_SUCCESS;
}

VEK_STATUS _VekOstraWriteI2CEeprom8(VEK_ADAPTER_HANDLE Handle, UINT8 ByteOffset, UINT8 Value) {
    return _VekOstraWriteI2CByte(Handle, ByteOffset, kModuleEeprom, Value);
}

// ---- PHY-ID NVM -------------------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraGetPhyIdNvmConfiguration(VEK_ADAPTER_HANDLE Handle) {
    VEK_PHY_ID_NVM_INFO &info = Handle->PhyInfo.PhyIdInfo;
    info.PhyIdNvmSupported = FALSE;
    if (Handle->VekMacType != VEK_OSTRA_MAC_M503) {
        VekMaskedDebugPrint(kTopicEeprom, "INFO: Skip getting PHY ID NVMR configuration for this device.\n");
        return 1;
    }
    info.I2cAddress = 0xA8;
    info.MdioPortNum = 1;
    info.EepromSize = 256;
    info.PhyIdNvmSupported = TRUE;
    UINT8 byte = 0;
    if (_VekOstraReadI2CByteByMdioPort(Handle, 0, info.I2cAddress, info.MdioPortNum, &byte) == VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicEeprom, "INFO: PHY ID NVM detected on port 1.\n");
        return VEK_SUCCESS;
    }
    info.MdioPortNum = 3;
    if (_VekOstraReadI2CByteByMdioPort(Handle, 0, info.I2cAddress, info.MdioPortNum, &byte) == VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicEeprom, "INFO: PHY ID NVM detected on port 3.\n");
        return VEK_SUCCESS;
    }
    info.PhyIdNvmSupported = FALSE;
    VekMaskedDebugPrint(kTopicEeprom, "INFO: PHY ID NVM not detected.\n");
    return VEK_SUCCESS;
}

// Probes the bus at every call rather than returning a remembered answer, and so also refreshes
// the address and port that the read and write routines use.
BOOLEAN _VekOstraIsPhyIdNvmSupported(VEK_ADAPTER_HANDLE Handle) {
    if (_VekOstraGetPhyIdNvmConfiguration(Handle) != VEK_SUCCESS)
        VekMaskedDebugPrint(kTopicFirmware, "ERROR: Unable to get OCP Phy Id Configuration\n");
    return Handle->PhyInfo.PhyIdInfo.PhyIdNvmSupported;
}

VEK_STATUS _VekOstraReadPhyIdNvm8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Data) {
    const VEK_PHY_ID_NVM_INFO &info = Handle->PhyInfo.PhyIdInfo;
    // The address and the port come from the stored configuration, so
    // _VekOstraGetPhyIdNvmConfiguration has to have run before.
    if (Data == nullptr || ByteIndex > kI2cLastOffset) return 1;
    const VEK_STATUS status =
        _VekOstraReadI2CByteByMdioPort(Handle, static_cast<UINT8>(ByteIndex), info.I2cAddress, info.MdioPortNum, Data);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kTopicEeprom, "ERROR: Phy Id NVM byte read failed.\n");
    return status;
}

VEK_STATUS _VekOstraWritePhyIdNvm8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Data) {
    // Checked before any bus access, so a refused write does not even read the device.
    if (_VekNvmWriteRefused(Handle, "_VekOstraWritePhyIdNvm8")) return VEK_STATUS_NVM_READ_ONLY;
    const VEK_PHY_ID_NVM_INFO &info = Handle->PhyInfo.PhyIdInfo;
    const VEK_STATUS status = _VekOstraWriteI2CByteByMdioPort(Handle, ByteIndex, info.I2cAddress, info.MdioPortNum, Data);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kTopicEeprom, "ERROR: Phy Id NVM byte write failed.\n");
    return status;
}

namespace {

// The image moves a word at a time, the image's even byte the word's low byte. An image of odd size ends with
// its last byte alone: a read takes only that byte, a write keeps the device's byte after it. Progress is
// reported at every word.
VEK_STATUS PhyIdNvmImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size, VEK_WRITE_FLASH_CALLBACK Progress,
                         bool Write) {
    if (Image == nullptr) return 1;
    const VEK_PHY_ID_NVM_INFO &info = Handle->PhyInfo.PhyIdInfo;
    // Held for the whole image; the word routines take it again inside. Without the outer hold
    // another owner could get in between two words.
    PhyNvmOwnership ownership(Handle);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    EngineOwnsBus(Handle, info.MdioPortNum);
    VEK_STATUS status = VEK_SUCCESS;
    // For a size of 5 the offsets are 0, 2 and 4 and the progress is 0, 40 and 80, so 100 is never
    // reported. An image longer than 256 bytes fails at offset 256, which the word command cannot
    // carry, after the first 256 bytes were moved. A size of 0 succeeds without any access.
    for (UINT32 offset = 0; offset < Size && status == VEK_SUCCESS; offset += 2) {
        const bool pair = offset + 1 < Size;
        UINT16 word = 0;
        // A write needs the device's word only for a lone last byte; full pairs are written
        // without a read.
        if (!Write || !pair)
            status = _VekOstraReadI2CWordByMdioPort(Handle, offset, info.I2cAddress, info.MdioPortNum, &word);
        if (status == VEK_SUCCESS && Write) {
            word = static_cast<UINT16>(pair ? Image[offset] | Image[offset + 1] << 8 : (word & 0xFF00) | Image[offset]);
            status = _VekOstraWriteI2CWordByMdioPort(Handle, offset, info.I2cAddress, info.MdioPortNum, word);
        } else if (status == VEK_SUCCESS) {
            Image[offset] = static_cast<UINT8>(word);
            if (pair) Image[offset + 1] = static_cast<UINT8>(word >> 8);
        }
        if (status != VEK_SUCCESS)
            VekMaskedDebugPrint(kTopicEeprom, Write ? "ERROR: Phy Id NVM byte write failed.\n"
                                                    : "ERROR: Phy Id NVM byte read failed.\n");
        else if (Progress != nullptr)
            Progress(static_cast<UINT32>(UINT64{offset} * 100 / Size));
    }
    return status;
}

}  // namespace

VEK_STATUS _VekOstraReadPhyIdNvmImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                      VEK_WRITE_FLASH_CALLBACK DisplayPercent) {
    return PhyIdNvmImage(Handle, Image, Size, DisplayPercent, false);
}

VEK_STATUS _VekOstraWritePhyIdNvmImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                       VEK_WRITE_FLASH_CALLBACK DisplayPercent) {
    // The refusal comes ahead of the image check and the ownership, so a read-only adapter is left
    // entirely alone.
    if (_VekNvmWriteRefused(Handle, "_VekOstraWritePhyIdNvmImage")) return VEK_STATUS_NVM_READ_ONLY;
    return PhyIdNvmImage(Handle, Image, Size, DisplayPercent, true);
}

// ---- Bit-banged I2C of port 0 and the combined transfers --------------------------------------------------------------

namespace {

// For each line, an Out bit gives the level, an Off bit stops driving it and an In bit shows the
// level actually on the wire. kPinSoftware hands the pins from the command engine to these
// routines.
constexpr UINT32 kPinSoftware = 0x100, kPinClkOut = 0x200, kPinDataOut = 0x400, kPinDataOff = 0x800;
constexpr UINT32 kPinDataIn = 0x1000, kPinClkOff = 0x2000, kPinClkIn = 0x4000;
constexpr VEK_REGISTER kPinFlush = 0xB612C;
constexpr UINT32 kClockStretchPolls = 500, kAckPolls = 10, kCombinedAttempts = 3, kLastCombinedOffset = 0x7FFF;
constexpr UINT32 kTopicCombinedWrite = 0x100, kTopicCombinedRead = 0x80;

// No port offset is added: the bit-banged routines work on port 0 only.
UINT32 ReadPins(VEK_ADAPTER_HANDLE Handle) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, OSTRA_REG_I2C_PARAMS, &value);
    return value;
}

void WritePins(VEK_ADAPTER_HANDLE Handle, UINT32 I2cCtl) {
    (void)VekWriteMacRegister32(Handle, OSTRA_REG_I2C_PARAMS, I2cCtl);
    // The read makes the posted register write reach the device before the caller's delay starts,
    // so the pulse widths hold on the wire and not just in the program.
    UINT32 flush = 0;
    (void)VekReadMacRegister32(Handle, kPinFlush, &flush);
}

}  // namespace

// Adds with the carry brought back in at the bottom: 0xF0 + 0x20 = 0x110, which becomes 0x11. The
// combined transfers chain it over their bytes and send the complement.
UINT8 _VekOstraI2cCsumAdd(UINT8 Add1, UINT8 Add2) {
    const UINT32 sum = UINT32{Add1} + Add2;
    return static_cast<UINT8>((sum + (sum >> 8)) & 0xFF);
}

BOOLEAN _VekOstraI2cGetData(VEK_ADAPTER_HANDLE Handle, UINT32 *I2cCtl) {
    *I2cCtl |= kPinDataOff;
    // Lets go of the data line so that the device can drive it. The level returned is the one
    // already in *I2cCtl, not a new reading, so the caller must have just filled it with ReadPins.
    WritePins(Handle, *I2cCtl);
    VekDelayMicroseconds(1);
    return (*I2cCtl & kPinDataIn) != 0;
}

VEK_STATUS _VekOstraI2cSetData(VEK_ADAPTER_HANDLE Handle, UINT32 *I2cCtl, BOOLEAN Bit) {
    // Low is driven and taken for granted. Only the high level further down is checked, since only
    // that one can be held back by another device.
    if (!Bit) {
        *I2cCtl &= ~(kPinDataOut | kPinDataOff);
        WritePins(Handle, *I2cCtl);
        VekDelayMicroseconds(3);
        return VEK_SUCCESS;
    }
    *I2cCtl = (*I2cCtl | kPinDataOut) & ~kPinDataOff;
    // The line is first driven high for a quick edge and then released, and the pins are read
    // back. If something else still pulls it low, the bit would be lost and the transfer fails
    // here.
    WritePins(Handle, *I2cCtl);
    VekDelayMicroseconds(3);
    *I2cCtl |= kPinDataOff;
    WritePins(Handle, *I2cCtl);
    *I2cCtl = ReadPins(Handle);
    if (_VekOstraI2cGetData(Handle, I2cCtl)) return VEK_SUCCESS;
    VekMaskedDebugPrint(kTopicPort, "ERROR: I2C data was not set to %X\n", 1);
    return VEK_IO_FAILURE;
}

// Clearing both bits drives the line low. There is no read back, because nothing on the bus can
// hold a driven line high.
void _VekOstraI2cLowerClk(VEK_ADAPTER_HANDLE Handle, UINT32 *I2cCtl) {
    *I2cCtl &= ~(kPinClkOut | kPinClkOff);
    WritePins(Handle, *I2cCtl);
    VekDelayMicroseconds(1);
}

// A device may hold the clock low after a byte; one that holds it past 500 polls fails the transfer.
VEK_STATUS _VekOstraI2cRaiseClk(VEK_ADAPTER_HANDLE Handle, UINT32 *I2cCtl) {
    *I2cCtl |= kPinClkOff;
    (void)VekWriteMacRegister32(Handle, OSTRA_REG_I2C_PARAMS, *I2cCtl);
    // Each round writes, waits at least a microsecond and reads the pins, so *I2cCtl ends as the
    // real pin state. The data level in it is therefore fresh for whoever tests it next.
    for (UINT32 poll = 0; poll < kClockStretchPolls; ++poll) {
        *I2cCtl |= kPinClkOut;
        WritePins(Handle, *I2cCtl);
        VekDelayMicroseconds(1);
        *I2cCtl = ReadPins(Handle);
        if ((*I2cCtl & kPinClkIn) != 0) return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kTopicI2c, "ERROR: I2C clock held low by the device.\n");
    return VEK_IO_FAILURE;
}

VEK_STATUS _VekOstraI2cStart(VEK_ADAPTER_HANDLE Handle) {
    // Setting the software bit here takes the pins over for the transfer; _VekOstraI2cStop clears
    // it again, so every start needs its stop.
    UINT32 ctl = ReadPins(Handle) | kPinSoftware;
    VEK_STATUS status = _VekOstraI2cSetData(Handle, &ctl, TRUE);
    if (status == VEK_SUCCESS) status = _VekOstraI2cRaiseClk(Handle, &ctl);
    if (status != VEK_SUCCESS) return status;
    // With the clock high, the falling data line below is the start condition. The clock is
    // lowered afterwards, because data may change only while the clock is low. Called in the
    // middle of a transfer, the same sequence makes a repeated start.
    VekDelayMicroseconds(5);
    (void)_VekOstraI2cSetData(Handle, &ctl, FALSE);
    VekDelayMicroseconds(4);
    _VekOstraI2cLowerClk(Handle, &ctl);
    VekDelayMicroseconds(5);
    return VEK_SUCCESS;
}

// The stop works on the register as it stands, so that its other bits are kept.
VEK_STATUS _VekOstraI2cStop(VEK_ADAPTER_HANDLE Handle) {
    // The data line is put low first and raised only while the clock is high, which is the stop
    // condition. A failure on the way does not end the sequence: the pins have to be given back in
    // any case, and the first failure is returned.
    UINT32 ctl = ReadPins(Handle);
    (void)_VekOstraI2cSetData(Handle, &ctl, FALSE);
    VEK_STATUS status = _VekOstraI2cRaiseClk(Handle, &ctl);
    VekDelayMicroseconds(4);
    const VEK_STATUS data = _VekOstraI2cSetData(Handle, &ctl, TRUE);
    if (status == VEK_SUCCESS) status = data;
    VekDelayMicroseconds(5);
    // Both lines are released and the software bit is dropped, so the command engine can use the
    // bus again.
    ctl = (ctl & ~kPinSoftware) | kPinDataOff | kPinClkOff;
    WritePins(Handle, ctl);
    return status;
}

VEK_STATUS _VekOstraI2cClockOutBit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Bit) {
    UINT32 ctl = ReadPins(Handle);
    // The data line is set while the clock is low and then held through the clock pulse; a change
    // during the pulse would look like a start or a stop.
    VEK_STATUS status = _VekOstraI2cSetData(Handle, &ctl, Bit);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicPort, "ERROR: I2C data was not set to %X\n", Bit ? 1 : 0);
        return status;
    }
    status = _VekOstraI2cRaiseClk(Handle, &ctl);
    VekDelayMicroseconds(4);
    // The clock goes low even if it could not be raised, so the next bit starts from the same
    // state.
    _VekOstraI2cLowerClk(Handle, &ctl);
    VekDelayMicroseconds(5);
    return status;
}

VEK_STATUS _VekOstraI2cClockOutByte(VEK_ADAPTER_HANDLE Handle, UINT8 Byte) {
    VEK_STATUS status = VEK_SUCCESS;
    // The highest bit goes first: 0xA0 is sent as 1, 0, 1 and five zeros. After a failed bit the
    // rest of the byte is not sent.
    for (int bit = 7; bit >= 0 && status == VEK_SUCCESS; --bit)
        status = _VekOstraI2cClockOutBit(Handle, ((Byte >> bit) & 1) != 0 ? TRUE : FALSE);
    // Lets go of the data line after the last bit; otherwise the device could not pull it low for
    // its acknowledge.
    WritePins(Handle, ReadPins(Handle) | kPinDataOut | kPinDataOff);
    return status;
}

VEK_STATUS _VekOstraI2cClockInBit(VEK_ADAPTER_HANDLE Handle, BOOLEAN *Bit) {
    // The data line is released before the clock rises, and it is sampled while the clock is high,
    // when the device holds it steady.
    UINT32 ctl = ReadPins(Handle) | kPinDataOut | kPinDataOff;
    WritePins(Handle, ctl);
    const VEK_STATUS status = _VekOstraI2cRaiseClk(Handle, &ctl);
    VekDelayMicroseconds(4);
    // The fresh reading is required: _VekOstraI2cGetData tests the value it is given. *Bit is set
    // even when the clock could not be raised, so the status decides whether it counts.
    ctl = ReadPins(Handle);
    *Bit = _VekOstraI2cGetData(Handle, &ctl);
    _VekOstraI2cLowerClk(Handle, &ctl);
    VekDelayMicroseconds(5);
    return status;
}

VEK_STATUS _VekOstraI2cClockInByte(VEK_ADAPTER_HANDLE Handle, UINT8 *Byte) {
    UINT8 value = 0;
    VEK_STATUS status = VEK_SUCCESS;
    for (int bit = 0; bit < 8 && status == VEK_SUCCESS; ++bit) {
        BOOLEAN in = FALSE;
        status = _VekOstraI2cClockInBit(Handle, &in);
        // Shifted in from the highest bit down. When a bit fails, *Byte gets the bits collected so
        // far, which only a successful status makes meaningful.
        value = static_cast<UINT8>(value << 1 | (in ? 1 : 0));
    }
    *Byte = value;
    return status;
}

VEK_STATUS _VekOstraI2cGetAck(VEK_ADAPTER_HANDLE Handle) {
    UINT32 ctl = ReadPins(Handle) | kPinDataOut | kPinDataOff;
    WritePins(Handle, ctl);
    VEK_STATUS status = _VekOstraI2cRaiseClk(Handle, &ctl);
    VekDelayMicroseconds(4);
    bool acked = false;
    // A low data line is the acknowledge. The device gets ten looks, a few microseconds each,
    // before the byte counts as refused, and the clock is lowered in either case so that the bus
    // is left in a known state.
    for (UINT32 poll = 0; poll < kAckPolls && !acked; ++poll) {
        ctl = ReadPins(Handle);
        acked = !_VekOstraI2cGetData(Handle, &ctl);
        VekDelayMicroseconds(1);
    }
    if (!acked) {
        VekMaskedDebugPrint(kTopicI2c, "ERROR: I2C ACK was not received.\n");
        status = VEK_IO_FAILURE;
    }
    _VekOstraI2cLowerClk(Handle, &ctl);
    VekDelayMicroseconds(5);
    return status;
}

// No acknowledge is awaited for a byte that did not go out, so the status returned is that of the
// first failure.
VEK_STATUS _VekOstraI2cClockOutByteWithAck(VEK_ADAPTER_HANDLE Handle, UINT8 Byte) {
    const VEK_STATUS status = _VekOstraI2cClockOutByte(Handle, Byte);
    return status != VEK_SUCCESS ? status : _VekOstraI2cGetAck(Handle);
}

// The zero bit after the byte is the host's acknowledge, which tells the device to send the next
// one.
VEK_STATUS _VekOstraI2cClockInByteWithAck(VEK_ADAPTER_HANDLE Handle, UINT8 *Byte) {
    const VEK_STATUS status = _VekOstraI2cClockInByte(Handle, Byte);
    return status != VEK_SUCCESS ? status : _VekOstraI2cClockOutBit(Handle, FALSE);
}

// Frees a device that was left in the middle of a byte: with the data line released, nine clock
// pulses carry it through eight bits and the acknowledge, and a start and a stop then end whatever
// it had begun. Results are ignored, because the next attempt shows whether it helped.
void _VekOstraI2cBusClear(VEK_ADAPTER_HANDLE Handle) {
    (void)_VekOstraI2cStart(Handle);
    UINT32 ctl = ReadPins(Handle);
    (void)_VekOstraI2cSetData(Handle, &ctl, TRUE);
    for (int pulse = 0; pulse < 9; ++pulse) {
        (void)_VekOstraI2cRaiseClk(Handle, &ctl);
        VekDelayMicroseconds(4);
        _VekOstraI2cLowerClk(Handle, &ctl);
        VekDelayMicroseconds(5);
    }
    (void)_VekOstraI2cStart(Handle);
    (void)_VekOstraI2cStop(Handle);
}

namespace {

// One frame step: its failure is logged and ends the attempt.
struct Step {
    VEK_STATUS status = VEK_SUCCESS;
    UINT32 topic;
    // Keeps the first failure: once one is stored, later results are neither kept nor logged, so
    // the log names the step at which the frame broke.
    bool run(VEK_STATUS result, const char *failure) {
        if (status != VEK_SUCCESS) return false;
        status = result;
        if (status != VEK_SUCCESS) VekMaskedDebugPrint(topic, "%s", failure);
        return status == VEK_SUCCESS;
    }
};

}  // namespace

// Frame of a write: device address, offset high, offset low, value high, value low, checksum; then
// a repeated start with the read address, and one byte comes back that tells whether the device
// accepted it. Up to three attempts are made.
VEK_STATUS _VekOstraWriteI2CCombinedUnlocked(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 Value,
                                             UINT8 DeviceAddress) {
    VekMaskedDebugPrint(0x10000, "Entering: %s.\n", "_VekOstraWriteI2CCombinedUnlocked");
    VekMaskedDebugPrint(kTopicCombinedWrite, "I2C write: device 0x%X, offset: 0x%X, value 0x%X.\n", DeviceAddress,
                        Offset, Value);
    if (Offset > kLastCombinedOffset) return 1;
    // Offset bits 14:8 go to bits 7:1 of the high byte, and bit 0 stays clear for a write: 0x1234
    // gives 0x24 and 0x34. Only 15 bits fit, hence the limit of 0x7FFF.
    const auto high = static_cast<UINT8>((Offset >> 7) & 0xFE), low = static_cast<UINT8>(Offset);
    const auto value_high = static_cast<UINT8>(Value >> 8), value_low = static_cast<UINT8>(Value);
    // For offset 0x1234 and value 0xABCD: 0x24 + 0x34 = 0x58, with 0xAB it is 0x04 after the
    // carry, with 0xCD it is 0xD1, and the complement 0x2E is sent. The device address is not part
    // of the sum.
    const auto checksum = static_cast<UINT8>(
        ~_VekOstraI2cCsumAdd(_VekOstraI2cCsumAdd(_VekOstraI2cCsumAdd(high, low), value_high), value_low));
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 attempt = 1; attempt <= kCombinedAttempts; ++attempt) {
        // A failed attempt may have left the device within a byte, so the bus is cleared before
        // each repeat but not before the first try.
        if (attempt > 1) _VekOstraI2cBusClear(Handle);
        Step step{VEK_SUCCESS, kTopicCombinedWrite};
        UINT8 answer = 0;
        step.run(_VekOstraI2cStart(Handle), "ERROR I2C write: start failed\n");
        step.run(_VekOstraI2cClockOutByteWithAck(Handle, DeviceAddress), "ERROR I2C write: clock out device address failed\n");
        step.run(_VekOstraI2cClockOutByteWithAck(Handle, high), "ERROR I2C write: clock out offset high failed\n");
        step.run(_VekOstraI2cClockOutByteWithAck(Handle, low), "ERROR I2C write: clock out offset low failed\n");
        step.run(_VekOstraI2cClockOutByteWithAck(Handle, value_high), "ERROR I2C write: clock out data high failed\n");
        step.run(_VekOstraI2cClockOutByteWithAck(Handle, value_low), "ERROR I2C write: clock out data low failed\n");
        step.run(_VekOstraI2cClockOutByteWithAck(Handle, checksum), "ERROR I2C write: clock out XSUM failed\n");
        step.run(_VekOstraI2cStart(Handle), "ERROR I2C write: start failed\n");
        step.run(_VekOstraI2cClockOutByteWithAck(Handle, DeviceAddress | 1),
                 "ERROR I2C write: clock out device address on re-start failed\n");
        step.run(_VekOstraI2cClockInByte(Handle, &answer), "ERROR I2C write: clock in XSUM failed\n");
        step.run(_VekOstraI2cClockOutBit(Handle, FALSE), "ERROR I2C write: clock out NACK failed\n");
        (void)_VekOstraI2cStop(Handle);
        status = step.status;
        if (status != VEK_SUCCESS) continue;
        // An answer of 0xFF is the device's acceptance; any other value fails this attempt
        // although every step on the bus went well.
        if (answer == 0xFF) {
            VekMaskedDebugPrint(kTopicCombinedWrite, "I2C write: success (atempt %d)\n", attempt);
            return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kTopicCombinedWrite, "ERROR I2C write: invalid XSUM\n");
        status = VEK_IO_FAILURE;
    }
    return status;
}

// The answer's checksum byte is formed over the two value bytes as a write's: a corrupted answer is a failed
// attempt, not a value.
VEK_STATUS _VekOstraReadI2CCombinedUnlocked(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 *Value,
                                            UINT8 DeviceAddress) {
    VekMaskedDebugPrint(0x10000, "Entering: %s.\n", "_VekOstraReadI2CCombinedUnlocked");
    VekMaskedDebugPrint(kTopicCombinedRead, "I2C read: device 0x%X, offset: 0x%X.\n", DeviceAddress, Offset);
    if (Value == nullptr || Offset > kLastCombinedOffset) return 1;
    // Bit 0 of the high byte marks a read: offset 0x1234 gives 0x25 and 0x34, and the checksum
    // sent is the complement of 0x59, 0xA6. Offset bit 7 also lands in bit 0, but it travels in
    // the low byte, so setting the bit loses nothing.
    const auto high = static_cast<UINT8>((Offset >> 7) | 1), low = static_cast<UINT8>(Offset);
    const auto checksum = static_cast<UINT8>(~_VekOstraI2cCsumAdd(high, low));
    VEK_STATUS status = VEK_SUCCESS;
    // The offset is sent first and then, after a repeated start with the read address, two value
    // bytes and a checksum come back. Each attempt starts over with cleared bytes.
    for (UINT32 attempt = 1; attempt <= kCombinedAttempts; ++attempt) {
        if (attempt > 1) _VekOstraI2cBusClear(Handle);
        Step step{VEK_SUCCESS, kTopicCombinedRead};
        UINT8 value_high = 0, value_low = 0, answer = 0;
        step.run(_VekOstraI2cStart(Handle), "ERROR I2C read: start failed\n");
        step.run(_VekOstraI2cClockOutByteWithAck(Handle, DeviceAddress), "ERROR I2C read: clock out device address failed\n");
        step.run(_VekOstraI2cClockOutByteWithAck(Handle, high), "ERROR I2C read: clock out offset high failed\n");
        step.run(_VekOstraI2cClockOutByteWithAck(Handle, low), "ERROR I2C read: clock out offset low failed\n");
        step.run(_VekOstraI2cClockOutByteWithAck(Handle, checksum), "ERROR I2C read: clock out XSUM failed\n");
        step.run(_VekOstraI2cStart(Handle), "ERROR I2C read: start failed\n");
        step.run(_VekOstraI2cClockOutByteWithAck(Handle, DeviceAddress | 1),
                 "ERROR I2C read: clock out device address on re-start failed\n");
        step.run(_VekOstraI2cClockInByteWithAck(Handle, &value_high), "ERROR I2C read: clock in data high failed\n");
        step.run(_VekOstraI2cClockInByteWithAck(Handle, &value_low), "ERROR I2C read: clock in data low failed\n");
        step.run(_VekOstraI2cClockInByte(Handle, &answer), "ERROR I2C read: clock in XSUM failed\n");
        step.run(_VekOstraI2cClockOutBit(Handle, FALSE), "ERROR I2C read: clock out NAC failed\n");
        (void)_VekOstraI2cStop(Handle);
        status = step.status;
        if (status != VEK_SUCCESS) continue;
        *Value = static_cast<UINT16>(value_high << 8 | value_low);
        // For a value of 0xABCD the expected answer is 0x86. *Value has been filled by then, so a
        // caller may use it only when the status is VEK_SUCCESS.
        if (answer == static_cast<UINT8>(~_VekOstraI2cCsumAdd(value_high, value_low))) {
            VekMaskedDebugPrint(kTopicCombinedRead, "I2C read: success - 0x%X (atempt %d)\n", *Value, attempt);
            return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kTopicCombinedRead, "ERROR I2C read: invalid XSUM\n");
        status = VEK_IO_FAILURE;
    }
    return status;
}

VEK_STATUS _VekOstraWriteI2CCombined(VEK_ADAPTER_HANDLE Handle, UINT16 Offset, UINT16 Value, UINT8 DeviceAddress) {
    if (Offset > kLastCombinedOffset) return 1;
    // One ownership covers all attempts and the bus clearing between them; the unlocked form
    // leaves that to its caller.
    PhyNvmOwnership ownership(Handle);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    return _VekOstraWriteI2CCombinedUnlocked(Handle, Offset, Value, DeviceAddress);
}

VEK_STATUS _VekOstraReadI2CCombined(VEK_ADAPTER_HANDLE Handle, UINT16 Offset, UINT16 *Value, UINT8 DeviceAddress) {
    // Checked before the ownership is taken, so a bad argument does not disturb another owner of
    // the PHY NVM.
    if (Value == nullptr || Offset > kLastCombinedOffset) return 1;
    PhyNvmOwnership ownership(Handle);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    return _VekOstraReadI2CCombinedUnlocked(Handle, Offset, Value, DeviceAddress);
}

// ---- Link modes ---------------------------------------------------------------------------------------------------------

namespace {

struct LinkModeName {
    UINT32 Number;
    const char *Text;
};
// By firmware PHY type (31 to 34: the extended types' bits 0 to 3): the current link mode, the mode the supported
// list names, and the configuration's PHY type or extended type bits that select it.
struct PhyTypeLinkMode {
    UINT32 Type;
    LinkModeName Current, Supported;
    UINT32 ConfigType;
    UINT8 ConfigExt;
    UINT32 PhysicalLayer;
};
// The number is what tells modes apart and the text is for display. 1000BASE-KX has two entries
// because the current mode and the supported list name it differently.
constexpr LinkModeName kCopper{2, "Copper"}, kSgmii{3, "SGMII"}, kKx{5, "1000BASE-KX"}, kKx1g{13, "KX 1gb"};
constexpr LinkModeName kXaui{6, "XAUI 10gb No AN"}, kKx4{12, "KX4 10gb No AN"};
constexpr LinkModeName kSfi{16, "SFI 10gb Serial No Backplane AN"}, kKr{17, "KR 10gb Serial No Backplane AN"};
constexpr LinkModeName kXfi{18, "XFI 10gb Serial No Backplane AN"}, kKr2{27, "KR2 20gb Serial No Backplane AN"};
constexpr LinkModeName kKr4{28, "KR4 40gb Serial No Backplane AN"}, kXlaui{29, "XLAUI"}, kXlppi{30, "XLPPI"};
constexpr LinkModeName kCr1{31, "CR1 10gb"}, kCr4{32, "CR4 40gb"}, kLr{33, "LR 10gb"}, kLr4{34, "LR4 40gb"};
constexpr LinkModeName kSr{35, "SR 10gb"}, kSr4{36, "SR4 40gb"}, kKr25{37, "KR 25gb"}, kCr25{38, "CR 25gb"};
constexpr LinkModeName kSr25{39, "SR 25gb"}, kLr25{40, "LR 25gb"};
// The core's physical-layer bits.
constexpr UINT32 kLayer10GBaseT = 0x1, kLayer1000BaseT = 0x2, kLayer100BaseTx = 0x4, kLayerSfpPlusCu = 0x8;
constexpr UINT32 kLayer10GBaseLr = 0x10, kLayer10GBaseSr = 0x40, kLayer10GBaseKx4 = 0x80, kLayer1000BaseKx = 0x200;
constexpr UINT32 kLayer10GBaseKr = 0x800, kLayer10GBaseXaui = 0x1000, kLayer40GBaseKr4 = 0x4000;
constexpr UINT32 kLayer40GBaseCr4 = 0x8000, kLayer10GBaseCr1 = 0x10000, kLayer40GBaseSr4 = 0x20000;
constexpr UINT32 kLayer40GBaseLr4 = 0x40000, kLayer20GBaseKr2 = 0x80000, kLayer1GBaseSgmii = 0x100000;
constexpr UINT32 kLayer10GBaseXfi = 0x200000, kLayer10GBaseSfi = 0x400000, kLayer40GBaseXlaui = 0x800000;
constexpr UINT32 kLayer40GBaseXlppi = 0x1000000, kLayer25GBaseKr = 0x2000000, kLayer25GBaseCr = 0x4000000;
constexpr UINT32 kLayer25GBaseSr = 0x8000000, kLayer25GBaseLr = 0x10000000;
// Several rows share a name, and _VekOstraSetLinkMode takes the first that matches. That works
// because such rows also share the configuration: the four copper rows all hold 0x4E0000, which is
// bits 17, 18, 19 and 22, and the CR1 and CR4 pairs likewise name both their types.
constexpr PhyTypeLinkMode kPhyTypeLinkModes[] = {
    {0, kSgmii, kSgmii, 0x1, 0, kLayer1GBaseSgmii},
    {1, kKx1g, kKx, 0x2, 0, kLayer1000BaseKx},
    {2, kKx4, kKx4, 0x4, 0, kLayer10GBaseKx4},
    {3, kKr, kKr, 0x8, 0, kLayer10GBaseKr},
    {4, kKr4, kKr4, 0x10, 0, kLayer40GBaseKr4},
    {5, kXaui, kXaui, 0x20, 0, kLayer10GBaseXaui},
    {6, kXfi, kXfi, 0x40, 0, kLayer10GBaseXfi},
    {7, kSfi, kSfi, 0x80, 0, kLayer10GBaseSfi},
    {8, kXlaui, kXlaui, 0x100, 0, kLayer40GBaseXlaui},
    {9, kXlppi, kXlppi, 0x200, 0, kLayer40GBaseXlppi},
    {10, kCr4, kCr4, 0x1000400, 0, kLayer40GBaseCr4},
    {11, kCr1, kCr1, 0x800800, 0, kLayer10GBaseCr1},
    {17, kCopper, kCopper, 0x4E0000, 0, kLayer100BaseTx},
    {18, kCopper, kCopper, 0x4E0000, 0, kLayer1000BaseT},
    {19, kCopper, kCopper, 0x4E0000, 0, kLayer10GBaseT},
    {22, kCopper, kCopper, 0x4E0000, 0, kLayerSfpPlusCu},
    {20, kSr, kSr, 0x100000, 0, kLayer10GBaseSr},
    {21, kLr, kLr, 0x200000, 0, kLayer10GBaseLr},
    {23, kCr1, kCr1, 0x800800, 0, kLayer10GBaseCr1},
    {24, kCr4, kCr4, 0x1000400, 0, kLayer40GBaseCr4},
    {25, kSr4, kSr4, 0x2000000, 0, kLayer40GBaseSr4},
    {26, kLr4, kLr4, 0x4000000, 0, kLayer40GBaseLr4},
    {30, kKr2, kKr2, 0x40000000, 0, kLayer20GBaseKr2},
    {31, kKr25, kKr25, 0, 0x1, kLayer25GBaseKr},
    {32, kCr25, kCr25, 0, 0x2, kLayer25GBaseCr},
    {33, kSr25, kSr25, 0, 0x4, kLayer25GBaseSr},
    {34, kLr25, kLr25, 0, 0x8, kLayer25GBaseLr},
};
// The table has 27 rows, but the four copper ones are listed once, which leaves 24. A new row with
// a name of its own must raise this number and the size of the callers' lists.
constexpr UINT32 kSupportedListEntries = 24;

VEK_LINK_MODE MakeMode(const LinkModeName &Name) { return _VekMakeLinkMode(Name.Number, Name.Text); }

bool AbilityHasType(const ostra_aq_get_phy_abilities_resp &Abilities, UINT32 Type) {
    // Types 0 to 30 are bits of phy_type, and from 31 on they are bits of phy_type_ext counted
    // from 0: type 33 is bit 2 there.
    return Type < 31 ? (Abilities.phy_type >> Type & 1) != 0 : (Abilities.phy_type_ext >> (Type - 31) & 1) != 0;
}

}  // namespace

// There is no error status: a busy queue, a failed command and a PHY type outside the table all
// give the mode "Unknown" with number 0.
VEK_LINK_MODE _VekOstraGetLinkMode(VEK_ADAPTER_HANDLE Handle) {
    const LinkModeName unknown{0, "Unknown"};
    ToolsQueue queue(Handle);
    ostra_link_status link{};
    if (queue.status() != VEK_SUCCESS ||
        ostra_aq_get_link_info(_VekOstraShared(Handle), FALSE, &link, nullptr) != OSTRA_SUCCESS)
        return MakeMode(unknown);
    for (const PhyTypeLinkMode &entry : kPhyTypeLinkModes)
        if (entry.Type == static_cast<UINT32>(link.phy_type)) return MakeMode(entry.Current);
    return MakeMode(unknown);
}

// Without a list only the count is given; a list must hold the table's 24 entries.
VEK_STATUS _VekOstraGetSupportedLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE *List, UINT32 *Count) {
    if (Count == nullptr) return 1;
    ToolsQueue queue(Handle);
    ostra_aq_get_phy_abilities_resp abilities{};
    if (queue.status() != VEK_SUCCESS ||
        ostra_aq_get_phy_capabilities(_VekOstraShared(Handle), FALSE, TRUE, &abilities, nullptr) != OSTRA_SUCCESS)
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    UINT32 count = 0;
    bool copper = false;
    for (const PhyTypeLinkMode &entry : kPhyTypeLinkModes) {
        if (!AbilityHasType(abilities, entry.Type)) continue;
        // Types 17, 18, 19 and 22 all read "Copper", so only the first one reported is listed.
        // Other repeated names are not merged: a PHY that reports both 10 and 24 lists CR4 twice.
        if (entry.Supported.Number == kCopper.Number) {
            if (copper) continue;
            copper = true;
        }
        // *Count is output only and is not taken as the size of the list. The limit guards the
        // write, while the counting goes on.
        if (List != nullptr && count < kSupportedListEntries) List[count] = MakeMode(entry.Supported);
        ++count;
    }
    *Count = count;
    return VEK_SUCCESS;
}

// A mode outside the table selects no PHY type: refused, nothing sent.
VEK_STATUS _VekOstraSetLinkMode(VEK_ADAPTER_HANDLE Handle, VEK_LINK_MODE Mode) {
    const PhyTypeLinkMode *selected = nullptr;
    for (const PhyTypeLinkMode &entry : kPhyTypeLinkModes) {
        // Either name is accepted, so a mode from _VekOstraGetLinkMode and one from the supported
        // list both work.
        if (MakeMode(entry.Supported) == Mode || MakeMode(entry.Current) == Mode) {
            selected = &entry;
            break;
        }
    }
    if (selected == nullptr) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    ostra_hw *hw = _VekOstraShared(Handle);
    if (hw->dev_caps.skiv10_enable) {
        VekMaskedDebugPrint(0xFFFFFFFF, "Speed & duplex settings are not available in current mode\n");
        return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
    }
    ToolsQueue queue(Handle);
    // The present abilities are read first because the set command replaces the whole
    // configuration; the energy and low-power fields are copied from them so that only the PHY
    // type and the masks below change.
    ostra_aq_get_phy_abilities_resp abilities{};
    if (queue.status() != VEK_SUCCESS ||
        ostra_aq_get_phy_capabilities(hw, FALSE, FALSE, &abilities, nullptr) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(0x1000, "ERROR: Failed to get PHY capabilities\n");
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    ostra_aqc_set_phy_config config{};
    config.phy_type = selected->ConfigType;
    config.phy_type_ext = selected->ConfigExt;
    // Takes out 0x4, the bit that SpeedFromFirmware reads as 1 Gb full duplex; the other speeds
    // stay as reported.
    config.link_speed = static_cast<UINT8>(abilities.link_speed & ~0x4);
    config.abilities = static_cast<UINT8>(abilities.abilities | 0x20);
    config.eee_capability = abilities.eee_capability;
    config.eeer = abilities.eeer_val;
    config.low_power_ctrl = abilities.d3_lpan;
    if (ostra_aq_set_phy_config(hw, &config, nullptr) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(0x1000, "ERROR: AQ set link settings failed\n");
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return VEK_SUCCESS;
}

// A first-generation FPGA part has no PHY abilities to ask.
VEK_STATUS _VekOstraGetSupportedPhyLayerType(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_LAYER_TYPE *Type) {
    if (Type == nullptr) return 1;
    *Type = static_cast<VEK_PHYSICAL_LAYER_TYPE>(0);
    ostra_hw *hw = _VekOstraShared(Handle);
    if (hw->mac.is_fpga && Handle->VekMacType == VEK_OSTRA_MAC_M502) return VEK_NOT_IMPLEMENTED;
    ToolsQueue queue(Handle);
    ostra_aq_get_phy_abilities_resp abilities{};
    if (queue.status() != VEK_SUCCESS ||
        ostra_aq_get_phy_capabilities(hw, FALSE, TRUE, &abilities, nullptr) != OSTRA_SUCCESS)
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    // Collects one layer bit per reported type: types 17 and 18 together give 0x4 | 0x2 = 0x6.
    // *Type was set to 0 beforehand, so it shows no layers after a failure.
    UINT32 layers = 0;
    for (const PhyTypeLinkMode &entry : kPhyTypeLinkModes)
        if (AbilityHasType(abilities, entry.Type)) layers |= entry.PhysicalLayer;
    *Type = static_cast<VEK_PHYSICAL_LAYER_TYPE>(layers);
    return VEK_SUCCESS;
}

// Returns the settings stored by the last link reset or set elsewhere in the adapter; the hardware
// is not asked.
VEK_STATUS _VekOstraGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings) {
    if (Settings == nullptr) return 1;
    *Settings = Handle->LinkSettings;
    return VEK_SUCCESS;
}

// Drains the firmware's events, at most one more than the receive queue holds; a link status event among them is
// a change.
BOOLEAN _VekOstraHasLinkChanged(VEK_ADAPTER_HANDLE Handle) {
    ostra_hw *hw = _VekOstraShared(Handle);
    if (hw->mac.is_fpga) return FALSE;
    bool changed = false;
    // The bound keeps a firmware that posts events as fast as they are taken from holding the loop
    // forever.
    const UINT32 limit = static_cast<UINT32>(hw->aq.num_arq_entries) + 1;
    for (UINT32 taken = 0; taken < limit; ++taken) {
        ostra_arq_event_info event{};
        UINT16 pending = 0;
        // Taking an event removes it from the queue, so a change is reported once, and events of
        // other kinds met on the way are dropped.
        if (ostra_clean_arq_element(hw, &event, &pending) != OSTRA_SUCCESS) break;
        if (event.desc.opcode == ostra_aqc_opc_get_link_status) changed = true;
        if (pending == 0) break;
    }
    return changed ? TRUE : FALSE;
}

// The firmware answers EIO while the PHY is not yet known: asked again after a doubling wait, five times at most.
VEK_STATUS _VekOstraGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities) {
    if (Capabilities == nullptr) return 1;
    *Capabilities = VEK_SPEED_DUPLEX_NONE;
    ostra_hw *hw = _VekOstraShared(Handle);
    if (hw->mac.is_fpga) {
        *Capabilities = static_cast<VEK_SPEED_DUPLEX>(VEK_SPEED_DUPLEX_1000_FULL | VEK_SPEED_DUPLEX_100_FULL);
        return VEK_SUCCESS;
    }
    constexpr UINT32 kAttempts = 5, kFirstRetryMs = 100;
    VekDelayMilliseconds(10);
    ToolsQueue queue(Handle);
    // One reference is held over all attempts, waits included, so the queue is not given up
    // between them.
    if (queue.status() != VEK_SUCCESS) return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    ostra_aq_get_phy_abilities_resp abilities{};
    bool answered = false;
    // The waits are 100, 200, 400 and 800 ms, 1.5 s in all; after the fifth refusal no wait
    // follows, since nothing would come after it.
    for (UINT32 attempt = 0, wait = kFirstRetryMs; attempt < kAttempts; ++attempt, wait *= 2) {
        const INT32 status = ostra_aq_get_phy_capabilities(hw, FALSE, FALSE, &abilities, nullptr);
        if (status == OSTRA_SUCCESS) {
            answered = true;
            break;
        }
        // Only the unknown-PHY answer with EIO is worth repeating; any other failure ends the loop
        // at once.
        if (status != OSTRA_ERR_UNKNOWN_PHY || hw->aq.asq_last_status != OSTRA_AQ_RC_EIO) break;
        if (attempt + 1 < kAttempts) VekDelayMilliseconds(wait);
    }
    if (!answered) return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    // On an M502 part with a direct attach cable the 1 Gb speed is left out even when the firmware
    // reports it.
    const bool direct_attach_first = hw->phy.media_type == OSTRA_MEDIA_TYPE_DA && Handle->VekMacType == VEK_OSTRA_MAC_M502;
    UINT32 speeds = 0;
    // Each firmware bit is translated by itself, so 0x0C becomes 1 Gb and 10 Gb. The bits are not
    // in order of speed: 0x10 is 40 Gb and 0x20 is 20 Gb.
    if (abilities.link_speed & 0x2) speeds |= VEK_SPEED_DUPLEX_100_FULL;
    if ((abilities.link_speed & 0x4) && !direct_attach_first) speeds |= VEK_SPEED_DUPLEX_1000_FULL;
    if (abilities.link_speed & 0x8) speeds |= VEK_SPEED_DUPLEX_10GB_FULL;
    if (abilities.link_speed & 0x20) speeds |= VEK_SPEED_DUPLEX_20GB_FULL;
    if (abilities.link_speed & 0x10) speeds |= VEK_SPEED_DUPLEX_40GB_FULL;
    if (abilities.link_speed & 0x40) speeds |= VEK_SPEED_DUPLEX_25GB_FULL;
    *Capabilities = static_cast<VEK_SPEED_DUPLEX>(speeds);
    return VEK_SUCCESS;
}

// ---- The Aquantia kind's PHY flash ----------------------------------------------------------------------------------

VEK_STATUS _VekOstraDetectPhyFlash(VEK_ADAPTER_HANDLE Handle) {
    // Remembered because the search below changes the selected PHY; it is selected again at the
    // end whether or not a flash was found.
    const UINT32 selected = VekGetPhyAddress(Handle);
    VEK_PHY_INFO &phy = Handle->PhyInfo;
    // The current PHY is tried first. A missing flash leads on to the other ports, but any other
    // error ends the detection, since it says nothing about where the flash is.
    VEK_STATUS status = _VekAquantiaDetectPhyFlash(Handle);
    if (status == VEK_FLASH_DOES_NOT_EXIST) {
        VekMaskedDebugPrint(kTopicPhyType, "Can't detect PHY flash on current PHY port.\n");
    } else if (status != VEK_SUCCESS) {
        return status;
    } else {
        phy.PhyAddress = selected;
    }
    if (phy.FlashInfo.Detected) return status;
    VekMaskedDebugPrint(kTopicPhyType, "Searching for flash on other PHY port.\n");
    // Goes through all four addresses, the current one included. Where the flash is found is
    // stored in phy.PhyAddress, which OnFlashPhy later selects for each access. The status
    // returned is that of the last port tried.
    for (UINT32 port = 0; port < 4; ++port) {
        (void)VekSetPhyAddress(Handle, phy.Address[port]);
        status = _VekAquantiaDetectPhyFlash(Handle);
        if (status == VEK_FLASH_DOES_NOT_EXIST) {
            VekMaskedDebugPrint(kTopicPhyType, "Can't detect PHY flash on PHY port %d.\n", port);
            continue;
        }
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kTopicPhyType, "Error occurer during searching for PHY flash on port %d.\n", port);
            break;
        }
        if (phy.FlashInfo.Detected) {
            VekMaskedDebugPrint(kTopicPhyType, "PHY flash fount on port %d.\n", port);
            phy.PhyAddress = phy.Address[port];
            break;
        }
    }
    (void)VekSetPhyAddress(Handle, selected);
    return status;
}

namespace {

// Runs one core flash routine on the PHY where the flash was found, the selected PHY restored after it.
template <typename Call>
VEK_STATUS OnFlashPhy(VEK_ADAPTER_HANDLE Handle, const char *WriteFailure, Call call) {
    // The previous selection is restored after a failed call as well, so callers never see another
    // PHY selected than before. A null WriteFailure means that a failure is returned without a
    // message.
    const UINT32 selected = VekGetPhyAddress(Handle);
    (void)VekSetPhyAddress(Handle, Handle->PhyInfo.PhyAddress);
    const VEK_STATUS status = call();
    if (status != VEK_SUCCESS && WriteFailure != nullptr) VekMaskedDebugPrint(kTopicPhyType, "%s", WriteFailure);
    (void)VekSetPhyAddress(Handle, selected);
    return status;
}

constexpr const char *kFlashWriteFailure = "Can't write PHY flash image.\n";

}  // namespace

// The NVM lock and debug mode are given back when the flash cannot be prepared: nothing stays held. The flash is
// prepared and released on the PHY where it was found, as every access to it.
VEK_STATUS _VekOstraAqantiaAcquirePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS status = _VekOstraAcquirePhyFlashOwnership(Handle);
    if (status != VEK_SUCCESS) return status;
    // The order is ownership first, then preparation, because the preparation already talks to the
    // PHY flash.
    status = OnFlashPhy(Handle, nullptr, [&] { return _VekAquantiaPreparePhyFlash(Handle); });
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicPhyType, "Can't prepare PHY flash.\n");
        (void)_VekOstraReleasePhyFlashOwnership(Handle);
    }
    return status;
}

VEK_STATUS _VekOstraAqantiaReleasePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    // Taken down in the reverse order of the acquire. A flash that fails to release is only
    // logged, because the ownership and debug mode must be given back regardless; the status
    // returned is theirs.
    if (OnFlashPhy(Handle, nullptr, [&] { return _VekAquantiaReleasePhyFlash(Handle); }) != VEK_SUCCESS)
        VekMaskedDebugPrint(kTopicPhyType, "Releasing PHY flash failed.\n");
    return _VekOstraReleasePhyFlashOwnership(Handle);
}

// The Aquantia kind drives the port's LED itself: it is blinked through the PHY's link-LED register.
VEK_STATUS _VekOstraBlinkAdapterExternalPhyLed(VEK_ADAPTER_HANDLE Handle, UINT32 Seconds, UINT32 IntervalMs) {
    // The core's reason is not passed on: every failure is answered as a timeout.
    if (ostra_blink_phy_link_led(_VekOstraShared(Handle), Seconds, IntervalMs) == OSTRA_SUCCESS) return VEK_SUCCESS;
    return VEK_TIMEOUT_ERROR;
}

// Like the flash routines below, it only selects the right PHY around the core's call; the
// ownership is a separate step for the caller, which lets many accesses run under one acquire.
VEK_STATUS _VekOstraReadPhyFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    return OnFlashPhy(Handle, nullptr, [&] { return _VekAquantiaReadPhyFlash8(Handle, Offset, Value); });
}

VEK_STATUS _VekOstraWritePhyFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    return OnFlashPhy(Handle, kFlashWriteFailure, [&] { return _VekAquantiaWritePhyFlash8(Handle, Offset, Value); });
}

VEK_STATUS _VekOstraErasePhyFlash(VEK_ADAPTER_HANDLE Handle) {
    VekMaskedDebugPrint(0x10000, "Entering: %s.\n", "_VekOstraErasePhyFlash");
    return OnFlashPhy(Handle, nullptr, [&] { return _VekAquantiaErasePhyFlash(Handle); });
}

VEK_STATUS _VekOstraReadPhyFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                      VEK_WRITE_FLASH_CALLBACK DisplayPercent) {
    VekMaskedDebugPrint(0x10000, "Entering: %s.\n", "_VekOstraReadPhyFlashImage");
    return OnFlashPhy(Handle, nullptr,
                      [&] { return _VekAquantiaReadPhyFlashImage(Handle, Image, ImageLength, DisplayPercent); });
}

VEK_STATUS _VekOstraWritePhyFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                       BOOLEAN IsEraseRequired, VEK_WRITE_FLASH_CALLBACK DisplayPercent) {
    VekMaskedDebugPrint(0x10000, "Entering: %s.\n", "_VekOstraWritePhyFlashImage");
    // The erase choice is passed through to the core, so a caller that has just erased the flash
    // can leave it out.
    return OnFlashPhy(Handle, kFlashWriteFailure, [&] {
        return _VekAquantiaWritePhyFlashImage(Handle, Image, ImageLength, IsEraseRequired, DisplayPercent);
    });
}

// ---- Loopback -------------------------------------------------------------------------------------------------------

namespace {

constexpr UINT32 kTopicLoopback = 0x1000, kTopicEntering = 0x10000, kTopicLink = 0x2000;
constexpr VEK_REGISTER kLinkControl = 0x8C260, kMacConfig = 0x1E2000, kMac40Control = 0x1E3050;
constexpr VEK_REGISTER kLoopbackStatus = 0x1E2420, kLineLoopbackFirst = 0x1E24E0, kLineLoopbackSecond = 0x1E3550;
constexpr UINT32 kMacConfigLoopback = 0x8000, kMac40Loopback = 0x1;
constexpr UINT32 kLinkControlRestart = 0x80000404;
// The firmware's link status loopback field.
constexpr UINT8 kFirmwareLoopbackPhy = 1, kFirmwareLoopbackExternal = 2, kFirmwareLoopbackMac = 4;
constexpr UINT16 kSwitchIdVeb = 0x2000, kSwitchIdLoopback = 0x4000;
// The Rdxe PHY's registers: MMD and register.
constexpr UINT32 kMmdPma = 1, kMmdPcs = 3, kMmdPhyXs = 4, kMmdAn = 7;
// Registers of the PHY's MMDs: the loopback control and the link state belong to kMmdPhyXs, the
// external control to kMmdPma.
constexpr VEK_REGISTER kRdxeLoopbackControl = 0xC444, kRdxeLinkState = 0xE812, kRdxeExternalControl = 0xE400;
// The whole word is compared, so a state with any other bit set does not count as up.
constexpr UINT16 kRdxeLinkUp = 0x3310;

// One device id only; the second AQ id is not treated as a Rdxe, so it has no PHY or external
// loopback here.
bool IsRdxe(VEK_ADAPTER_HANDLE Handle) { return _VekOstraShared(Handle)->device_id == OSTRA_DEV_ID_M502_AQ_FIRST; }
bool IsEjk(VEK_ADAPTER_HANDLE Handle) {
    const UINT16 id = _VekOstraShared(Handle)->device_id;
    return id == OSTRA_DEV_ID_M502_EJK_FIRST || id == OSTRA_DEV_ID_M502_EJK_SECOND;
}

// A per-port MAC register; the port's own copy is base + 0 while the registers are reached directly.
VEK_REGISTER PortRegister(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Base) {
    // The copies are 4 bytes apart: on port 2 the link control is at 0x8C260 + 8 = 0x8C268.
    return DirectRegisterAccess(Handle) ? Base : Base + 4 * _VekOstraShared(Handle)->port;
}

// Register accesses of one sequence: the first failure is kept and ends the sequence.
struct RegisterSequence {
    // Lets a routine write its register steps in a row and test Status once at the end. After a
    // failure Read returns 0 without an access and Write does nothing.
    VEK_ADAPTER_HANDLE Handle;
    VEK_STATUS Status = VEK_SUCCESS;
    UINT32 Read(VEK_REGISTER Offset) {
        UINT32 value = 0;
        if (Status == VEK_SUCCESS) Status = _VekOstraReadMacRegister32Aq(Handle, Offset, &value);
        return value;
    }
    void Write(VEK_REGISTER Offset, UINT32 Value) {
        if (Status == VEK_SUCCESS) Status = _VekOstraWriteMacRegister32Aq(Handle, Offset, Value);
    }
    void Modify(VEK_REGISTER Offset, UINT32 Clear, UINT32 Set) {
        // If this read fails, the write after it is skipped by the status, so a register is never
        // overwritten with a value built from 0. Bits in both masks end up set.
        const UINT32 value = Read(Offset);
        Write(Offset, (value & ~Clear) | Set);
    }
};

// Caller is the name of the public routine and is used only in the message, so the log shows which
// operation failed.
bool RdxeRead(VEK_ADAPTER_HANDLE Handle, const char *Caller, UINT32 Mmd, VEK_REGISTER Register, UINT16 *Value) {
    const VEK_STATUS status = VekReadPhyRegister16Ex(Handle, Mmd, Register, Value);
    if (status == VEK_SUCCESS) return true;
    VekMaskedDebugPrint(kTopicLoopback, "%s: VekReadPhyRegister16Ex failed with error: 0x%x - %s\n", Caller, status,
                        VekGetStatusCodeDescription(status));
    return false;
}

bool RdxeWrite(VEK_ADAPTER_HANDLE Handle, const char *Caller, UINT32 Mmd, VEK_REGISTER Register, UINT16 Value) {
    const VEK_STATUS status = VekWritePhyRegister16Ex(Handle, Mmd, Register, Value);
    if (status == VEK_SUCCESS) return true;
    VekMaskedDebugPrint(kTopicLoopback, "%s: VekWritePhyRegister16Ex failed with error: 0x%x - %s\n", Caller, status,
                        VekGetStatusCodeDescription(status));
    return false;
}

bool RdxeDebugMode(VEK_ADAPTER_HANDLE Handle, const char *Caller, BOOLEAN Enable) {
    // Passes the same value for both switches, so it asks for 0x30 when enabling and 0 when
    // disabling.
    const VEK_STATUS status = _VekOstraSetPhyDebugMode(Handle, Enable, Enable);
    if (status == VEK_SUCCESS) return true;
    VekMaskedDebugPrint(kTopicLoopback, "%s: _VekOstraSetPhyDebugMode failed with error: 0x%x - %s\n", Caller, status,
                        VekGetStatusCodeDescription(status));
    return false;
}

// The three conditions of a Rdxe loopback: the loopback bit, the PHY's link state and the loop's third sign (the
// MAC's loopback status for the PHY loopback, the auto-negotiation status for the external one).
bool RdxeLoopbackSeen(VEK_ADAPTER_HANDLE Handle, const char *Caller, bool First, bool (*Third)(VEK_ADAPTER_HANDLE),
                      const char *Found) {
    UINT16 state = 0;
    // The caller has read the loopback bit already, so this costs no access. The tests stop at the
    // first one that fails, and the log tells which it was.
    if (!First) {
        VekMaskedDebugPrint(kTopicLoopback, "%s: 1st condition does not met\n", Caller);
        return false;
    }
    if (!RdxeRead(Handle, Caller, kMmdPhyXs, kRdxeLinkState, &state)) return false;
    if (state != kRdxeLinkUp) {
        VekMaskedDebugPrint(kTopicLoopback, "%s: 2nd condition does not met\n", Caller);
        return false;
    }
    if (!Third(Handle)) {
        VekMaskedDebugPrint(kTopicLoopback, "%s: 3rd condition does not met\n", Caller);
        return false;
    }
    VekMaskedDebugPrint(kTopicLoopback, "%s: %s\n", Caller, Found);
    return true;
}

bool MacLoopbackStatus(VEK_ADAPTER_HANDLE Handle) {
    UINT32 status = 0;
    // Either of bits 28 and 30 is enough. A register that cannot be read counts as no loopback.
    return _VekOstraReadMacRegister32Aq(Handle, PortRegister(Handle, kLoopbackStatus), &status) == VEK_SUCCESS &&
           (status & 0x50000000) != 0;
}

bool AnLoopbackStatus(VEK_ADAPTER_HANDLE Handle) {
    UINT16 an = 0;
    // Both bits must be set: in the standard auto-negotiation status register, bit 5 is
    // negotiation complete and bit 2 is link up.
    return VekReadPhyRegister16Ex(Handle, kMmdAn, 1, &an) == VEK_SUCCESS && (an & 0x24) == 0x24;
}

// Checks first and waits a second after each miss, so a loop that is up at once costs no delay;
// five checks take at least five seconds to fail.
bool RdxeWaitFor(VEK_ADAPTER_HANDLE Handle, UINT32 Checks, BOOLEAN (*Seen)(VEK_ADAPTER_HANDLE)) {
    for (UINT32 check = 0; check < Checks; ++check) {
        if (Seen(Handle)) return true;
        VekDelayMilliseconds(1000);
    }
    return false;
}

}  // namespace

BOOLEAN _VekOstraIsPhyLoopbackRdxeEnabled(VEK_ADAPTER_HANDLE Handle) {
    const char *caller = "_VekOstraIsPhyLoopbackRdxeEnabled";
    UINT16 control = 0;
    if (!RdxeRead(Handle, caller, kMmdPhyXs, kRdxeLoopbackControl, &control)) return FALSE;
    // Bit 0x800 is part of the 0x0803 that the enable writes, so this condition shows whether the
    // setting is still in place.
    return RdxeLoopbackSeen(Handle, caller, (control & 0x800) != 0, MacLoopbackStatus, "INFO PHY loopback set") ? TRUE
                                                                                                            : FALSE;
}

BOOLEAN _VekOstraIsExternalLoopbackRdxeEnabled(VEK_ADAPTER_HANDLE Handle) {
    const char *caller = "_VekOstraIsExternalLoopbackRdxeEnabled";
    UINT16 control = 0;
    if (!RdxeRead(Handle, caller, kMmdPma, kRdxeExternalControl, &control)) return FALSE;
    // Bit 15 is the one the external loopback's enable and disable change.
    return RdxeLoopbackSeen(Handle, caller, (control & 0x8000) != 0, AnLoopbackStatus, "INFO external loopback set")
               ? TRUE
               : FALSE;
}

// Debug mode comes first, so that the firmware does not manage the link while the PHY is changed
// by hand. Then the loopback is set, the link restarted and the result awaited for up to five
// checks. It does not undo itself on failure: _VekOstraSetLoopbackMode calls the matching disable.
BOOLEAN _VekOstraEnablePhyLoopbackRdxe(VEK_ADAPTER_HANDLE Handle) {
    const char *caller = "_VekOstraEnablePhyLoopbackRdxe";
    VekMaskedDebugPrint(kTopicEntering, "Entering %s\n", caller);
    if (!RdxeDebugMode(Handle, caller, TRUE)) return FALSE;
    if (!RdxeWrite(Handle, caller, kMmdPhyXs, kRdxeLoopbackControl, 0x0803)) return FALSE;
    if (_VekOstraWriteMacRegister32Aq(Handle, PortRegister(Handle, kLinkControl), kLinkControlRestart) != VEK_SUCCESS)
        return FALSE;
    return RdxeWaitFor(Handle, 5, _VekOstraIsPhyLoopbackRdxeEnabled) ? TRUE : FALSE;
}

BOOLEAN _VekOstraDisablePhyLoopbackRdxe(VEK_ADAPTER_HANDLE Handle) {
    const char *caller = "_VekOstraDisablePhyLoopbackRdxe";
    VekMaskedDebugPrint(kTopicEntering, "Entering %s\n", caller);
    // The loopback is taken off while the firmware still keeps away from the link; only then is
    // debug mode ended.
    if (!RdxeWrite(Handle, caller, kMmdPhyXs, kRdxeLoopbackControl, 0)) return FALSE;
    return RdxeDebugMode(Handle, caller, FALSE) ? TRUE : FALSE;
}

BOOLEAN _VekOstraEnableExternalLoopbackRdxe(VEK_ADAPTER_HANDLE Handle) {
    const char *caller = "_VekOstraEnableExternalLoopbackRdxe";
    VekMaskedDebugPrint(kTopicEntering, "Entering %s\n", caller);
    UINT16 control = 0;
    if (!RdxeDebugMode(Handle, caller, TRUE)) return FALSE;
    // Read first, because only bit 15 is to change in this register, unlike the PHY loopback
    // control, which is written as a whole.
    if (!RdxeRead(Handle, caller, kMmdPma, kRdxeExternalControl, &control) ||
        !RdxeWrite(Handle, caller, kMmdPma, kRdxeExternalControl, static_cast<UINT16>(control | 0x8000)))
        return FALSE;
    if (_VekOstraWriteMacRegister32Aq(Handle, PortRegister(Handle, kLinkControl), kLinkControlRestart) != VEK_SUCCESS)
        return FALSE;
    // Ten checks, twice as many as for the PHY loopback: here the auto-negotiation has to complete
    // as well.
    return RdxeWaitFor(Handle, 10, _VekOstraIsExternalLoopbackRdxeEnabled) ? TRUE : FALSE;
}

BOOLEAN _VekOstraDisableExternalLoopbackRdxe(VEK_ADAPTER_HANDLE Handle) {
    const char *caller = "_VekOstraDisableExternalLoopbackRdxe";
    VekMaskedDebugPrint(kTopicEntering, "Entering %s\n", caller);
    UINT16 control = 0;
    // Clears bit 15 and keeps the rest, then hands the link back to the firmware by ending debug
    // mode.
    if (!RdxeRead(Handle, caller, kMmdPma, kRdxeExternalControl, &control) ||
        !RdxeWrite(Handle, caller, kMmdPma, kRdxeExternalControl, static_cast<UINT16>(control & ~0x8000)))
        return FALSE;
    return RdxeDebugMode(Handle, caller, FALSE) ? TRUE : FALSE;
}

// The saved link control belongs to the adapter; without one, switching off keeps bits 29 and 10:8 as they are.
// Any failed register access is the answer.
BOOLEAN _VekOstraSetLoopbackModeMac(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VekMaskedDebugPrint(kTopicEntering, "Entering %s\n", "_VekOstraSetLoopbackModeMac");
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    const UINT32 port = _VekOstraShared(Handle)->port;
    RegisterSequence regs{Handle};
    const VEK_REGISTER link = PortRegister(Handle, kLinkControl);
    UINT32 control = regs.Read(link);
    if (Enable) {
        // A failed read must not be saved, or switching off would later restore bits taken from a
        // 0.
        if (regs.Status != VEK_SUCCESS) return FALSE;
        iface->SavedLinkControl = control;
        iface->IsLinkControlSaved = TRUE;
        // Clears bit 29 and bits 10:8 and sets bit 30. Since 10:8 are 0 afterwards, the additions
        // below simply place 5 or 4 there. At 10 Gb, 0x20800300 becomes 0x40800400, and with bit
        // 23 removed 0x40000400 is written.
        control = (control & 0xDFFFF8FF) | 0x40000000;
        if (iface->Is40GbCapable) {
            regs.Modify(PortRegister(Handle, kMac40Control), 0, kMac40Loopback);
            control += 0x500;
        } else {
            regs.Modify(PortRegister(Handle, kMacConfig), 0, kMacConfigLoopback);
            control += 0x400;
        }
        regs.Write(link, control & ~0x800000u);
    } else {
        if (iface->Is40GbCapable)
            regs.Modify(PortRegister(Handle, kMac40Control), kMac40Loopback, 0);
        else
            regs.Modify(PortRegister(Handle, kMacConfig), kMacConfigLoopback, 0);
        // Only bit 29 and bits 10:8 come back from the saved value; bit 30 is cleared and
        // everything else stays as it is now. With 0x40000400 in the register and 0x20800300
        // saved, 0x20000300 is written.
        const UINT32 kept = 0x20000000 | 0x700;
        const UINT32 saved = iface->IsLinkControlSaved ? iface->SavedLinkControl : control;
        regs.Write(link, (control & 0x9FFFF8FF) | (saved & kept));
        iface->IsLinkControlSaved = FALSE;
    }
    // Ports 0 and 1 have a register each that is written whole. The higher ports share 0xA403C, so
    // only the port's own bits are changed there: 0x6 for port 2 and 0x30 for the others. The
    // write to 0xA4038 has to come before it.
    switch (port) {
    case 0: regs.Write(0x8E040, Enable ? 7 : 1); break;
    case 1: regs.Write(0x8E044, Enable ? 7 : 1); break;
    default: {
        const UINT32 bits = port == 2 ? 0x6 : 0x30;
        regs.Write(0xA4038, 0xF0009038);
        regs.Modify(0xA403C, Enable ? 0 : bits, Enable ? bits : 0);
        break;
    }
    }
    return regs.Status == VEK_SUCCESS ? TRUE : FALSE;
}

BOOLEAN _VekOstraSetLoopbackModeFpga(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE Mode) {
    // Other modes are refused before any access. The register is used without a port offset.
    if (Mode != VEK_LOOPBACK_MODE_MAC && Mode != VEK_LOOPBACK_MODE_NONE) {
        VekMaskedDebugPrint(kTopicLoopback,
                            "ERROR: Failed to set Loopback mode, only MAC loopback is supported on FPGA\n");
        return FALSE;
    }
    UINT32 value = 0;
    if (VekReadMacRegister32(Handle, kMacConfig, &value) != VEK_SUCCESS) return FALSE;
    value = Mode == VEK_LOOPBACK_MODE_MAC ? value | kMacConfigLoopback : value & ~kMacConfigLoopback;
    return VekWriteMacRegister32(Handle, kMacConfig, value) == VEK_SUCCESS ? TRUE : FALSE;
}

// Switching on marks the VSI loopback enabled (transmit then adds the VSI context); a failed VSI write when
// switching off is reported.
VEK_STATUS _VekOstraSetLoopbackOnSwitch(VEK_ADAPTER_HANDLE Handle, VEK_LOOPBACK_MODE Mode, BOOLEAN Enable) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = _VekOstraShared(Handle);
    // A bridge (VEB) is needed for the switch mode, and for the MAC mode on the M503 only. Enable
    // and disable evaluate the same rule, so the mode passed when switching off must be the one
    // that was switched on.
    const bool bridge = Mode == VEK_LOOPBACK_MODE_SWITCH ||
                        (Mode == VEK_LOOPBACK_MODE_MAC && Handle->VekMacType == VEK_OSTRA_MAC_M503);
    ToolsQueue queue(Handle);
    if (queue.status() != VEK_SUCCESS) return queue.status();
    ostra_vsi_context &vsi = iface->VsiCtx;
    // The context is read afresh from the firmware, so the changes below start from what the VSI
    // has now and not from an old copy. The id has to be set first, as it tells the firmware which
    // VSI is meant.
    vsi.seid = static_cast<UINT16>(iface->VsiSeid);
    if (ostra_aq_get_vsi_params(hw, &vsi, nullptr) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kTopicLoopback, "ERROR: failed to get VSI parameters\n");
        return VEK_CONFIGURATION_FAILED;
    }
    if (Enable) {
        // Cleared so that the update touches only the section marked further down, not every
        // section the firmware reported as valid.
        vsi.info.valid_sections = 0;
        if (bridge) {
            // Zero stands for no bridge. It stays so when the creation fails, which is logged but
            // does not end the call, and the disable then has nothing to delete.
            iface->VebCtx.seid = 0;
            VekMaskedDebugPrint(kTopicLoopback, "Create VEB\n");
            UINT16 seid = 0;
            if (ostra_aq_add_veb(hw, vsi.uplink_seid, static_cast<UINT16>(iface->VsiSeid), 1, hw->pf_id != 0, &seid,
                                 FALSE, nullptr) != OSTRA_SUCCESS) {
                VekMaskedDebugPrint(kTopicLoopback, "ERROR: Cannot create VEB - HwStatus=%x\n", hw->aq.asq_last_status);
            } else {
                iface->VebCtx.seid = seid;
                vsi.info.switch_id |= kSwitchIdVeb;
            }
        }
        vsi.info.valid_sections |= 1;
        vsi.info.switch_id |= kSwitchIdLoopback;
        if (ostra_aq_update_vsi_params(hw, &vsi, nullptr) != OSTRA_SUCCESS) {
            VekMaskedDebugPrint(kTopicLoopback, "ERROR: failed to update VSI parameters\n");
            return VEK_CONFIGURATION_FAILED;
        }
        // Frames go back through the switch (the transmit path's switch command) in the switch mode only; the MAC
        // mode loops them in the MAC, so segmentation stays open to it.
        if (Mode == VEK_LOOPBACK_MODE_SWITCH) iface->IsVsiLbEnabled = TRUE;
        return VEK_SUCCESS;
    }
    if (bridge) {
        VekMaskedDebugPrint(kTopicLoopback, "Disable VEB.\n");
        const UINT16 seid = iface->VebCtx.seid;
        // The bridge is looked up before it is deleted: one that is already gone is only a
        // warning, while one that exists and cannot be deleted ends the call with the VSI
        // unchanged.
        if (seid != 0) {
            UINT16 switch_id = 0, used = 0, free = 0, index = 0;
            BOOLEAN floating = FALSE;
            if (ostra_aq_get_veb_parameters(hw, seid, &switch_id, &floating, &index, &used, &free, nullptr) !=
                OSTRA_SUCCESS) {
                VekMaskedDebugPrint(kTopicLoopback, "WARNING: Cannot find specified VEB with SEID: 0x%X.\n", seid);
            } else if (ostra_aq_delete_element(hw, seid, nullptr) != OSTRA_SUCCESS) {
                VekMaskedDebugPrint(kTopicLoopback, "ERROR: Can't disable VEB with SEID: 0x%X.\n", seid);
                return VEK_CONFIGURATION_FAILED;
            }
        }
        iface->VebCtx.seid = 0;
    }
    vsi.info.valid_sections |= 1;
    // Switching on allowed the VSI loopback: taking it off withdraws that too (frames for the station kept coming
    // back through the switch after a loopback answered as off), unless the open asked for the allowance, which the
    // start then set and keeps for the adapter's life.
    UINT16 cleared = kSwitchIdVeb;
    // Without the open's flag both bits go, 0x6000 together; with it only 0x2000 is cleared.
    if ((Handle->InitFlags & VEK_OSTRA_INIT_FLAG_VSI_LOOPBACK) == 0) cleared |= kSwitchIdLoopback;
    vsi.info.switch_id = static_cast<UINT16>(vsi.info.switch_id & ~cleared);
    if (ostra_aq_update_vsi_params(hw, &vsi, nullptr) != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kTopicLoopback, "ERROR: failed to update VSI parameters\n");
        return VEK_CONFIGURATION_FAILED;
    }
    return VEK_SUCCESS;
}

// Asks in stages: the firmware's link status first, and only if it names no loopback the PHY, the
// VSI and the MAC. In that second part a later finding replaces an earlier one, so a MAC loopback
// is reported over a switch loopback.
VEK_STATUS _VekOstraGetLoopbackMode(VEK_ADAPTER_HANDLE Handle, UINT32 *Loopback) {
    if (Loopback == nullptr) return 1;
    *Loopback = VEK_LOOPBACK_MODE_NONE;
    ostra_hw *hw = _VekOstraShared(Handle);
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    if (hw->mac.is_fpga) {
        UINT32 value = 0;
        (void)VekReadMacRegister32(Handle, kMacConfig, &value);
        if (value & kMacConfigLoopback) *Loopback = VEK_LOOPBACK_MODE_MAC;
        return VEK_SUCCESS;
    }
    // Kept to the end: a failed link query does not stop the search, so *Loopback may hold a
    // finding even though the status reports the failure.
    VEK_STATUS result = VEK_SUCCESS;
    ostra_link_status link{};
    {
        // The braces give the queue back before the PHY is probed.
        ToolsQueue queue(Handle);
        const INT32 status =
            queue.status() != VEK_SUCCESS ? OSTRA_ERR_ADMIN_QUEUE_ERROR : ostra_aq_get_link_info(hw, TRUE, &link, nullptr);
        if (status != OSTRA_SUCCESS) {
            VekMaskedDebugPrint(kTopicLoopback, "ERROR: failed to get link info - HW status = %x\n", status);
            result = VEK_ADMIN_QUEUE_COMMAND_FAILED;
        }
    }
    if (result == VEK_SUCCESS && link.loopback == kFirmwareLoopbackExternal) {
        *Loopback = VEK_LOOPBACK_MODE_EXTERNAL;
    } else if (result == VEK_SUCCESS && link.loopback == kFirmwareLoopbackMac) {
        *Loopback = VEK_LOOPBACK_MODE_MAC;
    } else if (result == VEK_SUCCESS && link.loopback == kFirmwareLoopbackPhy) {
        *Loopback = VEK_LOOPBACK_MODE_PHY;
    } else {
        if (IsRdxe(Handle)) {
            if (_VekOstraIsExternalLoopbackRdxeEnabled(Handle))
                *Loopback = VEK_LOOPBACK_MODE_EXTERNAL;
            else if (_VekOstraIsPhyLoopbackRdxeEnabled(Handle))
                *Loopback = VEK_LOOPBACK_MODE_PHY;
        } else if (IsEjk(Handle)) {
            UINT16 value = 0;
            // On an Ejk part the PCS is tested before the PMA, and either one found ends the
            // search without looking at the VSI or the MAC.
            VEK_STATUS status = VekReadPhyRegister16Ex(Handle, kMmdPcs, 0x2000, &value);
            if (status != VEK_SUCCESS) return status;
            if (value & 0x4000) {
                *Loopback = VEK_LOOPBACK_MODE_PCS;
                return VEK_SUCCESS;
            }
            status = VekReadPhyRegister16Ex(Handle, kMmdPma, 0, &value);
            if (status != VEK_SUCCESS) return status;
            if (value & 1) {
                VekMaskedDebugPrint(kTopicLoopback, "PMA loopback is set.\n");
                *Loopback = VEK_LOOPBACK_MODE_PHY;
                return VEK_SUCCESS;
            }
        }
        // An adapter that never read the switch (the tools open) knows no VSI: there is none to ask about.
        if (iface->VsiSeid == 0) return result;
        ToolsQueue queue(Handle);
        ostra_vsi_context &vsi = iface->VsiCtx;
        vsi.seid = static_cast<UINT16>(iface->VsiSeid);
        if (queue.status() != VEK_SUCCESS || ostra_aq_get_vsi_params(hw, &vsi, nullptr) != OSTRA_SUCCESS) {
            VekMaskedDebugPrint(kTopicLoopback, "ERROR: failed to get VSI parameters\n");
        } else {
            if (vsi.info.switch_id & kSwitchIdVeb) *Loopback = VEK_LOOPBACK_MODE_SWITCH;
            UINT32 mac = 0;
            // Chooses the register and bit by the same flag as _VekOstraSetLoopbackModeMac, so the
            // test looks where the setting was made.
            const bool forty = iface->Is40GbCapable;
            if (_VekOstraReadMacRegister32Aq(Handle, PortRegister(Handle, forty ? kMac40Control : kMacConfig), &mac) ==
                    VEK_SUCCESS &&
                (mac & (forty ? kMac40Loopback : kMacConfigLoopback)) != 0)
                *Loopback = VEK_LOOPBACK_MODE_MAC;
        }
    }
    return result;
}

BOOLEAN _VekOstraSetLoopbackMode(VEK_ADAPTER_STRUCTURE *Adapter, VEK_LOOPBACK_MODE Mode) {
    VEK_ADAPTER_HANDLE Handle = Adapter;
    VekMaskedDebugPrint(0x11000, "Entering %s\n", "_VekOstraSetLoopbackMode");
    if (_VekOstraShared(Handle)->mac.is_fpga) return _VekOstraSetLoopbackModeFpga(Handle, Mode);
    UINT32 current = 0;
    if (_VekOstraGetLoopbackMode(Handle, &current) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicLoopback, "ERROR: Failed to get Loopback mode\n");
        return FALSE;
    }
    // Asking for the mode already in place does nothing and succeeds.
    if (current == static_cast<UINT32>(Mode)) return TRUE;
    const bool rdxe = IsRdxe(Handle), ejk = IsEjk(Handle);
    if (Mode != VEK_LOOPBACK_MODE_NONE) {
        // Two loopbacks are never switched directly: the old one is taken off first through this
        // same function. The recursion goes one level deep, since the mode NONE takes the other
        // branch.
        if (current != VEK_LOOPBACK_MODE_NONE && !_VekOstraSetLoopbackMode(Adapter, VEK_LOOPBACK_MODE_NONE)) {
            VekMaskedDebugPrint(kTopicLoopback, "ERROR: Failed to reset Loopback mode to LPBK_NONE\n");
            return FALSE;
        }
        switch (Mode) {
        case VEK_LOOPBACK_MODE_MAC:
            // The switch is set up before the MAC loops. If it fails the MAC is not touched.
            if (_VekOstraSetLoopbackOnSwitch(Handle, Mode, TRUE) != VEK_SUCCESS) return FALSE;
            return _VekOstraSetLoopbackModeMac(Handle, TRUE);
        case VEK_LOOPBACK_MODE_PHY:
            if (rdxe) {
                // A failed enable may leave the PHY half set and the firmware in debug mode, so
                // the disable is run to undo it. The device is then no Ejk part and the answer is
                // FALSE.
                if (_VekOstraEnablePhyLoopbackRdxe(Handle)) return TRUE;
                (void)_VekOstraDisablePhyLoopbackRdxe(Handle);
            }
            return ejk ? _VekOstraEjkSetPmaLoopback(Handle, TRUE) : FALSE;
        case VEK_LOOPBACK_MODE_EXTERNAL:
            if (rdxe) {
                if (_VekOstraEnableExternalLoopbackRdxe(Handle)) return TRUE;
                (void)_VekOstraDisableExternalLoopbackRdxe(Handle);
            }
            return FALSE;
        case VEK_LOOPBACK_MODE_SWITCH:
            return _VekOstraSetLoopbackOnSwitch(Handle, Mode, TRUE) == VEK_SUCCESS ? TRUE : FALSE;
        case VEK_LOOPBACK_MODE_PCS: return ejk ? _VekOstraEjkSetPcsLoopback(Handle, TRUE) : FALSE;
        default: return FALSE;
        }
    }
    // Switching off goes by the mode that was found, because the requested mode is NONE and does
    // not tell what has to be undone.
    switch (current) {
    case VEK_LOOPBACK_MODE_MAC:
        if (_VekOstraSetLoopbackOnSwitch(Handle, VEK_LOOPBACK_MODE_MAC, FALSE) != VEK_SUCCESS) return FALSE;
        // Cleared only after the VSI update went through; until then transmit still treats the VSI
        // as looping.
        _VekOstraInterface(Handle)->IsVsiLbEnabled = FALSE;
        return _VekOstraSetLoopbackModeMac(Handle, FALSE);
    case VEK_LOOPBACK_MODE_PHY:
        if (ejk) return _VekOstraEjkSetPmaLoopback(Handle, FALSE);
        return rdxe ? _VekOstraDisablePhyLoopbackRdxe(Handle) : FALSE;
    case VEK_LOOPBACK_MODE_EXTERNAL: return rdxe ? _VekOstraDisableExternalLoopbackRdxe(Handle) : FALSE;
    case VEK_LOOPBACK_MODE_SWITCH:
        if (_VekOstraSetLoopbackOnSwitch(Handle, VEK_LOOPBACK_MODE_SWITCH, FALSE) != VEK_SUCCESS) return FALSE;
        _VekOstraInterface(Handle)->IsVsiLbEnabled = FALSE;
        return TRUE;
    case VEK_LOOPBACK_MODE_PCS: return ejk ? _VekOstraEjkSetPcsLoopback(Handle, FALSE) : FALSE;
    default: return FALSE;
    }
}

VEK_STATUS _VekOstraSetLineLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    // Changes bit 1 of the first register and bit 0 of the second and keeps the others. No port
    // offset is added, and access failures do not show in the result.
    UINT32 first = 0, second = 0;
    (void)VekReadMacRegister32(Handle, kLineLoopbackFirst, &first);
    (void)VekWriteMacRegister32(Handle, kLineLoopbackFirst, Enable ? first | 0x2 : first & ~0x2u);
    (void)VekReadMacRegister32(Handle, kLineLoopbackSecond, &second);
    (void)VekWriteMacRegister32(Handle, kLineLoopbackSecond, Enable ? second | 0x1 : second & ~0x1u);
    return VEK_SUCCESS;
}

// ---- Link state, media, reset and the advertised auto-negotiation mode -----------------------------------------------

namespace {

VEK_SPEED_DUPLEX SpeedFromFirmware(UINT32 LinkSpeed) {
    // Expects a single bit, as the link status has one speed at a time; a combination of bits is
    // answered as no speed.
    switch (LinkSpeed) {
    case 0x2: return VEK_SPEED_DUPLEX_100_FULL;
    case 0x4: return VEK_SPEED_DUPLEX_1000_FULL;
    case 0x8: return VEK_SPEED_DUPLEX_10GB_FULL;
    case 0x10: return VEK_SPEED_DUPLEX_40GB_FULL;
    case 0x20: return VEK_SPEED_DUPLEX_20GB_FULL;
    case 0x40: return VEK_SPEED_DUPLEX_25GB_FULL;
    default: return VEK_SPEED_DUPLEX_NONE;
    }
}

UINT8 FirmwareSpeed(UINT32 Speed) {
    // Returns one firmware bit at most: the tests run from top to bottom and the first match
    // decides. Half and full duplex at 100 Mb share a bit. The values are the inverse of
    // SpeedFromFirmware.
    if (Speed & (VEK_SPEED_DUPLEX_100_HALF | VEK_SPEED_DUPLEX_100_FULL)) return 0x2;
    if (Speed & VEK_SPEED_DUPLEX_1000_FULL) return 0x4;
    if (Speed & VEK_SPEED_DUPLEX_10GB_FULL) return 0x8;
    if (Speed & VEK_SPEED_DUPLEX_20GB_FULL) return 0x20;
    if (Speed & VEK_SPEED_DUPLEX_40GB_FULL) return 0x10;
    if (Speed & VEK_SPEED_DUPLEX_25GB_FULL) return 0x40;
    return 0;
}

constexpr UINT8 kLinkInfoMediaPresent = 0x40, kAnTxPause = 0x20, kAnRxPause = 0x40;
constexpr VEK_REGISTER kFlowControlConfig = 0x1E4640, kMacFlowControl = 0x1E2400;
constexpr VEK_REGISTER kIeeeAdvertisement = 0x11, kConsortiumAdvertisement = 0x8014;
// The masks pick out the advertisement fields the routines below own; bits outside them are kept
// when the registers are written.
constexpr UINT16 kIeeeBits = 0xFFE0, kConsortiumBits = 0x330, kIeeeDefault = 0xA0;

}  // namespace

VEK_STATUS _VekOstraGetLinkStateFromRegisters(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State) {
    UINT32 status = 0;
    (void)VekReadMacRegister32(Handle, PortRegister(Handle, kLoopbackStatus), &status);
    // Bit 30 is the link. When it is clear the two fields are not written, so the caller has to
    // pass a cleared state, as _VekOstraGetLinkState does.
    if (status & 0x40000000) {
        State->LinkEstablished = TRUE;
        State->MediaPresent = TRUE;
    }
    const bool soc = Handle->VekMacType == VEK_OSTRA_MAC_M503;
    // Bits 29:27 are the speed, whose codes 2 to 4 depend on the part. A status of 0x50000000 is a
    // link with code 2: 2.5 Gb on the M503 and 10 Gb on the others. The speed is filled in without
    // regard to the link bit.
    switch ((status >> 27) & 7) {
    case 0: State->LinkSpeedDuplex = VEK_SPEED_DUPLEX_100_FULL; break;
    case 1: State->LinkSpeedDuplex = VEK_SPEED_DUPLEX_1000_FULL; break;
    case 2: State->LinkSpeedDuplex = soc ? VEK_SPEED_DUPLEX_2_5GB_FULL : VEK_SPEED_DUPLEX_10GB_FULL; break;
    case 3: State->LinkSpeedDuplex = soc ? VEK_SPEED_DUPLEX_5GB_FULL : VEK_SPEED_DUPLEX_40GB_FULL; break;
    case 4: State->LinkSpeedDuplex = soc ? VEK_SPEED_DUPLEX_10GB_FULL : VEK_SPEED_DUPLEX_20GB_FULL; break;
    default: State->LinkSpeedDuplex = VEK_SPEED_DUPLEX_NONE; break;
    }
    UINT32 loopback = 0;
    (void)_VekOstraGetLoopbackMode(Handle, &loopback);
    State->LoopbackMode = static_cast<VEK_LOOPBACK_MODE>(loopback);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State) {
    if (State == nullptr) return 1;
    *State = VEK_LINK_STATE{};
    ostra_hw *hw = _VekOstraShared(Handle);
    // Only when the adapter was opened with the operating system's driver unloaded is the firmware
    // asked; in the other cases and on an FPGA the registers must do, and the media type, flow
    // control and auto-negotiation mode stay cleared.
    if (hw->mac.is_fpga || (Handle->InitFlags & VEK_INIT_FLAG_UNLOAD_OS_DRIVER) == 0)
        return _VekOstraGetLinkStateFromRegisters(Handle, State);
    {
        ToolsQueue queue(Handle);
        if (queue.status() != VEK_SUCCESS) return queue.status();
    }
    State->Size = sizeof(VEK_LINK_STATE);
    BOOLEAN up = FALSE;
    {
        ToolsQueue queue(Handle);
        // Makes the core ask the firmware again instead of answering from its stored link record.
        hw->phy.get_link_info = TRUE;
        (void)ostra_get_link_status(hw, &up);
    }
    State->LinkEstablished = up;
    const ostra_link_status &link = hw->phy.link_info;
    State->MediaPresent = (link.link_info & kLinkInfoMediaPresent) != 0 ? TRUE : FALSE;
    // Copied now, because `link` refers to the core's own record, and the loopback and media
    // queries below ask the firmware again and may refresh it.
    const UINT8 an = link.an_info;
    const UINT32 speed = link.link_speed;
    UINT32 loopback = 0;
    (void)_VekOstraGetLoopbackMode(Handle, &loopback);
    State->LoopbackMode = static_cast<VEK_LOOPBACK_MODE>(loopback);
    VEK_AUTONEG_MODE mode = VEK_AUTONEG_MODE_DEFAULT;
    if (_VekOstraGetAutoNegAdvertisedMode(Handle, &mode) != VEK_SUCCESS)
        VekMaskedDebugPrint(kTopicLink, "Can't read AutoNegotiation mode.\n");
    State->AutoNegAdvertisedMode = mode;
    State->LinkSpeedDuplex = SpeedFromFirmware(speed);
    State->MediaType = _VekOstraGetMediaType(Handle);
    // Transmit and receive pause are separate bits in the negotiated result: 0x60 is full flow
    // control, 0x20 transmit only and 0x40 receive only.
    const bool tx = (an & kAnTxPause) != 0, rx = (an & kAnRxPause) != 0;
    State->LinkFlowControl = tx && rx ? VEK_FLOW_CONTROL_FULL
                             : tx     ? VEK_FLOW_CONTROL_TX_PAUSE
                             : rx     ? VEK_FLOW_CONTROL_RX_PAUSE
                                      : VEK_FLOW_CONTROL_NONE;
    VekMaskedDebugPrint(kTopicLink, "Link status: %s, speed: 0x%X, loopback: 0x%X\n", up ? "UP" : "DOWN",
                        State->LinkSpeedDuplex, State->LoopbackMode);
    return VEK_SUCCESS;
}

VEK_MEDIA_TYPE _VekOstraGetMediaType(VEK_ADAPTER_HANDLE Handle) {
    ostra_hw *hw = _VekOstraShared(Handle);
    ToolsQueue queue(Handle);
    // No place for the answer is given, since the call is made for its effect on the core's
    // record, from which the media type is read next.
    if (queue.status() != VEK_SUCCESS || ostra_aq_get_link_info(hw, TRUE, nullptr, nullptr) != OSTRA_SUCCESS)
        return VEK_MEDIA_TYPE_NONE;
    switch (hw->phy.media_type) {
    case OSTRA_MEDIA_TYPE_FIBER:
    case OSTRA_MEDIA_TYPE_CX4: VekMaskedDebugPrint(kTopicLink, "Media type is fiber.\n"); return VEK_MEDIA_TYPE_FIBER;
    case OSTRA_MEDIA_TYPE_BACKPLANE:
        VekMaskedDebugPrint(kTopicLink, "Media type is backplane.\n");
        return VEK_MEDIA_TYPE_BACKPLANE;
    case OSTRA_MEDIA_TYPE_DA:
        VekMaskedDebugPrint(kTopicLink, "Media type is Direct Attach.\n");
        return VEK_MEDIA_TYPE_DIRECT_ATTACH;
    case OSTRA_MEDIA_TYPE_BASET: VekMaskedDebugPrint(kTopicLink, "Media type is copper.\n"); return VEK_MEDIA_TYPE_COPPER;
    default:
        // The two AQ parts are copper by their device id even when the core could not classify the
        // media.
        if (hw->device_id == OSTRA_DEV_ID_M502_AQ_FIRST || hw->device_id == OSTRA_DEV_ID_M502_AQ_SECOND) {
            VekMaskedDebugPrint(kTopicLink, "Media type is copper.\n");
            return VEK_MEDIA_TYPE_COPPER;
        }
        VekMaskedDebugPrint(kTopicLink, "Media type unknown.\n");
        return VEK_MEDIA_TYPE_NONE;
    }
}

VEK_STATUS _VekOstraGetAutoNegAdvertisedMode(VEK_ADAPTER_HANDLE Handle, VEK_AUTONEG_MODE *Mode) {
    if (Mode == nullptr) return 1;
    *Mode = VEK_AUTONEG_MODE_DEFAULT;
    // Parts other than the Ejk ones have no such registers and report the default mode as a
    // success.
    if (!IsEjk(Handle)) return VEK_SUCCESS;
    UINT16 ieee = 0, consortium = 0;
    VEK_STATUS status = VekReadPhyRegister16Ex(Handle, kMmdAn, kIeeeAdvertisement, &ieee);
    if (status == VEK_SUCCESS) status = VekReadPhyRegister16Ex(Handle, kMmdAn, kConsortiumAdvertisement, &consortium);
    if (status != VEK_SUCCESS) return status;
    ieee &= kIeeeBits;
    consortium &= kConsortiumBits;
    // The two fields decide together. An IEEE field of 0xA0 is DEFAULT with an empty consortium
    // field and MIXED with anything in it; 0 is NONE or CONSORTIUM; other values are IEEE or
    // MIXED. The full case has to be tested first, as it would otherwise read as MIXED.
    if (ieee == kIeeeBits && consortium == kConsortiumBits)
        *Mode = VEK_AUTONEG_MODE_FULL;
    else if (ieee == kIeeeDefault)
        *Mode = consortium != 0 ? VEK_AUTONEG_MODE_MIXED : VEK_AUTONEG_MODE_DEFAULT;
    else if (ieee == 0)
        *Mode = consortium != 0 ? VEK_AUTONEG_MODE_CONSORTIUM : VEK_AUTONEG_MODE_NONE;
    else
        *Mode = consortium != 0 ? VEK_AUTONEG_MODE_MIXED : VEK_AUTONEG_MODE_IEEE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraSetAutoNegAdvertisedMode(VEK_ADAPTER_HANDLE Handle, VEK_AUTONEG_MODE Mode) {
    // Parts without these registers accept any mode and do nothing.
    if (!IsEjk(Handle)) return VEK_SUCCESS;
    UINT16 control = 0, ieee = 0, consortium = 0;
    VEK_STATUS status = VekReadPhyRegister16Ex(Handle, kMmdAn, 0, &control);
    if (status == VEK_SUCCESS) status = VekReadPhyRegister16Ex(Handle, kMmdAn, kIeeeAdvertisement, &ieee);
    if (status == VEK_SUCCESS) status = VekReadPhyRegister16Ex(Handle, kMmdAn, kConsortiumAdvertisement, &consortium);
    if (status != VEK_SUCCESS) return status;
    // Bit 12 enables auto-negotiation. It is written as cleared after the new advertisement, so
    // the restart below begins from a stopped state.
    control = static_cast<UINT16>(control & ~0x1000);
    ieee = static_cast<UINT16>(ieee & ~kIeeeBits);
    consortium = static_cast<UINT16>(consortium & ~kConsortiumBits);
    // IEEE and FULL fill the first field, CONSORTIUM and FULL the second, and DEFAULT sets only
    // 0xA0. Any other mode leaves both fields empty.
    if (Mode == VEK_AUTONEG_MODE_IEEE || Mode == VEK_AUTONEG_MODE_FULL) ieee |= kIeeeBits;
    if (Mode == VEK_AUTONEG_MODE_DEFAULT) ieee |= kIeeeDefault;
    if (Mode == VEK_AUTONEG_MODE_CONSORTIUM || Mode == VEK_AUTONEG_MODE_FULL) consortium |= kConsortiumBits;
    status = VekWritePhyRegister16Ex(Handle, kMmdAn, kIeeeAdvertisement, ieee);
    if (status == VEK_SUCCESS) status = VekWritePhyRegister16Ex(Handle, kMmdAn, kConsortiumAdvertisement, consortium);
    if (status == VEK_SUCCESS) status = VekWritePhyRegister16Ex(Handle, kMmdAn, 0, control);
    // Enables (bit 12) and restarts (bit 9) the negotiation with the new values. The same word is
    // written a second time after 100 ms.
    control |= 0x1200;
    if (status == VEK_SUCCESS) status = VekWritePhyRegister16Ex(Handle, kMmdAn, 0, control);
    VekDelayMilliseconds(100);
    if (status == VEK_SUCCESS) status = VekWritePhyRegister16Ex(Handle, kMmdAn, 0, control);
    return status;
}

namespace {

// Applies link settings in a fixed order: old loopback off, abilities read, flow control and PHY
// configuration written, new loopback on. `Given` may be null, in which case the adapter's present
// settings are applied again; `Settings` receives what was used.
VEK_STATUS ResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Given, VEK_LINK_SETTINGS &Settings) {
    ostra_hw *hw = _VekOstraShared(Handle);
    const bool partitioned = hw->dev_caps.skiv10_enable != 0;
    // A first-generation FPGA part has no PHY to configure, so the loopback mode is all that is
    // applied there.
    if (hw->mac.is_fpga && Handle->VekMacType == VEK_OSTRA_MAC_M502 && !partitioned && Given != nullptr) {
        if (!_VekOstraSetLoopbackMode(Handle, Given->LoopbackMode)) {
            VekMaskedDebugPrint(kTopicLoopback, "ERROR: Cannot set Loopback = 0x%X\n", Given->LoopbackMode);
            return VEK_ADAPTER_RESET_FAILED;
        }
        return VEK_SUCCESS;
    }
    (void)_VekOstraHasLinkChanged(Handle);
    // Read before anything changes, because its loopback mode decides whether one has to be taken
    // off first.
    VEK_LINK_STATE current{};
    (void)_VekOstraGetLinkState(Handle, &current);
    if (Given != nullptr) {
        // The new settings are stored before they are applied, so they are what a later reset
        // without settings uses, even if this one fails.
        Handle->LinkSettings = *Given;
        Settings = *Given;
        VekMaskedDebugPrint(kTopicLoopback, "VekOstraResetLink - New specified settings:\n");
        VekMaskedDebugPrint(kTopicLoopback, " AutoNegEnabled               = %d\n", Settings.AutoNegEnabled);
        VekMaskedDebugPrint(kTopicLoopback, " AutoNegAdvertisedFlowControl = 0x%X\n", Settings.AutoNegAdvertisedFlowControl);
        VekMaskedDebugPrint(kTopicLoopback, " AutoNegAdvertisedSpeedDuplex = 0x%X\n", Settings.AutoNegAdvertisedSpeedDuplex);
        VekMaskedDebugPrint(kTopicLoopback, " ForcedSpeedDuplex            = 0x%X\n", Settings.ForcedSpeedDuplex);
        VekMaskedDebugPrint(kTopicLoopback, " LoopbackMode                 = 0x%X\n", Settings.LoopbackMode);
    } else {
        (void)VekGetLinkSettings(Handle, &Settings);
    }
    // A loopback is removed before the PHY is configured, or the link would be set up against the
    // looped path. Changing from one loopback to another is left to the call at the end.
    if (current.LoopbackMode != VEK_LOOPBACK_MODE_NONE && Settings.LoopbackMode == VEK_LOOPBACK_MODE_NONE &&
        !_VekOstraSetLoopbackMode(Handle, VEK_LOOPBACK_MODE_NONE)) {
        VekMaskedDebugPrint(kTopicLoopback, "ERROR: Failed to reset Loopback mode to non = 0x%X\n", current.LoopbackMode);
        return VEK_ADAPTER_RESET_FAILED;
    }
    // The capabilities serve only for the warnings below: an unsupported speed is logged and still
    // sent. A failure to read them does end the reset.
    VEK_SPEED_DUPLEX capabilities = VEK_SPEED_DUPLEX_NONE;
    VEK_STATUS status = VekGetLinkCapabilities(Handle, &capabilities);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicLoopback, "ERROR: Failed to get link capabilities\n");
        return status;
    }
    ostra_aq_get_phy_abilities_resp abilities{};
    {
        ToolsQueue queue(Handle);
        if (queue.status() != VEK_SUCCESS ||
            ostra_aq_get_phy_capabilities(hw, FALSE, FALSE, &abilities, nullptr) != OSTRA_SUCCESS) {
            VekMaskedDebugPrint(kTopicLoopback, "ERROR: Failed to get PHY capabilities\n");
            return VEK_ADAPTER_RESET_FAILED;
        }
    }
    // Firmware from major version 4 on takes the two bits 0x18 differently: auto-negotiation is
    // 0x18 there and 0x10 before, a forced link is 0x08 there and 0 before.
    const bool new_firmware = hw->aq.fw_maj_ver >= 4;
    UINT8 bits = abilities.abilities;
    UINT32 speed = 0;
    if (Settings.AutoNegEnabled) {
        bits = static_cast<UINT8>(new_firmware ? bits | 0x18 : (bits & ~0x18) | 0x10);
        VekMaskedDebugPrint(kTopicLoopback, "Autoneg link reset\n");
        speed = Settings.AutoNegAdvertisedSpeedDuplex;
        if (speed & ~static_cast<UINT32>(capabilities)) VekMaskedDebugPrint(kTopicLoopback, "AutoNeg an unsupported speed\n");
    } else {
        bits = static_cast<UINT8>(new_firmware ? (bits & ~0x18) | 0x08 : bits & ~0x18);
        VekMaskedDebugPrint(kTopicLoopback, "Forced link reset\n");
        speed = Settings.ForcedSpeedDuplex;
        if (speed & ~static_cast<UINT32>(capabilities)) VekMaskedDebugPrint(kTopicLoopback, "Forcing an unsupported speed\n");
    }
    RegisterSequence regs{Handle};
    const UINT32 flow = Settings.AutoNegAdvertisedFlowControl;
    if (flow != VEK_FLOW_CONTROL_NONE) {
        regs.Modify(kFlowControlConfig, 0x18, 0x8);
        regs.Modify(kMacFlowControl, 0x4, 0x8);
        // The transmit pause ability is 0x1 and the receive pause ability 0x2, so full flow
        // control sets both.
        if (flow == VEK_FLOW_CONTROL_TX_PAUSE || flow == VEK_FLOW_CONTROL_FULL) bits |= 0x1;
        if (flow == VEK_FLOW_CONTROL_RX_PAUSE || flow == VEK_FLOW_CONTROL_FULL) bits |= 0x2;
    } else {
        regs.Modify(kFlowControlConfig, 0x18, 0);
        regs.Modify(kMacFlowControl, 0, 0);
    }
    ostra_aqc_set_phy_config config{};
    config.link_speed = FirmwareSpeed(speed);
    // PHY types and the energy and low-power fields are passed back as read, because the command
    // replaces the whole configuration and not only the speed.
    config.phy_type = abilities.phy_type;
    config.phy_type_ext = abilities.phy_type_ext;
    config.eee_capability = abilities.eee_capability;
    config.eeer = abilities.eeer_val;
    config.low_power_ctrl = abilities.d3_lpan;
    VEK_STATUS result = VEK_SUCCESS;
    // In this mode no PHY configuration is sent. The refusal is remembered rather than returned,
    // so the requested loopback below is still applied.
    if (partitioned) {
        VekMaskedDebugPrint(kTopicLoopback, "Speed & duplex settings are not available in current mode\n");
        result = VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
    } else {
        config.abilities = static_cast<UINT8>(bits | 0x20);
        // The reference lives only inside this branch and is dropped before the loopback is set.
        ToolsQueue queue(Handle);
        if (queue.status() != VEK_SUCCESS || ostra_aq_set_phy_config(hw, &config, nullptr) != OSTRA_SUCCESS) {
            VekMaskedDebugPrint(kTopicLoopback, "ERROR: AQ set link settings failed\n");
            return VEK_ADAPTER_RESET_FAILED;
        }
    }
    // Last, because a new PHY configuration would disturb a loopback that was already running.
    if (Settings.LoopbackMode != VEK_LOOPBACK_MODE_NONE && !_VekOstraSetLoopbackMode(Handle, Settings.LoopbackMode)) {
        VekMaskedDebugPrint(kTopicLoopback, "ERROR: Failed to set Loopback mode = 0x%X\n", Settings.LoopbackMode);
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    return result;
}

}  // namespace

VEK_STATUS _VekOstraResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State) {
    VekMaskedDebugPrint(0x11000, "Entering %s\n", "_VekOstraResetLink");
    VEK_LINK_SETTINGS local{};
    const VEK_STATUS status = ResetLink(Handle, Settings, local);
    // The state is read after a failed reset too, so the caller sees how the link was left; a
    // failure of this read does not change the status returned.
    if (State != nullptr) (void)VekGetLinkState(Handle, State);
    return status;
}
