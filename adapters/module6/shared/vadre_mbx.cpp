// Mailboxes of the switch-host-interface family: FIFOs in host memory, window positions, the CRC-16, the
// headers and the two protocols (PF/VF with a CRC, switch manager with a version).
#include <algorithm>
#include <array>

#include "vadre_api.h"
#include "vekdebug.h"

namespace {

// ---- CRC-16 (reflected, polynomial constant 0xAC9A) ---------------------------------------------------------
constexpr std::array<UINT16, 256> MakeCrcTable() {
    // An entry is the CRC of one byte, so vadre_crc_16b needs one lookup per byte instead of eight
    // shifts. Index 128 shifts down to 1 in seven steps; the eighth finds the low bit set and
    // leaves 0xAC9A.
    std::array<UINT16, 256> table{};
    for (UINT32 i = 0; i < 256; ++i) {
        UINT32 crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xAC9A : crc >> 1;
        table[i] = static_cast<UINT16>(crc);
    }
    return table;
}
constexpr std::array<UINT16, 256> vadre_crc_16b_table = MakeCrcTable();
static_assert(vadre_crc_16b_table[0] == 0 && vadre_crc_16b_table[128] == 0xAC9A, "entry 128 is the constant itself");

// ---- Header fields ------------------------------------------------------------------------------------------
constexpr UINT32 kTypeData = 0x8, kTypeConnect = 0xC, kTypeDisconnect = 0xD, kTypeError = 0xE;
// PF/VF layout: type in bits 0 to 3, tail in 4 to 7, head in 8 to 11, then four zero bits; the
// upper half is a size, an error code or a CRC, depending on the type. Thus 0x007F010C is a
// connect with tail 0, head 1 and size 127.
constexpr UINT32 Type(UINT32 h) { return h & 0xF; }
constexpr UINT16 HdrTail(UINT32 h) { return static_cast<UINT16>((h >> 4) & 0xF); }
constexpr UINT16 HdrHead(UINT32 h) { return static_cast<UINT16>((h >> 8) & 0xF); }
constexpr UINT16 HdrSize(UINT32 h) { return static_cast<UINT16>(h >> 16); }
// Switch-manager layout: tail in bits 0 to 11, version in 12 to 15, head in 16 to 27, error in 28
// to 31. Thus 0x00011001 has tail 1, version 1, head 1 and no error.
constexpr UINT16 SmTail(UINT32 h) { return static_cast<UINT16>(h & 0xFFF); }
constexpr UINT16 SmVersion(UINT32 h) { return static_cast<UINT16>((h >> 12) & 0xF); }
constexpr UINT16 SmHead(UINT32 h) { return static_cast<UINT16>((h >> 16) & 0xFFF); }
constexpr UINT32 SmError(UINT32 h) { return h >> 28; }
constexpr UINT16 kSmVersion = 1;

// ---- FIFOs --------------------------------------------------------------------------------------------------
void vadre_fifo_init(vadre_mbx_fifo *fifo, UINT32 *buffer, UINT16 size) {
    fifo->buffer = buffer;
    fifo->size = size;
    // Both indexes run freely over 16 bits and are masked when the buffer is addressed, so equal
    // means empty and a difference of size means full. This needs a size that is a power of two.
    // Head 0xFFFE and tail 2 give 4 dwords used.
    fifo->head = fifo->tail = 0;
}
UINT16 vadre_fifo_used(const vadre_mbx_fifo *fifo) { return static_cast<UINT16>(fifo->tail - fifo->head); }
UINT16 vadre_fifo_unused(const vadre_mbx_fifo *fifo) {
    return static_cast<UINT16>(fifo->size + fifo->head - fifo->tail);
}
bool vadre_fifo_empty(const vadre_mbx_fifo *fifo) { return fifo->head == fifo->tail; }
UINT16 vadre_fifo_head_offset(const vadre_mbx_fifo *fifo, UINT16 n) {
    return static_cast<UINT16>((fifo->head + n) & (fifo->size - 1));
}
UINT16 vadre_fifo_tail_offset(const vadre_mbx_fifo *fifo, UINT16 n) {
    return static_cast<UINT16>((fifo->tail + n) & (fifo->size - 1));
}
UINT16 vadre_fifo_head_len(const vadre_mbx_fifo *fifo) {
    if (vadre_fifo_empty(fifo)) return 0;
    const UINT32 header = fifo->buffer[vadre_fifo_head_offset(fifo, 0)];
    // The top 12 bits of a message's first dword hold its payload in bytes, rounded up here to
    // dwords plus one for the header. Five bytes give 1 + 8 / 4 = 3.
    return static_cast<UINT16>(1 + ((header >> 20) + 3) / 4);
}
UINT16 vadre_fifo_head_drop(vadre_mbx_fifo *fifo) {
    const UINT16 len = vadre_fifo_head_len(fifo);
    fifo->head = static_cast<UINT16>(fifo->head + len);
    return len;
}
void vadre_fifo_drop_all(vadre_mbx_fifo *fifo) { fifo->head = fifo->tail; }
void vadre_fifo_write_copy(vadre_mbx_fifo *fifo, UINT16 tail_offset, const UINT32 *msg, UINT16 len) {
    for (UINT16 i = 0; i < len; ++i) fifo->buffer[vadre_fifo_tail_offset(fifo, static_cast<UINT16>(tail_offset + i))] = msg[i];
}
// All or nothing: the message is copied first and becomes visible through the tail afterwards.
// VADRE_MBX_ERR_SIZE means it can never fit this FIFO, VADRE_MBX_ERR_NO_SPACE that it may fit once
// messages have left.
INT32 vadre_fifo_enqueue(vadre_mbx_fifo *fifo, const UINT32 *msg) {
    const UINT16 len = static_cast<UINT16>(1 + ((msg[0] >> 20) + 3) / 4);
    if (len > fifo->size) return VADRE_MBX_ERR_SIZE;
    if (len > vadre_fifo_unused(fifo)) return VADRE_MBX_ERR_NO_SPACE;
    vadre_fifo_write_copy(fifo, 0, msg, len);
    fifo->tail = static_cast<UINT16>(fifo->tail + len);
    return 0;
}
// The CRC of n dwords of a FIFO from `offset`, wrapping at the FIFO's end.
UINT16 vadre_fifo_crc(const vadre_mbx_fifo *fifo, UINT16 offset, UINT16 n, UINT16 seed) {
    UINT16 crc = seed;
    for (UINT16 i = 0; i < n; ++i) {
        crc = vadre_crc_16b(&fifo->buffer[(offset + i) & (fifo->size - 1)], crc, 2);
    }
    return crc;
}

// ---- Window positions ---------------------------------------------------------------------------------------
UINT16 Mask(const vadre_mbx_info *mbx) { return static_cast<UINT16>(2 * mbx->mbmem_len - 1); }
// Positions run from 1 to 2 * (mbmem_len - 1), twice round the data registers, so a full window
// differs from an empty one. Register 0 is the header. With mbmem_len 8, positions 1 to 14 map to
// registers 1 to 7 twice: 8 gives 1, 14 gives 7.
UINT16 WindowRegister(const vadre_mbx_info *mbx, UINT16 pos) {
    return static_cast<UINT16>((pos - 1) % (mbx->mbmem_len - 1) + 1);
}
// Length of the complete messages among the pushed dwords, which lie behind the FIFO tail and are
// not yet visible to readers. With 5 pushed and messages of 3 and 4 dwords it returns 3; an
// unfinished first message gives 0.
UINT16 vadre_mbx_pushed_tail_len(const vadre_mbx_info *mbx) {
    UINT16 len = 0;
    const vadre_mbx_fifo *rx = &mbx->rx;
    while (true) {
        const UINT32 header = rx->buffer[vadre_fifo_tail_offset(rx, len)];
        const UINT16 msg = static_cast<UINT16>(1 + ((header >> 20) + 3) / 4);
        if (len + msg > mbx->pushed) return len;
        len = static_cast<UINT16>(len + msg);
        if (len == mbx->pushed) return len;
    }
}

// ---- Register access of a mailbox ---------------------------------------------------------------------------
UINT32 ReadWindow(vadre_hw *, const vadre_mbx_info *mbx) { return mbx->mbmem_reg ^ mbx->mbmem_len; }

INT32 vadre_mbx_read(vadre_hw *hw, vadre_mbx_info *mbx) {
    // A non-zero header marks a process call under way, until vadre_mbx_write clears it. A nested
    // call, such as vadre_mbx_enqueue_tx makes, stops here and leaves that header alone.
    if (mbx->mbx_hdr != 0) return VADRE_MBX_ERR_BUSY;
    if ((vadre_read_reg(hw, mbx->mbx_reg) & 0x8) != 0) mbx->mbx_lock = 0x4;
    vadre_write_reg(hw, mbx->mbx_reg, 0x18);
    mbx->mbx_hdr = vadre_read_reg(hw, ReadWindow(hw, mbx));
    return 0;
}

void vadre_mbx_write(vadre_hw *hw, vadre_mbx_info *mbx) {
    if (hw->fpga && mbx->mbmem_reg == VADRE_SM_MBMEM_WRITE && mbx->mbx_hdr != 0) {
        const UINT32 read_window = ReadWindow(hw, mbx);
        const UINT32 version = SmVersion(mbx->mbx_hdr);
        const UINT32 low = version == 0 ? 1 : vadre_read_reg(hw, read_window) & 0xFFF;
        // Here the driver fills in the window it reads from itself: its own tail goes into the
        // head field, so what was sent counts as read. Header 0x00051003 puts 3 in the head field
        // and keeps version 1.
        vadre_write_reg(hw, read_window, (mbx->mbx_hdr & 0xF000) | static_cast<UINT32>(SmTail(mbx->mbx_hdr)) << 16 | low);
        if ((mbx->mbx_lock & 0x2) != 0) vadre_write_reg(hw, mbx->mbx_reg, 0x100);
    }
    // The data dwords are already in the window, the header follows, and the control bits go last.
    // Zero in either means nothing to write. Clearing the header afterwards lets the next
    // vadre_mbx_read proceed.
    if (mbx->mbx_hdr != 0) vadre_write_reg(hw, mbx->mbmem_reg, mbx->mbx_hdr);
    if (mbx->mbx_lock != 0) vadre_write_reg(hw, mbx->mbx_reg, mbx->mbx_lock);
    mbx->mbx_hdr = 0;
    mbx->mbx_lock = 0;
}

void vadre_mbx_write_copy(vadre_hw *hw, vadre_mbx_info *mbx) {
    // Starts at the oldest unread dword and so rewrites those already in flight as well. Tail 5
    // with tail_len 3 covers positions 2, 3 and 4.
    UINT16 pos = vadre_mbx_tail_sub(mbx, mbx->tail, mbx->tail_len);
    for (UINT16 i = 0; i < mbx->tail_len; ++i) {
        const UINT32 value = mbx->tx.buffer[vadre_fifo_head_offset(&mbx->tx, static_cast<UINT16>(mbx->pulled + i))];
        vadre_write_reg(hw, mbx->mbmem_reg + WindowRegister(mbx, pos), value);
        mbx->tx_mbmem_pulled++;
        pos = vadre_mbx_tail_add(mbx, pos, 1);
    }
}

void vadre_mbx_read_copy(vadre_hw *hw, vadre_mbx_info *mbx, UINT16 from, UINT16 n) {
    UINT16 pos = from;
    for (UINT16 i = 0; i < n; ++i) {
        const UINT32 value = vadre_read_reg(hw, ReadWindow(hw, mbx) + WindowRegister(mbx, pos));
        // Stored behind the dwords already pushed; neither rx.tail nor pushed moves here, so
        // vadre_mbx_push_tail can still reject the data.
        mbx->rx.buffer[vadre_fifo_tail_offset(&mbx->rx, static_cast<UINT16>(mbx->pushed + i))] = value;
        mbx->rx_mbmem_pushed++;
        pos = vadre_mbx_tail_add(mbx, pos, 1);
    }
}

// ---- Transmit side ------------------------------------------------------------------------------------------
void vadre_mbx_pull_head(vadre_hw *hw, vadre_mbx_info *mbx, UINT16 head) {
    // head is the position up to which the peer has read. With 5 dwords in flight and 2 of them
    // unread, pulled grows by 3; if 17 dwords then remain, 7 fill an 8-register window and the
    // tail moves by 7 - 2 = 5.
    const UINT16 unread = std::min(vadre_mbx_index_len(mbx, head, mbx->tail), mbx->tail_len);
    mbx->pulled = static_cast<UINT16>(mbx->pulled + mbx->tail_len - unread);
    const UINT16 waiting = static_cast<UINT16>(vadre_fifo_used(&mbx->tx) - mbx->pulled);
    const UINT16 send = std::min<UINT16>(static_cast<UINT16>(mbx->mbmem_len - 1), waiting);
    mbx->tail = vadre_mbx_tail_add(mbx, mbx->tail, static_cast<UINT16>(send - unread));
    mbx->tail_len = send;
    // Messages leave the FIFO once the peer has read them whole. pulled drops by the same length,
    // so FIFO head plus pulled keeps naming the first unread dword.
    for (UINT16 len = vadre_fifo_head_len(&mbx->tx); len != 0 && len <= mbx->pulled;
         len = vadre_fifo_head_len(&mbx->tx)) {
        mbx->pulled = static_cast<UINT16>(mbx->pulled - len);
        vadre_fifo_head_drop(&mbx->tx);
        mbx->tx_messages++;
        mbx->tx_dwords += len;
    }
    vadre_mbx_write_copy(hw, mbx);
}

void vadre_mbx_update_max_size(vadre_mbx_info *mbx, UINT16 size) {
    mbx->max_size = size;
    // Stops at the first message that fits the peer's limit; an empty FIFO ends the loop through
    // length 0.
    for (UINT16 len = vadre_fifo_head_len(&mbx->tx); len > size; len = vadre_fifo_head_len(&mbx->tx)) {
        vadre_fifo_head_drop(&mbx->tx);
        mbx->tx_dropped++;
    }
}

// ---- Receive side -------------------------------------------------------------------------------------------
INT32 vadre_mbx_validate_msg_size(const vadre_mbx_info *mbx, UINT16 n) {
    // Walks the message headers through the earlier partial dwords and the n new ones. The last
    // message, if unfinished, must respect max_size, or the FIFO could fill with a message that
    // never completes.
    const vadre_mbx_fifo *rx = &mbx->rx;
    const UINT16 total = static_cast<UINT16>(mbx->pushed + n);
    UINT16 at = 0;
    while (at < total) {
        const UINT32 header = rx->buffer[vadre_fifo_tail_offset(rx, at)];
        const UINT16 len = static_cast<UINT16>(1 + ((header >> 20) + 3) / 4);
        if (at + len > total) return len <= mbx->max_size ? 0 : VADRE_MBX_ERR_SIZE;
        at = static_cast<UINT16>(at + len);
    }
    return 0;
}

INT32 vadre_mbx_push_tail(vadre_hw *hw, vadre_mbx_info *mbx, UINT16 tail) {
    const UINT16 room = static_cast<UINT16>(vadre_fifo_unused(&mbx->rx) - mbx->pushed);
    // Dwords without room stay in the window: the head stops before them, so the header sent back
    // does not acknowledge them.
    const UINT16 n = std::min(vadre_mbx_index_len(mbx, mbx->head, tail), room);
    const UINT16 from = mbx->head;
    mbx->head = vadre_mbx_head_add(mbx, n);
    mbx->head_len = n;
    if (n == 0) return 0;
    vadre_mbx_read_copy(hw, mbx, from, n);
    if (vadre_mbx_validate_msg_size(mbx, n) != 0) return VADRE_MBX_ERR_SIZE;
    mbx->pushed = static_cast<UINT16>(mbx->pushed + n);
    for (UINT16 len = vadre_mbx_pushed_tail_len(mbx); len != 0; len = vadre_mbx_pushed_tail_len(mbx)) {
        const UINT32 header = mbx->rx.buffer[vadre_fifo_tail_offset(&mbx->rx, 0)];
        const UINT16 msg = static_cast<UINT16>(1 + ((header >> 20) + 3) / 4);
        mbx->rx.tail = static_cast<UINT16>(mbx->rx.tail + msg);
        mbx->pushed = static_cast<UINT16>(mbx->pushed - msg);
        mbx->rx_messages++;
        mbx->rx_dwords += msg;
    }
    return 0;
}

INT32 vadre_mbx_dequeue_rx(vadre_hw *hw, vadre_mbx_info *mbx) {
    INT32 handled = 0;
    vadre_mbx_fifo *rx = &mbx->rx;
    while (!vadre_fifo_empty(rx)) {
        const INT32 err = vadre_tlv_msg_parse(hw, &rx->buffer[vadre_fifo_head_offset(rx, 0)], mbx, mbx->msg_data);
        // A message that fails to parse is counted and dropped like the rest, so it cannot block
        // the queue.
        if (err < 0) mbx->rx_parse_err++;
        vadre_fifo_head_drop(rx);
        ++handled;
    }
    // The parser gets a pointer into the buffer, so a message must not wrap. Moving the unfinished
    // dwords to the start after each run keeps the next message in one piece.
    for (UINT16 i = 0; i < mbx->pushed; ++i) rx->buffer[i] = rx->buffer[vadre_fifo_tail_offset(rx, i)];
    rx->tail = static_cast<UINT16>(rx->tail - rx->head);
    rx->head = 0;
    return handled;
}

// ---- PF/VF headers ------------------------------------------------------------------------------------------
UINT32 WithCrc(UINT32 header, UINT16 seed) {
    const UINT32 low = header & 0xFFFF;
    return low | static_cast<UINT32>(vadre_crc_16b(&low, seed, 1)) << 16;
}
void vadre_mbx_create_connect_hdr(vadre_mbx_info *mbx) {
    mbx->mbx_lock |= 0x2;
    // The announced size has the form 2^k - 1 that vadre_mbx_validate_msg_hdr demands; a receive
    // FIFO of 128 dwords gives 127. The tail field stays 0 for the same check.
    mbx->mbx_hdr = kTypeConnect | static_cast<UINT32>(mbx->head & 0xF) << 8 | static_cast<UINT32>(mbx->rx.size - 1) << 16;
}
// The CRC runs from local over the dwords in flight and into the header. local itself covers just
// the dwords the peer has read, so it must not be moved on here.
void vadre_mbx_create_data_hdr(vadre_mbx_info *mbx) {
    const UINT32 header = kTypeData | static_cast<UINT32>(mbx->tail & 0xF) << 4 | static_cast<UINT32>(mbx->head & 0xF) << 8;
    const UINT16 crc =
        vadre_fifo_crc(&mbx->tx, vadre_fifo_head_offset(&mbx->tx, mbx->pulled), mbx->tail_len, mbx->local);
    if (mbx->tail_len != 0) mbx->mbx_lock |= 0x2;
    mbx->mbx_hdr = WithCrc(header, crc);
}
void vadre_mbx_create_disconnect_hdr(vadre_mbx_info *mbx) {
    const UINT32 header = kTypeDisconnect | static_cast<UINT32>(mbx->tail & 0xF) << 4 | static_cast<UINT32>(mbx->head & 0xF) << 8;
    mbx->mbx_lock |= 0x4;
    mbx->mbx_hdr = WithCrc(header, mbx->local);
}
// Head and tail are swapped so that the header looks as if the peer had sent it.
UINT32 vadre_mbx_create_fake_disconnect_hdr(const vadre_mbx_info *mbx) {
    const UINT32 header = kTypeDisconnect | static_cast<UINT32>(mbx->head & 0xF) << 4 | static_cast<UINT32>(mbx->tail & 0xF) << 8;
    return WithCrc(header, mbx->local);
}
void vadre_mbx_create_error_msg(vadre_mbx_info *mbx, INT32 err) {
    switch (err) {
        case VADRE_MBX_ERR_TAIL:
        case VADRE_MBX_ERR_HEAD:
        case VADRE_MBX_ERR_TYPE:
        case VADRE_MBX_ERR_SIZE:
        case VADRE_MBX_ERR_RSVD0:
        case VADRE_MBX_ERR_CRC:
            mbx->mbx_lock |= 0x2;
            mbx->mbx_hdr = kTypeError | static_cast<UINT32>(mbx->head & 0xF) << 8 |
                           static_cast<UINT32>(static_cast<UINT16>(err)) << 16;
            break;
        default: mbx->mbx_hdr = 0; break;  // nothing to send
    }
}

// ---- PF/VF protocol -----------------------------------------------------------------------------------------
void vadre_mbx_reset_work(vadre_mbx_info *mbx) {
    mbx->max_size = static_cast<UINT16>(mbx->rx.size - 1);
    const UINT16 unread = std::min(vadre_mbx_index_len(mbx, HdrHead(mbx->mbx_hdr), mbx->tail), mbx->tail_len);
    // What the peer has read since is added before the drop. With pulled 4 and messages of 3 and 5
    // dwords both go, since the second was begun; messages behind them stay queued for the next
    // connection.
    mbx->pulled = static_cast<UINT16>(mbx->pulled + mbx->tail_len - unread);
    // Every message that was partly or wholly sent is dropped.
    while (mbx->pulled != 0 && !vadre_fifo_empty(&mbx->tx)) {
        const UINT16 len = vadre_fifo_head_drop(&mbx->tx);
        mbx->pulled = static_cast<UINT16>(mbx->pulled - std::min(len, mbx->pulled));
        mbx->tx_dropped++;
    }
    mbx->pushed = mbx->pulled = mbx->tail_len = mbx->head_len = 0;
    vadre_fifo_drop_all(&mbx->rx);
    mbx->rx.head = mbx->rx.tail = 0;
}

// Restarts both CRC chains from 0xFFFF together with the data they cover. An open mailbox goes
// back to connecting; one in another state ends closed.
void vadre_mbx_connect_reset(vadre_mbx_info *mbx) {
    vadre_mbx_reset_work(mbx);
    mbx->local = mbx->remote = 0xFFFF;
    mbx->state = mbx->state == VADRE_STATE_OPEN ? VADRE_STATE_CONNECT : VADRE_STATE_CLOSED;
}

// Moves local over the dwords the peer has newly read: 5 in flight with 2 unread takes in the
// first 3. It must run before vadre_mbx_pull_head, which changes pulled and tail_len.
void vadre_mbx_update_local_crc(vadre_mbx_info *mbx, UINT16 head) {
    const UINT16 unread = std::min(vadre_mbx_index_len(mbx, head, mbx->tail), mbx->tail_len);
    mbx->local = vadre_fifo_crc(&mbx->tx, vadre_fifo_head_offset(&mbx->tx, mbx->pulled),
                                static_cast<UINT16>(mbx->tail_len - unread), mbx->local);
}

INT32 vadre_mbx_verify_remote_crc(vadre_mbx_info *mbx) {
    if (mbx->head_len != 0) {
        // The dwords just received end where the receive FIFO's complete and partial messages end.
        const UINT16 end = static_cast<UINT16>(mbx->rx.tail + mbx->pushed);
        mbx->remote = vadre_fifo_crc(&mbx->rx, static_cast<UINT16>((end - mbx->head_len) & (mbx->rx.size - 1)),
                                     mbx->head_len, mbx->remote);
    }
    // A header run through the CRC together with its own CRC field gives 0 when they agree. remote
    // must take in the received dwords first, because the sender chained them before the header.
    return vadre_crc_16b(&mbx->mbx_hdr, mbx->remote, 1) == 0 ? 0 : VADRE_MBX_ERR_CRC;
}

INT32 vadre_mbx_validate_msg_hdr(const vadre_mbx_info *mbx) {
    const UINT32 h = mbx->mbx_hdr;
    if ((h & 0xF000) != 0) return VADRE_MBX_ERR_RSVD0;
    const UINT16 head = HdrHead(h), tail = HdrTail(h);
    auto data_checks = [&]() {
        if (head == 0 || head == 15) return VADRE_MBX_ERR_HEAD;
        // The peer cannot have read more than is in flight. With tail 6 and tail_len 3 it may
        // answer 3 to 6; 2 gives a length of 4 and is refused.
        if (vadre_mbx_index_len(mbx, head, mbx->tail) > mbx->tail_len) return VADRE_MBX_ERR_HEAD;
        if (tail == 0 || tail == 15) return VADRE_MBX_ERR_TAIL;
        if (vadre_mbx_index_len(mbx, mbx->head, tail) >= mbx->mbmem_len) return VADRE_MBX_ERR_TAIL;
        return 0;
    };
    switch (Type(h)) {
        case kTypeConnect: {
            const UINT32 size = HdrSize(h);
            // Sizes must be at least 7 and one less than a power of two: 127 & 128 is 0, while 100
            // & 101 is not.
            if (size <= 6 || ((size + 1) & size) != 0) return VADRE_MBX_ERR_SIZE;
            if (head == 0 || head == 15) return VADRE_MBX_ERR_HEAD;
            if (tail != 0) return VADRE_MBX_ERR_TAIL;
            return 0;
        }
        case kTypeError:
            if (head == 0 || head == 15) return VADRE_MBX_ERR_HEAD;
            if (tail != 0) return VADRE_MBX_ERR_TAIL;
            return 0;
        case kTypeDisconnect:
            // A disconnect brings no data, so the peer's tail must be the position already
            // reached.
            if (tail != mbx->head) return VADRE_MBX_ERR_TAIL;
            return data_checks();
        case kTypeData: return data_checks();
        default: return VADRE_MBX_ERR_TYPE;
    }
}

INT32 vadre_mbx_create_reply(vadre_hw *hw, vadre_mbx_info *mbx, UINT16 head) {
    switch (mbx->state) {
        case VADRE_STATE_CONNECT: vadre_mbx_create_connect_hdr(mbx); break;
        case VADRE_STATE_CLOSED: vadre_mbx_create_disconnect_hdr(mbx); break;
        case VADRE_STATE_OPEN:
        case VADRE_STATE_DISCONNECT:
            vadre_mbx_update_local_crc(mbx, head);
            vadre_mbx_pull_head(hw, mbx, head);
            // An open mailbox answers with a data header even when it has nothing to send, since
            // the head in it is the acknowledgement. A disconnecting one sends its data first and
            // announces the disconnect once tail_len is 0.
            if (mbx->tail_len != 0 || mbx->state == VADRE_STATE_OPEN) {
                vadre_mbx_create_data_hdr(mbx);
            } else {
                vadre_mbx_create_disconnect_hdr(mbx);
            }
            break;
    }
    return 0;
}

INT32 vadre_mbx_process_data(vadre_hw *hw, vadre_mbx_info *mbx) {
    const UINT32 h = mbx->mbx_hdr;
    // Data from the peer means it has accepted the connection; the tail starts at the position the
    // peer expects next.
    if (mbx->state == VADRE_STATE_CONNECT) {
        mbx->tail = HdrHead(h);
        mbx->state = VADRE_STATE_OPEN;
    }
    INT32 err = vadre_mbx_push_tail(hw, mbx, HdrTail(h));
    if (err != 0) return err;
    // Messages are parsed after this check. A failure returns without a reply and leaves
    // vadre_mbx_process to send the error header.
    err = vadre_mbx_verify_remote_crc(mbx);
    if (err != 0) return err;
    vadre_mbx_dequeue_rx(hw, mbx);
    return vadre_mbx_create_reply(hw, mbx, HdrHead(h));
}

INT32 vadre_mbx_process_connect(vadre_hw *hw, vadre_mbx_info *mbx) {
    const UINT32 h = mbx->mbx_hdr;
    const UINT16 size = HdrSize(h);
    switch (mbx->state) {
        case VADRE_STATE_CONNECT:
            // While the peer's size exceeds this FIFO the state stays at connecting, and the reply
            // repeats this side's own size.
            if (size > mbx->rx.size) {
                mbx->max_size = static_cast<UINT16>(mbx->rx.size - 1);
            } else {
                mbx->state = VADRE_STATE_OPEN;
                vadre_mbx_update_max_size(mbx, size);
            }
            break;
        case VADRE_STATE_OPEN:
        case VADRE_STATE_DISCONNECT: vadre_mbx_connect_reset(mbx); break;
        default: break;
    }
    // Set after the reset, which measures the unread dwords against the old tail.
    mbx->tail = HdrHead(h);
    return vadre_mbx_create_reply(hw, mbx, HdrHead(h));
}

INT32 vadre_mbx_process_disconnect(vadre_hw *hw, vadre_mbx_info *mbx) {
    const UINT32 h = mbx->mbx_hdr;
    if (mbx->pushed != 0) return VADRE_MBX_ERR_TAIL;
    mbx->head_len = 0;
    const INT32 err = vadre_mbx_verify_remote_crc(mbx);
    if (err != 0) return err;
    // With messages still queued the state is kept and the reply goes on sending them. Once the
    // FIFO is empty, the reset closes a disconnecting mailbox and sends an open one back to
    // connecting.
    if ((mbx->state == VADRE_STATE_OPEN || mbx->state == VADRE_STATE_DISCONNECT) && vadre_fifo_empty(&mbx->tx)) {
        if (mbx->tail != HdrHead(h)) return VADRE_MBX_ERR_HEAD;
        vadre_mbx_connect_reset(mbx);
    }
    return vadre_mbx_create_reply(hw, mbx, HdrHead(h));
}

INT32 vadre_mbx_process_error(vadre_hw *hw, vadre_mbx_info *mbx) {
    const UINT32 h = mbx->mbx_hdr;
    if (mbx->state == VADRE_STATE_OPEN || mbx->state == VADRE_STATE_DISCONNECT) {
        vadre_mbx_reset_work(mbx);
        mbx->local = mbx->remote = 0xFFFF;
        mbx->tail = HdrHead(h);
        // A disconnecting mailbox answers with a connect header but keeps its state, so
        // DisconnectWait goes on waiting.
        if (mbx->state == VADRE_STATE_DISCONNECT) {
            vadre_mbx_create_connect_hdr(mbx);
            return 0;
        }
        mbx->state = VADRE_STATE_CONNECT;
    }
    return vadre_mbx_create_reply(hw, mbx, mbx->tail);
}

// One exchange: read the peer's header, check it, let the handler for its type build a reply in
// mbx_hdr, write it. A negative result becomes an error header instead, and the write takes place
// either way. A closed mailbox touches no register.
INT32 vadre_mbx_process(vadre_hw *hw, vadre_mbx_info *mbx) {
    if (mbx->state == VADRE_STATE_CLOSED) return 0;
    INT32 err = vadre_mbx_read(hw, mbx);
    if (err != 0) return err;
    err = vadre_mbx_validate_msg_hdr(mbx);
    if (err == 0) {
        switch (Type(mbx->mbx_hdr)) {
            case kTypeData: err = vadre_mbx_process_data(hw, mbx); break;
            case kTypeConnect: err = vadre_mbx_process_connect(hw, mbx); break;
            case kTypeDisconnect: err = vadre_mbx_process_disconnect(hw, mbx); break;
            case kTypeError: err = vadre_mbx_process_error(hw, mbx); break;
            default: break;
        }
    }
    if (err < 0) vadre_mbx_create_error_msg(mbx, err);
    vadre_mbx_write(hw, mbx);
    return err;
}

// Returns before the link is up; later process calls complete the handshake.
INT32 vadre_mbx_connect(vadre_hw *hw, vadre_mbx_info *mbx) {
    if (mbx->rx.buffer == nullptr) return VADRE_MBX_ERR_NO_SPACE;
    if (mbx->state != VADRE_STATE_CLOSED) return VADRE_MBX_ERR_BUSY;
    mbx->timeout = 2000;
    mbx->state = VADRE_STATE_CONNECT;
    vadre_mbx_reset_work(mbx);
    // Until the peer writes, the read window holds this made-up disconnect. It passes the header
    // and CRC checks, and the connecting state answers it with another connect header.
    vadre_write_reg(hw, ReadWindow(hw, mbx), vadre_mbx_create_fake_disconnect_hdr(mbx));
    mbx->mbx_lock = 0x38;
    vadre_mbx_create_connect_hdr(mbx);
    vadre_mbx_write(hw, mbx);
    return 0;
}

// Runs `process` every 19 µs while the budget lasts and the mailbox is not closed.
void DisconnectWait(vadre_hw *hw, vadre_mbx_info *mbx) {
    // 500 in steps of 19 allows at most 27 rounds. A timeout of 0, as a failed send leaves it,
    // skips the wait.
    INT32 budget = mbx->timeout != 0 ? 500 : 0;
    vadre_write_reg(hw, mbx->mbx_reg, 0x42);
    while (budget > 0 && mbx->state != VADRE_STATE_CLOSED) {
        vadre_usec_delay(19);
        mbx->ops.process(hw, mbx);
        budget -= 19;
    }
}

void vadre_mbx_disconnect(vadre_hw *hw, vadre_mbx_info *mbx) {
    mbx->state = VADRE_STATE_DISCONNECT;
    DisconnectWait(hw, mbx);
    // Ends in the closed state whether or not the peer answered in time.
    vadre_mbx_connect_reset(mbx);
    vadre_fifo_drop_all(&mbx->tx);
    vadre_write_reg(hw, mbx->mbmem_reg, 0);
}

// ---- Switch-manager protocol --------------------------------------------------------------------------------
void vadre_sm_mbx_create_data_hdr(vadre_mbx_info *mbx) {
    if (mbx->tail_len != 0) mbx->mbx_lock |= 0x2;
    // remote is the version to report here, not a CRC seed as in the PF/VF protocol.
    mbx->mbx_hdr = (mbx->tail & 0xFFFu) | static_cast<UINT32>(mbx->remote & 0xF) << 12 |
                   static_cast<UINT32>(mbx->head & 0xFFF) << 16;
}
void vadre_sm_mbx_create_connect_hdr(vadre_mbx_info *mbx, UINT32 err) {
    if (mbx->local != 0) mbx->mbx_lock |= 0x2;
    mbx->mbx_hdr = (mbx->tail & 0xFFFu) | static_cast<UINT32>(mbx->remote & 0xF) << 12 |
                   static_cast<UINT32>(mbx->head & 0xFFF) << 16 | err << 28;
}

// local is the version this side speaks and remote the one settled on, 0 until the peer has
// answered.
void vadre_sm_mbx_connect_reset(vadre_mbx_info *mbx) {
    vadre_mbx_reset_work(mbx);
    mbx->local = kSmVersion;
    mbx->remote = 0;
    mbx->tail = mbx->head = 1;
    mbx->state = VADRE_STATE_CONNECT;
}

// Last data register, 511 for a window of 512. Positions on the wire end here, while the shared
// index functions count twice as far, so callers add or subtract this value to convert.
UINT16 SmLast(const vadre_mbx_info *mbx) { return static_cast<UINT16>(mbx->mbmem_len - 1); }

INT32 vadre_sm_mbx_validate_fifo_hdr(const vadre_mbx_info *mbx) {
    VADRE_ENTER();
    const UINT32 h = mbx->mbx_hdr;
    const UINT16 version = SmVersion(h);
    // Version 0 is a reset, so its positions are not checked.
    if (version == 0) return 0;
    if (version != kSmVersion) return VADRE_MBX_ERR_VER;
    UINT16 head = SmHead(h), tail = SmTail(h);
    const UINT16 last = SmLast(mbx);
    if (head < 1 || head > last) return VADRE_MBX_ERR_HEAD;
    if (tail < 1 || tail > last) return VADRE_MBX_ERR_TAIL;
    if (head < mbx->tail) head = static_cast<UINT16>(head + last);
    // A tail below the head has gone round: head 509 and tail 3 become 509 and 514, a length of 5.
    if (tail < mbx->head) tail = static_cast<UINT16>(tail + last);
    if (vadre_mbx_index_len(mbx, head, mbx->tail) > mbx->tail_len) return VADRE_MBX_ERR_HEAD;
    if (vadre_mbx_index_len(mbx, mbx->head, tail) >= mbx->mbmem_len) return VADRE_MBX_ERR_TAIL;
    return 0;
}

INT32 vadre_sm_mbx_process_error(vadre_mbx_info *mbx) {
    switch (mbx->state) {
        case VADRE_STATE_OPEN: vadre_sm_mbx_connect_reset(mbx); break;
        case VADRE_STATE_DISCONNECT: mbx->remote = 0; break;
        case VADRE_STATE_CONNECT:
            if (mbx->remote != 0) {
                mbx->local = std::min<UINT16>(mbx->local, kSmVersion);
                mbx->remote = 0;
            }
            break;
        default: break;
    }
    vadre_sm_mbx_create_connect_hdr(mbx, 0);
    return 0;
}

void vadre_sm_mbx_create_error_msg(vadre_mbx_info *mbx, INT32 err) {
    switch (err) {
        case VADRE_MBX_ERR_TAIL:
        case VADRE_MBX_ERR_HEAD:
        case VADRE_MBX_ERR_VER:
        case VADRE_MBX_ERR_SIZE:
        case VADRE_MBX_ERR_RSVD0:
            vadre_sm_mbx_process_error(mbx);
            // The call before changes the state and builds a header without an error; this one
            // builds it again with error 1, from the values after the change.
            vadre_sm_mbx_create_connect_hdr(mbx, 1);
            break;
        default: mbx->mbx_hdr = 0; break;
    }
}

void vadre_sm_mbx_transmit(vadre_hw *hw, vadre_mbx_info *mbx, UINT16 head) {
    const UINT16 last = SmLast(mbx);
    // The peer reads behind this side's tail, so a head above the tail belongs to the round
    // before. With tail 5, head 510 becomes 1021 and the unread length is 6.
    vadre_mbx_pull_head(hw, mbx, mbx->tail < head ? static_cast<UINT16>(head + last) : head);
    // Only whole messages stay in flight.
    UINT16 sum = 0;
    for (UINT16 at = 0; at < vadre_fifo_used(&mbx->tx);) {
        const UINT32 header = mbx->tx.buffer[vadre_fifo_head_offset(&mbx->tx, at)];
        const UINT16 len = static_cast<UINT16>(1 + ((header >> 20) + 3) / 4);
        if (sum + len > mbx->tail_len || sum + len >= last) break;
        sum = static_cast<UINT16>(sum + len);
        at = static_cast<UINT16>(at + len);
    }
    // With 10 dwords in the window and messages of 4, 4 and 5, sum is 8: the tail steps back by 2
    // and the third message goes out whole later.
    if (sum < mbx->tail_len) {
        mbx->tail = static_cast<UINT16>(mbx->tail - (mbx->tail_len - sum));
        mbx->tail_len = sum;
    }
    if (mbx->tail > last) mbx->tail = static_cast<UINT16>(mbx->tail - last);
}

INT32 vadre_sm_mbx_receive(vadre_hw *hw, vadre_mbx_info *mbx, UINT16 tail) {
    const UINT16 last = SmLast(mbx);
    const INT32 err = vadre_mbx_push_tail(hw, mbx, tail < mbx->head ? static_cast<UINT16>(tail + last) : tail);
    if (err != 0) return err;
    vadre_mbx_dequeue_rx(hw, mbx);
    // An unfinished message is not kept. The head steps back over it, so it stays unacknowledged
    // and is read again from its first dword next time.
    mbx->head = static_cast<UINT16>(mbx->head - mbx->pushed);
    mbx->pushed = 0;
    if (mbx->head > last) mbx->head = static_cast<UINT16>(mbx->head - last);
    return 0;
}

INT32 vadre_sm_mbx_create_reply(vadre_hw *hw, vadre_mbx_info *mbx, UINT16 head) {
    switch (mbx->state) {
        case VADRE_STATE_OPEN:
        case VADRE_STATE_DISCONNECT:
            vadre_sm_mbx_transmit(hw, mbx, head);
            if (mbx->tail_len != 0 || mbx->state == VADRE_STATE_OPEN) {
                vadre_sm_mbx_create_data_hdr(mbx);
            } else {
                // Once drained, the header goes out with version 0, a reset; the peer's own
                // version 0 then closes the mailbox in vadre_sm_mbx_process_reset.
                mbx->remote = 0;
                vadre_sm_mbx_create_connect_hdr(mbx, 0);
            }
            break;
        default: vadre_sm_mbx_create_connect_hdr(mbx, 0); break;
    }
    return 0;
}

INT32 vadre_sm_mbx_process_reset(vadre_hw *hw, vadre_mbx_info *mbx) {
    switch (mbx->state) {
        case VADRE_STATE_OPEN: vadre_sm_mbx_connect_reset(mbx); break;
        case VADRE_STATE_DISCONNECT:
            mbx->state = VADRE_STATE_CLOSED;
            mbx->local = mbx->remote = 0;
            break;
        // The peer's reset answers this side's version 0, so the version counts as settled and the
        // reply carries it. The mailbox opens when a version 1 header comes back.
        case VADRE_STATE_CONNECT: mbx->remote = mbx->local; break;
        default: break;
    }
    return vadre_sm_mbx_create_reply(hw, mbx, mbx->tail);
}

INT32 vadre_sm_mbx_process_version_1(vadre_hw *hw, vadre_mbx_info *mbx) {
    const UINT32 h = mbx->mbx_hdr;
    if (mbx->state == VADRE_STATE_CONNECT) {
        // No version is settled yet: the reply repeats version 0 and the peer's data is not read.
        if (mbx->remote == 0) return vadre_sm_mbx_create_reply(hw, mbx, SmHead(h));
        if (mbx->remote != kSmVersion) return VADRE_MBX_ERR_VER;
        mbx->state = VADRE_STATE_OPEN;
    }
    const INT32 err = vadre_sm_mbx_receive(hw, mbx, SmTail(h));
    if (err != 0) return err;
    return vadre_sm_mbx_create_reply(hw, mbx, SmHead(h));
}

// Same frame as vadre_mbx_process, but the error field is looked at before the version, so a
// version 1 header with an error never reaches the data path.
INT32 vadre_sm_mbx_process(vadre_hw *hw, vadre_mbx_info *mbx) {
    if (mbx->state == VADRE_STATE_CLOSED) return 0;
    INT32 err = vadre_mbx_read(hw, mbx);
    if (err != 0) return err;
    err = vadre_sm_mbx_validate_fifo_hdr(mbx);
    if (err == 0) {
        if (SmError(mbx->mbx_hdr) != 0) {
            vadre_sm_mbx_process_error(mbx);
        } else if (SmVersion(mbx->mbx_hdr) == kSmVersion) {
            err = vadre_sm_mbx_process_version_1(hw, mbx);
        } else {
            vadre_sm_mbx_process_reset(hw, mbx);
        }
    }
    if (err < 0) vadre_sm_mbx_create_error_msg(mbx, err);
    vadre_mbx_write(hw, mbx);
    return err;
}

INT32 vadre_sm_mbx_connect(vadre_hw *hw, vadre_mbx_info *mbx) {
    if (mbx->rx.buffer == nullptr) return VADRE_MBX_ERR_NO_SPACE;
    if (mbx->state != VADRE_STATE_CLOSED) return VADRE_MBX_ERR_BUSY;
    mbx->timeout = 2000;
    mbx->state = VADRE_STATE_CONNECT;
    mbx->max_size = 127;
    vadre_sm_mbx_connect_reset(mbx);
    mbx->mbx_lock = 0x38;
    vadre_sm_mbx_create_connect_hdr(mbx, 0);
    vadre_mbx_write(hw, mbx);
    return 0;
}

void vadre_sm_mbx_disconnect(vadre_hw *hw, vadre_mbx_info *mbx) {
    mbx->state = VADRE_STATE_DISCONNECT;
    DisconnectWait(hw, mbx);
    mbx->state = VADRE_STATE_CLOSED;
    mbx->remote = 0;
    vadre_mbx_reset_work(mbx);
    vadre_fifo_drop_all(&mbx->tx);
    vadre_write_reg(hw, mbx->mbmem_reg, 0);
}

// ---- Operations shared by both kinds ------------------------------------------------------------------------
BOOLEAN vadre_mbx_rx_ready(vadre_mbx_info *mbx) {
    return !vadre_fifo_empty(&mbx->rx) && vadre_fifo_head_len(&mbx->rx) <= vadre_fifo_used(&mbx->rx) ? TRUE : FALSE;
}
BOOLEAN vadre_mbx_tx_ready(vadre_mbx_info *mbx, UINT16 len) {
    // Room alone is not enough: messages can be queued during the handshake, but this stays FALSE
    // until the mailbox is open.
    return vadre_fifo_unused(&mbx->tx) >= len && mbx->state == VADRE_STATE_OPEN ? TRUE : FALSE;
}
BOOLEAN vadre_mbx_tx_complete(vadre_mbx_info *mbx) { return vadre_fifo_empty(&mbx->tx) ? TRUE : FALSE; }

// A message that cannot be queued is lost; the caller learns it from the result (-509 full after the retries,
// -501 larger than the FIFO), and `tx_busy` counts it.
INT32 vadre_mbx_enqueue_tx(vadre_hw *hw, vadre_mbx_info *mbx, const UINT32 *msg) {
    if (mbx->state == VADRE_STATE_CLOSED || mbx->state == VADRE_STATE_DISCONNECT) return VADRE_MBX_ERR_NO_MBX;
    INT32 err = vadre_fifo_enqueue(&mbx->tx, msg);
    while (err != 0 && mbx->timeout != 0) {
        // Retries use up the mailbox's one budget, which a success does not refill; connecting
        // sets it to 2000. At 500 µs a try that is at least a second.
        --mbx->timeout;
        vadre_usec_delay(mbx->usec_delay);
        mbx->ops.process(hw, mbx);
        err = vadre_fifo_enqueue(&mbx->tx, msg);
    }
    if (err != 0) {
        mbx->tx_busy++;
        // Zero stops later calls from retrying and makes DisconnectWait skip its wait; on hw->mbx
        // it can also make vadre_get_host_state_generic ask for a reset.
        mbx->timeout = 0;
    }
    // With nothing in flight the exchange is started at once; otherwise a later process call takes
    // the message along.
    if (mbx->tail_len == 0) mbx->ops.process(hw, mbx);
    return err;
}

void InitFifos(vadre_mbx_info *mbx) {
    vadre_fifo_init(&mbx->tx, mbx->buffer, VADRE_MBX_TX_BUFFER_SIZE);
    vadre_fifo_init(&mbx->rx, mbx->buffer + VADRE_MBX_TX_BUFFER_SIZE, VADRE_MBX_RX_BUFFER_SIZE);
}

}  // namespace

