// The ring engine of a network function: transmit and receive descriptor rings in DMA memory, driven by the
// queues' registers, with the MAC's receive filters and steering. It knows no card: a card gives it its queue
// register map, the descriptor formats it understands, where its filter registers lie and its hooks (the link,
// the PHY's loopback bit, the wire).
//
// Transmit: a tail write of an enabled queue (unit enabled) fetches descriptors from the head on, gathers the
// buffers of a frame up to its end-of-packet descriptor, does what the request fields ask (frame check
// sequence, VLAN tag, IPv4 and TCP/UDP checksums and the SCTP CRC at the context's offsets, the legacy
// descriptor's checksum from CSS into CSO, TCP segmentation by MSS over IPv4 and IPv6, the FC CRC and end-of-frame
// trailer of an FCoE frame; ring_offload.h), sets the
// done bit where report-status asks, advances the head and writes the head word when head write-back is on. The
// frame then loops back in the MAC (RCTL bits 7:6 = 01), in the PHY (its loopback bit) or goes to the wire
// while the link is up.
//
// Receive: unit enable, bad frame check sequence (stored flagged only with RCTL bit 2), long frames, CRC strip;
// receive addresses (valid bit), unicast/multicast promiscuity, broadcast accept, the multicast table, the VLAN
// filter and tag strip; steering by ethertype filter, 5-tuple filter, VMDq pool bits of the matching receive
// address, or receive-side scaling (Toeplitz hash over the key registers, redirection table); the frame is
// written into the queue's ring at the head while the head differs from the tail, over as many buffers as it
// needs (buffer size from SRRCTL, else RCTL), with a legacy or advanced write-back (checksum status and errors,
// packet type, RSS type and hash). Without a free descriptor the frame is dropped and counted.
//
// Access log: every line beginning "violation " records something a driver must never do (ring registers
// changed while the queue runs, an address outside DMA memory, a tail past the ring, a ring length that is no
// multiple of 128, checksum offsets outside the frame, a checksum request without a context).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.h"

