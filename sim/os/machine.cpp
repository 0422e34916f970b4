/*
 * Turns the JSON text of a simulated machine into a MachineConfig, or throws MachineError with the
 * source, the key path and the problem. parse_machine() reads the top-level keys, then builds one
 * FunctionConfig per entry of "functions" and passes it through the parse_* helpers, which write
 * into it. A key that is absent leaves the field's default, and the first value refused ends the
 * whole parse, so no half-filled configuration gets out. Order matters inside a function: the BARs
 * come before the MSI-X table that points into them, and the per-model MSI-X defaults after both.
 * Interfaces are named last, once the names given in the file are all known.
 */
#include "machine.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "block_hooks.h"
#include "device_model.h"
#include "nvm.h"

namespace sim {

namespace {

using nlohmann::json;

// One quad-port M144 card whose port 0 carries the factory placeholder serial number in its VPD, and one
// dual-port M402 card whose port-0 VPD is stored byte-reversed; their NVMs are built in memory, so a run
// without a machine file changes no file.
const char DEFAULT_MACHINE[] = R"({
  "driver": "loaded",
  "driver_node": true,
  "map_memory": true,
  "functions": [
    {"location": "0000:03:00.0", "vendor": "C41A", "device": "2D7F", "subsystem_vendor": "E6B9",
     "subsystem_device": "B3E4", "revision": "01", "model": "m144", "nvm": "builtin:m144-placeholder-serial"},
    {"location": "0000:03:00.1", "vendor": "C41A", "device": "2D7F", "subsystem_vendor": "E6B9",
     "subsystem_device": "B3E4", "revision": "01", "model": "m144", "nvm": "builtin:m144-placeholder-serial"},
    {"location": "0000:03:00.2", "vendor": "C41A", "device": "2D7F", "subsystem_vendor": "E6B9",
     "subsystem_device": "B3E4", "revision": "01", "model": "m144", "nvm": "builtin:m144-placeholder-serial"},
    {"location": "0000:03:00.3", "vendor": "C41A", "device": "2D7F", "subsystem_vendor": "E6B9",
     "subsystem_device": "B3E4", "revision": "01", "model": "m144", "nvm": "builtin:m144-placeholder-serial"},
    {"location": "0000:04:00.0", "vendor": "C41A", "device": "4A9C", "subsystem_vendor": "E6B9",
     "subsystem_device": "D85B", "model": "m402", "nvm": "builtin:m402-byte-reversed-vpd",
     "bars": [{"type": "mem64", "size": "0x40000"}, {"type": "mem64", "size": "0x4000"}]},
    {"location": "0000:04:00.1", "vendor": "C41A", "device": "4A9C", "subsystem_vendor": "E6B9",
     "subsystem_device": "D85B", "model": "m402", "nvm": "builtin:m402-byte-reversed-vpd",
     "bars": [{"type": "mem64", "size": "0x40000"}, {"type": "mem64", "size": "0x4000"}]}
  ]
})";

// Relative paths in a machine file count from base_dir, not from the working directory: with
// base_dir "/etc/sim", "nvm.bin" becomes "/etc/sim/nvm.bin". An absolute path, an empty path or an
// empty base_dir leaves the text as it is, so a caller that needs a real path has to refuse the
// empty one itself.
std::string host_path(const std::string &base_dir, const std::string &path) {
    if (path.empty() || path[0] == '/' || base_dir.empty()) return path;
    if (path.rfind(BUILTIN_NVM_PREFIX, 0) == 0) return path;  // a built-in image, no file
    return base_dir + "/" + path;
}

// Holds nothing but the label of the source, so one instance serves the whole parse. Its methods
// check one JSON value each and take the full key path along with it, because a JSON value does
// not know where it stands in the file and the path is what the message has to show.
class Parser {
public:
    // The label goes in front of each message; parse_machine() passes the same text to the
    // MachineErrors it throws itself.
    explicit Parser(std::string source) : source_(std::move(source)) {}

    // Being noreturn is what lets callers use a value right after the check without an else
    // branch, and lets choice() end without a return statement. The message reads "source: key:
    // problem".
    [[noreturn]] void refuse(const std::string &key, const std::string &problem) const {
        throw MachineError(source_ + ": " + key + ": " + problem);
    }

    // A misspelt key would otherwise be dropped silently and leave a default in force. The prefix
    // carries its own trailing dot ("functions[0].") because the top level passes an empty one.
    // The JSON library keeps object keys sorted, so with several unknown keys the first in that
    // order is the one reported.
    void only_keys(const json &object, const std::string &prefix, const std::set<std::string> &allowed) const {
        for (const auto &item : object.items()) {
            if (allowed.count(item.key()) == 0) refuse(prefix + item.key(), "unknown key");
        }
    }

    // Returns the very reference it was given, so callers can hold the result for as long as the
    // parsed document lives; nothing is copied.
    const json &object(const json &value, const std::string &key) const {
        if (!value.is_object()) refuse(key, "expected an object");
        return value;
    }

    // Checking the type first matters because get() on another type would throw the JSON library's
    // own exception, which carries neither the source nor the key path.
    std::string string(const json &value, const std::string &key) const {
        if (!value.is_string()) refuse(key, "expected a string");
        return value.get<std::string>();
    }

    bool boolean(const json &value, const std::string &key) const {
        if (!value.is_boolean()) refuse(key, "expected true or false");
        return value.get<bool>();
    }

    // Both bounds are included. A number written with a fraction or an exponent is a
    // floating-point value to the library and is refused even when it is whole, such as 3.0. The
    // range check is also what makes the narrowing casts of the callers lossless: they pass the
    // limits of the type or field they store into.
    int64_t integer(const json &value, const std::string &key, int64_t low, int64_t high) const {
        if (!value.is_number_integer()) refuse(key, "expected an integer");
        int64_t number = 0;
        // The library keeps a non-negative literal as unsigned, so this is the usual branch, and
        // the signed one serves negative numbers.
        if (value.is_number_unsigned()) {
            uint64_t raw = value.get<uint64_t>();
            // A plain cast of a value above INT64_MAX would turn negative and could slip past the
            // lower bound. Held at INT64_MAX instead, 18446744073709551615 fails the check below
            // for any smaller `high`.
            number = raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                       : static_cast<int64_t>(raw);
        } else {
            number = value.get<int64_t>();
        }
        if (number < low || number > high) {
            refuse(key, "expected an integer from " + std::to_string(low) + " to " + std::to_string(high));
        }
        return number;
    }

    // Maps a name to its value by exact, case-sensitive comparison. Several names may give the
    // same result, as "fibre" and "fiber" do for the media profiles. The list of names for the
    // message is collected on the way and is complete exactly when nothing matched.
    template <typename T>
    T choice(const json &value, const std::string &key, const std::vector<std::pair<std::string, T>> &choices) const {
        std::string text = value.is_string() ? value.get<std::string>() : std::string();
        std::string names;
        for (const auto &[name, result] : choices) {
            // The type is tested again here because a value that is no string was given an empty
            // text above, which must not match a choice.
            if (value.is_string() && text == name) return result;
            names += (names.empty() ? "" : ", ") + ("\"" + name + "\"");
        }
        refuse(key, "expected one of " + names);
    }

    // A hex string with an optional "0x": up to `digits` digits.
    uint64_t hex(const json &value, const std::string &key, int digits, const char *example) const {
        std::string text = value.is_string() ? value.get<std::string>() : std::string();
        // The prefix goes only when something follows it: "0x" alone stays as it is and fails on
        // its 'x'. Digits are counted after this step, so "0x020000" and "020000" both have six.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
        // The digit limit bounds the value as well: four digits stay within 16 bits and eight
        // within 32, which is what callers rely on when they cast the result. Leading zeros count
        // as digits.
        bool ok = value.is_string() && !text.empty() && text.size() <= static_cast<size_t>(digits);
        uint64_t number = 0;
        // Runs even over a text already known to be too long. The unsigned number may wrap then,
        // which does no harm, since `ok` is false and the value is not returned.
        for (char c : text) {
            // Setting bit 0x20 turns a capital letter into its small one: 'B' (0x42) becomes 'b'
            // (0x62), and 'b' - 'a' + 10 gives 11. The casts to unsigned char are needed because
            // the character tests are undefined for negative values.
            int digit = std::isxdigit(static_cast<unsigned char>(c)) ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10) : -1;
            if (digit < 0) ok = false;
            number = number * 16 + static_cast<uint64_t>(digit < 0 ? 0 : digit);
        }
        if (!ok) refuse(key, std::string("expected a hex string like \"") + example + "\"");
        return number;
    }

    // Reads the fixed form of 12 characters and stores both the four numbers and the text in one
    // spelling. Other code compares functions by that text, so it has to come from here and not
    // from the file.
    void location(const json &value, const std::string &key, FunctionConfig &function) const {
        std::string text = value.is_string() ? value.get<std::string>() : std::string();
        // Reads `length` hex digits from position `at` with no bounds check of its own. It may be
        // called only once the text is known to have 12 characters.
        auto field = [&](size_t at, size_t length, uint32_t &out) {
            out = 0;
            for (size_t i = at; i < at + length; ++i) {
                char c = text[i];
                if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
                out = out * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
            }
            return true;
        };
        uint32_t segment = 0, bus = 0, device = 0, function_number = 0;
        // The order of this chain is what keeps it in bounds: the length is tested first, and &&
        // stops there for a shorter text. The last two tests hold the PCI limits of 32 devices on
        // a bus and 8 functions in a device, so "0000:3B:20.0" (device 0x20, that is 32) is
        // refused although its digits are valid.
        bool ok = text.size() == 12 && text[4] == ':' && text[7] == ':' && text[10] == '.' && field(0, 4, segment) &&
                  field(5, 2, bus) && field(8, 2, device) && field(11, 1, function_number) && device < 32 &&
                  function_number < 8;
        if (!ok) refuse(key, "expected a location like \"0000:3B:00.0\" (segment:bus:device.function, hex)");
        function.segment = static_cast<uint16_t>(segment);
        function.bus = static_cast<uint8_t>(bus);
        function.device = static_cast<uint8_t>(device);
        function.function = static_cast<uint8_t>(function_number);
        char normal[16];
        // Small letters and fixed widths make "0000:3B:00.0" and "0000:3b:00.0" the same location,
        // which the search for duplicates and the check for a cable to itself depend on. The
        // result takes 12 characters and the terminator, inside the 16 of the buffer.
        std::snprintf(normal, sizeof normal, "%04x:%02x:%02x.%x", segment, bus, device, function_number);
        function.location = normal;
    }

private:
    std::string source_;
};

// errno names an ethtool fault may use.
int ethtool_errno_from_name(const std::string &name) {
    // Zero can stand for an unknown name because no errno value is zero. The two messages in
    // parse_pci_function() that follow a failed lookup spell out the same names by hand, so a name
    // added here belongs there too.
    static const std::map<std::string, int> names = {
        {"EPERM", EPERM},   {"ESRCH", ESRCH},   {"EBADF", EBADF},   {"ENOTTY", ENOTTY}, {"EAGAIN", EAGAIN},
        {"EBUSY", EBUSY},   {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT}, {"EINVAL", EINVAL},
        {"EIO", EIO},       {"ENODEV", ENODEV}, {"EOPNOTSUPP", EOPNOTSUPP}};
    auto found = names.find(name);
    return found == names.end() ? 0 : found->second;
}

// Subtracting one flips the lowest set bit and all bits below it, so the AND is zero when there
// was just one: 0x20000 & 0x1FFFF is 0, while 0x30000 & 0x2FFFF leaves 0x20000. Zero would pass
// that test too and is excluded first.
bool power_of_two(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Tests a name that has to be usable as an operating-system identifier. `extra` holds the
// punctuation the caller allows beside letters and digits, and `longest` is the greatest length
// accepted.
bool plain_name(const std::string &text, size_t longest, const char *extra) {
    if (text.empty() || text.size() > longest) return false;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr(extra, c) == nullptr) return false;
    }
    return true;
}

