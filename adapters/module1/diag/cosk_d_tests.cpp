// Diagnostics back end of the fast-ethernet family: the self tests. The register self-test through the port
// register, the interrupt check on the software interrupt (and the propagation check nothing calls), the EEPROM
// checksum, the modem bit and the cipher query.
#include <cstring>

#include "cosk_d.h"
#include "toskregtests.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

constexpr UINT32 kDetailMask = 0x100000, kFailureMask = 0x900000;
constexpr UINT32 kPortSelfTest = 1;
constexpr UINT8 kSelfTestRevision = 7;  // revisions above it run the self-test
constexpr UINT32 kSelfTestWaitMs = 20;
constexpr UINT32 kInterruptPolls = 100;
constexpr UINT8 kMaskAll = 0x01, kSoftwareInterrupt = 0x02;
constexpr UINT32 kModemWord = 10;
constexpr UINT16 kModemPresent = 0x0001;

// The self-test's result block in device memory: the ROM signature and the result.
struct SelfTestBlock {
    // Must be nonzero after the self-test for the run to count.
    UINT32 Signature;
    // Zero means passed. The block starts with all ones here, so a result that was never written
    // reads as a failure.
    UINT32 Result;
};
// The block is copied byte for byte between host and device memory, so its layout must stay two
// packed 32-bit words.
static_assert(sizeof(SelfTestBlock) == 8);

// One self-test on the block; TRUE when the controller signed it with result 0.
bool RunSelfTest(VEK_ADAPTER_HANDLE Handle, SelfTestBlock *Host, void *Device, VEK_PHYSICAL_ADDRESS Physical) {
    *Host = {0, 0xFFFFFFFFu};
    // The seeded values, signature 0 and result 0xFFFFFFFF, both fail the check at the end, so a
    // block the controller never wrote cannot pass.
    VekUtoKMemcpy(Device, Host, sizeof *Host);
    // Address and command share one register word: a block at 0x12340 is written as 0x12341. This
    // needs the address's low bit clear and the block below 4 GB, since the cast drops the upper
    // half.
    VekWriteMacRegister32(Handle, COSK_CSR_PORT, static_cast<UINT32>(Physical) | kPortSelfTest);
    // Completion is not polled; the block is read back once after this fixed wait.
    VekDelayMilliseconds(kSelfTestWaitMs);
    VekSetInterrupts(Handle, FALSE);
    VekKtoUMemcpy(Host, Device, sizeof *Host);
    VekMaskedDebugPrint(kDetailMask, "_ToskCoskTestAdapterRegisters: The RomSignature is 0x%X and Result is 0x%X\n",
                        Host->Signature, Host->Result);
    return Host->Signature != 0 && Host->Result == 0;
}

}  // namespace

// ---- Register self-test ---------------------------------------------------------------------------------------------

