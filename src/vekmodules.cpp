// The module registry: a switch over the module number for every kind of question.
#include "vekmodules.h"

#include "vekcodes.h"

// "VEK" and the module's digit.
const UINT32 Global_DeviceValidityTable[VEK_MODULE_COUNT] = {
    0x56454B30u, 0x56454B31u, 0x56454B32u, 0x56454B33u, 0x56454B34u,
    0x56454B35u, 0x56454B36u, 0x56454B37u, 0x56454B38u, 0x56454B39u,
};

// Read again at each module 9 dispatch, so setting or clearing it affects the next call. Only the
// record pointer is tested, not its members, so each member that may be asked has to be filled in,
// and the record must outlive its use here. To open adapters, its GetValidityCode must return
// module 9's entry, 0x56454B39.
const VEK_MODULE_STAND_IN *Global_VekModule9StandIn = nullptr;

// One case per module; module 9 yields to the stand-in while one is set.
#define VEK_MODULE_SWITCH(module, call9, entry, ...)                                     \
    switch (module) {                                                                      \
        case 0: return entry##0(__VA_ARGS__);                                              \
        case 1: return entry##1(__VA_ARGS__);                                              \
        case 2: return entry##2(__VA_ARGS__);                                              \
        case 3: return entry##3(__VA_ARGS__);                                              \
        case 4: return entry##4(__VA_ARGS__);                                              \
        case 5: return entry##5(__VA_ARGS__);                                              \
        case 6: return entry##6(__VA_ARGS__);                                              \
        case 7: return entry##7(__VA_ARGS__);                                              \
        case 8: return entry##8(__VA_ARGS__);                                              \
        case 9:                                                                            \
            if (Global_VekModule9StandIn != nullptr) return Global_VekModule9StandIn->call9(__VA_ARGS__); \
            return entry##9(__VA_ARGS__);                                                  \
        default: break;                                                                    \
    }
// For names with the digit in the middle: prefix and suffix are pasted around it, so module 3
// gives _VekIsSupportedDeviceModule3FromVendorInfo. As in the macro above, a number over 9 drops
// out of the switch, so each use must be followed by its own default return.
#define VEK_MODULE_SWITCH_FROM_VENDOR_INFO(module, call9, prefix, suffix, ...)              \
    switch (module) {                                                                      \
        case 0: return prefix##0##suffix(__VA_ARGS__);                                     \
        case 1: return prefix##1##suffix(__VA_ARGS__);                                     \
        case 2: return prefix##2##suffix(__VA_ARGS__);                                     \
        case 3: return prefix##3##suffix(__VA_ARGS__);                                     \
        case 4: return prefix##4##suffix(__VA_ARGS__);                                     \
        case 5: return prefix##5##suffix(__VA_ARGS__);                                     \
        case 6: return prefix##6##suffix(__VA_ARGS__);                                     \
        case 7: return prefix##7##suffix(__VA_ARGS__);                                     \
        case 8: return prefix##8##suffix(__VA_ARGS__);                                     \
        case 9:                                                                            \
            if (Global_VekModule9StandIn != nullptr) return Global_VekModule9StandIn->call9(__VA_ARGS__); \
            return prefix##9##suffix(__VA_ARGS__);                                         \
        default: break;                                                                    \
    }

BOOLEAN VekModuleIsSupportedDevice(VEK_DEVICE_LOCATION *Location, UINT32 Module) {
    VEK_MODULE_SWITCH(Module, IsSupportedDevice, VekIsSupportedDeviceModule, Location)
    return FALSE;
}

