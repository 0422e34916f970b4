// Diagnostics back end of the 10 Gb family: the register tests. Each generation's matrix of MAC registers is data,
// expanded into lines of the node's register script (write under a mask, then compare under it) that the core's
// script runner executes between two resets of the hardware.
#include <vector>

#include "module3.h"
#include "prax_d.h"
#include "toskregtests.h"
#include "vekdebug.h"

namespace {

constexpr UINT32 kOpWrite = 3, kOpCompare = 2, kMacSpace = 1;
constexpr UINT32 kAll = 0xFFFFFFFF;
constexpr UINT32 kA = 0xAAAAAAAA, k5 = 0x55555555;
constexpr VEK_MAC_TYPE kG3 = 0x30003;

// One row: write W under M, then compare with E under M.
struct Row {
    UINT32 Write, Mask, Expect;
};
constexpr Row Plain(UINT32 Value) { return {Value, kAll, Value}; }

// A register (or a run of them) with its two rows. Entries of one group are walked together: for index 0 every
// entry of the group, then index 1, and so on. From index `HighFrom` on (when not 0) the run continues at
// `HighBase`.
struct Entry {
    UINT32 Group;
    UINT32 Base, Stride, Count;
    Row First, Second;
    UINT32 HighFrom = 0, HighBase = 0;
};

constexpr Entry kM401[] = {
    {0, 0x0200, 0, 1, {kA, kAll, 0x8A8A8AAA}, {k5, kAll, 0x45454545}},
    {1, 0x0810, 0, 1, Plain(kA), Plain(k5)},
    {2, 0x3200, 4, 4, Plain(kA), Plain(k5)},
    {3, 0x5008, 0, 1, {kA, kAll, 0x00020AAA}, {k5, kAll, 0x00014555}},
    {4, 0x3D04, 0, 1, Plain(kA), Plain(k5)},
    {5, 0x6004, 64, 32, Plain(kA), Plain(k5)},
    {5, 0x6000, 64, 32, {kA, kAll, 0xAAAAAA80}, {k5, kAll, 0x55555500}},
    {6, 0x1004, 64, 32, Plain(kA), Plain(k5)},
    {6, 0x1000, 64, 32, {kA, kAll, 0xAAAAAA80}, {k5, kAll, 0x55555500}},
    {7, 0xCC00, 4, 8, {kA, kAll, 0x000AA800}, {k5, kAll, 0x00055400}},
    {7, 0x3C00, 4, 8, {kA, kAll, 0x000AA800}, {k5, kAll, 0x00055400}},
    {8, 0x4298, 0, 1, Plain(kA), Plain(k5)},
    {9, 0x11010, 0, 1, {kA, kAll, 0xA800000A}, {k5, kAll, 0x50000005}},
};

constexpr Entry kM402[] = {
    {0, 0x0810, 0, 1, Plain(kA), Plain(k5)},
    {1, 0x3200, 4, 4, Plain(kA), Plain(k5)},
    {2, 0x6004, 64, 32, Plain(kA), Plain(k5)},
    {2, 0x6000, 64, 32, {kA, kAll, 0xAAAAAA80}, {k5, kAll, 0x55555500}},
    {3, 0x1004, 64, 32, Plain(kA), Plain(k5)},
    {3, 0x1000, 64, 32, Plain(0xAAAAAA80), Plain(0x55555580)},
    {4, 0xCC00, 4, 8, {0x000AAC00, 0xFFFFFF80, 0x000AAC00}, {0x00055C00, 0xFFFFFF80, 0x00055C00}},
    {4, 0x3C00, 4, 8, Plain(0x000AAC00), Plain(0x00055C00)},
    {5, 0x4298, 0, 1, Plain(kA), Plain(k5)},
    {6, 0x11010, 0, 1, {kA, kAll, 0xA80000AA}, {k5, kAll, 0x50000055}},
};

// The third generation's matrix; the last entry (0x11010) only for the third generation itself.
constexpr Entry kM403[] = {
    {0, 0x0810, 0, 1, Plain(kA), Plain(k5)},
    {1, 0x4330, 0, 1, Plain(kA), Plain(k5)},
    {2, 0xF630, 0, 1, Plain(kA), Plain(k5)},
    {3, 0x3200, 4, 4, Plain(kA), Plain(k5)},
    {4, 0x6004, 64, 128, Plain(kA), Plain(k5)},
    {4, 0x6000, 64, 128, {kA, kAll, 0xAAAAAA80}, {k5, kAll, 0x55555500}},
    {4, 0x1004, 64, 128, Plain(kA), Plain(k5), 64, 0xC004},
    {4, 0x1000, 64, 128, Plain(0xAAAAAA80), Plain(0x55555580), 64, 0xC000},
    {5, 0xCC00, 4, 8, {0x000AAC00, 0xFFFFFF80, 0x000AAC00}, {0x00055C00, 0xFFFFFF80, 0x00055C00}},
    {5, 0x3C00, 4, 8, Plain(0x000AAC00), Plain(0x00055C00)},
    {6, 0x11010, 0, 1, {kA, kAll, 0xA80000AA}, {k5, kAll, 0x50000055}},
};

template <size_t N> constexpr UINT32 CountRows(const Entry (&Matrix)[N]) {
    UINT32 rows = 0;
    for (const Entry &e : Matrix) rows += 2 * e.Count;
    return rows;
}
static_assert(CountRows(kM401) == 2 * (1 + 1 + 4 + 1 + 1 + 64 + 64 + 16 + 1 + 1));
static_assert(CountRows(kM402) == 2 * (1 + 4 + 64 + 64 + 16 + 1 + 1));
static_assert(CountRows(kM403) == 2 * (3 + 4 + 512 + 16 + 1));

UINT32 OffsetOf(const Entry &E, UINT32 Index) {
    if (E.HighFrom != 0 && Index >= E.HighFrom) return E.HighBase + E.Stride * Index;
    return E.Base + E.Stride * Index;
}

// The matrix as rows in the walk's order.
struct Line {
    UINT32 Register;
    Row Rows;
};
std::vector<Line> Expand(const Entry *Matrix, size_t Entries) {
    std::vector<Line> lines;
    size_t first = 0;
    while (first < Entries) {
        size_t last = first;
        UINT32 count = 0;
        while (last < Entries && Matrix[last].Group == Matrix[first].Group) {
            if (Matrix[last].Count > count) count = Matrix[last].Count;
            ++last;
        }
        for (UINT32 index = 0; index < count; ++index) {
            for (size_t e = first; e < last; ++e) {
                if (index >= Matrix[e].Count) continue;
                lines.push_back({OffsetOf(Matrix[e], index), Matrix[e].First});
                lines.push_back({OffsetOf(Matrix[e], index), Matrix[e].Second});
            }
        }
        first = last;
    }
    return lines;
}

struct prax_hw *SharedOf(TOSK_ADAPTER_NODE *Node) {
    auto *iface = static_cast<VEK_PRAX_INTERFACE *>(VekGetAdapterInterface(Node->AdapterHandle));
    return iface != nullptr ? &iface->Shared : nullptr;
}

}  // namespace