VEK_STATUS _ToskCoskTestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *, UINT32 *) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    ToskClearAdapterStatistics(Node);
    // The controller is reset through the port register below, so the adapter is stopped first.
    _VekCoskStopAdapter(handle);
    // This value stands when either the host buffer or the device memory could not be allocated.
    VEK_STATUS result = VEK_INVALID_PARAMETER;
    CoskHostBuffer host(sizeof(SelfTestBlock));
    VEK_PHYSICAL_ADDRESS physical = 0;
    // Device memory is requested only if the host buffer exists, so the single device test below
    // covers both allocations.
    void *device = host ? _VekAllocateDeviceDmaMemory(handle, sizeof(SelfTestBlock), 16, &physical, __FILE__, __LINE__)
                        : nullptr;
    if (device != nullptr && !_VekCoskBelow4G(physical, sizeof(SelfTestBlock))) {
        // The port register takes a 32-bit address: a block above 4 GB cannot be named to the controller.
        result = VEK_RESOURCE_ALLOCATION_FAILED;
    } else if (device != nullptr) {
        // Revision 8 runs the self-test; revision 7 and below pass once the selective reset has
        // been issued.
        const bool self_test = handle->VendorInfo.Revision > kSelfTestRevision;
        for (UINT32 attempt = 0; attempt < COSK_SELF_TEST_ATTEMPTS; ++attempt) {
            VekWriteMacRegister32(handle, COSK_CSR_PORT, FENN_PORT_SELECTIVE_RESET);
            VekDelayMicroseconds(20);
            // Interrupts are turned off again after each port reset, before the self-test starts.
            VekSetInterrupts(handle, FALSE);
            if (!self_test || RunSelfTest(handle, host.As<SelfTestBlock>(), device, physical)) {
                result = VEK_SUCCESS;
                break;
            }
            // Provisional: a later attempt that passes replaces it with success.
            result = _ToskMakeCode(TOSK_STATUS_REGISTER_TEST_FAILED);
            VekResetAdapter(handle);
            // The next attempt resets the controller behind the module's back: stopped first, the module's
            // record of the command unit matches the controller's again.
            _VekCoskStopAdapter(handle);
        }
    }
    // Reached on every path past the allocation, including the one that rejects a block above 4
    // GB.
    if (device != nullptr) _VekFreeDeviceDmaMemory(handle, device, __FILE__, __LINE__);
    // The full reset and the stop run whatever the result, so the adapter ends stopped and not in
    // the state the port commands left.
    VekResetAdapter(handle);
    VekStopAdapter(handle);
    return result;
}

// ---- Interrupts ------------------------------------------------------------------------------------------------------

BOOLEAN _ToskCoskTestInterruptOnAdapter(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return FALSE;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekSetInterrupts(handle, FALSE);
    UINT8 mask = 0;
    VekReadMacRegister8(handle, COSK_CSR_INTERRUPT_MASK, &mask);
    // Ones go to the whole status register before the software interrupt is raised, so that a
    // cause from earlier is not taken for it.
    VekWriteMacRegister8(handle, COSK_CSR_INTERRUPT_STATUS, 0xFF);
    // The software interrupt is requested with the mask-all bit set: the controller is to register
    // it while its interrupt line stays masked.
    VekWriteMacRegister8(handle, COSK_CSR_INTERRUPT_MASK, static_cast<UINT8>(mask | kMaskAll | kSoftwareInterrupt));
    BOOLEAN seen = FALSE;
    // Polls at most 100 times, 20 microseconds apart, so about 2 ms pass before the interrupt
    // counts as missing.
    for (UINT32 i = 0; i < kInterruptPolls && !seen; ++i) {
        VekDelayMicroseconds(20);
        seen = _VekCoskHasInterruptOccurred(handle);
    }
    VekMaskedDebugPrint(kDetailMask, seen ? "Interrupt has been registered by the adapter\n"
                                          : "Interrupt has not been registered by the adapter\n");
    // Puts back the mask read at the start, then turns interrupts off, since the saved mask may
    // have had them enabled.
    VekWriteMacRegister8(handle, COSK_CSR_INTERRUPT_MASK, mask);
    VekSetInterrupts(handle, FALSE);
    return seen;
}

VEK_STATUS _ToskCoskTestAdapterInterrupt(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    ToskClearAdapterStatistics(Node);
    // The check is made on a started adapter, which is stopped again before the result is judged.
    _VekCoskStartAdapter(Node->AdapterHandle);
    const BOOLEAN seen = _ToskCoskTestInterruptOnAdapter(Node);
    VekStopAdapter(Node->AdapterHandle);
    return seen == TRUE ? VEK_SUCCESS : _ToskMakeCode(TOSK_STATUS_INTERRUPT_TEST_FAILED);
}

