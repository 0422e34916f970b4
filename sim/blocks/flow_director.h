// The flow director of a 10 Gb MAC (second generation on): a table of signature or perfect-match filters set up
// through its control register, programmed by command, and the receive steering it does. No cryptographic or
// vendor detail: the model keeps its filters by bucket hash and id as the driver names them, and finds a frame's
// filter by hashing the frame's flow itself with the keyed hash the driver's set-up programs.
//
// Registers (32-bit):
//   0xEE00 FDIRCTRL  bits 1:0 table size (0: off), bit 3 initialisation done (read-only: cleared by every write,
//                    set INIT_NS later unless "fdir_init_stuck"), bit 4 perfect-match mode, bits 14:8 drop queue,
//                    bits 20:16 the flexible word's offset in the frame (in 16-bit words); the other bits stored.
//                    A write keeps the table: only the clear-table bit of FDIRCMD empties it.
//   0xEE0C-0xEE14    cloud-mode filter words: the inner destination MAC address's bytes 0-3 (read little-endian),
//                    its bytes 4-5 in bits 15:0 and bit 31 the tunnel type (set: NVGRE, clear: VXLAN); the
//                    tunnel id word (the VXLAN header's second word, the GRE key; read little-endian)
//   0xEE18/0xEE1C    filter source / destination IPv4 address (as the frame carries it, read little-endian)
//   0xEE20           filter ports: destination << 16 | source (host order)
//   0xEE24           filter flexible word << 16 | VLAN id
//   0xEE28 FDIRHASH  bucket hash, and the signature (signature mode) or software id (perfect mode) in bits 31:16
//   0xEE2C FDIRCMD   bits 1:0 command: 1 add, 2 remove, 3 query; they clear COMMAND_NS later (never with
//                    "fdir_cmd_stuck", and nothing is done then); bit 2 (read) the queried filter exists; bits 8:5
//                    flow type bits 3:0, bit 23 its bit 4; bit 9 drop (the frame goes to the control register's
//                    drop queue, which drops it unless that queue runs); bits 22:16 queue; bits 29:24 pool; a
//                    written bit 8 clears the table
//   0xEE38           free-entry counter (storage)
//   0xEE3C/0xEE40    destination / source IPv4 masks (inverted); 0xEE44/0xEE48/0xEE78 TCP/UDP/SCTP port masks
//                    (inverted, bit order reversed in each 16-bit half); 0xEE70 field mask word (bit 6: cloud
//                    mode); 0xEE74 IPv6 and cloud masks (in cloud mode a set bit ignores a field: bit 4 + k inner MAC
//                    byte k, bit 11 the tunnel type, bit 15 - k byte k of the tunnel id word as the frame carries
//                    it, so that 0x1000 leaves the 24-bit VXLAN or NVGRE id compared); 0xEE68/0xEE6C hash
//                    keys (storage: the model hashes with its own fixed keys)
//   0xEE4C FDIRUSTAT filters added (15:0) and removed (31:16); 0xEE50 FDIRFSTAT failed adds (7:0) and removes
//                    (15:8); 0xEE54 FDIRMATCH frames steered; 0xEE58 FDIRMISS frames with no filter; 0xEE5C 0:
//                    all clear on read
//
// A frame is looked up only while the table is set up and initialised and only for IPv4 (flow type 2 TCP,
// 1 UDP, 3 SCTP, 0 any other protocol) and IPv6 (the same with bit 2 set: 6, 5, 7, 4; its addresses whole in the
// record; signature mode only, a perfect filter holding an IPv4 address). In perfect mode with cloud mode on
// (0xEE70 bit 6) only frames the card's parser takes for a tunnel are looked up: their record holds the outer
// frame's VLAN and flexible word, the flow type of the inner IP and layer 4 headers with bit 4 set, the inner
// destination MAC address, the tunnel type (0 VXLAN, 1 NVGRE, big-endian) and the tunnel id word; addresses and
// ports are not compared (their mask registers hold all ones in cloud mode). Log lines: "fdir init", "fdir add
// bucket 0x<b> id 0x<i> queue <q>", "fdir remove ...", "fdir table cleared", and "violation fdir command while the
// table initialises".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ring_offload.h"

namespace sim {

class RegisterFile;

class FlowDirector {
public:
    static constexpr uint32_t FDIRCTRL = 0xEE00, FDIRIPSA = 0xEE18, FDIRIPDA = 0xEE1C, FDIRPORT = 0xEE20,
                              FDIRVLAN = 0xEE24, FDIRHASH = 0xEE28, FDIRCMD = 0xEE2C, FDIRDIP4M = 0xEE3C,
                              FDIRSIP4M = 0xEE40, FDIRTCPM = 0xEE44, FDIRUDPM = 0xEE48, FDIRUSTAT = 0xEE4C,
                              FDIRFSTAT = 0xEE50, FDIRMATCH = 0xEE54, FDIRMISS = 0xEE58, FDIRM = 0xEE70,
                              FDIRSCTPM = 0xEE78, FDIRINNERMACL = 0xEE0C, FDIRINNERMACH = 0xEE10,
                              FDIRTNIVNI = 0xEE14, FDIRIP6M = 0xEE74;
    static constexpr uint64_t INIT_NS = 200'000, COMMAND_NS = 2'000;
    // steer(): a frame no filter takes.
    static constexpr int NO_FILTER = -1;

    struct Filter {
        uint32_t bucket = 0, id = 0;  // bucket hash; signature or software id
        uint32_t queue = 0, pool = 0, flow_type = 0;
        bool drop = false;
        uint32_t source = 0, destination = 0, ports = 0, vlan_flex = 0;  // perfect mode: the fields compared
        uint32_t inner_mac_low = 0, inner_mac_high = 0, tunnel_id = 0;   // cloud mode: the fields compared
    };

    explicit FlowDirector(std::vector<std::string> &log) : log_(log) {}
    bool init_stuck = false;     // "fdir_init_stuck": initialisation never signals done
    bool command_stuck = false;  // "fdir_cmd_stuck": commands never complete and do nothing

    void install(RegisterFile &regs);
    // The queue the flow director sends a received frame (FCS stripped) accepted for `pool` to (for a filter with
    // the drop bit, the drop queue of FDIRCTRL bits 14:8), or NO_FILTER when it is off, the frame is no IPv4 flow or
    // no filter matches. `tunnel`: the tunnel the card's parser takes the frame for (cloud mode looks up no other).
    int steer(RegisterFile &regs, const uint8_t *frame, size_t length, unsigned pool,
              const offload::Tunnel &tunnel = {});
    const std::vector<Filter> &filters() const { return filters_; }

private:
    void control_written(RegisterFile &file);
    void command_written(RegisterFile &file, uint32_t before, uint32_t after);
    void count(RegisterFile &file, uint32_t offset, uint32_t amount);

    std::vector<std::string> &log_;
    std::vector<Filter> filters_;
    uint64_t init_generation_ = 0;
};

}  // namespace sim
