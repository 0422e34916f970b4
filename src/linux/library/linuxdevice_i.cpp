// Binding adapters to the operating system: who owns the device (kernel driver in-use mark, PCI driver,
// network interface), taking it from the operating system's network driver and giving it back, the
// device's memory resources and the kernel-mode context of an adapter.
#include "linuxdevice_i.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <vector>

#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekfirmware.h"
#include "vekioctl.h"
#include "vekmemory.h"
#include "vekos.h"
#include "veksys.h"

// Ties an adapter to its PCI device and undoes that on release. Initialization attaches a device
// context, marks the adapter in use, takes the device from its network driver when asked and fills
// in the memory resources. Global_XjDriverLessMode picks the route: ioctls to the kernel driver,
// or sysfs and a datagram socket. The context's InUse and Unbound flags record what was taken, and
// release acts on them. An initialization that fails after attaching the context leaves it on the
// adapter, and _VekReleaseAdapterOs is what frees it.
static_assert(sizeof(ifreq::ifr_name) == 16);

namespace {

constexpr const char *kPciDevices = "/sys/bus/pci/devices";
constexpr const char *kPciDrivers = "/sys/bus/pci/drivers";
constexpr const char *kClassNet = "/sys/class/net";
constexpr const char *kIfconfig = "/sbin/ifconfig";
// Room for text such as "0000:3b:00.1", which is 12 characters and a NUL.
constexpr size_t kBusDeviceFunctionSize = 16;
// The longest driver name _VekFindLinuxDriver copies. With its NUL that is 259 bytes, which the
// context's DriverName must be able to hold.
constexpr size_t kMaxDriverName = 258;

// Interface names are at most 15 characters and a NUL.
void CopyInterfaceName(CHAR *Destination, const char *Source) {
    const size_t length = strnlen(Source, IFNAMSIZ - 1);
    std::memcpy(Destination, Source, length);
    Destination[length] = 0;
}

int OpenDatagramSocket() { return veksys::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// Writes `Text` into an existing sysfs attribute (never created, never truncated); TRUE when all of it went in.
bool WriteSysfsAttribute(const std::string &Path, const char *Text) {
    const int fd = veksys::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t length = std::strlen(Text);
    // The value goes in with one write, since a sysfs attribute handles each write as a complete
    // value. A short count is therefore a failure and is not continued.
    const ssize_t written = veksys::write(fd, Text, length);
    veksys::close(fd);
    return written == static_cast<ssize_t>(length);
}

// Serves as an existence test for the unbind wait. O_DIRECTORY makes a plain file fail, and an
// open that fails for another reason also reads as absent.
bool DirectoryOpens(const char *Path) {
    const int fd = veksys::open(Path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    veksys::close(fd);
    return true;
}

// Reads or changes interface flags with SIOCGIFFLAGS / SIOCSIFFLAGS on `Socket`.
int InterfaceFlagsIoctl(int Socket, unsigned long Request, const CHAR *Interface, short *Flags) {
    struct ifreq request {};
    CopyInterfaceName(request.ifr_name, Interface);
    request.ifr_flags = *Flags;
    const int result = veksys::ioctl(Socket, Request, &request);
    *Flags = request.ifr_flags;
    return result;
}

// Runs ifconfig for the interface with "up" or "down", the name as one argument and no shell.
int RunIfconfig(const CHAR *Interface, const char *Direction) {
    CHAR name[IFNAMSIZ];
    CopyInterfaceName(name, Interface);
    const char *const argv[] = {"ifconfig", name, Direction, nullptr};
    return veksys::run_program(kIfconfig, argv);
}

// Changes the up flag by reading the interface flags, altering them and writing them back. If the
// flags cannot be read, ifconfig is run instead, and its result decides the status.
VEK_STATUS SetInterfaceUp(const CHAR *Interface, bool Up) {
    const int sock = OpenDatagramSocket();
    if (sock < 0) return VEK_SUCCESS;
    short flags = 0;
    // SIOCSIFFLAGS replaces the whole set, so the current flags are fetched first. Writing IFF_UP
    // alone would drop others, such as promiscuous mode.
    int result = InterfaceFlagsIoctl(sock, SIOCGIFFLAGS, Interface, &flags);
    if (result < 0) {
        VekMaskedDebugPrint(0x4000, Up ? "_VekUplinuxdriver the status query ioctl failed, up using system commnad\n"
                                       : "_VekDownlinuxdriver the status query ioctl failed, down using system commnad\n");
        result = RunIfconfig(Interface, Up ? "up" : "down");
    } else {
        if (Up) {
            flags = static_cast<short>(flags | IFF_UP | IFF_RUNNING);
        } else {
            // Only the up bit is cleared: 0x1043 becomes 0x1042, and the other bits are sent back
            // as they were read.
            flags = static_cast<short>(flags & ~IFF_UP);
        }
        result = InterfaceFlagsIoctl(sock, SIOCSIFFLAGS, Interface, &flags);
    }
    veksys::close(sock);
    return result < 0 ? VEK_IOCTL_FAILED : VEK_SUCCESS;
}

bool IsVirtualFunction(const VEK_DEVICE_LOCATION *Location) { return Location->Vf.IsVirtualDevice == 1; }

// Matches bus, device, function and segment (byte 2 is not compared).
bool SameSlot(const VEK_DEVICE_LOCATION &First, const VEK_DEVICE_LOCATION &Second) {
    // The mask drops bits 16 to 23 from both sides, so 0x00AA0300 and 0x00000300 count as the same
    // slot.
    return (First.Pci.AsUint32 & 0xFF00FFFFu) == (Second.Pci.AsUint32 & 0xFF00FFFFu);
}

}  // namespace

// Produces the form sysfs uses for PCI devices: segment 0, bus 0x3b, device 0, function 1 gives
// "0000:3b:00.1". The text is compared with directory entries and written to bind and unbind, so
// the padding and the lower-case digits matter.
void _VekLocationToBusDeviceFunction(const VEK_DEVICE_LOCATION *Location, CHAR *Text, size_t Size) {
    std::snprintf(Text, Size, "%04x:%02x:%02x.%01x", _VekLocationSegment(*Location), _VekLocationBus(*Location),
                  _VekLocationDevice(*Location), _VekLocationFunction(*Location));
}

// ---- In-use marks and device resources ---------------------------------------------------------------

UINT8 _VekIsAdapterInUse(const VEK_DEVICE_LOCATION *Location) {
    // The block starts zeroed, so the answer is 0 unless the driver writes a result into it.
    VEK_DRIVER_IN_USE_BLOCK block{};
    if (Location != nullptr) block.Location = *Location;
    _VekSendIoctl(VEK_IOCTL_DRIVER, VEK_DRIVER_IS_ADAPTER_IN_USE, block);
    return block.Result;
}

UINT8 _VekMarkAdapterInUse(VEK_OS_ADAPTER *Adapter, const VEK_DEVICE_LOCATION *Location, BOOLEAN Mark) {
    // The local mark is set before the driver has answered. A caller that is refused must clear
    // InUse itself, as _VekInitializeAdapterOs does; otherwise release would clear a mark held by
    // someone else.
    if (Adapter != nullptr && Adapter->OsDeviceDetails != nullptr) Adapter->OsDeviceDetails->InUse = Mark;
    VEK_DRIVER_IN_USE_BLOCK block{};
    if (Location != nullptr) block.Location = *Location;
    block.NewMark = Mark;
    _VekSendIoctl(VEK_IOCTL_DRIVER, VEK_DRIVER_MARK_ADAPTER_IN_USE, block);
    return block.Result;
}

// Shared by the request and fill calls, which differ only in FunctionId. It sends the location,
// copies the returned memory regions into Device and keeps the kernel's device handle in
// DeviceContext.
VEK_STATUS _VekDeviceResourceIoctl(UINT64 FunctionId, VEK_OS_DEVICE_CONTEXT *DeviceContext,
                                   const VEK_DEVICE_LOCATION *Location, VEK_DEVICE *Device) {
    if (Device == nullptr) {
        VekMaskedDebugPrint(0x800200, "ERROR: Device is NULL\n");
        return VEK_INVALID_PARAMETER;
    }
    if (DeviceContext == nullptr) {
        VekMaskedDebugPrint(0x800200, "ERROR: DeviceContext is NULL\n");
        return VEK_INVALID_PARAMETER;
    }
    VEK_DRIVER_RESOURCE_BLOCK block{};
    // Preset to a failure value, so that success has to be written by the driver.
    block.Status = 1;
    if (Location != nullptr) block.Location = *Location;
    // A request that never reached the driver would leave the preset status standing for its answer.
    if (!_VekSendIoctl(VEK_IOCTL_DRIVER, FunctionId, block)) return VEK_IOCTL_FAILED;

    for (const VEK_DRIVER_RESOURCE_ENTRY &entry : block.Resource) {
        const UINT64 address = entry.Address;
        VekMaskedDebugPrint(0x200, "The Ioresource returned %08x'%08x, of type %d\n", static_cast<UINT32>(address >> 32),
                            static_cast<UINT32>(address), static_cast<int>(entry.Type));
    }
    VekMaskedDebugPrint(0x200, "The Status from the ioctl returned  %d\n", static_cast<int>(block.Status));
    // A nonzero driver status is passed on as it is, before Device or DeviceContext has been
    // touched.
    if (block.Status != 0) return block.Status;

    // Entries with address 0 are left out and the rest move up: addresses A, 0, B become
    // IoResource[0] = A and IoResource[1] = B, with a count of 2. Slots beyond the count keep
    // their previous content, so readers must go by ResourceCount.
    UINT32 count = 0;
    for (const VEK_DRIVER_RESOURCE_ENTRY &entry : block.Resource) {
        if (entry.Address == 0) continue;
        Device->IoResource[count].Type = static_cast<VEK_IO_RESOURCE_TYPE>(entry.Type);
        Device->IoResource[count].MemoryAddress = entry.Address;
        ++count;
    }
    // A different count is logged and not treated as an error; the number of regions the driver
    // returned replaces the earlier one.
    if (count != Device->ResourceCount) {
        VekMaskedDebugPrint(0x800000, "The PCi BAR resource count and the system resource count do not match\n");
        Device->ResourceCount = count;
    }
    // By this point Device already holds the new regions, so this failure does not mean that
    // Device is unchanged.
    if (block.KernelDeviceHandle == 0) {
        VekMaskedDebugPrint(0x800000, "Did not received pDev pointer to device in kernel.\n");
        return VEK_PCI_CONFIG_IS_NOT_AVAILABLE;
    }
    // Kept for later calls: releasing the regions and allocating or freeing non-paged memory both
    // pass this handle.
    DeviceContext->KernelDeviceHandle = block.KernelDeviceHandle;
    return VEK_SUCCESS;
}

// Used by initialization when no network interface is found for the device and this process does
// not already hold its regions. _VekReleaseDeviceResourceIoctl is the counterpart at release.
VEK_STATUS _VekRequestDeviceResourceIoctl(VEK_OS_DEVICE_CONTEXT *DeviceContext, const VEK_DEVICE_LOCATION *Location,
                                          VEK_DEVICE *Device) {
    VekMaskedDebugPrint(0x200, "Request pci memory regions.\n");
    return _VekDeviceResourceIoctl(VEK_DRIVER_REQUEST_DEVICE_RESOURCE, DeviceContext, Location, Device);
}

// Used where the regions are already held, by a network driver or by another adapter of this
// process. Release does not send a release request in those cases.
VEK_STATUS _VekFillDeviceResourceIoctl(VEK_OS_DEVICE_CONTEXT *DeviceContext, const VEK_DEVICE_LOCATION *Location,
                                       VEK_DEVICE *Device) {
    VekMaskedDebugPrint(0x200, "Get pci memory regions.\n");
    return _VekDeviceResourceIoctl(VEK_DRIVER_FILL_DEVICE_RESOURCE, DeviceContext, Location, Device);
}

VEK_STATUS _VekReleaseDeviceResourceIoctl(const VEK_OS_DEVICE_CONTEXT *DeviceContext,
                                          const VEK_DEVICE_LOCATION *Location) {
    VEK_DRIVER_RESOURCE_BLOCK block{};
    block.Status = 1;
    if (Location != nullptr) block.Location = *Location;
    // The handle stored by the request call goes back to the driver with the location; without a
    // context it stays 0.
    if (DeviceContext != nullptr) block.KernelDeviceHandle = DeviceContext->KernelDeviceHandle;
    if (!_VekSendIoctl(VEK_IOCTL_DRIVER, VEK_DRIVER_RELEASE_DEVICE_RESOURCE, block)) return VEK_IOCTL_FAILED;
    return block.Status;
}

// ---- Network interfaces ------------------------------------------------------------------------------

UINT64 _VekLinuxAsciiToHex(const CHAR *Text) {
    if (Text == nullptr) return 0;
    UINT64 value = 0;
    // Stops after 16 digits, as 16 digits of 4 bits fill the 64-bit result.
    for (size_t i = 0; i < 16 && Text[i] != 0; ++i) {
        const CHAR c = Text[i];
        // A character that is not a hexadecimal digit counts as 0 and does not end the number, so
        // "1g" gives 0x10. Callers must cut out the separators first.
        UINT64 digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<UINT64>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<UINT64>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<UINT64>(c - 'A' + 10);
        }
        // Each step shifts the value by one digit: "3b" gives 3 * 16 + 11 = 59.
        value = value * 16 + digit;
    }
    return value;
}

// Asks the interface's driver for its bus info through ethtool and parses that text into a PCI
// location. Socket must be an open socket, which stays open for the caller. Out is written only on
// success.
VEK_STATUS _VekGetDeviceFromName(const CHAR *Interface, int Socket, VEK_DEVICE_LOCATION *Out) {
    if (Interface == nullptr || Out == nullptr) return VEK_INVALID_PARAMETER;
    struct ethtool_drvinfo info {};
    info.cmd = ETHTOOL_GDRVINFO;
    struct ifreq request {};
    CopyInterfaceName(request.ifr_name, Interface);
    request.ifr_data = reinterpret_cast<char *>(&info);
    if (veksys::ioctl(Socket, SIOCETHTOOL, &request) < 0) {
        VekMaskedDebugPrint(0x4000, "Interface info ioctl failed for %s\n", Interface);
        return VEK_INVALID_PCI_SLOT;
    }
    // One byte longer than the field, so the text ends in a NUL even if the driver filled the
    // field completely.
    char bus_info[sizeof info.bus_info + 1] = {};
    std::memcpy(bus_info, info.bus_info, sizeof info.bus_info);
    VekMaskedDebugPrint(0x400, "BDF string %s\n", bus_info);

    // [segment:]bus:device.function, all hexadecimal. A text without the bus and device separators (an
    // interface that is not a PCI function) names no location.
    std::string text = bus_info;
    UINT32 segment = 0;
    // A segment is recognized by a colon right after four characters. "0000:3b:00.1" gives segment
    // 0 and leaves "3b:00.1"; a text that starts as "3b:00.1" has '0' at that place and keeps
    // segment 0.
    if (text.size() > 4 && text[4] == ':') {
        segment = static_cast<UINT32>(_VekLinuxAsciiToHex(text.substr(0, 4).c_str()));
        text = text.substr(5);
    }
    const size_t colon = text.find(':');
    // The dot is searched for after the colon, so the device length dot - colon - 1 cannot wrap.
    // In "3b:00.1" the colon is at 2 and the dot at 5, which gives the two characters "00".
    const size_t dot = colon == std::string::npos ? std::string::npos : text.find('.', colon + 1);
    if (colon == std::string::npos || dot == std::string::npos) return VEK_INVALID_PCI_SLOT;
    const UINT32 bus = static_cast<UINT32>(_VekLinuxAsciiToHex(text.substr(0, colon).c_str()));
    const UINT32 device = static_cast<UINT32>(_VekLinuxAsciiToHex(text.substr(colon + 1, dot - colon - 1).c_str()));
    const UINT32 function = static_cast<UINT32>(_VekLinuxAsciiToHex(text.substr(dot + 1).c_str()));
    *Out = _VekMakePciLocation(segment, bus, device, function);
    return VEK_SUCCESS;
}

// Tests one candidate interface against the location. Name is written only on a match, so a scan
// can reuse the same buffer for one candidate after another.
VEK_STATUS _VekCompareDevicesAndGetName(const VEK_DEVICE_LOCATION *Location, const CHAR *Candidate, int Socket,
                                        CHAR *Name) {
    if (Location == nullptr || Candidate == nullptr) return VEK_BASE_DRIVER_NOT_FOUND;
    VEK_DEVICE_LOCATION found{};
    if (_VekGetDeviceFromName(Candidate, Socket, &found) != VEK_SUCCESS || Name == nullptr ||
        !SameSlot(found, *Location))
        return VEK_BASE_DRIVER_NOT_FOUND;
    CopyInterfaceName(Name, Candidate);
    return VEK_SUCCESS;
}

VEK_STATUS _VekScanDevicesForMatchingLocation(const VEK_DEVICE_LOCATION *Location, CHAR Name[16]) {
    if (Location == nullptr || Name == nullptr) return VEK_BASE_DRIVER_NOT_FOUND;
    // Emptied first, so the caller finds an empty string and not old text when no interface
    // matches.
    Name[0] = 0;
    CHAR bdf[kBusDeviceFunctionSize];
    _VekLocationToBusDeviceFunction(Location, bdf, sizeof bdf);
    char path[256];
    std::snprintf(path, sizeof path, "%s/%s/net", kPciDevices, bdf);

    std::vector<std::string> entries;
    // If the device's net directory can be listed, it settles the answer, even when it holds no
    // interface. The slower scan below runs only when the listing fails, for instance because no
    // network driver is bound and the directory does not exist.
    if (veksys::list_directory(path, entries) == 0) {
        bool found = false;
        for (const std::string &entry : entries) {
            if (entry.empty() || entry[0] == '.') continue;
            // Each entry overwrites the one before, so with several interfaces on one device the
            // last one listed is returned.
            CopyInterfaceName(Name, entry.c_str());
            if (found) {
                VekMaskedDebugPrint(0x4000, "There was more than one name for interface %s. Current name %s\n", bdf,
                                    Name);
            }
            found = true;
        }
        return found ? VEK_SUCCESS : VEK_BASE_DRIVER_NOT_FOUND;
    }

    // The fallback goes the other way round: it asks each known interface for its PCI location and
    // compares. One socket serves all the queries.
    const int sock = OpenDatagramSocket();
    if (sock < 0) return VEK_BASE_DRIVER_NOT_FOUND;
    VEK_STATUS status = VEK_BASE_DRIVER_NOT_FOUND;
    std::vector<std::string> interfaces;
    if (veksys::list_directory(kClassNet, interfaces) == 0) {
        for (const std::string &entry : interfaces) {
            if (entry.empty() || entry[0] == '.') continue;
            if (_VekCompareDevicesAndGetName(Location, entry.c_str(), sock, Name) == VEK_SUCCESS) {
                status = VEK_SUCCESS;
                break;
            }
        }
    } else {
        // Without a listing of the interface class, the names eth0 to eth127 are tried. Interfaces
        // with other names are not found this way.
        for (int i = 0; i < 128; ++i) {
            char candidate[IFNAMSIZ];
            std::snprintf(candidate, sizeof candidate, "eth%d", i);
            if (_VekCompareDevicesAndGetName(Location, candidate, sock, Name) == VEK_SUCCESS) {
                status = VEK_SUCCESS;
                break;
            }
        }
    }
    veksys::close(sock);
    return status;
}

VEK_STATUS VekGetDeviceConnectionName(const VEK_DEVICE_LOCATION *Location, CHAR *Name, UINT32 *Length) {
    if (Location == nullptr || Name == nullptr || Length == nullptr || *Length == 0) return VEK_INVALID_PARAMETER;
    CHAR found[IFNAMSIZ];
    const VEK_STATUS status = _VekScanDevicesForMatchingLocation(Location, found);
    if (status != VEK_SUCCESS) return status;
    // The size includes the NUL, so "eth0" needs 5. When the buffer is too small, that number is
    // returned in Length and the caller can retry; on success Length is left as it was.
    const UINT32 needed = static_cast<UINT32>(std::strlen(found) + 1);
    if (*Length < needed) {
        *Length = needed;
        return VEK_NOT_ENOUGH_SPACE;
    }
    std::memcpy(Name, found, needed);
    VekMaskedDebugPrint(0x4000, "ConnectionName: %s\n", Name);
    return VEK_SUCCESS;
}

BOOLEAN _VekIsLinuxDriverUp(const CHAR *Interface) {
    if (Interface == nullptr) return FALSE;
    const int sock = OpenDatagramSocket();
    if (sock < 0) return FALSE;
    short flags = 0;
    const int result = InterfaceFlagsIoctl(sock, SIOCGIFFLAGS, Interface, &flags);
    veksys::close(sock);
    if (result < 0) {
        VekMaskedDebugPrint(0x4000,
                            "_VekIsLinuxDriverUp the status query ioctl failed, the driver is present assume its up\n");
        // When the state cannot be read, the interface counts as up, so _VekUnloadDeviceDriverOs
        // still tries to take it down.
        return TRUE;
    }
    if ((flags & IFF_UP) != 0) {
        VekMaskedDebugPrint(0x4000, "_VekIsLinuxDriverUp returning Drive is up\n");
        return TRUE;
    }
    VekMaskedDebugPrint(0x4000, "_VekIsLinuxDriverUp returning Drive is down\n");
    return FALSE;
}

VEK_STATUS _VekUpLinuxDriver(const CHAR *Interface) {
    if (Interface == nullptr) return VEK_INVALID_PARAMETER;
    return SetInterfaceUp(Interface, true);
}

VEK_STATUS _VekDownLinuxDriver(const CHAR *Interface) {
    if (Interface == nullptr) return VEK_INVALID_PARAMETER;
    return SetInterfaceUp(Interface, false);
}

// ---- The PCI driver of a device ----------------------------------------------------------------------

VEK_STATUS _VekFindLinuxDriver(VEK_OS_ADAPTER *Adapter) {
    if (Adapter == nullptr || Adapter->OsDeviceDetails == nullptr) return VEK_INVALID_PARAMETER;
    CHAR bdf[kBusDeviceFunctionSize];
    _VekLocationToBusDeviceFunction(&Adapter->DeviceLocation, bdf, sizeof bdf);
    std::vector<std::string> drivers;
    // Each directory here is a PCI driver and lists the devices bound to it by their location
    // text. The search goes through them until one lists this device, then stores that driver's
    // name for unbinding and binding.
    if (veksys::list_directory(kPciDrivers, drivers) != 0) return VEK_NOT_IMPLEMENTED;
    for (const std::string &driver : drivers) {
        if (driver.empty() || driver[0] == '.') continue;
        // Regular files (bind and unbind of the bus itself, ...) cannot be listed and are passed over.
        std::vector<std::string> entries;
        if (veksys::list_directory((std::string(kPciDrivers) + "/" + driver).c_str(), entries) != 0) continue;
        for (const std::string &entry : entries) {
            // A name too long for the context is passed over and not cut, since a shortened name
            // would lead to the wrong sysfs path.
            if (entry != bdf || driver.size() > kMaxDriverName) continue;
            std::memcpy(Adapter->OsDeviceDetails->DriverName, driver.c_str(), driver.size() + 1);
            return VEK_SUCCESS;
        }
    }
    return VEK_NOT_IMPLEMENTED;
}

// Detaches the device by writing its location to the driver's unbind attribute, then waits until
// sysfs no longer shows it there. _VekFindLinuxDriver must have stored the driver name first; an
// empty name is a failure.
VEK_STATUS _VekUnbindLinuxDriver(VEK_OS_ADAPTER *Adapter) {
    if (Adapter == nullptr || Adapter->OsDeviceDetails == nullptr) return VEK_INVALID_PARAMETER;
    VEK_OS_DEVICE_CONTEXT *context = Adapter->OsDeviceDetails;
    if (context->DriverName[0] == 0) return VEK_NOT_IMPLEMENTED;
    // Cleared before the attempt, so that a write that fails does not leave release a device to
    // bind again.
    context->Unbound = FALSE;
    CHAR bdf[kBusDeviceFunctionSize];
    _VekLocationToBusDeviceFunction(&Adapter->DeviceLocation, bdf, sizeof bdf);
    const std::string driver = context->DriverName;

    bool success = WriteSysfsAttribute(std::string(kPciDrivers) + "/" + driver + "/unbind", bdf);
    if (success) {
        context->Unbound = TRUE;
        // The device leaves the driver's directory once the driver has let it go; a driver that holds on to it
        // past the time-out counts as a failed unbind (the flag stays set, so release binds it again).
        const std::string bound = "/sys/module/" + driver + "/drivers/pci:" + driver + "/" + bdf;
        UINT32 waited = 0;
        // Polls until the device's entry is gone. The time counted is the sum of the sleeps
        // requested, so the real wait can run somewhat past the limit.
        while (DirectoryOpens(bound.c_str())) {
            if (waited >= VEK_UNBIND_TIMEOUT_MILLISECONDS) {
                VekMaskedDebugPrint(0x4000, "_VekUnbindLinuxDriver: Device %s still bound after %u ms\n", bdf, waited);
                success = false;
                break;
            }
            VekDelayMilliseconds(VEK_UNBIND_POLL_MILLISECONDS);
            waited += VEK_UNBIND_POLL_MILLISECONDS;
        }
    }
    // This pause also follows a failed unbind.
    VekDelayMilliseconds(100);
    VekMaskedDebugPrint(0x4000, "%s Device %s unbind - %s\n", "_VekUnbindLinuxDriver", bdf, success ? "success" : "failed");
    return success ? VEK_SUCCESS : VEK_NOT_IMPLEMENTED;
}

VEK_STATUS _VekBindLinuxDriver(VEK_OS_ADAPTER *Adapter) {
    if (Adapter == nullptr || Adapter->OsDeviceDetails == nullptr) return VEK_INVALID_PARAMETER;
    VEK_OS_DEVICE_CONTEXT *context = Adapter->OsDeviceDetails;
    CHAR bdf[kBusDeviceFunctionSize];
    _VekLocationToBusDeviceFunction(&Adapter->DeviceLocation, bdf, sizeof bdf);
    // The bind is written only if a driver name is known and this adapter did the unbinding. When
    // the write fails, Unbound stays set, which _VekReloadDeviceDriverOs needs in order to run as
    // the fallback.
    if (context->DriverName[0] != 0 && context->Unbound &&
        WriteSysfsAttribute(std::string(kPciDrivers) + "/" + context->DriverName + "/bind", bdf)) {
        context->Unbound = FALSE;
        VekMaskedDebugPrint(0x4000, "%s Device %s unbind - %s\n", "_VekBindLinuxDriver", bdf, "success");
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(0x4000, "%s Device %s unbind - %s\n", "_VekBindLinuxDriver", bdf, "failed");
    return VEK_NOT_IMPLEMENTED;
}

// The gentler way to take the device, used when no PCI driver was found for it: the network
// interface is brought down and its driver stays bound. No interface at all counts as success.
VEK_STATUS _VekUnloadDeviceDriverOs(VEK_OS_ADAPTER *Adapter) {
    if (Adapter == nullptr || Adapter->OsDeviceDetails == nullptr) return VEK_INVALID_PARAMETER;
    VEK_OS_DEVICE_CONTEXT *context = Adapter->OsDeviceDetails;
    context->Unbound = FALSE;
    CHAR name[IFNAMSIZ];
    if (_VekScanDevicesForMatchingLocation(&Adapter->DeviceLocation, name) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x4000, "No Device Driver loaded for this device\n");
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(0x4000, "Matching name found %s\n", name);
    // An interface that was already down leaves Unbound FALSE, so release will not bring up
    // something this adapter did not take down.
    if (!_VekIsLinuxDriverUp(name)) return VEK_SUCCESS;
    const VEK_STATUS status = _VekDownLinuxDriver(name);
    // Set even when bringing the interface down failed, so that release tries to bring it up
    // again.
    context->Unbound = TRUE;
    return status;
}

// Runs only if the interface was taken down or an unbind was not reversed. The interface must
// still be found for the location; otherwise Unbound stays set and the scan's status is returned.
VEK_STATUS _VekReloadDeviceDriverOs(VEK_OS_ADAPTER *Adapter) {
    if (Adapter == nullptr || Adapter->OsDeviceDetails == nullptr || !Adapter->OsDeviceDetails->Unbound)
        return VEK_INVALID_PARAMETER;
    CHAR name[IFNAMSIZ];
    const VEK_STATUS status = _VekScanDevicesForMatchingLocation(&Adapter->DeviceLocation, name);
    if (status != VEK_SUCCESS) return status;
    // The interface goes up, down and up again, and the last step has to be an up. The individual
    // results are ignored, so success here means that the interface was found, not that it is up.
    _VekUpLinuxDriver(name);
    _VekDownLinuxDriver(name);
    _VekUpLinuxDriver(name);
    Adapter->OsDeviceDetails->Unbound = FALSE;
    return VEK_SUCCESS;
}

// ---- Opening and releasing -----------------------------------------------------------------------------

VEK_STATUS _VekInitializeAdapterOs(const VEK_DEVICE_LOCATION *Location, VEK_DEVICE *Device, VEK_OS_ADAPTER *Adapter,
                                   UINT32 InitFlags) {
    VekMaskedDebugPrint(0x10200, "Entering Linux _VekInitializeAdapterOs\n");
    if (Location == nullptr || Device == nullptr || Adapter == nullptr) return VEK_INVALID_PARAMETER;
    const bool forced = (InitFlags & VEK_INIT_FORCED_BASE_DRIVER) != 0;
    // Either flag means exclusive use of the device, which calls for the in-use mark. Without them
    // the adapter is opened alongside whoever else uses it.
    const bool taking = (InitFlags & (VEK_INIT_TX_RX | VEK_INIT_UNLOAD_BASE_DRIVER)) != 0;

    if (forced) {
        if (taking) {
            VekMaskedDebugPrint(0x200, "_VekInitializeAdapterOs: Can't initialize Rx/Tx or unload Base Driver in "
                                       "forced Base Driver mode.\n");
            return VEK_INITIALIZATION_FAILED;
        }
        // The flag is global and nothing in this function clears it, so adapters opened later in
        // the process take the driverless route too, even without the forced flag.
        Global_XjDriverLessMode = TRUE;
    }
    // An early way out before anything is allocated. It reserves nothing, so the device may still
    // be taken in between; the mark requested further down is what decides.
    if (!forced && taking && !Global_XjDriverLessMode && _VekIsAdapterInUse(Location)) {
        VekMaskedDebugPrint(0x200, "_VekInitializeAdapterOs: Adapter is already in use\n");
        return VEK_ADAPTER_IS_ALREADY_IN_USE;
    }

    auto *context = static_cast<VEK_OS_DEVICE_CONTEXT *>(
        _VekAllocateMemory(sizeof(VEK_OS_DEVICE_CONTEXT), __FILE__, __LINE__));
    if (context == nullptr) {
        VekMaskedDebugPrint(0x200, "ERROR: Memory allocation for DeviceContext failed.\n");
        return VEK_INITIALIZATION_FAILED;
    }
    // Attached right after the allocation, so that the failures below can return and leave the
    // clean-up to _VekReleaseAdapterOs.
    Adapter->OsDeviceDetails = context;
    Adapter->BaseDriverFileDescriptor = -1;  // until the base-driver socket is opened below
    // This memory is shared with the kernel driver, so driverless mode leaves the pointer unset.
    // Other methods test it for null for that reason.
    if (!Global_XjDriverLessMode) {
        context->KernelModeContext =
            _VekAllocateMemoryNonPaged(sizeof(VEK_KERNEL_MODE_CONTEXT), 0, nullptr, __FILE__, __LINE__);
        if (context->KernelModeContext == nullptr) {
            VekMaskedDebugPrint(0x200, "ERROR: Memory allocation for KernelModeContext failed.\n");
            return VEK_INITIALIZATION_FAILED;
        }
    }

    if (taking) {
        if (!Global_XjDriverLessMode) {
            const UINT8 granted = _VekMarkAdapterInUse(Adapter, Location, TRUE);
            VekMaskedDebugPrint(0x200, "Adapter Can be used: %s\n", granted ? "TRUE" : "FALSE");
            if (!granted) {
                // The mark belongs to whoever holds it; release must not clear it.
                context->InUse = FALSE;
                return VEK_ADAPTER_IS_ALREADY_IN_USE;
            }
        }
        if ((InitFlags & VEK_INIT_UNLOAD_BASE_DRIVER) != 0) {
            VekMaskedDebugPrint(0x200, "Downing the driver\n");
            // Unbinding is preferred, and bringing the interface down is the fallback when no PCI
            // driver lists the device. Both work from Adapter->DeviceLocation and not from
            // Location, so the caller must have filled that in beforehand.
            const VEK_STATUS status = _VekFindLinuxDriver(Adapter) == VEK_SUCCESS ? _VekUnbindLinuxDriver(Adapter)
                                                                                   : _VekUnloadDeviceDriverOs(Adapter);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(0x200, "_VekInitializeAdapterOs: Cannot unload driver\n");
                // The in-use mark and the context remain in place on this return, for release to
                // undo.
                return status;
            }
        }
    }

    if (Global_XjDriverLessMode) {
        Adapter->BaseDriverFileDescriptor = OpenDatagramSocket();
        if (Adapter->BaseDriverFileDescriptor < 0) {
            VekMaskedDebugPrint(0x200, "_VekInitializeAdapterOs: Cannot get driver descriptor for Base Driver mode\n");
            // Only forced mode depends on this socket. Otherwise initialization goes on with a
            // negative descriptor, and the base-driver NVM calls answer VEK_INVALID_DRIVER_HANDLE.
            if (forced) return VEK_CONNECTION_TO_DRIVER_FAILED;
        } else {
            const VEK_STATUS status = _VekScanDevicesForMatchingLocation(Location, context->InterfaceName);
            if (status != VEK_SUCCESS) {
                // The NVM requests take their interface name from here, so a failed scan leaves it
                // empty. That ends initialization in forced mode only, since other uses do not
                // need the name.
                context->InterfaceName[0] = 0;
                if (forced) return status;
            }
        }
    } else {
        Adapter->BaseDriverFileDescriptor = -1;
    }

    // For a virtual function no memory resources are requested or filled in here, and release
    // skips the region release accordingly.
    if (IsVirtualFunction(Location)) return VEK_SUCCESS;

    CHAR name[IFNAMSIZ];
    VEK_STATUS status = VEK_SUCCESS;
    // The scan is repeated here because the steps above may have unbound the network driver and
    // removed its interface. Its result decides whether the regions have to be requested or merely
    // looked up.
    if (_VekScanDevicesForMatchingLocation(Location, name) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "No base driver found, requesting memory regions and enabling PCI device\n");
        if (Global_XjDriverLessMode) {
            // With no network driver bound, the device may not be enabled, so this is done before
            // its resources are read.
            _VekOsPciDeviceEnableSysfs(*Location);
            status = _VekFillDeviceStructureFromPci(Location, Device);
        } else if (Adapter->RegionsHeldByAnother) {
            VekMaskedDebugPrint(0x200, "Memory regions already held by this process, sharing them\n");
            // Another adapter of this process already holds the regions, so they are only looked
            // up and not requested a second time.
            status = _VekFillDeviceResourceIoctl(context, Location, Device);
        } else {
            status = _VekRequestDeviceResourceIoctl(context, Location, Device);
        }
    } else {
        VekMaskedDebugPrint(0x200, "Base driver found, requesting memory regions\n");
        status = Global_XjDriverLessMode ? _VekFillDeviceStructureFromPci(Location, Device)
                                         : _VekFillDeviceResourceIoctl(context, Location, Device);
    }
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x200, "Failed for filling PCI_DEVICE structure.\n");
    return status;
}

