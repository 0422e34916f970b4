// Masked debug print: topic masks, the mask stack, the debug file and the SDK log.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "vekcodes.h"
#include "vekdebug.h"
#include "veksys.h"

// Formats debug messages into a fixed buffer on the stack and sends them to an open file or to the
// debugger, filtered by bit masks. The masked print can also copy its line to a second SDK log,
// while the plain print uses the main output alone. A stack of masks lets callers change the main
// filter for a while and then restore it, with the mask in force mirrored in its top slot. One
// lock covers formatting and output in both print functions, so that lines from different threads
// do not mix.
UINT32 Global_DebugPrintMask = 0;
UINT32 Global_SdkDebugPrintMask = 0;
// Slot 0 holds the base mask and the index names the slot in use, so 256 slots hold the base plus
// 255 pushes.
UINT32 Global_DebugMaskStack[256] = {};
UINT32 Global_DebugMaskStackIndex = 0;
// Ready for use without a setup call. It is not recursive, so code that runs while it is held must
// not call either print function.
VEK_SPIN_LOCK Global_DebugSyncSpinLock = PTHREAD_MUTEX_INITIALIZER;
BOOLEAN Global_FileDebugPrintEnabled = FALSE;
BOOLEAN Global_SdkDebugPrintEnabled = FALSE;
CHAR Global_Year[5] = {};
UINT64 Global_DebugStartTime = 0;
// A separate flag, because 0 could itself be a real time stamp.
bool Global_DebugStartTimeTaken = false;

