// Generic paged PHY access: the page goes into the register number above its five register bits, and the
// adapter's own 16-bit PHY accessor does the rest.
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"

namespace {

UINT32 PagedRegister(UINT32 Page, UINT32 Register) { return (Page << 5) | (Register & 0x1F); }
// The register number holds 11 bits of page; a larger page would reach another register.
constexpr UINT32 kLargestPage = 0x7FF;

}  // namespace

VEK_STATUS _VekGenericReadPhyRegister16Ex(VEK_ADAPTER_HANDLE Adapter, UINT32 Page, UINT32 Register, UINT16 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = 0;
    if (Page > kLargestPage) return VEK_INVALID_PARAMETER;
    if (Adapter == nullptr || Adapter->NdiFunctions.VekFuncReadPhyRegister16 == nullptr) return VEK_NOT_IMPLEMENTED;
    return Adapter->NdiFunctions.VekFuncReadPhyRegister16(Adapter, PagedRegister(Page, Register), Value);
}

VEK_STATUS _VekGenericWritePhyRegister16Ex(VEK_ADAPTER_HANDLE Adapter, UINT32 Page, UINT32 Register, UINT16 Value) {
    if (Page > kLargestPage) return VEK_INVALID_PARAMETER;
    if (Adapter == nullptr || Adapter->NdiFunctions.VekFuncWritePhyRegister16 == nullptr) return VEK_NOT_IMPLEMENTED;
    return Adapter->NdiFunctions.VekFuncWritePhyRegister16(Adapter, PagedRegister(Page, Register), Value);
}
