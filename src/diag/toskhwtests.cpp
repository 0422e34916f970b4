// Hardware tests that families place in their test tables: the packet-buffer (FIFO) pattern test, the EEPROM
// checksum test, the flash-security test, the energy-efficient Ethernet test with its progress callback, the
// wake-up filter test and the cable-reflection check of the external 10GBASE-T PHY.
#include <cstring>

#include "toskpacket.h"
#include "toskregtests.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr UINT32 kProgress = 0x100000;
// Includes the kProgress bit: 0x900000 is 0x800000 plus 0x100000.
constexpr UINT32 kFailure = 0x900000;

// Only the value 1 counts as a stop request, and a null flag means the run can't be stopped from
// outside.
bool Stopped(const UINT32 *StopFlag) { return StopFlag != nullptr && *StopFlag == 1; }

// ---- FIFO ---------------------------------------------------------------------------------------------------------

// Gigabit MAC types whose packet buffer has ECC that the pattern test must switch off.
constexpr VEK_MAC_TYPE kEccMacTypes[] = {55, 57};

}  // namespace

// Writes each pattern dword by dword through the FIFO and reads every dword back straight after
// its write. DwordCount is in 32-bit units, not bytes, and the contents of the buffer are
// overwritten.
VEK_STATUS _ToskFifoPatternTest(TOSK_ADAPTER_NODE *Node, UINT32 DwordCount, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_MAC_TYPE mac_type = VekGetMacType(handle);
    for (VEK_MAC_TYPE ecc : kEccMacTypes) {
        if (mac_type != ecc) continue;
        const VEK_STATUS status = _VekConfigureEcc(handle, FALSE);
        // Without ECC switched off the patterns are not tried at all, and the caller gets the
        // status of the failed call.
        if (status != VEK_SUCCESS) return status;
    }
    _ToskSeedRandomNumberGenerator();
    VEK_STATUS result = VEK_SUCCESS;
    // The first two patterns are complements, so together they drive each bit both ways. Slot 2 is
    // filled with a random value when its turn comes, and the last two are all zeros and all ones.
    UINT32 patterns[5] = {0x5A5A5A5A, 0xA5A5A5A5, 0, 0x00000000, 0xFFFFFFFF};
    // The stop flag is looked at between patterns, so a pattern already under way runs to its end
    // or to its first confirmed mismatch. A stopped run returns the result gathered so far.
    for (UINT32 p = 0; p < 5 && !Stopped(StopFlag); ++p) {
        if (p == 2) patterns[2] = _ToskRandomPattern();
        const UINT32 pattern = patterns[p];
        VekMaskedDebugPrint(kProgress, "Running pattern test with pattern 0x%08x\n", pattern);
        for (UINT32 j = 0; j < DwordCount; ++j) {
            VekWriteFifo32(handle, j, pattern);
            UINT32 read = 0;
            VekReadFifo32(handle, j, &read);
            if (read == pattern) continue;
            VekMaskedDebugPrint(kFailure,
                                "_ToskFifoPatternTest: DWORD %d ReadValue 0x%08x but expected 0x%08x. Rereading..\n", j,
                                read, pattern);
            // The second read decides, without a new write: a mismatch that disappears on
            // rereading is logged but doesn't fail the test.
            read = 0;
            VekReadFifo32(handle, j, &read);
            if (read == pattern) continue;
            VekMaskedDebugPrint(kFailure,
                                "_ToskFifoPatternTest: DWORD %d ReadValue 0x%08x but expected 0x%08x. Failing..\n", j,
                                read, pattern);
            result = _ToskMakeCode(TOSK_STATUS_FIFO_TEST_FAILED);
            // Leaves only the loop over dwords. The remaining patterns still run, and since
            // nothing sets result back to success, the failure is kept.
            break;
        }
    }
    return result;
}

VEK_STATUS _ToskGenericTestFifo(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 size = VekGetFifoSize(Node->AdapterHandle);
    VekMaskedDebugPrint(kProgress, "Entering generic FIFO test.\n");
    VekStopAdapter(Node->AdapterHandle);
    // The size is in bytes and the pattern test counts dwords: 65536 bytes become 16384 dwords.
    return _ToskFifoPatternTest(Node, size / 4, StopFlag);
}

