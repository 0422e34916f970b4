// TLV messages of the switch-host-interface family: builders, readers, validation against attribute tables,
// the parser that hands a message to its handler, the handler tables and the built-in test message.
#include <cstring>

#include "vadre_api.h"
#include "vekdebug.h"

namespace {

// A message and an attribute start with the same kind of header dword: byte length in bits 20 to
// 31, id in bits 0 to 15, and bit 16 marking a message. So 0x00600002 is attribute 2 with 6 value
// bytes, and 0x00010001 is an empty message with id 1.
constexpr UINT32 kMessageFlag = 0x10000;
constexpr UINT32 kLengthShift = 20;
constexpr UINT32 kMaxLength = 0xFFF;

// For a message this counts the attributes behind its header, with their headers and padding; for
// a plain attribute it counts the value bytes without padding. The header's own 4 bytes are in
// neither figure.
constexpr UINT32 Length(UINT32 header) { return header >> kLengthShift; }
constexpr UINT32 Id(UINT32 header) { return header & 0xFFFF; }
// Rounds up to whole dwords: 6 bytes need 2, 4 bytes need 1, and 0 bytes need none.
constexpr UINT32 Dwords(UINT32 bytes) { return (bytes + 3) / 4; }
// Bytes an attribute of value length `len` occupies, header included.
constexpr UINT32 AttrSize(UINT32 len) { return 4 + 4 * Dwords(len); }

// The place of the next attribute, or NULL when adding `len` value bytes would pass the 12-bit length.
UINT32 *Append(UINT32 *msg, UINT32 len) {
    const UINT32 length = Length(msg[0]);
    // Message lengths grow in steps of 4, so 4092 is the highest one reachable: at 4084 a 4-byte
    // value (8 bytes with its header) still fits, after which not even a bare header does. The
    // size of the caller's buffer is not known here and stays the caller's duty.
    if (length + AttrSize(len) > kMaxLength) return nullptr;
    return msg + 1 + Dwords(length);
}
// Makes the attribute part of the message, so it follows a successful Append with the same `len`;
// that check keeps the sum inside the length bits. A 6-byte value adds 12, turning 0x00010001 into
// 0x00C10001.
void Grow(UINT32 *msg, UINT32 len) { msg[0] += AttrSize(len) << kLengthShift; }

// Ids must rise because vadre_tlv_attr_validate stops its search at the first id not below the
// wanted one, so a row out of order could be missed. They must stay below VADRE_TLV_RESULTS_MAX
// because the parser uses them as indexes into the results array.
template <size_t N>
constexpr bool AttrIdsRise(const vadre_tlv_attr (&table)[N]) {
    for (size_t i = 0; i + 1 < N; ++i) {
        if (table[i].id >= VADRE_TLV_RESULTS_MAX || (i > 0 && table[i].id <= table[i - 1].id)) return false;
    }
    return table[N - 1].id == VADRE_TLV_TABLE_END;
}
// The same search order matters in vadre_tlv_msg_parse. Message ids have no upper bound here,
// since they never index an array.
template <size_t N>
constexpr bool MsgIdsRise(const vadre_msg_data (&table)[N]) {
    // (Whether each row has its handler cannot be asked at compile time under the sanitizers, whose
    // instrumented functions have no constant address; every row names one.)
    for (size_t i = 1; i + 1 < N; ++i) {
        if (table[i].id <= table[i - 1].id) return false;
    }
    return table[N - 1].id == VADRE_TLV_TABLE_END;
}

// The test values of the test attributes 1 to 11.
constexpr CHAR kTestStr[] = "vadre";
constexpr UINT8 kTestMac[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
constexpr UINT16 kTestVlan = 0x0FED;
constexpr UINT8 kTestLe[8] = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A};
// `id` serves three ways: as attribute id, as index into the parsed results, and as bit number in
// the flags that select test attributes. `len` is the width in bytes.
struct TestNumber {
    UINT16 id;
    UINT32 len;
    INT64 value;
};
constexpr TestNumber kTestNumbers[] = {
    {3, 1, 0x87},
    {4, 2, 0x8765},
    {5, 4, 0x87654321},
    {6, 8, static_cast<INT64>(0xFEDCBA9876543210ull)},
    {7, 1, -18},
    {8, 2, -4660},
    {9, 4, -19093112},
    {10, 8, static_cast<INT64>(0xEDCBA98765432110ull)},
};

// Every test attribute present in `results` against its test value: 0, -9 on a mismatch, or a read's status.
INT32 VerifyTestAttributes(UINT32 **results) {
    // A NULL slot means the attribute was not sent, which is no error. The slots must come from a
    // parse against vadre_tlv_msg_test_attr, which has already checked the lengths that the
    // MAC/VLAN reader relies on.
    if (const UINT32 *attr = results[1]) {
        if (Length(attr[0]) != sizeof kTestStr || std::memcmp(attr + 1, kTestStr, sizeof kTestStr) != 0) {
            return VADRE_ERR_INVALID_VALUE;
        }
    }
    if (const UINT32 *attr = results[2]) {
        UINT8 mac[6] = {};
        UINT16 vlan = 0;
        const INT32 err = vadre_tlv_attr_get_mac_vlan(attr, mac, &vlan);
        if (err != 0) return err;
        if (std::memcmp(mac, kTestMac, 6) != 0 || vlan != kTestVlan) return VADRE_ERR_INVALID_VALUE;
    }
    for (const TestNumber &number : kTestNumbers) {
        const UINT32 *attr = results[number.id];
        if (attr == nullptr) continue;
        // The read fills only `number.len` bytes, so the rest must start as zero for the 64-bit
        // comparison below to work on a little-endian host.
        UINT64 value = 0;
        const INT32 err = vadre_tlv_attr_get_value(attr, &value, number.len);
        if (err != 0) return err;
        // Cuts the expected value to its width on the wire, as the builder did: -18 in one byte is
        // compared as 0xEE. Width 8 is a case of its own because shifting a 64-bit value by 64 is
        // undefined.
        const UINT64 mask = number.len == 8 ? ~0ull : (1ull << (8 * number.len)) - 1;
        if (value != (static_cast<UINT64>(number.value) & mask)) return VADRE_ERR_INVALID_VALUE;
    }
    if (const UINT32 *attr = results[11]) {
        UINT8 le[8] = {};
        const INT32 err = vadre_tlv_attr_get_le_struct(attr, le, sizeof le);
        if (err != 0) return err;
        if (std::memcmp(le, kTestLe, sizeof le) != 0) return VADRE_ERR_INVALID_VALUE;
    }
    return 0;
}

}  // namespace

