// Adapter module 5: the admin-queue pass-through of the core's public calls (send, clear, receive), the
// transport that hands admin commands to the operating system's network driver in driverless mode, and the
// reading of the switch configuration into the interface record.
#include <algorithm>
#include <cstring>

#include "linuxdevice_i.h"
#include "module5.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekos.h"

namespace {

constexpr UINT32 kDescSize = sizeof(ostra_aq_desc);
constexpr UINT32 kReceiveBuffer = 4096;
constexpr UINT32 kTopicAq = 0x200, kTopicBaseDriver = 0x40;
// The readiness wait takes its total in milliseconds and its step in microseconds: 4000 ms in
// steps of 20000 µs gives 200 pauses between status queries.
constexpr UINT32 kReadyWaitMilliseconds = 4000, kReadyGridMicroseconds = 20000;
constexpr UINT32 kBusyRetries = 4000, kBusyRetryMilliseconds = 5;
constexpr UINT32 kSwitchConfigBuffer = 512;
static_assert(kDescSize == 32);

VEK_OS_ADAPTER OsAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_OS_ADAPTER os{};
    _VekAdapterToOsAdapter(Handle, &os);
    return os;
}

// Repeats a request while the driver answers busy, at most kBusyRetries times 5 ms apart.
template <class Request> VEK_STATUS WhileDriverBusy(Request request) {
    // The first request counts as one of the 4000, so at most 3999 pauses of 5 ms follow, about 20
    // seconds in all. An answer other than busy, a failure included, ends the loop and is returned
    // as it is.
    VEK_STATUS status = request();
    for (UINT32 retry = 1; status == VEK_FLASH_IS_BUSY && retry < kBusyRetries; ++retry) {
        VekDelayMilliseconds(kBusyRetryMilliseconds);
        status = request();
    }
    return status;
}

// The value starts at 0, so a read that stores nothing looks like a register with no bit set. For
// the queue length registers that reads as a queue that is not enabled.
UINT32 ReadRegister(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    VekReadMacRegister32(Handle, Offset, &value);
    return value;
}

// Frees a memory block on every way out of a scope.
struct Allocation {
    void *memory;
    // The allocation may fail and leave memory null; both users in this file check it before they
    // touch bytes().
    explicit Allocation(UINT32 size) : memory(_VekAllocateMemory(size, __FILE__, __LINE__)) {}
    ~Allocation() {
        if (memory != nullptr) _VekFreeMemory(memory, __FILE__, __LINE__);
    }
    // Copying is ruled out because two owners would free the same block twice.
    Allocation(const Allocation &) = delete;
    Allocation &operator=(const Allocation &) = delete;
    UINT8 *bytes() const { return static_cast<UINT8 *>(memory); }
};

}  // namespace

// ---- Pass-through ---------------------------------------------------------------------------------------------------

// A failed tools-queue reference sends nothing: the PF set may belong to the operating system's driver and the
// tools ring is parked. A buffer larger than the queue's buffers is refused rather than cut to 16 bits.
VEK_STATUS _VekOstraSendAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Desc, UINT32 DescSize, UINT8 *Buffer,
                                  UINT32 BufferSize, BOOLEAN Postpone) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    ostra_asq_cmd_details details{};
    VEK_STATUS result = VEK_SUCCESS;
    UINT32 length = 0;
    // The queue in use decides which length register counts. For the tools queue the register is
    // read only once the reference is held; otherwise length stays 0, its enable bit is clear and
    // nothing is sent.
    if (hw->aq_dbg_ena) {
        result = _VekOstraAquireToolsAq(Handle);
        if (result == VEK_SUCCESS) length = ReadRegister(Handle, OSTRA_REG_TOOLS_ASQ_LEN);
    } else {
        length = ReadRegister(Handle, OSTRA_REG_PF_ASQ_LEN);
        // This result stands when the PF queue turns out not to be enabled, by the interface flag
        // or by the register's enable bit. A send further down replaces it.
        result = VEK_FEATURE_NOT_ENABLED_IN_HW;
    }
    const bool referenced = !hw->aq_dbg_ena || result == VEK_SUCCESS;
    // A bad descriptor sets the result instead of returning, so a tools-queue reference taken
    // above still reaches the release at the end.
    if (DescSize != kDescSize || Desc == nullptr) {
        result = 1;
    } else if (referenced && iface->IsAqEnabled && (length & OSTRA_AQ_LEN_ENABLE) != 0) {
        if (BufferSize > hw->aq.asq_buf_size) {
            result = 1;
        } else {
            // The caller's own memory serves as the descriptor, so whatever the send writes back,
            // such as the retval logged below, is visible to the caller without a copy.
            auto *desc = reinterpret_cast<ostra_aq_desc *>(Desc);
            if (Postpone) {
                details.async = TRUE;
                details.postpone = TRUE;
                // The high half is widened to 64 bits before the shift, or its bits would be lost.
                // High 1 and low 2 give 0x0000000100000002.
                details.cookie = static_cast<UINT64>(desc->cookie_high) << 32 | desc->cookie_low;
            }
            const INT32 status = ostra_asq_send_command(hw, desc, Buffer, static_cast<UINT16>(BufferSize), &details);
            // The shared code's result is split four ways, so a caller can tell a timeout from a
            // command the firmware answered with an error, and both from a send that failed for
            // another reason.
            if (status == OSTRA_SUCCESS) {
                result = VEK_SUCCESS;
            } else if (status == OSTRA_ERR_ADMIN_QUEUE_TIMEOUT) {
                VekMaskedDebugPrint(kTopicAq, "ERROR: Send Admin Queue timeout\n");
                result = VEK_ADMIN_QUEUE_COMMAND_TIMEOUT;
            } else if (status == OSTRA_ERR_ADMIN_QUEUE_ERROR) {
                VekMaskedDebugPrint(kTopicAq, "ERROR: Admin Queue command failed (AQ retval: 0x%X)\n", desc->retval);
                result = VEK_ADMIN_QUEUE_COMMAND_FAILED;
            } else {
                VekMaskedDebugPrint(kTopicAq, "ERROR: Send Admin Queue command failed (HW error 0x%X)\n",
                                    static_cast<UINT32>(status));
                result = VEK_SEND_ADMIN_QUEUE_COMMAND_FAILED;
            }
        }
    }
    if (hw->aq_dbg_ena) _VekOstraReleaseToolsAq(Handle);
    return result;
}

