// Manageability: the firmware-mode tests, the host-interface command path, the DHCP information command and
// the firmware's DHCP cookie, the generic command module 0 sends, loading manageability firmware and byte
// access to the flex window.
#include <cstring>

#include "vekmemory.h"
#include "zuvo_osdep.h"

namespace {

// Returns bits 3:1 of FWSM as a plain number: a register value of 0x6 gives (0x6 & 0xE) >> 1 = 3,
// which is ZUVO_MNG_IAMT_MODE.
u32 firmware_mode(struct zuvo_hw *hw) {
    return (ZUVO_READ_REG(hw, ZUVO_FWSM) & ZUVO_FWSM_MODE_MASK) >> ZUVO_FWSM_MODE_SHIFT;
}

// The flex window's byte `offset` (relative to the host-interface memory) in the mapped register window.
u8 *flex_byte(struct zuvo_hw *hw, u32 offset) { return hw->hw_addr + ZUVO_HOST_IF + offset; }

// Waits while the firmware holds the flex window; false when it still does after the last try.
bool flex_wait_idle(struct zuvo_hw *hw) {
    // Ten reads with 5 ms after each busy one, so a window that stays busy costs about 50 ms per
    // call.
    for (u32 i = 0; i < ZUVO_FLEX_BUSY_TRIES; ++i) {
        if ((ZUVO_READ_REG(hw, ZUVO_MANC) & ZUVO_MANC_FLEX_BUSY) == 0) return true;
        msec_delay(ZUVO_FLEX_BUSY_DELAY_MS);
    }
    return false;
}

// The checks both flex directions share after their own firmware test.
s32 flex_check(struct zuvo_hw *hw, u32 offset, u8 *buffer, u32 length) {
    // The offset is tested first so that the subtraction cannot wrap. Offset 2047 with length 2
    // fails because only 1 byte is left; offset 2048 passes the first test but leaves 0 bytes, so
    // a non-zero length fails.
    if (buffer == nullptr || length == 0 || offset > ZUVO_FLEX_WINDOW_BYTES ||
        length > ZUVO_FLEX_WINDOW_BYTES - offset)
        return ZUVO_STATUS_PARAM_ERROR;
    if ((ZUVO_READ_REG(hw, ZUVO_MANC) & ZUVO_MANC_SMBUS_EN) == 0) return ZUVO_STATUS_HOST_INTERFACE_ERROR;
    // The window is reached through the mapping only.
    if (hw->hw_addr == nullptr) return ZUVO_STATUS_HOST_INTERFACE_ERROR;
    return ZUVO_STATUS_SUCCESS;
}

}  // namespace

bool zuvo_check_mng_mode_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_check_mng_mode_generic");
    return firmware_mode(hw) == ZUVO_MNG_IAMT_MODE;
}

// Decides by one of three sources, depending on the MAC: the mode in FWSM, a field of an NVM word,
// or two MANC bits. Present firmware and ZUVO_MANC_RCV_TCO_EN are required in all three cases.
bool zuvo_enable_mng_pass_thru(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_enable_mng_pass_thru");
    if (!hw->mac.asf_firmware_present) return false;
    const u32 manc = ZUVO_READ_REG(hw, ZUVO_MANC);
    if ((manc & ZUVO_MANC_RCV_TCO_EN) == 0) return false;
    // With an FWSM register its answer is final: a mode other than 2 does not fall through to the
    // tests below.
    if (hw->mac.has_fwsm) {
        const u32 factps = ZUVO_READ_REG(hw, ZUVO_FACTPS);
        return firmware_mode(hw) == ZUVO_MNG_PT_MODE && (factps & ZUVO_FACTPS_MNGCG) == 0;
    }
    if (hw->mac.type == zuvo_m114 || hw->mac.type == zuvo_m121) {
        const u32 factps = ZUVO_READ_REG(hw, ZUVO_FACTPS);
        u16 data = 0;
        // A failed NVM read counts as no pass-through, since the mode is then unknown.
        if (zuvo_read_nvm(hw, ZUVO_NVM_INIT_CONTROL2, 1, &data) != ZUVO_STATUS_SUCCESS) return false;
        // The mask covers bits 14:13 and the wanted pattern is bit 14 alone: 0x4000 passes, 0x6000
        // and 0x2000 do not.
        return (data & ZUVO_NVM_INIT_CTRL2_MNGM) == 0x4000 && (factps & ZUVO_FACTPS_MNGCG) == 0;
    }
    return (manc & ZUVO_MANC_SMBUS_EN) != 0 && (manc & ZUVO_MANC_ASF_EN) == 0;
}