// ---- Tables -------------------------------------------------------------------------------------------------

constexpr vadre_tlv_attr vadre_tlv_msg_test_attr[] = {
    {1, VADRE_TLV_NULL_STRING, 80}, {2, VADRE_TLV_MAC_ADDR, 6},    {3, VADRE_TLV_UNSIGNED, 1},
    {4, VADRE_TLV_UNSIGNED, 2},     {5, VADRE_TLV_UNSIGNED, 4},    {6, VADRE_TLV_UNSIGNED, 8},
    {7, VADRE_TLV_SIGNED, 1},       {8, VADRE_TLV_SIGNED, 2},      {9, VADRE_TLV_SIGNED, 4},
    {10, VADRE_TLV_SIGNED, 8},      {11, VADRE_TLV_LE_STRUCT, 8},  {12, VADRE_TLV_NESTED, 0},
    {13, VADRE_TLV_SIGNED, 4},      {VADRE_TLV_TABLE_END, VADRE_TLV_NULL_STRING, 0},
};
// The 28 bytes are the size of vadre_swapi_error, and validation wants exactly that length, so the
// two must change together.
constexpr vadre_tlv_attr vadre_err_msg_attr[] = {
    {0, VADRE_TLV_LE_STRUCT, 28},
    {VADRE_TLV_TABLE_END, VADRE_TLV_NULL_STRING, 0},
};
constexpr vadre_tlv_attr vadre_lport_map_msg_attr[] = {
    {0, VADRE_TLV_LE_STRUCT, 28},
    {1, VADRE_TLV_UNSIGNED, 4},
    {VADRE_TLV_TABLE_END, VADRE_TLV_NULL_STRING, 0},
};
// A table may start at any id. Attributes with other ids below 32 are skipped by the parser rather
// than refused.
constexpr vadre_tlv_attr vadre_update_pvid_msg_attr[] = {
    {13, VADRE_TLV_UNSIGNED, 4},
    {VADRE_TLV_TABLE_END, VADRE_TLV_NULL_STRING, 0},
};
constexpr vadre_tlv_attr vadre_mac_vlan_msg_attr[] = {
    {0, VADRE_TLV_UNSIGNED, 4}, {1, VADRE_TLV_BOOL, 0},     {2, VADRE_TLV_MAC_ADDR, 6},
    {3, VADRE_TLV_MAC_ADDR, 6}, {4, VADRE_TLV_MAC_ADDR, 6}, {VADRE_TLV_TABLE_END, VADRE_TLV_NULL_STRING, 0},
};
constexpr vadre_tlv_attr vadre_lport_state_msg_attr[] = {
    {0, VADRE_TLV_BOOL, 0},
    {1, VADRE_TLV_UNSIGNED, 1},
    {2, VADRE_TLV_BOOL, 0},
    {VADRE_TLV_TABLE_END, VADRE_TLV_NULL_STRING, 0},
};
// Only the tables named here are checked, so a new attribute table has to be added to this list.
static_assert(AttrIdsRise(vadre_tlv_msg_test_attr) && AttrIdsRise(vadre_err_msg_attr) &&
              AttrIdsRise(vadre_lport_map_msg_attr) && AttrIdsRise(vadre_update_pvid_msg_attr) &&
              AttrIdsRise(vadre_mac_vlan_msg_attr) && AttrIdsRise(vadre_lport_state_msg_attr),
              "attribute tables list ids below 32 in rising order and end with their terminator");

