// Generic functions of the operations table and the services around them.
#include <cstring>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "pci_i.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekoffload.h"

namespace {

// The association Index of the adapter's IPsec table, or NULL when the table does not hold it.
VEK_IPSEC_SA_INFO *SecurityAssociation(VEK_ADAPTER_HANDLE Handle, UINT32 Index) {
    VEK_IPSEC_SA_INFO *table = Handle->IpSecInfo.SaInfo;
    // The limit is asked for on each call and not stored with the table. The returned pointer
    // leads into the adapter's own table, so callers copy from it and do not free it.
    if (table == nullptr || Index >= VekGetIpSecMaxSecurityAssociations(Handle)) return nullptr;
    return &table[Index];
}

}  // namespace

// ---- Services -------------------------------------------------------------------------------------------------------

VEK_STATUS _VekGetPacketContextInfo(VEK_ADAPTER_HANDLE Handle, VEK_PACKET_CONTEXT_INFO *Info) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Info == nullptr) return VEK_INVALID_PARAMETER;
    // The caller gets a snapshot made byte by byte; later changes to the adapter's context do not
    // show up in it.
    std::memcpy(static_cast<void *>(Info), &Handle->PacketContextInfo, sizeof(VEK_PACKET_CONTEXT_INFO));
    return VEK_SUCCESS;
}

VEK_STATUS _VekSetCurrentIpSecSa(VEK_ADAPTER_HANDLE Handle, UINT8 Index, VEK_IPSEC_SA_INFO *Sa) {
    if (!_VekIsHandleValid(Handle)) return VEK_SUCCESS;
    // Looked up before CurrentSa changes, so an index outside the table leaves the current
    // selection as it was.
    const VEK_IPSEC_SA_INFO *record = SecurityAssociation(Handle, Index);
    if (record == nullptr) return VEK_INVALID_PARAMETER;
    Handle->IpSecInfo.CurrentSa = Index;
    // The copy is optional: a caller that only wants to select an association passes null.
    if (Sa != nullptr) std::memcpy(static_cast<void *>(Sa), record, sizeof(VEK_IPSEC_SA_INFO));
    return VEK_SUCCESS;
}

UINT32 _VekGetCurrentIpSecSa(VEK_ADAPTER_HANDLE Handle, VEK_IPSEC_SA_INFO *Sa) {
    if (!_VekIsHandleValid(Handle) || Sa == nullptr) return VEK_INVALID_PARAMETER;
    // The stored index is checked against the table again, so a missing table or a lower limit
    // gives an error and not a read past the end.
    const VEK_IPSEC_SA_INFO *record = SecurityAssociation(Handle, Handle->IpSecInfo.CurrentSa);
    if (record == nullptr) return VEK_INVALID_PARAMETER;
    std::memcpy(static_cast<void *>(Sa), record, sizeof(VEK_IPSEC_SA_INFO));
    return Handle->IpSecInfo.CurrentSa;
}

// ---- Registers through configuration space ---------------------------------------------------------------------------

namespace {

// Holds the adapter's configuration-space register lock for one address/data/clear sequence.
class CsrWindowLock {
  public:
    // Acquires in the constructor and releases in the destructor, so each way out of ThroughWindow
    // gives the lock back.
    explicit CsrWindowLock(VEK_PCI_CSR_IO_MODE_INFORMATION &Info) : lock_(Info.SpinLock) { VekAcquireSpinLock(&lock_); }
    ~CsrWindowLock() { VekReleaseSpinLock(&lock_); }
    CsrWindowLock(const CsrWindowLock &) = delete;
    CsrWindowLock &operator=(const CsrWindowLock &) = delete;

