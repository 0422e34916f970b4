// IEEE 1588 time sync of a gigabit MAC of the m120 kind: the system time counting virtual nanoseconds, the
// signed rate correction, steps, the stop bit, target time 0 toggling the SDP level (CTRL bit 18) and the
// transmit and receive stamps latched per frame.
//
// Registers: SYSTIML/H (0xB600/0xB604; reading the residue 0xB6F8 or the low half latches the high half),
// TIMINCA (0xB608: bit 31 sign, bits 30:0 the correction in 2^-35 ns per ns), TIMADJL/H (0xB60C/0xB610: a write of
// the high half steps the time by its magnitude, bit 31 negative), TSYNCTXCTL (0xB614) and TXSTMPL/H, TSYNCRXCTL
// (0xB620) and RXSTMPL/H, RXSATRH (0xB630: sequence id in bits 31:16), 0xB634, TSAUXC (0xB640: bit 0 arms target
// 0, bit 31 stops the time), TRGTTIML/H (0xB644/0xB648), TSSDP (0x003C), ETQF0 (0x5CB0), 0x5F50. A latched stamp
// (control bit 0) holds until its high half is read.
//
// The 10 Gb kind (second generation on) keeps the time in the units its increment register sets: SYSTIML/H
// (0x8C0C/0x8C10, the same latching), TIMINCA 0x8C14 (bits 23:0 added every bits 31:24 ticks of 16 ns; a period
// of 0 counts as 1), TIMADJL/H 0x8C18/0x8C1C (up to the third generation a write of the high half steps the time by
// its magnitude, bit 31 negative; on the fourth a write of the low half steps it by bits 29:0, bit 31 negative),
// 0x8C20 bit 31 holds the time. Stamps: transmit control 0x8C00 (bit 4 enable, bit 0 latched) and 0x8C04/0x8C08,
// receive control 0x5188 and 0x51E8 (low) / 0x51A4 (high), the sequence id in 0x51A8 bits 31:16; PTP frames are
// those of EtherType filter 0x5128 with bits 31 and 30 set. The card keeps 0x5128 itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device.h"

namespace sim {

class Clock;
class RegisterFile;

class TimeSync {
public:
    static constexpr uint32_t CTRL = 0x0000, CTRL_SDP_LEVEL = 0x40000;
    static constexpr uint32_t SYSTIML = 0xB600, SYSTIMH = 0xB604, TIMINCA = 0xB608, TIMADJL = 0xB60C,
                              TIMADJH = 0xB610, TXCTL = 0xB614, TXSTMPL = 0xB618, TXSTMPH = 0xB61C, RXCTL = 0xB620,
                              RXSTMPL = 0xB624, RXSTMPH = 0xB628, RXSATRH = 0xB630, RXMTRL = 0xB634,
                              TSAUXC = 0xB640, TRGTTIML0 = 0xB644, TRGTTIMH0 = 0xB648, SYSTIMR = 0xB6F8,
                              TSSDP = 0x003C, ETQF0 = 0x5CB0, TSYNCRXCFG = 0x5F50;
    static constexpr uint16_t PTP_ETHERTYPE = 0x88F7;

    enum class Kind { Gigabit, TenGigabit };
    // The 10 Gb kind's registers (above); STAMP_HOLD of X_TIMCTL holds the time.
    static constexpr uint32_t X_TXCTL = 0x8C00, X_TXSTMPL = 0x8C04, X_TXSTMPH = 0x8C08, X_SYSTIML = 0x8C0C,
                              X_SYSTIMH = 0x8C10, X_TIMINCA = 0x8C14, X_TIMADJL = 0x8C18, X_TIMADJH = 0x8C1C,
                              X_TIMCTL = 0x8C20, X_RXCTL = 0x5188, X_RXSTMPL = 0x51E8, X_RXSTMPH = 0x51A4,
                              X_RXSATRH = 0x51A8, X_ETQF = 0x5128;
    static constexpr uint64_t X_TICK_NS = 16;

    TimeSync(Clock &clock, std::vector<std::string> &log, Kind kind = Kind::Gigabit);
    // 10 Gb kind: the fourth generation's adjustment form (set before install).
    bool adjust_in_low = false;
    ~TimeSync();
    TimeSync(const TimeSync &) = delete;
    TimeSync &operator=(const TimeSync &) = delete;

    void install(RegisterFile &regs);