// The last row is also the fallback: a message id without a row reaches vadre_tlv_msg_error, and
// the NULL attribute table makes the parser pass the message itself in slot 0.
constexpr vadre_msg_data vadre_msg_data_pf[] = {
    {VADRE_PF_MSG_ID_XCAST_MODES, vadre_err_msg_attr, vadre_msg_err_pf},
    {VADRE_PF_MSG_ID_UPDATE_MAC_FWD_RULE, vadre_err_msg_attr, vadre_msg_err_pf},
    {VADRE_PF_MSG_ID_LPORT_MAP, vadre_lport_map_msg_attr, vadre_msg_lport_map_pf},
    {VADRE_PF_MSG_ID_LPORT_CREATE, vadre_err_msg_attr, vadre_msg_err_pf},
    {VADRE_PF_MSG_ID_LPORT_DELETE, vadre_err_msg_attr, vadre_msg_err_pf},
    {VADRE_PF_MSG_ID_UPDATE_PVID, vadre_update_pvid_msg_attr, vadre_msg_update_pvid_pf},
    {VADRE_TLV_TABLE_END, nullptr, vadre_tlv_msg_error},
};
// The MSIX row has no attribute table, so its handler gets the unparsed message in slot 0, or NULL
// there if the message is empty.
constexpr vadre_msg_data vadre_iov_msg_data_pf[] = {
    {VADRE_VF_MSG_ID_TEST, vadre_tlv_msg_test_attr, vadre_tlv_msg_test},
    {VADRE_VF_MSG_ID_MSIX, nullptr, vadre_iov_msg_msix_pf},
    {VADRE_VF_MSG_ID_MAC_VLAN, vadre_mac_vlan_msg_attr, vadre_iov_msg_mac_vlan_pf},
    {VADRE_VF_MSG_ID_LPORT_STATE, vadre_lport_state_msg_attr, vadre_iov_msg_lport_state_pf},
    {VADRE_TLV_TABLE_END, nullptr, vadre_tlv_msg_error},
};
// Shares its attribute tables with vadre_iov_msg_data_pf, so a change to one of them alters what
// both sets of handlers accept.
constexpr vadre_msg_data vadre_msg_data_vf[] = {
    {VADRE_VF_MSG_ID_TEST, vadre_tlv_msg_test_attr, vadre_tlv_msg_test},
    {VADRE_VF_MSG_ID_MAC_VLAN, vadre_mac_vlan_msg_attr, vadre_msg_mac_vlan_vf},
    {VADRE_VF_MSG_ID_LPORT_STATE, vadre_lport_state_msg_attr, vadre_msg_lport_state_vf},
    {VADRE_TLV_TABLE_END, nullptr, vadre_tlv_msg_error},
};
static_assert(MsgIdsRise(vadre_msg_data_pf) && MsgIdsRise(vadre_iov_msg_data_pf) && MsgIdsRise(vadre_msg_data_vf),
              "handler tables list rising message ids and end with their terminator");