VEK_STATUS _VekOstraClearSendAdminQ(VEK_ADAPTER_HANDLE Handle) {
    ostra_hw *hw = _VekOstraShared(Handle);
    if (!hw->aq_dbg_ena) {
        ostra_clean_asq(hw);
        return VEK_SUCCESS;
    }
    const VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    // For the tools queue the ring is cleaned only while the reference is held; a failed acquire
    // is returned to the caller and the ring stays untouched.
    if (status == VEK_SUCCESS) ostra_clean_asq(hw);
    _VekOstraReleaseToolsAq(Handle);
    return status;
}

VEK_STATUS _VekOstraReceiveAdminQCmd(VEK_ADAPTER_HANDLE Handle, UINT8 *Desc, UINT32 DescSize, UINT8 *Buffer,
                                     UINT32 BufferSize, UINT32 *PendingCmd) {
    // The descriptor is checked before memory or a queue reference is taken, so this return has
    // nothing to give back.
    if (DescSize != kDescSize || Desc == nullptr) return 1;
    ostra_hw *hw = _VekOstraShared(Handle);
    Allocation message(kReceiveBuffer);
    if (message.memory == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    // The event is received into this block and not into the caller's buffer, which may be null or
    // smaller than a message. Clearing it first means that bytes beyond a short message reach the
    // caller as zeros.
    std::memset(message.memory, 0, kReceiveBuffer);
    ostra_arq_event_info event{};
    event.buf_len = static_cast<UINT16>(kReceiveBuffer);
    event.msg_buf = message.bytes();
    if (hw->aq_dbg_ena) {
        const VEK_STATUS referenced = _VekOstraAquireToolsAq(Handle);
        // Returning here is enough to free the message block, because Allocation does it on scope
        // exit.
        if (referenced != VEK_SUCCESS) return referenced;
    }
    UINT16 pending = 0;
    const INT32 status = ostra_clean_arq_element(hw, &event, &pending);
    // The caller's descriptor is written in either case: with the event on success, with zeros
    // otherwise, so no old descriptor can be mistaken for a new event.
    if (status == OSTRA_SUCCESS) std::memcpy(Desc, &event.desc, kDescSize);
    else std::memset(Desc, 0, kDescSize);
    // The copy is bounded by both sizes: a 100-byte buffer gets the first 100 bytes, and an
    // 8192-byte buffer gets 4096 with the rest left as it was. It takes place whatever the status,
    // so without an event the caller normally gets zeros.
    if (Buffer != nullptr && BufferSize != 0) std::memcpy(Buffer, message.memory, std::min(BufferSize, kReceiveBuffer));
    if (PendingCmd != nullptr) *PendingCmd = status == OSTRA_SUCCESS ? pending : 0;
    VEK_STATUS result = VEK_SUCCESS;
    // An empty queue has its own status, so a polling caller can tell "nothing yet" from a queue
    // that failed.
    if (status == OSTRA_ERR_ADMIN_QUEUE_NO_WORK) result = VEK_NO_RECEIVE_IS_PENDING;
    else if (status != OSTRA_SUCCESS) result = VEK_ADMIN_QUEUE_COMMAND_FAILED;
    if (hw->aq_dbg_ena) _VekOstraReleaseToolsAq(Handle);
    return result;
}

// ---- The base driver's transport --------------------------------------------------------------------------------------

// A send that fails leaves the caller's descriptor and data as they were: there is no write-back to collect.
VEK_STATUS _VekOstraBaseDriverExecuteAqCommand(VEK_ADAPTER_HANDLE Handle, ostra_aq_desc *Descriptor, UINT8 *Data,
                                               UINT16 *DataLength, BOOLEAN WaitForDriver) {
    if (Descriptor == nullptr) return 1;
    // A null DataLength means a command without data; Data may then be null too.
    const UINT32 length = DataLength != nullptr ? *DataLength : 0;
    if (length != 0 && Data == nullptr) return 1;
    Descriptor->datalen = static_cast<UINT16>(length);
    // The driver takes descriptor and data as one block, the data directly behind the 32
    // descriptor bytes. A command with 100 data bytes uses 132.
    Allocation command(kDescSize + length);
    if (command.memory == nullptr) {
        VekMaskedDebugPrint(kTopicBaseDriver, "Error - Can't allocate memory for AQ descriptor buffer for "
                                              "communication with Base Driver.\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    std::memcpy(command.bytes(), Descriptor, kDescSize);
    if (length != 0) std::memcpy(command.bytes() + kDescSize, Data, length);

    // An operation the driver still has in progress must end first; if it does not, this command
    // is never sent.
    VEK_STATUS status = _VekOstraBaseDriverWaitForDriverReadiness(Handle, kReadyWaitMilliseconds, kReadyGridMicroseconds);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicBaseDriver, "Error - previous operation was not completed.\n");
        return status;
    }
    VEK_OS_ADAPTER os = OsAdapter(Handle);
    // A busy answer repeats the request with the same block, so the block must stay unchanged
    // until the driver has taken it.
    status = WhileDriverBusy([&] {
        VekMaskedDebugPrint(kTopicBaseDriver, "Send AQ command 0x%04X via Base Driver, data length: 0x%d.\n",
                            Descriptor->opcode, Descriptor->datalen);
        return _VekBaseDriverSendCommand(&os, command.bytes(), kDescSize + length);
    });
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicBaseDriver, "Error - Can't execute AQ command via Base Driver.\n");
        return status;
    }
    if (WaitForDriver) {
        status = _VekOstraBaseDriverWaitForDriverReadiness(Handle, kReadyWaitMilliseconds, kReadyGridMicroseconds);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kTopicBaseDriver, "Error - previous operation was not completed.\n");
            return status;
        }
    }
    // The answer is fetched in two steps, because its data length is known only from the
    // written-back descriptor. This first read takes the 32 descriptor bytes alone.
    status = WhileDriverBusy([&] { return _VekBaseDriverReceiveWriteback(&os, command.bytes(), kDescSize); });
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicBaseDriver, "Error - Can't read write-back AQ descriptor via Base Driver.\n");
        return status;
    }
    std::memcpy(Descriptor, command.bytes(), kDescSize);
    VekMaskedDebugPrint(kTopicBaseDriver,
                        "Get AQ command 0x%04X writeback-descriptor via Base Driver, data length: 0x%d.\n",
                        Descriptor->opcode, Descriptor->datalen);
    // The block has room for the length that was sent and no more. With 100 bytes sent, a reported
    // 40 makes the second read 72 bytes long, and a reported 300 is held to 100, so 132 bytes.
    const UINT32 answered = std::min<UINT32>(Descriptor->datalen, length);
    status = WhileDriverBusy([&] { return _VekBaseDriverReceiveWriteback(&os, command.bytes(), kDescSize + answered); });
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kTopicBaseDriver,
                            "Error - Can't read write-back AQ descriptor with data via Base Driver.\n");
        return status;
    }
    // The second read delivers the descriptor again, and from here on this copy counts for length
    // and return value.
    std::memcpy(Descriptor, command.bytes(), kDescSize);
    if (DataLength != nullptr) *DataLength = Descriptor->datalen;
    // A firmware error changes only the status: the length and the data are still handed out, so
    // the caller can look at the descriptor's retval and at what came with it.
    if (Descriptor->retval != 0) status = VEK_ADMIN_QUEUE_COMMAND_FAILED;
    // The limit is worked out afresh, since the descriptor of the second read may carry another
    // length than the first.
    const UINT32 copied = std::min<UINT32>(Descriptor->datalen, length);
    if (copied != 0) std::memcpy(Data, command.bytes() + kDescSize, copied);
    return status;
}

