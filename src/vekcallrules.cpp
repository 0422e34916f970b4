// The table of dispatch defaults that every public call takes its answers from, and the read-only rule the calls
// and the lowest NVM writers share. Kept apart from the readers so that code built on its own (the fuzz targets'
// libraries) links them without the operations table.
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"

const VEK_CALL_DEFAULTS Global_VekCallDefaults[VEK_CALL_COUNT] = {
#define VEK_NDI_CALL(name, slot, bad, nullargs, zeroargs, refused, empty, kind, access) \
    {#name, slot, bad, nullargs, zeroargs, refused, empty, kind, access},
#define VEK_CORE_CALL(name, bad, access) {#name, VEK_NO_SLOT, bad, 0, 0, 1, 0, VEK_NOT_DISPATCHED, access},
#include "vekcalls.def"
#undef VEK_NDI_CALL
#undef VEK_CORE_CALL
};

bool _VekNvmWriteRefused(const VEK_ADAPTER_STRUCTURE *Adapter, const CHAR *What) {
    if (!_VekNvmIsReadOnly(Adapter)) return false;
    VekMaskedDebugPrint(0x880000, "%s refused: the adapter was opened with the NVM read-only\n", What);
    return true;
}
