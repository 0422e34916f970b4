/*
 * Simulates a two-port controller as seen through a small register BAR: an EEPROM and a flash
 * behind command registers, four address and data windows into a large indexed space, an MDIO
 * master with its PHYs, and a queue engine for each port. The functions that name one NVM share a
 * Card, which owns the parts, the indexed space and the log; each M901Model owns its port's PHY
 * and engine and leaves plain pointers to them in the Card. Register accesses call into the Card,
 * and from there reach a part, a PHY or an engine. Time is virtual: an operation is done at once
 * and a deadline is noted, against which later reads report busy or complete. Creating the
 * function must come before attaching its BARs, since the registers call the engine.
 */
#include "m901.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "clock.h"
#include "device.h"
#include "nvm.h"
#include "pci.h"
#include "platform.h"
#include "queue_engine.h"
#include "spi_eeprom.h"
#include "wire.h"

namespace sim {

namespace {

// Registers of BAR 0 (4 KB).
enum : uint32_t {
    EEPROM_COMMAND = 0x20,
    EEPROM_DATA = 0x24,
    FLASH_COMMAND = 0x28,
    FLASH_DATA = 0x2C,
    PORT_CONTROL = 0x30,
    WORK_DOORBELL = 0x40,
    COMPLETION_DOORBELL = 0x44,
    WINDOW_ADDRESS = 0x50,  // + 8 n
    WINDOW_DATA = 0x54,     // + 8 n
};
constexpr unsigned WINDOWS = 4;
constexpr size_t EEPROM_WORDS = 1024;
constexpr uint32_t EEPROM_READ = 0x10000, EEPROM_WRITE = 0x20000;
// 8 + 16 + 16 = 40 bits of 400 ns each.
constexpr uint64_t EEPROM_READ_NS = 16'000;  // opcode, address and a word at 2.5 MHz
constexpr uint8_t SPI_WREN = 0x06, SPI_READ = 0x03, SPI_WRITE = 0x02;
constexpr uint32_t FLASH_BUSY = 0x1, FIFO_READY = 0x2, FIFO_FULL = 0x4;
constexpr uint64_t FLASH_BIT_NS = 20;  // the flash clock, 50 MHz

// The indexed space.
constexpr uint32_t MDIO_COMMAND = 0x2084, MDIO_STATUS = 0x21F0;
constexpr uint64_t MDIO_FRAME_NS = 25'600;  // 64 bits at 2.5 MHz
constexpr uint32_t MDIO_C45_ADDRESS = 0x0, MDIO_C45_WRITE = 0x1, MDIO_C45_READ = 0x3, MDIO_C22_WRITE = 0x5,
                   MDIO_C22_READ = 0x6;
// Index 0 is port 0, index 1 port 1; a port's block lies 0x200 above the one before, which is why
// port << 9 turns up below.
constexpr uint32_t XAUI_STATUS[2] = {0x2800, 0x2A00}, XAUI_LANES[2] = {0x280C, 0x2A0C};
constexpr uint32_t XAUI_STATUS_LINK = 0x0F0F0000, XAUI_LANES_LINK = 0xF;
constexpr uint32_t COUNTERS_FIRST = 0x2100, COUNTERS_LAST = 0x2188;
constexpr unsigned PORTS = 2;
// The queue engine's registers in the indexed space: the context address pairs of the ports, each port's reset
// pulse (port block + 0x2808 bit 0), its receive unit (+ 0x200C), the receive filters and the station address.
constexpr uint32_t CONTEXT_REGISTERS_END = 8 * PORTS, PORT_RESET = 0x2808, RX_UNIT = 0x200C;
constexpr uint32_t RX_UNICAST = 0x6018, RX_MULTICAST[2] = {0x6020, 0x6028}, RX_BROADCAST = 0x6030;
constexpr uint32_t STATION_LOW = 0x6200, STATION_HIGH = 0x6204, STATION_VALID = 1u << 20;
// Counters fed by the queue engine (port block +): frames and bytes sent, frames and bytes received.
constexpr uint32_t GOOD_TX_FRAMES = 0x2108, GOOD_TX_BYTES = 0x2100, GOOD_RX_FRAMES = 0x2144, GOOD_RX_BYTES = 0x213C;

// The 10 Gb PHY and its firmware.
constexpr uint32_t PHY_10G_ID = 0x03C6A541;
constexpr uint32_t PHY_1G_ID = 0x03C6A1D1;
constexpr uint64_t FIRMWARE_BOOT_NS = 500'000'000;
constexpr uint64_t HEARTBEAT_NS = 1'000'000;
constexpr uint16_t FIRMWARE_READY = 48, FIRMWARE_LINK = 0x70;

// What is attached to the port. Just G1 and G10 bring a PHY object; on a port with either of the
// others MDIO reads come back as 0xFFFF.
enum class PhyKind { None, Cx4, G1, G10 };
PhyKind phy_kind(const FunctionConfig &function) {
    if (function.phy.empty()) return PhyKind::None;
    if (function.phy == "cx4") return PhyKind::Cx4;
    if (function.phy == "1g") return PhyKind::G1;
    if (function.phy == "10g") return PhyKind::G10;
    throw MachineError(function.location + ": phy: expected \"cx4\", \"1g\" or \"10g\", not \"" + function.phy + "\"");
}

std::string hex(uint32_t value, int digits = 4) { return flash_hex(value, digits); }

// Drives a part through its pins, mode 0, most significant bit first: one command from select to deselect.
template <typename Part>
class SpiMaster {
public:
    // The three arguments of pins are select, clock and data in. Selecting here and deselecting in
    // the destructor makes one object exactly one command, which is why it cannot be copied and
    // why callers scope it with braces.
    explicit SpiMaster(Part &part) : part_(part) { part_.pins(true, false, false); }
    ~SpiMaster() { part_.pins(false, false, false); }
    SpiMaster(const SpiMaster &) = delete;
    SpiMaster &operator=(const SpiMaster &) = delete;