// len counts 16-bit halves, not dwords. Bytes are taken by shifting, lowest first, so the result
// does not depend on the machine's byte order.
UINT16 vadre_crc_16b(const UINT32 *data, UINT16 seed, UINT8 len) {
    UINT32 crc = seed;
    auto bytes = [&crc](UINT32 dword, int count) {
        for (int b = 0; b < count; ++b) crc = vadre_crc_16b_table[(crc ^ (dword >> (8 * b))) & 0xFF] ^ (crc >> 8);
    };
    for (UINT8 i = 0; i < len / 2; ++i) bytes(data[i], 4);
    if (len % 2 != 0) {
        bytes(data[len / 2], 2);
        // When a header is built its upper half is 0 and changes nothing. When one is checked it
        // holds the sender's CRC, and equal values cancel to 0.
        crc ^= data[len / 2] >> 16;
    }
    return static_cast<UINT16>(crc);
}

UINT16 vadre_mbx_index_len(const vadre_mbx_info *mbx, UINT16 head, UINT16 tail) {
    UINT16 d = static_cast<UINT16>(tail - head);
    // Position 0 and the mask's top value are skipped, so a walk past the end is two shorter than
    // the plain difference. From 13 to 2 with mask 15 the positions are 13, 14 and 1, so 3.
    if (tail < d) d = static_cast<UINT16>(d - 2);
    return static_cast<UINT16>(d & Mask(mbx));
}
UINT16 vadre_mbx_tail_add(const vadre_mbx_info *mbx, UINT16 pos, UINT16 n) {
    // The extra 1 steps over the two unused values on a wrap: with mask 15, 13 + 3 gives t = 1 and
    // then 2, while 3 + 2 gives t = 6 and then 5.
    const UINT16 t = static_cast<UINT16>((pos + n + 1) & Mask(mbx));
    return static_cast<UINT16>(pos < t ? t - 1 : t + 1);
}
UINT16 vadre_mbx_tail_sub(const vadre_mbx_info *mbx, UINT16 pos, UINT16 n) {
    const UINT16 t = static_cast<UINT16>((pos - n - 1) & Mask(mbx));
    return static_cast<UINT16>(t < pos ? t + 1 : t - 1);
}
UINT16 vadre_mbx_head_add(const vadre_mbx_info *mbx, UINT16 n) { return vadre_mbx_tail_add(mbx, mbx->head, n); }
UINT16 vadre_mbx_head_sub(const vadre_mbx_info *mbx, UINT16 n) { return vadre_mbx_tail_sub(mbx, mbx->head, n); }