// The keys of a function that make it a PCI function with BARs and an operating-system driver.
void parse_pci_function(const Parser &parser, const json &entry, const std::string &prefix, FunctionConfig &function) {
    // Six hex digits are the 24 bits of a PCI class code: class, subclass and programming
    // interface, two digits each.
    if (entry.contains("class")) {
        function.class_code = static_cast<uint32_t>(parser.hex(entry["class"], prefix + ".class", 6, "0x020000"));
    }
    if (entry.contains("pcie")) function.pcie = parser.boolean(entry["pcie"], prefix + ".pcie");
    if (entry.contains("msi")) function.msi = parser.boolean(entry["msi"], prefix + ".msi");
    if (entry.contains("interrupt_line")) {
        function.interrupt_line =
            static_cast<uint8_t>(parser.integer(entry["interrupt_line"], prefix + ".interrupt_line", 0, 255));
    }
    if (entry.contains("bars")) {
        const json &bars = entry["bars"];
        if (!bars.is_array()) parser.refuse(prefix + ".bars", "expected an array of objects");
        // A list in the file replaces the function's BARs as a whole instead of adding to them, so
        // an empty array gives a function without BARs.
        function.bars.clear();
        // Counts BAR registers, not entries of the list, because a 64-bit BAR takes a pair of
        // registers.
        unsigned slots = 0;
        for (size_t b = 0; b < bars.size(); ++b) {
            std::string key = prefix + ".bars[" + std::to_string(b) + "]";
            const json &bar = parser.object(bars[b], key);
            parser.only_keys(bar, key + ".", {"type", "size", "address", "unassigned"});
            for (const char *required : {"type", "size"}) {
                if (!bar.contains(required)) parser.refuse(key + "." + required, "missing");
            }
            BarConfig config;
            config.type = parser.choice<BarType>(bar["type"], key + ".type",
                                                 {{"mem32", BarType::Mem32}, {"mem64", BarType::Mem64}, {"io", BarType::Io}});
            config.size = parser.hex(bar["size"], key + ".size", 16, "0x20000");
            // The smallest sizes follow from the BAR register itself: the low two bits of an I/O
            // BAR and the low four of a memory BAR are flags, so nothing below 4 or 16 bytes can
            // be expressed. Above, I/O stops at 256 bytes, a 32-bit BAR at 2 GB and a 64-bit one
            // at 512 GB.
            uint64_t low = config.type == BarType::Io ? 0x4 : 0x10;
            uint64_t high = config.type == BarType::Io ? 0x100 : config.type == BarType::Mem32 ? 0x80000000 : 0x8000000000;
            // Sizing a BAR by writing all ones works only for powers of two. Passing this test
            // also makes the size non-zero, which the modulo in the address check below needs.
            if (!power_of_two(config.size) || config.size < low || config.size > high) {
                char text[96];
                std::snprintf(text, sizeof text, "expected a power of two from 0x%llx to 0x%llx",
                              static_cast<unsigned long long>(low), static_cast<unsigned long long>(high));
                parser.refuse(key + ".size", text);
            }
            if (bar.contains("address")) {
                config.address = parser.hex(bar["address"], key + ".address", 16, "0xC0000000");
                uint64_t limit = config.type == BarType::Io ? 0x10000 : config.type == BarType::Mem32 ? 0x100000000 : UINT64_MAX;
                // The end is tested as address > limit - size and not as a sum, because a sum
                // could wrap for a 64-bit BAR. The subtraction cannot, the size being below the
                // limit by now. An I/O BAR of 0x100 bytes may start at 0xFF00 at the latest, since
                // 0x10000 - 0x100 is 0xFF00.
                if (config.address == 0 || config.address % config.size != 0 || config.address > limit - config.size) {
                    parser.refuse(key + ".address", "expected a non-zero address aligned to the size, inside the BAR type's space");
                }
            }
            if (bar.contains("unassigned")) {
                config.unassigned = parser.boolean(bar["unassigned"], key + ".unassigned");
                // The two keys clash only when the flag is true; "unassigned": false beside an
                // address is accepted.
                if (config.unassigned && bar.contains("address")) parser.refuse(key + ".unassigned", "an unassigned BAR has no address");
            }
            // Three mem64 BARs use exactly the six registers; one more BAR of any type brings the
            // count to seven or eight and is refused before it is stored.
            slots += config.type == BarType::Mem64 ? 2 : 1;
            if (slots > 6) parser.refuse(key, "more BARs than the six of a function (a mem64 takes two)");
            function.bars.push_back(config);
        }
    }
    if (entry.contains("msix")) {
        std::string key = prefix + ".msix";
        const json &msix = parser.object(entry["msix"], key);
        parser.only_keys(msix, key + ".", {"bar", "offset", "vectors", "cap_offset"});
        for (const char *required : {"bar", "offset"}) {
            if (!msix.contains(required)) parser.refuse(key + "." + required, "missing");
        }
        MsixConfig &config = function.msix;
        config.present = true;
        // Signed on purpose: an empty list gives -1, which the next line catches, where an
        // unsigned size would wrap to a huge upper bound.
        const int64_t last = static_cast<int64_t>(function.bars.size()) - 1;
        if (last < 0) parser.refuse(key + ".bar", "the function has no BARs");
        // The number is an index into the "bars" list, not the number of a BAR register. With two
        // mem64 BARs the second is 1 here, although it begins at the third register.
        config.bar = static_cast<unsigned>(parser.integer(msix["bar"], key + ".bar", 0, last));
        const BarConfig &bar = function.bars[config.bar];
        if (bar.type == BarType::Io) parser.refuse(key + ".bar", "expected a memory BAR");
        // Has to be read before the offset is checked, because the number of vectors decides how
        // far above the table the pending bits lie.
        if (msix.contains("vectors")) {
            config.vectors = static_cast<unsigned>(parser.integer(msix["vectors"], key + ".vectors", 1, MSIX_MAX_VECTORS));
        }
        config.offset = parser.hex(msix["offset"], key + ".offset", 8, "0x2000");
        const uint64_t pending = msix_pending_offset(config.vectors);
        // The pending bits take one bit per vector in whole 64-bit words: 10 vectors give (10 +
        // 63) / 64 * 8 = 8 bytes, and 65 give 16. Table and pending bits must both end inside the
        // BAR. The offset has at most eight hex digits, so the 64-bit sum cannot wrap.
        if (config.offset % 8 != 0 || config.offset + pending + (config.vectors + 63) / 64 * 8 > bar.size) {
            char above[16];
            std::snprintf(above, sizeof above, "0x%llX", static_cast<unsigned long long>(pending));
            parser.refuse(key + ".offset", std::string("expected a multiple of 8 with the table and the pending bits ") +
                                               above + " above it inside the BAR");
        }
        if (msix.contains("cap_offset")) {
            // Between MSI and the end of the standard space; the PCI Express capability (0xA0-0xDB) moves to 0x70
            // when the MSI-X capability takes its place, and the two must not meet.
            const uint64_t at = parser.hex(msix["cap_offset"], key + ".cap_offset", 2, "0xB0");
            // True when the 12 bytes of the MSI-X capability would touch 0xA0-0xDB. At 0x94 they
            // end at 0xA0 and nothing moves; at 0x98 they reach into the range.
            const bool moves = function.pcie && at + 12 > 0xA0 && at < 0xDC;
            // After the move the PCI Express capability occupies 0x3C bytes from 0x70, up to 0xAB,
            // so a capability that caused the move has to start at 0xAC or later: 0xB0 passes,
            // 0xA0 does not. The upper limit 0xF4 leaves room for 12 bytes before 0x100. The entry
            // is asked for "secondary_bus" directly because function.secondary_bus is filled in
            // further down.
            if (at % 4 != 0 || at < 0x68 || at > 0xF4 || (moves && at < 0xAC) || (moves && entry.contains("secondary_bus"))) {
                parser.refuse(key + ".cap_offset", "expected a multiple of 4 from 0x68 to 0xF4 clear of the PCI Express "
                                                   "capability (an endpoint's moves to 0x70 for one inside 0xA0-0xDB)");
            }
            config.cap_offset = static_cast<unsigned>(at);
        }
    }
    // ---- the SR-IOV capability
    if (entry.contains("sriov")) {
        const std::string key = prefix + ".sriov";
        const json &sriov = parser.object(entry["sriov"], key);
        parser.only_keys(sriov, key + ".", {"total_vfs", "first_offset", "stride", "vf_device"});
        if (!sriov.contains("total_vfs")) parser.refuse(key + ".total_vfs", "missing");
        // Relies on "pcie" having been read near the top of this function. SR-IOV is an extended
        // capability, and those lie in the configuration space that PCI Express adds.
        if (!function.pcie) parser.refuse(key, "a PCI Express function has the capability");
        FunctionConfig::SriovConfig &config = function.sriov;
        config.total_vfs = static_cast<unsigned>(parser.integer(sriov["total_vfs"], key + ".total_vfs", 1, 64));
        // The offset and the stride are 16-bit fields of the capability, hence 0xFFFF. Zero is
        // refused for both; a key left out keeps the default.
        if (sriov.contains("first_offset")) {
            config.first_offset = static_cast<unsigned>(parser.integer(sriov["first_offset"], key + ".first_offset", 1, 0xFFFF));
        }
        if (sriov.contains("stride")) {
            config.stride = static_cast<unsigned>(parser.integer(sriov["stride"], key + ".stride", 1, 0xFFFF));
        }
        if (sriov.contains("vf_device")) {
            config.vf_device = static_cast<uint16_t>(parser.hex(sriov["vf_device"], key + ".vf_device", 4, "0x2D61"));
        }
    }
    // ---- end of the SR-IOV capability
    if (entry.contains("secondary_bus")) {
        function.secondary_bus = static_cast<int>(parser.integer(entry["secondary_bus"], prefix + ".secondary_bus", 0, 255));
        unsigned slots = 0;
        // A bridge's configuration header has two BAR registers where an ordinary function's has
        // six, so the count is taken again with the smaller limit. It covers the BARs the function
        // has by now, whether or not the entry listed them: one mem64 fits, a mem64 and a mem32
        // make three and do not.
        for (const BarConfig &bar : function.bars) slots += bar.type == BarType::Mem64 ? 2 : 1;
        if (slots > 2) parser.refuse(prefix + ".bars", "a bridge has two BARs (a mem64 takes both)");
    }
    if (entry.contains("slot")) {
        std::string key = prefix + ".slot";
        // A negative secondary_bus means the function is no bridge. The test needs "secondary_bus"
        // and "pcie" to have been read already, so this block has to stay below both.
        if (function.secondary_bus < 0 || !function.pcie) parser.refuse(key, "only a PCI Express bridge (\"secondary_bus\") has a slot");
        const json &slot = parser.object(entry["slot"], key);
        parser.only_keys(slot, key + ".", {"number", "power_controller", "power_indicator", "hot_plug_capable",
                                           "card_present", "power_control_stuck"});
        SlotConfig &config = function.slot;
        config.present = true;
        // 0x1FFF is the largest value of the 13-bit physical slot number in the PCI Express slot
        // capabilities.
        if (slot.contains("number")) config.number = static_cast<uint32_t>(parser.integer(slot["number"], key + ".number", 0, 0x1FFF));
        // Writes through the reference only when the key is there, so each default stays in the
        // configuration type and is not repeated here.
        auto flag = [&](const char *name, bool &value) {
            if (slot.contains(name)) value = parser.boolean(slot[name], key + "." + name);
        };
        flag("power_controller", config.power_controller);
        flag("power_indicator", config.power_indicator);
        flag("hot_plug_capable", config.hot_plug_capable);
        flag("card_present", config.card_present);
        flag("power_control_stuck", config.power_control_stuck);
    }
    if (entry.contains("os_driver")) {
        function.os_driver = parser.string(entry["os_driver"], prefix + ".os_driver");
        if (!plain_name(function.os_driver, 32, "_-")) {
            parser.refuse(prefix + ".os_driver", "expected 1 to 32 letters, digits, '_' or '-'");
        }
    }
    // These keys describe what an operating-system driver does, so they have no meaning without
    // one. Presence is what counts, not the value: "bound": false without "os_driver" is refused
    // as well. The loop has to follow the reading of "os_driver".
    for (const char *key : {"bound", "netdev", "netdev_up", "os_driver_version", "os_driver_status", "ethtool_faults",
                            "unbind_hangs", "bind_error"}) {
        if (entry.contains(key) && function.os_driver.empty()) parser.refuse(prefix + "." + key, "needs \"os_driver\"");
    }
    if (entry.contains("bound")) function.bound = parser.boolean(entry["bound"], prefix + ".bound");
    if (entry.contains("netdev_up")) function.netdev_up = parser.boolean(entry["netdev_up"], prefix + ".netdev_up");
    if (entry.contains("rdma")) function.rdma = parser.boolean(entry["rdma"], prefix + ".rdma");
    if (entry.contains("pe_counters")) {
        // Works on the value read one line earlier, so "rdma": false beside counters is refused
        // just like an entry without the key.
        if (!function.rdma) parser.refuse(prefix + ".pe_counters", "needs \"rdma\": true");
        const json &counters = parser.object(entry["pe_counters"], prefix + ".pe_counters");
        for (const auto &item : counters.items()) {
            const std::string key = prefix + ".pe_counters." + item.key();
            // Counters are hex strings of up to 64 bits, while the "pe_fpm" values below are JSON
            // integers of up to 32 bits. Neither loop checks the names; they are stored as the
            // file spells them.
            function.pe_counters[item.key()] = parser.hex(item.value(), key, 16, "0xFFFFFFF0");
        }
    }
    if (entry.contains("pe_fpm")) {
        if (!function.rdma) parser.refuse(prefix + ".pe_fpm", "needs \"rdma\": true");
        const json &fpm = parser.object(entry["pe_fpm"], prefix + ".pe_fpm");
        for (const auto &item : fpm.items())
            function.pe_fpm[item.key()] =
                static_cast<uint64_t>(parser.integer(item.value(), prefix + ".pe_fpm." + item.key(), 0, 0xFFFFFFFF));
    }
    if (entry.contains("in_use")) function.in_use = parser.boolean(entry["in_use"], prefix + ".in_use");
    if (entry.contains("unbind_hangs")) function.unbind_hangs = parser.boolean(entry["unbind_hangs"], prefix + ".unbind_hangs");
    if (entry.contains("bind_error")) {
        std::string name = parser.string(entry["bind_error"], prefix + ".bind_error");
        function.bind_error = ethtool_errno_from_name(name);
        // Zero is the lookup's answer for an unknown name, so a stored bind_error that came from
        // the file is non-zero.
        if (function.bind_error == 0) {
            parser.refuse(prefix + ".bind_error", "unknown errno name \"" + name +
                                                      "\" (EPERM, ESRCH, EBADF, ENOTTY, EAGAIN, EBUSY, ENOMEM, EACCES, "
                                                      "EFAULT, EINVAL, EIO, ENODEV, EOPNOTSUPP)");
        }
    }
    if (entry.contains("netdev")) {
        function.netdev = parser.string(entry["netdev"], prefix + ".netdev");
        // Fifteen characters is the longest interface name Linux takes, its buffer being 16 with
        // the terminator, and "lo" is the loopback interface. Whether two functions ask for the
        // same name is settled later, in name_interfaces().
        if (!plain_name(function.netdev, 15, "_-.") || function.netdev == "lo") {
            parser.refuse(prefix + ".netdev", "expected an interface name of 1 to 15 letters, digits, '_', '-' or '.', not \"lo\"");
        }
    }
    if (entry.contains("os_driver_version")) {
        function.os_driver_version = parser.string(entry["os_driver_version"], prefix + ".os_driver_version");
        if (function.os_driver_version.size() > 32) parser.refuse(prefix + ".os_driver_version", "at most 32 characters");
    }
    if (entry.contains("os_driver_status")) {
        const json &bytes = entry["os_driver_status"];
        const std::string key = prefix + ".os_driver_status";
        if (!bytes.is_array() || bytes.empty()) parser.refuse(key, "expected a non-empty array of integers 0-255");
        // The bytes in the file replace the default status as a whole; without this they would be
        // added behind it.
        function.os_driver_status.clear();
        for (size_t b = 0; b < bytes.size(); ++b) {
            function.os_driver_status.push_back(
                static_cast<uint8_t>(parser.integer(bytes[b], key + "[" + std::to_string(b) + "]", 0, 255)));
        }
    }
    if (entry.contains("ethtool_faults")) {
        const json &faults = entry["ethtool_faults"];
        if (!faults.is_array()) parser.refuse(prefix + ".ethtool_faults", "expected an array of objects");
        for (size_t f = 0; f < faults.size(); ++f) {
            std::string key = prefix + ".ethtool_faults[" + std::to_string(f) + "]";
            const json &fault = parser.object(faults[f], key);
            parser.only_keys(fault, key + ".", {"command", "errno", "count"});
            for (const char *required : {"command", "errno"}) {
                if (!fault.contains(required)) parser.refuse(key + "." + required, "missing");
            }
            FunctionConfig::EthtoolFault config;
            // An ethtool command is a 32-bit number. It is given as a plain integer and not
            // checked against a list, so a fault can be set for a command the simulator does not
            // know.
            config.command = static_cast<uint32_t>(parser.integer(fault["command"], key + ".command", 0, UINT32_MAX));
            std::string name = parser.string(fault["errno"], key + ".errno");
            config.error = ethtool_errno_from_name(name);
            if (config.error == 0) {
                parser.refuse(key + ".errno", "unknown errno name \"" + name +
                                                   "\" (EPERM, ESRCH, EBADF, ENOTTY, EAGAIN, EBUSY, ENOMEM, EACCES, "
                                                   "EFAULT, EINVAL, EIO, ENODEV, EOPNOTSUPP)");
            }
            // Zero is refused, as such a fault would not apply to any call. Without the key the
            // default of EthtoolFault holds.
            if (fault.contains("count")) config.count = static_cast<int>(parser.integer(fault["count"], key + ".count", 1, INT32_MAX));
            // The faults keep the order of the file, and two entries may name the same command.
            function.ethtool_faults.push_back(config);
        }
    }
}