    void send(uint8_t byte) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool level = ((byte >> bit) & 1) != 0;
            // Data is set while the clock is low and held across the rising edge, where a mode 0
            // part samples it. The last call after the loop leaves the clock low, so the part can
            // put out its first answer bit.
            part_.pins(true, false, level);
            part_.pins(true, true, level);
        }
        part_.pins(true, false, false);
    }
    // Highest byte first: address 0x0104 in two bytes goes out as 0x01, then 0x04.
    void send_address(uint32_t address, unsigned bytes) {
        for (unsigned i = bytes; i-- > 0;) send(static_cast<uint8_t>(address >> (8 * i)));
    }
    // Reads the part's output after each rising edge and shifts it in from the right, so the first
    // bit ends up as bit 7. The clock is left high; the next byte starts by lowering it.
    uint8_t receive() {
        uint8_t value = 0;
        for (int bit = 0; bit < 8; ++bit) {
            part_.pins(true, false, false);
            part_.pins(true, true, false);
            value = static_cast<uint8_t>(value << 1 | (part_.data_out() ? 1 : 0));
        }
        return value;
    }

private:
    Part &part_;
};

// The 10 Gb PHY's firmware: halted by a PMA reset until the start word (1, 0xC300) = 2, running 500 ms after it;
// its heartbeat counts each virtual millisecond while it runs.
struct PhyFirmware {
    bool halted = false;
    // Lies in the future while the firmware boots. With the initial 0 the firmware runs from the
    // start of virtual time unless it is halted.
    uint64_t running_since = 0;  // virtual time the firmware (last) started
    bool no_heartbeat = false;
    // The counter's value whenever it is not moving, and the base it counts on from once the
    // firmware runs again.
    uint16_t heartbeat_frozen = 0x1234;

    bool running(uint64_t now) const { return !halted && now >= running_since; }
    // Computed from the clock, so nothing has to tick. With the frozen value 0x1234 and a start at
    // 500 ms, a read at 503 ms gives 0x1237; the cast makes it wrap at 16 bits.
    uint16_t heartbeat(uint64_t now) const {
        if (no_heartbeat || !running(now)) return heartbeat_frozen;
        return static_cast<uint16_t>(heartbeat_frozen + (now - running_since) / HEARTBEAT_NS);
    }
};

// The controller: what the functions naming one NVM share.
struct Card {
    // Members are constructed in the order declared: nvm and log must precede eeprom and flash,
    // which are given them. The flash part and its image come from the function that creates the
    // card; functions that join later do not change them.
    Card(Clock &c, std::shared_ptr<Nvm> image, const FunctionConfig &function)
        : clock(c), nvm(std::move(image)), eeprom(c, nvm, log), flash(make_flash(c, function, log)) {
        eeprom.take(false, false);
    }

    static std::unique_ptr<SpiFlash> make_flash(Clock &clock, const FunctionConfig &function,
                                                std::vector<std::string> &log) {
        const FlashChip *chip = find_flash_chip(function.flash.chip.empty() ? "heln1m" : function.flash.chip);
        if (chip == nullptr) throw MachineError(function.location + ": flash: unknown part " + function.flash.chip);
        return std::make_unique<SpiFlash>(clock, *chip, function.flash.image, log);
    }

    Clock &clock;
    std::shared_ptr<Nvm> nvm;
    std::vector<std::string> log;
    SpiEeprom eeprom;
    std::unique_ptr<SpiFlash> flash;

    // Faults gathered from every function.
    bool eeprom_stuck = false, flash_fifo_stuck = false, mdio_no_completion = false;

    // EEPROM command register (0x20) and data (0x24).
    uint32_t eeprom_command = 0, eeprom_data = 0;
    // Virtual time at which the running read is over. A write has no such deadline: it stays busy
    // for as long as the part itself says so.
    uint64_t eeprom_read_until = 0;
    bool eeprom_writing = false;
    // Flash command register (0x28) and data (0x2C).
    uint32_t flash_data = 0;
    uint64_t flash_shift_until = 0;
    // MDIO master.
    uint32_t mdio_word = 0;
    uint64_t mdio_done_ns = 0;
    // Set while a clause-45 frame still has its completion to report; mdio_status turns it into
    // bit 0 of 0x21F0 and clears it.
    bool mdio_completion_due = false;
    // Kept for each PHY and MMD pair, so address frames for one device leave the register chosen
    // in another alone. A pair that was not addressed yet reads as register 0.
    std::map<std::pair<unsigned, unsigned>, uint16_t> mdio_address;  // (PHY address, MMD) -> register
    // The indexed space: plain storage except the registers with behaviour below.
    std::map<uint32_t, uint32_t> indexed;

    // The functions by port, for the wire ends and the PHYs.
    std::string location[PORTS];
    // Not owned: each model enters its own objects in its constructor and takes them out in its
    // destructor, so an entry is null while the port has no such PHY or no function.
    Clause45Phy *phy_10g[PORTS] = {};
    Clause22Phy *phy_1g[PORTS] = {};
    PhyFirmware *firmware[PORTS] = {};
    QueueEngine *engine[PORTS] = {};