  private:
    VEK_SPIN_LOCK &lock_;
};

// All three values must be set. _VekReleasePciCsrWindows clears just the address offset, which is
// enough to make this false.
bool WindowsConfigured(const VEK_PCI_CSR_IO_MODE_INFORMATION &Info) {
    return Info.PciIoAddrOffset != 0 && Info.PciIoDataOffset != 0 && Info.PciIoAddrEnMask != 0;
}

// The three steps around Data (the data-window access). The address window is always closed again, also
// after a failed data step, so that later configuration accesses do not reach the register.
template <typename DataStep>
VEK_STATUS ThroughWindow(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 TraceMask,
                         const CHAR *DataFailure, const CHAR *ClearFailure, DataStep Data) {
    // Handle is used without a check, so the callers must have ruled out null.
    VEK_PCI_CSR_IO_MODE_INFORMATION &info = Handle->PciCsrIoInfo;
    const VEK_DEVICE_LOCATION location = Handle->DeviceLocation;
    // The address window decides which register the data window reaches, so the lock is held over
    // all three steps; another access in between would redirect the data to a different register.
    CsrWindowLock lock(info);
    if (!WindowsConfigured(info)) {
        VekMaskedDebugPrint(TraceMask, "Improper PCI I/O registers configuration\n");
        return VEK_INVALID_PARAMETER;
    }
    // The enable bits go in together with the register offset: with a mask of 0x80000000, register
    // 0x10 is written as 0x80000010 here and as 0x10 when the window is closed.
    VEK_STATUS status = VekWritePciExConfig32(location, info.PciIoAddrOffset, RegisterOffset | info.PciIoAddrEnMask);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(TraceMask, "Setting address for the CSR register #%08X failed (#%08X)\n", RegisterOffset,
                            status);
        // The window counts as not opened, so neither the data step nor the closing write is done.
        return status;
    }
    status = Data(location, info.PciIoDataOffset);
    // A failure here is only noted, since returning now would leave the window open. DataFailure
    // must take the register and the status, while ClearFailure takes the status alone.
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(TraceMask, DataFailure, RegisterOffset, status);
    const VEK_STATUS cleared =
        VekWritePciExConfig32(location, info.PciIoAddrOffset, RegisterOffset & ~info.PciIoAddrEnMask);
    if (cleared != VEK_SUCCESS) {
        VekMaskedDebugPrint(TraceMask, ClearFailure, cleared);
        // The first error is the one reported: a failed closing write shows in the result only if
        // the data step worked.
        if (status == VEK_SUCCESS) status = cleared;
    }
    return status;
}

}  // namespace

// A nonzero address offset doubles as the mark that the spin lock exists. Setting new windows
// therefore keeps the lock, and AddressDword must not be 0 or the mark is lost.
void _VekConfigurePciCsrWindows(VEK_ADAPTER_HANDLE Handle, UINT32 AddressDword, UINT32 DataDword, UINT32 EnableMask) {
    VEK_PCI_CSR_IO_MODE_INFORMATION &csr = Handle->PciCsrIoInfo;
    if (csr.PciIoAddrOffset == 0) VekInitializeSpinLock(&csr.SpinLock);
    csr.PciIoAddrOffset = AddressDword;
    csr.PciIoDataOffset = DataDword;
    csr.PciIoAddrEnMask = EnableMask;
}

void _VekReleasePciCsrWindows(VEK_ADAPTER_HANDLE Handle) {
    VEK_PCI_CSR_IO_MODE_INFORMATION &csr = Handle->PciCsrIoInfo;
    // Without the mark there is no lock to free, so releasing twice, or without an earlier
    // configuration, does nothing.
    if (csr.PciIoAddrOffset == 0) return;
    VekFreeSpinLock(&csr.SpinLock);
    // Clearing the offset makes ThroughWindow refuse further accesses and lets the next
    // configuration create the lock anew.
    csr.PciIoAddrOffset = 0;
}