namespace sim {

// A frame as the wire carries it: destination address first, frame check sequence last.
using Frame = std::vector<uint8_t>;

uint32_t ethernet_crc(const uint8_t *data, size_t length);
// The frame with its frame check sequence appended.
void append_fcs(Frame &frame);
bool fcs_good(const Frame &frame);
// The Toeplitz hash of `input` under a 40-byte key.
uint32_t toeplitz_hash(const uint8_t *key, const uint8_t *input, size_t length);
// The ones'-complement Internet checksum of the bytes (folded, not inverted) added to `sum`.
uint32_t internet_sum(const uint8_t *data, size_t length, uint32_t sum = 0);

class RingEngine {
public:
    // Where a card keeps its queues' registers.
    struct QueueMap {
        unsigned queues = 1;
        std::function<uint32_t(unsigned)> rx_base, tx_base;
        uint32_t base_low = 0x00, base_high = 0x04, length = 0x08, srrctl = 0x0C, head = 0x10, tail = 0x18,
                 control = 0x28, head_wb_low = 0x38, head_wb_high = 0x3C;
        uint32_t enable = 0x02000000;   // queue control: the queue runs
        // Controllers whose queues have no enable bit: true while the queue runs (its unit's enable bit still
        // counts). Null: the queue control's enable bit says.
        std::function<bool(bool transmit, unsigned queue)> runs;
        // Controllers without SRRCTL (buffer size from RCTL): true while the queue's receive write-back takes the
        // extended layout (status and errors in dword 2, length in dword 3, as the advanced one). Null: SRRCTL.
        std::function<bool(unsigned queue)> rx_extended;
        uint32_t srrctl_reset = 0x2;    // 2 KB buffers, legacy descriptors
        // Controllers whose SRRCTL lies outside the queue's block for some queues: its offset. Null: the block's.
        std::function<uint32_t(unsigned queue)> srrctl_at;
        // ---- rings from queue contexts: controllers that keep a queue's ring in a context the card reads when it
        // enables the queue, not in base and length registers.
        struct Ring {
            uint64_t base = 0;            // bus address of descriptor 0
            uint32_t count = 0;           // descriptors
            uint32_t stride = 16;         // bytes per descriptor: 16, or 32 for long receive descriptors
            uint64_t head_writeback = 0;  // transmit: bus address of the head word (0: none)
            uint32_t buffer = 0;          // receive: bytes per buffer
            uint32_t max_frame = 0;       // receive: the longest frame stored (FCS included; 0: no limit)
            bool crc_strip = false;       // receive: the FCS is not stored
        };
        // Set: queue q's ring as the card found it (null: the queue does not run). The engine then adds no base,
        // length, head write-back or SRRCTL registers; it keeps each queue's head itself from start() on (showing a
        // transmit head at `head_at`, where that is not null) and adds the tail registers at `tail_at`.
        std::function<std::optional<Ring>(bool transmit, unsigned queue)> ring;
        std::function<uint32_t(bool transmit, unsigned queue)> tail_at, head_at;
        // ---- end of rings from queue contexts
    };
    // The descriptor formats the card's rings understand (legacy always).
    struct Formats {
        bool extended = false;  // extended context and data descriptors (dword 2 type 0x2000 0000 / 0x2010 0000)
        bool advanced = true;   // advanced context and data descriptors (0x2020 0000 / 0x2030 0000)
        bool always_fcs = false;  // the MAC appends the frame check sequence whatever the descriptor asks
        // Descriptors stored in memory as the bitwise complement of their value: read complemented, transmit
        // write-backs kept complemented, receive write-backs complemented unless `plain_rx_writeback`.
        bool complemented = false;
        bool plain_rx_writeback = false;
        // The 40 Gb layout instead of the others: transmit qword 1 type (bits 3:0; 0 data, 1 context, written back
        // 0xF), command bits 4 end of packet, 5 report status, 6 insert FCS, 7 insert the VLAN tag of bits 63:48,
        // buffer length bits 47:34; receive read format the buffer address in qword 0, write-back qword 1 bit 0
        // done, 1 end of packet, 2 tag stripped (dword 0 bits 31:16), 19 receive error, 22-24 checksum errors (IPv4
        // header, layer 4, a tunnel's outer IPv4 header; checked on every frame), length from bit 38; a frame
        // the card's steering hashed (its RSS type the packet type) filter status 3 in bits 13:12, the packet type in
        // bits 37:30 and the hash in dword 1.
        bool forty_gb = false;
        // The legacy receive write-back's IPv4 checksum error bit in its error byte (the 10 Gb family's is 0x80).
        uint8_t legacy_ip_error = 0x40;
        // The layer-4 (TCP, UDP, SCTP) checksum error bit of the legacy error byte and the advanced write-back's
        // error bits (dword 2) of the layer-4 and IPv4 checksums: the 10 Gb family's 0x40, bit 30 and bit 31.
        uint8_t legacy_l4_error = 0x20;
        uint32_t adv_l4_error = 1u << 29, adv_ip_error = 1u << 30;
        // Receive checksums checked whatever the receive checksum control's enable bits say (the 10 Gb family's
        // control holds only its hash bits).
        bool rx_checksums_always = false;
        // ---- 10 Gb tunnels: the advanced data descriptor's dword 2 bits that mark a tunnelled frame (0: none).
        // Its checksum requests are then the inner headers': the inner IP header starts at the context's MAC
        // length + outer IP length (dword 1 bits 23:16) + tunnel length (bits 31:24, the tunnel headers and the
        // inner MAC header), its layer 4 the context's IP length further; the outer headers stay as sent.
        uint32_t adv_tunnel = 0;
        // ---- FCoE transmit CRC: the 10 Gb family's advanced context with dword 2 bit 15 set, taken by a data
        // descriptor asking to check the context (dword 3 bit 7), sends its frame as FCoE: the FC header lies
        // the context's MAC length (Ethernet and FCoE headers, a VLAN tag in the frame not counted) into the frame,
        // and the FC CRC, the end-of-frame delimiter of context dword 1 bits 11:10 (0x41, 0x42, 0x49, 0x50) and three
        // reserved bytes are appended (ring_offload.h), before the frame's FCS.
        bool fcoe_crc = false;
        // ---- link security and tags: where the extended write-back marks a frame the card's MAC took link
        // security off (`Hooks::rx_frame`): these bits of dword 0 (the chipset LAN's bit 24); 0: dword 2 bit 17.
        uint32_t rx_secured_dword0 = 0;
    };
    // The card's control, filter and counter registers that the engine reads or keeps.
    struct Registers {
        uint32_t ctrl = 0x0000, rctl = 0x0100, tctl = 0x0400, rxcsum = 0x5000, mrqc = 0x5818;
        uint32_t mta = 0x5200, vfta = 0x5600, reta = 0x5C00, rss_key = 0x5C80;
        uint32_t tuple_control = 0x59E0, tuple_port = 0x5A80, ethertype = 0x5CB0;
        unsigned receive_addresses = 32, tuple_filters = 8, ethertype_filters = 8;
        uint32_t ethertype_queue_bits = 0x7;  // an ethertype filter's queue field, from bit 16
        std::function<uint32_t(unsigned)> receive_address_low;  // the low word of receive address i
        // Counters (clear on read): total transmitted and received, CRC and alignment errors, missed.
        uint32_t tpt = 0x40D4, tpr = 0x40D0, crcerrs = 0x4000, algnerrc = 0x4004, mpc = 0x4010;
        // Storage registers the engine adds (offset, count, the value each holds after a reset): those of the
        // card's that nothing else holds.
        struct Storage {
            uint32_t offset = 0;
            unsigned count = 0;
            uint32_t reset = 0;
        };
        std::vector<Storage> storage;
        // ---- 10 Gb filters: controllers whose receive and transmit switches and filter bits lie elsewhere.
        // The receive control as the gigabit RCTL would hold it (enable, store bad packets, promiscuity,
        // broadcast accept, VLAN filter, long packets, CRC strip); null: RCTL itself.
        std::function<uint32_t()> rctl_view;
        // True while the transmit unit runs; null: TCTL bit 1.
        std::function<bool()> transmit_enabled;
        // The pools of receive-address entry `entry` (bit per pool); null: RAH bits 25:18.
        std::function<uint64_t(unsigned entry)> pools;
        // The queue a frame accepted for `pool` goes to, or -1 for the built-in steering.
        std::function<int(unsigned pool)> steer;
        // ---- 10 Gb steering: the card's own steering of a received frame (FCS stripped as stored), tried before
        // everything else: the queue, STEER_BUILT_IN for the built-in steering or STEER_DROP to drop the frame; it
        // may set the write-back's RSS type and hash.
        static constexpr int STEER_BUILT_IN = -1, STEER_DROP = -2;
        std::function<int(const Frame &frame, unsigned pool, uint32_t *rss_type, uint32_t *rss_hash)> steer_frame;
        // ---- end of 10 Gb filters
        // ---- 10 Gb security: the packet-type bits of a received frame that the card security-processed (an IPsec
        // association of its receive tables names it), 0 for any other frame; the advanced write-back carries them
        // in dword 0 with the security-processed bit (dword 2 bit 17) and no security error (bits 28:27)
        std::function<uint32_t(const Frame &frame)> rx_security;
        // The card's link security and tag insertion on an advanced frame of transmit queue `queue` before its
        // FCS: `command` is dword 2 of the frame's first data descriptor; null: none.
        std::function<void(Frame &frame, unsigned queue, uint32_t command)> tx_wrap;
        // The card's link security on a received frame (its FCS attached) before the VLAN filter and the steering:
        // takes off what a receive association recognises and answers the advanced write-back's dword 2 security
        // bits (processed, bit 17; error, bits 28:27), 0 for a frame it leaves alone, nullopt to drop it; null: none.
        std::function<std::optional<uint32_t>(Frame &frame)> rx_unwrap;
        // ---- end of 10 Gb security
    };
    struct Hooks {
        std::function<bool()> link_up;       // frames for the wire are lost while the link is down
        std::function<bool()> phy_loopback;  // the PHY loops frames back
        std::function<bool()> mac_loopback;  // the MAC loops frames back; null: RCTL bits 7:6 = 01 say so
        std::function<void(const Frame &)> to_wire;
        // Strips the VLAN tag of a frame for the queue; null: CTRL bit 30 for every queue.
        std::function<bool(unsigned queue)> vlan_strip;
        // The card's switch keeps a sent frame on the adapter (true: the frame arrives again, before any loopback or
        // the wire); `seid` is the VSI a 40 Gb context descriptor's switch command named, or -1. The switch may
        // change the frame on its way (a port VLAN's tag inserted).
        std::function<bool(Frame &frame, int seid)> switch_local;
        // The card's switch decides which frames its function receives (true: accepted), in place of the MAC's
        // receive addresses, promiscuity and multicast table; null: those decide.
        std::function<bool(const Frame &frame)> receive_filter;
        // ---- circuit breaker: a packet filter before the wire and before the host's ring (null: none). False stops
        // the frame: a sent one is dropped before it is counted or leaves; a received one the MAC accepted is not
        // placed in a ring.
        std::function<bool(const Frame &frame)> tx_filter, rx_filter;
        // ---- transmit scheduler: set, a tail write only tells it (sim/blocks/tx_scheduler.h), which sends each
        // frame at its time through send_frames().
        std::function<void(unsigned queue)> tx_kick;
        // Packet-type bits the card's parser adds to a received frame's advanced write-back (dword 0); with bit 15
        // set (an EtherType filter's match, its number in bits 6:4) they stand for the parser's own; null: none.
        std::function<uint32_t(const Frame &frame)> packet_type;
        // ---- link security and tags: the card's MAC changes a sent frame as its first data descriptor asks
        // (`command` its dword 2, `options` its dword 3), after the VLAN tag and before the FCS; and takes off a
        // received frame what such a MAC added on the wire (`fcs`: the frame still ends in its FCS), true when it
        // did: the advanced write-back then carries the security-processed bit (dword 2 bit 17). Null: neither.
        std::function<void(unsigned queue, Frame &frame, uint32_t command, uint32_t options)> tx_frame;
        std::function<bool(Frame &frame, bool fcs)> rx_frame;
        // ---- end of link security and tags
        // ---- 40 Gb and 10 Gb receive checksums: where the inner MAC header of a frame the card's parser takes
        // for a tunnel begins (0: no tunnel); its inner headers are then checked, the outer IPv4 header apart (the
        // 10 Gb write-back: an error of either IPv4 header in the IPv4 error bit, the inner layer 4's in the
        // layer-4 bit). Null: no tunnels.
        std::function<size_t(const Frame &frame)> tunnel_inner;
        // ---- 10 Gb tags: where a received frame's IP header starts behind layer-2 tags the card was told of (CTS,
        // SIA), 0 for any other frame (the MAC header and one VLAN tag decide); null: 0.
        std::function<size_t(const Frame &frame)> l3_offset;
        // ---- receive coalescing (sim/blocks/ring_coalesce.cpp): true while receive queue `queue` joins the TCP
        // segments of a flow into one frame; `schedule` runs a call on the card's clock `ns` from now. Both are
        // needed; null: nothing is joined.
        std::function<bool(unsigned queue)> rsc;
        std::function<void(uint64_t ns, std::function<void()> call)> schedule;
        // ---- end of receive coalescing
    };
    struct Faults {
        bool tx_stall = false;            // transmit descriptors are never processed
        int64_t rx_bad_fcs = 0;           // the N-th frame received (from 1) arrives with a bad FCS; 0: none
        int64_t rx_bad_fcs_count = 1;     // so many frames from the rx_bad_fcs-th on do (0: every one after it)
        bool rx_bad_fcs_lost = false;     // frames with a bad FCS are counted and lost, whatever RCTL bit 2 says
        int64_t mac_loopback_drop_every = 0;  // every N-th frame the MAC loops back (from 1) is lost; 0: none
        int64_t mac_loopback_drop_count = 0;  // with it, only so many frames are lost (0: no limit)
        bool bad_head_writeback = false;  // the head word written back is the ring size
        // ---- checksum offloads (ring_offload.h)
        bool tx_no_checksum = false;         // checksum and CRC requests are taken but nothing is inserted
        bool tx_bad_checksum = false;        // every checksum or CRC inserted is one off
        bool rx_no_checksum_errors = false;  // checksums are reported checked, but no error is ever flagged
        // ---- end of checksum offloads
    };
    // One frame that the engine sent, received, dropped or found with a bad frame check sequence (length
    // without the FCS).
    struct FrameEvent {
        enum class Kind { Sent, Received, Dropped, BadFcs };
        Kind kind;
        size_t length;
        unsigned queue;
        // ---- traffic: a sent or received frame's bytes (null for the other kinds), its length on the wire (FCS
        // included) and whether its transmit descriptor asked for a time stamp.
        const uint8_t *data;
        size_t wire_length;
        bool stamp_requested;
        // ---- end of traffic
        bool missed = false;  // a dropped frame that found no free receive descriptor
    };
    using FrameCallback = std::function<void(const FrameEvent &)>;
    // ---- traffic: a descriptor fetched from a ring (the transmit descriptor as the driver wrote it, the receive
    // descriptor as handed to the engine, before any write-back).
    using FetchCallback = std::function<void(bool transmit, unsigned queue, uint32_t index, const uint8_t *descriptor)>;
    // ---- end of traffic