    bool eeprom_busy() const {
        if (eeprom_stuck) return true;
        return clock.now_ns() < eeprom_read_until || (eeprom_writing && eeprom.busy());
    }

    void eeprom_command_write(uint32_t value) {
        // A command during a running one is dropped, with the violation logged. The stuck fault is
        // left out of this test, because a stuck EEPROM counts as busy all the time and would log
        // each command.
        if (!eeprom_stuck && eeprom_busy()) {
            log.push_back("violation EEPROM command " + hex(value, 8) + " while busy");
            return;
        }
        eeprom_command = value;
        eeprom_writing = false;
        // The command is already stored by now, so its read or write bit stays visible for good,
        // while the part sees nothing of it.
        if (eeprom_stuck) return;
        const uint32_t word = value & 0xFFFF;
        // The word number wraps at 1024 and becomes a byte address: command 0x10005 reads word 5
        // at bytes 10 and 11, low byte first.
        const uint32_t byte = (word % EEPROM_WORDS) * 2;
        if (value & EEPROM_READ) {
            SpiMaster<SpiEeprom> spi(eeprom);
            spi.send(SPI_READ);
            spi.send_address(byte, 2);
            const uint8_t low = spi.receive();
            const uint8_t high = spi.receive();
            eeprom_data = static_cast<uint32_t>(low | high << 8);
            // The word is already in eeprom_data; the deadline just delays the moment the command
            // register shows the read as finished.
            eeprom_read_until = clock.now_ns() + EEPROM_READ_NS;
        } else if (value & EEPROM_WRITE) {
            { SpiMaster<SpiEeprom> spi(eeprom); spi.send(SPI_WREN); }
            {
                // The write enable above had to end with its own deselect, or the part would take
                // these bytes as part of that command. The brace that closes this block deselects
                // again, which starts the part's write cycle before eeprom_writing makes its busy
                // state count.
                SpiMaster<SpiEeprom> spi(eeprom);
                spi.send(SPI_WRITE);
                spi.send_address(byte, 2);
                spi.send(static_cast<uint8_t>(eeprom_data));
                spi.send(static_cast<uint8_t>(eeprom_data >> 8));
            }
            eeprom_writing = true;
        }
    }

    // The read and write bits stay up while the command runs and drop when it is done: 0x10005
    // reads back unchanged for 16 us and as 0x00005 after that.
    uint32_t eeprom_command_read() const {
        uint32_t value = eeprom_command & ~(EEPROM_READ | EEPROM_WRITE);
        if (eeprom_busy()) value |= eeprom_command & (EEPROM_READ | EEPROM_WRITE);
        return value;
    }

    // A command word: opcode in bits 31:24, a 24-bit argument. The controller shifts it out to the part at once
    // and reads busy until the bits would have left.
    void flash_command_write(uint32_t value) {
        // Busy covers the shifting of the bits, not the part's own program or erase time. A driver
        // learns about the latter by reading the part's status with opcode 0x05.
        if (clock.now_ns() < flash_shift_until) {
            log.push_back("violation flash command " + hex(value, 8) + " while the controller is busy");
            return;
        }
        const uint8_t opcode = static_cast<uint8_t>(value >> 24);
        const uint32_t argument = value & 0xFFFFFF;
        unsigned bits = 8;
        {
            // Select lasts until the block closes, so a program or erase takes effect before the
            // deadline below is set. Opcodes without a branch of their own, such as a write
            // enable, go out as a lone byte.
            SpiMaster<SpiFlash> spi(*flash);
            spi.send(opcode);
            if (opcode == 0x0B) {
                // Fast read: the aligned dword that holds the byte, lowest address in the low byte.
                spi.send_address(argument & ~3u, 3);
                // The dummy byte of a fast read. For 0x0B000102 the address becomes 0x100,
                // flash_data holds bytes 0x100 to 0x103, and the 72 bits keep the controller busy
                // for 1440 ns.
                spi.send(0);
                flash_data = 0;
                for (unsigned i = 0; i < 4; ++i) flash_data |= static_cast<uint32_t>(spi.receive()) << (8 * i);
                bits += 24 + 8 + 32;
            } else if (opcode == 0x05) {
                // Replaces the whole data register, so a driver must load FLASH_DATA after polling
                // the status and before the next program command.
                flash_data = spi.receive();
                bits += 8;
            } else if (opcode == 0x01) {
                spi.send(static_cast<uint8_t>(argument));
                bits += 8;
            } else if (opcode == 0x02) {
                spi.send_address(argument & ~3u, 3);
                // Programs the data register as one dword, low byte at the lowest address, which
                // matches the order the fast read puts it together in.
                for (unsigned i = 0; i < 4; ++i) spi.send(static_cast<uint8_t>(flash_data >> (8 * i)));
                bits += 24 + 32;
            } else if (opcode == 0xD8 || opcode == 0x20) {
                spi.send_address(argument, 3);
                bits += 24;
            }
        }
        flash_shift_until = clock.now_ns() + bits * FLASH_BIT_NS;
    }

    uint32_t flash_command_read() const {
        // With the fault on, the FIFO reports full and not ready, but commands are still carried
        // out.
        uint32_t value = flash_fifo_stuck ? FIFO_FULL : FIFO_READY;
        if (clock.now_ns() < flash_shift_until) value |= FLASH_BUSY;
        return value;
    }

