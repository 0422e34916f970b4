// Operating-system layer of the hardware access library: start-up and shutdown, driver connection,
// time, delays, the interval timer, locks, atomics and threads.
#pragma once

#include <pthread.h>

#include "vektypes.h"

// Start-up state, decided once per process by VekInitializeOs.
extern BOOLEAN Global_XjDriverLessMode;
extern int Global_VekDeviceFileDescriptor;
extern BOOLEAN Global_CanMapUserSpace;
extern int Global_DevMemFilePtr;
extern const CHAR *VekDriverVersion;

// Run domains reported by the driver.
enum : UINT32 { VEK_RUN_DOMAIN_BARE_METAL = 0, VEK_RUN_DOMAIN_XEN_DOM0 = 1, VEK_RUN_DOMAIN_XEN_DOMU = 2 };

VEK_STATUS VekInitializeOs();
VEK_STATUS VekExitOs();
BOOLEAN VekIsTargetOperatingSystem(UINT32 *OsType);
VEK_STATUS VekCheckSecurity();
VEK_STATUS VekConnectToDriver();
VEK_STATUS VekDisconnectFromDriver();
VEK_STATUS VekGetDriverVersion(CHAR *Version);
VEK_STATUS VekGetOsRunDomain(UINT32 *Domain);
BOOLEAN VekCanMapMemoryToUserSpace();
void VekDisableMapMemoryToUserSpace();
BOOLEAN _VekIsDriverlessModeOs();
BOOLEAN VekIsDriverlessMode();

// Driver reference count (driver-management requests).
UINT32 _VekDriverGetReferenceCount();
UINT32 _VekDriverIncrementReferenceCount();
UINT32 _VekDriverDecrementReferenceCount();

// Time.
UINT64 VekGetTimeStamp();
UINT64 VekGetTimeStampsPerMillisecond();
UINT64 VekGetTimeStampsPerMicrosecond();
void VekDelayMicroseconds(UINT32 Microseconds);
void VekDelayMilliseconds(UINT32 Milliseconds);
void VekDelayMicrosecondsIoctl(UINT32 Microseconds);

// The one periodic timer.
typedef void (*VEK_TIMER_CALLBACK)(void *Context);
struct VEK_TIMER_OBJECT {
    VEK_TIMER_CALLBACK Callback;
    UINT32 Active;  // also the timer id: 1 while a timer runs
    struct {
        INT64 IntervalSeconds;
        INT64 IntervalMicroseconds;
        INT64 ValueSeconds;
        INT64 ValueMicroseconds;
    } Timer;
    void *Context;
};
static_assert(sizeof(VEK_TIMER_OBJECT) == 56);
extern VEK_TIMER_OBJECT Global_TimerObjects;
VEK_STATUS VekRegisterTimerCallback(VEK_TIMER_CALLBACK Callback, UINT32 *PeriodMilliseconds, void *Context,
                                    UINT32 *TimerId);
VEK_STATUS VekUnregisterTimerCallback(UINT32 TimerId);

// Spin locks are process mutexes embedded in their owners.
typedef pthread_mutex_t VEK_SPIN_LOCK;
int VekInitializeSpinLock(VEK_SPIN_LOCK *Lock);
int VekAcquireSpinLock(VEK_SPIN_LOCK *Lock);
int VekReleaseSpinLock(VEK_SPIN_LOCK *Lock);
int VekFreeSpinLock(VEK_SPIN_LOCK *Lock);

// Atomics are carried out by the kernel driver.
UINT32 VekAtomicIncrement32(UINT32 *Address);
UINT32 VekAtomicDecrement32(UINT32 *Address);
UINT32 VekAtomicTestSet32(UINT32 *Address, UINT32 First, UINT32 Second);

// Threads run to completion on the caller's thread.
typedef void (*VEK_THREAD_FUNCTION)(void *Context);
VEK_STATUS VekCreateThread(VEK_THREAD_FUNCTION Function, void *Context, UINT32 *ThreadId);
VEK_STATUS VekTerminateThread(UINT32 ThreadId);
BOOLEAN VekIsThreadRunning(UINT32 ThreadId);

// System queries.
UINT32 VekGetLogicalCpuCount();
UINT64 _VekGetMemorySize();
BOOLEAN VekOsSupportsIoMode();
int VekRebootSystem();
int _VekClearScreen();
UINT32 _VekFindEfiRsdPtrStructureTable();

// The tool's own main routine, called by main between start-up and shutdown.
int VekMain(int argc, CHAR **argv);
