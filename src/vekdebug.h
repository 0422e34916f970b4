// Masked debug print: every line names a topic mask and is written only when the mask is enabled.
#pragma once

#include "vekos.h"
#include "vektypes.h"

extern UINT32 Global_DebugPrintMask;
extern UINT32 Global_SdkDebugPrintMask;
extern UINT32 Global_DebugMaskStack[256];
extern UINT32 Global_DebugMaskStackIndex;
extern VEK_SPIN_LOCK Global_DebugSyncSpinLock;
extern BOOLEAN Global_FileDebugPrintEnabled;
extern BOOLEAN Global_SdkDebugPrintEnabled;
extern BOOLEAN Global_DebugPrintToSyslog;
extern CHAR Global_Year[5];
// The time stamp of the first stamped line: every later line carries the milliseconds since it.
extern UINT64 Global_DebugStartTime;
extern bool Global_DebugStartTimeTaken;

VEK_STATUS VekMaskedDebugPrint(UINT32 Mask, const CHAR *Format, ...) __attribute__((format(printf, 2, 3)));
// Whether VekMaskedDebugPrint writes lines of `Mask`: the per-frame and per-register paths ask it first, so a
// disabled print costs them no call.
inline bool VekDebugMaskEnabled(UINT32 Mask) { return (Mask & (Global_DebugPrintMask | Global_SdkDebugPrintMask)) != 0; }
VEK_STATUS VekDebugPrint(const CHAR *Format, ...) __attribute__((format(printf, 1, 2)));
void VekEnableDebugPrint(UINT32 Mask);
void _VekEnableSdkDebugPrint(UINT32 Mask);
void _VekEnableDebugPrint(UINT32 Unused);
VEK_STATUS VekDebugPrintPushMask(UINT32 Mask);
VEK_STATUS VekDebugPrintCheckAndPushMask(UINT32 Check, UINT32 Mask, UINT32 *Index, BOOLEAN OrCurrent);
UINT32 VekDebugPrintPopMask();
UINT32 VekDebugPrintCheckAndPopMask(UINT32 Check, UINT32 Index);
UINT32 VekGetCurrentDebugPrintMask();
void VekSendDebuggerMessagesToSyslog(BOOLEAN ToSyslog);
BOOLEAN VekIsDebugFileOpen();
VEK_STATUS VekDebugPrintOpenFile(const CHAR *Path);
VEK_STATUS VekDebugPrintCloseFile();
VEK_STATUS _VekSdkDebugPrintOpenFile();
VEK_STATUS _VekSdkDebugPrintCloseFile();
BOOLEAN _VekCheckSystemVariableForDebugMask(UINT32 *Mask);
VEK_STATUS _VekDebugPrintToDebugger(const CHAR *Text);
VEK_STATUS VekDebugPrintSupport(UINT32 *Capabilities);
CHAR *VekGetCopyrightYear();
UINT32 _VekBitSwap(UINT32 Value, UINT32 Count);