// Asks in ascending order and stops at the first claim, so the lowest number wins when several
// modules claim a device. *Module is written only on success; callers that pass null just learn
// whether there is one.
BOOLEAN VekDoesAnyModuleSupportDevice(VEK_DEVICE_LOCATION *Location, UINT32 *Module) {
    for (UINT32 module = 0; module < VEK_MODULE_COUNT; ++module) {
        if (VekModuleIsSupportedDevice(Location, module)) {
            if (Module != nullptr) *Module = module;
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN VekModuleIsSupportedDeviceFromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, UINT32 Module) {
    // Checked once here, so no module's vendor-info check receives null; the search below then
    // gets FALSE ten times and fails.
    if (VendorInfo == nullptr) return FALSE;
    VEK_MODULE_SWITCH_FROM_VENDOR_INFO(Module, IsSupportedDeviceFromVendorInfo, _VekIsSupportedDeviceModule,
                                       FromVendorInfo, VendorInfo)
    return FALSE;
}

BOOLEAN VekDoesAnyModuleSupportDeviceFromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, UINT32 *Module) {
    for (UINT32 module = 0; module < VEK_MODULE_COUNT; ++module) {
        if (VekModuleIsSupportedDeviceFromVendorInfo(VendorInfo, module)) {
            if (Module != nullptr) *Module = module;
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN VekModuleIsActive(UINT32 Module) {
    VEK_MODULE_SWITCH(Module, IsActive, VekIsActiveModule)
    return FALSE;
}

// An unknown number gives 0, which equals no table entry, so it can't pass for a valid module.
UINT32 VekModuleGetValidityCode(UINT32 Module) {
    VEK_MODULE_SWITCH(Module, GetValidityCode, VekGetValidityCodeModule)
    return 0;
}

// Unlike VekDoesAnyModuleSupportDevice, this goes on past a module that claims the device but has
// the wrong value. If modules 2 and 7 both claim it and only 7 returns its entry 0x56454B37, the
// result is TRUE.
BOOLEAN VekIsAdaptersModuleValid(VEK_DEVICE_LOCATION *Location) {
    for (UINT32 module = 0; module < VEK_MODULE_COUNT; ++module) {
        if (VekModuleIsSupportedDevice(Location, module) &&
            VekModuleGetValidityCode(module) == Global_DeviceValidityTable[module]) {
            return TRUE;
        }
    }
    return FALSE;
}

// Opens through the module the caller names, without asking whether that module claims the device;
// the initialiser's own status is returned as it is.
VEK_STATUS VekModuleInitializeAdapter(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Info, VEK_ADAPTER_HANDLE *Handle,
                                      UINT32 InitFlags, UINT32 Module) {
    // Must come before the table lookup: number 10 would index past the last of the ten entries.
    if (Module >= VEK_MODULE_COUNT) return VEK_WRONG_MODULE_FOR_DEVICE;
    if (VekModuleGetValidityCode(Module) != Global_DeviceValidityTable[Module]) {
        return VEK_MODULE_HAS_NO_VALIDITY_SIGNATURE;
    }
    VEK_MODULE_SWITCH(Module, InitializeAdapter, VekInitializeAdapterModule, Location, Info, Handle, InitFlags)
    return VEK_WRONG_MODULE_FOR_DEVICE;
}

VEK_STATUS VekModuleGetDeviceBrandingString(VEK_DEVICE_LOCATION *Location, CHAR *Text, UINT32 *Length,
                                            UINT32 Module) {
    VEK_MODULE_SWITCH(Module, GetDeviceBrandingString, VekGetDeviceBrandingStringModule, Location, Text, Length)
    return VEK_WRONG_MODULE_FOR_DEVICE;
}

VEK_STATUS VekModuleGetDeviceBrandingStringFromVendorInfo(VEK_ADAPTER_VENDOR_INFO *VendorInfo, CHAR *Text,
                                                          UINT32 *Length, UINT32 Module) {
    VEK_MODULE_SWITCH_FROM_VENDOR_INFO(Module, GetDeviceBrandingStringFromVendorInfo,
                                       _VekGetDeviceBrandingStringModule, FromVendorInfo, VendorInfo, Text, Length)
    return VEK_WRONG_MODULE_FOR_DEVICE;
}

namespace {
VEK_STATUS MacTypeFromPci(VEK_DEVICE_LOCATION *Location, VEK_MAC_TYPE *MacType, UINT32 Module) {
    VEK_MODULE_SWITCH(Module, GetMacTypeFromPci, _VekGetMacTypeFromPciModule, Location, MacType)
    return VEK_WRONG_MODULE_FOR_DEVICE;
}

VEK_STATUS DeviceInformation(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device, UINT32 Module) {
    VEK_MODULE_SWITCH(Module, GetDeviceInformation, VekModuleGetDeviceInformationModule, Location, Device)
    return VEK_WRONG_MODULE_FOR_DEVICE;
}

// A number without a module counts as success here, as it has nothing to add to the list, where
// the helpers above return an error.
VEK_STATUS ScanForVirtualDevices(VEK_DEVICE_LOCATION *Locations, UINT32 *Count, UINT32 Module) {
    VEK_MODULE_SWITCH(Module, ScanForVirtualDevices, VekModuleScanForVirtualDevicesModule, Locations, Count)
    return VEK_SUCCESS;
}

// Spelled out because only modules 3 and 5 take the location, so the macro's single argument list
// can't serve every case.
BOOLEAN AnvmSupported(VEK_DEVICE_LOCATION *Location, UINT32 Module) {
    switch (Module) {
        case 0: return VekIsAnvmSupportedByAdapterFamilyModule0();
        case 1: return VekIsAnvmSupportedByAdapterFamilyModule1();
        case 2: return VekIsAnvmSupportedByAdapterFamilyModule2();
        case 3: return VekIsAnvmSupportedByAdapterFamilyModule3(Location);
        case 4: return VekIsAnvmSupportedByAdapterFamilyModule4();
        case 5: return VekIsAnvmSupportedByAdapterFamilyModule5(Location);
        case 6: return VekIsAnvmSupportedByAdapterFamilyModule6();
        case 7: return VekIsAnvmSupportedByAdapterFamilyModule7();
        case 8: return VekIsAnvmSupportedByAdapterFamilyModule8();
        case 9:
            if (Global_VekModule9StandIn != nullptr) return Global_VekModule9StandIn->IsAnvmSupportedByAdapterFamily();
            return VekIsAnvmSupportedByAdapterFamilyModule9();
        default: return FALSE;
    }
}
}  // namespace

VEK_MAC_TYPE VekModuleGetMacTypeFromPci(VEK_DEVICE_LOCATION *Location) {
    UINT32 module = 0;
    if (!VekDoesAnyModuleSupportDevice(Location, &module)) return 0;
    VEK_MAC_TYPE mac_type = 0;
    // Drops whatever a failing module wrote to mac_type, so callers see 0 both when no module
    // claims the device and when the query fails.
    if (MacTypeFromPci(Location, &mac_type, module) != VEK_SUCCESS) return 0;
    return mac_type;
}

VEK_STATUS VekModuleGetDeviceInformation(VEK_DEVICE_LOCATION Location, VEK_DEVICE *Device) {
    UINT32 module = 0;
    // Location is this function's own copy, so the search gets its address without exposing the
    // caller's record.
    if (!VekDoesAnyModuleSupportDevice(&Location, &module)) return VEK_WRONG_MODULE_FOR_DEVICE;
    return DeviceInformation(Location, Device, module);
}

VEK_STATUS VekModuleScanForVirtualDevices(VEK_DEVICE_LOCATION *Locations, UINT32 *Count) {
    // No support check comes first, since the scan isn't about one given device. Every module gets
    // the same list and count, so results can add up only through *Count; a failing module's
    // status is dropped and the remaining ones still run.
    for (UINT32 module = 0; module < VEK_MODULE_COUNT; ++module) ScanForVirtualDevices(Locations, Count, module);
    return VEK_SUCCESS;
}

BOOLEAN VekIsAnvmSupportedByAdapterFamily(VEK_DEVICE_LOCATION *Location) {
    if (Location == nullptr) return FALSE;
    // An order of its own, not the ascending one: a device claimed by both 2 and 3 is answered by
    // 3 here but by 2 in VekDoesAnyModuleSupportDevice. Each number must appear once; leaving one
    // out would fill the last place with 0 and ask module 0 twice.
    static constexpr UINT32 kOrder[VEK_MODULE_COUNT] = {5, 3, 2, 1, 4, 0, 6, 7, 8, 9};
    for (UINT32 module : kOrder) {
        // The first claiming module's answer is final, even when it is FALSE; later modules aren't
        // asked.
        if (VekModuleIsSupportedDevice(Location, module)) return AnvmSupported(Location, module);
    }
    return FALSE;
}