std::vector<PRAX_REGISTER_LINE> _ToskPraxRegisterMatrix(VEK_MAC_TYPE Generation) {
    std::vector<Line> lines;
    if (Generation <= 0x30001) {
        lines = Expand(kM401, std::size(kM401));
    } else if (Generation == 0x30002) {
        lines = Expand(kM402, std::size(kM402));
    } else {
        lines = Expand(kM403, std::size(kM403) - (Generation == kG3 ? 0 : 1));
    }
    std::vector<PRAX_REGISTER_LINE> out;
    out.reserve(lines.size());
    for (const Line &l : lines) out.push_back({l.Register, l.Rows.Write, l.Rows.Mask, l.Rows.Expect});
    return out;
}

VEK_STATUS _ToskPraxRunRegisterMatrix(TOSK_ADAPTER_NODE *Node, VEK_MAC_TYPE Generation, UINT32 *FailingRegister) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    struct prax_hw *hw = SharedOf(Node);
    if (hw == nullptr) return VEK_INVALID_PARAMETER;
    if (FailingRegister != nullptr) *FailingRegister = 0;
    prax_reset_hw(hw);
    VEK_STATUS status = VEK_SUCCESS;
    for (const PRAX_REGISTER_LINE &line : _ToskPraxRegisterMatrix(Generation)) {
        // A matrix that cannot be appended whole is not run: a part of it would pass for the whole.
        if (_ToskAddRegisterScriptNode(Node, kOpWrite, kMacSpace, line.Register, line.Write, line.Mask, 0) !=
                VEK_SUCCESS ||
            _ToskAddRegisterScriptNode(Node, kOpCompare, kMacSpace, line.Register, line.Expect, line.Mask, 0) !=
                VEK_SUCCESS) {
            VekMaskedDebugPrint(0x800000, "Register test: the register script could not be built\n");
            status = VEK_RESOURCE_ALLOCATION_FAILED;
            break;
        }
    }
    if (status == VEK_SUCCESS) {
        UINT32 failing = 0, value = 0;
        status = ToskTestRegistersFromScriptStructure(Node, &failing, &value, nullptr);
        if (FailingRegister != nullptr) *FailingRegister = status == VEK_SUCCESS ? 0 : failing;
    }
    _ToskFreeRegisterScriptStructure(Node);
    prax_reset_hw(hw);
    return status;
}

VEK_STATUS _ToskPraxTestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister, UINT32 *) {
    return _ToskPraxRunRegisterMatrix(Node, 0x30001, FailingRegister);
}

VEK_STATUS _ToskPraxm402TestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister, UINT32 *) {
    return _ToskPraxRunRegisterMatrix(Node, 0x30002, FailingRegister);
}

VEK_STATUS _ToskPraxM403TestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister, UINT32 *) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    return _ToskPraxRunRegisterMatrix(Node, VekGetMacType(Node->AdapterHandle), FailingRegister);
}
