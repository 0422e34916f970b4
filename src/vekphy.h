// PHY, I2C and PHY non-volatile memory: the calls that take arguments of their own besides the readers
// generated from the slot list (vekndi.h).
#pragma once

#include "vekadapter.h"

// The PHY NVM descriptions: detected once by the module (slots 332 and 340), then copied from PhyInfo.
VEK_STATUS VekGetPhyFlashInfo(VEK_ADAPTER_HANDLE Handle, VEK_PHY_FLASH_INFO *Info);
VEK_STATUS VekGetPhyEepromInfo(VEK_ADAPTER_HANDLE Handle, VEK_PHY_EEPROM_INFO *Info);

VEK_PHY_NVM_TYPE VekGetPhyNvmType(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS VekGetPhyEepromSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
VEK_STATUS VekGetPhyFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
// The high 16 bits of the PHY id.
VEK_STATUS VekGetPhyVendor(VEK_ADAPTER_HANDLE Handle, UINT16 *Vendor);