BOOLEAN _ToskCoskTestInterruptPropagation(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return FALSE;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekSetInterrupts(handle, FALSE);
    if (VekInitializeInterrupts(handle) != VEK_SUCCESS) return FALSE;
    VekMaskedDebugPrint(kDetailMask, "Beginning Interrupt Propogation Test\n");
    UINT8 mask = 0;
    VekReadMacRegister8(handle, COSK_CSR_INTERRUPT_MASK, &mask);
    VekWriteMacRegister8(handle, COSK_CSR_INTERRUPT_STATUS, 0xFF);
    // Here the mask-all bit is cleared and not set: a saved mask of 0x01 becomes 0x02.
    VekWriteMacRegister8(handle, COSK_CSR_INTERRUPT_MASK,
                         static_cast<UINT8>((mask & ~kMaskAll) | kSoftwareInterrupt));
    BOOLEAN seen = FALSE;
    for (UINT32 i = 0; i < kInterruptPolls && !seen; ++i) {
        VekDelayMicroseconds(100);
        UINT8 causes = 0;
        // A failed register read counts as nothing seen, and polling goes on for up to about 10 ms
        // in all.
        seen = VekReadMacRegister8(handle, COSK_CSR_INTERRUPT_STATUS, &causes) == VEK_SUCCESS && causes != 0 ? TRUE
                                                                                                            : FALSE;
    }
    VekMaskedDebugPrint(kDetailMask, seen ? "Interrupt has been propagated to the system\n"
                                          : "Interrupt has not been propagated to the system\n");
    VekWriteMacRegister8(handle, COSK_CSR_INTERRUPT_MASK, mask);
    VekSetInterrupts(handle, FALSE);
    VekUninitializeInterrupts(handle);
    return seen;
}

// ---- EEPROM, modem and cipher --------------------------------------------------------------------------------------

VEK_STATUS _ToskCoskTestEeprom(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 words = 0;
    const VEK_STATUS sized = VekGetEepromSize(Node->AdapterHandle, &words);
    if (sized != VEK_SUCCESS) return sized;
    // An empty EEPROM must stop here: words - 1 would wrap around and be cut to 0xFFFF.
    if (words == 0) return _ToskMakeCode(TOSK_STATUS_EEPROM_TEST_FAILED);
    // The argument is the index of the last word, not the size: 63 for 64 words.
    return _ToskGenericTestEeprom(Node, static_cast<UINT16>(words - 1));
}

VEK_STATUS _ToskCoskTestForModem(TOSK_ADAPTER_NODE *Node, UINT32 *) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 word = 0;
    // A failed read is returned as it is, so callers can tell it from NO_MODEM.
    const VEK_STATUS read = VekReadEeprom16(Node->AdapterHandle, kModemWord, &word);
    if (read != VEK_SUCCESS) return read;
    if ((word & kModemPresent) != 0) return VEK_SUCCESS;
    VekMaskedDebugPrint(kFailureMask, "Adapter has no modem\n");
    return _ToskMakeCode(TOSK_STATUS_NO_MODEM);
}

BOOLEAN _ToskCoskIsDesSupported(TOSK_ADAPTER_NODE *Node, UINT32 Kind) {
    if (Node == nullptr) return FALSE;
    UINT8 status = 0;
    if (VekReadMacRegister8(Node->AdapterHandle, COSK_CSR_GENERAL_STATUS, &status) != VEK_SUCCESS) return FALSE;
    // The cipher is a field of the status register compared as a whole, so one reading matches at
    // most one of the two kinds. Other values of Kind give FALSE.
    const UINT8 cipher = status & COSK_GENERAL_CIPHER_MASK;
    if (Kind == COSK_CIPHER_DES) return cipher == COSK_GENERAL_CIPHER_DES ? TRUE : FALSE;
    if (Kind == COSK_CIPHER_3DES) return cipher == COSK_GENERAL_CIPHER_3DES ? TRUE : FALSE;
    return FALSE;
}

BOOLEAN _ToskCoskIsDesSupported(TOSK_ADAPTER_NODE *Node) {
    // True for either cipher; the register is read again for the second question.
    return _ToskCoskIsDesSupported(Node, COSK_CIPHER_DES) == TRUE || _ToskCoskIsDesSupported(Node, COSK_CIPHER_3DES) == TRUE
               ? TRUE
               : FALSE;
}
