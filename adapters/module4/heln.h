// Adapter module 4, the heln controllers: the module's private record per adapter, its hardware record, and the
// adapter layer's functions (initialisation, registers, link, statistics, EEPROM, PHY and flash).
#pragma once

#include "vekmodules.h"

#include <cstddef>

#include "module4.h"
#include "vekadapter.h"

// ---- Registers of the memory window (byte offsets into BAR 0) ----------------------------------------------------
inline constexpr UINT32 HELN_REGISTER_WINDOW_BYTES = 4096;
// The offsets up to HELN_INDEX_DATA lie inside the 4096-byte window and can be reached directly,
// unlike the indexed registers further down.
inline constexpr VEK_REGISTER HELN_EEPROM_COMMAND = 0x20;
inline constexpr VEK_REGISTER HELN_EEPROM_DATA = 0x24;
inline constexpr VEK_REGISTER HELN_FLASH_COMMAND = 0x28;
inline constexpr VEK_REGISTER HELN_FLASH_DATA = 0x2C;
inline constexpr VEK_REGISTER HELN_PORT_CONTROL = 0x30;
// Address and data registers of the windows alternate, hence the step of 8: window 0 is 0x50 and
// 0x54, window 1 is 0x58 and 0x5C, window 2 is 0x60 and 0x64.
inline constexpr VEK_REGISTER HELN_INDEX_ADDRESS = 0x50;  // + 8 n: window n
inline constexpr VEK_REGISTER HELN_INDEX_DATA = 0x54;     // + 8 n
// Indexed registers the PHY code shares with the adapter layer.
inline constexpr UINT32 HELN_MDIO_COMMAND = 0x2084;
// 0x21F0 is 8688, past the 4096 bytes of the window, so this offset belongs in the indexed read
// and write functions and not in the direct ones.
inline constexpr UINT32 HELN_MDIO_STATUS = 0x21F0;
inline constexpr UINT32 HELN_XAUI_CONTROL = 0x2004;

// ---- Enumerations --------------------------------------------------------------------------------------------
typedef enum _heln_mac_type : UINT32 { heln_mac_unknown = 0, heln_mac_m801 = 1, heln_num_macs = 2 } heln_mac_type;
// Zero means not yet determined, so a zeroed record does not claim that the EEPROM is absent;
// absence has its own value, 2.
typedef enum _heln_eeprom_type : UINT32 {
    heln_eeprom_uninitialized = 0,
    heln_eeprom_spi = 1,
    heln_eeprom_none = 2,
} heln_eeprom_type;
// The values are stored as plain numbers and select a row through _VekHelnPhyTypeRow, so they must
// keep their places. heln_phy_none (0) and heln_phy_unknown (10) are different answers; a stored
// 12 takes the row of 10.
typedef enum _heln_eep_phy_type : UINT32 {
    heln_phy_none = 0,
    heln_phy_type_cx4 = 1,
    heln_phy_type_1g = 2,
    heln_phy_type_oblu = 3,
    heln_phy_type_bemlo = 4,
    heln_phy_type_kesh_1g = 5,
    heln_phy_type_kesh_10g = 6,
    heln_phy_type_fenrow = 7,
    heln_phy_type_sfp_d = 8,
    heln_phy_type_spirn_key_kr = 9,
    heln_phy_unknown = 10,
} heln_eep_phy_type;

// What each PHY type is: its clause, whether it loops back, its media type and whether the port runs at 10 Gb/s.
typedef struct _HELN_PHY_TYPE_ROW {
    // Selects the MDIO access form: Clause 22 functions take a register alone, Clause 45 functions
    // take a page as well. heln_phy_info has a clause22 field for the same property.
    BOOLEAN Clause22;
    // A property of the PHY type, not the current state; the loopback mode in force is kept in the
    // private record.
    BOOLEAN LoopbackSupported;
    VEK_MEDIA_TYPE MediaType;
    BOOLEAN TenGigabit;
} HELN_PHY_TYPE_ROW;
// The row of a type as stored (types above heln_phy_unknown take its row).
const HELN_PHY_TYPE_ROW &_VekHelnPhyTypeRow(UINT32 Type);

// The EEPROM's sections in chain order (the `Section` argument of the section queries).
typedef enum _heln_eeprom_section : UINT32 {
    // Numbering starts at 1, so 0 is not a section. heln_eeprom_info holds the five start offsets
    // in this same order.
    heln_section_fw = 1,
    heln_section_sw = 2,
    heln_section_ma = 3,
    heln_section_ro = 4,
    heln_section_fn = 5,
} heln_eeprom_section;

// ---- The hardware record ---------------------------------------------------------------------------------------
struct heln_hw;
// The operation records are part of the record and stay empty: the module calls its functions directly.
typedef struct _heln_mac_operations {
    // Untyped pointers that still take up room: 13 of them, or 104 bytes with 8-byte pointers, lie
    // in front of the MAC type. Since they stay empty, nothing may call through them.
    void *read_indexed_reg, *write_indexed_reg, *init_hw, *reset_hw, *start_hw, *clear_hw_cntrs, *get_media_type,
        *get_mac_addr, *stop_adapter, *setup_link, *setup_link_speed, *check_link, *get_link_capabilities;
} heln_mac_operations;
typedef struct _heln_phy_operations {
    void *identify, *init, *reset, *read_reg, *write_reg, *setup_link, *setup_link_speed, *check_link;
} heln_phy_operations;
typedef struct _heln_eeprom_operations {
    void *init_params, *read, *write, *validate_sw_signature, *validate_sw_checksum, *update_sw_signature,
        *get_sw_section;
} heln_eeprom_operations;

