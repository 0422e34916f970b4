// Builders of VPD images for the VPD library tests, and a one-line description of a slot table.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vpdimage.h"

namespace vpdtest {

// Image bytes as stored: byte 2k is the low byte of region word k.
using Bytes = std::vector<UINT8>;

inline Bytes operator+(Bytes Left, const Bytes &Right) {
    Left.insert(Left.end(), Right.begin(), Right.end());
    return Left;
}

inline Bytes Item(UINT8 Tag, const Bytes &Content) {
    return Bytes{Tag, static_cast<UINT8>(Content.size() & 0xFF), static_cast<UINT8>(Content.size() >> 8)} + Content;
}
inline Bytes Text(const std::string &Data) { return Bytes(Data.begin(), Data.end()); }
inline Bytes Str(const std::string &Data) { return Item(0x82, Text(Data)); }
inline Bytes VpdR(const Bytes &Keywords) { return Item(0x90, Keywords); }
inline Bytes VpdW(const Bytes &Keywords) { return Item(0x91, Keywords); }
inline Bytes Kw(const char *Key, const std::string &Data) {
    return Bytes{static_cast<UINT8>(Key[0]), static_cast<UINT8>(Key[1]), static_cast<UINT8>(Data.size())} + Text(Data);
}
// RV with its checksum byte and Length - 1 reserved bytes.
inline Bytes Rv(UINT8 Length, UINT8 Sum) {
    Bytes Rv{'R', 'V', Length, Sum};
    Rv.resize(3 + (Length > 0 ? Length : 1), 0);
    return Rv;
}
inline const Bytes End{0x78};
// The same image stored with the two bytes of every word exchanged.
inline Bytes Swapped(Bytes Image) {
    if (Image.size() % 2 != 0) {
        Image.push_back(0);
    }
    for (size_t i = 0; i < Image.size(); i += 2) {
        std::swap(Image[i], Image[i + 1]);
    }
    return Image;
}
// Region words holding the bytes (an odd last byte is the low byte of the last word).
inline std::vector<UINT16> Words(const Bytes &Image) {
    std::vector<UINT16> Words((Image.size() + 1) / 2, 0);
    for (size_t i = 0; i < Image.size(); i++) {
        Words[i / 2] = static_cast<UINT16>(Words[i / 2] | Image[i] << (i % 2 == 1 ? 8 : 0));
    }
    return Words;
}

inline const Bytes Minimal14{0x82, 0x00, 0x00, 0x90, 0x04, 0x00, 0x52, 0x56, 0x01, 0x41, 0x91, 0x00, 0x00, 0x78};
inline const Bytes Minimal11{0x82, 0x00, 0x00, 0x90, 0x04, 0x00, 0x52, 0x56, 0x01, 0x41, 0x78};

// "S37@3 R101@43 rPN10@46 C1:41@143 W0@147 wV16@150 E@218": type, key, length (RV: and checksum) @ offset.
inline std::string Describe(const VPD_FIELD_SLOT *Slots, UINT16 Count) {
    std::string Line;
    for (UINT16 i = 0; i < Count; i++) {
        const VPD_FIELD_SLOT &Slot = Slots[i];
        char One[32];
        switch (Slot.Type) {
        case VPD_FIELD_STRING: std::snprintf(One, sizeof One, "S%u@%u", Slot.Length, Slot.Offset); break;
        case VPD_FIELD_VPDR: std::snprintf(One, sizeof One, "R%u@%u", Slot.Length, Slot.Offset); break;
        case VPD_FIELD_VPDW: std::snprintf(One, sizeof One, "W%u@%u", Slot.Length, Slot.Offset); break;
        case VPD_FIELD_RO_KEYWORD:
        case VPD_FIELD_RW_KEYWORD:
            std::snprintf(One, sizeof One, "%c%c%c%u@%u", Slot.Type == VPD_FIELD_RO_KEYWORD ? 'r' : 'w', Slot.Key1,
                          Slot.Key2, Slot.Length, Slot.Offset);
            break;
        case VPD_FIELD_CHECKSUM:
            std::snprintf(One, sizeof One, "C%u:%02X@%u", Slot.Length, Slot.Checksum, Slot.Offset);
            break;
        case VPD_FIELD_END: std::snprintf(One, sizeof One, "E@%u", Slot.Offset); break;
        default: std::snprintf(One, sizeof One, "?%u", static_cast<unsigned>(Slot.Type)); break;
        }
        Line += (Line.empty() ? "" : " ") + std::string(One);
    }
    return Line;
}

}  // namespace vpdtest