VEK_STATUS _VekFillDeviceContext(VEK_OS_ADAPTER *Adapter, const VEK_DEVICE_LOCATION *Location,
                                 VEK_OS_DEVICE_CONTEXT *DeviceContext) {
    // Missing arguments count as success: there is nothing to fill in.
    if (Adapter == nullptr || Location == nullptr || DeviceContext == nullptr) return VEK_SUCCESS;
    UINT32 dword15 = 0;
    VekReadPciConfig32(*Location, 15, &dword15);
    // The context is built in a local copy and transferred as a whole, because the real one is
    // reached through the user-to-kernel copy. This also resets InterruptOccurred.
    VEK_KERNEL_MODE_CONTEXT kernel{};
    kernel.Signature = VEK_KERNEL_MODE_CONTEXT_SIGNATURE;
    kernel.InterruptOccurred = 0;
    kernel.RegisterSet = Adapter->RegisterSet;
    kernel.InterruptLine = dword15 & 0xFF;
    kernel.MacType = static_cast<UINT32>(Adapter->VekMacType);
    if (DeviceContext->KernelModeContext != nullptr)
        VekUtoKMemcpy(DeviceContext->KernelModeContext, &kernel, sizeof kernel);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPostInitializeAdapterOs(VEK_OS_ADAPTER *Adapter) {
    if (Global_XjDriverLessMode || Adapter == nullptr) return VEK_SUCCESS;
    return _VekFillDeviceContext(Adapter, &Adapter->DeviceLocation, Adapter->OsDeviceDetails);
}

// Undoes initialization, including one that stopped halfway: each step tests whether there is
// something to undo. A second call returns at once because OsDeviceDetails is null by then.
VEK_STATUS _VekReleaseAdapterOs(VEK_OS_ADAPTER *Adapter) {
    if (Adapter == nullptr || Adapter->OsDeviceDetails == nullptr) return VEK_SUCCESS;
    VEK_OS_DEVICE_CONTEXT *context = Adapter->OsDeviceDetails;
    const VEK_DEVICE_LOCATION location = Adapter->DeviceLocation;

    CHAR name[IFNAMSIZ];
    // These conditions mirror those for requesting the regions. The check has to come before the
    // driver is bound again below: once its interface is back, the scan would succeed and the
    // regions would not be released.
    if (!IsVirtualFunction(&location) && !Global_XjDriverLessMode && !Adapter->RegionsHeldByAnother &&
        _VekScanDevicesForMatchingLocation(&location, name) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x400, "No base driver found, releasing memory regions and disabling PCI device\n");
        VekMaskedDebugPrint(0x400, "sending release region request since no mathcing location found\n");
        _VekReleaseDeviceResourceIoctl(context, &location);
    }
    // The device is left enabled while another adapter of this process still uses its regions.
    if (Global_XjDriverLessMode && !Adapter->RegionsHeldByAnother) _VekOsPciDeviceDisableSysfs(location);
    // InUse is set only for an adapter that was granted the mark, so one that was refused does not
    // clear the holder's mark.
    if (context->InUse) {
        VekMaskedDebugPrint(0x400, "Marking the adapter no longer in use!\n");
        _VekMarkAdapterInUse(Adapter, &location, FALSE);
    }
    if ((Adapter->InitFlags & VEK_INIT_UNLOAD_BASE_DRIVER) != 0) {
        VekMaskedDebugPrint(0x400, "Reload base driver\n");
        // Binding covers a device that was unbound. If it fails, or if only the interface had been
        // taken down and no driver name is stored, the reload brings the interface up.
        if (_VekBindLinuxDriver(Adapter) != VEK_SUCCESS) _VekReloadDeviceDriverOs(Adapter);
    }
    if (context->KernelModeContext != nullptr) {
        VekMaskedDebugPrint(0x400, "before freeing kernel mode context\n");
        _VekFreeMemoryNonPaged(context->KernelModeContext, __FILE__, __LINE__);
        context->KernelModeContext = nullptr;
        VekMaskedDebugPrint(0x400, "After freeing kernel mode context\n");
    }
    // The base-driver socket belongs to this adapter.
    if (Adapter->BaseDriverFileDescriptor >= 0) {
        veksys::close(Adapter->BaseDriverFileDescriptor);
        Adapter->BaseDriverFileDescriptor = -1;
    }
    // Freed last, because the steps above still need its flags, driver name and kernel handle.
    _VekFreeMemory(context, __FILE__, __LINE__);
    Adapter->OsDeviceDetails = nullptr;
    return VEK_SUCCESS;
}