// ---- EEPROM and flash security --------------------------------------------------------------------------------

VEK_STATUS _ToskGenericTestEeprom(TOSK_ADAPTER_NODE *Node, UINT16 ChecksumWord) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekStopAdapter(handle);
    UINT16 stored = 0, computed = 0;
    const VEK_STATUS read = VekReadEeprom16(handle, ChecksumWord, &stored);
    const VEK_STATUS calculated = VekCalculateEepromChecksum(handle, &computed);
    // A checksum that could not be read or computed is no match, even when both failures leave zeros.
    if (read != VEK_SUCCESS || calculated != VEK_SUCCESS || stored != computed) {
        VekMaskedDebugPrint(kFailure, "EEPROM checksum word 0x%x: stored 0x%04x, computed 0x%04x\n", ChecksumWord,
                            stored, computed);
        return _ToskMakeCode(TOSK_STATUS_EEPROM_TEST_FAILED);
    }
    const VEK_STATUS size_word = VekVerifyEepromSizeWord(handle);
    // A chip for which the size-word check isn't implemented passes on its checksum alone. Any
    // other answer gets a code of its own, so that a valid checksum with a bad size word can be
    // told from a corrupt image.
    if (size_word == VEK_SUCCESS || size_word == VEK_NOT_IMPLEMENTED) return VEK_SUCCESS;
    return _ToskMakeCode(TOSK_STATUS_EEPROM_UNCONFIGURED);
}

VEK_STATUS _ToskGenericTestFlashSecurity(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kProgress, "ToskGenericTestFlashSecurity: Running Flash security Test\n");
    // Only the protected mode passes. Lack of support is reported as a test that doesn't apply,
    // and every other mode, including one added later, falls into the failure case.
    switch (VekGetFlashProgrammingMode(Node->AdapterHandle)) {
        case VEK_PROTECTED_FLASH_MODE: return VEK_SUCCESS;
        case VEK_FLASH_SECURITY_NOT_SUPPORTED: return _ToskMakeCode(TOSK_STATUS_TEST_NOT_SUPPORTED);
        default: return _ToskMakeCode(TOSK_STATUS_FLASH_SECURITY_TEST_FAILED);
    }
}

// ---- Energy-efficient Ethernet ----------------------------------------------------------------------------------

namespace {

// Adapts the typed callback to the void pointer signature used for registration; the status it
// returns is dropped, so results travel through the context.
void EeeCallback(void *Context) { _ToskEeeTestCallback(static_cast<TOSK_EEE_TEST_CONTEXT *>(Context)); }

UINT32 EeeParameter(VEK_ADAPTER_HANDLE Handle, VEK_EEE_PARAMS Id) {
    // Starts at zero so that a query that fails without writing reads as a disabled feature or as
    // no LPI state.
    UINT32 value = 0;
    VekGetEeeParameter(Handle, Id, &value);
    return value;
}

}  // namespace

// Runs between frames of the EEE test's traffic and ends it in one of two ways: the transmit LPI
// status drops to 0, as expected under load, or the time limit passes. Both set the shared stop
// flag and Ended.
VEK_STATUS _ToskEeeTestCallback(TOSK_EEE_TEST_CONTEXT *Context) {
    if (Context == nullptr || Context->Node == nullptr) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kProgress, "ToskEeeTestCallback: Running the EEE test callback.\n");
    // Time is counted in callback intervals and not read from a clock: with an interval of 500 the
    // third call sees 1500. The node must therefore hold the interval at which the callback really
    // runs.
    Context->ElapsedMs += Context->Node->TxRxCallbackInterval;
    if (Context->ElapsedMs > TOSK_EEE_TRAFFIC_LIMIT_MS) {
        VekMaskedDebugPrint(kFailure, "ToskEeeTestCallback: Error, test took too much time.\n");
        if (Context->StopFlag != nullptr) *Context->StopFlag = 1;
        // Context->Result points at the test's own result variable, so the timeout reaches the
        // caller even though the callback's status is dropped.
        if (Context->Result != nullptr) *Context->Result = _ToskMakeCode(TOSK_STATUS_LPI_NOT_ACHIEVED);
        Context->Ended = TRUE;
    }
    UINT32 lpi = 0;
    const VEK_STATUS status = VekGetEeeParameter(Context->Node->AdapterHandle, VEK_EEE_TX_LPI_STS, &lpi);
    // A failed query counts as still in LPI, so it can't end the traffic as a success; the time
    // limit then remains the way out.
    if (status != VEK_SUCCESS) lpi = 1;
    if (lpi == 0) {
        if (Context->StopFlag != nullptr) *Context->StopFlag = 1;
        Context->Ended = TRUE;
    }
    return status;
}

