// Synthetic firmware tables for the simulated machine's "physical_memory": the tables the library searches
// for (RSD PTR, RSDT, MCFG, ASF!, $PIR, _SM_, iBFT), laid out from the same description the library reads
// (src/vekfwtables.def), placed in memory images that a machine file maps at their physical addresses.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vekfirmware.h"

namespace fwtables {

using Bytes = std::vector<uint8_t>;

// A table of `size` bytes (at least the bytes the library reads) starting with its signature.
inline Bytes Table(const VEK_FW_TABLE_LAYOUT &layout, size_t size = 0) {
    Bytes table(size == 0 ? layout.Bytes : size, 0);
    std::memcpy(table.data(), layout.Signature, layout.SignatureLength);
    return table;
}

inline void Set(Bytes &table, VEK_FW_FIELD_LAYOUT field, uint64_t value) {
    for (uint32_t k = 0; k < field.Bytes; ++k) table.at(field.Offset + k) = static_cast<uint8_t>(value >> (8 * k));
}

inline void SetText(Bytes &table, VEK_FW_FIELD_LAYOUT field, const std::string &text) {
    for (uint32_t k = 0; k < field.Bytes; ++k) table.at(field.Offset + k) = k < text.size() ? static_cast<uint8_t>(text[k]) : 0;
}

inline Bytes RsdPtr(uint32_t rsdt) {
    Bytes table = Table(VekFw::RsdPtr);
    Set(table, VekFw::RsdPtrRsdtAddress, rsdt);
    return table;
}

// A root table listing `entries`; `length` other than 0 replaces the length the entries give.
inline Bytes Rsdt(const std::vector<uint32_t> &entries, uint32_t length = 0) {
    Bytes table = Table(VekFw::Rsdt, VekFw::Rsdt.Bytes + 4 * entries.size());
    Set(table, VekFw::RsdtLength, length != 0 ? length : table.size());
    for (size_t i = 0; i < entries.size(); ++i) Set(table, {VekFw::Rsdt.Bytes + 4 * static_cast<uint32_t>(i), 4}, entries[i]);
    return table;
}

inline Bytes Asf(uint32_t length = 0x40) {
    Bytes table = Table(VekFw::Asf, length);
    Set(table, VekFw::AsfLength, length);
    return table;
}

// An MCFG with one configuration region; `length` other than 0 replaces the table length.
inline Bytes Mcfg(uint64_t base, uint16_t segment, uint8_t start_bus, uint8_t end_bus, uint32_t length = 0) {
    Bytes table = Table(VekFw::Mcfg);
    Set(table, VekFw::McfgLength, length != 0 ? length : VekFw::Mcfg.Bytes);
    Set(table, VekFw::McfgBaseAddress, base);
    Set(table, VekFw::McfgSegment, segment);
    Set(table, VekFw::McfgStartBus, start_bus);
    Set(table, VekFw::McfgEndBus, end_bus);
    return table;
}

// A routing table of `size` bytes (as its header says): the header, then slot entries numbered 1, 2, ...
inline Bytes Pir(uint16_t size, size_t actual = 0) {
    Bytes table = Table(VekFw::Pir, actual != 0 ? actual : std::max<size_t>(size, VekFw::Pir.Bytes));
    Set(table, VekFw::PirTableSize, size);
    for (size_t at = VekFw::Pir.Bytes; at < table.size(); ++at) table[at] = static_cast<uint8_t>(at);
    return table;
}

inline Bytes Smbios(uint32_t structure_table, uint16_t length) {
    Bytes table = Table(VekFw::Smbios);
    Set(table, VekFw::SmbiosStructureTableLength, length);
    Set(table, VekFw::SmbiosStructureTableAddress, structure_table);
    return table;
}

// An iSCSI boot table naming two NICs by bus, device and function.
struct Bdf {
    uint8_t bus, device, function;
    uint16_t word() const { return static_cast<uint16_t>(bus << 8 | device << 3 | function); }
};
inline Bytes Ibft(const std::string &oem_id, const std::string &oem_table_id, Bdf nic1, Bdf nic2) {
    Bytes table = Table(VekFw::Ibft);
    SetText(table, VekFw::IbftOemId, oem_id);
    SetText(table, VekFw::IbftOemTableId, oem_table_id);
    Set(table, VekFw::IbftNic1Location, nic1.word());
    Set(table, VekFw::IbftNic2Location, nic2.word());
    return table;
}

// Memory at a physical address, zero where no table is placed.
class Image {
public:
    Image(uint64_t address, size_t size) : address_(address), bytes_(size, 0) {}
    uint64_t address() const { return address_; }
    Image &Put(uint64_t physical, const Bytes &table) {
        if (physical < address_ || physical - address_ > bytes_.size() || table.size() > bytes_.size() - (physical - address_)) {
            throw std::out_of_range("a table outside the image");
        }
        std::memcpy(bytes_.data() + (physical - address_), table.data(), table.size());
        return *this;
    }
    // Writes the image to a host file; returns the machine-file region naming it.
    std::string Region(const std::string &path) const {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes_.data()),
                                                    static_cast<std::streamsize>(bytes_.size()));
        char address[24];
        std::snprintf(address, sizeof address, "0x%llX", static_cast<unsigned long long>(address_));
        return std::string(R"({"address": ")") + address + R"(", "file": ")" + path + R"("})";
    }

private:
    uint64_t address_;
    Bytes bytes_;
};

}  // namespace fwtables