// The link partner of a function: its speeds, pause advertisement and auto-negotiation.
// "stuck_bit": {"offset": O, "bits": MASK} or a list of such objects.
void parse_stuck_bits(const Parser &parser, const json &value, const std::string &key, FunctionConfig &function) {
    // Reads one object; `at` is its key path, which differs between the two forms ("stuck_bit" or
    // "stuck_bit[2]"), so that a message points at the right element.
    auto one = [&](const json &item, const std::string &at) {
        const json &entry = parser.object(item, at);
        parser.only_keys(entry, at + ".", {"offset", "bits"});
        for (const char *required : {"offset", "bits"}) {
            if (!entry.contains(required)) parser.refuse(at + "." + required, "missing");
        }
        // 0xFFFFFFFC is the last multiple of 4 that fits 32 bits. The bound keeps the cast
        // lossless, and the next line refuses offsets that fall inside a 32-bit register.
        const auto offset = static_cast<uint32_t>(parser.integer(entry["offset"], at + ".offset", 0, 0xFFFFFFFC));
        if (offset % 4 != 0) parser.refuse(at + ".offset", "expected a multiple of 4");
        // A mask of zero would hold no bit at all, so the range starts at 1.
        const auto bits = static_cast<uint32_t>(parser.integer(entry["bits"], at + ".bits", 1, UINT32_MAX));
        function.stuck_bits.emplace_back(offset, bits);
    };
    // A lone object is handled like a list with one element. An empty list passes and adds
    // nothing.
    if (!value.is_array()) return one(value, key);
    for (size_t i = 0; i < value.size(); ++i) one(value[i], key + "[" + std::to_string(i) + "]");
}

void parse_link_partner(const Parser &parser, const json &entry, const std::string &prefix, FunctionConfig &function) {
    if (!entry.contains("link_partner")) return;
    const std::string key = prefix + ".link_partner";
    // ---- the loopback plug
    if (entry["link_partner"].is_string()) {
        // "plug" is the one string accepted; each other partner is described by an object.
        if (entry["link_partner"].get<std::string>() != "plug") parser.refuse(key, "expected an object or \"plug\"");
        LinkPartnerConfig plug;
        // The plug is a present partner that takes both speeds. The 0x3F below sets all six
        // ability bits that the object form accepts, so whatever the function offers among them
        // finds its match.
        plug.present = plug.speed_10g = plug.speed_1g = plug.plug = true;
        plug.abilities = 0x3F;
        function.link_partner = plug;
        return;
    }
    // ---- end of the loopback plug
    const json &partner = parser.object(entry["link_partner"], key);
    parser.only_keys(partner, key + ".",
                     {"speeds", "pause", "autoneg", "abilities", "autoneg_ms", "autoneg_from_ms", "sync", "invalid_words", "eee"});
    LinkPartnerConfig config;
    config.present = true;
    // Without "speeds" the partner takes both. This is a starting value, cleared again below when
    // the file gives a list.
    config.speed_10g = config.speed_1g = true;
    if (partner.contains("speeds")) {
        const json &speeds = partner["speeds"];
        if (!speeds.is_array() || speeds.empty()) parser.refuse(key + ".speeds", "expected a non-empty array of \"10g\" or \"1g\"");
        // Clearing both first makes the list exclusive: ["1g"] ends with speed_1g set and
        // speed_10g clear. The list may not be empty, so at least one is set afterwards, and
        // naming a speed twice changes nothing.
        config.speed_10g = config.speed_1g = false;
        for (size_t i = 0; i < speeds.size(); ++i) {
            const std::string item = key + ".speeds[" + std::to_string(i) + "]";
            // The bool picks between two names and is no on/off value: true stands for "10g" and
            // false for "1g".
            if (parser.choice<bool>(speeds[i], item, {{"10g", true}, {"1g", false}})) config.speed_10g = true;
            else config.speed_1g = true;
        }
    }
    // The pause advertisement by name, or as the bits of the gigabit advertisement register ("0x0C00").
    const auto pause_bits = [](const json &value) {
        const std::string text = value.is_string() ? value.get<std::string>() : std::string();
        return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    };
    // The "0x" decides which form is meant. "0C00" without it goes to the names below and is
    // refused there, unlike in other hex keys, where the prefix is optional.
    if (partner.contains("pause") && pause_bits(partner["pause"])) {
        const uint64_t bits = parser.hex(partner["pause"], key + ".pause", 4, "0x0C00");
        // Once other bits are refused, four values are left, and the final None in the chain below
        // stands for exactly one of them, zero.
        if ((bits & ~0x0C00u) != 0) parser.refuse(key + ".pause", "expected bits of 0x0C00 (0x0400 pause, 0x0800 asymmetric)");
        config.pause = bits == 0x0C00   ? LinkPartnerConfig::Pause::Both
                       : bits == 0x0400 ? LinkPartnerConfig::Pause::Symmetric
                       : bits == 0x0800 ? LinkPartnerConfig::Pause::Asymmetric
                                        : LinkPartnerConfig::Pause::None;
    } else if (partner.contains("pause")) {
        config.pause = parser.choice<LinkPartnerConfig::Pause>(partner["pause"], key + ".pause",
                                                               {{"none", LinkPartnerConfig::Pause::None},
                                                                {"symmetric", LinkPartnerConfig::Pause::Symmetric},
                                                                {"asymmetric", LinkPartnerConfig::Pause::Asymmetric},
                                                                {"both", LinkPartnerConfig::Pause::Both}});
    }
    if (partner.contains("autoneg")) config.autoneg = parser.boolean(partner["autoneg"], key + ".autoneg");
    if (partner.contains("eee")) config.eee = parser.boolean(partner["eee"], key + ".eee");
    if (partner.contains("abilities")) {
        config.abilities = static_cast<uint16_t>(parser.hex(partner["abilities"], key + ".abilities", 2, "0x2F"));
        // Two hex digits could still carry 0x40 and 0x80, which lie outside the six bits. Zero is
        // refused too, since a partner has to offer something.
        if (config.abilities == 0 || (config.abilities & ~0x3Fu) != 0)
            parser.refuse(key + ".abilities", "expected bits of 0x3F, at least one");
    }
    if (partner.contains("autoneg_ms"))
        config.autoneg_ms = static_cast<uint64_t>(parser.integer(partner["autoneg_ms"], key + ".autoneg_ms", 0, 60000));
    if (partner.contains("autoneg_from_ms"))
        config.autoneg_from_ms =
            static_cast<uint64_t>(parser.integer(partner["autoneg_from_ms"], key + ".autoneg_from_ms", 0, 3600000));
    if (partner.contains("sync")) config.sync = parser.boolean(partner["sync"], key + ".sync");
    if (partner.contains("invalid_words")) config.invalid_words = parser.boolean(partner["invalid_words"], key + ".invalid_words");
    // Stored in one piece at the end. The work is done on a local copy that starts from the
    // defaults, so nothing the function held before is mixed in.
    function.link_partner = config;
}

