// Adapter module 5: shadow-RAM images written whole. Before an image goes to the device the device's MAC
// addresses (and, on request, its firmware pointers) are carried into it; the admin-queue writer sends it in
// 2048-word pages, the driverless writer through the operating system's driver; both end with the checksum.
// Every offset taken from NVM words is checked against the image before it is used.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "ostra_flashmap.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekos.h"

namespace {

constexpr UINT32 kEepromTopic = 0x40000;
// As bytes a full page is 4096, which fits the UINT16 length that the admin-queue update takes.
constexpr UINT32 kPageWords = 2048;
constexpr UINT32 kInitEeprom = 0x20000000;

bool FirstGeneration(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType == VEK_OSTRA_MAC_M502; }

// Packs two address bytes into one NVM word, the first byte in the low half: bytes 0x00, 0x1B at
// Index 0 give 0x1B00. Index runs from 0 to 2 for a six-byte address.
UINT16 MacWord(const UINT8 *Mac, UINT32 Index) { return static_cast<UINT16>(Mac[2 * Index] | Mac[2 * Index + 1] << 8); }

// The pointer-word lists of each generation (the system-on-chip leaves out word 0x03).
constexpr UINT8 kShadowRamPointers[] = {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                                        0x0E, 0x0F, 0x16, 0x17, 0x27, 0x28, 0x2F, 0x30, 0x31, 0x37, 0x38,
                                        0x3A, 0x3B, 0x3C, 0x40, 0x46, 0x44, 0x42, 0x48, 0x49, 0x4D, 0x4E};
constexpr UINT8 kFirmwarePointers[] = {0x03, 0x04, 0x05, 0x09, 0x0B, 0x0C, 0x0E, 0x0F, 0x40, 0x46};
constexpr UINT8 kModulePointers[] = {0x03, 0x04, 0x05, 0x09, 0x0B, 0x0C, 0x0E, 0x0F, 0x3D, 0x40, 0x42, 0x44, 0x46, 0x4D};
// The asserts tie each list to its entry count, so an entry dropped or added by accident stops the
// build.
static_assert(std::size(kShadowRamPointers) == 33 && std::size(kFirmwarePointers) == 10 &&
              std::size(kModulePointers) == 14);

// The search is linear, so the lists need not be sorted. The generation test runs first because
// word 0x03 stands in all three tables but counts as a pointer on the first generation alone.
template <size_t N> bool InList(VEK_ADAPTER_HANDLE Handle, const UINT8 (&List)[N], UINT32 Word) {
    if (Word == 0x03 && !FirstGeneration(Handle)) return false;
    return std::find(std::begin(List), std::end(List), Word) != std::end(List);
}

}  // namespace

BOOLEAN _VekOstraIsShadowRamWordAPointer(VEK_ADAPTER_HANDLE Handle, UINT32 Word) {
    return InList(Handle, kShadowRamPointers, Word);
}

// On the first generation words 0x4D and 0x44 depend on the firmware: version 0x40016 still
// answers no, 0x40017 answers yes. Other words, and these two on later devices, are settled by the
// table without looking at FirmwareVersion.
BOOLEAN _VekOstraIsFlashModulePointer(VEK_ADAPTER_HANDLE Handle, UINT32 FirmwareVersion, UINT32 Word) {
    if (FirstGeneration(Handle) && (Word == 0x4D || Word == 0x44)) return FirmwareVersion > 0x40016;
    return InList(Handle, kModulePointers, Word);
}

// Overwrites the image's firmware pointers in place with the device's. A failed read returns at
// once, and pointers copied before it stay in the image, so the caller must discard the image on
// failure.
VEK_STATUS _VekOstraWritePointersToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words) {
    // A pointer that cannot be read from the device fails the copy: an image never goes out with a firmware
    // pointer the device does not have.
    for (UINT8 word : kFirmwarePointers) {
        // The word comes from the same list, so InList can only reject 0x03 here. Words past the
        // end of a short image are skipped without an error.
        if (!InList(Handle, kFirmwarePointers, word) || word >= Words) continue;
        UINT16 value = 0;
        if (VEK_STATUS status = VekReadEeprom16(Handle, word, &value); status != VEK_SUCCESS) return status;
        Image[word] = value;
    }
    return VEK_SUCCESS;
}

