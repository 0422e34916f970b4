// Connection to the kernel driver: the request channel, the reference count, version and run domain.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekioctl.h"
#include "vekos.h"
#include "veksys.h"

// Opens the driver's device node, exchanges request blocks with the driver through ioctl, and
// takes the node down again after the last user. The descriptor is shared by all the functions
// here and is -1 while disconnected, in which case requests fail without reaching the kernel.
// Connecting must therefore come first; it also adds one to the driver's reference count.
// Disconnecting subtracts one and dismantles node and module only when the count then reads 0.
int Global_VekDeviceFileDescriptor = -1;
const CHAR *VekDriverVersion = "1.1.5.6";

namespace {
constexpr const char *kDriverNode = "/dev/vek";
constexpr const char *kDriverModule = "oxjlinux";
// Blocks of up to 512 bytes, that size included, travel in a stack buffer; larger ones need a heap
// allocation.
constexpr size_t kLargestInlineBlock = 512;
}  // namespace

// TRUE when this process inserted the driver module; only then does the last disconnect remove it.
BOOLEAN Global_VekDriverInsertedByUs = FALSE;

BOOLEAN _VekSendIoctlRecord(unsigned long Request, void *Record) {
    if (Global_VekDeviceFileDescriptor == -1) return FALSE;
    return veksys::ioctl(Global_VekDeviceFileDescriptor, Request, Record) == 0 ? TRUE : FALSE;
}

// Builds one contiguous record, header first and block behind it, sends it, and copies the block
// part back, so Block is both input and output and must hold Size bytes.
BOOLEAN _VekSendIoctl(unsigned long Request, UINT64 FunctionId, void *Block, UINT32 Size) {
    if (Global_VekDeviceFileDescriptor == -1) return FALSE;
    alignas(8) unsigned char inline_record[sizeof(VEK_IOCTL_HEADER) + kLargestInlineBlock];
    unsigned char *record = inline_record;
    std::unique_ptr<unsigned char[]> heap_record;
    if (Size > kLargestInlineBlock) {
        heap_record.reset(new unsigned char[sizeof(VEK_IOCTL_HEADER) + Size]);
        record = heap_record.get();
    }
    VEK_IOCTL_HEADER header{FunctionId, Size, 0};
    std::memcpy(record, &header, sizeof header);
    std::memcpy(record + sizeof header, Block, Size);
    const BOOLEAN sent = _VekSendIoctlRecord(Request, record);
    // Copied back whether or not the request succeeded. If the driver wrote nothing, the block
    // keeps its initial values, which callers use as their failure result.
    std::memcpy(Block, record + sizeof header, Size);
    return sent;
}

UINT32 _VekDriverGetReferenceCount() {
    // Starting from 0 makes a request that failed read as a count of 0.
    VEK_DRIVER_COUNT_BLOCK block{0};
    _VekSendIoctl(VEK_IOCTL_DRIVER, VEK_DRIVER_GET_REFERENCE_COUNT, block);
    return block.Value;
}

UINT32 _VekDriverIncrementReferenceCount() {
    VEK_DRIVER_COUNT_BLOCK block{0};
    _VekSendIoctl(VEK_IOCTL_DRIVER, VEK_DRIVER_INCREMENT_REFERENCE_COUNT, block);
    VekMaskedDebugPrint(0x200, "Return Value in function struct = %d\n", block.Value);
    return block.Value;
}

UINT32 _VekDriverDecrementReferenceCount() {
    VEK_DRIVER_COUNT_BLOCK block{0};
    _VekSendIoctl(VEK_IOCTL_DRIVER, VEK_DRIVER_DECREMENT_REFERENCE_COUNT, block);
    return block.Value;
}

VEK_STATUS VekConnectToDriver() {
    // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
    Global_VekDeviceFileDescriptor = veksys::open(kDriverNode, O_RDWR | O_CLOEXEC);
    if (Global_VekDeviceFileDescriptor < 0) {
        // Saved at once, because the later output calls may overwrite errno.
        const int error = errno;
        Global_VekDeviceFileDescriptor = -1;
        if (error == EBADF) {
            std::puts("Error, the device /dev/vek is not set up correctly. Perhaps the MAJOR");
            std::puts("used to mknod the device is not the same as in /proc/devices");
        }
        return VEK_ACCESS_DENIED;
    }
    _VekDriverIncrementReferenceCount();
    return VEK_SUCCESS;
}

VEK_STATUS VekDisconnectFromDriver() {
    if (Global_VekDeviceFileDescriptor == -1) return VEK_SUCCESS;
    // Both count requests need the open descriptor, so they come before the close.
    _VekDriverDecrementReferenceCount();
    if (_VekDriverGetReferenceCount() != 0) return VEK_SUCCESS;

    // The last user of the driver takes the node down, and the module when this process put it in.
    if (veksys::close(Global_VekDeviceFileDescriptor) != 0) {
        VekMaskedDebugPrint(0x200, "Close failed: %s\n", std::strerror(errno));
        return VEK_INITIALIZATION_FAILED;
    }
    // Reset before the unlink, so that even if a later step fails the descriptor that was closed
    // is not used again.
    Global_VekDeviceFileDescriptor = -1;
    if (veksys::unlink(kDriverNode) != 0) {
        VekMaskedDebugPrint(0x200, "Unlink failed: %s\n", std::strerror(errno));
        return VEK_INITIALIZATION_FAILED;
    }
    if (Global_VekDriverInsertedByUs) {
        // With O_NONBLOCK the removal fails at once instead of waiting when the module is still in
        // use.
        if (veksys::delete_module(kDriverModule, O_NONBLOCK) != 0) {
            VekMaskedDebugPrint(0x200, "delete_module failed: %s\n", std::strerror(errno));
            return VEK_INITIALIZATION_FAILED;
        }
        Global_VekDriverInsertedByUs = FALSE;
    }
    return VEK_SUCCESS;
}

VEK_STATUS VekGetDriverVersion(CHAR *Version) {
    if (Version == nullptr) return VEK_INVALID_PARAMETER;
    VEK_DRIVER_VERSION_BLOCK block{};
    _VekSendIoctl(VEK_IOCTL_DRIVER, VEK_DRIVER_GET_VERSION, block);
    // The block starts zeroed, so an empty first character covers both a failed request and a
    // driver that gave no text.
    if (block.Version[0] == 0) return VEK_ADAPTER_INITIALIZATION_FAILED;
    // The caller's buffer holds 32 characters; the text is cut there if the driver filled all of them.
    std::memcpy(Version, block.Version, sizeof block.Version);
    Version[sizeof block.Version - 1] = 0;
    return VEK_SUCCESS;
}

VEK_STATUS VekGetOsRunDomain(UINT32 *Domain) {
    if (Domain == nullptr) return VEK_INVALID_PARAMETER;
    if (Global_VekDeviceFileDescriptor == -1) return VEK_IOCTL_FAILED;
    // The status starts as a failure, so success has to come from the driver.
    VEK_DRIVER_RUN_DOMAIN_BLOCK block{VEK_IOCTL_FAILED, 0};
    if (!_VekSendIoctl(VEK_IOCTL_DRIVER, VEK_DRIVER_GET_RUN_DOMAIN, block)) return VEK_IOCTL_FAILED;
    // On any other status the caller's value stays untouched.
    if (block.Status == VEK_SUCCESS) *Domain = block.Domain;
    return block.Status;
}
