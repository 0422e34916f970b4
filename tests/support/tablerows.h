// Product names as the tests take them: straight from the rows of the modules' lookup tables, so a product
// renamed in its table is renamed for the tests too. A row is found by its own fields, not by the lookup rule
// under test.
#pragma once

#include "vekidentity.h"

namespace testsupport {

// The name of the row with exactly these ids (0xFFFF and 0xFF as written in the row); a text no product has
// when the table has no such row, so that the comparison fails.
inline const CHAR *RowName(const ADAPTER_NAME_LOOKUP_TABLE_ENTRY *Table, UINT32 Rows, UINT16 Vendor, UINT16 Device,
                           UINT16 SubVendor = VEK_ANY_ID, UINT16 SubDevice = VEK_ANY_ID,
                           UINT8 Revision = VEK_ANY_REVISION) {
    for (UINT32 i = 0; i < Rows; ++i) {
        const ADAPTER_NAME_LOOKUP_TABLE_ENTRY &row = Table[i];
        if (row.Vendor == Vendor && row.Device == Device && row.SubVendor == SubVendor &&
            row.SubDevice == SubDevice && row.Revision == Revision) {
            return row.AdapterName;
        }
    }
    return "(no such row)";
}

// The name of a table's catch-all, its last row.
inline const CHAR *CatchAllName(const ADAPTER_NAME_LOOKUP_TABLE_ENTRY *Table, UINT32 Rows) {
    return Table[Rows - 1].AdapterName;
}

}  // namespace testsupport