    // ---- The MDIO master ------------------------------------------------------------------------------------
    void mdio_write(uint32_t value, unsigned window) {
        if (window != 0) log.push_back("violation MDIO register 0x2084 through window " + std::to_string(window));
        const uint64_t now = clock.now_ns();
        // Unlike the EEPROM and flash registers, a frame sent too early is logged and still
        // carried out, and the deadline starts over from now.
        if (now < mdio_done_ns) log.push_back("violation MDIO command while busy");
        // Kind in bits 31:28, PHY address in 27:23, MMD or register in 22:18, data in 15:0.
        // 0x308C0000 is thus a clause-45 read of PHY 1, MMD 3.
        const uint32_t kind = value >> 28, address = (value >> 23) & 0x1F, field = (value >> 18) & 0x1F;
        const uint16_t low = static_cast<uint16_t>(value);
        mdio_word = value;
        mdio_done_ns = now + MDIO_FRAME_NS;
        switch (kind) {
            case MDIO_C45_ADDRESS:
                mdio_address[{address, field}] = low;
                log.push_back("mdio address phy " + std::to_string(address) + " mmd " + std::to_string(field) +
                              " reg " + hex(low));
                break;
            case MDIO_C45_WRITE: {
                // Clause 45 takes two frames: an earlier address frame chose the register, and
                // this one carries the data. The register number does not advance between frames.
                const uint16_t reg = mdio_address[{address, field}];
                log.push_back("mdio write phy " + std::to_string(address) + " mmd " + std::to_string(field) + " reg " +
                              hex(reg) + " " + hex(low));
                if (Clause45Phy *phy = c45_at(address)) {
                    firmware_watch(address, field, reg, low);
                    phy->write(field, reg, low);
                }
                break;
            }
            case MDIO_C45_READ: {
                const uint16_t reg = mdio_address[{address, field}];
                Clause45Phy *phy = c45_at(address);
                // Without a PHY at the address the answer is all ones, as on an undriven MDIO
                // line. The data replaces the low half of the command word, where the driver reads
                // it back.
                const uint16_t data = phy != nullptr ? phy->read(field, reg) : 0xFFFF;
                mdio_word = (value & 0xFFFF0000u) | data;
                log.push_back("mdio read phy " + std::to_string(address) + " mmd " + std::to_string(field) + " reg " +
                              hex(reg) + " = " + hex(data));
                break;
            }
            case MDIO_C22_WRITE:
                log.push_back("mdio c22 write phy " + std::to_string(address) + " reg " + std::to_string(field) + " " +
                              hex(low));
                if (Clause22Phy *phy = c22_at(address)) phy->write(field, low);
                break;
            case MDIO_C22_READ: {
                Clause22Phy *phy = c22_at(address);
                const uint16_t data = phy != nullptr ? phy->read(field) : 0xFFFF;
                mdio_word = (value & 0xFFFF0000u) | data;
                log.push_back("mdio c22 read phy " + std::to_string(address) + " reg " + std::to_string(field) + " = " +
                              hex(data));
                break;
            }
            default: log.push_back("mdio frame kind " + std::to_string(kind) + " ignored"); break;
        }
        // Clause-45 frames report their completion in bit 0 of 0x21F0; clause-22 frames are timed by the driver.
        mdio_completion_due = kind == MDIO_C45_ADDRESS || kind == MDIO_C45_WRITE || kind == MDIO_C45_READ;
    }

    uint32_t mdio_status() {
        // The completion is raised when somebody looks, not by a timer, so reads and writes of the
        // status register must both come through here.
        uint32_t &status = indexed[MDIO_STATUS];
        if (mdio_completion_due && !mdio_no_completion && clock.now_ns() >= mdio_done_ns) {
            status |= 1;
            mdio_completion_due = false;
        }
        return status;
    }

    // A PHY answers at the address equal to its port number, so addresses from 2 up find nothing.
    Clause45Phy *c45_at(unsigned address) const { return address < PORTS ? phy_10g[address] : nullptr; }
    Clause22Phy *c22_at(unsigned address) const { return address < PORTS ? phy_1g[address] : nullptr; }

    // Follows the PMA writes that stop and start the PHY's firmware; other MMDs and ports without
    // a 10G PHY are ignored.
    void firmware_watch(unsigned address, unsigned mmd, uint16_t reg, uint16_t value) {
        PhyFirmware *fw = address < PORTS ? firmware[address] : nullptr;
        if (fw == nullptr || mmd != Clause45Phy::PMA) return;
        const uint64_t now = clock.now_ns();
        if (reg == 0 && (value & 0x8000)) {
            // Must come before halted is set: heartbeat() returns the old frozen value for a
            // halted firmware, and the count reached so far would be lost.
            fw->heartbeat_frozen = fw->heartbeat(now);
            fw->halted = true;
        } else if (reg == 0xC300 && value == 2 && fw->halted) {
            fw->halted = false;
            // A start word at 2 s makes the firmware run at 2.5 s. The test for halted above keeps
            // a second start word from pushing the moment back.
            fw->running_since = now + FIRMWARE_BOOT_NS;
        }
    }

    // False for a port without a function, without a wire or with the wire's link down. It is
    // asked anew on each register read, so link changes show at once.
    bool wire_up(unsigned port) const {
        if (port >= PORTS || location[port].empty()) return false;
        Wire *wire = wire_at(location[port]);
        return wire != nullptr && wire->link().up;
    }