// ---- Interrupts and per-adapter memory ---------------------------------------------------------------

namespace {
// The context as the driver knows it: its kernel address, also when the library holds it through a mapping.
UINT64 KernelContextOf(const VEK_OS_ADAPTER *Adapter) {
    if (Adapter == nullptr || Adapter->OsDeviceDetails == nullptr) return 0;
    return _VekKernelAddressOfNonPaged(Adapter->OsDeviceDetails->KernelModeContext);
}
}  // namespace

UINT32 _VekInitializeInterruptsOs(VEK_OS_ADAPTER *Adapter) {
    // The driver is given the context's kernel address, not the library's pointer. With no adapter
    // or context the address passed is 0.
    return _VekInterruptsIoctl(VEK_INTERRUPTS_SET_UP, KernelContextOf(Adapter));
}

UINT32 _VekUninitializeInterruptsOs(VEK_OS_ADAPTER *Adapter) {
    return _VekInterruptsIoctl(VEK_INTERRUPTS_TEAR_DOWN, KernelContextOf(Adapter));
}

BOOLEAN _VekHasInterruptOccurredOs(VEK_OS_ADAPTER *Adapter) {
    if (Adapter == nullptr || Adapter->OsDeviceDetails == nullptr) return FALSE;
    if (Adapter->OsDeviceDetails->KernelModeContext == nullptr) return FALSE;  // driverless: no kernel context
    VEK_KERNEL_MODE_CONTEXT kernel{};
    // Copies the whole context and looks at the flag in the copy. The flag in the shared context
    // is not reset by this test.
    VekKtoUMemcpy(&kernel, Adapter->OsDeviceDetails->KernelModeContext, sizeof kernel);  // the library's own address
    return kernel.InterruptOccurred;
}