INT32 vadre_mbx_validate_handlers(const vadre_msg_data *msg_data) {
    if (msg_data == nullptr) return 0;
    UINT32 previous = 0;
    for (bool first = true;; first = false, ++msg_data) {
        // Checked before the end mark, so the closing row needs a handler as well.
        if (msg_data->func == nullptr) return VADRE_ERR_PARAM;
        if (msg_data->id == VADRE_TLV_TABLE_END) return 0;
        // Ids must rise strictly, here and in the attribute tables, which rules out duplicates.
        if (!first && msg_data->id <= previous) return VADRE_ERR_PARAM;
        previous = msg_data->id;
        if (const vadre_tlv_attr *attr = msg_data->attr) {
            for (UINT32 last = 0, row = 0; attr->id != VADRE_TLV_TABLE_END; ++attr, ++row) {
                if (attr->id >= VADRE_TLV_RESULTS_MAX || (row > 0 && attr->id <= last)) return VADRE_ERR_PARAM;
                last = attr->id;
            }
        }
    }
}

INT32 vadre_mbx_register_handlers(vadre_mbx_info *mbx, const vadre_msg_data *msg_data) {
    // A table that fails the check leaves the old one in use. The pointer is kept, not a copy, so
    // the table must outlive its use by the mailbox.
    if (vadre_mbx_validate_handlers(msg_data) != 0) return VADRE_ERR_PARAM;
    mbx->msg_data = msg_data;
    return 0;
}

