// Versions kept in the NVM: the image version (word 5), the eTrack id (words 0x42 and 0x43) and, on the M144
// and the m141 with flash, the option-ROM version of the combined image behind pointer word 0x3D.
#include "zuvo_osdep.h"

namespace {

constexpr u16 NVM_MAJOR_MASK = 0xF000;
constexpr u16 NVM_MAJOR_SHIFT = 12;
constexpr u16 NVM_MINOR_MASK = 0x0FF0;
constexpr u16 NVM_MINOR_SHIFT = 4;
constexpr u16 NVM_BUILD_MASK = 0x000F;
constexpr u16 NVM_NEW_DEC_MASK = 0x0F00;  // bits 11:8 set: the minor version is bits 11:4
constexpr u16 NVM_HEX_TENS = 0x00F0;
constexpr u16 NVM_ETRACK_VALID = 0x8000;
constexpr u16 NVM_ETRACK_SHIFT = 16;
constexpr u16 NVM_ETRACK_STYLE_MASK = 0xF000;
constexpr u16 NVM_ETRACK_STYLE_FIRST = 0x8000;  // bits 15:12 = 8: the first style, high word first
constexpr u16 NVM_COMB_VER_SHIFT = 8;
constexpr u16 NVM_COMB_VER_MASK = 0x00FF;
constexpr u16 NVM_VER_INVALID = 0xFFFF;

// Reads one word; a failure is kept as the first one (when none was kept yet) and leaves `data` untouched.
bool read_word(struct zuvo_hw *hw, u16 offset, u16 *data, s32 *first_failure) {
    const s32 ret = zuvo_read_nvm(hw, offset, 1, data);
    if (ret == ZUVO_STATUS_SUCCESS) return true;
    if (*first_failure == ZUVO_STATUS_SUCCESS) *first_failure = ret;
    return false;
}

// Bits 15:12 major; minor bits 11:4 when bits 11:8 are set, else bits 7:0, as binary-coded decimal.
void image_version_first_style(u16 version, struct zuvo_fw_version *fw_vers) {
    fw_vers->eep_major = static_cast<u16>((version & NVM_MAJOR_MASK) >> NVM_MAJOR_SHIFT);
    const u16 raw_minor = static_cast<u16>((version & NVM_NEW_DEC_MASK) ? (version & NVM_MINOR_MASK) >> NVM_MINOR_SHIFT
                                                                      : version & NVM_COMB_VER_MASK);
    fw_vers->eep_minor = static_cast<u16>(((raw_minor & NVM_HEX_TENS) >> 4) * 10 + (raw_minor & 0xF));
    fw_vers->eep_build = 0;
}

void image_version_second_style(u16 version, struct zuvo_fw_version *fw_vers) {
    fw_vers->eep_major = static_cast<u16>((version & NVM_MAJOR_MASK) >> NVM_MAJOR_SHIFT);
    fw_vers->eep_minor = static_cast<u16>((version & NVM_MINOR_MASK) >> NVM_MINOR_SHIFT);
    fw_vers->eep_build = static_cast<u16>(version & NVM_BUILD_MASK);
}

// The option-ROM version of the combined image: pointer 1 to 0xFFFE, both words read, neither 0 nor 0xFFFF.
void option_rom_version(struct zuvo_hw *hw, struct zuvo_fw_version *fw_vers, s32 *first_failure) {
    u16 pointer = 0;
    if (!read_word(hw, NVM_COMB_VER_PTR, &pointer, first_failure)) return;
    if (pointer == 0 || pointer == NVM_VER_INVALID) return;
    // The block's words must lie in the NVM: a pointer near the top never wraps to the first words.
    if (static_cast<u32>(pointer) + NVM_COMB_VER_OFF + 1 >= hw->nvm.word_size) {
        if (*first_failure == ZUVO_STATUS_SUCCESS) *first_failure = ZUVO_STATUS_NVM_ERROR;
        return;
    }
    u16 low = 0, high = 0;
    if (!read_word(hw, static_cast<u16>(pointer + NVM_COMB_VER_OFF + 1), &low, first_failure)) return;
    if (!read_word(hw, static_cast<u16>(pointer + NVM_COMB_VER_OFF), &high, first_failure)) return;
    if (low == 0 || high == 0 || low == NVM_VER_INVALID || high == NVM_VER_INVALID) return;
    fw_vers->or_valid = true;
    fw_vers->or_major = static_cast<u16>(high >> NVM_COMB_VER_SHIFT);
    fw_vers->or_build = static_cast<u16>((low >> NVM_COMB_VER_SHIFT) | (high << NVM_COMB_VER_SHIFT));
    fw_vers->or_patch = static_cast<u16>(low & NVM_COMB_VER_MASK);
}

}  // namespace

s32 zuvo_get_fw_version(struct zuvo_hw *hw, struct zuvo_fw_version *fw_vers) {
    DEBUGFUNC("zuvo_get_fw_version");
    if (fw_vers == nullptr) return ZUVO_STATUS_INVALID_ARGUMENT;
    *fw_vers = zuvo_fw_version{};
    s32 failure = ZUVO_STATUS_SUCCESS;
    u16 etrack_high = 0;

    const zuvo_mac_type type = hw->mac.type;
    if (type < zuvo_m115 || type > zuvo_m142) {
        (void)read_word(hw, NVM_ETRACK_HIWORD, &etrack_high, &failure);
        return failure;
    }
    const bool m141_flash = type == zuvo_m141 && zuvo_get_flash_presence_m141(hw);
    if (type == zuvo_m142 || (type == zuvo_m141 && !m141_flash)) return zuvo_read_invm_version(hw, fw_vers);

    const bool have_high = read_word(hw, NVM_ETRACK_HIWORD, &etrack_high, &failure);
    bool first_style = false;
    if (type == zuvo_m144 || m141_flash) {
        option_rom_version(hw, fw_vers, &failure);
        first_style = true;
    } else {
        // Without the eTrack word the style is unknown: the version stays cleared.
        first_style = have_high && (etrack_high & NVM_ETRACK_STYLE_MASK) == NVM_ETRACK_STYLE_FIRST;
    }
    u16 version = 0;
    if ((have_high || first_style) && read_word(hw, NVM_VERSION, &version, &failure)) {
        if (first_style) {
            image_version_first_style(version, fw_vers);
        } else {
            image_version_second_style(version, fw_vers);
        }
    }

    if (!have_high) return failure;
    u16 etrack_low = 0;
    if ((etrack_high & NVM_ETRACK_STYLE_MASK) == NVM_ETRACK_STYLE_FIRST) {
        if (read_word(hw, NVM_ETRACK_WORD, &etrack_low, &failure)) {
            fw_vers->etrack_id = static_cast<u32>(etrack_high) << NVM_ETRACK_SHIFT | etrack_low;
        }
    } else if (!(etrack_high & NVM_ETRACK_VALID)) {
        if (read_word(hw, NVM_ETRACK_WORD, &etrack_low, &failure)) {
            fw_vers->etrack_id = static_cast<u32>(etrack_low) << NVM_ETRACK_SHIFT | etrack_high;
        }
    }
    return failure;
}