// ---- MAC addresses carried into an image ---------------------------------------------------------------------------

namespace {

// Copies one pointer-addressed structure from the device over its counterpart in the image. The
// two may lie at different offsets, so each is located through its own pointers. Out is optional
// and receives the copied words only when all of them fit in OutWords; otherwise it is left
// untouched and the call still succeeds.
VEK_STATUS PreserveAutogen(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, UINT32 Field, UINT16 *Out,
                           UINT32 OutWords) {
    // Finds a structure's start and header. Word 0x07 gives a base q, and the words at q + Field
    // and q + Field + 1 are added to form the start. With 0x1000 and 0x20 the start is 0x1020 and
    // the header is read from 0x101F. A null image makes the same walk on the device.
    auto start = [&](UINT16 *image, UINT32 &at, UINT16 &header) {
        UINT16 q = 0, a = 0, b = 0;
        VEK_STATUS status = VEK_SUCCESS;
        if ((status = _VekOstraReadWord(Handle, 0x07, &q, image, Words)) != VEK_SUCCESS ||
            (status = _VekOstraReadWord(Handle, q + Field, &a, image, Words)) != VEK_SUCCESS ||
            (status = _VekOstraReadWord(Handle, q + Field + 1, &b, image, Words)) != VEK_SUCCESS)
            return status;
        at = static_cast<UINT32>(a) + b;
        // A start of zero is refused because at - 1 would wrap to 0xFFFFFFFF.
        if (at == 0) return static_cast<VEK_STATUS>(1);
        return _VekOstraReadWord(Handle, at - 1, &header, image, Words);
    };
    UINT32 device = 0, image = 0;
    UINT16 h = 0, h2 = 0;
    if (VEK_STATUS status = start(nullptr, device, h); status != VEK_SUCCESS) return status;
    if (VEK_STATUS status = start(Image, image, h2); status != VEK_SUCCESS) return status;
    // The header's upper 11 bits count pairs of words. Headers 0x00A3 and 0x0060 give 5 and 3, so
    // n is 6. Taking the smaller count keeps the copy inside both structures; a longer image
    // structure keeps its own tail.
    const UINT32 n = 2 * std::min(h >> 5, h2 >> 5);
    if (image + n > Words) return 1;  // the structure must lie inside the image
    // A read that fails midway leaves the words before it already replaced in the image.
    for (UINT32 i = 0; i < n; ++i)
        if (VEK_STATUS status = _VekOstraReadWord(Handle, device + i, &Image[image + i], nullptr, 0); status != VEK_SUCCESS)
            return status;
    if (Out != nullptr && n > 0 && OutWords >= n) std::memcpy(Out, Image + image, n * 2);
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekOstraPreserveAutogenPtrData(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, UINT32 Field,
                                           UINT16 *Out, UINT32 OutWords) {
    return PreserveAutogen(Handle, Image, Words, Field, Out, OutWords);
}

// The blank NVM's form copies as the normal one; its device words come from the active bank.
VEK_STATUS _VekOstraBlankFlashPreserveAutogenPtrData(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words,
                                                     UINT32 Field, UINT16 *Out, UINT32 OutWords) {
    return PreserveAutogen(Handle, Image, Words, Field, Out, OutWords);
}

VEK_STATUS _VekOstraPreserve40gMacAddresses(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words) {
    UINT16 device = 0, image = 0, structure = 0;
    // The first call reads the device's map version, the second the image's along with its
    // structure value, which later decides whether immediate fields are written.
    if (_VekOstraGetNvmMapVersion(Handle, &device, nullptr, nullptr, 0) != VEK_SUCCESS ||
        _VekOstraGetNvmMapVersion(Handle, &image, &structure, Image, Words) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "ERROR: Can not retrieve NVM image Map Version.\n");
        return VEK_EEPROM_IMAGE_IS_BAD;
    }
    // Both sides must be above 0x2047. Otherwise the image is left as it is and the call reports
    // success, so an older map does not stop an image from being written.
    if (device <= 0x2047 || image <= 0x2047) {
        VekMaskedDebugPrint(kEepromTopic, "ERROR: 40Gb MAC addresses not supported.\n");
        return VEK_SUCCESS;
    }
    constexpr UINT32 kFields[] = {47, 49, 51, 53};
    constexpr UINT16 kBaseIds[] = {0xC83E, 0xCA3E, 0x643E, 0x663E};
    VEK_STATUS first = VEK_SUCCESS;
    for (UINT32 i = 0; i < 4; ++i) {
        std::array<UINT16, 4> buffer{};
        // The block copy updates the image's structure and also hands the words back for the
        // immediate fields below. A failure here ends the function, whereas a failed immediate
        // write lets the loop go on.
        VEK_STATUS status = PreserveAutogen(Handle, Image, Words, kFields[i], buffer.data(), 4);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kEepromTopic, "ERROR: failed to preserve 40Gb MAC filed %d.\n", i);
            return status;
        }
        if (structure < 0x4000) continue;
        for (UINT32 k = 0; k < 2; ++k) {
            // Even entries write two words per half, odd entries one. For i = 0 the ids 0xC83E,
            // 0xC83F, 0xD83E and 0xD83F take buffer words 0 to 3; for i = 1 the ids 0xCA3E and
            // 0xDA3E take words 0 and 2.
            for (UINT32 j = 0; j < (i % 2 == 0 ? 2u : 1u); ++j) {
                const UINT16 id = static_cast<UINT16>(kBaseIds[i] + 0x1000 * k + j);
                status = _VekOstraWriteImmediateField(Handle, id, buffer[2 * k + j], Image, Words);
                // A field the current mode does not support is passed over. Other failures are
                // logged and the first is kept for the return value while the remaining fields are
                // still tried.
                if (status != VEK_SUCCESS && status != VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE) {
                    VekMaskedDebugPrint(kEepromTopic, "ERROR: failed to preserve 40Gb MAC filed %d in ANVM.\n", i);
                    if (first == VEK_SUCCESS) first = status;
                }
            }
        }
    }
    return first;
}