// Checks the LPI state in three phases: it must be present on the idle link, go away under traffic
// and come back afterwards. A failure in one phase doesn't skip the later ones, and a later good
// phase doesn't clear it.
VEK_STATUS _ToskGenericTestEee(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    UINT32 local_stop = 0;
    // The traffic loop has no packet limit and needs a flag the callback can set, so a local one
    // steps in when the caller passes none.
    UINT32 *stop = StopFlag != nullptr ? StopFlag : &local_stop;
    VEK_STATUS result = VEK_SUCCESS;

    VekMaskedDebugPrint(kProgress, "ToskGenericTestEee: Running the EEE Test\n");
    // Must be read before the reset and the set-up below change the parameters, since this value
    // is what the last step restores. It counts as enabled only if all three parameters are
    // nonzero.
    const BOOLEAN initial_support = EeeParameter(handle, VEK_EEE_TX_LPI_EN) != 0 &&
                                            EeeParameter(handle, VEK_EEE_RX_LPI_EN) != 0 &&
                                            EeeParameter(handle, VEK_EEE_TX_LPI_FC) != 0
                                        ? TRUE
                                        : FALSE;
    VekResetAdapter(handle);
    VEK_LINK_SETTINGS local{};
    VEK_LINK_SETTINGS *settings = LinkSettings;
    // Settings from the caller are used unchanged. Without them the current link settings are
    // taken and switched to PHY loopback, so that no link partner is needed.
    if (settings == nullptr) {
        VekGetLinkSettings(handle, &local);
        VekMaskedDebugPrint(kProgress, "ToskGenericTestEee: Setting the PHY loopback.\n");
        local.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
        settings = &local;
    }
    VekMaskedDebugPrint(kProgress, "ToskGenericTestEee: Setting the default values in the EEE Setup register.\n");
    VekSetEeeParametersDefaults(handle);
    VekMaskedDebugPrint(kProgress, "ToskGenericTestEee: Enabling the EEE support.\n");
    VekSetEeeSupport(handle, TRUE);

    TOSK_TXRX_PARAMETERS params;
    std::memset(&params, 0, sizeof(params));
    bool autoneg_forced = false;
    // TRUE is the failure answer here. That path skips the traffic and the stop call but still
    // restores the EEE support at the end.
    if (_ToskStartAdapterForTest(Node, &params, settings, TRUE) == TRUE) {
        result = VEK_INVALID_PARAMETER;
        VekMaskedDebugPrint(kFailure, "ToskGenericTestEee: Error, adapter did not start. Status code %d.\n", result);
    } else {
        if (settings->LoopbackMode == VEK_LOOPBACK_MODE_PHY || settings->LoopbackMode == VEK_LOOPBACK_MODE_EXTERNAL) {
            VekMaskedDebugPrint(kProgress, "ToskGenericTestEee: Forcing the EEE autoneg.\n");
            VekSetEeeParameter(handle, VEK_EEE_AN_FORCED, 1);
            // Remembered so that the forcing is undone only where it was applied; other loopback
            // modes leave this parameter alone.
            autoneg_forced = true;
        }
        // The link needs idle time before the first LPI check, as low-power idle is entered only
        // when there is nothing to send.
        VekDelayMilliseconds(1000);
        VekDelayMicroseconds(100);
        if (EeeParameter(handle, VEK_EEE_TX_LPI_STS) == 0) {
            result = _ToskMakeCode(TOSK_STATUS_LPI_NOT_ACHIEVED);
            VekMaskedDebugPrint(kFailure, "ToskGenericTestEee: Error, no LPI state before transmit.\n");
        }

        // The context holds pointers to result and possibly local_stop, all of them locals, so the
        // callback must be unregistered before this function returns.
        TOSK_EEE_TEST_CONTEXT context = {Node, stop, &result, 0, FALSE};
        const VEK_STATUS registered = ToskRegisterTxRxCallback(Node, EeeCallback, TOSK_EEE_CALLBACK_MS, &context);
        if (registered != VEK_SUCCESS) {
            // Without its callback the traffic below would have no time limit, and the caller's callback is not
            // this test's to remove: no traffic, and the registration's answer is the result.
            VekMaskedDebugPrint(kFailure, "ToskGenericTestEee: Error, the progress callback could not be registered.\n");
            result = registered;
        } else {
            // The start call above received the same structure, so it is cleared again before the
            // traffic fields are set.
            std::memset(&params, 0, sizeof(params));
            // With no packet limit, the stop flag set by the callback or by the caller is what
            // ends the traffic.
            params.PacketsToSend = TOSK_NO_PACKET_LIMIT;
            params.PacketFormat = 0xFFFFFFFFFF020000ull;
            params.DontResetAdapter = 1;
            // The engine's main transmit-and-receive loop, which runs the progress callback between frames.
            _ToskGenericTestTransmitAndReceiveLockStep(Node, &params, Node->PermanentNetAddress, 0, nullptr, stop);
            // Ended tells the callback's stop from the caller's. The callback's own stop is
            // cleared so that the caller's flag doesn't stop whatever uses it next, while a
            // request made by the caller alone stays at 1.
            if (context.Ended == TRUE) *stop = 0;
            VekDelayMicroseconds(100);
            // With the traffic gone the transmitter has 100 microseconds to return to LPI. This
            // check can replace a result already set, but with the same code as the timeout.
            if (EeeParameter(handle, VEK_EEE_TX_LPI_STS) == 0) {
                result = _ToskMakeCode(TOSK_STATUS_LPI_NOT_ACHIEVED);
                VekMaskedDebugPrint(kFailure, "ToskGenericTestEee: Error, no LPI state after transmit.\n");
            }
            ToskUnregisterTxRxCallback(Node);
        }
        if (autoneg_forced) {
            VekMaskedDebugPrint(kProgress, "ToskGenericTestEee: Disabling the EEE autoneg.\n");
            VekSetEeeParameter(handle, VEK_EEE_AN_FORCED, 0);
        }
        VekStopAdapter(handle);
    }
    VekMaskedDebugPrint(kProgress, "ToskGenericTestEee: Restoring initial state of EEE support.\n");
    // Runs on the start-failure path as well, because support was switched on before the adapter
    // was started.
    VekSetEeeSupport(handle, initial_support);
    return result;
}

