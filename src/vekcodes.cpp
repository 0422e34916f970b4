// The status-code registry: the library's own codes are preset, others are registered at first use.
#include "vekcodes.h"

#include <iterator>

namespace {
constexpr VEK_STATUS kCatalogue[] = {
#define VEK_CODE(name, value, text) value,
#include "vekcodes.def"
#undef VEK_CODE
};
static_assert(std::size(kCatalogue) == 137, "the preset catalogue holds 137 codes");
}  // namespace

// The first entries are the library's own codes, statically preset; the rest start unused.
VEK_CODE_ENTRY Global_CodeStruct[VEK_CODE_REGISTRY_SIZE] = {
#define VEK_CODE(name, value, text) {1, value, text},
#include "vekcodes.def"
#undef VEK_CODE
};

VEK_STATUS VekMakeCode(UINT32 Severity, UINT32 Component, UINT32 Code, const CHAR *Text) {
    if (Severity == 0 && Code == 0) return 0;
    const VEK_STATUS status = (Severity << 30) | 0x05D00000u | ((Component & 0xF) << 16) | (Code & 0xFFFF);
    VEK_CODE_ENTRY *free_entry = nullptr;
    for (VEK_CODE_ENTRY &entry : Global_CodeStruct) {
        if (entry.Code == status) return status;
        if (entry.Used == 0 && free_entry == nullptr) free_entry = &entry;
    }
    if (free_entry != nullptr) *free_entry = {1, status, Text};
    return status;
}

const CHAR *VekGetStatusCodeDescription(VEK_STATUS Code) {
    if (Code == VEK_SUCCESS) return "Success";
    if (Code == VEK_INVALID_PARAMETER) return "A parameter was invalid";
    for (const VEK_CODE_ENTRY &entry : Global_CodeStruct) {
        if (entry.Used != 1) break;
        if (entry.Code == Code) return entry.Text;
    }
    return nullptr;
}