VEK_STATUS _VekGenericWriteMacRegister32Pci(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 Value) {
    if (Handle == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The value travels inside the lambda, so ThroughWindow stays the same for reads and writes.
    // The mask 0x4 sets the trace of writes apart from that of reads, which use 0x2.
    return ThroughWindow(Handle, RegisterOffset, 0x4, "Setting new value for the CSR register #%08X failed (#%08X)\n",
                         "Clearing PCI I/O enable flag flaied (#%08X)\n",
                         [Value](VEK_DEVICE_LOCATION Location, UINT32 Data) {
                             return VekWritePciExConfig32(Location, Data, Value);
                         });
}

VEK_STATUS _VekGenericReadMacRegister32Pci(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 *Value) {
    if (Handle == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    // If setting the address fails, the data step is not run and *Value keeps its old content, so
    // the caller has to check the status first.
    return ThroughWindow(Handle, RegisterOffset, 0x2, "Reading the CSR register #%08X value failed (#%08X)\n",
                         "Clearing PCI I/O enable flag failed (#%08X)\n",
                         [Value](VEK_DEVICE_LOCATION Location, UINT32 Data) {
                             return VekReadPciExConfig32(Location, Data, Value);
                         });
}

// ---- MSI-X table and capabilities -------------------------------------------------------------------------------------

VEK_STATUS _VekGenericReadMsixMemory32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 *Value) {
    // Index counts 32-bit words and not vectors or bytes: index 3 reads at byte 12. It is not
    // compared with the size of the table, so the caller must keep it in range.
    if (Handle == nullptr || Value == nullptr) return VEK_INVALID_PARAMETER;
    if (Handle->MsixAddress == nullptr) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    *Value = VekReadRegister32(static_cast<UINT8 *>(Handle->MsixAddress) + 4 * static_cast<UINTN>(Index));
    return VEK_SUCCESS;
}

VEK_STATUS _VekGenericWriteMsixMemory32(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 Value) {
    if (Handle == nullptr) return VEK_INVALID_PARAMETER;
    if (Handle->MsixAddress == nullptr) return VEK_FEATURE_NOT_ENABLED_IN_HW;
    // The index is widened before the multiplication, so on a 64-bit build a large one does not
    // wrap at 32 bits.
    VekWriteRegister32(static_cast<UINT8 *>(Handle->MsixAddress) + 4 * static_cast<UINTN>(Index), Value);
    return VEK_SUCCESS;
}

namespace {

// 1024 words of 4 bytes are the 4096 bytes of PCI Express configuration space.
constexpr UINT32 kConfigDwords = 1024;
constexpr UINT8 kMsiCapability = 0x05;
constexpr UINT8 kMsixCapability = 0x11;

// The adapter's configuration space and the offset of one capability in it; FALSE when it is not there (or
// the space could not be read, or there is no memory to read it into). The standard list lies in the first 256
// bytes: a function without the PCI Express capability answers those and no more, so a read that stops after
// them (the rest left zero) still holds the list, as one that stops at the first dword holds none.
BOOLEAN FindCapability(VEK_ADAPTER_HANDLE Handle, UINT8 Id, UINT32 *Offset, UINT32 *Space) {
    (void)VekGetPciExDeviceInformation(Handle->DeviceLocation, Space, kConfigDwords);
    // The search result is used only for being null or not; the position comes back through Offset
    // as a byte offset.
    return VekFindPciExCapability(reinterpret_cast<UINT8 *>(Space), Id, Offset) != nullptr ? TRUE : FALSE;
}

// Owns the memory for one configuration-space image. It is on the heap because 4 KB is a lot for a
// stack in driver code; Dwords is null when the allocation failed, and users must test for that.
struct ConfigImage {
    ConfigImage() : Dwords(static_cast<UINT32 *>(_VekAllocateMemory(kConfigDwords * 4, __FILE__, __LINE__))) {
        // The zeros matter: after a partial read, the words that were not filled must not look
        // like capabilities.
        if (Dwords != nullptr) std::memset(Dwords, 0, kConfigDwords * 4);
    }
    ~ConfigImage() { _VekFreeMemory(Dwords, __FILE__, __LINE__); }
    ConfigImage(const ConfigImage &) = delete;
    ConfigImage &operator=(const ConfigImage &) = delete;
    UINT32 *Dwords;
};

}  // namespace

VEK_STATUS _VekGenericGetMsiCapabilities(VEK_ADAPTER_HANDLE Handle, UINT32 *CapabilityOffset, BOOLEAN *Present) {
    if (Handle == nullptr || CapabilityOffset == nullptr || Present == nullptr) return VEK_INVALID_PARAMETER;
    *CapabilityOffset = 0;
    *Present = FALSE;
    ConfigImage space;
    UINT32 offset = 0;
    // A missing capability, a failed read and a lack of memory all end in success with *Present
    // FALSE, so callers must look at *Present and not just at the status.
    if (space.Dwords != nullptr && FindCapability(Handle, kMsiCapability, &offset, space.Dwords)) {
        *CapabilityOffset = offset;
        *Present = TRUE;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekGenericGetMsiXCapabilities(VEK_ADAPTER_HANDLE Handle, UINT32 *VectorMask,
                                          VEK_PHYSICAL_ADDRESS *TableAddress, UINT32 *TableOffset,
                                          UINT32 *CapabilityOffset, BOOLEAN *Present) {
    // All outputs are required. *CapabilityOffset has a meaning only when *Present comes back
    // TRUE, since it is not cleared like the others.
    if (Handle == nullptr || VectorMask == nullptr || TableAddress == nullptr || TableOffset == nullptr ||
        CapabilityOffset == nullptr || Present == nullptr) {
        return VEK_INVALID_PARAMETER;
    }
    *Present = FALSE;
    *VectorMask = 0;
    *TableAddress = 0;
    *TableOffset = 0;
    ConfigImage space;
    UINT32 offset = 0;
    if (space.Dwords == nullptr || !FindCapability(Handle, kMsixCapability, &offset, space.Dwords)) {
        return VEK_SUCCESS;
    }
    // The word 4 bytes into the capability holds the BAR number in its low 3 bits and the table's
    // offset in the rest: 0x2003 means BAR 3 at offset 0x2000. For a capability at 0xA0 it is word
    // 41 of the image.
    const UINT32 table = space.Dwords[(offset + 4) / 4];
    const UINT32 indicator = table & 0x7;
    // Only BARs 0 to 5 hold the table, and a 64-bit BAR needs the register after it.
    if (indicator > 5) return VEK_SUCCESS;
    // The BARs start at byte 0x10, which is word 4, so indicator 2 reads word 6.
    const UINT32 bar = space.Dwords[4 + indicator];
    const bool wide = (bar & 0x6) != 0;
    if (wide && indicator == 5) return VEK_SUCCESS;
    *CapabilityOffset = offset;
    *TableOffset = table & ~0x7u;
    *TableAddress = bar;
    // The register after the BAR supplies the upper 32 bits. Indicator 5 was turned away above
    // because the word after it is no longer a BAR.
    if (wide) *TableAddress |= static_cast<VEK_PHYSICAL_ADDRESS>(space.Dwords[5 + indicator]) << 32;
    *Present = TRUE;
    *VectorMask = VekGetAdapterMsiXInterruptMask(Handle);
    return VEK_SUCCESS;
}

// ---- EEPROM image staging and region erase ------------------------------------------------------------------------------

VEK_STATUS _VekGenericWriteEepromImageToBuffer(VEK_ADAPTER_HANDLE Handle, UINT16 *ImageToWrite,
                                               UINT32 ImageToWriteSize, BOOLEAN WriteMacAddress,
                                               UINT16 *EepromImageData, UINT32 EepromImageDataSize) {
    if (Handle == nullptr) return VEK_INVALID_PARAMETER;
    if (ImageToWrite == nullptr || EepromImageData == nullptr) return VEK_EEPROM_IMAGE_IS_BAD;
    // Sizes are in 16-bit words. The smaller one limits the copy, so neither the image nor the
    // buffer is overrun.
    UINT32 count = ImageToWriteSize < EepromImageDataSize ? ImageToWriteSize : EepromImageDataSize;
    // EEPROM images are at most 0x8000 words; no copy reaches past that.
    constexpr UINT32 kLargestImage = 0x8000;
    // Two sizes of 0x9000 words are cut to 0x8000 here.
    if (count > kLargestImage) count = kLargestImage;
    // The size word is brought in line in the image alone, and only when the image holds it (the families that keep
    // one keep it at word 0x12 or below): nothing of this call reaches the adapter's NVM, so a short image leaves
    // the NVM's word alone and a read-only open is served as well.
    constexpr UINT32 kSizeWordsEnd = 0x13;
    const auto update_size_word = Handle->NdiFunctions.VekFuncUpdateEepromSizeWord;
    // Changes the caller's image itself and not just the staged copy, and does so before the copy
    // so that the buffer gets the new size word. Not every adapter family fills this slot, and its
    // result is ignored.
    if (ImageToWriteSize >= kSizeWordsEnd && update_size_word != nullptr)
        (void)update_size_word(Handle, ImageToWrite, ImageToWriteSize, nullptr);
    // Words 0 to 2 hold the MAC address. Unless WriteMacAddress is exactly TRUE the copy starts at
    // word 3, and the buffer keeps the address it already had. With a count of 3 or less, nothing
    // is copied in that case.
    for (UINT32 word = WriteMacAddress == TRUE ? 0 : 3; word < count; ++word) EepromImageData[word] = ImageToWrite[word];
    return VEK_SUCCESS;
}

VEK_STATUS _VekGenericEraseFlashRegion(VEK_ADAPTER_HANDLE, UINT32, UINT32) { return VEK_TIMEOUT_ERROR; }

// ---- More services ---------------------------------------------------------------------------------------------------

UINT64 _VekRead64BitMacReg(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) {
    // Two separate 32-bit reads, the low half first and the high half 4 bytes further on: a low
    // half of 1 and a high half of 2 give 0x200000001.
    const UINT64 low = _VekReadMacReg(Handle, Offset);
    const UINT64 high = _VekReadMacReg(Handle, Offset + 4);
    return high << 32 | low;
}

UINT16 _VekReadPciExWord(VEK_ADAPTER_HANDLE Handle, UINT32 ByteOffset) {
    if (Handle == nullptr) return 0;
    UINT8 bytes[2] = {};
    // A failed read gives 0, which a caller cannot tell apart from a register that holds 0.
    if (VekReadPciExConfigspace(Handle->DeviceLocation, ByteOffset, 2, bytes) != VEK_SUCCESS) return 0;
    // Configuration space is little-endian, so the first byte is the low one: the bytes 01 02 give
    // 0x0201 on any host.
    return static_cast<UINT16>(bytes[0] | bytes[1] << 8);
}

VEK_STATUS _VekWritePciExWord(VEK_ADAPTER_HANDLE Handle, UINT32 ByteOffset, UINT16 Value) {
    if (Handle == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return VekWritePciExConfig16(Handle->DeviceLocation, ByteOffset, Value);
}

VEK_STATUS _VekComputeMacAddress(const UINT8 *BaseAddress, UINT32 Index, UINT8 *Address) {
    if (BaseAddress == nullptr || Address == nullptr || Index > 254) return VEK_INVALID_PARAMETER;
    std::memcpy(Address, BaseAddress, 6);
    Address[2] = static_cast<UINT8>(Address[2] + Index);
    return VEK_SUCCESS;
}

VEK_STATUS _VekSetupTsoDefaults(VEK_ADAPTER_HANDLE Handle) {
    // The fields not set here are zero, so only the segment size is given a value of its own.
    VEK_TSO_INFO info{};
    info.Mss = 560;
    return VekSetTsoParams(Handle, &info);
}

VEK_STATUS _VekSetupIpSecDefaults(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 count = VekGetIpSecMaxSecurityAssociations(Handle);
    // This also keeps the code below from asking for zero bytes and then writing to table[0].
    if (count == 0) return VEK_SUCCESS;  // no associations: nothing to set up
    const size_t bytes = static_cast<size_t>(count) * sizeof(VEK_IPSEC_SA_INFO);
    auto *table = static_cast<VEK_IPSEC_SA_INFO *>(_VekAllocateMemory(static_cast<UINT32>(bytes), __FILE__, __LINE__));
    if (table == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    // Only the first association is filled in below, so the others must start out as zeros.
    std::memset(static_cast<void *>(table), 0, bytes);
    // Walks the key by reference and sets each word to the same test value.
    for (UINT32 &word : table[0].Key) word = VEK_IPSEC_TEST_KEY_WORD;
    table[0].Salt = VEK_IPSEC_TEST_SALT;
    table[0].IpAddress[3] = 0xFFFFFFFF;
    table[0].SpiValue = 1;
    VEK_IPSEC_INFO info{};
    info.SaInfo = table;
    // The table has room for count associations, but just the first is to be set up; CurrentSa 0
    // selects that same one.
    info.NoOfSaToInit = 1;
    info.CurrentSa = 0;
    info.EnableTxIpSec = TRUE;
    info.EnableRxIpSec = TRUE;
    info.DeleteAll = FALSE;
    info.DescriptorOnly = FALSE;
    const VEK_STATUS status = VekSetIpSecParams(Handle, &info);
    // This function keeps ownership of the table and frees it whether or not the parameters were
    // accepted.
    _VekFreeMemory(table, __FILE__, __LINE__);
    return status;
}

// ---- Dispatchers of this group ----------------------------------------------------------------------------------------

BOOLEAN _VekExtractPhyPage(VEK_ADAPTER_HANDLE Handle, UINT16 Register, UINT16 *Page) {
    // FALSE is the starting value. Its address goes to _VekCallRefused, so that a refused call can
    // decide what is returned.
    BOOLEAN result = FALSE;
    if (_VekCallRefused(VEK_CALL__VekExtractPhyPage, Handle, &result, Register, Page)) return result;
    // The slot is a template argument, so the dispatcher knows its type at compile time; the
    // register number is widened to UINT32 on the way.
    return _VekCallSlot<&VEK_NDI_FUNCTION_TABLE::VekFuncExtractPhyPage, BOOLEAN>(
        VEK_CALL__VekExtractPhyPage, Handle, static_cast<UINT32>(Register), Page);
}

VEK_STATUS _VekLoadFirmware(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 BufferSize) {
    VEK_STATUS status = VEK_SUCCESS;
    // A refused call returns at once and leaves neither of the two trace lines below.
    if (_VekCallRefused(VEK_CALL__VekLoadFirmware, Handle, &status, Buffer, BufferSize)) return status;
    status = _VekCallSlot<&VEK_NDI_FUNCTION_TABLE::VekFuncLoadFirmware, VEK_STATUS>(VEK_CALL__VekLoadFirmware, Handle,
                                                                                   Buffer, BufferSize);
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(0x10000, "Firmware loaded successfully.");
    } else {
        // The description may be null, and a null pointer must not reach %s, so an empty text
        // takes its place.
        const CHAR *text = VekGetStatusCodeDescription(status);
        // The mask is that of the success line, 0x10000, plus 0x800000, so a failure is also
        // visible to a filter set for the load messages.
        VekMaskedDebugPrint(0x810000, "Firmware load failed with status code %d: %s", static_cast<int>(status),
                            text != nullptr ? text : "");
    }
    return status;
}