INT32 vadre_pfvf_mbx_init(vadre_hw *hw, vadre_mbx_info *mbx, const vadre_msg_data *msg_data, UINT8 id) {
    switch (hw->mac.type) {
        case vadre_mac_pf:
            if (id >= VADRE_MAX_VSI) return VADRE_MBX_ERR_NO_MBX;
            mbx->mbx_reg = VADRE_PF_MBX + id;
            // 16 registers per id hold two windows of 8, one for each direction; id 3 starts at
            // offset 48.
            mbx->mbmem_reg = VADRE_PF_MBMEM + 16u * id;
            break;
        case vadre_mac_vf:
            mbx->mbx_reg = VADRE_VF_MBX;
            mbx->mbmem_reg = VADRE_VF_MBMEM;
            break;
        default: return VADRE_MBX_ERR_NO_MBX;
    }
    mbx->state = VADRE_STATE_CLOSED;
    if (vadre_mbx_validate_handlers(msg_data) != 0) return VADRE_ERR_PARAM;
    mbx->msg_data = msg_data;
    mbx->timeout = 0;
    mbx->usec_delay = 500;
    mbx->tail = mbx->head = 1;
    mbx->local = mbx->remote = 0xFFFF;
    mbx->max_size = 127;
    mbx->mbmem_len = 8;
    InitFifos(mbx);
    mbx->ops = {vadre_mbx_connect,  vadre_mbx_disconnect,  vadre_mbx_rx_ready,     vadre_mbx_tx_ready,
                vadre_mbx_tx_complete, vadre_mbx_enqueue_tx, vadre_mbx_process, vadre_mbx_register_handlers};
    return 0;
}

INT32 vadre_sm_mbx_init(vadre_hw *, vadre_mbx_info *mbx, const vadre_msg_data *msg_data) {
    mbx->mbx_reg = VADRE_SM_AREA_CTRL;
    mbx->mbmem_reg = VADRE_SM_MBMEM_WRITE;
    mbx->state = VADRE_STATE_CLOSED;
    if (vadre_mbx_validate_handlers(msg_data) != 0) return VADRE_ERR_PARAM;
    mbx->msg_data = msg_data;
    mbx->timeout = 0;
    mbx->usec_delay = 500;
    mbx->max_size = 127;
    // Gives 511 data registers. Tail, head and the versions are not set here;
    // vadre_sm_mbx_connect_reset does that when connecting.
    mbx->mbmem_len = 512;
    InitFifos(mbx);
    mbx->ops = {vadre_sm_mbx_connect,  vadre_sm_mbx_disconnect, vadre_mbx_rx_ready,     vadre_mbx_tx_ready,
                vadre_mbx_tx_complete, vadre_mbx_enqueue_tx,    vadre_sm_mbx_process, vadre_mbx_register_handlers};
    return 0;
}