// Carries one device address into the place the image itself assigns to it. Port addresses are
// refused here; they go through _VekOstraWriteMacAddressForPort.
VEK_STATUS _VekOstraWriteMacAddressToImageByIndex(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT32 Index,
                                                  UINT16 *Image, UINT32 Words) {
    if (Type == VEK_MAC_ADDRESS_PORT || Image == nullptr) return 1;
    UINT32 offset = 0;
    VEK_STATUS status = _VekOstraGetMacAddressOffset(Handle, Type, Index, &offset, nullptr, Image, Words);
    if (status != VEK_SUCCESS) return status;
    // The first test keeps the subtraction from wrapping. With 100 words, offset 97 still has room
    // for the three address words and 98 does not.
    if (offset > Words || Words - offset < 3) return 1;
    UINT8 mac[6] = {};
    // The device address is read completely before the image is touched, so a failed read leaves
    // the image unchanged.
    if ((status = VekReadMacAddressFromEepromByIndex(Handle, Type, mac, Index)) != VEK_SUCCESS) return status;
    for (UINT32 i = 0; i < 3; ++i) Image[offset + i] = MacWord(mac, i);
    // The serial address is also written to an immediate field. Where the mode has no such field,
    // the words stored above are enough and the result is success.
    if (Type == VEK_MAC_ADDRESS_PCI_SERIAL) {
        status = _VekOstraWriteMacAddressToImmediateField(Handle, Type, mac, Index, Image, Words);
        if (status == VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE) status = VEK_SUCCESS;
    }
    return status;
}