    // The system time now (no side effects).
    uint64_t now() const;
    // A frame left the MAC: its transmit stamp is latched when the descriptor asked for one (or the 1588 ethertype
    // filter matches) and transmit stamping is enabled.
    // Inline, as frame_received(): most frames meet stamping off or a stamp still held.
    void frame_sent(const uint8_t *frame, size_t length, bool stamp_requested) {
        if (regs_ != nullptr && stamping(layout_.txctl)) latch_sent(frame, length, stamp_requested);
    }
    // A frame reached the MAC: a PTP frame (the enabled 1588 ethertype filter's type) latches the receive stamp
    // and its sequence id when receive stamping is enabled.
    void frame_received(const uint8_t *frame, size_t length) {
        if (regs_ != nullptr && !no_rx_timestamp && stamping(layout_.rxctl)) latch_received(frame, length);
    }

    // The generic kinds that match PTP by RXMTRL (the chipset LAN's ukb10, the m111 family's m114 kind, gigabit MAC
    // type 31): PTP frames are those of the EtherType in RXMTRL bits 15:0 (0: none; the message type in bits 23:16
    // is not checked), not those of the 1588 EtherType filter ETQF0.
    bool match_by_rxmtrl = false;
    // Fault switch "no_rx_timestamp": received frames never latch a stamp.
    bool no_rx_timestamp = false;
    // Fault switch "timesync_stopped": the system time never moves.
    bool stopped = false;

private:
    struct Layout {
        uint32_t systiml, systimh, timinca, timadjl, timadjh, txctl, txstmpl, txstmph, rxctl, rxstmpl, rxstmph,
            rxsatrh, hold, etqf;
    };
    void install_10g(RegisterFile &regs);
    void install_stamps(RegisterFile &regs);
    void rebase();
    void set_time(uint64_t value);
    void schedule_target();
    bool ptp(const uint8_t *frame, size_t length) const;
    // True while the stamp control register at `control` enables stamping (bit 4) and holds no stamp (bit 0).
    bool stamping(uint32_t control) const { return (regs_->peek(control) & 0x11) == 0x10; }
    void latch_sent(const uint8_t *frame, size_t length, bool stamp_requested);
    void latch_received(const uint8_t *frame, size_t length);

    Clock &clock_;
    std::vector<std::string> &log_;
    Kind kind_;
    Layout layout_;
    RegisterFile *regs_ = nullptr;
    uint64_t base_time_ = 0;   // system time at base_ns_
    uint64_t base_ns_ = 0;     // virtual clock when the time last changed course
    uint64_t latched_high_ = 0;
    uint64_t target_event_ = 0;
};

// The 40 Gb kind (m502): the system time counts virtual time at the rate of the increment registers, the nominal
// increment 0x333333333 (1600 x 2^30 / 125) keeping wall rate.
//
// Registers: system time low/high 0x1E4100/0x1E4120 (reading the low half latches the high half; a write of the high
// half sets the time from both), increment low 0x1E4040 and high 0x1E4060 (bits 5:0), time adjustment 0x1E4280
// (bits 30:0 the step, bit 31 backwards), transmit stamp status 0x1E4220 (bit 4 valid) with low/high 0x1E41C0/0x1E41E0,
// receive stamp status 0x85140 (bits 3:0) with slot i at 0x850C0/0x85040 + 32i; the card says when a frame latches a
// stamp.
class TimeSync40 {
public:
    static constexpr uint32_t TIME_LOW = 0x1E4100, TIME_HIGH = 0x1E4120, INC_LOW = 0x1E4040, INC_HIGH = 0x1E4060,
                              ADJUST = 0x1E4280, TX_STATUS = 0x1E4220, TX_LOW = 0x1E41C0, TX_HIGH = 0x1E41E0,
                              RX_STATUS = 0x85140, RX_LOW = 0x850C0, RX_HIGH = 0x85040;
    static constexpr uint64_t NOMINAL_INCREMENT = 0x333333333ull;

    explicit TimeSync40(Clock &clock);
    void install(RegisterFile &regs);
    // The system time now (no side effects).
    uint64_t now() const;
    uint64_t increment() const { return increment_; }
    // A PTP frame's stamps: the transmit slot (status 0x1E4220 bit 4) and the first free of the four receive slots
    // (status 0x85140 bits 3:0) take the system time while free; reading a slot's high word frees it. False: no
    // free slot, nothing latched.
    bool stamp_transmit();
    bool stamp_receive();

private:
    void rebase();

    Clock &clock_;
    RegisterFile *regs_ = nullptr;
    uint64_t base_time_ = 0, base_ns_ = 0;
    uint64_t increment_ = NOMINAL_INCREMENT;
    uint32_t latched_high_ = 0, written_low_ = 0;
};

}  // namespace sim