    RingEngine(QueueMap map, Formats formats, Registers registers, Hooks hooks, Faults faults,
               std::vector<std::string> &log);
    RingEngine(const RingEngine &) = delete;
    RingEngine &operator=(const RingEngine &) = delete;

    // Adds the queue, storage and counter registers to the function's BAR.
    void install(RegisterFile &regs);
    // Called for every frame event, in order.
    void subscribe(FrameCallback callback) { callbacks_.push_back(std::move(callback)); }
    // ---- traffic: called for every descriptor fetched, in order.
    void on_fetch(FetchCallback callback) { fetch_callbacks_.push_back(std::move(callback)); }
    // ---- end of traffic
    // A frame arriving at the port (with its FCS); `bad_fcs` damages its FCS on the way.
    void receive(Frame frame, bool bad_fcs = false);
    // Rings from queue contexts: the card enabled the queue, whose head starts at `head`.
    void start(bool transmit, unsigned queue, uint32_t head);
    // The head the engine keeps for a queue whose ring comes from its context.
    uint32_t head(bool transmit, unsigned queue) const { return (transmit ? tx_heads_ : rx_heads_).at(queue); }
    // ---- transmit scheduler: the next whole frame waiting on a running transmit queue (its bytes without FCS and
    // the launch time of an advanced context descriptor before it, dword 1 bits 24:0), and sending up to `frames`
    // of them now.
    struct Pending {
        size_t bytes = 0;
        bool launch = false;
        uint32_t launch_time = 0;
    };
    std::optional<Pending> next_frame(unsigned queue) const;
    void send_frames(unsigned queue, unsigned frames);
    bool transmit_on() const { return regs_ != nullptr && transmit_enabled(); }
    // ---- end of transmit scheduler

private:
    struct Context {
        bool valid = false;
        bool advanced = false;
        // Advanced: header lengths, L4 type (0 UDP, 1 TCP, 2 other), IPv4; extended: start/offset/end bytes.
        unsigned mac_length = 0, ip_length = 0, l4_length = 0, l4_type = 0, mss = 0;
        bool ipv4 = false;
        bool fcoe = false;     // ---- FCoE transmit CRC: an FCoE context
        uint8_t fcoe_eof = 0;  // its end-of-frame code (dword 1 bits 11:10)
        unsigned ipcss = 0, ipcso = 0, ipcse = 0, tucss = 0, tucso = 0, tucse = 0;
        uint16_t vlan = 0;
        // A tunnel's outer IP header's length and the tunnel's length from the outer IP header's end to the inner IP
        // header, in bytes: the inner IP header starts at the MAC length plus the two. 10 Gb: the advanced context's
        // dword 1 bits 23:16 and 31:24 (the outer IP type unused). 40 Gb: the context descriptor's dword 0, the outer
        // IP type (bits 1:0, 3 IPv4 with its header checksum), the outer IP header's length (bits 7:2, 4-byte units),
        // the tunnel's length (bits 18:12, 2-byte units); an outer IP type of zero: no tunnel.
        struct Tunnel {
            unsigned outer_ip_type = 0, outer_ip_length = 0, length = 0;
        } tunnel;
    };
    struct TxQueue {
        Context context;
        Frame gather;
        uint32_t popts = 0, command = 0, vlan = 0;
        uint32_t options = 0;  // ---- link security and tags: the first data descriptor's dword 3
        bool segmenting = false, advanced = false;
        // ---- checksum offloads: a legacy descriptor's checksum request (command bit 26, CSS, CSO).
        bool legacy_checksum = false;
        unsigned css = 0, cso = 0;
        // ---- end of checksum offloads
        int switch_to = -1;  // 40 Gb: the VSI the last context descriptor's switch command named
        bool context_open = false;  // 40 Gb: a context descriptor still waits for its data descriptor
    };