// The media profile of a gigabit function: a profile name, or an object with the profile and its external PHY.
void parse_media(const Parser &parser, const json &entry, const std::string &prefix, FunctionConfig &function) {
    if (!entry.contains("media")) return;
    const std::string key = prefix + ".media";
    const json &value = entry["media"];
    // Both forms of "media" use this one table, so the plain string and the "profile" key accept
    // the same names.
    const std::vector<std::pair<std::string, MediaConfig::Profile>> profiles = {
        {"copper", MediaConfig::Profile::Copper},
        {"sgmii_mdio", MediaConfig::Profile::SgmiiMdio},
        {"sgmii_i2c", MediaConfig::Profile::SgmiiI2c},
        {"serdes", MediaConfig::Profile::Serdes},
        {"fibre", MediaConfig::Profile::Fibre},
        {"fiber", MediaConfig::Profile::Fibre}};
    MediaConfig config;
    if (value.is_string()) {
        // The short form sets the profile alone; the PHY's identifier and address keep the
        // defaults of MediaConfig.
        config.profile = parser.choice<MediaConfig::Profile>(value, key, profiles);
    } else {
        const json &media = parser.object(value, key);
        parser.only_keys(media, key + ".", {"profile", "phy_id", "phy_address"});
        if (!media.contains("profile")) parser.refuse(key + ".profile", "missing");
        config.profile = parser.choice<MediaConfig::Profile>(media["profile"], key + ".profile", profiles);
        if (media.contains("phy_id"))
            config.phy_id = static_cast<uint32_t>(parser.hex(media["phy_id"], key + ".phy_id", 8, "0x01410DD1"));
        if (media.contains("phy_address"))
            config.phy_address = static_cast<unsigned>(parser.integer(media["phy_address"], key + ".phy_address", 1, 7));
    }
    function.media = config;
}

// The module in a function's cage: a named kind, a host file of the A0 page (and the A2 page after it), the
// two pages as hex text, or "none".
void parse_module(const Parser &parser, const json &entry, const std::string &prefix, const std::string &base_dir,
                  FunctionConfig &function) {
    if (!entry.contains("module")) return;
    const std::string key = prefix + ".module";
    const json &value = entry["module"];
    ModuleConfig module;
    if (value.is_string()) {
        std::string name = value.get<std::string>();
        // Leaves function.module as it was, so "none" has the same effect as leaving the key out.
        if (name == "none") return;
        // Fills both pages for a known kind. On failure the local module may be in any state,
        // which does not matter because refuse() throws it away.
        if (!sim::sfp_kind_bytes(name, module.a0, module.a2)) {
            std::string known;
            for (const std::string &kind : sim::sfp_kinds()) known += (known.empty() ? "" : ", ") + kind;
            parser.refuse(key, "unknown module kind \"" + name + "\" (none, " + known + ")");
        }
        module.kind = name;
    } else {
        const json &object = parser.object(value, key);
        parser.only_keys(object, key + ".", {"file", "a0", "a2"});
        std::string bytes;
        if (object.contains("file")) {
            // The two sources exclude each other, since a file already provides the bytes of the
            // pages and there would be no rule for which one wins.
            if (object.contains("a0") || object.contains("a2")) parser.refuse(key + ".file", "give a file or a0/a2, not both");
            std::string file = host_path(base_dir, parser.string(object["file"], key + ".file"));
            // The 'e' asks the C library for close-on-exec, so a process started by the simulator
            // does not inherit the descriptor.
            std::FILE *host = std::fopen(file.c_str(), "rbe");
            if (host == nullptr) parser.refuse(key + ".file", "cannot read " + file + ": " + std::strerror(errno));
            char buffer[1024];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, host)) > 0;) bytes.append(buffer, n);
            std::fclose(host);
            // Exactly one or two pages of 256 bytes. The copy loops at the end rely on this: they
            // read the first 256 bytes unchecked and place the rest into the second page.
            if (bytes.size() != 256 && bytes.size() != 512) {
                parser.refuse(key + ".file", "expected 256 bytes (A0) or 512 (A0, then A2), the file has " +
                                                 std::to_string(bytes.size()));
            }
        } else {
            if (!object.contains("a0")) parser.refuse(key + ".a0", "missing");
            for (const char *page : {"a0", "a2"}) {
                // "a2" may be left out; its empty text goes through the same steps and comes out
                // as 256 zero bytes. The text form therefore gives 512 bytes in every case, unlike
                // a file, which may stop after the first page.
                std::string text = object.contains(page) ? parser.string(object[page], key + "." + page) : "";
                std::string page_bytes;
                for (size_t i = 0; i < text.size();) {
                    // White space may stand between pairs but not inside one: "03 04" gives two
                    // bytes, while "0 3" is refused because the digit is followed by a blank.
                    if (std::isspace(static_cast<unsigned char>(text[i]))) {
                        ++i;
                        continue;
                    }
                    // The length test comes first so that a single digit at the end of the text is
                    // reported and not paired with something beyond it.
                    if (i + 1 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
                        !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
                        parser.refuse(key + "." + page, "expected pairs of hex digits");
                    }
                    // Cannot throw, because both characters have just been checked as hex digits.
                    page_bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
                    i += 2;
                }
                // Has to come before the resize, which would otherwise cut a longer page to 256
                // bytes without a word. Shorter pages are filled up with zeros.
                if (page_bytes.size() > 256) parser.refuse(key + "." + page, "more than 256 bytes");
                page_bytes.resize(256, '\0');
                bytes += page_bytes;
            }
        }
        for (size_t i = 0; i < 256; ++i) module.a0[i] = static_cast<uint8_t>(bytes[i]);
        // Does not run for a file of 256 bytes, and a2 then keeps the content ModuleConfig starts
        // with.
        for (size_t i = 256; i < bytes.size(); ++i) module.a2[i - 256] = static_cast<uint8_t>(bytes[i]);
    }
    module.present = true;
    function.module = module;
}

