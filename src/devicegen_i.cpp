// The public readers of the operations table that only dispatch, generated from the slot list (the table of
// dispatch defaults they take their answers from is in vekcallrules.cpp).
#include "vekadapter.h"
#include "vekcodes.h"

const CHAR *const Global_VekNdiSlotNames[VEK_NDI_SLOT_COUNT] = {
#define VEK_NDI_SLOT(index, member, type, result, params, reader, form) #member,
#include "ndi_functions.def"
};

const CHAR *const Global_VekNdiPrivateSlotNames[VEK_NDI_PRIVATE_SLOT_COUNT] = {
#define VEK_NDI_PRIVATE_SLOT(index, member, type, result, params, reader, form) #member,
#include "ndi_functions.def"
};

// Every reader's row names the slot the reader reads.
namespace {
constexpr UINT32 kCallSlots[VEK_CALL_COUNT] = {
#define VEK_NDI_CALL(name, slot, bad, nullargs, zeroargs, refused, empty, kind, access) slot,
#define VEK_CORE_CALL(name, bad, access) VEK_NO_SLOT,
#include "vekcalls.def"
#undef VEK_NDI_CALL
#undef VEK_CORE_CALL
};
}  // namespace
#define VEK_NDI_SLOT(index, member, type, result, params, reader, form) VEK_NDI_CHECK_ROW_##form(index, reader)
#define VEK_NDI_CHECK_ROW_PLAIN(index, reader) \
    static_assert(kCallSlots[VEK_CALL_##reader] == (index), #reader " reads another slot");
#define VEK_NDI_CHECK_ROW_CUSTOM(index, reader) VEK_NDI_CHECK_ROW_PLAIN(index, reader)
#define VEK_NDI_CHECK_ROW_OWN(index, reader)
#define VEK_NDI_CHECK_ROW_LATER(index, reader)
#define VEK_NDI_CHECK_ROW_NONE(index, reader)
#include "ndi_functions.def"

// The generated readers.
#define VEK_NDI_DEFINE_PLAIN(member, result, params, reader)                                                \
    result reader(VEK_NAMED_PARAMS params) {                                                                \
        return _VekDispatch<&VEK_NDI_FUNCTION_TABLE::member, result>(VEK_CALL_##reader, VEK_PARAM_NAMES params); \
    }
#define VEK_NDI_DEFINE_CUSTOM(member, result, params, reader)
#define VEK_NDI_DEFINE_OWN(member, result, params, reader)
#define VEK_NDI_DEFINE_LATER(member, result, params, reader)
#define VEK_NDI_DEFINE_NONE(member, result, params, reader)
#define VEK_NDI_SLOT(index, member, type, result, params, reader, form) \
    VEK_NDI_DEFINE_##form(member, result, params, reader)
#include "ndi_functions.def"

VEK_STATUS VekGetNoOfVmdqPoolsSupported(VEK_ADAPTER_HANDLE Handle, UINT32 *Pools, UINT32 *QueuesPerPool,
                                        BOOLEAN *Contiguous) {
    // The defaults come first, so that a caller finds sensible values whatever happens next.
    if (Pools != nullptr) *Pools = 1;
    if (QueuesPerPool != nullptr) *QueuesPerPool = 1;
    if (Contiguous != nullptr) *Contiguous = TRUE;
    return _VekDispatch<&VEK_NDI_FUNCTION_TABLE::VekFuncGetNoOfVmdqPoolsSupported, VEK_STATUS>(
        VEK_CALL_VekGetNoOfVmdqPoolsSupported, Handle, Pools, QueuesPerPool, Contiguous);
}