    void transmit(unsigned queue);
    void transmit_forty_gb(unsigned queue, const QueueMap::Ring &ring);
    void write_ring_forty_gb(unsigned queue, const QueueMap::Ring &ring, const Frame &frame, bool bad_fcs,
                             bool vlan_stripped, uint16_t vlan, uint32_t rss_type, uint32_t rss_hash);
    // The 40 Gb write-back's checksum error bits of a received frame (qword 1 bit 22 the IPv4 header, 23 the layer 4
    // checksum or SCTP CRC, of the inner headers of a tunnel; 24 a tunnel's outer IPv4 header).
    uint64_t checksum_errors_forty_gb(const Frame &frame) const;
    // Where the inner MAC header of a received tunnel starts (the card's `tunnel_inner` hook), 0 for no tunnel or
    // one that starts past the frame.
    size_t tunnel_inner(const Frame &frame) const;
    // The 40 Gb checksum request of a tunnelled frame: the outer IPv4 header checksum when the context asks it, and
    // the inner headers' checksums at the inner offsets (the data descriptor's MAC length is the outer MAC header's).
    void checksum_tunnel_forty_gb(unsigned queue, Frame &frame, const TxQueue &tx);
    void finish_frame(unsigned queue, TxQueue &tx);
    void checksum(unsigned queue, Frame &frame, const TxQueue &tx, const Context &context);
    void fc_trailer(unsigned queue, Frame &frame, const TxQueue &tx);  // ---- FCoE transmit CRC
    std::vector<Frame> segment(unsigned queue, const Frame &frame, const TxQueue &tx);
    // Adds what the frame's descriptor asks (VLAN tag, frame check sequence) and delivers it.
    void send(unsigned queue, const TxQueue &tx, Frame &frame);
    // Loops the frame back or puts it on the wire; the frame's bytes may change on the way, its buffer stays.
    // `fcs_appended`: the frame ends in the FCS send() has just computed over its bytes.
    void deliver(unsigned queue, Frame &frame, bool stamp_requested = false, int seid = -1, bool fcs_appended = false);
    // receive() in the caller's buffer; `fcs_appended` as for deliver() (its FCS need not be computed again).
    void arrive(Frame &frame, bool bad_fcs, bool fcs_appended = false);
    bool accept(const Frame &frame, unsigned *pool);
    // True when a valid receive-address entry holds the destination; `pool` gets its lowest pool bit.
    bool matches_receive_address(const uint8_t *dst, unsigned *pool);
    // Where the receive addresses keep their values (low and high words), once all of them are found (registers
    // never move); null before that (each is looked up then).
    struct AddressValues {
        const uint32_t *low, *high;
    };
    const AddressValues *receive_address_values() {
        return address_values_.size() == reg_.receive_addresses ? address_values_.data() : find_receive_addresses();
    }
    const AddressValues *find_receive_addresses();
    std::vector<AddressValues> address_values_;
    size_t address_registers_seen_ = 0;  // the register count at the last look
    // The queue of a received frame, or DROPPED when the card's steering drops it.
    static constexpr unsigned DROPPED = ~0u;
    unsigned steer(const Frame &frame, unsigned pool, uint32_t *rss_type, uint32_t *rss_hash);
    // Where the ethertype filters keep their values, once all of them are found (registers never move); null
    // before that (each is looked up then).
    const uint32_t *const *ethertype_filter_values() {
        return ethertype_values_.size() == reg_.ethertype_filters ? ethertype_values_.data() : find_ethertype_filters();
    }
    const uint32_t *const *find_ethertype_filters();
    std::vector<const uint32_t *> ethertype_values_;
    size_t ethertype_registers_seen_ = 0;  // the register count at the last look
    // Whether any of them steers (enabled, with a queue), as of this count of the file's watched changes (the
    // filters are watched once found).
    bool ethertype_steers_ = true;
    uint64_t ethertype_changes_ = 0;
    void write_ring(unsigned queue, const Frame &frame, bool bad_fcs, bool vlan_stripped, uint16_t vlan,
                    uint32_t rss_type, uint32_t rss_hash);
    void ring_register_written(bool transmit, unsigned queue, uint32_t offset, uint32_t before, uint32_t after);
    // Out of line: the rules for a ring register other than a tail (`running`: the queue and its unit run), and
    // the violation of a tail past the ring.
    [[gnu::noinline]] void ring_register_changed(bool transmit, unsigned queue, uint32_t offset, uint32_t before, uint32_t after,
                               bool running);
    [[gnu::cold]] void tail_past_ring(bool transmit, unsigned queue, uint32_t tail, uint32_t count);
    // Inline, as the two below: each is asked several times a frame.
    bool queue_runs(bool transmit, unsigned queue) const {
        if (map_.ring) return map_.ring(transmit, queue).has_value();
        if (map_.runs) return map_.runs(transmit, queue);
        return (*queue_registers(transmit, queue).control & map_.enable) != 0;
    }
    uint32_t rctl() const { return reg_.rctl_view ? reg_.rctl_view() : peek(reg_.rctl); }
    bool transmit_enabled() const {
        return reg_.transmit_enabled ? reg_.transmit_enabled() : (peek(reg_.tctl) & 0x2) != 0;  // TCTL bit 1
    }
    uint32_t peek(uint32_t offset) const { return regs_->peek(offset); }
    uint32_t srrctl_offset(unsigned queue) const;
    void count(uint32_t offset);
    void event(FrameEvent::Kind kind, size_t length, unsigned queue, const uint8_t *data = nullptr,
               size_t wire_length = 0, bool stamp_requested = false);
    void fetched(bool transmit, unsigned queue, uint32_t index, const uint8_t *descriptor);  // ---- traffic
    void violation(const std::string &text);
    // The bytes at a bus address, or null (a violation) when they are not all in DMA memory.
    uint8_t *dma(uint64_t address, size_t length, const char *what);
    [[gnu::cold]] void outside_dma(uint64_t address, size_t length, const char *what);

