// Operating-system layer of PCI configuration access: driver requests or the sysfs configuration files,
// the probing scan through the driver, the sysfs listing, and device enable and disable through sysfs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekioctlpci.h"
#include "vekos.h"
#include "veksys.h"

namespace {

constexpr const char *kPciDevices = "/sys/bus/pci/devices";
constexpr UINT32 kLastScannedSegment = 254;  // segment 255 is not probed
constexpr UINT32 kHeaderTypeMultiFunction = 0x00800000;  // bit 7 of the header type, in dword 3

// The sysfs directory of a location, "/sys/bus/pci/devices/ssss:bb:dd.f".
std::string DevicePath(const VEK_DEVICE_LOCATION &Location) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/%04x:%02x:%02x.%x", kPciDevices, _VekLocationSegment(Location),
                  _VekLocationBus(Location), _VekLocationDevice(Location), _VekLocationFunction(Location));
    return path;
}

std::string ConfigPath(const VEK_DEVICE_LOCATION &Location) { return DevicePath(Location) + "/config"; }

// Moves `Count` bytes at `Offset` of the configuration file in one access. The range must lie inside the
// file, and a short or refused transfer fails: configuration space is never half read or half written.
VEK_STATUS ConfigFileTransfer(const VEK_DEVICE_LOCATION &Location, UINT64 Offset, UINT32 Count, void *Buffer,
                              bool Write) {
    const std::string path = ConfigPath(Location);
    const int fd = veksys::open(path.c_str(), (Write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return VEK_INVALID_PCI_SLOT;
    VEK_STATUS status = VEK_INVALID_PCI_SLOT;
    const off_t size = veksys::lseek(fd, 0, SEEK_END);
    if (size >= 0 && Offset + Count <= static_cast<UINT64>(size)) {
        ssize_t moved;
        do {
            moved = Write ? veksys::pwrite(fd, Buffer, Count, static_cast<off_t>(Offset))
                          : veksys::pread(fd, Buffer, Count, static_cast<off_t>(Offset));
        } while (moved < 0 && errno == EINTR);
        if (moved == static_cast<ssize_t>(Count)) status = VEK_SUCCESS;
    }
    veksys::close(fd);
    return status;
}

// Writes the bytes of `Value` selected by `ByteMask` (bit k = byte k) into dword `DwordIndex` of the
// configuration file. Only the selected bytes are written, one access per run of adjacent bytes, so that
// the bytes beside them (status bits that clear when written with 1, for instance) are left alone.
VEK_STATUS ConfigFileWriteMasked(const VEK_DEVICE_LOCATION &Location, UINT32 DwordIndex, UINT32 ByteMask,
                                 UINT32 Value) {
    UINT8 bytes[4];
    std::memcpy(bytes, &Value, sizeof bytes);
    VEK_STATUS status = VEK_SUCCESS;
    UINT32 k = 0;
    while (k < 4 && status == VEK_SUCCESS) {
        if ((ByteMask & (1u << k)) == 0) {
            ++k;
            continue;
        }
        UINT32 end = k;
        while (end < 4 && (ByteMask & (1u << end)) != 0) ++end;
        status = ConfigFileTransfer(Location, UINT64{DwordIndex} * 4 + k, end - k, bytes + k, true);
        k = end;
    }
    return status;
}

// Parses a sysfs device directory name "ssss:bb:dd.f"; false when it is not one.
bool ParseDeviceName(const std::string &Name, UINT32 &Segment, UINT32 &Bus, UINT32 &Device, UINT32 &Function) {
    int consumed = 0;
    if (std::sscanf(Name.c_str(), "%x:%x:%x.%x%n", &Segment, &Bus, &Device, &Function, &consumed) != 4) return false;
    if (static_cast<size_t>(consumed) != Name.size()) return false;
    return Bus <= 0xFF && Device <= 0x1F && Function <= 0x7;
}

// The probing scan's configuration reads, through one request record for all of them in the scan's own frame.
class ScanReader {
public:
    // Dword `Index` of a location; all ones when the driver refused the request or failed it.
    UINT32 Read(const VEK_DEVICE_LOCATION &Location, UINT32 Index) {
        Record.Block.Location = Location;
        return Answer(Index);
    }
    // Whether a function answers at a location: dword 0 neither 0 nor all ones.
    bool FunctionPresent(const VEK_DEVICE_LOCATION &Location) { return Present(Read(Location, 0)); }
    // The same for function 0 of a device number, its location written into the record in place (its first eight
    // bytes as one word, the rest zeroed): the probe of every device number of every bus copies no location (under
    // the address sanitizer each copy of one made apart stalled the processor, and each variable of the loop's own
    // was marked live and dead again).
    bool DevicePresent(UINT32 Segment, UINT32 Bus, UINT32 Device) {
        VEK_DEVICE_LOCATION &location = Record.Block.Location;
        location.Reserved = _VekPciLocationWord(Segment, Bus, Device, 0);
        // Bytes 8-15, zero in the PCI form.
        static_assert(offsetof(VF_SLOT_ID, ParentSlotId) == 8 && sizeof(VEK_DEVICE_LOCATION) == 16);
        location.Vf.ParentSlotId = 0;
        location.Vf.SupportedModule = 0;
        location.Vf.IsVirtualDevice = 0;
        location.Vf.Pad = 0;
        return Present(Answer(0));
    }

private:
    static bool Present(UINT32 Ids) { return Ids != 0 && Ids != 0xFFFFFFFFu; }
    UINT32 Answer(UINT32 Index) {
        return _VekSendPciConfig32Read(Record, Index) == VEK_SUCCESS ? Record.Block.Value : 0xFFFFFFFFu;
    }
    VEK_IOCTL_REQUEST<VEK_PCI_CONFIG32_BLOCK> Record{};
};

// Writes a short text into an existing sysfs file; errors are the caller's to ignore.
void WriteSysfsText(const std::string &Path, const char *Text) {
    const int fd = veksys::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    veksys::write(fd, Text, std::strlen(Text));
    veksys::close(fd);
}

// Sets the sysfs enable control of a device unless an operating-system driver owns it.
void SetEnableThroughSysfs(const VEK_DEVICE_LOCATION &Location, bool Enable) {
    const std::string device = DevicePath(Location);
    std::vector<std::string> names;
    if (veksys::list_directory(device.c_str(), names) == 0) {
        for (const std::string &name : names) {
            // The "driver" link exists only while a driver is bound; "driver_override" is always there.
            if (name == "driver") {
                VekMaskedDebugPrint(0x200, Enable ? "Detected system driver - skipping device enabling through sysfs\n"
                                                  : "Detected system driver - skipping device disabling through sysfs\n");
                return;
            }
        }
    }
    std::string control = device + "/enable";
    if (veksys::access(control.c_str(), R_OK | W_OK) != 0) {
        control = device + "/enabled";
        if (veksys::access(control.c_str(), R_OK | W_OK) != 0) {
            VekMaskedDebugPrint(0x200, Enable ? "Could not enable device through sysfs\n"
                                              : "Could not disable device through sysfs\n");
            return;
        }
    }
    VekMaskedDebugPrint(0x200, Enable ? "Enabling device through sysfs\n" : "Disabling device through sysfs\n");
    WriteSysfsText(control, Enable ? "1" : "0");
}

}  // namespace

// ---- Configuration dwords ------------------------------------------------------------------------------

VEK_STATUS _VekOSReadPciConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value) {
    if (_VekIsDriverlessModeOs()) return _VekOSReadPciConfig32Sysfs(Location, DwordIndex, Value);
    return _VekOSReadPciConfig32Ioctl(Location, DwordIndex, Value);
}

