// Generic functions of the operations table: the implementations that the modules store in their slots
// (registers through configuration space, MSI and MSI-X, paged PHY access, OTP, EEPROM image staging), the
// services that shared code and the diagnostics call directly, and the dispatchers of this group.
#pragma once

#include "vekadapter.h"

// ---- Services -------------------------------------------------------------------------------------------------------

// A copy of the adapter's packet context; 0xC5DA2001 for a bad handle, 1 for a NULL output.
VEK_STATUS _VekGetPacketContextInfo(VEK_ADAPTER_HANDLE Handle, VEK_PACKET_CONTEXT_INFO *Info);
// Makes association Index the current one and copies it out when Sa is not NULL. A bad handle does nothing
// and answers 0; an index the adapter's IPsec table does not hold (or no table) answers 1 and changes nothing.
VEK_STATUS _VekSetCurrentIpSecSa(VEK_ADAPTER_HANDLE Handle, UINT8 Index, VEK_IPSEC_SA_INFO *Sa);
// Copies the current association out and answers its index; 1 with nothing copied for a bad handle, a NULL
// output or a current index the adapter's IPsec table does not hold.
UINT32 _VekGetCurrentIpSecSa(VEK_ADAPTER_HANDLE Handle, VEK_IPSEC_SA_INFO *Sa);

// ---- Registers through configuration space ---------------------------------------------------------------------------

// Register access through the address and data windows of PciCsrIoInfo under its spin lock: address with the
// enable bit, data, address without it. The enable bit is cleared whatever the data step did; the first
// failing step's status is returned. 1 (nothing touched) when the windows are not configured.
VEK_STATUS _VekGenericWriteMacRegister32Pci(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 Value);
VEK_STATUS _VekGenericReadMacRegister32Pci(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 *Value);
// The windows a module configures (configuration dwords of the address and data windows, the enable bit); the
// spin lock is made by the first configuration and destroyed by the release, which forgets the windows.
void _VekConfigurePciCsrWindows(VEK_ADAPTER_HANDLE Handle, UINT32 AddressDword, UINT32 DataDword, UINT32 EnableMask);
void _VekReleasePciCsrWindows(VEK_ADAPTER_HANDLE Handle);

// ---- One-time-programmable memory ------------------------------------------------------------------------------------

// The adapter's OTP description; 0xC5DA0005 without an OTP, the availability query's failure as it is.
VEK_STATUS VekGetOtpInfoStructure(VEK_ADAPTER_HANDLE Handle, VEK_OTP_INFORMATION *Info);
// Lock bits of an OTP description: its whole lock blocks (0 when a block has no units).
UINT32 _VekGetOtpLockBitCount(const VEK_OTP_INFORMATION *Info);
// The generic OTP of 32-bit units on the module's 32-bit OTP and lock-bit slots, through the public calls.
VEK_STATUS _VekGetOtpSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
// Reads min(*Size, OTP size) bytes and a lock flag per whole lock block; *Size and *LockCount say how many.
VEK_STATUS _VekReadOtp(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size, BOOLEAN *LockBits, UINT32 *LockCount);
// Writes the units of the *Size bytes given (a last partial unit keeps the OTP's other bytes) and the lock bits
// of the whole blocks among them.
VEK_STATUS _VekWriteOtp(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *Size, BOOLEAN *LockBits, UINT32 *LockCount);
// The first run of unused units outside locked blocks, before the 16 reserved bytes at the end.
VEK_STATUS _VekGetAvailableOtpSize(VEK_ADAPTER_HANDLE Handle, UINT32 *AvailableSize);

// ---- MSI-X table and capabilities ------------------------------------------------------------------------------------

// Dword Index of the mapped MSI-X table (not compared with its size); 0xC5DA0005 when none is mapped.
VEK_STATUS _VekGenericReadMsixMemory32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value);
VEK_STATUS _VekGenericWriteMsixMemory32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 Value);
// The MSI capability in the adapter's configuration space. Always 0 (1 for a NULL argument).
VEK_STATUS _VekGenericGetMsiCapabilities(VEK_ADAPTER_HANDLE Handle, UINT32 *CapabilityOffset, BOOLEAN *Present);
// The MSI-X capability: the BAR value (both halves of a 64-bit BAR) and the offset of the table. A table
// indicator that names no BAR (above 5, or a 64-bit BAR at 5) is reported as not present.
VEK_STATUS _VekGenericGetMsiXCapabilities(VEK_ADAPTER_HANDLE Handle, UINT32 *VectorMask,
                                          VEK_PHYSICAL_ADDRESS *TableAddress, UINT32 *TableOffset,
                                          UINT32 *CapabilityOffset, BOOLEAN *Present);

// ---- EEPROM image staging and region erase ---------------------------------------------------------------------------

// Corrects the image's size word, then copies the smaller count of words (at most 0x8000) into the buffer,
// from word 3 when the MAC address (words 0-2) is to be kept.
VEK_STATUS _VekGenericWriteEepromImageToBuffer(VEK_ADAPTER_HANDLE Handle, UINT16 *ImageToWrite,
                                               UINT32 ImageToWriteSize, BOOLEAN WriteMacAddress,
                                               UINT16 *EepromImageData, UINT32 EepromImageDataSize);
// Families without region erase: 0xC5DA0004.
VEK_STATUS _VekGenericEraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Size);

// ---- More services ----------------------------------------------------------------------------------------------------

// The registers at Offset (low) and Offset + 4 (high); a part that cannot be read counts 0.
UINT64 _VekRead64BitMacReg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset);
// The two configuration bytes at ByteOffset, first byte low; 0 when they cannot be read.
UINT16 _VekReadPciExWord(VEK_ADAPTER_HANDLE Handle, UINT32 ByteOffset);
VEK_STATUS _VekWritePciExWord(VEK_ADAPTER_HANDLE Handle, UINT32 ByteOffset, UINT16 Value);
// The base address with Index added to byte 2; 1 for an index above 254 or a NULL address.
VEK_STATUS _VekComputeMacAddress(const UINT8 *BaseAddress, UINT32 Index, UINT8 *Address);
// TSO with an MSS of 560.
VEK_STATUS _VekSetupTsoDefaults(VEK_ADAPTER_HANDLE Handle);
// One test association (SA 0) in a zeroed table of the adapter's size, both directions enabled. A family
// without associations is left as it is (0); 0xC5DA2013 when the table cannot be allocated.
inline constexpr UINT32 VEK_IPSEC_TEST_KEY_WORD = 0x7E57C0DE;
inline constexpr UINT32 VEK_IPSEC_TEST_SALT = 0x5A17CAFE;
VEK_STATUS _VekSetupIpSecDefaults(VEK_ADAPTER_HANDLE Handle);

// ---- Dispatchers ------------------------------------------------------------------------------------------------------

// The register reaches the slot as a 16-bit value. A bad handle gives 1, an empty slot 3.
BOOLEAN _VekExtractPhyPage(VEK_ADAPTER_HANDLE Handle, UINT16 Register, UINT16 *Page);
