// NVM through the operating system's network driver (the base driver): read, write, erase and command
// transactions carried by ethtool EEPROM requests on the adapter's datagram socket.
#include <cerrno>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>

#include "linuxdevice_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "veksys.h"

// The record is the kernel's EEPROM request: command, configuration word in place of its magic, offset,
// length, data.
static_assert(VEK_ETHTOOL_GET_DRIVER_INFO == ETHTOOL_GDRVINFO);
static_assert(VEK_ETHTOOL_GET_EEPROM == ETHTOOL_GEEPROM);
static_assert(VEK_ETHTOOL_SET_EEPROM == ETHTOOL_SEEPROM);
// The record is handed to the kernel as if it were its own ethtool_eeprom, so a field at a
// different offset would be read as another one. These checks turn such a mismatch into a compile
// error.
static_assert(offsetof(VEK_BASE_DRIVER_NVM_REQUEST, Configuration) == offsetof(ethtool_eeprom, magic));
static_assert(offsetof(VEK_BASE_DRIVER_NVM_REQUEST, Offset) == offsetof(ethtool_eeprom, offset));
static_assert(offsetof(VEK_BASE_DRIVER_NVM_REQUEST, Length) == offsetof(ethtool_eeprom, len));
static_assert(offsetof(VEK_BASE_DRIVER_NVM_REQUEST, Data) == offsetof(ethtool_eeprom, data));

// Each flag says whether a transaction is open in its direction. They belong to the process and
// not to an adapter, so a read sequence open on one handle also refuses a single read on another,
// while writes are tracked apart from reads.
BOOLEAN Global_BaseDriverReadStarted = FALSE;
BOOLEAN Global_BaseDriverWriteStarted = FALSE;