// ---- Wake-up filters --------------------------------------------------------------------------------------------

namespace {

// One row of the wake-up test: the frame to send, and the wake-up bits it may raise.
struct WakeUpStep {
    UINT64 PacketFormat;
    // When true, the first six bytes of the built frame are replaced by the node's permanent
    // address.
    bool OwnDestination;
    // An upper bound and not an exact set: bits outside it fail the step, while allowed bits that
    // stay clear do not.
    UINT32 Allowed;
    const CHAR *Passed;
    const CHAR *Failed;
};
// The first two rows send the same packet format and differ in the destination address, which is
// why one allows MC and BC and the other EX. The third uses another format and no longer allows
// MAG.
constexpr WakeUpStep kWakeUpSteps[] = {
    {0xFFFFFFFFFF37000Eull, false, VEK_WAKEUP_MAG_BIT | VEK_WAKEUP_MC_BIT | VEK_WAKEUP_BC_BIT,
     "ToskTestWakeUpFilters: Filter check for MAG / MC / BC passed!\n",
     "ToskTestWakeUpFilters: Error, filter check fail for MAG / MC / BC.\n"},
    {0xFFFFFFFFFF37000Eull, true, VEK_WAKEUP_MAG_BIT | VEK_WAKEUP_EX_BIT,
     "ToskTestWakeUpFilters: Filter check for MAG / EX passed!\n",
     "ToskTestWakeUpFilters: Error, filter check fail for MAG / EX.\n"},
    {0xFFFFFFFFFF370001ull, false, VEK_WAKEUP_MC_BIT | VEK_WAKEUP_BC_BIT,
     "ToskTestWakeUpFilters: Filter check for BC / MC passed!\n",
     "ToskTestWakeUpFilters: Error, filter check fail for BC / MC.\n"},
};
// The order matters, as the types are added to the node's protocol list in this sequence before
// the frame is built.
constexpr UINT32 kWakeUpHeaders[] = {36, 31, 27, 3};

// Builds one frame, arms all filters, sends the frame, receives it back and then compares the
// wake-up status with the step. Frame and Buffer must each hold TOSK_MAX_PACKET_SIZE bytes,
// because both are cleared to that length.
VEK_STATUS WakeUpStepRun(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, UINT32 *StopFlag,
                         const WakeUpStep &Step, UINT8 *Frame, UINT8 *Buffer) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    Params->PacketFormat = Step.PacketFormat;
    ToskClearProtocolInfo(Node);
    for (UINT32 type : kWakeUpHeaders) ToskAddProtocol(Node, type);
    std::memset(Frame, 0, TOSK_MAX_PACKET_SIZE);
    const UINT16 length = ToskBuildProtocolPacket(Node, Params, nullptr, 0, Frame);
    // Must follow the build, which writes the whole header. An Ethernet frame begins with its
    // six-byte destination.
    if (Step.OwnDestination) std::memcpy(Frame, Node->PermanentNetAddress, 6);