// ---- Building -----------------------------------------------------------------------------------------------

INT32 vadre_tlv_msg_init(UINT32 *msg, UINT16 msg_id) {
    VADRE_ENTER();
    if (msg == nullptr) return VADRE_ERR_PARAM;
    // Sets the length to 0, which drops whatever the buffer held. It must run before the put
    // calls, because they find their place from this length.
    msg[0] = msg_id | kMessageFlag;
    return 0;
}

// Like the other put functions, writes the value and header behind the current end and only then
// grows the message, so a refused call leaves the message as it was.
INT32 vadre_tlv_attr_put_value(UINT32 *msg, UINT16 attr_id, INT64 value, UINT32 len) {
    VADRE_ENTER();
    if (msg == nullptr || (len != 1 && len != 2 && len != 4 && len != 8)) return VADRE_ERR_PARAM;
    UINT32 *attr = Append(msg, len);
    if (attr == nullptr) return VADRE_ERR_PARAM;
    const UINT64 raw = static_cast<UINT64>(value);
    if (len == 8) {
        attr[1] = static_cast<UINT32>(raw);
        attr[2] = static_cast<UINT32>(raw >> 32);
    } else {
        // Clears the bits above the width, so that the sign extension of a negative value does not
        // spill into the padding: -18 with `len` 1 is stored as 0x000000EE.
        attr[1] = static_cast<UINT32>(raw & ((len == 4) ? 0xFFFFFFFFull : (1ull << (8 * len)) - 1));
    }
    // The header keeps the unpadded length, here 1 for a one-byte value, while Grow adds the full
    // 8 bytes taken.
    attr[0] = len << kLengthShift | attr_id;
    Grow(msg, len);
    return 0;
}

// The presence of the attribute is the value: true is a header of length 0, and false is sent by
// leaving the attribute out.
INT32 vadre_tlv_attr_put_bool(UINT32 *msg, UINT16 attr_id) {
    VADRE_ENTER();
    if (msg == nullptr) return VADRE_ERR_PARAM;
    UINT32 *attr = Append(msg, 0);
    if (attr == nullptr) return VADRE_ERR_PARAM;
    attr[0] = attr_id;
    Grow(msg, 0);
    return 0;
}

// Declares 6 bytes, the MAC address alone, and carries the VLAN in the 2 padding bytes of the
// second dword. With 02:00:00:00:00:01 and VLAN 100 the value dwords are 0x00000002 and
// 0x00640100.
INT32 vadre_tlv_attr_put_mac_vlan(UINT32 *msg, UINT16 attr_id, const UINT8 *mac, UINT16 vlan) {
    VADRE_ENTER();
    if (msg == nullptr || mac == nullptr) return VADRE_ERR_PARAM;
    UINT32 *attr = Append(msg, 6);
    if (attr == nullptr) return VADRE_ERR_PARAM;
    // The cast on the top byte keeps the shift by 24 out of the sign bit of a promoted int; the
    // VLAN below needs it for the same reason.
    attr[1] = static_cast<UINT32>(mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<UINT32>(mac[3]) << 24);
    attr[2] = static_cast<UINT32>(mac[4] | mac[5] << 8 | static_cast<UINT32>(vlan) << 16);
    attr[0] = 6u << kLengthShift | attr_id;
    Grow(msg, 6);
    return 0;
}

// The bytes are copied as they lie in memory, so the caller supplies them in little-endian order.
// A length of 0 or one that is not a multiple of 4 is refused.
INT32 vadre_tlv_attr_put_le_struct(UINT32 *msg, UINT16 attr_id, const void *data, UINT32 len) {
    VADRE_ENTER();
    if (msg == nullptr || data == nullptr || len == 0 || len % 4 != 0) return VADRE_ERR_PARAM;
    UINT32 *attr = Append(msg, len);
    if (attr == nullptr) return VADRE_ERR_PARAM;
    std::memcpy(attr + 1, data, len);
    attr[0] = len << kLengthShift | attr_id;
    Grow(msg, len);
    return 0;
}