// Carries the addresses in order: PCIe serial, then LAN, BMC and SAN by index, then the ports,
// then the 40Gb ones on the first generation. A failure with the serial or a port address returns
// at once. Other failures are remembered while the work goes on, and the latest one is returned,
// so an error can come with a partly updated image.
VEK_STATUS _VekOstraWriteMacAddressToImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words) {
    if (Image == nullptr) return 1;
    VEK_STATUS result = _VekOstraWriteMacAddressToImageByIndex(Handle, VEK_MAC_ADDRESS_PCI_SERIAL, 0, Image, Words);
    if (result != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Failed to preserve PCIe Serial MAC Address.\n");
        return result;
    }
    struct Kind {
        VEK_MAC_ADDRESS_TYPE Type;
        const char *Failure;
    };
    constexpr Kind kKinds[] = {{VEK_MAC_ADDRESS_PF, "Error: Failed to preserve LAN MAC Address.\n"},
                               {VEK_MAC_ADDRESS_BMC, "Error: Failed to preserve BMC MAC Address.\n"},
                               {VEK_MAC_ADDRESS_SAN, "Error: Failed to preserve SAN MAC Address.\n"}};
    // All three kinds are done for one index before the next, so a failure at index 3 leaves
    // indexes 0 to 2 complete. The stop flag is needed because the break leaves only the inner
    // loop.
    for (UINT32 index = 0, stop = 0; index < 16 && !stop; ++index) {
        for (const Kind &kind : kKinds) {
            const VEK_STATUS status = _VekOstraWriteMacAddressToImageByIndex(Handle, kind.Type, index, Image, Words);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(kEepromTopic, "%s", kind.Failure);
                result = status;
                stop = 1;
                break;
            }
        }
    }
    // Each device port's lowest PF decides which image port receives the port's address.
    constexpr UINT32 kNone = 0xFFFFFFFF;
    std::array<UINT32, 16> pf_offset{}, image_port{};
    std::array<UINT32, 4> lowest_pf{kNone, kNone, kNone, kNone};
    // Zero is a valid offset and a valid port number, so entries not yet read need a distinct
    // marker.
    pf_offset.fill(kNone);
    image_port.fill(kNone);
    // Collects for each PF its address offset and port in the image and its port on the device. A
    // failed read ends the collection, but the PFs already gathered are still used below.
    for (UINT32 p = 0; p < 16; ++p) {
        UINT32 device_port = 0, port = 0;
        VEK_STATUS status = _VekOstraGetMacAddressOffset(Handle, VEK_MAC_ADDRESS_PF, p, &pf_offset[p], nullptr, Image, Words);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kEepromTopic, "Error: Failed to read LAN MAC Address offset.\n");
            result = status;
            break;
        }
        if ((status = _VekOstraReadPfPortNum(Handle, p, &device_port, nullptr, 0)) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kEepromTopic, "Error: Failed to read PF Port Num (EEPROM).\n");
            result = status;
            break;
        }
        if ((status = _VekOstraReadPfPortNum(Handle, p, &port, Image, Words)) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kEepromTopic, "Error: Failed to read PF Port Num (NVM image).\n");
            result = status;
            break;
        }
        image_port[p] = port;
        // PFs are visited in ascending order, so the first one seen on a port is its lowest.
        // Device ports 0, 1, 0, 1 for PFs 0 to 3 give the entries 0, 1, none, none. The entry is
        // set after image_port[p], so a PF found here has a known image port.
        if (device_port <= 3 && lowest_pf[device_port] == kNone) lowest_pf[device_port] = p;
    }
    // Unpacks a PF's address from the image, low byte first, the reverse of MacWord. It returns
    // false and leaves mac alone when the offset is unknown or the three words would not fit.
    auto image_mac = [&](UINT32 p, UINT8 *mac) {
        const UINT32 at = pf_offset[p];
        if (at == kNone || at > Words || Words - at < 3) return false;
        for (UINT32 i = 0; i < 3; ++i) {
            mac[2 * i] = static_cast<UINT8>(Image[at + i]);
            mac[2 * i + 1] = static_cast<UINT8>(Image[at + i] >> 8);
        }
        return true;
    };
    // written is indexed by image port and done by device port; the two numberings can differ.
    std::array<bool, 4> written{}, done{};
    for (UINT32 n = 0; n < 4; ++n) {
        UINT8 mac[6] = {};
        VEK_STATUS status = VekReadMacAddressFromEepromByIndex(Handle, VEK_MAC_ADDRESS_PORT, mac, n);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kEepromTopic, "Error: Failed to read Port MAC address.\n");
            return status;
        }
        const UINT32 p = lowest_pf[n];
        // Ports without a PF, with an image port above 3, or whose image port is already taken
        // wait for the second pass. The range test must come before written is indexed. If PF 0 is
        // on device port 0 but image port 1, device port 0's address goes to image port 1.
        if (p == kNone || image_port[p] > 3 || written[image_port[p]]) continue;
        const UINT32 t = image_port[p];
        // If another PF in the image already has this port's address, the port takes the address
        // of its own lowest PF instead. When that one cannot be read from the image, mac keeps the
        // port address.
        for (UINT32 other = 0; other < 16; ++other) {
            UINT8 address[6] = {};
            if (other != p && image_mac(other, address) && std::memcmp(address, mac, 6) == 0) {
                image_mac(p, mac);
                break;
            }
        }
        if ((status = _VekOstraWriteMacAddressForPort(Handle, mac, t, Image, Words)) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kEepromTopic, "Error: Failed to write Port MAC address to image.\n");
            return status;
        }
        written[t] = done[n] = true;
    }
    // Leftover device ports take the lowest free image port. If only device port 0 was placed, on
    // image port 1, ports 1, 2 and 3 go to image ports 0, 2 and 3. Both passes mark one written
    // entry for each device port they place, so an unplaced port still finds a free one.
    for (UINT32 n = 0; n < 4; ++n) {
        if (done[n]) continue;
        const auto free_port = std::find(written.begin(), written.end(), false);
        if (free_port == written.end()) break;
        UINT8 mac[6] = {};
        VEK_STATUS status = VekReadMacAddressFromEepromByIndex(Handle, VEK_MAC_ADDRESS_PORT, mac, n);
        if (status == VEK_SUCCESS)
            status = _VekOstraWriteMacAddressForPort(Handle, mac, static_cast<UINT32>(free_port - written.begin()),
                                                     Image, Words);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kEepromTopic, "Error: Failed to write Port MAC address to image.\n");
            return status;
        }
        *free_port = true;
    }
    if (FirstGeneration(Handle)) {
        if (VEK_STATUS status = _VekOstraPreserve40gMacAddresses(Handle, Image, Words); status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kEepromTopic, "Error: Failed to preserve 40Gb MAC addresses.\n");
            result = status;
        }
    }
    return result;
}

