// Adapter module 5: the steps around a flash update that the firmware carries out itself: the OEM post-update
// flow, asked for once an image has been written.
#include "ostra_flashmap.h"
#include "vekcodes.h"

VEK_STATUS _VekOstraRunOemPostUpdate(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) return status;
    const INT32 sent = ostra_aq_oem_post_update(_VekOstraShared(Handle), nullptr, 0, nullptr);
    _VekOstraReleaseToolsAq(Handle);
    // A firmware without the step has nothing to run: that is no failure.
    return sent == OSTRA_SUCCESS || sent == OSTRA_ERR_NOT_IMPLEMENTED ? VEK_SUCCESS : VEK_ADMIN_QUEUE_COMMAND_FAILED;
}