namespace {

constexpr size_t kLineSize = 560;
constexpr size_t kPlainLineSize = 512;
constexpr UINT32 kEnableMarkerMask = 0x20000;
constexpr char kOpeningBanner[] = "-------------Opening debuglog file-------------\n";
constexpr char kClosingBanner[] = "-------------Closing debuglog file-------------\n";
// sizeof counts the terminating zero, hence the minus one.
static_assert(sizeof kOpeningBanner - 1 == 48 && sizeof kClosingBanner - 1 == 48);

// -1 means closed, since 0 is a valid descriptor; the tests therefore ask for >= 0.
int Global_DebugFileDescriptor = -1;     // the debug file, when open
int Global_SdkDebugFileDescriptor = -1;  // "XJSDK.LOG", when open

// Log files are created owner-only and never through a symbolic link.
int OpenLogFile(const char *path) {
    // O_APPEND keeps what earlier runs wrote, and O_CLOEXEC keeps the descriptor out of programs
    // started by exec. The 0600 mode applies only when this call creates the file.
    return veksys::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Loops because write may take only part of the text. A result of 0 or below ends it, so it cannot
// spin on a descriptor that accepts nothing.
bool WriteAll(int fd, const char *text, size_t length) {
    while (length > 0) {
        const ssize_t written = veksys::write(fd, text, length);
        if (written <= 0) return false;
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// The result is dropped: a failed log write does not reach the code that prints.
void WriteText(int fd, const char *text) { WriteAll(fd, text, std::strlen(text)); }

}  // namespace

VEK_STATUS VekMaskedDebugPrint(UINT32 Mask, const CHAR *Format, ...) {
    // One bit shared with either mask is enough: topic 0x40000 passes when only the SDK mask has
    // that bit. A filtered message also returns 0.
    if ((Mask & (Global_DebugPrintMask | Global_SdkDebugPrintMask)) == 0) return 0;
    const UINT64 rate = VekGetTimeStampsPerMillisecond();

    VekAcquireSpinLock(&Global_DebugSyncSpinLock);
    char line[kLineSize];
    int prefix = 0;
    // A rate of 0 would make the division below fail, so the line then carries no time.
    if (rate != 0) {
        const UINT64 now = VekGetTimeStamp();
        if (!Global_DebugStartTimeTaken) {
            Global_DebugStartTime = now;
            Global_DebugStartTimeTaken = true;
        }
        // Sixteen bits keep the time within five digits, so it starts again after 65535: 70000 ms
        // after the first line prints as 04464.
        const UINT16 milliseconds = static_cast<UINT16>((now - Global_DebugStartTime) / rate);
        prefix = std::snprintf(line, sizeof line, "%08x:%05d: ", Mask, milliseconds);
    } else {
        prefix = std::snprintf(line, sizeof line, "%08x: ", Mask);
    }
    va_list arguments;
    va_start(arguments, Format);
    // The timed prefix takes 16 characters, which leaves 544 bytes including the terminator.
    // Longer messages are cut and still terminated.
    std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), Format, arguments);
    va_end(arguments);

    if (Global_FileDebugPrintEnabled && Global_DebugFileDescriptor >= 0) {
        WriteText(Global_DebugFileDescriptor, line);
    } else {
        _VekDebugPrintToDebugger(line);
    }
    // This copy is additional to the main output above, not a replacement for it.
    if (Global_SdkDebugPrintEnabled && Global_SdkDebugFileDescriptor >= 0) WriteText(Global_SdkDebugFileDescriptor, line);
    VekReleaseSpinLock(&Global_DebugSyncSpinLock);
    return 0;
}

VEK_STATUS VekDebugPrint(const CHAR *Format, ...) {
    // Plain prints depend on bit 0 of the main mask alone; the SDK mask has no say here.
    if ((Global_DebugPrintMask & 1) == 0) return 0;
    VekAcquireSpinLock(&Global_DebugSyncSpinLock);
    char line[kPlainLineSize];
    va_list arguments;
    va_start(arguments, Format);
    std::vsnprintf(line, sizeof line, Format, arguments);
    va_end(arguments);
    if (Global_FileDebugPrintEnabled && Global_DebugFileDescriptor >= 0) {
        WriteText(Global_DebugFileDescriptor, line);
    } else {
        _VekDebugPrintToDebugger(line);
    }
    VekReleaseSpinLock(&Global_DebugSyncSpinLock);
    return 0;
}

void VekEnableDebugPrint(UINT32 Mask) {
    Global_DebugPrintMask = Mask;
    // Drops earlier pushes and makes the new mask the base that later pops return to.
    Global_DebugMaskStackIndex = 0;
    Global_DebugMaskStack[0] = Mask;
    if (Mask & kEnableMarkerMask) _VekEnableDebugPrint(Mask);
}

void _VekEnableSdkDebugPrint(UINT32 Mask) {
    // The SDK mask has no stack; pushes and pops leave it alone.
    Global_SdkDebugPrintMask = Mask;
    if (Mask & kEnableMarkerMask) _VekEnableDebugPrint(Mask);
    Global_SdkDebugPrintEnabled = TRUE;
}

VEK_STATUS VekDebugPrintPushMask(UINT32 Mask) {
    // Index 254 is the last one accepted, as it moves to 255, the final slot. A full stack leaves
    // the mask unchanged.
    if (Global_DebugMaskStackIndex > 254) return VEK_DEBUG_STACK_SPACE_IS_FULL;
    ++Global_DebugMaskStackIndex;
    Global_DebugMaskStack[Global_DebugMaskStackIndex] = Mask;
    Global_DebugPrintMask = Mask;
    return VEK_SUCCESS;
}

VEK_STATUS VekDebugPrintCheckAndPushMask(UINT32 Check, UINT32 Mask, UINT32 *Index, BOOLEAN OrCurrent) {
    if (Index == nullptr) return VEK_INVALID_PARAMETER;
    // All bits of Check must be in the top mask. Otherwise this reports success without a push and
    // leaves *Index as it was, so a caller that must tell the cases apart has to preset it.
    if ((Global_DebugMaskStack[Global_DebugMaskStackIndex] & Check) != Check) return VEK_SUCCESS;
    if (OrCurrent) Mask |= Global_DebugPrintMask;
    const VEK_STATUS status = VekDebugPrintPushMask(Mask);
    *Index = Global_DebugMaskStackIndex;
    return status;
}

// Returns the mask that was in force before the pop. With base 1 and 0x40000 pushed, it returns
// 0x40000 and puts 1 back. At the base nothing changes.
UINT32 VekDebugPrintPopMask() {
    const UINT32 current = Global_DebugPrintMask;
    if (Global_DebugMaskStackIndex > 0) {
        --Global_DebugMaskStackIndex;
        Global_DebugPrintMask = Global_DebugMaskStack[Global_DebugMaskStackIndex];
    }
    return current;
}

// Counterpart of VekDebugPrintCheckAndPushMask, taking the index it stored. Index only selects the
// mask to test; the pop itself removes the top level.
UINT32 VekDebugPrintCheckAndPopMask(UINT32 Check, UINT32 Index) {
    if (Index > Global_DebugMaskStackIndex || Index >= 256) return 0;
    if ((Global_DebugMaskStack[Index] & Check) != Check) return 0;
    return VekDebugPrintPopMask();
}

UINT32 VekGetCurrentDebugPrintMask() { return Global_DebugPrintMask; }

BOOLEAN VekIsDebugFileOpen() { return Global_DebugFileDescriptor >= 0 ? TRUE : FALSE; }

VEK_STATUS VekDebugPrintOpenFile(const CHAR *Path) {
    if (Path == nullptr || Global_DebugFileDescriptor >= 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    // Opening the main file turns SDK logging off first, and it stays off even if the open below
    // fails.
    if (Global_SdkDebugPrintEnabled) {
        _VekSdkDebugPrintCloseFile();
        Global_SdkDebugPrintEnabled = FALSE;
        Global_SdkDebugPrintMask = 0;
    }
    const int fd = OpenLogFile(Path);
    if (fd < 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    Global_DebugFileDescriptor = fd;
    Global_FileDebugPrintEnabled = TRUE;
    WriteText(fd, kOpeningBanner);
    return VEK_SUCCESS;
}

VEK_STATUS VekDebugPrintCloseFile() {
    if (Global_DebugFileDescriptor >= 0) {
        WriteText(Global_DebugFileDescriptor, kClosingBanner);
        veksys::close(Global_DebugFileDescriptor);
        Global_DebugFileDescriptor = -1;
    }
    // Later prints then go to the debugger. Closing with no file open is harmless and also
    // succeeds.
    Global_FileDebugPrintEnabled = FALSE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekSdkDebugPrintOpenFile() {
    if (Global_SdkDebugFileDescriptor >= 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    // A relative name, so the log lands in the current working directory. Opening it does not
    // start the output; _VekEnableSdkDebugPrint sets the flag for that.
    const int fd = OpenLogFile("XJSDK.LOG");
    if (fd < 0) return VEK_RESOURCE_IS_UNAVAILABLE;
    Global_SdkDebugFileDescriptor = fd;
    WriteText(fd, kOpeningBanner);
    return VEK_SUCCESS;
}

VEK_STATUS _VekSdkDebugPrintCloseFile() {
    if (Global_SdkDebugFileDescriptor >= 0) {
        WriteText(Global_SdkDebugFileDescriptor, kClosingBanner);
        veksys::close(Global_SdkDebugFileDescriptor);
        Global_SdkDebugFileDescriptor = -1;
    }
    return VEK_SUCCESS;
}

BOOLEAN _VekCheckSystemVariableForDebugMask(UINT32 *Mask) {
    const char *text = veksys::getenv("XJ_DEBUG_LOG");
    if (text == nullptr) return FALSE;
    UINT32 value = 0;
    if (std::strlen(text) == 10 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (int i = 0; i < 8; ++i) {
            const char digit = text[2 + i];
            UINT32 nibble = 0;
            if (digit >= '0' && digit <= '9') nibble = static_cast<UINT32>(digit - '0');
            else if (digit >= 'a' && digit <= 'f') nibble = static_cast<UINT32>(digit - 'a' + 10);
            else if (digit >= 'A' && digit <= 'F') nibble = static_cast<UINT32>(digit - 'A' + 10);
            // The first digit lands in the highest nibble: in "0x00040001" the 4 is shifted by 16
            // and the 1 by 0, giving 0x40001.
            value |= nibble << (4 * (7 - i));
        }
    }
    // Zero doubles as the mark for malformed text, so "0x00000000" is refused as well.
    if (value != 0) {
        if (Mask != nullptr) *Mask = value;
        return TRUE;
    }
    // Goes straight to the debugger, because the mask that would let a filtered print through may
    // not be set yet.
    _VekDebugPrintToDebugger("Env. variable debug mask incorrect, '0xXXXXXXXX' hexadecimal format should be used!\n");
    return FALSE;
}

VEK_STATUS VekDebugPrintSupport(UINT32 *Capabilities) {
    if (Capabilities != nullptr) *Capabilities = 27;
    return 0;
}

CHAR *VekGetCopyrightYear() {
    // Five bytes are the four digits and the terminator. Callers share this one static buffer.
    std::memcpy(Global_Year, "2016", 5);
    return Global_Year;
}

// Mirrors the low Count bits: 0x03 with Count 8 becomes 0xC0. For a Count above 32, the target
// test drops bits that would land outside the result and prevents an oversized shift.
UINT32 _VekBitSwap(UINT32 Value, UINT32 Count) {
    UINT32 result = 0;
    for (UINT32 i = 0; i < Count && i < 32; ++i) {
        const UINT32 target = Count - 1 - i;
        if ((Value & (1u << i)) && target < 32) result |= 1u << target;
    }
    return result;
}