typedef struct _heln_mac_info {
    heln_mac_operations ops;
    // Lies behind the operations block, so its offset depends on the number of pointers there.
    heln_mac_type type;
    // Six raw bytes, the length of an Ethernet address, with no terminator; perm_addr has separate
    // storage, so writing one leaves the other as it was.
    UINT8 addr[6];
    UINT8 perm_addr[6];
    BOOLEAN autoneg;
    BOOLEAN autoneg_succeeded;
} heln_mac_info;

typedef struct _heln_phy_info {
    heln_phy_operations ops;
    // May hold a value with no row of its own; _VekHelnPhyTypeRow maps those to the unknown row,
    // so go through it instead of indexing a table with this field.
    heln_eep_phy_type type;
    UINT32 addr;
    UINT32 id;
    UINT32 revision;
    VEK_MEDIA_TYPE media_type;
    BOOLEAN reset_disable;
    BOOLEAN clause22;
    UINT32 autoneg_advertised;
    BOOLEAN autoneg_wait_to_complete;
    BOOLEAN loopback_supported;
} heln_phy_info;

typedef struct _heln_eeprom_info {
    heln_eeprom_operations ops;
    heln_eeprom_type type;
    UINT16 word_size;
    UINT16 fw_section_start;
    // A word offset, not a byte offset: the HELN_SW_* constants are added to it as they are.
    // Sixteen bits are ample for an EEPROM of 1024 words.
    UINT16 sw_section_start;
    UINT16 ma_section_start;
    UINT16 ro_section_start;
    UINT16 fn_section_start;
} heln_eeprom_info;

// The statistics: 19 counters in this order.
typedef struct _heln_hw_stats {
    // The order is part of the layout: tpr is the twelfth counter, so it starts at 11 * 8 = 88,
    // and tpc is the nineteenth, at 18 * 8 = 144. A counter inserted in the middle would shift
    // those after it.
    UINT64 crcerrs, rlec, gprc, bprc, mprc, gorc, ruc, rjc, roc, rpc, rscec, tpr, tpt, gotc, gptc, tec, mptc, bptc,
        tpc;
} heln_hw_stats;
// 19 counters of 8 bytes make 152. The checks stop the build if a counter is added, dropped or
// moved across the tested positions.
static_assert(sizeof(heln_hw_stats) == 152);
static_assert(offsetof(heln_hw_stats, tpr) == 88);
static_assert(offsetof(heln_hw_stats, tpc) == 144);

struct heln_hw {
    // A byte pointer, so a register's byte offset can be added without scaling.
    UINT8 *hw_addr;
    // Leads from the hardware record to the adapter structure, for code that was handed only a
    // heln_hw.
    VEK_ADAPTER_STRUCTURE *back;
    heln_mac_info mac;
    heln_phy_info phy;
    heln_eeprom_info eeprom;
    heln_hw_stats HwStats;  // declared; the adapter's own copy is kept in the private record
    UINT16 device_id, vendor_id, subsystem_device_id, subsystem_vendor_id;
    // The NIC queue number hangs on the PCI function too: 16 on function 0 and 18 on the others.
    UINT8 lan_id;  // the PCI function
    UINT8 revision_id;
    BOOLEAN adapter_stopped;
};

// The module's record of an adapter (its AdapterInterface).
typedef struct _VEK_HELN_INTERFACE {
    // Held by value, so a pointer to the hardware record is good only as long as this private
    // record exists.
    heln_hw Hw;
    UINT32 SwWordOffset;
    UINT32 NumberOfTxQueues;
    UINT32 NumberOfRxQueues;
    // The selection made by _VekHelnSetCurrentTxQueue; it is kept per adapter, so choosing a queue
    // on one port does not affect another.
    UINT32 CurrentTxQueue;
    UINT32 CurrentRxQueue;
    UINT32 TxFifoSize, RxFifoSize;
    VEK_LOOPBACK_MODE LoopbackMode;
    // The queue contexts are untyped here because their types are declared further down in this
    // header. _VekHelnQp, _VekHelnCq and _VekHelnCeq return them with their types.
    void *QpSwContext;
    void *CqSwContext;
    void *CeqSwContext;
    void *CqpContext;
    void *CqpBaseVirtual;
    UINT32 Cqptail;
    // Separate storage from Hw.HwStats although name and type are the same. This is the copy in
    // use, so code that accumulates or clears counters must not go through Hw.
    heln_hw_stats HwStats;
    // Bus addresses of the control queue pair's context and ring (the device is told them, not the host
    // addresses above).
    UINT64 CqpContextPhysical;
    // 64 bits wide whatever the size of a host pointer, to match the address fields of the
    // device's records.
    UINT64 CqpBasePhysical;
    // The queue objects the device holds for this port (bits of heln_qe.cpp): only those are destroyed.
    UINT32 CreatedObjects;
    // The last link result HasLinkChanged saw and the PHY loopback last applied on a KR PHY: per adapter, so
    // that one port never answers for the other.
    BOOLEAN GoodLink;
    BOOLEAN LastPhyLoopback;
    // The caller asked for transmit and receive and the NVM probe took it away: a start cannot be made.
    BOOLEAN BlankNvm;
} VEK_HELN_INTERFACE;