// ---- flash engines: the part behind a function's flash lines, {"chip": name, "image": host path, "nvr_chip": name}.
void parse_flash(const Parser &parser, const json &entry, const std::string &prefix, const std::string &base_dir,
                 FunctionConfig &function) {
    if (!entry.contains("flash")) return;
    const std::string key = prefix + ".flash";
    const json &object = parser.object(entry["flash"], key);
    parser.only_keys(object, key + ".", {"chip", "image", "nvr_chip", "bar_control"});
    // Set even for an empty object, so "flash": {} already gives the function a flash part, with
    // the defaults for everything else.
    function.flash.present = true;
    const std::vector<std::string> serial = sim::serial_flash_part_names();
    const std::vector<std::string> parallel = sim::parallel_flash_part_names();
    auto named = [](const std::vector<std::string> &names, const std::string &name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    // Takes the list so far by value and returns it extended, so that two calls can be nested: the
    // outer one adds the parallel parts behind the serial ones with the same separator.
    auto listed = [](std::string known, const std::vector<std::string> &names) {
        for (const std::string &name : names) known += (known.empty() ? "" : ", ") + name;
        return known;
    };
    if (object.contains("chip")) {
        function.flash.chip = parser.string(object["chip"], key + ".chip");
        // The main chip may come from either list. The second one, "nvr_chip", is looked up among
        // the serial parts alone.
        if (!named(serial, function.flash.chip) && !named(parallel, function.flash.chip)) {
            parser.refuse(key + ".chip", "unknown flash part \"" + function.flash.chip + "\" (" +
                                             listed(listed("", serial), parallel) + ")");
        }
    }
    if (object.contains("bar_control"))
        function.flash.bar_control = parser.integer(object["bar_control"], key + ".bar_control", 0, 0x2700);
    if (object.contains("nvr_chip")) {
        function.flash.nvr_chip = parser.string(object["nvr_chip"], key + ".nvr_chip");
        if (!named(serial, function.flash.nvr_chip)) {
            parser.refuse(key + ".nvr_chip",
                          "unknown serial flash part \"" + function.flash.nvr_chip + "\" (" + listed("", serial) + ")");
        }
    }
    if (object.contains("image")) {
        std::string image = parser.string(object["image"], key + ".image");
        // Tested before host_path(), which hands an empty path back unchanged and would not report
        // it.
        if (image.empty()) parser.refuse(key + ".image", "expected a host path");
        // A model's built-in content ("builtin:<name>") is no host path.
        function.flash.image = image.rfind("builtin:", 0) == 0 ? image : host_path(base_dir, image);
    }
}
// ---- end of flash engines

// ---- manageability and sensors: {"fwsm", "manc", "function_active", "nw_mng_if_sel", "phy_features": hex,
// "dhcp_status": 0-255, "gvr": boolean} and
// {"thermal_status", "thermal_low", "thermal_mid", "thermal_high", "ult": hex, "temperatures": [4 x 0-255]}.
void parse_firmware(const Parser &parser, const json &entry, const std::string &prefix, FunctionConfig &function) {
    if (entry.contains("firmware")) {
        const std::string key = prefix + ".firmware";
        const json &object = parser.object(entry["firmware"], key);
        parser.only_keys(object, key + ".", {"fwsm", "manc", "function_active", "dhcp_status", "nw_mng_if_sel", "phy_features",
                                                    "gvr"});
        FirmwareConfig &config = function.firmware;
        // Presence of the object is what counts: "firmware": {} sets the flag and leaves each
        // register at its default.
        config.present = true;
        if (object.contains("fwsm")) config.fwsm = static_cast<uint32_t>(parser.hex(object["fwsm"], key + ".fwsm", 8, "0x8006"));
        if (object.contains("manc")) config.manc = static_cast<uint32_t>(parser.hex(object["manc"], key + ".manc", 8, "0x20001"));
        if (object.contains("function_active"))
            config.function_active =
                static_cast<uint32_t>(parser.hex(object["function_active"], key + ".function_active", 8, "0x11104"));
        if (object.contains("dhcp_status"))
            config.dhcp_status = static_cast<uint8_t>(parser.integer(object["dhcp_status"], key + ".dhcp_status", 0, 255));
        if (object.contains("nw_mng_if_sel"))
            config.nw_mng_if_sel =
                static_cast<uint32_t>(parser.hex(object["nw_mng_if_sel"], key + ".nw_mng_if_sel", 8, "0x290020FB"));
        if (object.contains("phy_features"))
            config.phy_features = static_cast<uint32_t>(parser.hex(object["phy_features"], key + ".phy_features", 8, "0xC0"));
        if (object.contains("gvr")) config.gvr = parser.boolean(object["gvr"], key + ".gvr");
    }
    if (entry.contains("sensors")) {
        const std::string key = prefix + ".sensors";
        const json &object = parser.object(entry["sensors"], key);
        parser.only_keys(object, key + ".",
                         {"thermal_status", "thermal_low", "thermal_mid", "thermal_high", "ult", "temperatures", "overheated",
                          "serial_mse", "serial_gain"});
        SensorConfig &config = function.sensors;
        // Ties each key to its field, and the position in the table to a bit of thermal_given.
        // Reordering the rows would change what the bits mean to whoever reads them.
        const std::pair<const char *, uint32_t *> thermal[] = {{"thermal_status", &config.thermal_status},
                                                              {"thermal_low", &config.thermal_low},
                                                              {"thermal_mid", &config.thermal_mid},
                                                              {"thermal_high", &config.thermal_high}};
        for (size_t i = 0; i < 4; ++i) {
            const auto &[name, field] = thermal[i];
            if (!object.contains(name)) continue;
            // Records which thresholds the file named, so that one given as zero can be told from
            // one left out. With "thermal_low" and "thermal_high" the bits 1 and 3 are set, which
            // makes 0x0A. The shift binds tighter than the OR.
            config.thermal_given = static_cast<uint8_t>(config.thermal_given | 1u << i);
            *field = static_cast<uint32_t>(parser.hex(object[name], key + "." + name, 8, "0x01000064"));
        }
        if (object.contains("ult")) config.ult = parser.hex(object["ult"], key + ".ult", 16, "0x0000000000001234");
        if (object.contains("temperatures")) {
            const json &temperatures = object["temperatures"];
            const std::string name = key + ".temperatures";
            // All four or none: there is a single flag for the array and none for its elements, so
            // a shorter list could not say which ones it covers.
            if (!temperatures.is_array() || temperatures.size() != 4)
                parser.refuse(name, "expected an array of 4 integers 0-255");
            for (size_t i = 0; i < 4; ++i)
                config.temperatures[i] = static_cast<uint8_t>(parser.integer(temperatures[i], name, 0, 255));
            config.temperatures_given = true;
        }
        if (object.contains("overheated")) config.overheated = parser.boolean(object["overheated"], key + ".overheated");
        if (object.contains("serial_mse"))
            config.serial_mse = static_cast<int32_t>(parser.integer(object["serial_mse"], key + ".serial_mse", 0, 0x3FFF));
        if (object.contains("serial_gain"))
            config.serial_gain = static_cast<int32_t>(parser.integer(object["serial_gain"], key + ".serial_gain", 0, 0x7F));
    }
}
// ---- end of manageability and sensors

// ---- cable diagnostics: {"A" .. "D": {"fault": "good" | "open" | "short" | "mismatch", "metres": 0-250}}
void parse_cable(const Parser &parser, const json &entry, const std::string &prefix, FunctionConfig &function) {
    if (!entry.contains("cable")) return;
    const std::string key = prefix + ".cable";
    const json &object = parser.object(entry["cable"], key);
    parser.only_keys(object, key + ".", {"A", "B", "C", "D"});
    // The index of the pair doubles as its letter, 0 for "A" up to 3 for "D". Pairs the file does
    // not mention keep the defaults of CablePairConfig.
    for (unsigned pair = 0; pair < 4; ++pair) {
        const std::string name(1, static_cast<char>('A' + pair));
        if (!object.contains(name)) continue;
        const std::string at = key + "." + name;
        const json &value = parser.object(object[name], at);
        parser.only_keys(value, at + ".", {"fault", "metres"});
        CablePairConfig &config = function.cable.pairs[pair];
        if (value.contains("fault")) {
            using Fault = CablePairConfig::Fault;
            config.fault = parser.choice<Fault>(value["fault"], at + ".fault",
                                                {{"good", Fault::Good}, {"open", Fault::Open}, {"short", Fault::Short},
                                                 {"mismatch", Fault::Mismatch}});
        }
        if (value.contains("metres")) {
            const json &metres = value["metres"];
            // Lengths may have a fraction, such as 12.5, so this does not go through integer().
            // The type is tested first because get<double>() throws the library's own error for
            // anything that is no number.
            if (!metres.is_number() || metres.get<double>() < 0 || metres.get<double>() > 250)
                parser.refuse(at + ".metres", "expected a number from 0 to 250");
            config.metres = metres.get<double>();
        }
    }
}
// ---- end of cable diagnostics

// Interfaces without a name in the machine file are eth<n>, the lowest n no other interface has.
void name_interfaces(const Parser &parser, std::vector<FunctionConfig> &functions) {
    // Works in two passes. The first collects the names in the file and refuses a repeated one;
    // the second fills the gaps. In a single pass an unnamed first function would take "eth0"
    // although a later one asks for it by name; this way the first becomes "eth1".
    std::set<std::string> names;
    for (size_t i = 0; i < functions.size(); ++i) {
        const std::string &name = functions[i].netdev;
        if (!name.empty() && !names.insert(name).second) {
            parser.refuse("functions[" + std::to_string(i) + "].netdev", "a second interface called " + name);
        }
    }
    // Kept across the functions and not reset: each number below it is already taken, so the
    // search need not start again from 0.
    int next = 0;
    for (FunctionConfig &function : functions) {
        // A function without an operating-system driver gets no interface, and a name from the
        // file is left alone.
        if (function.os_driver.empty() || !function.netdev.empty()) continue;
        while (names.count("eth" + std::to_string(next)) != 0) ++next;
        function.netdev = "eth" + std::to_string(next);
        names.insert(function.netdev);
    }
}

}  // namespace

// The text is a static array, so the pointer stays valid for the whole run and the caller must not
// free it.
const char *default_machine_json() { return DEFAULT_MACHINE; }

// A separate table from that of the ethtool faults: it has ENOENT and ENXIO, which a file
// operation can meet, and lacks EINVAL and others. The result is 0 for an unknown name, and
// parse_machine() turns that into a message for "fs_faults" which lists these names by hand.
int errno_from_name(const std::string &name) {
    static const std::map<std::string, int> names = {{"EACCES", EACCES}, {"EPERM", EPERM},   {"EIO", EIO},
                                                     {"ENOENT", ENOENT}, {"ENXIO", ENXIO},   {"ENODEV", ENODEV},
                                                     {"EBUSY", EBUSY}};
    auto found = names.find(name);
    return found == names.end() ? 0 : found->second;
}

