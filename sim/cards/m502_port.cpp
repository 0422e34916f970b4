#include "m502_port.h"

#include <cstdio>

#include "clock.h"
#include "device.h"
#include "spi_eeprom.h"
#include "spi_flash.h"

namespace sim {

namespace {

// The blocks of the register self-test: first register, bits the hardware stores, count, stride. The queue blocks
// hold 2048 registers, the vector blocks 512; nothing answers past them.
struct Block {
    uint32_t offset, bits, count, stride;
};
constexpr Block REGISTER_BLOCKS[] = {
    {0x104000, 0x0000FFBF, 2048, 4}, {0x038000, 0x00000FFF, 3, 0x80}, {0x030000, 0x00000FFF, 512, 4},
    {0x030800, 0x00000FFF, 512, 4},  {0x031000, 0x00000FFF, 512, 4},  {0x038400, 0x0000000C, 1, 4},
    {0x038500, 0x00001FFF, 1, 4},    {0x035000, 0x000007FF, 8, 4},    {0x03C000, 0x000000FF, 2048, 4},
    {0x03A000, 0x000000FF, 2048, 4}, {0x038800, 0xF7F20000, 1, 4},
};
constexpr uint32_t LED_MODE_RESET = 1u << 12;  // LED mode 1
constexpr uint32_t LED_FUNCTION = 0x80;        // bits 9:7 001: the pin drives an LED
constexpr uint32_t LED_PIN_FIRST = 22, LED_PIN_LAST = 29, GPIO_PORT = 0x3, GPIO_NOT_LED = 0x8;
constexpr uint16_t LED_SELECTED = 0x0020;  // bits 7:4 of the register that drives the link LED
constexpr unsigned PHY_LOOPBACK_CONTROL = 0xC444, PHY_EXTERNAL_LOOPBACK = 0xE400, PHY_LINK_STATE = 0xE812;
constexpr uint16_t PHY_LINK_STATE_LOOPED = 0x3310, AN_LINK_COMPLETE = 0x0024;
constexpr uint16_t AQUANTIA_ID_HIGH = 0x0154;

}  // namespace

M502Port::M502Port(Clock &clock, std::vector<std::string> &log)
    : clock_(clock), log_(log), mdio_([this](unsigned address) -> Clause45Phy * {
          return address >= 1 && address <= 4 ? phy45_[address - 1].get() : nullptr;
      }) {
    for (unsigned p = 0; p < 4; ++p) {
        phy45_[p] = std::make_unique<Clause45Phy>(clock, Clause45Phy::Config{.id = 0x02A7E540u + p});
        // The LED registers of the vendor device: the second drives the link LED.
        for (unsigned r = 0; r < 3; ++r)
            phy45_[p]->add(Clause45Phy::VENDOR, 0xC430 + r, {.reset = r == 1 ? LED_SELECTED : uint16_t{0}});
        // The loopbacks of the Aquantia kind: MMD 4 0xC444 bit 11 loops the system side, MMD 1 0xE400 bit 15 the
        // line side. While one is on (and not "phy_loopback_never") the PHY's link state (MMD 4 0xE812) reads
        // 0x3310, and the line-side loop negotiates with itself: the auto-negotiation status shows link and
        // completion.
        Clause45Phy &phy = *phy45_[p];
        phy.add(Clause45Phy::PHY_XS, PHY_LOOPBACK_CONTROL, {.writable = 0xFFFF});
        phy.add(Clause45Phy::PMA, PHY_EXTERNAL_LOOPBACK, {.writable = 0xFFFF});
        phy.add(Clause45Phy::PHY_XS, PHY_LINK_STATE, {.writable = 0, .on_read = [this, &phy](uint16_t) {
                    return phy_loopback(phy) != 0 ? PHY_LINK_STATE_LOOPED : uint16_t{0};
                }});
        phy.add(Clause45Phy::AN, 1, {.reset = 0x0008, .writable = 0, .on_read = [this, &phy](uint16_t value) {
                    value = static_cast<uint16_t>(value & ~AN_LINK_COMPLETE);
                    if (phy.link_up() || phy_loopback(phy) == PHY_EXTERNAL_LOOPBACK) value |= AN_LINK_COMPLETE;
                    return value;
                }});
    }
    phy22_ = std::make_unique<Clause22Phy>(clock, Clause22Phy::Config{.id = 0x02A7E5A1});
    mdio_.clause22_at = [this](unsigned address) { return address == phy22_address_ ? phy22_.get() : nullptr; };
}

// Which loopback the PHY runs: the system side (its control register) or the line side (its register), 0 for none.
unsigned M502Port::phy_loopback(const Clause45Phy &phy) const {
    if (phy_loopback_stuck_) return 0;
    if ((phy.peek(Clause45Phy::PHY_XS, PHY_LOOPBACK_CONTROL) & 0x0800) != 0) return PHY_LOOPBACK_CONTROL;
    if ((phy.peek(Clause45Phy::PMA, PHY_EXTERNAL_LOOPBACK) & 0x8000) != 0) return PHY_EXTERNAL_LOOPBACK;
    return 0;
}

M502Port::PhyLoop M502Port::phy_loop(unsigned port) const {
    port &= 3;
    if (const EjkPhy *ejk = ejk_[port].get(); ejk != nullptr) {
        if (ejk->pcs_loopback()) return PhyLoop::Pcs;
        if (ejk->pma_loopback()) return PhyLoop::Phy;
        return PhyLoop::None;
    }
    switch (phy_loopback(*phy45_[port])) {
    case PHY_LOOPBACK_CONTROL: return PhyLoop::Phy;
    case PHY_EXTERNAL_LOOPBACK: return PhyLoop::External;
    default: return PhyLoop::None;
    }
}

void M502Port::ejk_count(unsigned port, bool transmit, uint8_t link_speed, size_t bytes) {
    EjkPhy *ejk = ejk_[port & 3].get();
    if (ejk == nullptr) return;
    const unsigned base = link_speed == 0x02 ? 0xB010 : link_speed == 0x08 || link_speed == 0x40 ? 0xA010 : 0;
    if (base != 0) ejk->count(transmit, base, 1, bytes);
}

bool M502Port::ejk_line_loopback(unsigned port) const {
    const EjkPhy *ejk = ejk_[port & 3].get();
    return ejk != nullptr && (phy45_[port & 3]->peek(Clause45Phy::PCS, 0xF010) & 0xF000) == 0xF000;
}

void M502Port::gather(const FunctionConfig &function) {
    // The external PHY of the device id's group, or the one "phy" names: the Aquantia kind carries its firmware
    // flash behind the NVR interface of the PHY at the third address; the Cortina kind keeps its configuration in
    // an EEPROM behind it and answers the combined protocol on port 0's bus.
    static constexpr uint16_t AQUANTIA_IDS[] = {0x5C2A, 0x5C2E, 0x5D46, 0x5D47};
    static constexpr uint16_t CORTINA_IDS[] = {0x5D45};
    static constexpr uint16_t EJK_IDS[] = {0x5C23, 0x5C24};
    std::string phy;
    if (auto found = function.faults.find("phy"); found != function.faults.end())
        phy = std::get<std::string>(found->second);
    if (phy.empty())
        for (uint16_t id : AQUANTIA_IDS)
            if (id == function.device_id) phy = "aquantia";
    if (phy.empty())
        for (uint16_t id : CORTINA_IDS)
            if (id == function.device_id) phy = "cortina";
    if (phy.empty())
        for (uint16_t id : EJK_IDS)
            if (id == function.device_id) phy = "ejk";
    if (!phy.empty() && phy != "aquantia" && phy != "cortina" && phy != "ejk" && phy != "none")
        throw FunctionError("faults.phy", "expected \"aquantia\", \"cortina\", \"ejk\" or \"none\"");
    // The 1000BASE-T id's clause-22 PHY answers at its port's address (the address table's); "media" gives it
    // another identifier.
    if (function.device_id == 0x5D48) phy22_address_ = (function.function & 3) + 1;
    if (function.media.phy_id != 0 && phy22_->config().id != function.media.phy_id)
        phy22_ = std::make_unique<Clause22Phy>(clock_, Clause22Phy::Config{.id = function.media.phy_id});
    // The Ejk kind: a retimer with its own processor, SBus and EEPROM on each port's clause-45 PHY.
    const unsigned own_port = function.function & 3;
    if (phy == "ejk" && ejk_[own_port] == nullptr) ejk_[own_port] = std::make_unique<EjkPhy>(*phy45_[own_port], log_);
    if (ejk_[own_port] != nullptr) ejk_[own_port]->gather(function);
    gpio_reset_unconfigured_ |= fault_bool(function, "gpio_reset_unconfigured");
    led_pin_function_ |= fault_bool(function, "led_pin_function");
    if (phy == "aquantia" && nvr_ == nullptr) {
        phy_flash_ = std::make_unique<SpiFlash>(clock_, *find_flash_chip("capacity512k"), "", log_);
        nvr_ = std::make_unique<NvrFlash>(*phy45_[FLASH_PHY], *phy_flash_, log_);
    }
    if (nvr_ != nullptr) nvr_->gather(function);
    // The Aquantia kind's identifier and the registers its register test writes: PMA 9 (bits 4:0), PCS 34 and 35,
    // PHY XS 0xD401 (bits 13, 11:0), vendor 259 and 261.
    if (phy == "aquantia" && !copper_registers_) {
        copper_registers_ = true;
        for (auto &port_phy : phy45_) {
            port_phy->add(Clause45Phy::PMA, 2, {.reset = AQUANTIA_ID_HIGH, .writable = 0});
            port_phy->add(Clause45Phy::PMA, 9, {.writable = 0x001F});
            port_phy->add(Clause45Phy::PCS, 34, {});
            port_phy->add(Clause45Phy::PCS, 35, {});
            port_phy->add(Clause45Phy::PHY_XS, 0xD401, {.writable = 0x2FFF});
            port_phy->add(Clause45Phy::VENDOR, 259, {});
            port_phy->add(Clause45Phy::VENDOR, 261, {});
        }
    }
    if (phy == "cortina" && eeprom_phy_ == nullptr) {
        eeprom_phy_ = std::make_unique<EepromPhy>(clock_, CORTINA_EEPROM_BYTES, log_);
        combined_phy_ = std::make_unique<CombinedPhy>(*eeprom_phy_);
        i2c_[0].attach(CORTINA_PHY, combined_phy_.get());
    }
    if (eeprom_phy_ != nullptr) eeprom_phy_->gather(function);
    mdio_.faults.stuck |= fault_bool(function, "mdio_stuck");
    mfp_mode_ |= fault_bool(function, "mfp_mode");
    core_reset_slow_ |= fault_bool(function, "core_reset_slow");
    kwtp_stuck_ |= fault_bool(function, "kwtp_stuck");
    phy_loopback_stuck_ |= fault_bool(function, "phy_loopback_stuck") || fault_bool(function, "phy_loopback_never");
    i2c_engine_stuck_ |= fault_bool(function, "i2c_engine_stuck");
    if (function.faults.count("clock_stretch_us") != 0)
        combined_.stretch = static_cast<uint64_t>(fault_int(function, "clock_stretch_us", 0)) * 1000;
    const unsigned port = function.function & 3;
    i2c_[port].faults.no_ack |= fault_bool(function, "i2c_no_ack");
    if (function.module.present && module_a0_[port] == nullptr) {
        module_a0_[port] = std::make_unique<I2cMemory>(function.module.a0);
        module_a2_[port] = std::make_unique<I2cMemory>(function.module.a2);
        i2c_[port].attach(SfpModule::A0, module_a0_[port].get());
        i2c_[port].attach(SfpModule::A2, module_a2_[port].get());
    }
    if (function.model == "m503" && phy_id_nvm_ == nullptr) {
        const int64_t at = function.faults.count("phy_id_nvm_port") != 0 ? fault_int(function, "phy_id_nvm_port", 1) : 1;
        if (at != 1 && at != 3) throw FunctionError("faults.phy_id_nvm_port", "expected 1 or 3");
        phy_id_nvm_ = std::make_unique<I2cMemory>();
        i2c_[at].attach(PHY_ID_NVM, phy_id_nvm_.get());
    }
    kwtp_error_ |= fault_bool(function, "kwtp_error");
    if (function.faults.count("function_count") != 0)
        function_count_ = static_cast<uint32_t>(fault_int(function, "function_count", 2));
    if (auto found = function.faults.find("reg_stuck"); found != function.faults.end()) {
        const std::string text = std::get<std::string>(found->second);
        unsigned offset = 0, bits = 0;
        char extra = 0;
        if (std::sscanf(text.c_str(), "%x:%x%c", &offset, &bits, &extra) != 2 || (offset & 3) != 0 || bits == 0)
            throw FunctionError("faults.reg_stuck", "expected \"<offset>:<bits>\" in hexadecimal like \"0x104000:0x1\"");
        stuck_.emplace_back(offset, bits);
    }
}

void M502Port::attach(RegisterFile &regs, uint32_t function, std::function<void(uint32_t trigger)> reset) {
    const uint32_t port = function & 3;
    // MDIO master of port 0 (the others have no PHYs) and the address table: device n at bits 5n+9:5n+5.
    regs.add({.offset = MSCA, .name = "GLGEN_MSCA", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &file, uint32_t) { return mdio_.read_command(file.clock().now_ns()); },
              .on_write = [this](RegisterFile &file, uint32_t, uint32_t after) {
                  mdio_.write_command(after, file.clock().now_ns(), true, log_);
              }});
    regs.add({.offset = MSRWD, .name = "GLGEN_MSRWD", .writable = 0xFFFF,
              .on_read = [this](RegisterFile &, uint32_t) { return mdio_.read_data(); },
              .on_write = [this](RegisterFile &, uint32_t, uint32_t after) { mdio_.write_data(after); }});
    regs.add({.offset = PHY_TABLE, .name = "GLGEN_MDIO_I2C_SEL", .reset = 1u << 5 | 2u << 10 | 3u << 15 | 4u << 20});
    // GPIO pins: pin 22 + p is port p's LED (mode 1; with "led_pin_function" also the LED function, bits 9:7
    // 001), the others are no LEDs.
    // With an Ejk PHY, pins 16 and 17 are its reset outputs (0x10), unless "gpio_reset_unconfigured".
    bool ejk = false;
    for (const auto &block : ejk_) ejk |= block != nullptr;
    const uint32_t reset_pin = ejk && !gpio_reset_unconfigured_ ? 0x10 : GPIO_NOT_LED;
    const uint32_t led_function = led_pin_function_ ? LED_FUNCTION : 0;
    for (uint32_t pin = 0; pin < 30; ++pin) {
        const bool led = pin >= LED_PIN_FIRST && pin <= LED_PIN_LAST && pin - LED_PIN_FIRST < 4;
        const bool reset_output = pin == EJK_RESET_PIN || pin == EJK_RESET_PIN + 1;
        regs.add({.offset = GPIO + 4 * pin, .name = "GLGEN_GPIO_CTL",
                  .reset = led ? LED_MODE_RESET | led_function | (pin - LED_PIN_FIRST) : reset_output ? reset_pin : GPIO_NOT_LED,
                  .writable = 0x1FFFF,
                  .on_write = [this, pin, port, function](RegisterFile &file, uint32_t before, uint32_t after) {
                      led_changes_.push_back({file.clock().now_ns(), pin, after});
                      if ((before & GPIO_PORT) != port || (before & GPIO_NOT_LED) != 0)
                          log_.push_back("violation pf" + std::to_string(function) + " wrote GPIO pin " +
                                         std::to_string(pin) + " of another port");
                      log_.push_back("led pin " + std::to_string(pin) + " mode " + std::to_string((after >> 12) & 0x1F) +
                                     ((after & 0x800) != 0 ? " blink" : ""));
                  }});
    }
    regs.add({.offset = PXE, .name = "GLGEN_CSR_DEBUG_C", .writable = 0x1});
    if (ejk) {
        // The pin command: pin number in bits 4:0 with 0x40 drives it low, with 0x60 high; the status register
        // shows the levels. A reset pin that goes low and back high resets the Ejk PHYs it drives.
        regs.add({.offset = GPIO_STATUS, .name = "GLGEN_GPIO_STAT", .writable = 0,
                  .on_read = [this](RegisterFile &, uint32_t) { return gpio_status_; }});
        regs.add({.offset = GPIO_COMMAND, .name = "GLGEN_GPIO_SET", .writable = 0x7F,
                  .on_write = [this](RegisterFile &, uint32_t, uint32_t after) {
                      const uint32_t pin = after & 0x1F;
                      if (pin != EJK_RESET_PIN && pin != EJK_RESET_PIN + 1) return;
                      const bool high = (after & 0x60) == 0x60;
                      const bool was_high = (gpio_status_ >> pin & 1) != 0;
                      gpio_status_ = high ? gpio_status_ | 1u << pin : gpio_status_ & ~(1u << pin);
                      if (high && !was_high)
                          for (unsigned p = 0; p < 4; ++p)
                              if (ejk_[p] != nullptr && (p < 2) == (pin == EJK_RESET_PIN)) ejk_[p]->pin_reset();
                  }});
    }
    // The I2C command engines: a command runs its word transaction at once and reads ready after four byte
    // times (never under "i2c_engine_stuck"); the error bit when a device does not acknowledge.
    if (pins_ == nullptr) {
        pins_ = std::make_unique<I2cPins>(clock_, i2c_[0]);
        i2c_[0].attach(COMBINED_DEVICE, &combined_);
    }
    regs.add({.offset = FLUSH, .name = "GLGEN_STAT"});
    for (uint32_t p = 0; p < 4; ++p) {
        if (p == 0) {
            constexpr uint32_t outputs = PIN_CLK_OUT | PIN_DATA_OUT | PIN_DATA_OFF | PIN_CLK_OFF;
            regs.add({.offset = I2C_PARAMS, .name = "I2C_PARAMS", .reset = PIN_DATA_OFF | PIN_CLK_OFF,
                      .writable = 0xFFFF & ~(PIN_DATA_IN | PIN_CLK_IN),
                      .on_read = [this](RegisterFile &, uint32_t value) {
                          value &= ~(PIN_DATA_IN | PIN_CLK_IN);
                          if (pins_->sda()) value |= PIN_DATA_IN;
                          if (pins_->scl()) value |= PIN_CLK_IN;
                          return value;
                      },
                      .on_write = [this, function](RegisterFile &file, uint32_t before, uint32_t after) {
                          if (((before ^ after) & outputs) != 0 && file.clock().now_ns() < i2c_ready_at_[0])
                              log_.push_back("violation pf" + std::to_string(function) +
                                             " i2c pins of port 0 moved while its command engine runs");
                          const bool software = (after & I2C_SOFTWARE) != 0;
                          pins_->drive(!software || (after & (PIN_CLK_OFF | PIN_CLK_OUT)) != 0,
                                       !software || (after & (PIN_DATA_OFF | PIN_DATA_OUT)) != 0);
                      }});
        } else {
            regs.add({.offset = I2C_PARAMS + 4 * p, .name = "I2C_PARAMS", .writable = 0xFFFF});
        }
        regs.add({.offset = I2C_CMD + 4 * p, .name = "I2C_CMD", .reset = I2C_READY, .writable = 0x0FFFFFFF,
                  .on_read = [this, p](RegisterFile &file, uint32_t) {
                      const bool ready = !i2c_engine_stuck_ && file.clock().now_ns() >= i2c_ready_at_[p];
                      return i2c_command_[p] & ~(ready ? 0u : I2C_READY | I2C_ERROR);
                  },
                  .on_write = [this, p, function](RegisterFile &file, uint32_t, uint32_t after) {
                      if ((file.peek(I2C_PARAMS + 4 * p) & I2C_SOFTWARE) != 0) {
                          log_.push_back("violation pf" + std::to_string(function) + " i2c command on port " +
                                         std::to_string(p) + " while its pins are under software control");
                          return;
                      }
                      const auto address = static_cast<uint8_t>(0x50 | ((after >> 24) & 7));
                      const auto offset = static_cast<uint8_t>(after >> 16);
                      uint32_t result = after & 0x0FFFFFFF;
                      bool ok = false;
                      if ((after & I2C_READ) != 0) {
                          const auto bytes = i2c_[p].read_register(address, offset, 2);
                          ok = bytes.has_value();
                          result &= ~0xFFFFu;
                          if (ok) result |= (*bytes)[0] | (*bytes)[1] << 8;
                      } else {
                          const uint8_t bytes[2] = {static_cast<uint8_t>(after), static_cast<uint8_t>(after >> 8)};
                          ok = i2c_[p].write_register(address, offset, bytes);
                      }
                      i2c_command_[p] = result | I2C_READY | (ok ? 0 : I2C_ERROR);
                      i2c_ready_at_[p] = file.clock().now_ns() + 4 * I2C_BYTE_NS;
                  }});
    }
    // The sideband fabric: a command starts an access of its register that keeps the fabric busy for a while (for
    // ever under "kwtp_stuck"); the data register written before the next command makes it a write, else the
    // register's value is there to read. A command while busy, or a second value for one command, is logged.
    regs.add({.offset = SB_COMMAND, .name = "SB_KWTP_COMMAND", .writable = 0x7001FFFF,
              .on_read = [this](RegisterFile &file, uint32_t) {
                  const bool busy = kwtp_stuck_ || file.clock().now_ns() < sb_busy_until_ns_;
                  return sb_command_ | (busy ? SB_BUSY : 0) | (kwtp_error_ ? SB_ERROR : 0);
              },
              .on_write = [this, function](RegisterFile &file, uint32_t, uint32_t after) {
                  const uint64_t now = file.clock().now_ns();
                  if (kwtp_stuck_ || now < sb_busy_until_ns_) {
                      log_.push_back("violation pf" + std::to_string(function) + " sideband command while busy");
                      return;
                  }
                  sb_command_ = after & 0x7001FFFF;
                  sb_written_ = false;
                  const uint32_t target = (after >> 28) & 7, reg = after & 0xFFFF;
                  sb_data_ = sideband(target, reg);
                  sb_busy_until_ns_ = now + SB_BUSY_NS;
                  log_.push_back("sideband command t" + std::to_string(target) + " " + std::to_string(reg));
              }});
    regs.add({.offset = SB_DATA, .name = "SB_KWTP_DATA", .writable = 0xFFFFFFFF,
              .on_read = [this](RegisterFile &, uint32_t) { return sb_data_; },
              .on_write = [this, function](RegisterFile &file, uint32_t, uint32_t after) {
                  if (sb_written_) {
                      log_.push_back("violation pf" + std::to_string(function) + " sideband data twice");
                      return;
                  }
                  sb_written_ = true;
                  const uint32_t target = (sb_command_ >> 28) & 7, reg = sb_command_ & 0xFFFF;
                  sb_data_ = after;
                  if (!kwtp_error_) sideband_[target << 16 | reg] = after;
                  sb_busy_until_ns_ = file.clock().now_ns() + SB_BUSY_NS;
                  log_.push_back("sideband write t" + std::to_string(target) + " " + std::to_string(reg) + " " +
                                 std::to_string(after));
              }});
    // Pre-queue disable: register k holds queues 128k on; a request (bit 30 or 31) for a queue outside the range
    // PFLAN_QALLOC gives the writing function is another function's queue.
    for (uint32_t k = 0; k < 12; ++k)
        regs.add({.offset = TXPRE_QDIS + 4 * k, .name = "GLLAN_TXPRE_QDIS", .writable = 0xC00007FF,
                  .on_write = [this, k, function](RegisterFile &file, uint32_t, uint32_t after) {
                      if ((after & (TXPRE_SET_DISABLE | TXPRE_CLEAR_DISABLE)) == 0) return;
                      const uint32_t queue = 128 * k + (after & 0x7FF), alloc = file.peek(QALLOC);
                      const uint32_t first = alloc & 0x7FF, last = (alloc >> 16) & 0x7FF;
                      if ((alloc & 0x80000000u) == 0 || queue < first || queue > last)
                          log_.push_back("violation pf" + std::to_string(function) + " pre-queue disable of queue " +
                                         std::to_string(queue) + " outside its queues");
                  }});
    regs.add({.offset = FILTER_CONTROL, .name = "PFQF_CTL_0", .writable = 0x000FFFFF});
    regs.add({.offset = FCOE_LIMIT, .name = "GLHMC_FCOEFMAX", .reset = 0x600, .writable = 0xFFFF});
    regs.add({.offset = MFP_MODE, .name = "PRTGEN_MFP_MODE", .reset = mfp_mode_ ? 0x2u : 0u});
    regs.add({.offset = FUNC_COUNT, .name = "GLGEN_PCIFCNCNT", .reset = function_count_});
    regs.add({.offset = CORE_RESET, .name = "GLGEN_RTRIG", .writable = 0x7, .self_clearing = 0x7, .self_clear_ns = 1000,
              .on_write = [this, reset](RegisterFile &file, uint32_t, uint32_t after) {
                  if ((after & 7) != 0) reset(after & 7);
                  if ((after & 1) == 0) return;
                  log_.push_back("core reset");
                  file.clear_bits(ULD, ULD_CORE_DONE);
                  RegisterFile *target = &file;
                  clock_.schedule_in(core_reset_slow_ ? CORE_RESET_SLOW_NS : CORE_RESET_NS,
                                     [target] { target->set_bits(ULD, ULD_CORE_DONE); });
              }});
    // The register self-test's blocks where the card has no register of its own there.
    for (const Block &block : REGISTER_BLOCKS)
        for (uint32_t i = 0; i < block.count; ++i)
            if (regs.find(block.offset + i * block.stride) == nullptr)
                regs.add({.offset = block.offset + i * block.stride, .name = "REGTEST", .writable = block.bits});
    for (const auto &[offset, bits] : stuck_) regs.stick(offset, bits);
}

}  // namespace sim

namespace sim {

uint16_t CombinedPhy::load(uint16_t reg) {
    if (before_access) before_access();
    return phy_.read_register(reg);
}

void CombinedPhy::store(uint16_t reg, uint16_t value) {
    if (before_access) before_access();
    phy_.write_register(reg, value);
}

bool CombinedDevice::begin(bool read) {
    const bool ack = I2cRegister16::begin(read);
    forcing_ = false;
    if (!read) return ack;
    ++reads_started;
    write_answer_ = writes().size() != seen_writes_;
    seen_writes_ = writes().size();
    if (!write_answer_ && forced_reads > 0) {
        --forced_reads;
        forcing_ = true;
        forced_index_ = 0;
    }
    return ack;
}

uint8_t CombinedDevice::read() {
    if (write_answer_) {
        write_answer_ = false;
        return 0xFF;
    }
    if (forcing_) return forced_index_ < forced.size() ? forced[forced_index_++] : 0xFF;
    return I2cRegister16::read();
}

}  // namespace sim