    // ---- The indexed space ------------------------------------------------------------------------------------
    uint32_t indexed_read(uint32_t offset, unsigned window) {
        if (offset == MDIO_COMMAND) {
            if (window != 0) log.push_back("violation MDIO register 0x2084 through window " + std::to_string(window));
            return mdio_word;
        }
        if (offset == MDIO_STATUS) return mdio_status();
        for (unsigned port = 0; port < PORTS; ++port) {
            if (offset == XAUI_STATUS[port] || offset == XAUI_LANES[port]) {
                const uint32_t link_bits = offset == XAUI_STATUS[port] ? XAUI_STATUS_LINK : XAUI_LANES_LINK;
                // The link bits follow the wire and the rest comes from storage. Clearing the
                // stored value affects just those other bits, as the link bits are worked out
                // again at the next read.
                uint32_t &stored = indexed[offset];
                const uint32_t value = (stored & ~link_bits) | (wire_up(port) ? link_bits : 0);
                stored = 0;  // the other bits clear on read
                return value;
            }
        }
        // Splits the offset into port block and place within it: 0x2344 is place 0x144 of block
        // 0x2200, a counter of port 1.
        const uint32_t in_block = offset & 0x1FF, block = offset & ~0x1FFu;
        if ((block == 0x2000 || block == 0x2200) && in_block >= (COUNTERS_FIRST & 0x1FF) &&
            in_block <= (COUNTERS_LAST & 0x1FF)) {
            uint32_t &counter = indexed[offset];
            const uint32_t value = counter;
            // A read takes the count away. The words of a 64-bit pair clear one by one, so a
            // reader has to fetch both halves.
            counter = 0;
            return value;
        }
        // Looked up with find, so reading an offset that was not written gives 0 without adding an
        // entry.
        auto found = indexed.find(offset);
        return found == indexed.end() ? 0 : found->second;
    }

    void indexed_write(uint32_t offset, uint32_t value, unsigned window) {
        if (offset == MDIO_COMMAND) {
            mdio_write(value, window);
            return;
        }
        if (offset == MDIO_STATUS) {
            // Calling mdio_status first latches a completion that is due but not yet seen, so this
            // write clears it. A completion whose frame is still running stays pending and appears
            // later.
            indexed[MDIO_STATUS] = mdio_status() & ~value;  // write 1 to clear
            return;
        }
        // Stored before the engine is told, because the engine reads the indexed space through a
        // hook that looks in this map.
        indexed[offset] = value;
        // The control queue pair's context address of port q (8 q + 4 high, then 8 q low), and the port's reset.
        if (offset < CONTEXT_REGISTERS_END && offset % 4 == 0 && engine[offset / 8] != nullptr) {
            // Offsets 0 to 15 hold one pair for each port: 12 is the high half for port 1, 8 its
            // low half.
            engine[offset / 8]->context_register(offset % 8 == 4, value);
            return;
        }
        for (unsigned port = 0; port < PORTS; ++port) {
            if (offset == (port << 9) + PORT_RESET && (value & 1) != 0 && engine[port] != nullptr) engine[port]->reset();
        }
    }

    // Plain lookup without the side effects of indexed_read: counters are not cleared and the link
    // bits are not worked out. The engine, the filters and add_counter rely on this.
    uint32_t stored(uint32_t offset) const {
        auto found = indexed.find(offset);
        return found == indexed.end() ? 0 : found->second;
    }

    // A clear-on-read counter (with the high word of a pair) of the port's block.
    void add_counter(unsigned port, uint32_t low, uint64_t value, bool pair) {
        const uint32_t base = port << 9;
        uint64_t total = stored(base + low) + value;
        if (pair) total += static_cast<uint64_t>(stored(base + low + 4)) << 32;
        indexed[base + low] = static_cast<uint32_t>(total);
        if (pair) indexed[base + low + 4] = static_cast<uint32_t>(total >> 32);
    }

    // The port's receive unit and filters: the station address, unicast and multicast promiscuity, broadcasts.
    bool accepts(unsigned port, const Frame &frame) const {
        // A frame shorter than a destination address has nothing to match, and the indexing below
        // needs those six bytes. Bit 0 of the receive unit turns the port's reception on.
        if (frame.size() < 6 || (stored((port << 9) + RX_UNIT) & 1) == 0) return false;
        const uint32_t bit = 1u << port;
        const bool broadcast = std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xFF; });
        // Tested ahead of the group bit, which a broadcast carries too; otherwise multicast
        // promiscuity would let broadcasts through.
        if (broadcast) return (stored(RX_BROADCAST) & bit) != 0;
        if ((frame[0] & 1) != 0) return ((stored(RX_MULTICAST[0]) | stored(RX_MULTICAST[1])) & bit) != 0;
        // High holds address bytes 0 and 1 with the valid bit, low holds bytes 2 to 5: bytes 02 00
        // 00 07 01 03 are high 0x100200 and low 0x00070103. The pair is not split by port, so both
        // ports match the same address.
        const uint32_t low = stored(STATION_LOW), high = stored(STATION_HIGH);
        const bool station = (high & STATION_VALID) != 0 && frame[0] == ((high >> 8) & 0xFF) &&
                             frame[1] == (high & 0xFF) && frame[2] == (low >> 24) && frame[3] == ((low >> 16) & 0xFF) &&
                             frame[4] == ((low >> 8) & 0xFF) && frame[5] == (low & 0xFF);
        return station || (stored(RX_UNICAST) & bit) != 0;
    }
};

// Weak entries, so the card goes with its last function. A live card holds its Nvm and thereby
// keeps the key's address from being reused.
std::map<const Nvm *, std::weak_ptr<Card>> &cards() {
    static std::map<const Nvm *, std::weak_ptr<Card>> all;
    return all;
}

