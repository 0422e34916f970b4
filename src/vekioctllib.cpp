// Wrappers of the kernel driver's operating-system services and PCI configuration requests.
#include "vekioctl.h"
#include "vekos.h"

void VekDelayMicrosecondsIoctl(UINT32 Microseconds) {
    VEK_OS_DELAY_BLOCK block{Microseconds};
    _VekSendIoctl(VEK_IOCTL_OS_SERVICES, VEK_OS_DELAY_MICROSECONDS, block);
}

namespace {
UINT32 AtomicRequest(UINT64 FunctionId, UINT32 *Address) {
    VEK_OS_ATOMIC_BLOCK block{0, 0, reinterpret_cast<UINT64>(Address)};
    _VekSendIoctl(VEK_IOCTL_OS_SERVICES, FunctionId, block);
    return block.Result;
}
}  // namespace

UINT32 VekAtomicIncrement32Ioctl(UINT32 *Address) { return AtomicRequest(VEK_OS_ATOMIC_INCREMENT32, Address); }
UINT32 VekAtomicDecrement32Ioctl(UINT32 *Address) { return AtomicRequest(VEK_OS_ATOMIC_DECREMENT32, Address); }

UINT32 VekAtomicTestSet32Ioctl(UINT32 *Address, UINT32 First, UINT32 Second) {
    VEK_OS_ATOMIC_TEST_SET_BLOCK block{0, 0, reinterpret_cast<UINT64>(Address), First, Second};
    _VekSendIoctl(VEK_IOCTL_OS_SERVICES, VEK_OS_ATOMIC_TEST_SET32, block);
    return block.Result;
}