// ---- wire (sim/blocks/wire.h, peers.h): a string ("capture", "plug", a location) or an object naming the far
// end ("capture", "plug", "cable", "peer" or "shared") with the delay, the faults and the clock bound.
namespace {
// Leaves one of three things in function.wire: "capture", "plug" or the location of the function
// at the other end.
void parse_wire_far(const Parser &parser, const json &value, const std::string &key, FunctionConfig &function) {
    const std::string wire = parser.string(value, key);
    if (wire == "capture" || wire == "plug") {
        function.wire = wire;
        return;
    }
    // A throwaway object, because location() writes its result into the FunctionConfig it is given
    // and would otherwise overwrite the address of the function being parsed.
    FunctionConfig peer;
    parser.location(value, key, peer);
    // Both sides are in the normal spelling, so the comparison holds whatever case the file uses.
    // It needs the function's own location to be parsed already. Whether the far function exists
    // cannot be told here, as it may come later in the file.
    if (peer.location == function.location) parser.refuse(key, "a cable to itself (use \"plug\")");
    function.wire = peer.location;
}

void parse_wire(const Parser &parser, const json &value, const std::string &key, const std::string &base_dir,
                FunctionConfig &function) {
    if (value.is_string()) {
        parse_wire_far(parser, value, key, function);
        return;
    }
    const json &entry = parser.object(value, key);
    parser.only_keys(entry, key + ".",
                     {"capture", "plug", "cable", "peer", "shared", "delay_ns", "drop_every", "corrupt_every",
                      "drop_every_in", "corrupt_every_in", "corrupt_byte", "drop_command", "delay_command",
                      "delay_command_ns", "bound_ns"});
    // Counts the keys present, whatever their values. More than one is refused; none is allowed,
    // so an object may set delays and faults alone and leave function.wire as it was.
    int far_ends = 0;
    for (const char *far : {"capture", "plug", "cable", "peer", "shared"}) far_ends += entry.contains(far) ? 1 : 0;
    if (far_ends > 1) parser.refuse(key, "more than one far end (capture, plug, cable, peer, shared)");
    WireOptions &options = function.wire_options;
    if (entry.contains("capture")) {
        // The key already says everything, so false is refused rather than read as "no far end".
        if (!parser.boolean(entry["capture"], key + ".capture")) parser.refuse(key + ".capture", "expected true");
        function.wire = "capture";
    }
    if (entry.contains("plug")) {
        if (!parser.boolean(entry["plug"], key + ".plug")) parser.refuse(key + ".plug", "expected true");
        function.wire = "plug";
    }
    if (entry.contains("cable")) {
        parse_wire_far(parser, entry["cable"], key + ".cable", function);
        // parse_wire_far() also accepts the two words, which have keys of their own in the object
        // form. Inside "cable" they are refused afterwards.
        if (function.wire == "capture" || function.wire == "plug") parser.refuse(key + ".cable", "expected a location");
    }
    if (entry.contains("peer")) {
        const json &peer = entry["peer"];
        if (!peer.is_object() && !peer.is_array()) parser.refuse(key + ".peer", "expected an object or an array of objects");
        // The settings travel on as JSON text and not as parsed values, so they are checked here
        // in the same form in which they are stored.
        options.peer = peer.dump();
        std::string problem = check_peer_settings(options.peer);
        // Splits the answer at its first colon, so that the path inside the peer joins the key
        // path and the rest becomes the problem. An answer like "[1].x: bad" is reported under the
        // key "wire.peer[1].x" of this function with the text "bad"; the 2 skips the colon and the
        // blank.
        if (!problem.empty()) parser.refuse(key + ".peer" + problem.substr(0, problem.find(':')), problem.substr(problem.find(':') + 2));
        function.wire = "peer";
    }
    if (entry.contains("shared")) {
        const std::string path = parser.string(entry["shared"], key + ".shared");
        if (path.empty()) parser.refuse(key + ".shared", "expected a host path");
        options.shared = host_path(base_dir, path);
        function.wire = "shared";
    }
    // An upper bound for the "every" counters. At 2^40 it is far below the limit of the signed
    // 64-bit range that integer() works in.
    const uint64_t big = uint64_t{1} << 40;
    // The bounds in nanoseconds go beyond 32 bits: 60'000'000'000 is a full minute, so these
    // values have to stay 64 bits wide all the way.
    if (entry.contains("delay_ns")) options.delay_ns = static_cast<uint64_t>(parser.integer(entry["delay_ns"], key + ".delay_ns", 0, 60'000'000'000));
    if (entry.contains("drop_every")) options.drop_every = static_cast<uint64_t>(parser.integer(entry["drop_every"], key + ".drop_every", 0, big));
    if (entry.contains("corrupt_every")) options.corrupt_every = static_cast<uint64_t>(parser.integer(entry["corrupt_every"], key + ".corrupt_every", 0, big));
    if (entry.contains("drop_every_in")) options.drop_every_in = static_cast<uint64_t>(parser.integer(entry["drop_every_in"], key + ".drop_every_in", 0, big));
    if (entry.contains("corrupt_every_in")) options.corrupt_every_in = static_cast<uint64_t>(parser.integer(entry["corrupt_every_in"], key + ".corrupt_every_in", 0, big));
    if (entry.contains("corrupt_byte")) options.corrupt_byte = static_cast<uint32_t>(parser.integer(entry["corrupt_byte"], key + ".corrupt_byte", 0, 16383));
    if (entry.contains("drop_command")) options.drop_command = static_cast<uint32_t>(parser.integer(entry["drop_command"], key + ".drop_command", 1, 0xFFFFFFFF));
    if (entry.contains("delay_command")) options.delay_command = static_cast<uint32_t>(parser.integer(entry["delay_command"], key + ".delay_command", 1, 0xFFFFFFFF));
    if (entry.contains("delay_command_ns")) options.delay_command_ns = static_cast<uint64_t>(parser.integer(entry["delay_command_ns"], key + ".delay_command_ns", 0, 60'000'000'000));
    // Compares presence alone: the command says which one is delayed and the other key by how
    // much, and neither means anything by itself.
    if (entry.contains("delay_command") != entry.contains("delay_command_ns")) parser.refuse(key, "delay_command and delay_command_ns go together");
    if (entry.contains("bound_ns")) options.bound_ns = static_cast<uint64_t>(parser.integer(entry["bound_ns"], key + ".bound_ns", 4'000, 10'000'000'000));
}
}  // namespace
// ---- end of wire

// ---- the switch-host-interface card ("m701")
static void parse_m701(const Parser &parser, const json &entry, const std::string &prefix, FunctionConfig &function) {
    // Runs for every function, not for one model alone, and ends with MSI-X defaults for several
    // other models. Those look at function.bars, so the call has to come after
    // parse_pci_function().
    M701Config &card = function.m701;
    if (entry.contains("switch")) card.switch_name = parser.string(entry["switch"], prefix + ".switch");
    if (entry.contains("vf")) card.vf = static_cast<int>(parser.integer(entry["vf"], prefix + ".vf", 0, 63));
    auto link = [&](const char *key, unsigned &speed, unsigned &width) {
        if (!entry.contains(key)) return;
        const std::string text = parser.string(entry[key], prefix + "." + key);
        unsigned s = 0, w = 0;
        char tail = 0;
        // The %c catches anything behind the second number: "8000x8" converts two items, while
        // "8000x8a" converts three and is refused. Checking for exactly 2 covers a text that is
        // too short as well.
        if (std::sscanf(text.c_str(), "%ux%u%c", &s, &w, &tail) != 2 || (s != 2500 && s != 5000 && s != 8000) ||
            (w != 1 && w != 2 && w != 4 && w != 8)) {
            parser.refuse(prefix + "." + key, "expected \"<2500|5000|8000>x<1|2|4|8>\", e.g. \"8000x8\"");
        }
        speed = s;
        width = w;
    };
    link("pcie_link", card.link_speed, card.link_width);
    link("pcie_caps", card.caps_speed, card.caps_width);
    if (entry.contains("ari")) card.ari = parser.boolean(entry["ari"], prefix + ".ari");
    if (entry.contains("emulation")) card.emulation = parser.boolean(entry["emulation"], prefix + ".emulation");
    if (entry.contains("mac")) {
        const std::string text = parser.string(entry["mac"], prefix + ".mac");
        unsigned b[6];
        char tail = 0;
        // The same device as for the links: six conversions mean the text ended after the sixth
        // number, and a seventh would be a character left over.
        if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) {
            parser.refuse(prefix + ".mac", "expected six hex bytes, e.g. \"02:00:00:00:07:01\"");
        }
        for (unsigned byte : b) card.mac.push_back(static_cast<uint8_t>(byte));
    }
    if (entry.contains("glort_map")) {
        card.glort_map = static_cast<uint32_t>(parser.hex(entry["glort_map"], prefix + ".glort_map", 8, "0xFF007000"));
    }
    if (entry.contains("pvid")) {
        // Kept in a signed 64-bit type, so a full 32-bit value such as 0xFFFFFFFF stays positive.
        card.pvid = static_cast<int64_t>(parser.hex(entry["pvid"], prefix + ".pvid", 8, "0x00057000"));
    }
    // The family's MSI-X capability at 0xB0 with 256 vectors, its table in the MSI-X BAR (a PF's second BAR) or
    // else at 0x44000 of BAR 0, unless the entry places it.
    if (function.model == "m701" && !entry.contains("msix") && !function.bars.empty()) {
        // The room needed is that of 256 vectors: a table of 256 entries of 16 bytes is 0x1000,
        // and 256 pending bits are 32 bytes.
        const bool msix_bar = function.bars.size() >= 2 && function.bars[1].type != BarType::Io &&
                              function.bars[1].size >= 0x1000 + 32;
        // The fallback needs the same room above 0x44000, which makes 0x45000 + 32. As sizes are
        // powers of two, BAR 0 has to have at least 0x80000 bytes. If neither BAR is large enough,
        // the function's MSI-X settings stay untouched.
        if (msix_bar || (function.bars[0].type != BarType::Io && function.bars[0].size >= 0x45000 + 32)) {
            // Replaces the whole structure, including the number of vectors and the place of the
            // capability.
            function.msix = {.present = true, .bar = msix_bar ? 1u : 0u, .offset = msix_bar ? 0u : 0x44000u,
                             .vectors = 256, .cap_offset = 0xB0};
        }
    }
    // The m144 and the m141 family answer their MSI-X table at the start of their second memory BAR (their MSI-X
    // BAR) with the capability's vectors, unless the entry places it; with one memory BAR they have no table. The
    // m115 profile (devices 0x2D5A and 0x2DB1) offers ten vectors: eight for its causes, one for bit 30, one for the
    // others.
    if ((function.model == "m144" || function.model == "m141" || function.model == "m142") &&
        !entry.contains("msix") && function.bars.size() >= 2 && function.bars[1].type != BarType::Io &&
        function.bars[1].size >= 0x1000) {
        // Sets single fields, in contrast to the block above, so the number of vectors and the
        // capability offset keep their defaults except where the next test changes them.
        function.msix.present = true;
        function.msix.bar = 1;
        function.msix.offset = 0;
        if (function.model == "m144" && (function.device_id == 0x2D5A || function.device_id == 0x2DB1))
            function.msix.vectors = 10;
    }
    // The 10 Gb cards from the second generation on answer their MSI-X table at the start of their second memory
    // BAR, as the m144, unless the entry places it (the m401 keeps its flash there).
    if ((function.model == "m402" || function.model.rfind("m403", 0) == 0 ||
         function.model.rfind("m404", 0) == 0) &&
        !entry.contains("msix") && function.bars.size() >= 2 && function.bars[1].type != BarType::Io &&
        function.bars[1].size >= 0x1000) {
        // The m403 and m404 are compared by the start of the name, so models with a suffix are
        // included; the m402 has to match in full.
        function.msix.present = true;
        function.msix.bar = 1;
        function.msix.offset = 0;
    }
    // The m401 keeps its flash in its second memory BAR: its MSI-X table, of the generation's 19 vectors, lies at
    // the start of its third memory BAR when it has one, unless the entry places it.
    if (function.model == "m401" && !entry.contains("msix")) {
        unsigned memory = 0;
        for (size_t i = 0; i < function.bars.size(); ++i) {
            // The short circuit makes `memory` count memory BARs alone: an I/O BAR is skipped
            // before the increment. The counter is 2 exactly at the third memory BAR. For mem,
            // mem, io, mem that is index 3, which is what msix.bar has to hold.
            if (function.bars[i].type == BarType::Io || memory++ != 2) continue;
            // A third memory BAR that is too small leaves the function without this default, and
            // the loop does not look for another one.
            if (function.bars[i].size >= 0x1000) {
                function.msix.present = true;
                function.msix.bar = static_cast<unsigned>(i);
                function.msix.offset = 0;
                function.msix.vectors = 19;
            }
        }
    }
    if (entry.contains("bar4")) card.bar4 = parser.boolean(entry["bar4"], prefix + ".bar4");
    if (entry.contains("pep")) card.pep = static_cast<int>(parser.integer(entry["pep"], prefix + ".pep", 0, 99));
    if (entry.contains("counters")) {
        for (const auto &item : parser.object(entry["counters"], prefix + ".counters").items()) {
            const std::string key = prefix + ".counters." + item.key();
            // The key of the object is the index, so it is wrapped into a JSON string to pass
            // through the same hex check as a value. Five digits allow up to 0xFFFFF. "0x03800"
            // and "3800" name the same counter, and the one that comes later in key order is kept.
            const uint64_t index = parser.hex(json(item.key()), key, 5, "0x03800");
            card.counters[static_cast<uint32_t>(index)] =
                static_cast<uint32_t>(parser.hex(item.value(), key, 8, "0xFFFFFFF0"));
        }
    }
}
// ---- end of the switch-host-interface card

MachineConfig parse_machine(const std::string &json_text, const std::string &base_dir, const std::string &source) {
    Parser parser(source);
    json root;
    try {
        // A syntax error leaves the library as its own exception type. It is turned into a
        // MachineError here so that callers handle one type for a bad file, and the library's text
        // is kept because it gives the position.
        root = json::parse(json_text);
    } catch (const json::parse_error &error) {
        throw MachineError(source + ": not valid JSON: " + error.what());
    }
    if (!root.is_object()) throw MachineError(source + ": expected a JSON object");
    // Checked before any value is read, so a misspelt key is reported first and not hidden behind
    // a problem with another key.
    parser.only_keys(root, "",
                     {"driver", "driver_node", "driver_load", "driver_version", "driver_major", "driver_refs",
                      "run_domain", "map_memory", "machine", "kernel_release", "hostname", "uid", "kernel_log",
                      "module_programs", "fs_faults", "export", "trace", "access_log_verdict", "functions", "dma_memory",
                      "physical_memory", "efi_systab", "mmconfig", "dma_fail_at",
                      "cpus", "dma_above_4g", "keep_trace"});

    MachineConfig config;
    config.source = source;
    config.base_dir = base_dir;
    if (root.contains("driver")) {
        config.driver = parser.choice<DriverState>(
            root["driver"], "driver",
            {{"loaded", DriverState::Loaded}, {"loadable", DriverState::Loadable}, {"absent", DriverState::Absent}});
    }
    // The default of driver_node follows from the driver's state, so this line has to stand after
    // "driver" and before the key itself: a loaded driver has its node unless the file says
    // otherwise, and an absent one has none unless it does.
    config.driver_node = config.driver == DriverState::Loaded;
    if (root.contains("driver_node")) config.driver_node = parser.boolean(root["driver_node"], "driver_node");
    if (root.contains("driver_load")) {
        config.driver_load = parser.choice<DriverLoader>(
            root["driver_load"], "driver_load", {{"insmod", DriverLoader::Insmod}, {"modprobe", DriverLoader::Modprobe}});
    }
    if (root.contains("driver_version")) {
        config.driver_version = parser.string(root["driver_version"], "driver_version");
        if (config.driver_version.size() > 32) parser.refuse("driver_version", "at most 32 characters");
    }
    if (root.contains("driver_major")) {
        // 4095 is the highest major number Linux can express, with its 12 bits. Zero is refused.
        config.driver_major = static_cast<unsigned>(parser.integer(root["driver_major"], "driver_major", 1, 4095));
    }
    if (root.contains("driver_refs")) {
        config.driver_refs = static_cast<uint32_t>(parser.integer(root["driver_refs"], "driver_refs", 0, UINT32_MAX));
    }
    if (root.contains("run_domain")) {
        config.run_domain = static_cast<uint32_t>(parser.integer(root["run_domain"], "run_domain", 0, 2));
    }
    if (root.contains("map_memory")) config.map_memory = parser.boolean(root["map_memory"], "map_memory");
    if (root.contains("machine")) config.machine = parser.string(root["machine"], "machine");
    if (root.contains("kernel_release")) config.kernel_release = parser.string(root["kernel_release"], "kernel_release");
    if (root.contains("hostname")) config.hostname = parser.string(root["hostname"], "hostname");
    if (root.contains("uid")) config.uid = static_cast<uid_t>(parser.integer(root["uid"], "uid", 0, 65535));
    for (const char *text_key : {"machine", "kernel_release", "hostname"}) {
        // The three values have passed string() above, so get() cannot meet another type here. The
        // limit is that of the fields of uname() on Linux, 64 characters without the terminator,
        // and it is counted in bytes.
        if (root.contains(text_key) && root[text_key].get<std::string>().size() > 64) {
            parser.refuse(text_key, "at most 64 characters");
        }
    }

    if (root.contains("kernel_log")) {
        const json &lines = root["kernel_log"];
        if (!lines.is_array()) parser.refuse("kernel_log", "expected an array of strings");
        for (size_t i = 0; i < lines.size(); ++i) {
            config.kernel_log.push_back(parser.string(lines[i], "kernel_log[" + std::to_string(i) + "]"));
        }
    }
    if (root.contains("module_programs")) {
        const json &programs = root["module_programs"];
        if (!programs.is_array()) parser.refuse("module_programs", "expected an array of \"insmod\" and \"modprobe\"");
        // The list replaces the default one, so an empty array describes a machine that has
        // neither program.
        config.module_programs.clear();
        for (size_t i = 0; i < programs.size(); ++i) {
            const std::string key = "module_programs[" + std::to_string(i) + "]";
            const std::string name = parser.string(programs[i], key);
            if (name != "insmod" && name != "modprobe") parser.refuse(key, "expected \"insmod\" or \"modprobe\"");
            config.module_programs.push_back(name);
        }
    }
    if (root.contains("fs_faults")) {
        for (const auto &item : parser.object(root["fs_faults"], "fs_faults").items()) {
            std::string key = "fs_faults[\"" + item.key() + "\"]";
            std::string name = parser.string(item.value(), key);
            int error = errno_from_name(name);
            if (error == 0) {
                parser.refuse(key, "unknown errno name \"" + name + "\" (EACCES, EPERM, EIO, ENOENT, ENXIO, ENODEV, EBUSY)");
            }
            // The key is stored as written and not joined with base_dir, since it names something
            // inside the simulated machine. The "export" entries below mix the two: their key
            // stays as it is, and their value is a host path.
            config.fs_faults.emplace_back(item.key(), error);
        }
    }
    if (root.contains("export")) {
        for (const auto &item : parser.object(root["export"], "export").items()) {
            std::string key = "export[\"" + item.key() + "\"]";
            std::string host = parser.string(item.value(), key);
            if (host.empty()) parser.refuse(key, "expected a host path");
            config.exports.emplace_back(item.key(), host_path(base_dir, host));
        }
    }
    if (root.contains("dma_memory")) {
        // Eight digits would allow almost 4 GB; the next line holds the amount to 1 GB.
        config.dma_memory = parser.hex(root["dma_memory"], "dma_memory", 8, "0x2000000");
        if (config.dma_memory > 0x40000000) parser.refuse("dma_memory", "at most 0x40000000");
    }
    if (root.contains("dma_fail_at")) {
        config.dma_fail_at = static_cast<uint64_t>(parser.integer(root["dma_fail_at"], "dma_fail_at", 1, INT64_MAX));
    }
    if (root.contains("dma_above_4g")) config.dma_above_4g = parser.boolean(root["dma_above_4g"], "dma_above_4g");
    // ---- cpus (rings and threaded tests)
    if (root.contains("cpus")) config.cpus = static_cast<uint32_t>(parser.integer(root["cpus"], "cpus", 1, 4096));
    // ---- end of cpus
    if (root.contains("physical_memory")) {
        const json &regions = root["physical_memory"];
        if (!regions.is_array()) parser.refuse("physical_memory", "expected an array of objects");
        for (size_t i = 0; i < regions.size(); ++i) {
            std::string key = "physical_memory[" + std::to_string(i) + "]";
            const json &entry = parser.object(regions[i], key);
            parser.only_keys(entry, key + ".", {"address", "file"});
            for (const char *required : {"address", "file"}) {
                if (!entry.contains(required)) parser.refuse(key + "." + required, "missing");
            }
            PhysicalRegionConfig region;
            region.address = parser.hex(entry["address"], key + ".address", 16, "0xE0000");
            std::string file = parser.string(entry["file"], key + ".file");
            if (file.empty()) parser.refuse(key + ".file", "expected a host path");
            region.file = host_path(base_dir, file);
            // The file is read in full during the parse, because its length decides where the
            // region ends and the checks below need that. Later changes to the file do not reach
            // the configuration.
            std::FILE *host = std::fopen(region.file.c_str(), "rbe");
            if (host == nullptr) parser.refuse(key + ".file", "cannot read " + region.file + ": " + std::strerror(errno));
            char buffer[65536];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, host)) > 0;) region.bytes.append(buffer, n);
            std::fclose(host);
            // A region without bytes would cover no address, and the overlap test below counts on
            // regions that have a length.
            if (region.bytes.empty()) parser.refuse(key + ".file", "the file " + region.file + " is empty");
            // The first half catches a sum that wraps: an address of 0xFFFFFFFFFFFFFFF0 with 0x20
            // bytes ends at 0x10, which the second half alone would accept. A region may end
            // exactly at 4 GB.
            if (region.address + region.bytes.size() < region.address || region.address + region.bytes.size() > 0x100000000ull) {
                parser.refuse(key + ".address", "the region must end below 4 GB");
            }
            for (const PhysicalRegionConfig &other : config.physical_memory) {
                // Two ranges that exclude their end overlap when each starts before the other
                // ends. A region that ends at 0xF0000 and another that starts there are both
                // accepted. Comparing with the earlier ones is enough, since each later region
                // makes the same test.
                if (region.address < other.address + other.bytes.size() && other.address < region.address + region.bytes.size()) {
                    parser.refuse(key + ".address", "overlaps an earlier region");
                }
            }
            config.physical_memory.push_back(std::move(region));
        }
    }
    if (root.contains("efi_systab")) {
        config.efi_systab = parser.string(root["efi_systab"], "efi_systab");
        // Tells a text given in the file from the default, whatever that text is.
        config.has_efi_systab = true;
    }
    if (root.contains("mmconfig")) {
        const json &entry = parser.object(root["mmconfig"], "mmconfig");
        parser.only_keys(entry, "mmconfig.", {"address", "start_bus", "end_bus"});
        if (!entry.contains("address")) parser.refuse("mmconfig.address", "missing");
        MmconfigConfig &mmconfig = config.mmconfig;
        mmconfig.present = true;
        mmconfig.address = parser.hex(entry["address"], "mmconfig.address", 8, "0xE0000000");
        if (entry.contains("start_bus")) mmconfig.start_bus = static_cast<unsigned>(parser.integer(entry["start_bus"], "mmconfig.start_bus", 0, 255));
        // The default has to be set before the key is read and before the comparison with
        // start_bus, which uses it when "end_bus" is left out.
        mmconfig.end_bus = 255;
        if (entry.contains("end_bus")) mmconfig.end_bus = static_cast<unsigned>(parser.integer(entry["end_bus"], "mmconfig.end_bus", 0, 255));
        if (mmconfig.end_bus < mmconfig.start_bus) parser.refuse("mmconfig.end_bus", "below start_bus");
        // Each bus takes 1 MB of this window (32 devices with 8 functions of 4 KB), so the base
        // has to be a multiple of that.
        if (mmconfig.address % 0x100000 != 0) parser.refuse("mmconfig.address", "expected a multiple of 0x100000");
        // The address is that of bus 0 even when start_bus is higher, so the end depends on
        // end_bus alone. With 0xE0000000 and 255 it is 0xF0000000, which fits; with 0xF8000000 it
        // would be 0x108000000, and end_bus may be 127 at most.
        if (mmconfig.address + ((uint64_t{mmconfig.end_bus} + 1) << 20) > 0x100000000ull) {
            parser.refuse("mmconfig.address", "the region must end below 4 GB");
        }
    }
    if (root.contains("trace")) {
        std::string trace = parser.string(root["trace"], "trace");
        if (trace.empty()) parser.refuse("trace", "expected a host path");
        config.trace = host_path(base_dir, trace);
    }
    if (root.contains("keep_trace")) config.keep_trace = parser.boolean(root["keep_trace"], "keep_trace");
    if (root.contains("access_log_verdict")) {
        std::string verdict = parser.string(root["access_log_verdict"], "access_log_verdict");
        if (verdict.empty()) parser.refuse("access_log_verdict", "expected a host path");
        config.access_log_verdict = host_path(base_dir, verdict);
    }