// One function, that is one port, of a controller. It holds a share of the Card and owns the
// port's PHY, PHY firmware state and queue engine, whose addresses the Card keeps; the object must
// therefore stay where it was built.
class M901Model : public RegisterModel {
public:
    M901Model(Clock &clock, const FunctionConfig &function, std::shared_ptr<Card> card)
        : RegisterModel(clock, function), card_(std::move(card)), port_(function.function % PORTS),
          kind_(phy_kind(function)) {
        Card &c = *card_;
        // Ports are the function number modulo 2, so functions 0 and 2 would collide. The same
        // location may register again, which lets a function be built anew while its old model
        // still exists.
        if (!c.location[port_].empty() && c.location[port_] != function.location) {
            throw MachineError(function.location + ": a second m901 function of port " + std::to_string(port_) +
                               " on one controller");
        }
        c.location[port_] = function.location;
        if (kind_ == PhyKind::G10) {
            phy_10g_ = std::make_unique<Clause45Phy>(clock, Clause45Phy::Config{.id = PHY_10G_ID});
            add_10g_registers();
            // A halted firmware can still be started by the driver's start word; without a
            // heartbeat it runs, but its counter stands still.
            firmware_.halted = fault_bool(function, "phy_fw_halted");
            firmware_.no_heartbeat = fault_bool(function, "phy_fw_no_heartbeat");
            c.phy_10g[port_] = phy_10g_.get();
            c.firmware[port_] = &firmware_;
        } else if (kind_ == PhyKind::G1) {
            phy_1g_ = std::make_unique<Clause22Phy>(clock, Clause22Phy::Config{.id = PHY_1G_ID});
            c.phy_1g[port_] = phy_1g_.get();
        }
        make_queue_engine(clock, function);
    }

    ~M901Model() override {
        Card &c = *card_;
        // The pointers are compared first, because a newer model of the same port may have put its
        // own in their place already.
        if (c.phy_10g[port_] == phy_10g_.get()) c.phy_10g[port_] = nullptr;
        if (c.phy_1g[port_] == phy_1g_.get()) c.phy_1g[port_] = nullptr;
        if (c.firmware[port_] == &firmware_) c.firmware[port_] = nullptr;
        if (c.location[port_] == function().location) c.location[port_].clear();
        if (c.engine[port_] == engine_.get()) c.engine[port_] = nullptr;
    }

    QueueEngine &engine() { return *engine_; }
    void count_frames(uint64_t *frames) { frames_ = frames; }

    Card &card() { return *card_; }
    Clause45Phy *phy_10g() { return phy_10g_.get(); }
    Clause22Phy *phy_1g() { return phy_1g_.get(); }

    void attach_bars(const std::vector<BarInfo> &bars) override {
        PciDevice::attach_bars(bars);
        if (const BarInfo *memory = first_memory_bar()) build(bar(memory->index));
    }

private:
    // ---- queue engine (sim/blocks/queue_engine.h): the port's queues, its wire and counters
    void make_queue_engine(Clock &clock, const FunctionConfig &function) {
        QueueEngine::Hooks hooks;
        // The engine's accesses bypass indexed_read and indexed_write: its reads clear no
        // counters, and its writes cannot trigger a reset or a context load in turn.
        hooks.read_indexed = [this](uint32_t offset) { return card_->stored(offset); };
        hooks.write_indexed = [this](uint32_t offset, uint32_t value) { card_->indexed[offset] = value; };
        hooks.phy_loopback = [this]() {
            // Bit 14 of PHY XS register 0xC000, which the driver sets over MDIO. It is peeked at,
            // so the query leaves no trace in the log.
            return phy_10g_ != nullptr && (phy_10g_->peek(Clause45Phy::PHY_XS, 0xC000) & 0x4000) != 0;
        };
        hooks.to_wire = [this](const Frame &frame) {
            if (wire_ != nullptr) wire_->send(frame);
        };
        hooks.accept = [this](const Frame &frame) { return card_->accepts(port_, frame); };
        hooks.count = [this](bool transmit, size_t bytes) {
            // One counter for both directions, separate from the card's clear-on-read counters, so
            // the caller's total does not drop when the driver reads statistics.
            if (frames_ != nullptr) ++*frames_;
            card_->add_counter(port_, transmit ? GOOD_TX_FRAMES : GOOD_RX_FRAMES, 1, true);
            card_->add_counter(port_, transmit ? GOOD_TX_BYTES : GOOD_RX_BYTES, bytes, true);
        };
        QueueEngine::Faults faults;
        faults.cqp_no_ack = fault_bool(function, "cqp_no_ack");
        // Given in milliseconds: 3 becomes 3,000,000 ns, and 0, the value without the switch,
        // means no delay.
        faults.completion_late_ns = static_cast<uint64_t>(fault_int(function, "completion_late", 0)) * 1'000'000;
        faults.nic_completion_lost = fault_int(function, "nic_completion_lost", 0);
        faults.rx_error = fault_int(function, "rx_error", 0);
        faults.tx_error = fault_int(function, "tx_error", 0);
        faults.tx_stall = fault_bool(function, "tx_stall");
        auto error = function.faults.find("control_error");
        if (error != function.faults.end()) {
            const std::string &text = std::get<std::string>(error->second);
            unsigned opcode = 0, code = 0;
            // The opcode is decimal, while %i also takes a code in hexadecimal: "12:0x8001" gives
            // opcode 12 and code 0x8001. Opcodes above 63 and a code of 0 are rejected.
            if (std::sscanf(text.c_str(), "%u:%i", &opcode, reinterpret_cast<int *>(&code)) != 2 || opcode > 63 ||
                code == 0)
                throw MachineError(function.location + ": control_error: expected \"opcode:code\", not \"" + text + "\"");
            faults.control_error_opcode = opcode;
            faults.control_error_code = code;
        }
        engine_ = std::make_unique<QueueEngine>(clock, port_, QueueEngine::Formats{}, std::move(hooks), faults,
                                                card_->log);
        card_->engine[port_] = engine_.get();
        wire_ = wire_at(function.location);
        // Attached last, since a frame that arrives goes straight to engine_, which has to exist
        // by then.
        if (wire_ != nullptr) wire_->attach([this](Frame frame, bool bad_fcs) { engine_->receive(std::move(frame), bad_fcs); });
    }
    // ---- end of queue engine