s32 zuvo_mng_enable_host_if_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_mng_enable_host_if_generic");
    // Without the subsystem the answer is given before HICR is read.
    if (!hw->mac.arc_subsystem_valid) {
        DEBUGOUT("%s: ARC subsystem not valid.\n");
        return ZUVO_STATUS_HOST_INTERFACE_ERROR;
    }
    if ((ZUVO_READ_REG(hw, ZUVO_HICR) & ZUVO_HICR_EN) == 0) {
        DEBUGOUT("%s: ZUVO_HOST_EN bit disabled.\n");
        return ZUVO_STATUS_HOST_INTERFACE_ERROR;
    }
    // A set command bit means the firmware has not finished the previous command. It gets ten
    // polls of 1 ms; writing the window earlier would overwrite data still in use.
    for (u32 i = 0; i < ZUVO_MNG_DHCP_COMMAND_TIMEOUT; ++i) {
        if ((ZUVO_READ_REG(hw, ZUVO_HICR) & ZUVO_HICR_C) == 0) return ZUVO_STATUS_SUCCESS;
        msec_delay(1);
    }
    DEBUGOUT("%s: Previous command timeout failed .\n");
    return ZUVO_STATUS_HOST_INTERFACE_ERROR;
}

// Returns the byte that makes the whole sum to 0 modulo 256: for 0x40 and 0x10 the sum is 0x50 and
// the result 0xB0. A buffer that contains its own checksum field must have it cleared first,
// unless the field deliberately carries a running sum.
u8 zuvo_calculate_checksum(u8 *buffer, u32 length) {
    DEBUGFUNC("zuvo_calculate_checksum");
    if (buffer == nullptr) return 0;
    u8 sum = 0;
    for (u32 i = 0; i < length; ++i) sum = static_cast<u8>(sum + buffer[i]);
    return static_cast<u8>(0 - sum);
}

