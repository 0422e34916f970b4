// Adapter module 5: the steps around a flash update: the OEM post-update flow the firmware runs once an image has
// been written, and the flash compared with an image module by module.
#include "ostra_flashmap.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekflashimage.h"

VEK_STATUS _VekOstraRunOemPostUpdate(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) return status;
    const INT32 sent = ostra_aq_oem_post_update(_VekOstraShared(Handle), nullptr, 0, nullptr);
    _VekOstraReleaseToolsAq(Handle);
    // A firmware without the step has nothing to run: that is no failure.
    return sent == OSTRA_SUCCESS || sent == OSTRA_ERR_NOT_IMPLEMENTED ? VEK_SUCCESS : VEK_ADMIN_QUEUE_COMMAND_FAILED;
}

// ---- The flash compared with an image, module by module ----------------------------------------------------------

VEK_STATUS _VekOstraVerifyNvm(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes, VEK_FLASH_MODULES *FailModule,
                              UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    const char *name = "_VekOstraVerifyNvm";
    constexpr UINT32 kFlashTopic = 0x80000;
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "%s: Error: Unable to acquire admin queue \n", name);
        return status;
    }
    UINT16 map = 0;
    if ((status = _VekOstraGetNvmMapVersion(Handle, &map, nullptr, nullptr, 0)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to get NVM map version\n");
        _VekOstraReleaseToolsAq(Handle);
        return status;
    }
    // The modules compared: every supported one past the shadow RAM; older maps have no management modules.
    const bool early = map <= 0x2010 && map != 0x1016;
    VEK_FLASH_MODULES modules[21] = {};
    UINT32 count = 0;
    for (UINT32 m = 1; m <= 21; ++m) {
        const auto module = static_cast<VEK_FLASH_MODULES>(m);
        if (early && (module == VEK_OSTRA_MODULE_MNG || module == VEK_OSTRA_MODULE_EMP_SETTINGS)) continue;
        if (VekIsFlashModuleSupported(Handle, module)) modules[count++] = module;
    }
    for (UINT32 n = 0; n < count && status == VEK_SUCCESS; ++n) {
        const VEK_FLASH_MODULES module = modules[n];
        bool compare = true;
        if (module == VEK_OSTRA_MODULE_CONFIGURATION_METADATA) {
            BOOLEAN image = FALSE, flash = FALSE;
            if ((status = _VekOstraIsAdaptiveNvmEnabled(Handle, Image, Bytes, &image, &flash)) != VEK_SUCCESS) break;
            if (image != flash) {
                status = VEK_FLASH_IMAGE_IS_BAD;
                VekMaskedDebugPrint(kFlashTopic, "%s: Error 0x%X - Adaptive NVM is not supported in both Image and Flash\n",
                                    name, status);
                if (FailModule != nullptr) *FailModule = module;
                break;
            }
            compare = image != FALSE;
        }
        if (compare && (status = _VekGenericVerifyNvmModule(Handle, Image, Bytes, module, FailOffset, nullptr)) !=
                           VEK_SUCCESS) {
            if (FailModule != nullptr) *FailModule = module;
            VekMaskedDebugPrint(kFlashTopic, "%s: Error 0x%X - module %d verification failed\n", name, status,
                                static_cast<int>(module));
            break;
        }
        if (Progress != nullptr) Progress(100 * (n + 1) / count);
    }
    _VekOstraReleaseToolsAq(Handle);
    return status;
}

// ---- The free area a module update is staged in ------------------------------------------------------------------

VEK_STATUS _VekOstraEraseFlashModuleFpa(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    constexpr UINT32 kPollMilliseconds = 100, kPolls = 800;
    if (Module == VEK_FLASH_MODULE_SHADOW_RAM || !_VekOstraIsFlashModuleSupported(Handle, Module)) return 1;
    // A module without a free area keeps the starting value, which has no pointer.
    auto fpa = static_cast<VEK_FLASH_MODULES>(VEK_FLASH_MODULE_COUNT);
    UINT8 pointer = 0;
    VEK_STATUS status = _VekOstraGetFlashModuleFpa(Handle, Module, &fpa);
    if (status == VEK_SUCCESS) status = _VekOstraGetFlashModulePointerOffset(Handle, fpa, &pointer);
    if (status == VEK_SUCCESS) status = VekAcquireFlashOwnership(Handle, TRUE);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Error: _VekOstraEraseFlashModule returned %x\n", status);
        return status;
    }
    ostra_hw *hw = _VekOstraShared(Handle);
    status = VEK_FLASH_WRITE_FAILED;
    if (ostra_aq_erase_nvm(hw, pointer, 0, 0xFFFF, TRUE, nullptr) == OSTRA_SUCCESS) {
        for (UINT32 poll = 0; poll < kPolls; ++poll) {
            VekDelayMilliseconds(kPollMilliseconds);
            ostra_arq_event_info event{};
            UINT16 pending = 0;
            const INT32 cleaned = ostra_clean_arq_element(hw, &event, &pending);
            if ((cleaned == OSTRA_SUCCESS || cleaned == OSTRA_ERR_ADMIN_QUEUE_ERROR) &&
                event.desc.opcode == ostra_aqc_opc_nvm_erase) {
                if (event.desc.retval == 0) status = VEK_SUCCESS;
                break;
            }
        }
    }
    // The write ownership is given back on every path.
    VekReleaseFlashOwnership(Handle);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x880000, "Error: _VekOstraEraseFlashModule returned %x\n", status);
    return status;
}
