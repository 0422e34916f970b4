/*
 * Models a byte-wide flash part as a state machine fed by bus writes. write() first settles a page
 * load that has paused, then refuses the byte if the part is busy, and only then hands it to the
 * decoder of the part's family; read() settles a loaded page whatever the pause. Programs and
 * erases change the memory at once, write it through to the image file and set the virtual time
 * until which the part is busy. Id mode is kept apart from the command state, so it lasts across
 * other commands until a reset command ends it.
 */
#include "parallel_flash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.h"
#include "spi_eeprom.h"
#include "spi_flash.h"

namespace sim {

namespace {

constexpr uint32_t COMMAND = 0x5555, PREFIX = 0x2AAA;
constexpr uint64_t PAGE_PAUSE_NS = 20'000;

}  // namespace

const std::vector<ParallelChip> &parallel_chips() {
    using F = ParallelChip::Family;
    // The table is built once and not changed afterwards, so the pointers find_parallel_chip()
    // returns stay valid for the rest of the run.
    static const std::vector<ParallelChip> chips = {
        {.name = "twocommand64k", .id = 0x2002, .family = F::TwoCommand, .size = 0x10000, .erase_ns = 10'000'000},
        {.name = "toggle64k", .id = 0xBFB4, .family = F::TogglePolled, .size = 0x10000},
        {.name = "toggle128k", .id = 0xBFD5, .family = F::TogglePolled, .size = 0x20000},
        {.name = "page64k", .id = 0xBF3D, .family = F::Page, .size = 0x10000, .page = 128},
    };
    return chips;
}

std::vector<std::string> parallel_flash_part_names() {
    std::vector<std::string> names;
    for (const ParallelChip &chip : parallel_chips()) names.push_back(chip.name);
    return names;
}

const ParallelChip *find_parallel_chip(const std::string &name) {
    for (const ParallelChip &chip : parallel_chips()) {
        if (chip.name == name) return &chip;
    }
    return nullptr;
}

std::vector<FaultSwitch> parallel_fault_switches() {
    return {{"parallel_weak_byte", FaultSwitch::Kind::Int, 0, 0xFFFFFFF}};
}

ParallelFlash::ParallelFlash(Clock &clock, const ParallelChip &chip, const std::string &image,
                             std::vector<std::string> &log)
    : clock_(clock), chip_(chip), log_(log), bytes_(chip.size, 0xFF), file_(image, bytes_, chip.name) {
}

ParallelFlash::~ParallelFlash() = default;

void ParallelFlash::gather(const FunctionConfig &function) {
    weak_byte_ = fault_int(function, "parallel_weak_byte", weak_byte_);
}

bool ParallelFlash::busy() const { return clock_.now_ns() < busy_until_; }

void ParallelFlash::store(uint32_t address, uint8_t value) {
    // Addresses wrap at the part's size, as in peek(): 0x10010 on a 64 KB part is byte 0x10.
    address %= chip_.size;
    if (static_cast<int64_t>(address) == weak_byte_) return;
    // 0x3C programmed over 0xF0 leaves 0x30; only an erase brings the cleared bits back.
    bytes_[address] &= value;
    file_.write(bytes_, address, 1);
}

void ParallelFlash::erase_chip() {
    log_.push_back("parallel chip erase");
    std::fill(bytes_.begin(), bytes_.end(), 0xFF);
    file_.write(bytes_, 0, bytes_.size());
    busy_until_ = clock_.now_ns() + chip_.erase_ns;
}

void ParallelFlash::commit_page() {
    // With no byte loaded the state stays PageLoad, so a read between the program command and its
    // first data byte does not cancel the command.
    if (page_.empty()) return;
    log_.push_back("parallel page program " + flash_hex(page_.front().first, 6) + " " + std::to_string(page_.size()));
    for (const auto &[address, value] : page_) store(address, value);
    page_.clear();
    state_ = State::Read;
    busy_until_ = clock_.now_ns() + chip_.page_ns;
}

uint8_t ParallelFlash::read(uint32_t address) {
    if (state_ == State::PageLoad) commit_page();
    if (busy()) {
        // The stored bit 6 is replaced, so two busy reads in a row differ whatever the byte is: on
        // a fresh part 0xFF reads as 0xFF, then as 0xBF.
        toggle_ ^= 0x40;
        return static_cast<uint8_t>((peek(address) & ~0x40) | toggle_);
    }
    if (id_mode_ && (address == 0 || address == 1)) {
        return static_cast<uint8_t>(address == 0 ? chip_.id >> 8 : chip_.id);
    }
    return peek(address);
}

void ParallelFlash::write(uint32_t address, uint8_t value) {
    ++bus_writes_;
    // A write after the pause commits the page, which makes the part busy, so that same write is
    // then refused below as a violation. A load time left from an earlier page does not matter, as
    // commit_page() returns at once while no byte is loaded.
    if (state_ == State::PageLoad && clock_.now_ns() - last_load_ns_ >= PAGE_PAUSE_NS) commit_page();
    if (busy()) {
        log_.push_back("violation parallel write " + flash_hex(value, 2) + " at " + flash_hex(address, 6) +
                       " while busy");
        return;
    }
    if (chip_.family == ParallelChip::Family::TwoCommand) {
        two_command(address, value);
    } else {
        byte_cycle(address, value);
    }
}

void ParallelFlash::two_command(uint32_t address, uint8_t value) {
    // The byte after the set-up is data whatever its value, so this test must come before the
    // command switch: 0x20 here is programmed and does not begin an erase.
    if (state_ == State::TwoProgram) {
        log_.push_back("parallel program " + flash_hex(address, 6));
        store(address, value);
        busy_until_ = clock_.now_ns() + chip_.byte_ns;
        state_ = State::Read;
        return;
    }
    if (state_ == State::TwoErase) {
        state_ = State::Read;
        if (value == 0x20) {
            erase_chip();
        } else {
            log_.push_back("violation parallel erase set-up followed by " + flash_hex(value, 2));
        }
        return;
    }
    switch (value) {
        case 0x40: state_ = State::TwoProgram; break;
        case 0x20: state_ = State::TwoErase; break;
        case 0x90: id_mode_ = true; break;
        case 0xF0:
        case 0xFF: id_mode_ = false; break;
        default: break;  // verify commands and the other families' cycles: reading goes on
    }
}

void ParallelFlash::byte_cycle(uint32_t address, uint8_t value) {
    switch (state_) {
        case State::Program:
            log_.push_back("parallel program " + flash_hex(address, 6));
            store(address, value);
            busy_until_ = clock_.now_ns() + chip_.byte_ns;
            state_ = State::Read;
            return;
        case State::PageLoad:
            // The first byte picks the page and later ones must share it. With 128-byte pages a
            // first load at 0x1234 allows 0x1200 to 0x127F; a byte outside is dropped and does not
            // restart the pause.
            if (page_.empty()) {
                page_.emplace_back(address, value);
                last_load_ns_ = clock_.now_ns();
                return;
            }
            if (address / chip_.page != page_.front().first / chip_.page) {
                log_.push_back("violation parallel page load at " + flash_hex(address, 6) + " outside the page of " +
                               flash_hex(page_.front().first, 6));
                return;
            }
            page_.emplace_back(address, value);
            last_load_ns_ = clock_.now_ns();
            return;
        case State::Prefix1:
            // A cycle that does not fit drops the sequence and is not looked at again as a
            // possible first cycle, so software has to begin anew with 0xAA.
            state_ = address == PREFIX && value == 0x55 ? State::Prefix2 : State::Read;
            return;
        case State::ErasePrefix1:
            state_ = address == PREFIX && value == 0x55 ? State::ErasePrefix2 : State::Read;
            return;
        case State::EraseSetup:
            state_ = address == COMMAND && value == 0xAA ? State::ErasePrefix1 : State::Read;
            return;
        case State::ErasePrefix2:
            state_ = State::Read;
            if (address == COMMAND && value == 0x10) {
                erase_chip();
            } else {
                log_.push_back("violation parallel erase set-up followed by " + flash_hex(value, 2));
            }
            return;
        case State::Prefix2:
            state_ = State::Read;
            if (address != COMMAND) return;
            if (value == 0x90) {
                id_mode_ = true;
            } else if (value == 0xF0) {
                id_mode_ = false;
            } else if (value == 0xA0) {
                state_ = chip_.family == ParallelChip::Family::Page ? State::PageLoad : State::Program;
                page_.clear();
            } else if (value == 0x80) {
                state_ = State::EraseSetup;
            }
            return;
        default: break;
    }
    // Reached in the Read state: the write either begins a command or is a lone 0xF0, which leaves
    // id mode at any address and without the prefix.
    if (address == COMMAND && value == 0xAA) {
        state_ = State::Prefix1;
    } else if (value == 0xF0) {
        id_mode_ = false;
    }
}

}  // namespace sim
