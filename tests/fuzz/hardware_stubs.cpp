// The hardware calls that the parsers' libraries make on their NVM paths (loads from an adapter, saves,
// erases). No fuzz target reaches an adapter: each call fails as not implemented, and a wait returns at once.
#include "vekcodes.h"
#include "vekflash.h"
#include "vekndi.h"
#include "vekos.h"

VEK_STATUS VekGetEepromSize(VEK_ADAPTER_HANDLE, UINT32 *) { return VEK_NOT_IMPLEMENTED; }
VEK_STATUS VekReadEeprom16(VEK_ADAPTER_HANDLE, UINT32, UINT16 *) { return VEK_NOT_IMPLEMENTED; }
VEK_STATUS VekWriteEeprom16(VEK_ADAPTER_HANDLE, UINT32, UINT16) { return VEK_NOT_IMPLEMENTED; }
VEK_STATUS VekUpdateEepromChecksum(VEK_ADAPTER_HANDLE) { return VEK_NOT_IMPLEMENTED; }
VEK_STATUS VekReadFlash8(VEK_ADAPTER_HANDLE, UINT32, UINT8 *) { return VEK_NOT_IMPLEMENTED; }
VEK_STATUS VekAcquireFlashOwnership(VEK_ADAPTER_HANDLE, BOOLEAN) { return VEK_NOT_IMPLEMENTED; }
VEK_STATUS VekReleaseFlashOwnership(VEK_ADAPTER_HANDLE) { return VEK_NOT_IMPLEMENTED; }
void VekDelayMicroseconds(UINT32) {}
