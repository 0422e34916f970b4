// Generic functions of the operations table and the services around them.
#include <cstring>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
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