INT32 vadre_tlv_attr_put_string(UINT32 *msg, UINT16 attr_id, const CHAR *string) {
    VADRE_ENTER();
    if (msg == nullptr || string == nullptr) return VADRE_ERR_PARAM;
    // The terminating NUL is sent and counted, as validation expects it to be the last value byte.
    const UINT32 len = static_cast<UINT32>(std::strlen(string)) + 1;
    UINT32 *attr = Append(msg, len);
    if (attr == nullptr) return VADRE_ERR_PARAM;
    // Must come before the copy, which fills part of this same dword: with 6 bytes, attr[2] is
    // cleared, then gets 2 string bytes and keeps 2 zero ones.
    attr[Dwords(len)] = 0;  // the padding of the last dword
    std::memcpy(attr + 1, string, len);
    attr[0] = len << kLengthShift | attr_id;
    Grow(msg, len);
    return 0;
}

// ---- Reading ------------------------------------------------------------------------------------------------

INT32 vadre_tlv_attr_get_value(const UINT32 *attr, void *value, UINT32 len) {
    VADRE_ENTER();
    // The stored length must equal the width asked for, as `value` is written at exactly that
    // width. No sign extension takes place, so a signed value needs a destination of its own
    // width.
    if (attr == nullptr || value == nullptr || Length(attr[0]) != len) return VADRE_ERR_PARAM;
    switch (len) {
        case 2: *static_cast<UINT16 *>(value) = static_cast<UINT16>(attr[1]); break;
        case 4: *static_cast<UINT32 *>(value) = attr[1]; break;
        case 8: *static_cast<UINT64 *>(value) = attr[1] | static_cast<UINT64>(attr[2]) << 32; break;
        default: *static_cast<UINT8 *>(value) = static_cast<UINT8>(attr[1]); break;
    }
    return 0;
}

// Undoes the packing of vadre_tlv_attr_put_mac_vlan. It reads two value dwords without looking at
// the length, so the attribute must have passed validation as VADRE_TLV_MAC_ADDR first.
INT32 vadre_tlv_attr_get_mac_vlan(const UINT32 *attr, UINT8 *mac, UINT16 *vlan) {
    VADRE_ENTER();
    if (attr == nullptr || mac == nullptr || vlan == nullptr) return VADRE_ERR_PARAM;
    for (int i = 0; i < 4; ++i) mac[i] = static_cast<UINT8>(attr[1] >> (8 * i));
    mac[4] = static_cast<UINT8>(attr[2]);
    mac[5] = static_cast<UINT8>(attr[2] >> 8);
    *vlan = static_cast<UINT16>(attr[2] >> 16);
    return 0;
}

INT32 vadre_tlv_attr_get_le_struct(const UINT32 *attr, void *data, UINT32 len) {
    VADRE_ENTER();
    if (attr == nullptr || data == nullptr || Length(attr[0]) != len) return VADRE_ERR_PARAM;
    std::memcpy(data, attr + 1, len / 4 * 4);
    return 0;
}

// ---- Validation and parsing ---------------------------------------------------------------------------------

INT32 vadre_tlv_attr_validate(const UINT32 *attr, const vadre_tlv_attr *table) {
    VADRE_ENTER();
    // A header with the message flag is a message, not an attribute, and is refused.
    if (attr == nullptr || table == nullptr || (attr[0] & kMessageFlag) != 0) return VADRE_ERR_PARAM;
    const UINT32 id = Id(attr[0]);
    while (table->id != VADRE_TLV_TABLE_END && table->id < id) ++table;
    // The terminator can't equal a 16-bit id, so an unknown id ends up here. The status is
    // positive, which lets the parser tell "unknown, skip it" from a malformed attribute.
    if (table->id != id) return VADRE_NOT_IMPLEMENTED;
    const UINT32 len = Length(attr[0]);
    const auto *bytes = reinterpret_cast<const UINT8 *>(attr + 1);
    switch (table->type) {
        case VADRE_TLV_NULL_STRING:
            // For strings the table gives the greatest length, NUL included. The length is tested
            // against 0 first, since the last byte is found at `len - 1`.
            return len >= 1 && len <= table->len && bytes[len - 1] == 0 ? 0 : VADRE_ERR_PARAM;
        case VADRE_TLV_MAC_ADDR: return len == 6 ? 0 : VADRE_ERR_PARAM;
        case VADRE_TLV_BOOL: return len == 0 ? 0 : VADRE_ERR_PARAM;
        case VADRE_TLV_UNSIGNED:
        case VADRE_TLV_SIGNED: return len == table->len ? 0 : VADRE_ERR_PARAM;
        case VADRE_TLV_LE_STRUCT: return len % 4 == 0 && len == table->len ? 0 : VADRE_ERR_PARAM;
        // Only the outer shape is checked. The content is validated when a handler parses the
        // nested attribute with a table of its own.
        case VADRE_TLV_NESTED: return len % 4 == 0 ? 0 : VADRE_ERR_PARAM;
        default: return VADRE_ERR_PARAM;
    }
}

