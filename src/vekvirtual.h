// Virtual functions and the private operations table: the dispatchers of the private slots and the
// virtual-function handles they take.
#pragma once

#include "vekadapter.h"

// The private dispatchers of the slot list: PF and VF rows are generated, CUSTOM rows written by hand with
// the slot's signature.
#define VEK_PRIVATE_DECLARE_PF(result, params, reader) result reader(VEK_NAMED_PARAMS params);
#define VEK_PRIVATE_DECLARE_VF(result, params, reader) result reader(VEK_NAMED_PARAMS params);
#define VEK_PRIVATE_DECLARE_CUSTOM(result, params, reader) result reader(VEK_NAMED_PARAMS params);
#define VEK_PRIVATE_DECLARE_OWN(result, params, reader)
#define VEK_NDI_PRIVATE_SLOT(index, member, type, result, params, reader, form) \
    VEK_PRIVATE_DECLARE_##form(result, params, reader)
#include "ndi_functions.def"
#undef VEK_PRIVATE_DECLARE_PF
#undef VEK_PRIVATE_DECLARE_VF
#undef VEK_PRIVATE_DECLARE_CUSTOM
#undef VEK_PRIVATE_DECLARE_OWN

// The slot receives only the out-pointer; an unlisted handle gives 0xC5DA2001.
VEK_STATUS _VekGetOriginalETrackIdOffset(VEK_ADAPTER_HANDLE Handle, UINT32 *Offset);