    void add_10g_registers() {
        Clause45Phy &phy = *phy_10g_;
        Clock &clock = card_->clock;
        phy.add(Clause45Phy::PHY_XS, 0xC000, {.writable = 0xFFFF});  // bit 14: loopback
        // These registers are read-only for the driver and computed at each read, so they follow
        // the virtual clock and the wire without updates.
        phy.add(Clause45Phy::PCS, 0xD7EE, {.writable = 0, .on_read = [this, &clock](uint16_t) {
                                               return firmware_.heartbeat(clock.now_ns());
                                           }});
        phy.add(Clause45Phy::PCS, 0xD7FD, {.writable = 0, .on_read = [this, &clock](uint16_t) -> uint16_t {
                                               // Reads 0 while the firmware is halted or booting,
                                               // even with the link up; after that it tells a ready
                                               // firmware without link from one with it.
                                               if (!firmware_.running(clock.now_ns())) return 0;
                                               return card_->wire_up(port_) ? FIRMWARE_LINK : FIRMWARE_READY;
                                           }});
        phy.add(Clause45Phy::PCS, 0x21, {.writable = 0, .on_read = [this](uint16_t) -> uint16_t {
                                             return card_->wire_up(port_) ? 0x8000 : 0;
                                         }});
        phy.add(Clause45Phy::AN, 0x30, {.writable = 0, .on_read = [this](uint16_t) -> uint16_t {
                                            return card_->wire_up(port_) ? 0x19 : 0;
                                        }});
        // The script's other registers are plain storage.
        for (uint16_t reg : {0xC300, 0xC302, 0xC314, 0xC316, 0xC318, 0xC319, 0xC31A, 0xD003, 0xD006, 0xD007, 0xD008,
                             0xF00D, 0xF00E, 0xF00F})
            phy.add(Clause45Phy::PMA, reg, {.writable = 0xFFFF});
        // Plain storage without behaviour. A write to PMA register 0xC300 has its effect through
        // Card::firmware_watch, which sees it on the way to the PHY.
        for (uint16_t reg : {0x22, 0x23, 0x26, 0x27, 0x28, 0xE854}) phy.add(Clause45Phy::PCS, reg, {.writable = 0xFFFF});
    }

    // Callbacks return and change the Card's values instead of the register file's own, so both
    // functions of a controller see the same EEPROM and flash registers.
    void build(RegisterFile &regs) {
        regs.add({.offset = EEPROM_COMMAND, .name = "EEPROM_COMMAND", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return card_->eeprom_command_read(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                      card_->eeprom_command_write(after);
                  }});
        regs.add({.offset = EEPROM_DATA, .name = "EEPROM_DATA", .writable = 0xFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return card_->eeprom_data; },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                      // A write while the EEPROM is busy is ignored, so it cannot replace the word
                      // being read or written.
                      if (!card_->eeprom_busy()) card_->eeprom_data = after & 0xFFFF;
                  }});
        regs.add({.offset = FLASH_COMMAND, .name = "FLASH_COMMAND", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return card_->flash_command_read(); },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { card_->flash_command_write(after); }});
        regs.add({.offset = FLASH_DATA, .name = "FLASH_DATA", .writable = 0xFFFFFFFF,
                  .on_read = [this](RegisterFile &, uint32_t) { return card_->flash_data; },
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { card_->flash_data = after; }});
        regs.add({.offset = PORT_CONTROL, .name = "storage", .writable = 0xFFFFFFFF});
        regs.add({.offset = WORK_DOORBELL, .name = "WORK_DOORBELL", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { engine_->work_doorbell(after); }});
        regs.add({.offset = COMPLETION_DOORBELL, .name = "COMPLETION_DOORBELL", .writable = 0xFFFFFFFF,
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { engine_->completion_doorbell(after); }});
        // Window 2 has its address register at 0x60 and its data at 0x64. Each data access peeks
        // at the address, which does not advance by itself. The addresses belong to the function's
        // own register file while the space behind them is shared; n is passed on to check that
        // MDIO goes through window 0.
        for (unsigned n = 0; n < WINDOWS; ++n) {
            regs.add({.offset = WINDOW_ADDRESS + 8 * n, .name = "WINDOW_ADDRESS", .writable = 0xFFFFFFFF});
            regs.add({.offset = WINDOW_DATA + 8 * n, .name = "WINDOW_DATA", .writable = 0xFFFFFFFF,
                      .on_read = [this, n](RegisterFile &file, uint32_t) {
                          return card_->indexed_read(file.peek(WINDOW_ADDRESS + 8 * n), n);
                      },
                      .on_write = [this, n](RegisterFile &file, uint32_t, uint32_t after) {
                          card_->indexed_write(file.peek(WINDOW_ADDRESS + 8 * n), after, n);
                      }});
        }
    }

    std::shared_ptr<Card> card_;
    unsigned port_;
    PhyKind kind_;
    std::unique_ptr<Clause45Phy> phy_10g_;
    std::unique_ptr<Clause22Phy> phy_1g_;
    PhyFirmware firmware_;
    std::unique_ptr<QueueEngine> engine_;
    // Null when the function has no wire; frames to send are then dropped.
    Wire *wire_ = nullptr;
    uint64_t *frames_ = nullptr;
};

