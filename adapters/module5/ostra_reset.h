// Adapter module 5: the waits around the controller's resets.
#pragma once

#include "module5.h"

// The reset registers: trigger (4 EMP, 2 global, 1 core), status (bits 1:0 busy), delay (bits 5:0, 100 ms units)
// and the firmware modules' done flags (bits 3 and 4).
inline constexpr UINT32 OSTRA_GLGEN_RTRIG = 0xB8190;
inline constexpr UINT32 OSTRA_GLGEN_RSTAT = 0xB8188;
inline constexpr UINT32 OSTRA_GLGEN_RSTCTL = 0xB8180;
inline constexpr UINT32 OSTRA_GLNVM_ULD_DONE = 0x18;

// Waits out an EMP reset (the NVM update's): the reset delay, the reset status, then the firmware's done flags.
VEK_STATUS _VekOstraWaitForResetCompletion(VEK_ADAPTER_HANDLE Handle);

// Triggers one reset kind and waits for it: EMP, global or core through the trigger register, PF through the
// shared code; a VF reset is not supported (0xC5DA0003), any other kind gives 1.
VEK_STATUS _VekOstraResetAdapterHw(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_RESET_TYPE ResetType);

// Start, stop and reset of the operations table. Start sets the queues up through the host memory cache and the
// interrupt link list; a start that fails gives back what it set up, so a retry starts afresh.
VEK_STATUS _VekOstraStartAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraStopAdapter(VEK_ADAPTER_HANDLE Handle);
VEK_STATUS _VekOstraResetAdapter(VEK_ADAPTER_HANDLE Handle);
// The whole cycle: stop, admin queue down, one reset kind, admin queue up, start.
VEK_STATUS _VekOstraResetAdapterEx(VEK_ADAPTER_HANDLE Handle, VEK_OSTRA_RESET_TYPE ResetType);
// Finishes the alternate-RAM configuration; a global reset the firmware asks for runs the reset cycle.
VEK_STATUS _VekOstraCloseAltRamConfiguration(VEK_ADAPTER_HANDLE Handle);
