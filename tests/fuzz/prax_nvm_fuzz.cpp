// The 10 Gb family's NVM readers on an arbitrary NVM: the PBA number (word and string form, the raw block),
// the SAN MAC address, the WWN prefixes, the FCoE boot flag, the versions and the protected blocks, each read
// both from the NVM (words answered from the fuzz input through the eeprom operations) and from an image in
// memory. Every buffer handed to a reader has exactly the size the reader is told, so a write past it is
// caught; a read of the NVM outside its words fails as the hardware's would.
//
// Input layout: 8 control bytes (PCI function, PBA string size (16 bits), largest PBA block (16 bits),
// block type mask, then two bytes naming the table's pointed offsets), then the NVM words, low byte first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "prax_api.h"
#include "prax_osdep.h"
#include "vekcodes.h"

namespace {

void Require(bool Holds, const char *Property) { fuzzsupport::Require("NVM reader", Holds, Property); }

std::vector<u16> Nvm;
u32 Reads = 0;

s32 NvmRead(struct prax_hw *, u16 offset, u16 *data) {
    ++Reads;
    if (offset >= Nvm.size()) return PRAX_FAIL_NVM_ACCESS;
    *data = Nvm[offset];
    return PRAX_SUCCESS;
}

s32 NvmReadBuffer(struct prax_hw *, u16 offset, u16 words, u16 *data) {
    ++Reads;
    if (static_cast<u32>(offset) + words > Nvm.size()) return PRAX_FAIL_NVM_ACCESS;
    if (words != 0) std::memcpy(data, &Nvm[offset], words * sizeof(u16));
    return PRAX_SUCCESS;
}

s32 NvmWrite(struct prax_hw *, u16 offset, u16 data) {
    if (offset >= Nvm.size()) return PRAX_FAIL_NVM_ACCESS;
    Nvm[offset] = data;
    return PRAX_SUCCESS;
}

s32 NvmWriteBuffer(struct prax_hw *, u16 offset, u16 words, u16 *data) {
    if (static_cast<u32>(offset) + words > Nvm.size()) return PRAX_FAIL_NVM_ACCESS;
    if (words != 0) std::memcpy(&Nvm[offset], data, words * sizeof(u16));
    return PRAX_SUCCESS;
}

// Every reader reads a bounded number of words: a few fixed words plus at most one section of 64 Ki words.
void RequireBounded(const char *What) {
    Require(Reads <= 0x10000 + 64, What);
    Reads = 0;
}

// The generation's table of protected blocks as the image writer keeps one, its pointed offsets from the input.
void ProtectedBlocks(struct prax_hw *hw, u8 Mask, u8 Offsets[2], u16 *Image, u32 ImageWords) {
    const prax_eeprom_protected_block Table[] = {
        {0x03, prax_type_lan_core_module, TRUE, Offsets[0], 0, 0xFFFF, nullptr},
        {0x17, prax_type_iscsi_boot_cfg, TRUE, Offsets[1], 0, 0xFFFF, nullptr},
        {0x30, prax_type_pxe_vlan, TRUE, 0, 0, 0x00FF, nullptr},
        {0x28, prax_type_san_mac, FALSE, 0, 6, 0xFFFF, nullptr},
        {0x2C, prax_type_flash_config, FALSE, 0, 1, 0xFFFF, nullptr},
    };
    const u16 Entries = sizeof Table / sizeof Table[0];
    const u32 TypeMask = (Mask & 0x1F) == 0 ? static_cast<u32>(prax_type_all)
                                            : ((Mask & 1) ? prax_type_lan_core_module : 0) |
                                                  ((Mask & 2) ? prax_type_iscsi_boot_cfg : 0) |
                                                  ((Mask & 4) ? prax_type_pxe_vlan : 0) |
                                                  ((Mask & 8) ? prax_type_san_mac : 0) |
                                                  ((Mask & 16) ? prax_type_flash_config : 0);
    for (int FromImage = 0; FromImage < 2; ++FromImage) {
        u16 *const Buffer = FromImage ? Image : nullptr;
        u16 Count = 0;
        s32 Status = prax_get_protected_blocks_from_table(hw, Table, Entries, nullptr, &Count, TypeMask, Buffer,
                                                          ImageWords);
        RequireBounded("counting the protected blocks reads a bounded number of words");
        if (Status != PRAX_SUCCESS) continue;
        Require(Count <= Entries, "the block count stays within the table");
        std::vector<prax_eeprom_protected_block> Blocks(Count);
        u16 Room = Count;
        Status = prax_get_protected_blocks_from_table(hw, Table, Entries, Blocks.data(), &Room, TypeMask, Buffer,
                                                      ImageWords);
        RequireBounded("sizing the protected blocks reads a bounded number of words");
        if (Status != PRAX_SUCCESS) continue;
        std::vector<std::vector<u16>> Store(Count);
        for (u16 i = 0; i < Count; ++i) {
            Store[i].resize(Blocks[i].block_size);
            Blocks[i].buffer = Store[i].data();
        }
        // Blocks of no words still carry a buffer of their own.
        static u16 Empty[1];
        for (u16 i = 0; i < Count; ++i) {
            if (Blocks[i].buffer == nullptr) Blocks[i].buffer = Empty;
        }
        Status = prax_read_protected_blocks_generic(hw, Blocks.data(), Count, Buffer, ImageWords);
        RequireBounded("reading the protected blocks reads a bounded number of words");
        if (Status == PRAX_SUCCESS && Buffer != nullptr) {
            prax_write_protected_blocks_generic(hw, Blocks.data(), Count, Buffer, ImageWords);
            Reads = 0;
        }
    }
}

}  // namespace

