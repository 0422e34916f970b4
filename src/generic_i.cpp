// Generic functions of the operations table and the services around them.
#include <cstring>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "pci_i.h"
#include "vekmemory.h"

namespace {

// The association Index of the adapter's IPsec table, or NULL when the table does not hold it.
VEK_IPSEC_SA_INFO *SecurityAssociation(VEK_ADAPTER_HANDLE Handle, UINT32 Index) {
    VEK_IPSEC_SA_INFO *table = Handle->IpSecInfo.SaInfo;
    if (table == nullptr || Index >= VekGetIpSecMaxSecurityAssociations(Handle)) return nullptr;
    return &table[Index];
}

}  // namespace

// ---- Services -------------------------------------------------------------------------------------------------------

VEK_STATUS _VekGetPacketContextInfo(VEK_ADAPTER_HANDLE Handle, VEK_PACKET_CONTEXT_INFO *Info) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Info == nullptr) return VEK_INVALID_PARAMETER;
    std::memcpy(static_cast<void *>(Info), &Handle->PacketContextInfo, sizeof(VEK_PACKET_CONTEXT_INFO));
    return VEK_SUCCESS;
}

VEK_STATUS _VekSetCurrentIpSecSa(VEK_ADAPTER_HANDLE Handle, UINT8 Index, VEK_IPSEC_SA_INFO *Sa) {
    if (!_VekIsHandleValid(Handle)) return VEK_SUCCESS;
    const VEK_IPSEC_SA_INFO *record = SecurityAssociation(Handle, Index);
    if (record == nullptr) return VEK_INVALID_PARAMETER;
    Handle->IpSecInfo.CurrentSa = Index;
    if (Sa != nullptr) std::memcpy(static_cast<void *>(Sa), record, sizeof(VEK_IPSEC_SA_INFO));
    return VEK_SUCCESS;
}

UINT32 _VekGetCurrentIpSecSa(VEK_ADAPTER_HANDLE Handle, VEK_IPSEC_SA_INFO *Sa) {
    if (!_VekIsHandleValid(Handle) || Sa == nullptr) return VEK_INVALID_PARAMETER;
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
    explicit CsrWindowLock(VEK_PCI_CSR_IO_MODE_INFORMATION &Info) : lock_(Info.SpinLock) { VekAcquireSpinLock(&lock_); }
    ~CsrWindowLock() { VekReleaseSpinLock(&lock_); }
    CsrWindowLock(const CsrWindowLock &) = delete;
    CsrWindowLock &operator=(const CsrWindowLock &) = delete;

  private:
    VEK_SPIN_LOCK &lock_;
};

bool WindowsConfigured(const VEK_PCI_CSR_IO_MODE_INFORMATION &Info) {
    return Info.PciIoAddrOffset != 0 && Info.PciIoDataOffset != 0 && Info.PciIoAddrEnMask != 0;
}

// The three steps around Data (the data-window access). The address window is always closed again, also
// after a failed data step, so that later configuration accesses do not reach the register.
template <typename DataStep>
VEK_STATUS ThroughWindow(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 TraceMask,
                         const CHAR *DataFailure, const CHAR *ClearFailure, DataStep Data) {
    VEK_PCI_CSR_IO_MODE_INFORMATION &info = Handle->PciCsrIoInfo;
    const VEK_DEVICE_LOCATION location = Handle->DeviceLocation;
    CsrWindowLock lock(info);
    if (!WindowsConfigured(info)) {
        VekMaskedDebugPrint(TraceMask, "Improper PCI I/O registers configuration\n");
        return VEK_INVALID_PARAMETER;
    }
    VEK_STATUS status = VekWritePciExConfig32(location, info.PciIoAddrOffset, RegisterOffset | info.PciIoAddrEnMask);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(TraceMask, "Setting address for the CSR register #%08X failed (#%08X)\n", RegisterOffset,
                            status);
        return status;
    }
    status = Data(location, info.PciIoDataOffset);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(TraceMask, DataFailure, RegisterOffset, status);
    const VEK_STATUS cleared =
        VekWritePciExConfig32(location, info.PciIoAddrOffset, RegisterOffset & ~info.PciIoAddrEnMask);
    if (cleared != VEK_SUCCESS) {
        VekMaskedDebugPrint(TraceMask, ClearFailure, cleared);
        if (status == VEK_SUCCESS) status = cleared;
    }
    return status;
}

}  // namespace

VEK_STATUS _VekGenericWriteMacRegister32Pci(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 Value) {
    if (Handle == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return ThroughWindow(Handle, RegisterOffset, 0x4, "Setting new value for the CSR register #%08X failed (#%08X)\n",
                         "Clearing PCI I/O enable flag flaied (#%08X)\n",
                         [Value](VEK_DEVICE_LOCATION Location, UINT32 Data) {
                             return VekWritePciExConfig32(Location, Data, Value);
                         });
}

VEK_STATUS _VekGenericReadMacRegister32Pci(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER RegisterOffset, UINT32 *Value) {
    if (Handle == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    return ThroughWindow(Handle, RegisterOffset, 0x2, "Reading the CSR register #%08X value failed (#%08X)\n",
                         "Clearing PCI I/O enable flag failed (#%08X)\n",
                         [Value](VEK_DEVICE_LOCATION Location, UINT32 Data) {
                             return VekReadPciExConfig32(Location, Data, Value);
                         });
}