VEK_STATUS _VekOSWritePciConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value) {
    if (_VekIsDriverlessModeOs()) return _VekOSWritePciConfig32Sysfs(Location, DwordIndex, Value);
    return _VekOSWritePciConfig32Ioctl(Location, DwordIndex, Value);
}

VEK_STATUS _VekOSWritePciConfigVariable(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteMask,
                                        UINT32 Value) {
    if (_VekIsDriverlessModeOs()) return ConfigFileWriteMasked(Location, DwordIndex, ByteMask & 0xF, Value);
    return _VekOSWritePciConfigVariableIoctl(Location, DwordIndex, ByteMask, Value);
}

VEK_STATUS _VekOSReadPciConfig32Sysfs(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = 0;
    UINT32 dword = 0;
    const VEK_STATUS status = ConfigFileTransfer(Location, UINT64{DwordIndex} * 4, sizeof dword, &dword, false);
    if (status == VEK_SUCCESS) *Value = dword;
    return status;
}

VEK_STATUS _VekOSWritePciConfig32Sysfs(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value) {
    return ConfigFileTransfer(Location, UINT64{DwordIndex} * 4, sizeof Value, &Value, true);
}

VEK_STATUS _VekOSReadPciConfigBytesSysfs(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 Count,
                                         UINT8 *Buffer) {
    if (Count == 0) return VEK_SUCCESS;
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    return ConfigFileTransfer(Location, ByteOffset, Count, Buffer, false);
}