// Copies exactly `length` bytes: a first partial word takes only the bytes there are, so that a short
// buffer at an unaligned offset is neither over-read nor written past.
s32 zuvo_mng_host_if_write_generic(struct zuvo_hw *hw, u8 *buffer, u16 length, u16 offset, u8 *sum) {
    DEBUGFUNC("zuvo_mng_host_if_write_generic");
    // The offset is widened to 32 bits before the addition, so a large 16-bit pair cannot wrap
    // past the limit.
    if (buffer == nullptr || sum == nullptr || length == 0 ||
        static_cast<u32>(offset) + length > ZUVO_HI_MAX_DATA_LENGTH)
        return ZUVO_STATUS_PARAM_ERROR;

    // The window is written in 32-bit words. Offset 6 with 5 bytes gives word 1 and lead 2: two
    // bytes go to the upper half of word 1, the other three to word 2.
    u32 index = offset >> 2;
    const u32 lead = offset & 0x3;
    u32 remaining = length;
    const u8 *next = buffer;
    if (lead != 0) {
        // The word is read first because its lower bytes belong to what was written before, and
        // they must survive.
        u32 word = ZUVO_READ_REG_ARRAY(hw, ZUVO_HOST_IF, index);
        for (u32 byte = lead; byte < 4 && remaining > 0; ++byte, --remaining) {
            word = (word & ~(0xFFu << (8 * byte))) | static_cast<u32>(*next) << (8 * byte);
            *sum = static_cast<u8>(*sum + *next++);
        }
        ZUVO_WRITE_REG_ARRAY(hw, ZUVO_HOST_IF, index++, word);
    }
    // Bytes are packed lowest first, so the layout in the window does not depend on the alignment
    // of `buffer`.
    for (; remaining >= 4; remaining -= 4) {
        u32 word = 0;
        for (u32 byte = 0; byte < 4; ++byte) {
            word |= static_cast<u32>(*next) << (8 * byte);
            *sum = static_cast<u8>(*sum + *next++);
        }
        ZUVO_WRITE_REG_ARRAY(hw, ZUVO_HOST_IF, index++, word);
    }
    if (remaining > 0) {
        // The last partial word starts from zero, not from the register: the bytes behind the data
        // in that word are cleared, and the padding adds nothing to the sum.
        u32 word = 0;
        for (u32 byte = 0; byte < remaining; ++byte) {
            word |= static_cast<u32>(*next) << (8 * byte);
            *sum = static_cast<u8>(*sum + *next++);
        }
        ZUVO_WRITE_REG_ARRAY(hw, ZUVO_HOST_IF, index, word);
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_mng_write_cmd_header_generic(struct zuvo_hw *hw, struct zuvo_host_mng_command_header *hdr) {
    DEBUGFUNC("zuvo_mng_write_cmd_header_generic");
    // The checksum field still holds the payload's running sum at this point, so the result covers
    // payload and header together. Command 0x40, length 4 and payload sum 0x30 add up to 0x74 and
    // give 0x8C. Calling this twice on one header would spoil the value.
    hdr->checksum = zuvo_calculate_checksum(reinterpret_cast<u8 *>(hdr), sizeof *hdr);
    u32 words[2];
    std::memcpy(words, hdr, sizeof words);
    for (u32 i = 0; i < 2; ++i) {
        ZUVO_WRITE_REG_ARRAY(hw, ZUVO_HOST_IF, i, words[i]);
        ZUVO_WRITE_FLUSH(hw);
    }
    return ZUVO_STATUS_SUCCESS;
}

// Waits for the interface, writes the payload, then the header, and sets the command bit last. It
// does not wait for the firmware to finish; the next caller's zuvo_mng_enable_host_if_generic does
// that.
s32 zuvo_mng_write_dhcp_info_generic(struct zuvo_hw *hw, u8 *buffer, u16 length) {
    DEBUGFUNC("zuvo_mng_write_dhcp_info_generic");
    struct zuvo_host_mng_command_header hdr{};
    hdr.command_id = ZUVO_MNG_DHCP_TX_PAYLOAD_CMD;
    hdr.command_length = length;
    s32 ret = zuvo_mng_enable_host_if_generic(hw);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The payload starts at byte 8, behind the header, which is written later because its checksum
    // needs the payload's sum. hdr was zero-initialised, so the sum starts at 0.
    ret = zuvo_mng_host_if_write_generic(hw, buffer, length, sizeof hdr, &hdr.checksum);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    (void)zuvo_mng_write_cmd_header_generic(hw, &hdr);
    // Setting this bit hands the window to the firmware, so it must come after the last data
    // write.
    ZUVO_WRITE_REG(hw, ZUVO_HICR, ZUVO_READ_REG(hw, ZUVO_HICR) | ZUVO_HICR_C);
    return ZUVO_STATUS_SUCCESS;
}

bool zuvo_enable_tx_pkt_filtering_generic(struct zuvo_hw *hw) {
    DEBUGFUNC("zuvo_enable_tx_pkt_filtering_generic");
    hw->mac.tx_pkt_filtering = true;
    // Without the management mode or an idle host interface there is no cookie to read, and the
    // filtering goes off.
    if (!zuvo_check_mng_mode(hw) || zuvo_mng_enable_host_if_generic(hw) != ZUVO_STATUS_SUCCESS) {
        hw->mac.tx_pkt_filtering = false;
        return false;
    }
    // The 16-byte cookie is read as four words from index 0x6F0 >> 2 = 0x1BC.
    u32 words[ZUVO_MNG_DHCP_COOKIE_LENGTH / 4];
    for (u32 i = 0; i < ZUVO_MNG_DHCP_COOKIE_LENGTH / 4; ++i)
        words[i] = ZUVO_READ_REG_ARRAY(hw, ZUVO_HOST_IF, (ZUVO_MNG_DHCP_COOKIE_OFFSET >> 2) + i);
    static_assert(sizeof words == sizeof hw->mng_cookie);
    std::memcpy(&hw->mng_cookie, words, sizeof words);
    // The checksum is computed with its own field at zero, so the stored value is set aside first.
    // The copy in hw->mng_cookie keeps the zero afterwards.
    const u8 stored = hw->mng_cookie.checksum;
    hw->mng_cookie.checksum = 0;
    const u8 computed = zuvo_calculate_checksum(reinterpret_cast<u8 *>(&hw->mng_cookie), sizeof hw->mng_cookie);
    // A damaged or foreign cookie tells nothing about what the firmware wants, so the filtering
    // stays on.
    if (stored != computed || hw->mng_cookie.signature != ZUVO_MNG_IAMT_SIGNATURE) {
        hw->mac.tx_pkt_filtering = true;
        return true;
    }
    hw->mac.tx_pkt_filtering = (hw->mng_cookie.status & ZUVO_MNG_DHCP_COOKIE_STATUS_PARSING) != 0;
    return hw->mac.tx_pkt_filtering;
}

// Without a management subsystem or firmware nothing is sent and the buffer holds no reply: that is refused
// as not supported rather than answered as a success.
s32 zuvo_host_interface_command(struct zuvo_hw *hw, u8 *buffer, u32 length) {
    DEBUGFUNC("zuvo_host_interface_command");
    if (!hw->mac.arc_subsystem_valid) {
        DEBUGOUT("%s: Hardware doesn't support host interface command.\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    if (!hw->mac.asf_firmware_present) {
        DEBUGOUT("%s: Firmware is not present.\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    // Commands go out in whole words, hence the multiple of four; the longest is 1792 / 4 = 448
    // words.
    if (buffer == nullptr || length == 0 || (length & 0x3) != 0 || length > ZUVO_HI_MAX_BLOCK_BYTE_LENGTH) {
        DEBUGOUT("%s: Buffer length failure.\n");
        return ZUVO_STATUS_HOST_INTERFACE_ERROR;
    }
    u32 hicr = ZUVO_READ_REG(hw, ZUVO_HICR);
    if ((hicr & ZUVO_HICR_EN) == 0) {
        DEBUGOUT("%s: ZUVO_HOST_EN bit disabled.\n");
        return ZUVO_STATUS_HOST_INTERFACE_ERROR;
    }
    const u32 words = length >> 2;
    for (u32 i = 0; i < words; ++i) {
        u32 word;
        // memcpy is used because the caller's byte buffer need not be aligned for a 32-bit access.
        std::memcpy(&word, buffer + 4 * i, 4);
        ZUVO_WRITE_REG_ARRAY(hw, ZUVO_HOST_IF, i, word);
    }
    ZUVO_WRITE_REG(hw, ZUVO_HICR, hicr | ZUVO_HICR_C);
    for (u32 i = 0; i < ZUVO_HI_COMMAND_TIMEOUT; ++i) {
        hicr = ZUVO_READ_REG(hw, ZUVO_HICR);
        if ((hicr & ZUVO_HICR_C) == 0) {
            // The command bit has cleared but the firmware reports no valid status: this leaves
            // the loop for the failure return, and the buffer keeps the command.
            if ((hicr & ZUVO_HICR_SV) == 0) break;
            // The reply overwrites the command in the same buffer and is read for the same length,
            // so the caller must size the buffer for the longer of the two.
            for (u32 j = 0; j < words; ++j) {
                const u32 word = ZUVO_READ_REG_ARRAY(hw, ZUVO_HOST_IF, j);
                std::memcpy(buffer + 4 * j, &word, 4);
            }
            return ZUVO_STATUS_SUCCESS;
        }
        msec_delay(1);
    }
    DEBUGOUT("%s: Command has failed with no status valid.\n");
    return ZUVO_STATUS_HOST_INTERFACE_ERROR;
}

s32 zuvo_load_firmware(struct zuvo_hw *hw, u8 *buffer, u32 length) {
    DEBUGFUNC("zuvo_load_firmware");
    // Relies on the order of zuvo_mac_type: the types from zuvo_m141 up pass, while the chipset
    // controllers have smaller values and are refused with the rest.
    if (hw->mac.type <= zuvo_m145) {
        DEBUGOUT("%s: Hardware doesn't support loading FW by the driver\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    u32 hicr = ZUVO_READ_REG(hw, ZUVO_HICR);
    if ((hicr & ZUVO_HICR_EN) == 0) {
        DEBUGOUT("%s: ZUVO_HOST_EN bit disabled.\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    if ((hicr & ZUVO_HICR_MEMORY_BASE_EN) == 0) {
        DEBUGOUT("%s: ZUVO_HICR_MEMORY_BASE_EN bit disabled.\n");
        return ZUVO_STATUS_CONFIG_ERROR;
    }
    if (buffer == nullptr || length == 0 || (length & 0x3) != 0 || length > ZUVO_HI_FW_LOAD_MAX_LENGTH) {
        DEBUGOUT("%s: Buffer length failure.\n");
        return ZUVO_STATUS_INVALID_ARGUMENT;
    }
    (void)ZUVO_READ_REG(hw, ZUVO_FWSTS);
    // The enable bit is written alone first and the reset bit in a second write that repeats it.
    ZUVO_WRITE_REG(hw, ZUVO_HICR, hicr | ZUVO_HICR_FW_RESET_ENABLE);
    ZUVO_WRITE_REG(hw, ZUVO_HICR, hicr | ZUVO_HICR_FW_RESET_ENABLE | ZUVO_HICR_FW_RESET);
    ZUVO_WRITE_FLUSH(hw);

    // First wait: up to 1000 polls of 1 ms for ZUVO_FWSTS_FWRI, the sign that the reset has
    // happened.
    bool reset_done = false;
    for (u32 i = 0; i < ZUVO_HI_FW_RESET_TIMEOUT && !reset_done; ++i) {
        reset_done = (ZUVO_READ_REG(hw, ZUVO_FWSTS) & ZUVO_FWSTS_FWRI) != 0;
        if (!reset_done) msec_delay(1);
    }
    if (!reset_done) {
        DEBUGOUT("%s: FW reset failed.\n");
        return ZUVO_STATUS_HOST_INTERFACE_ERROR;
    }
    // Second wait: the valid bit and mode 4 must be seen in the same read of FWSM before the image
    // may be written.
    bool loader_ready = false;
    for (u32 i = 0; i < ZUVO_HI_COMMAND_TIMEOUT && !loader_ready; ++i) {
        const u32 fwsm = ZUVO_READ_REG(hw, ZUVO_FWSM);
        loader_ready = (fwsm & ZUVO_FWSM_FW_VALID) != 0 &&
                       ((fwsm & ZUVO_FWSM_MODE_MASK) >> ZUVO_FWSM_MODE_SHIFT) == ZUVO_MNG_FW_LOADED_MODE;
        if (!loader_ready) msec_delay(1);
    }
    if (!loader_ready) {
        DEBUGOUT("%s: FW reset failed.\n");
        return ZUVO_STATUS_HOST_INTERFACE_ERROR;
    }

    const u32 words = length >> 2;
    for (u32 j = 0; j < words; ++j) {
        // The window shows 256 words, 0x400 bytes, at a time. At word 256 the base moves to
        // 0x10400 and the index starts again at 0; the largest image needs 64 blocks, the last at
        // 0x1FC00.
        if (j % ZUVO_HI_FW_BLOCK_WORDS == 0)
            ZUVO_WRITE_REG(hw, ZUVO_HIBBA, ZUVO_HIBBA_BLOCK + (j / ZUVO_HI_FW_BLOCK_WORDS) * ZUVO_HIBBA_BLOCK_STEP);
        u32 word;
        std::memcpy(&word, buffer + 4 * j, 4);
        ZUVO_WRITE_REG_ARRAY(hw, ZUVO_HOST_IF, j % ZUVO_HI_FW_BLOCK_WORDS, word);
    }
    // HICR is read again because the value from before the reset may no longer hold.
    ZUVO_WRITE_REG(hw, ZUVO_HICR, ZUVO_READ_REG(hw, ZUVO_HICR) | ZUVO_HICR_C);
    for (u32 i = 0; i < ZUVO_HI_COMMAND_TIMEOUT; ++i) {
        if ((ZUVO_READ_REG(hw, ZUVO_HICR) & ZUVO_HICR_C) == 0) return ZUVO_STATUS_SUCCESS;
        msec_delay(1);
    }
    DEBUGOUT("%s: New FW did not start within timeout period.\n");
    return ZUVO_STATUS_HOST_INTERFACE_ERROR;
}

s32 zuvo_flex_write(struct zuvo_hw *hw, u32 offset, u8 *buffer, u32 length) {
    // The write answers missing firmware with -5, the read below with -11; callers that test for
    // one code must know the direction.
    if (!hw->mac.asf_firmware_present) return ZUVO_STATUS_MAC_INIT_ERROR;
    const s32 ret = flex_check(hw, offset, buffer, length);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    // The busy test is repeated for each byte since the firmware may take the window in between.
    // On a timeout the bytes before it are already written.
    for (u32 i = 0; i < length; ++i) {
        if (!flex_wait_idle(hw)) return ZUVO_STATUS_HOST_INTERFACE_ERROR;
        (void)VekWriteRegister8(flex_byte(hw, offset + i), buffer[i]);
    }
    return ZUVO_STATUS_SUCCESS;
}

s32 zuvo_flex_read(struct zuvo_hw *hw, u32 offset, u8 *buffer, u32 length) {
    if (!hw->mac.asf_firmware_present) return ZUVO_STATUS_HOST_INTERFACE_ERROR;
    if (!hw->mac.arc_subsystem_valid) {
        DEBUGOUT("%s: Flex Manageability registers and ARC subsystem not enabled.\n");
        return ZUVO_STATUS_HOST_INTERFACE_ERROR;
    }
    const s32 ret = flex_check(hw, offset, buffer, length);
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    for (u32 i = 0; i < length; ++i) {
        // Each byte is read twice, each time after an idle wait, and the second value is the one
        // that stays in the buffer. After a failure the bytes already read remain there.
        for (u32 pass = 0; pass < 2; ++pass) {
            if (!flex_wait_idle(hw)) return ZUVO_STATUS_HOST_INTERFACE_ERROR;
            buffer[i] = VekReadRegister8(flex_byte(hw, offset + i));
        }
    }
    return ZUVO_STATUS_SUCCESS;
}

// ---- Plain forwards of the frame ----------------------------------------------------------------------------

s32 zuvo_mng_enable_host_if(struct zuvo_hw *hw) { return zuvo_mng_enable_host_if_generic(hw); }
// Fills in hdr->checksum as a side effect, so the caller's header is changed.
s32 zuvo_mng_write_cmd_header(struct zuvo_hw *hw, struct zuvo_host_mng_command_header *hdr) {
    return zuvo_mng_write_cmd_header_generic(hw, hdr);
}
s32 zuvo_mng_host_if_write(struct zuvo_hw *hw, u8 *buffer, u16 length, u16 offset, u8 *sum) {
    return zuvo_mng_host_if_write_generic(hw, buffer, length, offset, sum);
}
bool zuvo_enable_tx_pkt_filtering(struct zuvo_hw *hw) { return zuvo_enable_tx_pkt_filtering_generic(hw); }
s32 zuvo_mng_write_dhcp_info(struct zuvo_hw *hw, u8 *buffer, u16 length) {
    return zuvo_mng_write_dhcp_info_generic(hw, buffer, length);
}