    // Where the registers install() added for a queue keep their values (registers never move): a frame reads and
    // writes a dozen of them. Without base and length registers (rings from queue contexts): none.
    struct QueueRegisters {
        uint32_t *base_low = nullptr, *base_high = nullptr, *length = nullptr, *head = nullptr, *tail = nullptr,
                 *control = nullptr;
        uint32_t *head_wb_low = nullptr, *head_wb_high = nullptr;  // transmit
        uint32_t *srrctl = nullptr;                                 // receive, unless the card has no SRRCTL
        uint64_t ring() const { return static_cast<uint64_t>(*base_high) << 32 | *base_low; }
    };
    const QueueRegisters &queue_registers(bool transmit, unsigned queue) const {
        return (transmit ? tx_registers_ : rx_registers_)[queue];
    }

    QueueMap map_;
    Formats formats_;
    Registers reg_;
    Hooks hooks_;
    Faults faults_;
    std::vector<std::string> &log_;
    RegisterFile *regs_ = nullptr;
    std::vector<TxQueue> tx_;
    std::vector<QueueRegisters> tx_registers_, rx_registers_;
    std::vector<uint32_t> tx_heads_, rx_heads_;  // rings from queue contexts: the heads the engine keeps
    std::vector<FrameCallback> callbacks_;
    uint64_t received_ = 0;
    uint32_t rx_link_security_ = 0;  // ---- 10 Gb security: rx_unwrap's answer for the frame being received
    uint64_t looped_ = 0;  // frames the MAC looped back
    uint64_t loop_lost_ = 0;  // frames lost inside the MAC's loop
    bool busy_ = false;  // a transmit in progress (a frame looped back must not restart it)
    unsigned frame_limit_ = 0;  // ---- transmit scheduler: frames this transmit may still send (0: all)
    // ---- traffic
    std::vector<FetchCallback> fetch_callbacks_;
    size_t arrival_length_ = 0;  // the frame being received, as it arrived (FCS included)
    bool secured_ = false;       // ---- link security and tags: the card's MAC took its additions off that frame
    // ---- end of traffic
    // ---- receive coalescing: the flows being joined, each closed `COALESCING_NS` after its first segment (or by a
    // segment that cannot join it) and written as one frame whose advanced write-back counts its segments.
    struct Coalescing {
        uint64_t id = 0;
        unsigned queue = 0, segments = 0;
        Frame frame;  // the joined frame, FCS stripped, up to its IP datagram's end
        uint32_t next_sequence = 0;
        bool vlan_stripped = false;
        uint16_t vlan = 0;
        uint32_t rss_type = 0, rss_hash = 0;
    };
    static constexpr uint64_t COALESCING_NS = 200000;
    // True when the frame joined (or opened) a flow being coalesced; false: write it as it is.
    bool coalesce(unsigned queue, const Frame &frame, bool vlan_stripped, uint16_t vlan, uint32_t rss_type,
                  uint32_t rss_hash);
    void close_coalescing(uint64_t id);
    std::vector<Coalescing> coalescing_;
    uint64_t coalescing_ids_ = 0;
    unsigned joined_segments_ = 0;  // the segments of the frame write_ring() writes (0: not joined)
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // scheduled closes outlive no engine
    // ---- end of receive coalescing
};

}  // namespace sim
