// Entry points of the adapter modules whose code is not part of this build: each claims no device, carries
// no validity value and refuses to open adapters. A module that lands removes its block here.
#include "vekcodes.h"
#include "vekmodules.h"

// Generates the ten numbered entry points through which the registry reaches module N, with
// answers that keep the module out of each search. Because both support checks return FALSE, a
// search steps past N and goes on to the next number. The validity value 0 differs from N's
// nonzero table entry, so VekModuleInitializeAdapter refuses the module before it reaches the
// initialiser generated here. The MAC type stub zeroes its output before it fails, and the scan
// reports success while leaving the caller's list and count untouched.
#define VEK_MODULE_PLACEHOLDER(N)                                                                             \
    BOOLEAN VekIsActiveModule##N() { return FALSE; }                                                          \
    UINT32 VekGetValidityCodeModule##N() { return 0; }                                                        \
    BOOLEAN VekIsSupportedDeviceModule##N(VEK_DEVICE_LOCATION *) { return FALSE; }                            \
    BOOLEAN _VekIsSupportedDeviceModule##N##FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *) { return FALSE; }       \
    VEK_STATUS VekInitializeAdapterModule##N(VEK_DEVICE_LOCATION, VEK_DEVICE *, VEK_ADAPTER_HANDLE *, UINT32) { \
        return VEK_WRONG_MODULE_FOR_DEVICE;                                                                   \
    }                                                                                                         \
    VEK_STATUS VekGetDeviceBrandingStringModule##N(VEK_DEVICE_LOCATION *, CHAR *, UINT32 *) {                 \
        return VEK_WRONG_MODULE_FOR_DEVICE;                                                                   \
    }                                                                                                         \
    VEK_STATUS _VekGetDeviceBrandingStringModule##N##FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *, CHAR *,        \
                                                                    UINT32 *) {                               \
        return VEK_WRONG_MODULE_FOR_DEVICE;                                                                   \
    }                                                                                                         \
    VEK_STATUS _VekGetMacTypeFromPciModule##N(VEK_DEVICE_LOCATION *, VEK_MAC_TYPE *MacType) {                 \
        if (MacType != nullptr) *MacType = 0;                                                                 \
        return VEK_WRONG_MODULE_FOR_DEVICE;                                                                   \
    }                                                                                                         \
    VEK_STATUS VekModuleGetDeviceInformationModule##N(VEK_DEVICE_LOCATION, VEK_DEVICE *) { return VEK_SUCCESS; } \
    VEK_STATUS VekModuleScanForVirtualDevicesModule##N(VEK_DEVICE_LOCATION *, UINT32 *) { return VEK_SUCCESS; }

// Pastes 5 into each name, giving for example VekIsActiveModule5. The parameter lists must stay
// equal to the declarations in vekmodules.h: a different list would define an overload and leave
// the declared function undefined at link time. The ANVM answer is written by hand below because
// its parameters vary, modules 3 and 5 taking a location and the others none.
VEK_MODULE_PLACEHOLDER(5)
#undef VEK_MODULE_PLACEHOLDER

BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule5(VEK_DEVICE_LOCATION *) { return FALSE; }