    VEK_STATUS status = VekSetWakeUpFilters(handle, VEK_WAKEUP_FILTERS_ALL);
    if (status != VEK_SUCCESS) return status;
    // Clearing comes after arming and before sending, so that bits left by an earlier step or by
    // other traffic aren't charged to this frame.
    status = VekClearWakeUpStatus(handle);
    if (status != VEK_SUCCESS) return status;

    UINT32 tx_flags = TOSK_TX_FLAG_END_OF_PACKET;
    status = _ToskSendOnePacket(Node, Params, VekGetCurrentTxQueue(handle), Frame, length, &tx_flags);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFailure, "ToskTestWakeUpFilters: Error, packet did not transmit.\n");
        return status;
    }
    std::memset(Buffer, 0, TOSK_MAX_PACKET_SIZE);
    // Holds the capacity of Buffer on the way in.
    UINT32 received = TOSK_MAX_PACKET_SIZE;
    UINT32 rx_flags = 0;
    status = _ToskPollForAndReceivePacket(Node, Params, VekGetCurrentRxQueue(handle), Buffer, &received, StopFlag,
                                          &rx_flags);
    // These two outcomes only get a message of their own; every status other than success ends the
    // step below.
    if (status == TOSK_STATUS_EXPECTED_PACKET_NOT_RECEIVED) {
        VekMaskedDebugPrint(kFailure, "ToskTestWakeUpFilters: Packet was not received.\n");
    } else if (status == TOSK_STATUS_PACKET_FAILED_VALIDATION) {
        VekMaskedDebugPrint(kFailure, "ToskTestWakeUpFilters: Packet validation error.\n");
    }
    if (status != VEK_SUCCESS) return status;
    VekMaskedDebugPrint(kProgress, "ToskTestWakeUpFilters: Test successfully received packet.\n");

    VEK_WAKEUP_STATUS wake = VEK_WAKEUP_FILTERS_NONE;
    status = VekGetWakeUpStatus(handle, &wake);
    if (status != VEK_SUCCESS) return status;
    // Keeps just the forbidden bits. In the third row MC and BC are allowed, so a status of MC
    // alone leaves 0 and passes, while MC with MAG leaves MAG and fails.
    if ((static_cast<UINT32>(wake) & ~Step.Allowed) != 0) {
        VekMaskedDebugPrint(kFailure, "%s", Step.Failed);
        return _ToskMakeCode(TOSK_STATUS_WAKE_UP_NOT_DETECTED);
    }
    VekMaskedDebugPrint(kProgress, "%s", Step.Passed);
    return VEK_SUCCESS;
}

}  // namespace