// ---- Whole shadow-RAM images -------------------------------------------------------------------------------------

VEK_STATUS _VekOstraWriteSharedShadowRamImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN WriteMac,
                                              BOOLEAN WritePointers, UINT16 *Current) {
    const char *name = "_VekOstraWriteSharedShadowRamImage";
    if (Image == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    if ((Handle->InitFlags & kInitEeprom) == 0) {
        VekMaskedDebugPrint(kEepromTopic, "%s: Access to the Shadow RAM (aka EEPROM) was not initialized. Use the proper init level.\n", name);
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    // FALSE carries the device's addresses into the image, TRUE sends the image's own. The
    // caller's buffer is changed in place, and a failure returns before any page is sent or the
    // checksum is updated.
    if (!WriteMac) {
        if (VEK_STATUS status = _VekOstraWriteMacAddressToImage(Handle, Image, Words); status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kEepromTopic, "%s: Can not update image to write", name);
            return status;
        }
    }
    // The flag works the same way for the firmware pointers: FALSE replaces the image's with the
    // device's, TRUE keeps them.
    if (!WritePointers) {
        if (VEK_STATUS status = _VekOstraWritePointersToImage(Handle, Image, Words); status != VEK_SUCCESS) return status;
    }
    UINT32 size = 0;
    if (VEK_STATUS status = VekGetEepromSize(Handle, &size); status != VEK_SUCCESS) return status;
    // The shorter of image and device sets the length, so a larger image is cut off without an
    // error.
    const UINT32 total = std::min(Words, size);
    std::vector<UINT16> page(kPageWords);
    // The first failure is the result; the checksum is updated whatever happened, and every page gives back the
    // ownership it took (write ownership the caller holds serves every page and stays the caller's).
    VEK_STATUS first = VEK_SUCCESS;
    for (UINT32 at = 0; at < total && first == VEK_SUCCESS; at += kPageWords) {
        // The last page may be short: 5000 words go out as 2048, 2048 and 904.
        const UINT32 count = std::min(kPageWords, total - at);
        std::memcpy(page.data(), Image + at, count * 2);
        // The scope sits inside the loop, so it ends with each page, including on continue and
        // break.
        VekFlashOwnershipScope ownership(Handle, TRUE);
        if ((first = ownership.Status()) != VEK_SUCCESS) break;
        // Offset and length are in bytes: the third page of a 5000-word image starts at 8192 and
        // is 1808 bytes long.
        const INT32 sent = ostra_aq_update_nvm(_VekOstraShared(Handle), 0, at * 2, static_cast<UINT16>(count * 2),
                                               page.data(), FALSE, nullptr);
        if (sent == OSTRA_SUCCESS) {
            // Acceptance of the command is not yet completion. The wait runs while this page's
            // ownership scope is still open, and its failure ends the loop.
            first = _VekOstraWaitForNvmUpdateCompletion(Handle, 0, at * 2, static_cast<UINT16>(count * 2));
            continue;
        }
        // When the admin queue refuses the page, ownership is given back and the page is written
        // word by word. The next page tries the admin queue again.
        ownership.End();
        for (UINT32 i = 0; i < count; ++i) {
            const UINT32 word = at + i;
            // Current, when given, must hold at least total words. Words that already match are
            // skipped, but only on this path; a page sent by the admin queue goes out whole.
            if (Current != nullptr && Current[word] == Image[word]) continue;
            const VEK_STATUS status = _VekOstraWriteShadowRam16(Handle, word, Image[word]);
            // Read-only words are passed over, so an image that differs in them can still be
            // written.
            if (status == VEK_ATTEMPT_TO_WRITE_RO_WORD_FAILED) continue;
            if (status != VEK_SUCCESS) {
                first = status;
                break;
            }
        }
    }
    const VEK_STATUS checksum = VekUpdateEepromChecksum(Handle);
    // A page failure takes precedence over the checksum's own status.
    return first != VEK_SUCCESS ? first : checksum;
}

VEK_STATUS _VekOstraWriteShadowRamImage(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN WriteMac,
                                        UINT16 *Current) {
    // The FALSE sits where the shared writer above takes WritePointers, for which FALSE means that
    // the device's firmware pointers are carried into the image.
    return VekWriteSharedEepromImage(Handle, Image, Words, WriteMac, FALSE, Current);
}

// Prepares the image in memory instead of sending it. With WriteMac FALSE the addresses are
// written into Image itself before the copy, so both buffers change. Firmware pointers are not
// carried over here.
VEK_STATUS _VekOstraWriteShadowRamImageToBuffer(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words,
                                                BOOLEAN WriteMac, UINT16 *Out, UINT32 OutWords) {
    if (Image == nullptr || Out == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    if (!WriteMac) _VekOstraWriteMacAddressToImage(Handle, Image, Words);
    // Copies as many words as both buffers hold. A shorter Out gets a truncated image and still
    // success; a longer one keeps its tail. The buffers must not overlap.
    std::memcpy(Out, Image, std::min(Words, OutWords) * 2);
    return VEK_SUCCESS;
}