VEK_STATUS _VekOSWritePciConfigBytesSysfs(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 Count,
                                          const UINT8 *Buffer) {
    if (Count == 0) return VEK_SUCCESS;
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    return ConfigFileTransfer(Location, ByteOffset, Count, const_cast<UINT8 *>(Buffer), true);
}

// ---- Whole header --------------------------------------------------------------------------------------

VEK_STATUS _VekOSReadPciConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 DwordCount, UINT32 *Buffer) {
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    if (_VekIsDriverlessModeOs()) return _VekOSReadPciConfigSpaceSysfs(Location, DwordCount, Buffer);
    if (DwordCount == 0) return VEK_INVALID_PCI_SLOT;
    for (UINT32 index = 0; index < DwordCount; ++index) {
        const VEK_STATUS status = _VekOSReadPciConfig32(Location, index, &Buffer[index]);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOSReadPciConfigSpaceSysfs(VEK_DEVICE_LOCATION Location, UINT32 DwordCount, UINT32 *Buffer) {
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    Buffer[0] = 0;
    if (DwordCount == 0) return VEK_INVALID_PCI_SLOT;
    return ConfigFileTransfer(Location, 0, DwordCount * 4, Buffer, false);
}

// ---- Extended configuration space ------------------------------------------------------------------------

VEK_STATUS _VekOSReadPciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 *Value) {
    return _VekOSReadPciConfig32(Location, DwordIndex, Value);
}

VEK_STATUS _VekOSWritePciExConfig32(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value) {
    return _VekOSWritePciConfig32(Location, DwordIndex, Value);
}

// Whole dwords go as dword accesses at ByteOffset + 4k; the bytes that remain go one at a time through the
// driver, or in one access to the configuration file in driverless mode. Every access is made; the first
// failure is the result.
VEK_STATUS _VekOsReadPciExConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                      UINT8 *Buffer) {
    if (UINT64{ByteOffset} + ByteCount > PCI_EXPRESS_CONFIG_BYTES) return VEK_INVALID_PARAMETER;
    if (Buffer == nullptr && ByteCount != 0) return VEK_INVALID_PARAMETER;
    VEK_STATUS result = VEK_SUCCESS;
    const auto note = [&result](VEK_STATUS status) {
        if (result == VEK_SUCCESS) result = status;
    };
    const UINT32 dwords = ByteCount / 4;
    for (UINT32 k = 0; k < dwords; ++k) {
        UINT32 value = 0;
        note(_VekOSReadPciExConfig32(Location, (ByteOffset + 4 * k) / 4, &value));
        std::memcpy(Buffer + 4 * k, &value, sizeof value);
    }
    const UINT32 remaining = ByteCount % 4;
    const UINT32 offset = ByteOffset + 4 * dwords;
    UINT8 *tail = Buffer + (ByteCount - remaining);
    if (remaining == 0) return result;
    if (_VekIsDriverlessModeOs()) {
        note(_VekOSReadPciConfigBytesSysfs(Location, offset, remaining, tail));
    } else {
        for (UINT32 j = 0; j < remaining; ++j) note(_VekOsReadPciExByteIoctl(Location, offset + j, &tail[j]));
    }
    return result;
}

VEK_STATUS _VekOsWritePciExConfigSpace(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT32 ByteCount,
                                       UINT8 *Buffer) {
    if (UINT64{ByteOffset} + ByteCount > PCI_EXPRESS_CONFIG_BYTES) return VEK_INVALID_PARAMETER;
    if (Buffer == nullptr && ByteCount != 0) return VEK_INVALID_PARAMETER;
    VEK_STATUS result = VEK_SUCCESS;
    const auto note = [&result](VEK_STATUS status) {
        if (result == VEK_SUCCESS) result = status;
    };
    const UINT32 dwords = ByteCount / 4;
    for (UINT32 k = 0; k < dwords; ++k) {
        UINT32 value = 0;
        std::memcpy(&value, Buffer + 4 * k, sizeof value);
        note(_VekOSWritePciExConfig32(Location, (ByteOffset + 4 * k) / 4, value));
    }
    const UINT32 remaining = ByteCount % 4;
    const UINT32 offset = ByteOffset + 4 * dwords;
    const UINT8 *tail = Buffer + (ByteCount - remaining);
    if (remaining == 0) return result;
    if (_VekIsDriverlessModeOs()) {
        note(_VekOSWritePciConfigBytesSysfs(Location, offset, remaining, tail));
    } else {
        for (UINT32 j = 0; j < remaining; ++j) note(_VekOsWritePciExByteIoctl(Location, offset + j, tail[j]));
    }
    return result;
}

