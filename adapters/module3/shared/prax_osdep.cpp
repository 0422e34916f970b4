// The OS glue of the 10 Gb shared code.
#include "prax_osdep.h"

#include "pci_i.h"
#include "vekcodes.h"
#include "vekndi.h"

// Links the shared code's configuration word accesses to the core: a read fetches the surrounding
// dword and shifts the word out, giving 0 on failure, while a write returns the core's status.
UINT16 _VekReadPciExWord(VEK_ADAPTER_HANDLE Handle, UINT32 ByteOffset) {
    UINT32 dword = 0;
    if (VekReadPciExConfig32(Handle->DeviceLocation, ByteOffset / 4, &dword) != VEK_SUCCESS) return 0;
    return static_cast<UINT16>(dword >> (8 * (ByteOffset & 3)));
}

VEK_STATUS _VekWritePciExWord(VEK_ADAPTER_HANDLE Handle, UINT32 ByteOffset, UINT16 Value) {
    return VekWritePciExConfig16(Handle->DeviceLocation, ByteOffset, Value);
}
