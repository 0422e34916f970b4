// The switch-host-interface family initialiser until the family's adapter layer is part of the build: it
// opens nothing and allocates nothing.
#include "module6.h"

#include "vekcodes.h"

VEK_STATUS _VekVadreInitializeAdapter(VEK_DEVICE_LOCATION, VEK_DEVICE *, VEK_ADAPTER_HANDLE *, UINT32) {
    return VEK_NOT_IMPLEMENTED;
}