// ---- Switch configuration ----------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraGetSwitchConfiguration(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    static const char kRoutine[] = "_VekOstraGetSwitchConfiguration";
    alignas(8) UINT8 answer[kSwitchConfigBuffer] = {};
    UINT16 next_seid = 0;
    // The flag is cleared before the query, so it is set only if this answer holds a VEB element,
    // and stays clear when the query fails.
    iface->IsVebEnabled = FALSE;
    const INT32 sent = ostra_aq_get_switch_config(hw, answer, sizeof answer, &next_seid, nullptr);
    if (sent != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kTopicAq, "%s: get switch config failed %d aq_err=%x\n", kRoutine, sent,
                            static_cast<UINT32>(hw->aq.asq_last_status));
        return VEK_ADMIN_QUEUE_COMMAND_FAILED;
    }
    ostra_aqc_get_switch_config_header_resp header;
    std::memcpy(&header, answer, sizeof header);
    VekMaskedDebugPrint(kTopicAq, "%s: header: %d reported %d total\n", kRoutine, header.num_reported,
                        header.num_total);
    // The previous copy is dropped only after a new answer has arrived; a failed query leaves it
    // in place. The pointer is cleared at once, because the return for an empty answer and a
    // failed allocation both leave it as it is here.
    if (iface->SwitchConfig != nullptr) {
        _VekFreeMemory(iface->SwitchConfig, __FILE__, __LINE__);
        iface->SwitchConfig = nullptr;
    }
    if (header.num_reported == 0) return VEK_SUCCESS;
    // The answer holds at most as many elements as its buffer: a larger count is not read past it.
    constexpr UINT32 kElementSize = sizeof(ostra_aqc_switch_config_element_resp);
    const UINT32 reported = std::min<UINT32>(header.num_reported, (kSwitchConfigBuffer - sizeof header) / kElementSize);
    const UINT32 kept = static_cast<UINT32>(sizeof header) + kElementSize * reported;
    iface->SwitchConfig = _VekAllocateMemory(kept, __FILE__, __LINE__);
    // Failing to keep the copy is not an error: the loop below reads from the local answer, so the
    // SEIDs are set even when SwitchConfig stays null.
    if (iface->SwitchConfig != nullptr) std::memcpy(iface->SwitchConfig, answer, kept);
    VEK_STATUS result = VEK_SUCCESS;
    for (UINT32 i = 0; i < reported; ++i) {
        ostra_aqc_switch_config_element_resp element;
        // Each element is copied out of the byte buffer, so its fields are read from a properly
        // aligned object.
        std::memcpy(&element, answer + sizeof header + kElementSize * i, sizeof element);
        switch (element.element_type) {
        case OSTRA_AQ_SW_ELEM_TYPE_MAC: iface->MacSeid = element.seid; break;
        case OSTRA_AQ_SW_ELEM_TYPE_PF:
            iface->PfSeid = element.seid;
            // The PF element's uplink serves as the VSI's SEID until a VSI element, if one
            // follows, replaces it with its own.
            iface->VsiSeid = element.uplink_seid;
            VekMaskedDebugPrint(kTopicAq, "PfSeid = %d, VsiSeid = %d\n", iface->PfSeid, iface->VsiSeid);
            break;
        case OSTRA_AQ_SW_ELEM_TYPE_VEB:
            iface->VebCtx.seid = element.seid;
            iface->VebCtx.uplink_seid = static_cast<UINT16>(iface->PfSeid);
            iface->IsVebEnabled = TRUE;
            break;
        case OSTRA_AQ_SW_ELEM_TYPE_VSI:
            iface->VsiSeid = element.seid;
            // The SEID goes into the context before the query, which is handed nothing else to
            // tell it which VSI is meant.
            iface->VsiCtx.seid = element.seid;
            if (ostra_aq_get_vsi_params(hw, &iface->VsiCtx, nullptr) != OSTRA_SUCCESS) {
                VekMaskedDebugPrint(kTopicAq, "%s: get switch config failed %d aq_err=%x\n", kRoutine,
                                    OSTRA_ERR_ADMIN_QUEUE_ERROR, static_cast<UINT32>(hw->aq.asq_last_status));
                // The loop goes on after a failed query, so the remaining elements are still
                // recorded, and the failure is returned at the end.
                result = VEK_ADMIN_QUEUE_COMMAND_FAILED;
            }
            // The uplink is set after the query, so it comes from the switch element whatever the
            // query wrote into the context.
            iface->VsiCtx.uplink_seid = element.uplink_seid;
            break;
        default: break;
        }
    }
    return result;
}