    if (root.contains("functions")) {
        const json &functions = root["functions"];
        if (!functions.is_array()) parser.refuse("functions", "expected an array of objects");
        // Holds the locations in their normal spelling, so the same address in capital and small
        // letters counts as a duplicate.
        std::set<std::string> seen;
        for (size_t i = 0; i < functions.size(); ++i) {
            std::string prefix = "functions[" + std::to_string(i) + "]";
            const json &entry = parser.object(functions[i], prefix);
            // One list for all models: a key that belongs to a single card is accepted here for
            // any other too, and takes effect where the model looks at its field.
            parser.only_keys(entry, prefix + ".",
                             {"location", "vendor", "device", "subsystem_vendor", "subsystem_device", "revision",
                              "model", "nvm", "faults", "class", "pcie", "msi", "interrupt_line", "bars", "os_driver", "bound",
                              "netdev", "netdev_up", "os_driver_version", "os_driver_status", "in_use", "ethtool_faults", "secondary_bus", "slot", "unbind_hangs", "bind_error",
                               "link_partner", "module", "media", "flash", "msix", "phy",
                               "firmware", "sensors",
                               "cable",  // cable diagnostics
                               "wire", "wire_capture",  // wire: sim/blocks/wire.h
                               "rdma", "pe_counters", "pe_fpm",  // the protocol engine: sim/blocks/protocol_engine.h
                               "variant", "flash_shared", "cable_index", "interconnect_mode",  // m111, m130lan
                               "generation", "flash_region", "erase_block", "bank_size_field", "vscc", "platform_latency", "phy_in_smbus",  // chipsetlan, chipsetbridge
                               "otp", "fw_auth", "flash_secured",  // m141, m142
                               "switch", "vf", "pcie_link", "pcie_caps", "ari", "emulation", "mac", "counters",
                               "glort_map", "pvid", "bar4", "pep",  // m701
                               "security",  // m202
                               "rx_writeback",  // m401 of revision 0
                               "bypass",  // the bypass controller of the 10 Gb bypass cards
                               "sriov",  // the SR-IOV capability
                               "retimer_address",  // the SoC-x SFP card's retimer
                               "autoc"});  // the m402 backplane's link configuration
            for (const char *required : {"location", "vendor", "device"}) {
                if (!entry.contains(required)) parser.refuse(prefix + "." + required, "missing");
            }
            FunctionConfig function;
            // Has to be the first field parsed: the test for duplicates follows at once, and the
            // check for a cable to itself in parse_wire_far() compares against it.
            parser.location(entry["location"], prefix + ".location", function);
            if (!seen.insert(function.location).second) {
                parser.refuse(prefix + ".location", "a second function at " + function.location);
            }
            function.vendor_id = static_cast<uint16_t>(parser.hex(entry["vendor"], prefix + ".vendor", 4, "0xC41A"));
            function.device_id = static_cast<uint16_t>(parser.hex(entry["device"], prefix + ".device", 4, "0xC41A"));
            if (entry.contains("subsystem_vendor")) {
                function.subsystem_vendor_id = static_cast<uint16_t>(
                    parser.hex(entry["subsystem_vendor"], prefix + ".subsystem_vendor", 4, "0xC41A"));
            }
            if (entry.contains("subsystem_device")) {
                function.subsystem_id = static_cast<uint16_t>(
                    parser.hex(entry["subsystem_device"], prefix + ".subsystem_device", 4, "0xC41A"));
            }
            if (entry.contains("revision")) {
                function.revision = static_cast<uint8_t>(parser.hex(entry["revision"], prefix + ".revision", 2, "0x01"));
            }
            if (entry.contains("model")) function.model = parser.string(entry["model"], prefix + ".model");
            if (entry.contains("phy")) function.phy = parser.string(entry["phy"], prefix + ".phy");
            // ---- the m111 and m130lan cards
            if (entry.contains("variant")) function.variant = parser.string(entry["variant"], prefix + ".variant");
            if (entry.contains("flash_shared"))
                function.flash_shared = parser.boolean(entry["flash_shared"], prefix + ".flash_shared");
            if (entry.contains("cable_index"))
                function.cable_index = static_cast<unsigned>(parser.integer(entry["cable_index"], prefix + ".cable_index", 0, 7));
            if (entry.contains("interconnect_mode"))
                function.interconnect_mode =
                    static_cast<unsigned>(parser.integer(entry["interconnect_mode"], prefix + ".interconnect_mode", 0, 3));
            // ---- end of the m111 and m130lan cards
            if (entry.contains("retimer_address")) {
                const uint64_t address = parser.hex(entry["retimer_address"], prefix + ".retimer_address", 2, "0xB0");
                // The two addresses are the whole set of valid values, so the check compares them
                // one by one and does not use a range.
                if (address != 0xBE && address != 0xB0) parser.refuse(prefix + ".retimer_address", "0xBE or 0xB0");
                function.retimer_address = static_cast<uint8_t>(address);
            }
            if (entry.contains("autoc")) {
                const uint64_t autoc = parser.hex(entry["autoc"], prefix + ".autoc", 8, "0xC0018000");
                if (autoc == 0) parser.refuse(prefix + ".autoc", "a non-zero link configuration");
                function.autoc = static_cast<uint32_t>(autoc);
            }
            // ---- the m141 and m142 cards
            if (entry.contains("otp")) function.otp = parser.string(entry["otp"], prefix + ".otp");
            if (entry.contains("fw_auth")) {
                function.fw_auth = parser.string(entry["fw_auth"], prefix + ".fw_auth");
                // Compared as text and kept as text. The spelling has to match exactly, as for
                // "security" and "rx_writeback" further down.
                if (function.fw_auth != "accept" && function.fw_auth != "reject" && function.fw_auth != "never")
                    parser.refuse(prefix + ".fw_auth", "one of \"accept\", \"reject\", \"never\"");
            }
            if (entry.contains("flash_secured"))
                function.flash_secured = parser.boolean(entry["flash_secured"], prefix + ".flash_secured");
            // ---- end of the m141 and m142 cards
            // ---- the chipsetlan card
            if (entry.contains("generation")) function.generation = parser.string(entry["generation"], prefix + ".generation");
            if (entry.contains("flash_region")) {
                const json &region = parser.object(entry["flash_region"], prefix + ".flash_region");
                if (region.contains("base"))
                    function.region_base = static_cast<unsigned>(parser.integer(region["base"], prefix + ".flash_region.base", 0, 0x1FFF));
                if (region.contains("limit"))
                    function.region_limit = static_cast<unsigned>(parser.integer(region["limit"], prefix + ".flash_region.limit", 0, 0x1FFF));
            }
            if (entry.contains("erase_block"))
                function.erase_block = static_cast<unsigned>(parser.integer(entry["erase_block"], prefix + ".erase_block", 0, 3));
            if (entry.contains("bank_size_field"))
                function.bank_size_field =
                    static_cast<unsigned>(parser.integer(entry["bank_size_field"], prefix + ".bank_size_field", 0, 31));
            if (entry.contains("phy_in_smbus"))
                function.phy_in_smbus = parser.boolean(entry["phy_in_smbus"], prefix + ".phy_in_smbus");
            if (entry.contains("platform_latency")) {
                const json &latency = parser.object(entry["platform_latency"], prefix + ".platform_latency");
                parser.only_keys(latency, prefix + ".platform_latency.", {"snoop", "no_snoop"});
                if (latency.contains("snoop"))
                    function.platform_snoop_latency = static_cast<uint16_t>(
                        parser.integer(latency["snoop"], prefix + ".platform_latency.snoop", 0, 0xFFFF));
                if (latency.contains("no_snoop"))
                    function.platform_no_snoop_latency = static_cast<uint16_t>(
                        parser.integer(latency["no_snoop"], prefix + ".platform_latency.no_snoop", 0, 0xFFFF));
            }
            if (entry.contains("vscc")) {
                const json &vscc = parser.object(entry["vscc"], prefix + ".vscc");
                parser.only_keys(vscc, prefix + ".vscc.", {"vscc", "lvscc", "uvscc"});
                if (vscc.contains("vscc"))
                    function.vscc = static_cast<uint32_t>(parser.hex(vscc["vscc"], prefix + ".vscc.vscc", 8, "0x00200D00"));
                if (vscc.contains("lvscc"))
                    function.lvscc = static_cast<uint32_t>(parser.hex(vscc["lvscc"], prefix + ".vscc.lvscc", 8, "0x0000200D"));
                if (vscc.contains("uvscc"))
                    function.uvscc = static_cast<uint32_t>(parser.hex(vscc["uvscc"], prefix + ".vscc.uvscc", 8, "0x0000200D"));
            }
            // ---- end of the chipsetlan card
            // ---- the m202 card
            if (entry.contains("security")) {
                function.security = parser.string(entry["security"], prefix + ".security");
                if (function.security != "none" && function.security != "des" && function.security != "3des") {
                    parser.refuse(prefix + ".security", "expected \"none\", \"des\" or \"3des\"");
                }
            }
            // ---- end of the m202 card
            // ---- the m401 of revision 0: how its receive descriptors are written back
            if (entry.contains("rx_writeback")) {
                function.rx_writeback = parser.string(entry["rx_writeback"], prefix + ".rx_writeback");
                if (function.rx_writeback != "complemented" && function.rx_writeback != "plain") {
                    parser.refuse(prefix + ".rx_writeback", "expected \"complemented\" or \"plain\"");
                }
            }
            // ---- end of the m401 of revision 0
            // ---- the bypass controller
            if (entry.contains("bypass")) {
                const std::string key = prefix + ".bypass";
                const json &bypass = parser.object(entry["bypass"], key);
                parser.only_keys(bypass, key + ".", {"word", "base", "newest", "log"});
                if (bypass.contains("word")) {
                    function.bypass.word = static_cast<uint32_t>(parser.hex(bypass["word"], key + ".word", 8, "0x00004001"));
                }
                if (bypass.contains("base")) {
                    function.bypass.base = static_cast<uint8_t>(parser.hex(bypass["base"], key + ".base", 2, "0x10"));
                }
                if (bypass.contains("newest")) {
                    function.bypass.newest = static_cast<unsigned>(parser.integer(bypass["newest"], key + ".newest", 0, 255));
                }
                if (bypass.contains("log")) {
                    const json &log = bypass["log"];
                    if (!log.is_array() || log.size() > 44) parser.refuse(key + ".log", "expected an array of up to 44 hex strings");
                    for (size_t n = 0; n < log.size(); ++n) {
                        // Ten hex digits make 40 bits, so a log entry is wider than the 32-bit
                        // "word" above. The entries keep the order of the file.
                        function.bypass.log.push_back(
                            parser.hex(log[n], key + ".log[" + std::to_string(n) + "]", 10, "0x0004000001"));
                    }
                }
            }
            // ---- end of the bypass controller
            const ModelDefinition *model = find_model(function.model);
            // Has to come before the NVM and the faults, which both ask the model what it allows;
            // past this line the pointer is not null. Without a "model" key the default name in
            // FunctionConfig is the one looked up.
            if (model == nullptr) parser.refuse(prefix + ".model", "unknown model \"" + function.model + "\"");
            if (entry.contains("nvm")) {
                std::string nvm = parser.string(entry["nvm"], prefix + ".nvm");
                if (nvm.empty()) parser.refuse(prefix + ".nvm", "expected a host path");
                function.nvm_path = host_path(base_dir, nvm);
            } else if (model->needs_nvm) {
                // Whether a function can do without "nvm" depends on its model. A path that is
                // given is stored for any model, and the file is not opened here.
                parser.refuse(prefix + ".nvm", "missing (model \"" + model->name + "\" keeps its NVM in a file)");
            }
            if (entry.contains("faults")) {
                for (const auto &item : parser.object(entry["faults"], prefix + ".faults").items()) {
                    std::string key = prefix + ".faults." + item.key();
                    // Handled ahead of the model's own table, so it is available with every model
                    // and takes objects, which the three kinds of switches cannot express.
                    if (item.key() == "stuck_bit") {
                        parse_stuck_bits(parser, item.value(), key, function);
                        continue;
                    }
                    const FaultSwitch *known = nullptr;
                    for (const FaultSwitch &candidate : model->faults) {
                        if (candidate.name == item.key()) known = &candidate;
                    }
                    if (known == nullptr) parser.refuse(key, "unknown fault switch of model \"" + model->name + "\"");
                    // The model's table decides the JSON type: a Bool switch refuses 1, and an Int
                    // switch refuses true. For integers the range comes from the table as well.
                    switch (known->kind) {
                        case FaultSwitch::Kind::Bool: function.faults[item.key()] = parser.boolean(item.value(), key); break;
                        case FaultSwitch::Kind::Int:
                            function.faults[item.key()] = parser.integer(item.value(), key, known->low, known->high);
                            break;
                        case FaultSwitch::Kind::String: function.faults[item.key()] = parser.string(item.value(), key); break;
                    }
                }
            }
            // Goes first because it settles the BARs and any MSI-X placement of the entry, and
            // parse_m701() at the end fills in the defaults from them.
            parse_pci_function(parser, entry, prefix, function);
            parse_link_partner(parser, entry, prefix, function);
            parse_module(parser, entry, prefix, base_dir, function);
            parse_media(parser, entry, prefix, function);
            parse_flash(parser, entry, prefix, base_dir, function);
            parse_firmware(parser, entry, prefix, function);
            parse_cable(parser, entry, prefix, function);
            parse_m701(parser, entry, prefix, function);
            // ---- wire (sim/blocks/wire.h)
            if (entry.contains("wire")) parse_wire(parser, entry["wire"], prefix + ".wire", base_dir, function);
            if (entry.contains("wire_capture")) {
                const std::string path = parser.string(entry["wire_capture"], prefix + ".wire_capture");
                // Refused here because host_path() would return it unchanged. This key names a
                // host file and is independent of "wire", whose "capture" is a far end and not a
                // path.
                if (path.empty()) parser.refuse(prefix + ".wire_capture", "expected a host path");
                function.wire_capture = host_path(base_dir, path);
            }
            // ---- end of wire
            config.functions.push_back(std::move(function));
        }
        // Called once the loop is done, because a free name can be chosen only when the names of
        // all functions are known.
        name_interfaces(parser, config.functions);
    }
    return config;
}

}  // namespace sim
