// The module registry: every question about a device that depends on its controller family is put to the
// adapter modules by number, 0 to 9, and the first module that claims the device serves it.
#pragma once

#include "vekadapter.h"
#include "vekdevice.h"
#include "vektypes.h"

inline constexpr UINT32 VEK_MODULE_COUNT = 10;

// One member of a module's slot map whose function belongs to code that is not part of this build: the member
// stays empty after initialisation, so the core answers "Not Implemented" for it. For reports and tests.
typedef struct _VEK_PENDING_SLOT {
    const CHAR *Member;
    const CHAR *Function;
} VEK_PENDING_SLOT;

// The pending rows of a slot map (rows with `Member` and `Pending`), in map order, gathered once into `List`;
// *Count their number.
template <typename Row, size_t Rows>
const VEK_PENDING_SLOT *_VekListPendingSlots(const Row (&Map)[Rows], VEK_PENDING_SLOT (&List)[Rows], UINT32 &Listed,
                                             UINT32 *Count) {
    if (Listed == 0) {
        for (const Row &row : Map) {
            if (row.Pending != nullptr) List[Listed++] = {row.Member, row.Pending};
        }
    }
    if (Count != nullptr) *Count = Listed;
    return List;
}

// One validity value per module; a module may open adapters only when its own value equals its entry.
extern const UINT32 Global_DeviceValidityTable[VEK_MODULE_COUNT];

// ---- Entry points every module provides -----------------------------------------------------------------
#define VEK_MODULE_ENTRY_POINTS(N)                                                                          \
    BOOLEAN VekIsActiveModule##N();                                                                         \
    UINT32 VekGetValidityCodeModule##N();                                                                   \
    BOOLEAN VekIsSupportedDeviceModule##N(VEK_DEVICE_LOCATION *Location);                                   \
    BOOLEAN _VekIsSupportedDeviceModule##N##FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo);            \
    VEK_STATUS VekInitializeAdapterModule##N(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device,              \
                                             VEK_ADAPTER_HANDLE *Handle, UINT32 InitFlags);                 \
    VEK_STATUS VekGetDeviceBrandingStringModule##N(VEK_DEVICE_LOCATION *Location, CHAR *Text,               \
                                                   UINT32 *Length);                                         \
    VEK_STATUS _VekGetDeviceBrandingStringModule##N##FromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo,    \
                                                                    CHAR *Text, UINT32 *Length);            \
    VEK_STATUS _VekGetMacTypeFromPciModule##N(VEK_DEVICE_LOCATION *Location, VEK_MAC_TYPE *MacType);        \
    VEK_STATUS VekModuleGetDeviceInformationModule##N(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device);    \
    VEK_STATUS VekModuleScanForVirtualDevicesModule##N(VEK_DEVICE_LOCATION *Locations, UINT32 *Count);
VEK_MODULE_ENTRY_POINTS(0)
VEK_MODULE_ENTRY_POINTS(1)
VEK_MODULE_ENTRY_POINTS(2)
VEK_MODULE_ENTRY_POINTS(3)
VEK_MODULE_ENTRY_POINTS(4)
VEK_MODULE_ENTRY_POINTS(5)
VEK_MODULE_ENTRY_POINTS(6)
VEK_MODULE_ENTRY_POINTS(7)
VEK_MODULE_ENTRY_POINTS(8)
VEK_MODULE_ENTRY_POINTS(9)
#undef VEK_MODULE_ENTRY_POINTS
// Modules 3 and 5 look at the device; the others answer for their whole family.
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule0();
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule1();
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule2();
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule3(VEK_DEVICE_LOCATION *Location);
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule4();
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule5(VEK_DEVICE_LOCATION *Location);
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule6();
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule7();
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule8();
BOOLEAN VekIsAnvmSupportedByAdapterFamilyModule9();

// ---- The registry ------------------------------------------------------------------------------------------
BOOLEAN VekModuleIsSupportedDevice(VEK_DEVICE_LOCATION *Location, UINT32 Module);
BOOLEAN VekDoesAnyModuleSupportDevice(VEK_DEVICE_LOCATION *Location, UINT32 *Module);
BOOLEAN VekModuleIsSupportedDeviceFromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, UINT32 Module);
BOOLEAN VekDoesAnyModuleSupportDeviceFromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, UINT32 *Module);
BOOLEAN VekModuleIsActive(UINT32 Module);
UINT32 VekModuleGetValidityCode(UINT32 Module);
BOOLEAN VekIsAdaptersModuleValid(VEK_DEVICE_LOCATION *Location);
VEK_STATUS VekModuleInitializeAdapter(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Info, VEK_ADAPTER_HANDLE *Handle,
                                      UINT32 InitFlags, UINT32 Module);
VEK_STATUS VekModuleGetDeviceBrandingString(VEK_DEVICE_LOCATION *Location, CHAR *Text, UINT32 *Length,
                                            UINT32 Module);
VEK_STATUS VekModuleGetDeviceBrandingStringFromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, CHAR *Text,
                                                          UINT32 *Length, UINT32 Module);
VEK_MAC_TYPE VekModuleGetMacTypeFromPci(VEK_DEVICE_LOCATION *Location);
VEK_STATUS VekModuleGetDeviceInformation(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device);
VEK_STATUS VekModuleScanForVirtualDevices(VEK_DEVICE_LOCATION *Locations, UINT32 *Count);
BOOLEAN VekIsAnvmSupportedByAdapterFamily(VEK_DEVICE_LOCATION *Location);

// ---- A stand-in for placeholder module 9, for test programs only ---------------------------------------------
// Product programs never set it. While it is set, the registry asks these entry points wherever it would
// ask module 9. Contract of every module, stand-in included: an initialiser that fails frees everything it
// allocated before it returns, because the core then frees the adapter without calling the module again.
typedef struct _VEK_MODULE_STAND_IN {
    BOOLEAN (*IsActive)();
    UINT32 (*GetValidityCode)();
    BOOLEAN (*IsSupportedDevice)(VEK_DEVICE_LOCATION *Location);
    BOOLEAN (*IsSupportedDeviceFromVendorInfo)(VEK_ADAPTER_VENDOR_INFO *VendorInfo);
    VEK_STATUS (*InitializeAdapter)(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, VEK_ADAPTER_HANDLE *Handle,
                                    UINT32 InitFlags);
    VEK_STATUS (*GetDeviceBrandingString)(VEK_DEVICE_LOCATION *Location, CHAR *Text, UINT32 *Length);
    VEK_STATUS (*GetDeviceBrandingStringFromVendorInfo)(VEK_ADAPTER_VENDOR_INFO *VendorInfo, CHAR *Text,
                                                        UINT32 *Length);
    VEK_STATUS (*GetMacTypeFromPci)(VEK_DEVICE_LOCATION *Location, VEK_MAC_TYPE *MacType);
    VEK_STATUS (*GetDeviceInformation)(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device);
    VEK_STATUS (*ScanForVirtualDevices)(VEK_DEVICE_LOCATION *Locations, UINT32 *Count);
    BOOLEAN (*IsAnvmSupportedByAdapterFamily)();
} VEK_MODULE_STAND_IN;
extern const VEK_MODULE_STAND_IN *Global_VekModule9StandIn;
