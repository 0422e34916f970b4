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