VEK_HELN_INTERFACE *_VekHelnInterface(VEK_ADAPTER_HANDLE Handle);
// The record returned is the one embedded in the private record, so it shares that record's
// lifetime.
heln_hw *_VekHelnHw(VEK_ADAPTER_HANDLE Handle);

// ---- Adapter layer (heln_i.cpp) ---------------------------------------------------------------------------------
VEK_STATUS _VekHelnReleaseAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnStartAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnStopAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnResetAdapter(VEK_ADAPTER_HANDLE Handle);
// Gives two views of one register window: the host address as the return value and the physical
// address through the pointer. Only the first can be dereferenced by host code.
void *_VekHelnGetRegisterSetAddress(VEK_ADAPTER_HANDLE Handle, VEK_PHYSICAL_ADDRESS *PhysicalAddress);
// The value comes back through the pointer because the return carries the status; a failed read
// can thus be told apart from any register content, including all ones.
VEK_STATUS _VekHelnReadMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value);
VEK_STATUS _VekHelnWriteMacRegister32(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value);
UINT32 _VekHelnGetRegIndex(VEK_ADAPTER_HANDLE Handle, UINT32 Offset);
// An indexed access takes two steps, the offset into a window's address register and then the
// value through its data register. The two belong together: another access to the same window in
// between would redirect the second step.
VEK_STATUS _VekHelnReadIndexedMacRegister32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value);
VEK_STATUS _VekHelnWriteIndexedMacRegister32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value);
VEK_STATUS _VekHelnGetLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _VekHelnGetLinkState(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State);
VEK_STATUS _VekHelnResetLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings, VEK_LINK_STATE *State);
// The answer is relative to the previous call, whose result is kept in GoodLink. Asking therefore
// affects the next answer, and two pollers of one adapter can take changes away from each other.
BOOLEAN _VekHelnHasLinkChanged(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnGetLinkCapabilities(VEK_ADAPTER_HANDLE Handle, VEK_SPEED_DUPLEX *Capabilities);
VEK_STATUS _VekHelnReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Address);
// The buffer is untyped, so Size is what describes its extent; a full heln_hw_stats needs 152
// bytes.
VEK_STATUS _VekHelnGetAdapterStatistics(VEK_ADAPTER_HANDLE Handle, void *Buffer, UINT32 Size);
VEK_STATUS _VekHelnClearAdapterStatistics(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnUpdateTxRxStatistics(VEK_ADAPTER_HANDLE Handle, BOOLEAN TxStats, BOOLEAN RxStats);
VEK_DEVICE_FAMILY _VekHelnGetAdapterFamily(VEK_ADAPTER_HANDLE Handle);
BOOLEAN _VekHelnSetMacTypeFromPci(VEK_ADAPTER_STRUCTURE *Adapter);
void _VekHelnResetHw(VEK_ADAPTER_HANDLE Handle);
void _VekHelnMacInitScriptPreQueueCreation(VEK_ADAPTER_HANDLE Handle);
void _VekHelnMacInitScript(VEK_ADAPTER_HANDLE Handle);
void _VekHelnSetLoopbackMode(VEK_ADAPTER_STRUCTURE *Adapter, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _VekHelnGetLoopbackMode(VEK_ADAPTER_HANDLE Handle, UINT32 *Mode);
VEK_MEDIA_TYPE _VekHelnGetMediaType(VEK_ADAPTER_HANDLE Handle);
void _VekHelnSetupDefaultLinkSettings(VEK_ADAPTER_HANDLE Handle, VEK_LINK_SETTINGS *Settings);
void _VekHelnGetMemoryAddress(VEK_ADAPTER_STRUCTURE *Adapter, VEK_DEVICE *Device);
void *_VekHelnGetMsixAddress(VEK_ADAPTER_HANDLE Handle);
// Present and installed nowhere.
UINT32 _VekHelnCalculateMaxPacketSize(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnConfirmTransmit(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnTransmitDataAndDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnTransmitDescriptorOnQueue(VEK_ADAPTER_HANDLE Handle);

// ---- The operations table (heln_slots.cpp) ------------------------------------------------------------------
void _VekHelnInitAdapterFunctions(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Mode);
// One slot of the table whose function belongs to code that is not part of this build: it stays empty.
typedef VEK_PENDING_SLOT HELN_PENDING_SLOT;
// The slots the filler leaves empty because their functions are missing, in table order; *Count their number.
const HELN_PENDING_SLOT *_VekHelnPendingSlots(UINT32 *Count);

// ---- EEPROM (heln_eeprom.cpp) -----------------------------------------------------------------------------------
inline constexpr UINT16 HELN_EEPROM_WORDS = 1024;
inline constexpr UINT16 HELN_SW_SIGNATURE = 0x5753;
// A MAC address of six bytes fills three 16-bit words. With a software section starting at word
// 0x40 they are words 0x45, 0x46 and 0x47.
inline constexpr UINT16 HELN_SW_MAC_WORD = 5;       // SW start + 5, + 6, + 7
// Also relative to the software section's start: with a start of 0x40 the checksum is word 0x7F,
// well behind the address words of the same section.
inline constexpr UINT16 HELN_SW_CHECKSUM_WORD = 63;
VEK_STATUS _VekHelnInitializeEepromInfo(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnGetEepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
// Returns the offset itself and no status, so the result should be checked against the EEPROM's
// range before words are addressed with it.
UINT32 _VekHelnGetEepromSectionStartOffset(VEK_ADAPTER_HANDLE Handle, UINT32 Section);
// Indexes 16-bit words, in contrast to the flash functions, which take byte indexes. With 1024
// words the last index is 1023, which is byte 2046.
VEK_STATUS _VekHelnReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 *Value);
VEK_STATUS _VekHelnWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 WordIndex, UINT16 Data);
VEK_STATUS _VekHelnVerifyEepromSignature(VEK_ADAPTER_HANDLE Handle, UINT32 Section);
VEK_STATUS _VekHelnCalculateEepromSwChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum);
VEK_STATUS _VekHelnVerifyEepromSwChecksum(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnUpdateEepromSwSignature(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnUpdateEepromSwChecksum(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE AddressType,
                                            UINT8 *Address);
VEK_STATUS _VekHelnWriteMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE AddressType,
                                           UINT8 *Address);
VEK_STATUS _VekHelnWriteMacAddressToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords);
// ImageWords counts 16-bit words, so an image of 2048 bytes is passed as 1024.
VEK_STATUS _VekHelnWriteEepromImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords,
                                    BOOLEAN WriteMacAddress, UINT16 *CurrentHardwareEepromData);
// Source and destination each come with their own length in words, since the buffer need not be as
// large as the image.
VEK_STATUS _VekHelnWriteEepromImageToBuffer(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords,
                                            BOOLEAN WriteMacAddress, UINT16 *Buffer, UINT32 BufferWords);

// ---- PHY (heln_phy.cpp) ---------------------------------------------------------------------------------------
VEK_STATUS _VekHelnReadPhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 *Value);
// The forms without Ex take no page; code that needs a certain page has to use the Ex form.
VEK_STATUS _VekHelnReadPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value);
VEK_STATUS _VekHelnWritePhyRegister16Ex(VEK_ADAPTER_HANDLE Handle, UINT32 Page, VEK_REGISTER Register, UINT16 Data);
VEK_STATUS _VekHelnWritePhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Data);
// Clause 45 addresses a register by a device number, passed here as Page, and a 16-bit register
// address, so both are needed to name a register.
VEK_STATUS _VekHelnWritePhyRegisterClause45(VEK_ADAPTER_HANDLE Handle, UINT32 Page, UINT32 Register, UINT16 Data);
VEK_STATUS _VekHelnReadPhyRegisterClause45(VEK_ADAPTER_HANDLE Handle, UINT32 Page, UINT32 Register, UINT16 *Value);
// A Clause 22 frame has a five-bit register field and no page, so registers run from 0 to 31. A
// Clause 45 address cannot be passed here.
VEK_STATUS _VekHelnWritePhyRegisterClause22(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT16 Data);
VEK_STATUS _VekHelnReadPhyRegisterClause22(VEK_ADAPTER_HANDLE Handle, UINT32 Register, UINT16 *Value);
VEK_STATUS _VekHelnCheckPhyInterruptStatus(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnIdentifyPhy(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekHelnGetPhyAddress(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnGetPhyId(VEK_ADAPTER_HANDLE Handle, UINT32 *PhyId);
VEK_STATUS _VekHelnInitializePhy(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnResetPhy(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnInit10gbPhyFw(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnInit1gbPhyFw(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnReset1gbPhy(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnSet1gbPhyLoopback(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
BOOLEAN _VekHelnCheckPhyFwHeartbeat(VEK_ADAPTER_HANDLE Handle);

// ---- Flash (heln_flash.cpp) -------------------------------------------------------------------------------------
inline constexpr VEK_STATUS HELN_FLASH_BAD_OPCODE = 0xFFFFFFE8u;  // -24
VEK_STATUS _VekHelnMapAndIdFlash(VEK_ADAPTER_STRUCTURE *Adapter);
VEK_STATUS _VekHelnGetFlashChipId(VEK_ADAPTER_HANDLE Handle, UINT16 *ChipId);
VEK_STATUS _VekHelnGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS _VekHelnGetFlashChipIdString(VEK_ADAPTER_HANDLE Handle, CHAR *IdString, UINT32 *IdStringLength);
VEK_STATUS _VekHelnWriteFlashCommand(VEK_ADAPTER_HANDLE Handle, UINT32 Opcode, UINT32 Argument);
VEK_STATUS _VekHelnPollFlashCmdNotBusy(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnPollFlashCmdWorkDone(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnPollFlashFifoStatus(VEK_ADAPTER_HANDLE Handle);
// The index counts bytes even though four bytes are read, so consecutive values lie at 0, 4, 8 and
// so on.
VEK_STATUS _VekHelnReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value);
VEK_STATUS _VekHelnReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value);
VEK_STATUS _VekHelnReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value);
// Words counts 32-bit units: a request for 16 words needs a buffer of 64 bytes.
VEK_STATUS _VekHelnReadFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 StartOffset, UINT32 Words, UINT32 *Buffer);
// The arguments stand in another order than in _VekHelnReadFlashData: data first, then the flash
// address, and the count last. Address and count are both UINT32, so the compiler will not catch a
// swap of the two.
VEK_STATUS _VekHelnWriteFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 *Source, UINT32 DestAddr, UINT32 Words);
// Flash is erased in whole sectors, so the sector size decides how far an erase reaches: an image
// of 70000 bytes touches two sectors of 65536 bytes, and what else was in the second is lost too.
// Opcode and sector size have to match each other and the chip.
VEK_STATUS _VekHelnEraseFlashSectors(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 ImageSize, UINT8 Opcode,
                                     UINT32 SectorSize);
VEK_STATUS _VekHelnEraseEntireFlashImage(VEK_ADAPTER_HANDLE Handle);
// The image is a byte array, so ImageSize is in bytes, unlike the word counts of the data
// functions above.
VEK_STATUS _VekHelnWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                   VEK_WRITE_FLASH_CALLBACK Callback);
VEK_STATUS _VekHelnReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *DataSize,
                                  VEK_WRITE_FLASH_CALLBACK Callback);

// ---- Queue engine (heln_qe.cpp) ---------------------------------------------------------------------------------
// Device-visible records, little-endian, byte-exact.
typedef struct _heln_control_qp_context {
    // Size and enable share this word, so changing one of them must preserve the other.
    UINT32 size_enable;
    UINT32 tcp_now_freq;
    // The bus address of the control ring (CqpBasePhysical in the private record); the host
    // address CqpBaseVirtual means nothing to the device.
    UINT64 sq_address;
} heln_control_qp_context;
typedef struct _heln_ceq_context {
    UINT32 ceq_sz_valid;
    UINT32 ceq_tail;
    UINT64 ceq_base;
} heln_ceq_context;
typedef struct _heln_cq_context {
    // Eight 16-bit fields fill exactly 16 bytes, which puts cq_base on an 8-byte boundary without
    // padding. Sizes and indexes are narrower here than the UINT32 fields of HELN_SW_CQ_CONTEXT.
    UINT16 cq_tail, cq_head, cq_bitmask, sw_cq_tail, cq_size, doorbell_index, sw_cq_select, cq_select;
    UINT64 cq_base;
    UINT64 cq_context_value;
} heln_cq_context;
typedef struct _heln_nic_qp_context {
    UINT32 size_enable;
    // Fills bytes 4 to 7 explicitly, where the compiler would otherwise insert padding in front of
    // the 64-bit address.
    UINT32 rsvd;
    UINT64 sq_address;
    UINT64 rq_address;
} heln_nic_qp_context;
typedef struct _heln_ceq_entry {
    UINT32 cq_context_low;
    // The valid flag takes the top bit of the 64-bit context value, which leaves 63 bits for the
    // value. A reader has to remove the flag before joining the two halves.
    UINT32 cq_context_high;  // bit 31: valid
} heln_ceq_entry;
typedef struct _heln_cq_qp_operation_wqe {
    // The opcode from heln_control_qp_wqe_opcode shares this word with the queue pair type and
    // configuration bits, so the parts have to be combined. The three operation records put their
    // operation word, completion context and scratchpad at the same offsets.
    UINT32 qptype_opcode_cfgbits;
    UINT32 qp_id;
    UINT64 completion_ctx_address;
    UINT64 sw_sratchpad_addr;
    // Must be the bus address of the context (QpCtxPhysicalAddress), because the device fetches
    // the record itself; it lies at byte 24, where the other two operations have pbl_address.
    UINT64 qp_context_address;
    UINT64 rx_window0_base_address;
    UINT32 rx_window0_length;
    UINT32 vwq_lmi_pbl_offset;
    UINT64 rx_window1_base_address;
    UINT32 rx_window1_length;
    UINT32 new_mss_val;
} heln_cq_qp_operation_wqe;
typedef struct _heln_cq_cq_operation_wqe {
    UINT32 opcode_cfgbits;
    UINT32 cq_ceq_id;
    UINT64 completion_ctx_address;
    UINT64 sw_sratchpad_addr;
    UINT64 pbl_address;
    UINT64 cq_context_val;
    UINT32 doorbell_index;
    // Five words cover bytes 44 to 63 and bring the entry up to the 64 bytes of a ring slot.
    UINT32 rsvd1, rsvd2, rsvd3, rsvd4, rsvd5;
} heln_cq_cq_operation_wqe;
typedef struct _heln_cq_ceq_operation_wqe {
    UINT32 opcode_cfgbits;
    UINT32 ceqe_count;
    UINT64 completion_ctx_address;
    UINT64 sw_sratchpad_addr;
    UINT64 pbl_address;
    // Eight words cover bytes 32 to 63, since this operation has fewer parameters than the
    // completion queue one.
    UINT32 rsvd1, rsvd2, rsvd3, rsvd4, rsvd5, rsvd6, rsvd7, rsvd8;
} heln_cq_ceq_operation_wqe;
typedef struct _heln_toe_cqe {
    UINT32 Payload_Length;
    UINT32 rsvd1;
    UINT64 completion_ctx;
    UINT32 invalidate_stag;
    UINT32 qp_id;
    UINT32 error_code;
    // A completion of create_cq (3) reads 0x80000103: valid bit, bit 8 and the opcode. Six bits
    // are enough, as the largest opcode is 36.
    UINT32 cqevalid_opcode;  // bit 31 valid, bit 8 set, bits 0-5 the opcode
} heln_toe_cqe;
typedef struct _heln_sq_cqe {
    // The last word carries the valid flag along with the queue number and error, so test it
    // before using sqe_index.
    UINT32 rsvd1, sqe_index, rsvd2, cqevalid_wqnum_err;
} heln_sq_cqe;
typedef struct _heln_rq_cqe {
    // Valid flag, error bits and frame length share one word, so the length must be masked out.
    // _VekHelnCheckCompletionForReceiveWqe hands length and errors back separately.
    UINT32 accel_qp_id, rsshash_val, vlantag_pkttype, validbits_err_pktlen;
} heln_rq_cqe;
// Work requests of the NIC queue pair.
typedef struct _heln_sq_wqe {
    UINT32 checksum_lso_ctrl;  // bit 31: confirm by a completion
    UINT32 total_payload_len;
    UINT32 checksum_tcp_offset;
    // Fragment 0 has its length in the upper half: 1514 bytes (0x05EA) are stored as 0x05EA0000,
    // and the lower half is left for the tag.
    UINT32 tag_val_frag0_len;  // length << 16
    UINT32 frag2_frag1_len;
    UINT32 frag4_frag3_len;
    // Five bus addresses follow six 32-bit words: 24 + 40 = 64 bytes, one ring slot.
    UINT64 frag0_addr, frag1_addr, frag2_addr, frag3_addr, frag4_addr;
} heln_sq_wqe;
typedef struct _heln_rq_wqe {
    // Here fragment 0 is in the lower half, the reverse of the send request: 1536 bytes are stored
    // as 0x00000600, with no shift.
    UINT32 frag1_frag0_len;  // fragment 0 length in bits 0-15
    UINT32 frag3_frag2_len;
    UINT64 frag0_addr, frag1_addr, frag2_addr, frag3_addr;
    // Fills bytes 40 to 63, so that a receive request takes the same 64-byte slot as a send
    // request.
    UINT64 rsvd[3];
} heln_rq_wqe;

// These checks tie the device-visible records to fixed offsets. If one fails, the record has to be
// put right and not the number, because the hardware reads by offset.
static_assert(sizeof(heln_control_qp_context) == 16 && offsetof(heln_control_qp_context, sq_address) == 8);
static_assert(sizeof(heln_ceq_context) == 16 && offsetof(heln_ceq_context, ceq_base) == 8);
static_assert(sizeof(heln_cq_context) == 32 && offsetof(heln_cq_context, cq_size) == 8 &&
              offsetof(heln_cq_context, cq_base) == 16 && offsetof(heln_cq_context, cq_context_value) == 24);
static_assert(sizeof(heln_nic_qp_context) == 24 && offsetof(heln_nic_qp_context, rq_address) == 16);
static_assert(sizeof(heln_ceq_entry) == 8);
static_assert(sizeof(heln_cq_qp_operation_wqe) == 64 && offsetof(heln_cq_qp_operation_wqe, qp_context_address) == 24 &&
              offsetof(heln_cq_qp_operation_wqe, rx_window1_base_address) == 48 &&
              offsetof(heln_cq_qp_operation_wqe, new_mss_val) == 60);
static_assert(sizeof(heln_cq_cq_operation_wqe) == 64 && offsetof(heln_cq_cq_operation_wqe, pbl_address) == 24 &&
              offsetof(heln_cq_cq_operation_wqe, cq_context_val) == 32 &&
              offsetof(heln_cq_cq_operation_wqe, doorbell_index) == 40);
static_assert(sizeof(heln_cq_ceq_operation_wqe) == 64 && offsetof(heln_cq_ceq_operation_wqe, pbl_address) == 24);
static_assert(sizeof(heln_toe_cqe) == 32 && offsetof(heln_toe_cqe, completion_ctx) == 8 &&
              offsetof(heln_toe_cqe, qp_id) == 20 && offsetof(heln_toe_cqe, cqevalid_opcode) == 28);
static_assert(sizeof(heln_sq_cqe) == 16 && sizeof(heln_rq_cqe) == 16);
static_assert(sizeof(heln_sq_wqe) == 64 && offsetof(heln_sq_wqe, frag0_addr) == 24 &&
              offsetof(heln_sq_wqe, frag4_addr) == 56);
static_assert(sizeof(heln_rq_wqe) == 64 && offsetof(heln_rq_wqe, frag0_addr) == 8 && offsetof(heln_rq_wqe, rsvd) == 40);

typedef enum _heln_control_qp_wqe_opcode : UINT32 {
    // These numbers go to the device and come back in completions, so the gaps must stay and
    // values cannot be renumbered. The enumeration is unscoped, which makes short names such as
    // nop visible in each file that includes this header.
    create_qp = 0, modify_qp = 1, destroy_qp = 2, create_cq = 3, modify_cq = 4, destroy_cq = 5,
    alocate_stag = 9, register_mr = 10, query_stag = 11, register_shared_mr = 12, dealloc_stag = 13,
    manage_arp_cache = 15, download_segment = 16, suspend_qp = 17, upload_context = 19, create_ceq = 22,
    destroy_ceq = 24, create_aeq = 25, destroy_aeq = 27, lmi_access = 32, lock_unlock_qp_ctx = 33, flush_wqes = 34,
    manage_apbv = 35, nop = 36,
} heln_control_qp_wqe_opcode;

// Software contexts (host memory).
typedef struct _HELN_SW_CEQ_CONTEXT {
    // Host code reads the ring through BaseVirt while the device is given BasePhysical; the two
    // name the same memory and must be replaced together.
    void *BaseVirt;
    UINT64 BasePhysical;
    UINT32 Size;
    UINT32 Tail;
    void *CeqContext;
} HELN_SW_CEQ_CONTEXT;
typedef struct _HELN_SW_CQ_CONTEXT {
    // Links the completion queue to the event queue that announces it. With CQPtr this gives a
    // chain from work queue to completion queue to event queue, so the event queue has to outlive
    // the others.
    HELN_SW_CEQ_CONTEXT *Ceq;
    void *BaseVirt;
    UINT64 BasePhysical;
    UINT32 Size;
    UINT32 Head;
    UINT32 Tail;
    UINT32 Select;
    UINT32 Id;
    BOOLEAN CheckOverflow;
    void *CompletionCtx;
} HELN_SW_CQ_CONTEXT;
typedef struct _HELN_SW_WQ_CONTEXT {
    void *BaseVirtual;
    UINT64 BasePhysical;
    UINT32 Size;
    UINT32 Head;
    UINT32 Tail;
    // Send and receive queue each hold their own pointer, so completion code can start from either
    // one.
    HELN_SW_CQ_CONTEXT *CQPtr;
} HELN_SW_WQ_CONTEXT;
typedef struct _HELN_SW_QP_CONTEXT {
    // Read together with HeadUnackedSqWqe as a run of entries that may wrap: in a ring of 32, head
    // 30 and count 4 mean entries 30, 31, 0 and 1.
    UINT32 UnackedSqWqes;
    UINT32 HeadUnackedSqWqe;
    HELN_SW_WQ_CONTEXT SQ;
    UINT32 *TxBufferIndex;
    HELN_SW_WQ_CONTEXT RQ;
    // Runs parallel to RxBuffersVirtual: the same index names the same buffer, once for the device
    // and once for the host, with RxNumBuffers as the bound. A change to one array must be made in
    // the other.
    UINT64 *RxBuffersPhysical;
    void **RxBuffersVirtual;
    UINT32 RxNumBuffers;
    UINT32 QpId;
    UINT32 PciFunc;
    BOOLEAN ReceiveDataPending;
    void *QpContext;
    UINT64 QpCtxPhysicalAddress;
} HELN_SW_QP_CONTEXT;
static_assert(sizeof(HELN_SW_CEQ_CONTEXT) == 32);
// CompletionCtx lands at 48 only with 8-byte pointers (8 + 8 + 8 + 20 bytes, then the flag and
// padding), so this header compiles for 64-bit targets only.
static_assert(sizeof(HELN_SW_CQ_CONTEXT) == 56 && offsetof(HELN_SW_CQ_CONTEXT, CompletionCtx) == 48);
static_assert(sizeof(HELN_SW_WQ_CONTEXT) == 40);
// RQ is at 8 + 40 + 8 = 56: two counters, the send queue and the index pointer come before it.
// Growing HELN_SW_WQ_CONTEXT therefore moves RQ and what follows.
static_assert(sizeof(HELN_SW_QP_CONTEXT) == 144 && offsetof(HELN_SW_QP_CONTEXT, RQ) == 56 &&
              offsetof(HELN_SW_QP_CONTEXT, QpContext) == 128);

// Ring sizes and the queue numbers of a port.
inline constexpr UINT32 HELN_CQP_ENTRIES = 32;
// The size of one ring slot, so 32 entries take 2048 bytes; the work request records are checked
// against the same 64 bytes above.
inline constexpr UINT32 HELN_WQE_BYTES = 64;
inline constexpr UINT32 HELN_CEQ_ENTRIES = 32;
inline constexpr UINT32 HELN_CONTROL_CQ_ENTRIES = 32;
// Larger than the 32 send and 32 receive entries together (64), so a completion for each of them
// fits at once.
inline constexpr UINT32 HELN_NIC_CQ_ENTRIES = 66;
inline constexpr UINT32 HELN_WQ_ENTRIES = 32;
// Ringing this bell hands entries to the device, so they have to be complete in memory before the
// write.
inline constexpr VEK_REGISTER HELN_WORK_DOORBELL = 0x40;
inline constexpr VEK_REGISTER HELN_COMPLETION_DOORBELL = 0x44;
// The NIC queue pair and its completion queue: 16 on PCI function 0, 18 on every other function.
UINT32 _VekHelnNicStartQueue(VEK_ADAPTER_HANDLE Handle);
// Hardware queue numbers such as 16 or 18 are not positions in the module's context arrays;
// convert here before calling something that takes an index, like _VekHelnCq.
UINT32 _VekHelnGetIndexfromQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
HELN_SW_QP_CONTEXT *_VekHelnQp(VEK_ADAPTER_HANDLE Handle);
HELN_SW_CQ_CONTEXT *_VekHelnCq(VEK_ADAPTER_HANDLE Handle, UINT32 Index);
HELN_SW_CEQ_CONTEXT *_VekHelnCeq(VEK_ADAPTER_HANDLE Handle);

VEK_STATUS _VekHelnCreateSwQueueContextAndResource(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
void _VekHelnReinitializeSwQueueContext(VEK_ADAPTER_HANDLE Handle);
void _VekHelnDestroyAllSwContextAndResource(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnCreateControlQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
// Names its event queue, so that queue has to exist first. The queue pair in turn needs its
// completion queue, which gives the order event queue, completion queue, queue pair.
VEK_STATUS _VekHelnCreateCompletionQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 AssociatedCeq);
VEK_STATUS _VekHelnCreateCEQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekHelnCreateQueuePair(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekHelnDestroyQueuePair(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
// Teardown runs opposite to creation: a completion queue goes after the queue pair that reports to
// it and before its event queue.
VEK_STATUS _VekHelnDestroyCompletionQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 AssociatedCeq);
VEK_STATUS _VekHelnDestroyCEQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
void _VekHelnDestroyAllQueueAndHWContext(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnCheckCompletionForControlWqe(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 Opcode,
                                                BOOLEAN SkipCeqe, UINT64 *CompletionCtx);
// Send picks the ring whose completion is awaited, and Timeout bounds the wait.
VEK_STATUS _VekHelnCheckCompletionForNICWqe(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, BOOLEAN Send, UINT32 PktLength,
                                            UINT32 Timeout);
// The oldest receive completion: its frame length, and in *Error its error bits (0 for a good frame); the entry is
// handed back to the hardware either way.
VEK_STATUS _VekHelnCheckCompletionForReceiveWqe(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *PktLength,
                                                UINT32 *Error);
VEK_STATUS _VekHelnClearAllCeqe(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
// Gives consumed entries back to the device. Entries that are never returned would in time leave
// the 66-entry ring with no room for new completions.
VEK_STATUS _VekHelnPostCompletionEntriestoHw(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 Count);
VEK_STATUS _VekHelnReturnAllCqeToHw(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
// The queue steps of a start, in order; on a failure everything the start made is taken down again.
VEK_STATUS _VekHelnCreateAllQueues(VEK_ADAPTER_HANDLE Handle);

// ---- Transmit and receive (heln_txrx.cpp) ---------------------------------------------------------------------
VEK_STATUS _VekHelnAllocateTransmitResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *CustomData);
VEK_STATUS _VekHelnAllocateTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount,
                                                     void *CustomData, HELN_SW_QP_CONTEXT *Qp);
VEK_STATUS _VekHelnAllocateReceiveResources(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount, void *CustomData);
// Takes a queue number, whereas the transmit counterpart takes the queue pair's context; the same
// holds for the two functions that free resources per queue.
VEK_STATUS _VekHelnAllocateReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 AllocationAmount,
                                                    void *CustomData, UINT32 Queue);
VEK_STATUS _VekHelnFreeTransmitResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnFreeTransmitResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, HELN_SW_QP_CONTEXT *Qp);
VEK_STATUS _VekHelnFreeReceiveResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnFreeReceiveResourcesPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekHelnTransmitDataOnQueueBase(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                           UINT32 *TransmitFlags);
// Differs from _VekHelnTransmitDataOnQueue by a Timeout, as it waits for the completion before it
// returns.
VEK_STATUS _VekHelnTransmitDataOnQueueAndConfirm(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                                 UINT32 Timeout, UINT32 *TransmitFlags);
VEK_STATUS _VekHelnTransmitDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 Length,
                                       UINT32 *TransmitFlags);
// Has the same parameters as _VekHelnTransmitPackets, so the compiler cannot tell a mix-up.
// BufferSize covers the whole buffer and PacketSize one packet: 4096 and 1024 describe four
// packets.
VEK_STATUS _VekHelnLoadPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                               UINT32 PacketSize, UINT32 *PacketCount);
VEK_STATUS _VekHelnTransmitPackets(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Data, UINT32 BufferSize,
                                   UINT32 PacketSize, UINT32 *PacketCount);
// The length travels by pointer because the size of a frame is known only from its completion.
VEK_STATUS _VekHelnReceiveDataOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, void *Buffer, UINT32 *DataLength,
                                      UINT32 *ReceiveFlags);
VEK_STATUS _VekHelnSetupTxRxResources(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnSetupReceiveStructures(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnSetupReceiveStructuresPerQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekHelnPostTransmitWorktoHw(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 Count);
// Count is the number of receive requests handed over; their buffer addresses must be filled in
// beforehand, since the device may write to them from then on.
VEK_STATUS _VekHelnPostReceiveWorktoHw(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 Count);
VEK_STATUS _VekHelnSetTransmitUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekHelnSetReceiveUnit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
// Returns a status, so a queue number can be refused; check it before relying on the new
// selection.
VEK_STATUS _VekHelnSetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
VEK_STATUS _VekHelnSetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue);
UINT32 _VekHelnGetTxQueueCount(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekHelnGetRxQueueCount(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekHelnGetCurrentTxQueue(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekHelnGetCurrentRxQueue(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnGetTransmitDescriptorCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
VEK_STATUS _VekHelnGetTxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS _VekHelnGetRxResourceAllocationAmount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count);
VEK_STATUS _VekHelnGetReceiveResourceCountOnQueue(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT32 *Count);
VEK_STATUS _VekHelnSetupTxDefaults(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekHelnGetTxDescriptorType(VEK_ADAPTER_HANDLE Handle);
UINT32 _VekHelnGetRxDescriptorType(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekHelnSetPromiscuousMode(VEK_ADAPTER_HANDLE Handle, UINT32 Mode);
VEK_STATUS _VekHelnSetStoreBadPacket(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable);
VEK_STATUS _VekHelnSetupRxDefaults(VEK_ADAPTER_HANDLE Handle);
