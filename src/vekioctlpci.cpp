// Wrappers of the kernel driver's PCI configuration requests and PCI Express byte requests.
#include <cstring>
#include <memory>
#include <new>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekioctlpci.h"

// Each wrapper here fills a zeroed parameter block, sends it to the kernel driver under a request
// code and function id, and reads the answer from that same block. Bad arguments are turned away
// before anything is sent. A request that could not be sent gives VEK_IOCTL_FAILED, otherwise the
// caller gets the status the driver left in the block. The device count has no status field, so
// its failure reads as 0 devices.
UINT16 _VekReadPciDeviceCountIoctl() {
    VEK_PCI_DEVICE_COUNT_BLOCK block{0};
    if (!_VekSendIoctl(VEK_IOCTL_PCI_CONFIG, VEK_PCI_READ_DEVICE_COUNT, block)) return 0;
    return block.Count;
}

VEK_STATUS _VekReadPciDeviceIoctl(VEK_DEVICE_LOCATION *Locations, UINT16 *Count) {
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    // A NULL list means room for 0 entries whatever *Count says; the request is still sent, and
    // *Count comes back as 0.
    const UINT32 room = Locations == nullptr ? 0 : *Count;
    // Room for 3 locations gives 8 + 16 x 3 + 16 = 72 bytes.
    const UINT32 size = VekPciDeviceListBlockSize(room);
    // The trailing parentheses zero the bytes, and nothrow turns a failed allocation into the NULL
    // tested next, which leaves *Count as it was.
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]());
    if (block == nullptr) return VEK_NOT_ENOUGH_SPACE;
    VEK_PCI_DEVICE_LIST_HEADER header{0, static_cast<UINT16>(room), 0};
    std::memcpy(block.get(), &header, sizeof header);
    const BOOLEAN sent = _VekSendIoctl(VEK_IOCTL_PCI_CONFIG, VEK_PCI_READ_DEVICE, block.get(), size);
    std::memcpy(&header, block.get(), sizeof header);
    if (!sent) {
        *Count = 0;
        return VEK_IOCTL_FAILED;
    }
    // The driver reports in the room field how many entries it filled; never more than there is room for.
    const UINT32 filled = header.Room < room ? header.Room : room;
    // Entries and *Count are handed out before the status is looked at, so an error status can
    // come with a filled list. With NULL Locations filled is 0, which skips the copy.
    if (filled > 0) std::memcpy(Locations, block.get() + sizeof header, sizeof(VEK_DEVICE_LOCATION) * filled);
    *Count = static_cast<UINT16>(filled);
    return header.Status;
}

VEK_STATUS _VekFillPciConfigSpecIoctl(VEK_DEVICE_LOCATION Location, UINT32 *Buffer, UINT32 DwordCount) {
    if (Buffer == nullptr || DwordCount == 0 || DwordCount > PCI_CONFIG_DWORDS) return VEK_INVALID_PARAMETER;
    VEK_PCI_FILL_CONFIG_BLOCK block{};
    block.Location = Location;
    block.DwordCount = DwordCount;
    if (!_VekSendIoctl(VEK_IOCTL_PCI_CONFIG, VEK_PCI_FILL_CONFIG_SPEC, block)) return VEK_IOCTL_FAILED;
    // Buffer is overwritten whenever the request was sent, even if the status returned is an
    // error; a failed send leaves it untouched.
    std::memcpy(Buffer, block.ConfigSpace, sizeof(UINT32) * DwordCount);
    return block.Status;
}

VEK_STATUS _VekOSWritePciConfig32Ioctl(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 Value) {
    VEK_PCI_CONFIG32_BLOCK block{};
    block.Location = Location;
    block.DwordIndex = DwordIndex;
    block.Value = Value;
    if (!_VekSendIoctl(VEK_IOCTL_PCI_CONFIG, VEK_PCI_WRITE_CONFIG32, block)) return VEK_IOCTL_FAILED;
    return block.Status;
}

VEK_STATUS _VekOSWritePciConfigVariableIoctl(VEK_DEVICE_LOCATION Location, UINT32 DwordIndex, UINT32 ByteMask,
                                             UINT32 Value) {
    VEK_PCI_CONFIG_VARIABLE_BLOCK block{};
    block.Location = Location;
    block.DwordIndex = DwordIndex;
    // Only the low 8 bits travel: 0x103 is sent as 0x03, which enables bytes 0 and 1 of the dword.
    block.ByteMask = static_cast<UINT8>(ByteMask);
    block.Value = Value;
    if (!_VekSendIoctl(VEK_IOCTL_PCI_CONFIG, VEK_PCI_WRITE_CONFIG_VARIABLE, block)) return VEK_IOCTL_FAILED;
    return block.Status;
}

VEK_STATUS _VekOsReadPciExByteIoctl(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT8 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    auto record = _VekIoctlRecord<VEK_PCI_EX_BYTE_BLOCK>(VEK_DRIVER_READ_PCI_EX_BYTE);
    // This must stay a reference: the answer arrives inside the record, and a copy would still
    // show the zeroes set before the call.
    VEK_PCI_EX_BYTE_BLOCK &block = record.Block;
    block.Location = Location;
    block.ByteOffset = ByteOffset;
    VekMaskedDebugPrint(0x100000, "calling the Ioctl for Config space\n");
    const BOOLEAN sent = _VekSendIoctlRecord(VEK_IOCTL_DRIVER, &record);
    VekMaskedDebugPrint(0x100000, "back from the Ioctl for Config space 1\n");
    VekMaskedDebugPrint(0x100000, "bact from the Ioctl for Config space\n");
    if (!sent) return VEK_IOCTL_FAILED;
    if (block.Status == VEK_SUCCESS) *Value = block.Value;
    return block.Status;
}

VEK_STATUS _VekOsWritePciExByteIoctl(VEK_DEVICE_LOCATION Location, UINT32 ByteOffset, UINT8 Value) {
    if (ByteOffset > PCI_EXPRESS_CONFIG_BYTES) return VEK_INVALID_PARAMETER;
    VEK_PCI_EX_BYTE_BLOCK block{};
    block.Location = Location;
    block.ByteOffset = ByteOffset;
    block.Value = Value;
    if (!_VekSendIoctl(VEK_IOCTL_DRIVER, VEK_DRIVER_WRITE_PCI_EX_BYTE, block)) return VEK_IOCTL_FAILED;
    return block.Status;
}