// Sorts the attributes behind the header `attr` into `results` by id. The header may be that of a
// message or of a nested attribute, as both give the total length of what follows. The results
// point into the caller's buffer, so they are valid only as long as it is.
INT32 vadre_tlv_attr_parse(UINT32 *attr, UINT32 **results, const vadre_tlv_attr *table) {
    VADRE_ENTER();
    if (attr == nullptr || results == nullptr) return VADRE_ERR_PARAM;
    // Clearing comes before the length is looked at, so an empty message yields all NULL slots and
    // a failed parse leaves no stray pointers.
    for (UINT32 i = 0; i < VADRE_TLV_RESULTS_MAX; ++i) results[i] = nullptr;
    const UINT32 end = 4 + Length(attr[0]);
    if (end == 4) return 0;
    if (table == nullptr) {
        results[0] = attr;
        return 0;
    }
    UINT32 offset = 4;
    while (offset < end) {
        // An attribute is looked at only once it lies wholly inside the enclosing length.
        if (end - offset < 4) return VADRE_ERR_PARAM;
        UINT32 *current = attr + offset / 4;
        // An id without a slot ends the parse. Attributes found before it stay in `results`, and
        // vadre_tlv_msg_parse still calls the handler with them.
        if (Id(current[0]) >= VADRE_TLV_RESULTS_MAX) return VADRE_NOT_IMPLEMENTED;
        const UINT32 size = AttrSize(Length(current[0]));
        if (size > end - offset) return VADRE_ERR_PARAM;
        const INT32 err = vadre_tlv_attr_validate(current, table);
        if (err == 0) {
            // If an id occurs twice, the later attribute replaces the earlier one.
            results[Id(current[0])] = current;
        } else if (err != VADRE_NOT_IMPLEMENTED) {
            return err;
        }
        // Sizes are multiples of 4, so `offset / 4` stays exact: an attribute with 6 value bytes
        // at offset 4 is followed by the next one at offset 16.
        offset += size;
    }
    return offset == end ? 0 : VADRE_ERR_PARAM;
}

// Finds the row for the message id, parses the message with that row's attribute table and returns
// what the row's handler returns. The handler is called before this returns, with results that
// point into `msg`.
INT32 vadre_tlv_msg_parse(vadre_hw *hw, UINT32 *msg, vadre_mbx_info *mbx, const vadre_msg_data *table) {
    VADRE_ENTER();
    if (msg == nullptr || table == nullptr || (msg[0] & kMessageFlag) == 0) return VADRE_ERR_PARAM;
    const UINT32 id = Id(msg[0]);
    while (table->id != VADRE_TLV_TABLE_END && table->id < id) ++table;
    if (table->id != id) {
        while (table->id != VADRE_TLV_TABLE_END) ++table;
    }
    UINT32 *results[VADRE_TLV_RESULTS_MAX];
    const INT32 err = vadre_tlv_attr_parse(msg, results, table->attr);
    // VADRE_NOT_IMPLEMENTED is positive and passes this test, so a message with an unknown
    // attribute id still reaches its handler.
    if (err < 0) return err;
    return table->func(hw, results, mbx);
}

INT32 vadre_tlv_msg_error(vadre_hw *, UINT32 **results, vadre_mbx_info *) {
    // Through the terminator row slot 0 holds the message header, which gives the id to print. An
    // empty message leaves the slot NULL and is printed as 0.
    const UINT32 id = results != nullptr && results[0] != nullptr ? Id(results[0][0]) : 0;
    VekMaskedDebugPrint(0x10000, "%s: Unknown message ID %u\n", __func__, id);
    return VADRE_NOT_IMPLEMENTED;
}

// ---- The test message ---------------------------------------------------------------------------------------