// The library's entry points this target's readers call, answered by the eeprom operations as the module's
// own do; no PHY here.
s32 prax_read_eeprom(struct prax_hw *hw, u16 offset, u16 *data) { return hw->eeprom.ops.read(hw, offset, data); }
s32 prax_write_eeprom(struct prax_hw *hw, u16 offset, u16 data) { return hw->eeprom.ops.write(hw, offset, data); }
s32 prax_read_eeprom_buffer(struct prax_hw *hw, u16 offset, u16 words, u16 *data) {
    return hw->eeprom.ops.read_buffer(hw, offset, words, data);
}
s32 prax_get_phy_firmware_version(struct prax_hw *, u16 *) { return PRAX_OPERATION_ABSENT; }
VEK_STATUS VekMaskedDebugPrint(UINT32, const CHAR *, ...) { return VEK_SUCCESS; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size < 8) return 0;
    static prax_hw Hw;
    std::memset(static_cast<void *>(&Hw), 0, sizeof Hw);
    Hw.eeprom.ops.read = NvmRead;
    Hw.eeprom.ops.read_buffer = NvmReadBuffer;
    Hw.eeprom.ops.write = NvmWrite;
    Hw.eeprom.ops.write_buffer = NvmWriteBuffer;
    Hw.eeprom.ops.get_protected_block_size = prax_get_protected_block_size_generic;
    Hw.bus.func = Data[0] & 1;
    Hw.mac.type = (Data[0] & 2) ? prax_mac_m401EB : prax_mac_M404;
    const u32 PbaSize = static_cast<u32>(Data[1] | Data[2] << 8) & 0x3FF;
    const u16 MaxPbaBlock = static_cast<u16>((Data[3] | Data[4] << 8) & 0x3FF);
    const u8 Mask = Data[5];
    u8 Offsets[2] = {Data[6], Data[7]};
    Data += 8;
    Size -= 8;
    Nvm.assign(Size / 2 > 0x10000 ? 0x10000 : Size / 2, 0);
    for (size_t i = 0; i < Nvm.size(); ++i) Nvm[i] = static_cast<u16>(Data[2 * i] | Data[2 * i + 1] << 8);
    std::vector<u16> Image(Nvm);
    const u32 ImageWords = static_cast<u32>(Image.size());
    Reads = 0;

    u32 PbaNumber = 0;
    prax_read_pba_num_generic(&Hw, &PbaNumber);
    std::vector<u8> PbaString(PbaSize);
    if (prax_read_pba_string_generic(&Hw, PbaString.data(), PbaSize) == PRAX_SUCCESS) {
        Require(std::memchr(PbaString.data(), 0, PbaSize) != nullptr, "a PBA string read ends in NUL in its buffer");
    }
    RequireBounded("the PBA string reads a bounded number of words");

    for (int FromImage = 0; FromImage < 2; ++FromImage) {
        u16 *const Buffer = FromImage ? Image.data() : nullptr;
        u16 BlockSize = 0;
        prax_get_pba_block_size(&Hw, Buffer, ImageWords, &BlockSize);
        std::vector<u16> Block(MaxPbaBlock);
        prax_pba Pba{};
        Pba.pba_block = Block.data();
        prax_read_pba_raw(&Hw, Buffer, ImageWords, MaxPbaBlock, &Pba);
        RequireBounded("the raw PBA reads a bounded number of words");
    }

    u8 San[6];
    Require(prax_get_san_mac_addr_generic(&Hw, San) == PRAX_SUCCESS, "the SAN MAC address is always answered");
    u16 Wwnn = 0, Wwpn = 0, Boot = 0, Caps = 0;
    prax_get_wwn_prefix_generic(&Hw, &Wwnn, &Wwpn);
    prax_get_fcoe_boot_status_generic(&Hw, &Boot);
    Require(Boot == 0xFFFF || Boot <= 1, "the FCoE boot flag is a flag");
    prax_get_device_caps_generic(&Hw, &Caps);
    prax_nvm_version Version;
    prax_get_nvm_version(&Hw, &Version);
    u32 Etrack = 0;
    prax_read_etrack_id(&Hw, &Etrack);
    RequireBounded("the fixed records read a bounded number of words");

    ProtectedBlocks(&Hw, Mask, Offsets, Image.data(), ImageWords);
    return 0;
}
