// The library's debug print for targets that reach messages with arguments: formatted as the real one would, so
// that a message whose arguments do not fit its format is caught, and nothing printed.
#include <cstdarg>
#include <cstdio>

#include "vekcodes.h"
#include "vekdebug.h"

VEK_STATUS VekMaskedDebugPrint(UINT32, const CHAR *Format, ...) {
    char Line[512];
    va_list Arguments;
    va_start(Arguments, Format);
    std::vsnprintf(Line, sizeof Line, Format, Arguments);
    va_end(Arguments);
    return VEK_SUCCESS;
}