// ---- Bus scan ------------------------------------------------------------------------------------------------

VEK_STATUS _VekReadPciDevice(VEK_DEVICE_LOCATION *Locations, UINT16 *Count) {
    if (_VekIsDriverlessModeOs()) return _VekReadPciDeviceSysfs(Locations, Count);
    return _VekReadPciDeviceScanPci(Locations, Count);
}

UINT16 _VekReadPciDeviceCount() {
    UINT16 count = 0;
    _VekReadPciDevice(nullptr, &count);
    return count;
}

VEK_STATUS _VekReadPciDeviceScanPci(VEK_DEVICE_LOCATION *Locations, UINT16 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 room = Locations != nullptr ? *Count : 0;
    UINT32 found = 0;
    // Records one function; false when the list is full and the scan must stop.
    const auto record = [&](const VEK_DEVICE_LOCATION &location) {
        if (Locations != nullptr) {
            if (found >= room) return false;
            Locations[found] = location;
        }
        ++found;
        return Locations == nullptr || found < room;
    };
    if (Locations != nullptr && room == 0) {
        *Count = 0;
        return VEK_SUCCESS;
    }
    ScanReader reader;
    for (UINT32 segment = 0; segment <= kLastScannedSegment; ++segment) {
        for (UINT32 bus = 0; bus <= 0xFF; ++bus) {
            for (UINT32 device = 0; device <= 0x1F; ++device) {
                if (!reader.DevicePresent(segment, bus, device)) continue;
                const VEK_DEVICE_LOCATION first = _VekMakePciLocation(segment, bus, device, 0);
                if (!record(first)) goto done;
                const UINT32 header = reader.Read(first, 3);
                if ((header & kHeaderTypeMultiFunction) == 0) continue;
                for (UINT32 function = 1; function <= 7; ++function) {
                    const VEK_DEVICE_LOCATION other = _VekMakePciLocation(segment, bus, device, function);
                    if (reader.FunctionPresent(other) && !record(other)) goto done;
                }
            }
        }
    }
done:
    *Count = static_cast<UINT16>(found > 0xFFFF ? 0xFFFF : found);
    return VEK_SUCCESS;
}

VEK_STATUS _VekReadPciDeviceSysfs(VEK_DEVICE_LOCATION *Locations, UINT16 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 room = Locations != nullptr ? *Count : 0;
    std::vector<std::string> names;
    if (veksys::list_directory(kPciDevices, names) != 0) {
        *Count = 0;
        return VEK_INITIALIZATION_FAILED;
    }
    // Only entries that name a location are counted. Callers size their list by the count and use every slot
    // of it (the fill's number is not handed back by the bus scan), so a counted entry without a location
    // would reach them as a device at 0000:00:00.0.
    UINT32 found = 0;
    for (const std::string &name : names) {
        if (Locations != nullptr && found >= room) break;
        if (name.empty() || name[0] == '.') continue;
        UINT32 segment = 0, bus = 0, device = 0, function = 0;
        if (!ParseDeviceName(name, segment, bus, device, function)) {
            VekMaskedDebugPrint(0x400000, "Skipping %s - not a PCI device name\n", name.c_str());
            continue;
        }
        // A location holds 8 bits of segment: a wider one would name another segment's device.
        if (segment > 0xFF) {
            VekMaskedDebugPrint(0x400000, "Skipping %s - PCI segment does not fit a device location\n", name.c_str());
            continue;
        }
        if (Locations != nullptr) Locations[found] = _VekMakePciLocation(segment, bus, device, function);
        ++found;
        if (found >= 0xFFFF) break;
    }
    *Count = static_cast<UINT16>(found);
    return VEK_SUCCESS;
}

// ---- Enable and disable through sysfs ----------------------------------------------------------------------

VEK_STATUS _VekOsPciDeviceEnableSysfs(VEK_DEVICE_LOCATION Location) {
    SetEnableThroughSysfs(Location, true);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOsPciDeviceDisableSysfs(VEK_DEVICE_LOCATION Location) {
    SetEnableThroughSysfs(Location, false);
    return VEK_SUCCESS;
}