void *_VekAllocateMemoryNonPagedOs(VEK_OS_ADAPTER *Adapter, UINT32 ByteCount, UINT32 Alignment, UINT64 *Physical) {
    // Passes on the handle the kernel driver gave for this device, or 0 when there is no adapter
    // or context.
    const UINT64 handle = Adapter != nullptr && Adapter->OsDeviceDetails != nullptr
                              ? Adapter->OsDeviceDetails->KernelDeviceHandle
                              : 0;
    return _VekAllocateMemoryNonPagedPci(handle, ByteCount, Alignment, Physical, __FILE__, __LINE__);
}

void _VekFreeMemoryNonPagedOs(VEK_OS_ADAPTER *Adapter, void *Address) {
    // Worked out the same way as for the allocation, so memory should be freed while the adapter
    // still has the context it was allocated with.
    const UINT64 handle = Adapter != nullptr && Adapter->OsDeviceDetails != nullptr
                              ? Adapter->OsDeviceDetails->KernelDeviceHandle
                              : 0;
    _VekFreeMemoryNonPagedPci(handle, Address);
}

// ---- iSCSI boot table ----------------------------------------------------------------------------------

BOOLEAN _LinuxVekIsAdapterIscsiBoot(const VEK_DEVICE_LOCATION *Location) {
    // 0x60000 bytes are 384 KiB, mapped in one piece starting at VEK_LOW_MEMORY.
    constexpr size_t kLowMemorySize = 0x60000;
    VekMaskedDebugPrint(0x200, "_LinuxVekIsAdapterIscsiBoot: Scanning low mem for iBFT table in %d byte chunks\n",
                        static_cast<int>(kLowMemorySize));
    if (Location == nullptr) return FALSE;
    const int fd = veksys::open("/dev/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VekMaskedDebugPrint(0x200, "_VekLinuxFindIscsiIbftTable: Could not open /dev/mem\n");
        return FALSE;
    }
    void *memory = veksys::mmap(nullptr, kLowMemorySize, PROT_READ, MAP_SHARED, fd, VEK_LOW_MEMORY);
    if (memory == MAP_FAILED) {
        VekMaskedDebugPrint(0x200, "_VekLinuxFindIscsiIbftTable: Could not mmap /dev/mem\n");
        veksys::close(fd);
        return FALSE;
    }
    // The same table search as the library's, reading the mapping byte by byte.
    struct Window {
        const volatile UINT8 *Base;
        size_t Length;
    } window{static_cast<const volatile UINT8 *>(memory), kLowMemorySize};
    auto read = [](void *Context, UINT64 Offset, void *Buffer, UINT32 Count) {
        const Window &mapped = *static_cast<const Window *>(Context);
        // Comparing Count with the space left avoids an overflow in Offset + Count. For a window
        // of 0x60000, offset 0x5FFFC leaves 4 bytes, so a request for 8 is refused.
        if (Offset > mapped.Length || Count > mapped.Length - Offset) return false;
        for (UINT32 k = 0; k < Count; ++k) static_cast<UINT8 *>(Buffer)[k] = veksys::mmio_read8(mapped.Base + Offset + k);
        return true;
    };
    BOOLEAN matched = FALSE;
    // A negative result means that no table was found, so the offset is tested before it is
    // converted to unsigned.
    const INT64 offset = _VekFindIbftInRange(read, &window, static_cast<UINT32>(kLowMemorySize));
    if (offset >= 0) {
        VekMaskedDebugPrint(0x200, "_VekLinuxFindIscsiIbftTable: Found iBFT Table\n");
        UINT8 table[VekFw::Ibft.Bytes];
        // The table is copied out of the mapping through the same bounds-checked reader. If it
        // does not fit completely in the window, the answer stays FALSE.
        if (read(&window, static_cast<UINT64>(offset), table, sizeof table)) matched = _VekIbftNamesLocation(table, Location);
    }
    // The reader works directly on the mapping, so it may be removed only after the last read
    // above.
    veksys::munmap(memory, kLowMemorySize);
    veksys::close(fd);
    return matched;
}