// Starts the adapter once and runs the table of steps on it with one pair of buffers. Params is
// required, since each step writes its own packet format there.
VEK_STATUS _ToskGenericTestWakeUpFilters(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    if (Node == nullptr || Params == nullptr) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kProgress, "ToskTestWakeUpFilters: Running Wake Up Filters Test\n");
    _ToskStartAdapterForTest(Node, Params, LinkSettings, TRUE);
    _ToskSetPreferredLoopbackMode(Node, LinkSettings);
    _ToskPollForValidLinkState(Node, StopFlag, 0, Params->IgnoreLinkStatus);

    auto *frame = static_cast<UINT8 *>(_VekAllocateMemory(TOSK_MAX_PACKET_SIZE, __FILE__, __LINE__));
    auto *buffer = static_cast<UINT8 *>(_VekAllocateMemory(TOSK_MAX_PACKET_SIZE, __FILE__, __LINE__));
    VEK_STATUS result = VEK_SUCCESS;
    if (frame == nullptr || buffer == nullptr) {
        result = VEK_RESOURCE_ALLOCATION_FAILED;
    } else {
        // The caller's format is saved because the steps overwrite it, and it is put back after a
        // failed step too, as the break leads to the restore.
        const UINT64 caller_format = Params->PacketFormat;
        for (const WakeUpStep &step : kWakeUpSteps) {
            result = WakeUpStepRun(Node, Params, StopFlag, step, frame, buffer);
            // The first failing step ends the test, so result belongs to that step and later
            // filters go untested.
            if (result != VEK_SUCCESS) break;
        }
        Params->PacketFormat = caller_format;
    }
    _VekFreeMemory(frame, __FILE__, __LINE__);
    _VekFreeMemory(buffer, __FILE__, __LINE__);
    VekStopAdapter(Node->AdapterHandle);
    return result;
}

// ---- Cable reflections --------------------------------------------------------------------------------------------

BOOLEAN _ToskAquantiaPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 Distances[4], BOOLEAN *CableGood) {
    if (Node == nullptr || Distances == nullptr || CableGood == nullptr) return FALSE;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    *CableGood = FALSE;
    VekResetAdapter(handle);
    VekDelayMilliseconds(50);
    for (UINT32 i = 0; i < 4; ++i) Distances[i] = 0;

    // The same bit starts the measurement and shows that it is under way: it is written here and
    // polled below until it reads 0.
    VekWritePhyRegister16Ex(handle, TOSK_AQ_TDR_DEVICE, TOSK_AQ_TDR_CONTROL, TOSK_AQ_TDR_RUNNING);
    VekDelayMilliseconds(10);
    bool running = true;
    // 200 polls at 100 milliseconds each make up the 20 seconds named in the message. If the loop
    // runs out, running is still true, and that marks the timeout.
    for (UINT32 poll = 0; poll < 200; ++poll) {
        UINT16 control = 0;
        VekReadPhyRegister16Ex(handle, TOSK_AQ_TDR_DEVICE, TOSK_AQ_TDR_CONTROL, &control);
        if ((control & TOSK_AQ_TDR_RUNNING) == 0) {
            running = false;
            break;
        }
        VekDelayMilliseconds(100);
    }
    if (running) {
        VekMaskedDebugPrint(kFailure, "TDR function did not complete in 20 sec.\n");
        return FALSE;
    }
    // Pair A's distance lands in the last element, pair D's in the first.
    static constexpr const CHAR *kPairs = "ABCD";
    for (UINT32 pair = 0; pair < 4; ++pair) {
        UINT16 distance = 0;
        // The distance registers lie two apart, so pairs A to D are read at offsets 0, 2, 4 and 6
        // from the first.
        VekReadPhyRegister16Ex(handle, TOSK_AQ_TDR_DEVICE, TOSK_AQ_TDR_DISTANCE_A + 2 * pair, &distance);
        // The distance is in the upper byte: a register value of 0x0C40 gives 12 meters. Pair B,
        // with index 1, is stored in Distances[2].
        Distances[3 - pair] = distance >> 8;
        VekMaskedDebugPrint(kProgress, "Distance for Pair %c worst Reflection - %d meters\n", kPairs[pair],
                            distance >> 8);
    }
    UINT16 pairs = 0;
    VekReadPhyRegister16Ex(handle, TOSK_AQ_TDR_DEVICE, TOSK_AQ_TDR_PAIR_STATUS, &pairs);
    // A single fault bit on any pair is enough to reject the cable; the distances play no part in
    // the verdict.
    if ((pairs & TOSK_AQ_TDR_PAIR_FAULTS) != 0) {
        VekMaskedDebugPrint(kProgress, "TDR results indicate bad cable\n");
    } else {
        *CableGood = TRUE;
    }
    return TRUE;
}