namespace {

// Begin and end are separate bits, and a single access carries both: 0x100 | 0x200 = 0x300. A step
// in the middle of a sequence carries neither.
constexpr UINT32 kBeginTransaction = 0x100;
constexpr UINT32 kEndTransaction = 0x200;
constexpr UINT32 kSingleAccess = 0x300;
constexpr UINT32 kContinueTransaction = 0x000;
constexpr UINT32 kEraseModule = 0x400;
constexpr UINT32 kUpdateChecksum = 0xA00;
constexpr UINT32 kExecuteCommand = 0xF00;
constexpr UINT32 kRecordSlack = 19;  // the header and a little more, as the request has always been sized

// Copies at most 15 characters and always adds the NUL, so Destination must hold IFNAMSIZ bytes. A
// longer name is cut, not refused.
void CopyInterfaceName(CHAR *Destination, const CHAR *Source) {
    const size_t length = strnlen(Source, IFNAMSIZ - 1);
    std::memcpy(Destination, Source, length);
    Destination[length] = 0;
}

// What differs between reading and writing: the ethtool command, the flag of the open transaction,
// and the status reported when the ioctl fails with EFAULT.
struct Direction {
    UINT32 Command;
    BOOLEAN *Started;
    VEK_STATUS Default;
};

// One transaction step in either direction. Reads zero the data area and copy the answer out; writes copy
// the data in (never for an erase).
VEK_STATUS NvmStep(VEK_OS_ADAPTER *Handle, const Direction &Way, VEK_IOCTL_ACCESS_TYPE Access, UINT8 Module,
                   UINT32 Offset, UINT8 *Data, UINT32 Length) {
    if (Handle == nullptr) return VEK_INVALID_PARAMETER;
    if (Handle->BaseDriverFileDescriptor < 0) {
        VekMaskedDebugPrint(0x80000, "Error: Invalid driver file descriptor.\n");
        return VEK_INVALID_DRIVER_HANDLE;
    }
    // The sum is taken in 64 bits so that a huge Length cannot wrap to a small allocation:
    // 0xFFFFFFF0 + 19 gives 0x100000003, which the next test turns into a null record.
    const UINT64 record_size = static_cast<UINT64>(Length) + kRecordSlack;
    auto *record = record_size > 0xFFFFFFFFull
                       ? nullptr
                       : static_cast<VEK_BASE_DRIVER_NVM_REQUEST *>(
                             _VekAllocateMemory(static_cast<UINT32>(record_size), __FILE__, __LINE__));
    if (record == nullptr) {
        VekMaskedDebugPrint(0x80000, "Error: Can not allocate memory for IOCTL call structure.\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // This call may change the transaction flag, so it comes after the descriptor check and the
    // allocation. If either fails, the sequence state is still what the caller left.
    const UINT32 bits = _VekOsIoctlAccessTypeTranslation(Access, Way.Started);
    if (bits == VEK_NVM_TRANSACTION_REFUSED) {
        VekMaskedDebugPrint(0x80000, "Error: Wrong IOCTL transaction type for current state.\n");
        _VekFreeMemory(record, __FILE__, __LINE__);
        return VEK_INVALID_PARAMETER;
    }
    record->Command = Way.Command;
    record->Offset = Offset;
    record->Length = Length;
    // The module number fills bits 0 to 7, the transaction bits start at bit 8 and the device ID
    // at bit 16. Module 1 with a begin on device ID 0x1234 gives 0x12340101.
    record->Configuration = static_cast<UINT32>(Module) | bits | static_cast<UINT32>(Handle->DeviceId) << 16;
    const bool reading = Way.Command == VEK_ETHTOOL_GET_EEPROM;
    if (!reading && Data != nullptr && Access != VEK_IOCTL_ERASE_MODULE) std::memcpy(record->Data, Data, Length);

    struct ifreq request {};
    if (Handle->OsDeviceDetails != nullptr) {
        CopyInterfaceName(request.ifr_name, Handle->OsDeviceDetails->InterfaceName);
    }
    request.ifr_data = reinterpret_cast<char *>(record);
    VEK_STATUS status = VEK_SUCCESS;
    if (veksys::ioctl(Handle->BaseDriverFileDescriptor, SIOCETHTOOL, &request) < 0) {
        // errno is saved at once because the debug print and the free below may change it.
        const int error = errno;
        status = _VekLinuxIoctlResultToVekErrorCode(static_cast<UINT32>(error), Way.Default);
        if (reading) {
            VekMaskedDebugPrint(0x80000,
                                "Error %d: Can not read from NVM via Base Driver, module %d, offset 0x%X, data length %d.\n",
                                error, static_cast<int>(Module), Offset, static_cast<int>(Length));
        } else {
            VekMaskedDebugPrint(0x80000, "Error %d: Can not write to NVM via Base Driver.\n", error);
        }
        // A transaction that never began is not left open: the next single access must not be refused.
        if (bits == kBeginTransaction) *Way.Started = FALSE;
    } else if (reading && Data != nullptr) {
        // The caller's buffer is written only after the ioctl succeeded; on failure it keeps its
        // old content.
        std::memcpy(Data, record->Data, Length);
    }
    _VekFreeMemory(record, __FILE__, __LINE__);
    return status;
}

}  // namespace

// Turns the access type and the open flag into transaction bits, updating the flag on the way.
// Start, continue, stop gives 0x100, 0x000, 0x200, and leaves the flag FALSE again. The flag
// changes before the request is sent, so NvmStep has to undo it when a begin fails.
UINT32 _VekOsIoctlAccessTypeTranslation(VEK_IOCTL_ACCESS_TYPE Access, BOOLEAN *Started) {
    if (Started == nullptr) return VEK_NVM_TRANSACTION_REFUSED;
    switch (Access) {
    case VEK_IOCTL_START_TRANSACTION:
    case VEK_IOCTL_CONTINUE_TRANSACTION:
        // Start and continue are treated alike: whichever comes first opens the transaction, and a
        // repeated start merely continues it.
        if (*Started) return kContinueTransaction;
        *Started = TRUE;
        return kBeginTransaction;
    case VEK_IOCTL_STOP_TRANSACTION:
        // A stop with nothing open is a whole transaction in one step, so it gets both the begin
        // and the end bit.
        if (!*Started) return kSingleAccess;
        *Started = FALSE;
        return kEndTransaction;
    case VEK_IOCTL_SINGLE_TRANSACTION:
        // A single access carries the begin and end bits, which would cut into a sequence already
        // open in this direction, so it is refused until that sequence is stopped.
        return *Started ? VEK_NVM_TRANSACTION_REFUSED : kSingleAccess;
    case VEK_IOCTL_UPDATE_CHECKSUM:
        *Started = FALSE;
        return kUpdateChecksum;
    case VEK_IOCTL_ERASE_MODULE:
        return *Started ? VEK_NVM_TRANSACTION_REFUSED : kEraseModule;
    case VEK_IOCTL_EXECUTE_COMMAND:
        // Commands are accepted whether or not a transaction is open, and they leave the flag as
        // it is.
        return kExecuteCommand;
    default:
        return VEK_NVM_TRANSACTION_REFUSED;
    }
}

// Maps the errno of a failed ethtool request to a library status. Default is used for EFAULT
// alone, where the direction decides between a read and a write failure; unlisted values become
// VEK_IO_DRIVER_CALL_FAILED.
VEK_STATUS _VekLinuxIoctlResultToVekErrorCode(UINT32 Errno, VEK_STATUS Default) {
    switch (Errno) {
    case EPERM:
        return VEK_FLASH_REGION_PROTECTED;
    case ESRCH:
        return VEK_NOT_IMPLEMENTED;
    case EBADF:
    case ENOTTY:
        return VEK_INVALID_DRIVER_HANDLE;
    case EAGAIN:
    case EBUSY:
        return VEK_FLASH_IS_BUSY;
    case ENOMEM:
        return VEK_NOT_ENOUGH_SPACE;
    case EACCES:
        return VEK_ACCESS_DENIED;
    case EFAULT:
        return Default;
    case EINVAL:
        return VEK_INVALID_PARAMETER;
    default:
        return VEK_IO_DRIVER_CALL_FAILED;
    }
}

VEK_STATUS _VekBaseDriverWriteFlash(VEK_OS_ADAPTER *Handle, VEK_IOCTL_ACCESS_TYPE Access, UINT8 Module,
                                    UINT32 Offset, UINT8 *Data, UINT32 Length) {
    return NvmStep(Handle, {VEK_ETHTOOL_SET_EEPROM, &Global_BaseDriverWriteStarted, VEK_FLASH_WRITE_FAILED}, Access,
                   Module, Offset, Data, Length);
}

VEK_STATUS _VekBaseDriverReadFlashEx(VEK_OS_ADAPTER *Handle, VEK_IOCTL_ACCESS_TYPE Access, UINT8 Module,
                                     UINT32 Offset, UINT8 *Data, UINT32 Length) {
    return NvmStep(Handle, {VEK_ETHTOOL_GET_EEPROM, &Global_BaseDriverReadStarted, VEK_FLASH_READ_FAILED}, Access,
                   Module, Offset, Data, Length);
}

VEK_STATUS _VekBaseDriverReadFlash(VEK_OS_ADAPTER *Handle, UINT8 Module, UINT32 Offset, UINT8 *Data, UINT32 Length) {
    // Being a single transaction, this read is refused with VEK_INVALID_PARAMETER while a read
    // sequence is open.
    return _VekBaseDriverReadFlashEx(Handle, VEK_IOCTL_SINGLE_TRANSACTION, Module, Offset, Data, Length);
}

VEK_STATUS _VekBaseDriverReadEeprom16(VEK_OS_ADAPTER *Handle, UINT32 WordIndex, UINT16 *Data) {
    // The EEPROM request counts in bytes, so the word index is doubled: word 0x10 is read from
    // offset 0x20. The two bytes land in Data in the order they arrive, with no swap.
    return _VekBaseDriverReadFlash(Handle, 0, 2 * WordIndex, reinterpret_cast<UINT8 *>(Data), 2);
}

VEK_STATUS _VekBaseDriverWriteEeprom16(VEK_OS_ADAPTER *Handle, VEK_IOCTL_ACCESS_TYPE Access, UINT32 WordIndex,
                                       UINT16 *Data) {
    // A null Data sends a step of length 1 instead of 2, and NvmStep then copies no data.
    return _VekBaseDriverWriteFlash(Handle, Access, 0, 2 * WordIndex, reinterpret_cast<UINT8 *>(Data),
                                    Data == nullptr ? 1 : 2);
}

VEK_STATUS _VekBaseDriverEraseFlashModule(VEK_OS_ADAPTER *Handle, UINT8 Module, UINT16 Length) {
    // Length only goes into the request's length field, as an erase carries no data. It is refused
    // while a write sequence is open.
    return _VekBaseDriverWriteFlash(Handle, VEK_IOCTL_ERASE_MODULE, Module, 0, nullptr, Length);
}

VEK_STATUS _VekBaseDriverSendCommand(VEK_OS_ADAPTER *Handle, UINT8 *Command, UINT32 Length) {
    // A command travels as a write to module 0, offset 0, and its transaction bits tell it from
    // flash data. The answer is fetched separately through _VekBaseDriverReceiveWriteback.
    return _VekBaseDriverWriteFlash(Handle, VEK_IOCTL_EXECUTE_COMMAND, 0, 0, Command, Length);
}

VEK_STATUS _VekBaseDriverReceiveWriteback(VEK_OS_ADAPTER *Handle, UINT8 *Answer, UINT32 Length) {
    return _VekBaseDriverReadFlashEx(Handle, VEK_IOCTL_EXECUTE_COMMAND, 0, 0, Answer, Length);
}

VEK_STATUS VekGetBaseDriverVersion(VEK_OS_ADAPTER *Handle, CHAR *Version, UINT32 Length) {
    // Length 0 has to be refused here, because Length - 1 below would wrap around.
    if (Handle == nullptr || Version == nullptr || Length == 0) return VEK_INVALID_PARAMETER;
    const CHAR *interface = Handle->OsDeviceDetails != nullptr ? Handle->OsDeviceDetails->InterfaceName : "";
    struct ethtool_drvinfo info {};
    info.cmd = ETHTOOL_GDRVINFO;
    struct ifreq request {};
    CopyInterfaceName(request.ifr_name, interface);
    request.ifr_data = reinterpret_cast<char *>(&info);
    int result = -1;
    int error = EBADF;
    // A socket of its own is opened for the query, so it works even when the adapter has no
    // base-driver descriptor.
    const int sock = veksys::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock >= 0) {
        result = veksys::ioctl(sock, SIOCETHTOOL, &request);
        // errno is taken before close, which could overwrite it.
        error = errno;
        veksys::close(sock);
    } else {
        error = errno;
    }
    if (result < 0) {
        VekMaskedDebugPrint(0x4000, "Interface info ioctl failed for %s (errno: %d - %s)\n", request.ifr_name, error,
                            std::strerror(error));
        return VEK_INVALID_PCI_SLOT;
    }
    const size_t available = strnlen(info.version, sizeof info.version);
    // The version is cut to leave room for the NUL: with Length 8, a 12-character version yields 7
    // characters. strnlen keeps the scan inside the field should it lack a terminator.
    const size_t count = available < Length - 1 ? available : Length - 1;
    std::memcpy(Version, info.version, count);
    Version[count] = 0;
    return VEK_SUCCESS;
}