void vadre_tlv_msg_test_generate_data(UINT32 *msg, UINT32 attr_flags) {
    VADRE_ENTER();
    if ((attr_flags & (1u << 1)) != 0) (void)vadre_tlv_attr_put_string(msg, 1, kTestStr);
    if ((attr_flags & (1u << 2)) != 0) (void)vadre_tlv_attr_put_mac_vlan(msg, 2, kTestMac, kTestVlan);
    // The attributes must not depend on their order here, since the reading side finds them by id.
    for (const TestNumber &number : kTestNumbers) {
        if ((attr_flags & (1u << number.id)) != 0) {
            (void)vadre_tlv_attr_put_value(msg, number.id, number.value, number.len);
        }
    }
    if ((attr_flags & (1u << 11)) != 0) (void)vadre_tlv_attr_put_le_struct(msg, 11, kTestLe, sizeof kTestLe);
}

// The test message with every attribute and every nested one fits the builders' buffers.
static_assert(2 + 2 * (AttrSize(sizeof kTestStr) + AttrSize(6) + 2 * AttrSize(1) + 2 * AttrSize(2) +
                       2 * AttrSize(4) + 2 * AttrSize(8) + AttrSize(8)) / 4 <= VADRE_TLV_TEST_MSG_DWORDS,
              "test message buffer");

// Bits 1 to 11 of `attr_flags` choose the outer attributes, and bits 13 to 23 the same ones inside
// a nested attribute. With all of them set the message takes 56 dwords: 2 headers and twice 27
// dwords of attributes.
INT32 vadre_tlv_msg_test_create(UINT32 *msg, UINT32 attr_flags) {
    VADRE_ENTER();
    const INT32 err = vadre_tlv_msg_init(msg, VADRE_VF_MSG_ID_TEST);
    if (err != 0) return err;
    vadre_tlv_msg_test_generate_data(msg, attr_flags);
    if (attr_flags >= 0x1000) {
        // The nested attribute is built in place behind the outer ones and is not yet part of the
        // message.
        UINT32 *nested = msg + 1 + Dwords(Length(msg[0]));
        // This is a header of length 0, so the put functions can treat the nested attribute as a
        // message and grow its length.
        nested[0] = VADRE_TEST_MSG_NESTED;
        vadre_tlv_msg_test_generate_data(nested, attr_flags >> 12);
        const UINT32 length = Length(nested[0]);
        // A nested attribute that stayed empty is left out: flags of 0x1000 set only bit 0 of the
        // nested flags, which selects nothing.
        if (length != 0) {
            if (Length(msg[0]) + 4 + length > kMaxLength) return VADRE_ERR_PARAM;
            msg[0] += (4 + length) << kLengthShift;
        }
    }
    return 0;
}

// Serves both ends of the test. A message with a result attribute is the answer to an earlier test
// and is only recorded; any other is checked and answered. Answering results too would make the
// two sides reply to each other without end.
INT32 vadre_tlv_msg_test(vadre_hw *hw, UINT32 **results, vadre_mbx_info *mbx) {
    VADRE_ENTER();
    if (results[VADRE_TEST_MSG_RESULT] != nullptr) {
        INT32 result = 0;
        const INT32 err = vadre_tlv_attr_get_value(results[VADRE_TEST_MSG_RESULT], &result, 4);
        if (err == 0) mbx->test_result = result;
        return err;
    }
    INT32 err = VerifyTestAttributes(results);
    UINT32 *nested = results[VADRE_TEST_MSG_NESTED];
    // Each nested attribute lies inside the one before and is at least 4 bytes shorter, so the
    // descent ends.
    while (err == 0 && nested != nullptr) {
        UINT32 *inner[VADRE_TLV_RESULTS_MAX];
        err = vadre_tlv_attr_parse(nested, inner, vadre_tlv_msg_test_attr);
        if (err == VADRE_NOT_IMPLEMENTED) err = 0;
        if (err == 0) err = VerifyTestAttributes(inner);
        // Can be read even after a failed parse, since the parser has cleared the slots by then;
        // the loop then stops on `err`.
        nested = inner[VADRE_TEST_MSG_NESTED];
    }
    // Needs 3 dwords: message header, attribute header and the 4-byte status. A failed check is
    // reported to the sender in this reply, while the return value only tells whether queueing
    // worked.
    UINT32 reply[4] = {};
    (void)vadre_tlv_msg_init(reply, VADRE_VF_MSG_ID_TEST);
    (void)vadre_tlv_attr_put_value(reply, VADRE_TEST_MSG_RESULT, err, 4);
    return mbx->ops.enqueue_tx(hw, mbx, reply);
}