M901Model &model_at(const std::string &location) { return device_as<M901Model>(location, "an m901"); }

}  // namespace

std::vector<uint16_t> m901_dual_image() { return m901_image(M901Image{}); }

std::vector<std::string> m901_log(const std::string &location) { return model_at(location).card().log; }
void m901_clear_log(const std::string &location) { model_at(location).card().log.clear(); }

// Picks the lines that begin with "violation " and adds the engine's own memory complaints. The
// log part goes away with m901_clear_log, which does not touch what the engine keeps.
std::vector<std::string> m901_log_problems(const std::string &location) {
    std::vector<std::string> problems;
    for (const std::string &line : m901_log(location)) {
        if (line.rfind("violation ", 0) == 0) problems.push_back(line);
    }
    for (const std::string &line : model_at(location).engine().memory_problems()) problems.push_back(line);
    return problems;
}

// Shows the stored value and leaves it alone: a counter is not cleared, and link bits computed
// from the wire are not in it.
uint32_t m901_indexed(const std::string &location, uint32_t offset) {
    const auto &indexed = model_at(location).card().indexed;
    auto found = indexed.find(offset);
    return found == indexed.end() ? 0 : found->second;
}

// Changes storage alone. Setting a port's reset bit or a context address this way does not reach
// the queue engine.
void m901_set_indexed(const std::string &location, uint32_t offset, uint32_t value) {
    model_at(location).card().indexed[offset] = value;
}

Clause45Phy *m901_phy_10g(const std::string &location) { return model_at(location).phy_10g(); }
Clause22Phy *m901_phy_1g(const std::string &location) { return model_at(location).phy_1g(); }
SpiFlash &m901_flash(const std::string &location) { return *model_at(location).card().flash; }
void m901_count_frames(const std::string &location, uint64_t *frames) { model_at(location).count_frames(frames); }
std::vector<std::string> m901_queue_objects(const std::string &location) { return model_at(location).engine().objects(); }

ModelDefinition m901_model() {
    ModelDefinition definition;
    definition.name = "m901";
    definition.needs_nvm = true;
    definition.faults = {{"eeprom_stuck", FaultSwitch::Kind::Bool},
                         {"write_protect", FaultSwitch::Kind::Bool},
                         {"drop_write", FaultSwitch::Kind::Int, 1, INT64_MAX},
                         {"flash_fifo_stuck", FaultSwitch::Kind::Bool},
                         {"mdio_no_completion", FaultSwitch::Kind::Bool},
                         {"phy_fw_halted", FaultSwitch::Kind::Bool},
                         {"phy_fw_no_heartbeat", FaultSwitch::Kind::Bool},
                         // ---- queue engine
                         {"cqp_no_ack", FaultSwitch::Kind::Bool},
                         {"control_error", FaultSwitch::Kind::String},
                         {"completion_late", FaultSwitch::Kind::Int, 1, 10000},
                         {"nic_completion_lost", FaultSwitch::Kind::Int, 1, INT64_MAX},
                         {"rx_error", FaultSwitch::Kind::Int, 1, INT64_MAX},
                         {"tx_error", FaultSwitch::Kind::Int, 1, INT64_MAX},
                         {"tx_stall", FaultSwitch::Kind::Bool}};
    for (const FaultSwitch &flash : flash_fault_switches()) definition.faults.push_back(flash);
    definition.create = [](Platform &platform, const FunctionConfig &function,
                           std::shared_ptr<Nvm> nvm) -> std::unique_ptr<Device> {
        require_card_nvm(function, nvm, "m901");
        // Has to match EEPROM_WORDS, by which the command register wraps its word numbers.
        if (nvm->size_words() != EEPROM_WORDS)
            throw MachineError(function.location + ": nvm: an m901 EEPROM holds 1024 words");
        std::weak_ptr<Card> &slot = cards()[nvm.get()];
        std::shared_ptr<Card> card = slot.lock();
        // The first function of an NVM, or one created after the others have gone, gets a new card
        // with an empty log and indexed space; the rest join the one that is there.
        if (card == nullptr || card->nvm != nvm) {
            card = std::make_shared<Card>(platform.clock, nvm, function);
            slot = card;
        }
        card->eeprom.faults.write_protect |= fault_bool(function, "write_protect");
        // The present value is the default, so a function that does not name the switch leaves the
        // setting alone and the last one that does wins. The yes-or-no switches are ORed and stay
        // on for the card once set.
        card->eeprom.faults.drop_write = fault_int(function, "drop_write", card->eeprom.faults.drop_write);
        card->flash->gather(function);
        card->eeprom_stuck |= fault_bool(function, "eeprom_stuck");
        card->flash_fifo_stuck |= fault_bool(function, "flash_fifo_stuck");
        card->mdio_no_completion |= fault_bool(function, "mdio_no_completion");
        return std::make_unique<M901Model>(platform.clock, function, card);
    };
    return definition;
}

}  // namespace sim
