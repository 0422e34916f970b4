// Every card model the programs list, as the end-to-end sweeps and the read-only writers sweep take them: its
// PCI functions (port 0 first, its "faults" object at kFaults), its files (NVM, flash, OTP) healthy and with the
// NVM checksum broken, its own NVM and flash fault switches, and how the programs list it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../../sim/cards/m701_image.h"
#include "../../sim/cards/m801_image.h"
#include "../../sim/cards/m901_image.h"
#include "../support/process.h"
#include "card_images.h"

namespace e2e_listed_models {

using e2e_card_images::Seal;
using e2e_card_images::ToFile;
using e2e_card_images::Words;

namespace m144 = e2e_card_images::m144;
namespace m402 = e2e_card_images::m402;
namespace m502 = e2e_card_images::m502;

// Gives one member of a "faults" object without braces, as in "drop_write": 2 for n = 2. Callers
// can therefore keep it as a list entry of its own or join it to other members with a comma before
// PlacedFunctions wraps the whole in braces.
inline std::string DropWrite(int n) { return "\"drop_write\": " + std::to_string(n); }
inline std::string BadWord(size_t word) { return "\"bad_word\": " + std::to_string(word); }

inline Words M144Image() { return m144::MakeNvm({m144::kRegion, 0x5A5A, {}}); }

// Starts from the healthy image and raises one word, word 0x3F of section 0, by one. The cast
// keeps the sum in 16 bits, so 0xFFFF would become 0. The other sections stay as M144Image made
// them.
inline Words M144BadChecksum() {
    Words nvm = M144Image();
    nvm[m144::kSections[0] + 0x3F] = static_cast<uint16_t>(nvm[m144::kSections[0] + 0x3F] + 1);
    return nvm;
}

// The marker sits after the last key of port 0, just before the closing brace, so text put in its
// place must be empty or begin with a comma. Callers also use it as the point at which to insert
// further keys. A model's functions must hold it, because a failed find gives npos and the string
// replace or insert then throws std::out_of_range.
inline constexpr const char *kFaults = "@FAULTS@";  // where port 0's "faults" go in a model's functions

struct ListedModel {
    std::string name;
    // Objects are joined by ", " with no brackets around them; the caller adds the "functions"
    // array. Port 0 has to come first, since callers take the first "location" in this text as the
    // one to open.
    std::string functions;  // the card's function objects, port 0's ending in kFaults
    // Each name must appear in quotes in the functions text exactly as it is written here, because
    // PlacedFunctions finds it by that quoted form and swaps in the path.
    std::map<std::string, std::string> healthy;       // its files (NVM, flash, OTP) by name
    std::map<std::string, std::string> bad_checksum;  // the same with the NVM checksum broken; empty: none kept
    std::vector<std::string> faults;  // its NVM and flash switches, each alone
    std::vector<std::string> worn;    // each with a bad checksum
    // Index 0 is for pyrmend and index 1 for pyrswap. The device id stands here without "0x" even
    // where the function object has the prefix, and the address is twelve upper-case digits with
    // no colons.
    std::string listed[2];  // port 0's listing ("<vendor> <device> <address>") under pyrmend and pyrswap when healthy
    bool mend = true, swap = true;  // listed in the program's sweep (the program's own target model is not)
    size_t per_machine = 32;  // cards of the model in one machine (their BARs take the memory below 4 GB)
};

// A fresh copy of the model's healthy files in `dir`, and its functions as a machine file takes them: port 0 with the
// fault switches `faults` (the members of its "faults" object; none when empty), each file named by its path in `dir`.
inline std::string PlacedFunctions(const ListedModel &model, const std::filesystem::path &dir,
                                   const std::string &faults = "") {
    // Only the healthy files are written. A caller that wants the bad checksum has to write that
    // file over the healthy one after this call. Writing at each call means a file changed by an
    // earlier run does not carry over into the next machine.
    for (const auto &[name, contents] : model.healthy) testsupport::WriteFile(dir / name, contents);
    std::string functions = model.functions;
    // With no faults the marker just vanishes. With "drop_write": 1 it becomes , "faults":
    // {"drop_write": 1}, where the leading comma parts it from the key before it. Only the first
    // marker is replaced, which is enough because only port 0 carries one.
    functions.replace(functions.find(kFaults), std::string(kFaults).size(),
                      faults.empty() ? "" : ", \"faults\": {" + faults + "}");
    for (const auto &[name, contents] : model.healthy) {
        // The quotes are part of the search, so a name matches only as a whole string and not as
        // the tail of a longer name or path.
        const std::string named = "\"" + name + "\"", placed = "\"" + (dir / name).string() + "\"";
        // Cards with several ports name the same file in each function, so each occurrence is
        // replaced and the ports share one file. The search goes on after the inserted path, so
        // the new text is not scanned again.
        for (size_t at = functions.find(named); at != std::string::npos; at = functions.find(named, at + placed.size())) {
            functions.replace(at, named.size(), placed);
        }
    }
    return functions;
}

inline std::string Fn(const std::string &location, const std::string &vendor, const std::string &device,
               const std::string &model, const std::string &keys, bool port0 = true) {
    // `keys` is appended straight after the model's closing quote, so it must be empty or begin
    // with ", ". For further ports `port0` is false and no marker is left, as PlacedFunctions
    // would not remove a second one.
    return R"({"location": ")" + location + R"(", "vendor": ")" + vendor + R"(", "device": ")" + device +
           R"(", "model": ")" + model + "\"" + keys + (port0 ? kFaults : "") + "}";
}

// Words 0x00-0x3F zero but the address 02:A1:E5:<bus>:00:00 (and `word12`), sealed to 0xBABA at word 0x3F; the rest
// 0xFFFF.
inline Words GigabitNvm(size_t words, uint8_t bus, uint16_t word12 = 0) {
    // `words` must be at least 0x40, since the fill and the seal reach word 0x3F whatever the
    // size. A 64-word part is therefore cleared whole, and only larger ones keep 0xFFFF past that
    // point.
    Words nvm(words, 0xFFFF);
    std::fill(nvm.begin(), nvm.begin() + 0x40, 0);
    nvm[0] = 0xA102;
    // The low byte of a word is the earlier byte of the address. For bus 0x11 this word is 0x11E5,
    // read as E5 11, and with word 0 the address becomes 02:A1:E5:11:00:00.
    nvm[1] = static_cast<uint16_t>(0x00E5 | bus << 8);
    nvm[0x12] = word12;
    // Sealing comes last because the checksum depends on the words set above. A caller that
    // changes one of the first 0x40 words afterwards has to seal again, as the m113 does.
    Seal(nvm, 0x3F);
    return nvm;
}

// The image is taken by value, so the healthy one the caller holds is unchanged. Raising the
// checksum word by one moves a sum of 0xBABA to 0xBABB; the cast wraps 0xFFFF to 0, which is still
// a change.
inline Words Bumped(Words nvm, size_t word) {
    nvm[word] = static_cast<uint16_t>(nvm[word] + 1);
    return nvm;
}

// The index counts bytes, not words: word 0x3F of an image begins at byte 0x7E. A byte of 0xFF
// wraps to 0 with no carry into the next one, so exactly one byte differs.
inline std::string Bumped(std::string bytes, size_t byte) {
    bytes[byte] = static_cast<char>(bytes[byte] + 1);
    return bytes;
}

// Overwrites in place and does not grow the string, so `at` plus two bytes for each word must fit
// in `bytes`. For the m141, 2048 words at 4096 cover bytes 4096 to 8191.
inline std::string WithWords(std::string bytes, size_t at, const Words &words) {
    const std::string file = e2e_card_images::ToFile(words);
    std::copy(file.begin(), file.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

inline const std::vector<std::string> kMicrowireFaults = {R"("write_protect": true)", R"("eeprom_absent": true)",
                                                   R"("microwire_never_ready": true)", DropWrite(1)};
// An entry may hold several members, and these then act together in one run:
// "microwire_never_ready" with "drop_write" is one case, not two.
inline const std::vector<std::string> kMicrowireWorn = {R"("write_protect": true)", R"("microwire_never_ready": true)",
                                                 R"("microwire_never_ready": true, "drop_write": 2)",
                                                 R"("microwire_never_ready": true, "drop_write": 3)", DropWrite(1),
                                                 DropWrite(2), DropWrite(3)};
inline const std::vector<std::string> kSpiEepromFaults = {R"("write_protect": true)", DropWrite(1)};
inline const std::vector<std::string> kSpiEepromWorn = {R"("write_protect": true)", DropWrite(1), DropWrite(2), DropWrite(5)};
inline const std::vector<std::string> kFlashFaults = {R"("flash_write_protect": true)", R"("flash_stuck_busy": true)",
                                               R"("flash_drop_program": 1)", R"("flash_dies_after": 1)"};

inline constexpr const char *kIo = R"(, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}])";

// Upper case, unlike the bus digits in Location, because this goes into the expected listing text:
// 0x1A gives "1A".
inline std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// The text is always twelve characters for a bus up to 0xFF and a one-digit function, such as
// 0000:1a:00.0. The sweeps cut out twelve characters and read the bus at offset 5, so a change of
// width would break them.
inline std::string Location(unsigned bus, unsigned function = 0) {
    char text[16];
    std::snprintf(text, sizeof text, "0000:%02x:00.%u", bus, function);
    return text;
}

// An older discrete gigabit card or one of the m111 family's, its NVM an EEPROM of `words` words (an SPI part:
// word 0x12 gives its size).
inline ListedModel GigabitEeprom(const std::string &name, const std::string &model, const std::string &device,
                          const std::string &keys, size_t words, unsigned bus, bool spi, bool pair = false) {
    const std::string file = name + ".bin";
    // The size word is set only for an SPI part above 256 words: the m108 with 512 words gets
    // 0x0800, while the m111 with 256 keeps 0.
    const Words nvm = GigabitNvm(words, static_cast<uint8_t>(bus), spi && words > 256 ? 0x0800 : 0);
    // Built from the same bus as word 1 of the NVM, so the expected address follows the image. Bus
    // 0x11 gives 02A1E5110000.
    const std::string listed = "C41A " + device + " 02A1E5" + Hex2(bus) + "0000";
    std::string functions = Fn(Location(bus), "C41A", device, model, R"(, "nvm": ")" + file + "\"" + keys);
    // The second port names the same file, so both ports work on one NVM, and it gets no marker,
    // so faults are set on port 0 alone.
    if (pair) functions += ", " + Fn(Location(bus, 1), "C41A", device, model, R"(, "nvm": ")" + file + "\"" + keys, false);
    return {name, functions, {{file, ToFile(nvm)}}, {{file, ToFile(Bumped(nvm, 0x3F))}},
            spi ? kSpiEepromFaults : kMicrowireFaults, spi ? kSpiEepromWorn : kMicrowireWorn, {listed, listed}};
}

inline std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A 10 Gb card of the third or fourth generation: two ports, their shadow RAM in bank 0 of the flash, sealed by
// its generation's rule (the fourth's sum also covers words 0x40 and 0x41).
inline ListedModel LaterTenGigabit(const std::string &name, const std::string &device, unsigned bus, uint8_t fifth,
                            const std::vector<std::string> &own, bool fourth = false) {
    namespace m403 = e2e_card_images::m403;
    Words flash = m403::Flash(fifth);
    // The shadow RAM is worked on as a copy of the flash's first words, so the checksum routine
    // sees only those and not the rest of the part.
    Words shadow(flash.begin(), flash.begin() + m403::kShadowWords);
    shadow[m402::kChecksumWord] = m402::Checksum(shadow);
    // Taking the two extra words off the stored checksum keeps the longer sum at the same total.
    // If they held 1 and 2, the checksum would be 3 lower. The arithmetic wraps at 16 bits through
    // the cast.
    if (fourth)
        shadow[m402::kChecksumWord] = static_cast<uint16_t>(shadow[m402::kChecksumWord] - shadow[0x40] - shadow[0x41]);
    // Without this copy back, the flash image would keep the checksum word it was built with.
    std::copy(shadow.begin(), shadow.end(), flash.begin());
    const std::string file = name + ".bin";
    std::string functions;
    for (unsigned f = 0; f < 2; ++f) {
        functions += std::string(f ? ", " : "") +
                     Fn(Location(bus, f), "0xC41A", device, name,
                        R"(, "revision": "0x01", "flash": {"chip": "family128k", "image": ")" + file +
                            R"("}, "bars": [{"type": "mem32", "size": "0x80000"}])",
                        f == 0);
    }
    // Drops the "0x" of the device id, so callers must pass it with the prefix: "0x4AC0" is listed
    // as 4AC0. `fifth` is the fifth address byte, so 0x52 gives 021B219E5220.
    const std::string listed = "C41A " + device.substr(2) + " 021B219E" + Hex2(fifth) + "20";
    return {name, functions, {{file, ToFile(flash)}}, {{file, ToFile(Bumped(flash, m402::kChecksumWord))}},
            Plus(own, kFlashFaults), {R"("flash_write_protect": true)", R"("flash_drop_program": 1)"}, {listed, listed}};
}

// A 40 Gb card of two functions; its shadow RAM (`words` words, the LAN table of the built one) sealed.
inline ListedModel FortyGigabit(const std::string &name, const std::string &model, const std::string &device, size_t words) {
    Words shadow = e2e_card_images::FromFile(m502::ShadowRam());
    // Grows the built image up to `words` and never trims a longer one. The filler counts up from
    // 0x4000 and wraps in 16 bits, so in the 65,536-word image word 0xC000 is 0.
    for (size_t i = shadow.size(); i < words; ++i) shadow.push_back(static_cast<uint16_t>(0x4000 + i));
    // Has to follow the padding, because the checksum is taken over the grown image.
    shadow[0x3F] = sim::m801::checksum(shadow);
    // Models made here share bus 0x30 and the file name shadow.bin. Two of them in one machine
    // would claim the same location, and two placed in one directory would overwrite each other's
    // image.
    std::string functions;
    for (unsigned f = 0; f < 2; ++f) {
        functions += std::string(f ? ", " : "") +
                     Fn(Location(0x30, f), "C41A", device, model,
                        R"(, "nvm": "shadow.bin", "bars": [{"type": "mem32", "size": "0x800000"}, )"
                        R"({"type": "mem32", "size": "0x8000"}])",
                        f == 0);
    }
    const std::string listed = "C41A " + device + " 02A7E5400010";
    return {name,
            functions,
            {{"shadow.bin", ToFile(shadow)}},
            {{"shadow.bin", ToFile(Bumped(shadow, 0x3F))}},
            {R"("firmware_stalled": true)", R"("firmware_late": 1)", R"("nvm_held": 5000)", R"("nvm_held_no_time": true)", R"("aq_error": "0x0701:5")",
             R"("read_only": "0x3F-0x3F")", R"("nvm_update_fails": true)", R"("blank_nvm": true)"},
            {R"("nvm_update_fails": true)", R"("read_only": "0x0-0x7FF")"},
            {listed, listed}};
}

// Every model the programs list but their own targets, each at a bus of its own (the target is on bus 3).
inline const std::vector<ListedModel> &ListedModels() {
    // Built once, on the first call, and not changed afterwards. Callers may therefore keep a
    // pointer to an element for the rest of the run, as the flash load test does.
    static const std::vector<ListedModel> models = [] {
        std::vector<ListedModel> all;
        all.push_back(GigabitEeprom("m101", "m101", "2D44", kIo, 256, 0x11, false, true));
        all.push_back(GigabitEeprom("m103", "m103", "2D41", std::string(kIo) + R"(, "revision": "0x02", "media": "fiber")",
                                    64, 0x13, false));
        all.push_back(GigabitEeprom("m109", "m109", "2D42", kIo, 64, 0x14, false));
        all.push_back(GigabitEeprom("m102", "m102", "2D49", kIo, 256, 0x16, false));
        all.push_back(GigabitEeprom("m108", "m102", "2D4B", std::string(kIo) + R"(, "variant": "m108")", 512, 0x17, true));
        {
            ListedModel m111 = GigabitEeprom("m111", "m111", "2D4D", "", 256, 0x18, true);
            m111.faults = Plus(m111.faults, {R"("smbi_stuck": true)", R"("cfg_done_stuck": true)",
                                             R"("master_pending": true)", R"("mdio_owner_stuck": true)"});
            m111.worn.push_back(R"("smbi_stuck": true)");
            all.push_back(m111);
            ListedModel m130 = GigabitEeprom("m130lan", "m130lan", "2D52", "", 256, 0x19, true, true);
            m130.faults = Plus(m130.faults, {R"("smbi_stuck": true)", R"("firmware_holds": 1)"});
            m130.worn.push_back(R"("firmware_holds": 1)");
            all.push_back(m130);
            // An m113 whose NVM is in the first 4 KB of its flash part.
            Words nvm = GigabitNvm(2048, 0x1A);
            // GigabitNvm has already sealed the image with these two words at 0, so setting them
            // spoils the sum and the second Seal is needed.
            nvm[0x11] = 0x00C7;
            nvm[0x23] = 0x8000;
            Seal(nvm, 0x3F);
            std::string flash = ToFile(nvm);
            // 2048 words fill 4096 bytes; the rest of the 64 KB part is set to 0xFF, the erased
            // state of flash.
            flash.resize(0x10000, '\xFF');
            all.push_back({"m113",
                           Fn(Location(0x1A), "C41A", "2D4F", "m111",
                              R"(, "variant": "m113", "flash": {"chip": "legacy64k", "image": "m113.bin"})"),
                           {{"m113.bin", flash}},
                           {{"m113.bin", Bumped(flash, 0x7E)}},
                           Plus(kFlashFaults, {R"("flash_update_stuck": true)"}),
                           {R"("flash_write_protect": true)", R"("flash_drop_program": 1)"},
                           {"C41A 2D4F 02A1E51A0000", "C41A 2D4F 02A1E51A0000"}});
        }
        {
            // The m141 with its flash (bank 1 valid) and the m142 with its OTP.
            Words nvm(2048, 0);
            nvm[0] = 0xA102;
            // Here the bus is written by hand: 0x1BE5 must agree with Location(0x1B) and with the
            // listed address 02A1E51B0000.
            nvm[1] = 0x1BE5;
            nvm[0x10] = 0x8010;
            nvm[0x12] = 0x4000;
            nvm[0x40] = 0x8020;
            nvm[0x41] = 0x0010;
            Seal(nvm, 0x3F);
            std::string flash(0x200000, '\xFF');
            // Bank 0 is all zeros and the sealed image goes to bank 1 at byte 4096. The broken
            // copy therefore changes byte 4096 + 0x7E, the checksum word of bank 1.
            std::fill(flash.begin(), flash.begin() + 4096, '\0');
            flash = WithWords(flash, 4096, nvm);
            all.push_back({"m141",
                           Fn(Location(0x1B), "C41A", "2D5F", "m141",
                              R"(, "firmware": {"fwsm": "0x8002"}, "flash": {"chip": "page2m", "image": "m141.bin"})"),
                           {{"m141.bin", flash}},
                           {{"m141.bin", Bumped(flash, 4096 + 0x7E)}},
                           Plus(kFlashFaults, {R"("eerd_never_done": true)", R"("bad_word": 0)"}),
                           {R"("flash_write_protect": true)", R"("flash_drop_program": 1)"},
                           {"C41A 2D5F 02A1E51B0000", "C41A 2D5F 02A1E51B0000"}});
            std::string otp(256, '\0');
            const uint16_t address[3] = {0xA102, 0x1CE5, 0};
            for (unsigned i = 0; i < 3; ++i) {
                // Each record carries an address word in its upper half, the word's index from bit
                // 9 and a 1 in bit 0. For index 1 that is 0x1CE50201, stored low byte first as 01
                // 02 E5 1C at bytes 4 to 7.
                const uint32_t record = static_cast<uint32_t>(address[i]) << 16 | i << 9 | 1;
                for (unsigned b = 0; b < 4; ++b) otp[4 * i + b] = static_cast<char>(record >> (8 * b));
            }
            // The OTP has no broken copy, so `bad_checksum` and `worn` are both empty: there is
            // nothing to pair a worn case with.
            all.push_back({"m142",
                           Fn(Location(0x1C), "C41A", "2D60", "m142", R"(, "firmware": {"fwsm": "0x8002"}, "otp": "m142.bin")"),
                           {{"m142.bin", otp}},
                           {},
                           {R"("eerd_never_done": true)"},
                           {},
                           {"C41A 2D60 02A1E51C0000", "C41A 2D60 02A1E51C0000"}});
        }
        {
            // A chipset LAN function (wdf) whose platform flash holds two banks, bank 1 valid; and one whose NVM
            // lacks the checksum-valid flag.
            for (const bool flagged : {true, false}) {
                std::string flash(0x20000, '\xFF');
                for (int bank = 0; bank < 2; ++bank) {
                    Words words(0x40, 0);
                    words[0] = 0xA102;
                    words[1] = 0x1DE5;
                    // Bank 0 ends its address in 0x5555 and bank 1 in 0, so a read from the wrong
                    // bank shows up as a different address from the listed 02A1E51D0000.
                    words[2] = static_cast<uint16_t>(bank == 1 ? 0 : 0x5555);
                    // Bank 0 gets 0x4000 and bank 1 gets 0x8000, so the top two bits are 01 and
                    // 10; this is what sets the valid bank apart.
                    words[0x13] = static_cast<uint16_t>((bank + 1) << 14);
                    // Set before the seal, so both variants have a right checksum and differ in
                    // the flag and the checksum that follows from it.
                    if (flagged) words[0x19] |= 0x0040;
                    Seal(words, 0x3F);
                    flash = WithWords(flash, 0x1000 + 0x1000 * static_cast<size_t>(bank), words);
                }
                // Each variant has a file name of its own, but both sit on bus 0x1D, so they
                // cannot share a machine.
                const std::string name = flagged ? "chipsetlan" : "chipsetlan_unflagged";
                all.push_back({name,
                               Fn(Location(0x1D), "C41A", "2D56", "chipsetlan",
                                  R"(, "generation": "wdf", "flash": {"chip": "family128k", "image": ")" + name +
                                      R"(.bin"}, "flash_region": {"base": 1, "limit": 2}, )"
                                      R"("bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x1000"}])"),
                               {{name + ".bin", flash}},
                               {{name + ".bin", Bumped(flash, 0x2000 + 0x7E)}},
                               Plus(kFlashFaults, {R"("descriptor_invalid": true)", R"("cycle_error": 1)",
                                                   R"("cycle_stuck": true)", R"("cycle_stuck_from": 2)",
                                                   R"("firmware_holds_swflag": true)"}),
                               {R"("flash_write_protect": true)", R"("flash_drop_program": 1)", R"("cycle_error": 3)"},
                               {"C41A 2D56 02A1E51D0000", "C41A 2D56 02A1E51D0000"}});
            }
        }
        {
            // A fast-ethernet card (256 words, sealed at its last word) and a first 10 Gb card (64 words).
            Words fe(256);
            // The filler gives each word its own value. The first three are then replaced by the
            // address: 0xA702, 0x20E5 and 0x0120 read low byte first as 02 A7 E5 20 20 01.
            for (size_t i = 0; i < fe.size(); ++i) fe[i] = static_cast<uint16_t>(0x3000 + 5 * i);
            fe[0] = 0xA702;
            fe[1] = 0x20E5;
            fe[2] = 0x0120;
            Seal(fe, fe.size() - 1);
            all.push_back({"m202",
                           Fn(Location(0x20), "C41A", "F102", "m202",
                              R"(, "revision": "0x09", "subsystem_vendor": "C41A", "subsystem_device": "2120", )"
                              R"("nvm": "m202.bin", "bars": [{"type": "mem32", "size": "0x1000"}, {"type": "io", "size": "0x20"}, )"
                              R"({"type": "mem32", "size": "0x20000"}])"),
                           {{"m202.bin", ToFile(fe)}},
                           {{"m202.bin", ToFile(Bumped(fe, fe.size() - 1))}},
                           Plus(kMicrowireFaults, {R"("parallel_weak_byte": 0)"}),
                           kMicrowireWorn,
                           {"C41A F102 02A7E5202001", "C41A F102 02A7E5202001"}});
            Words ten(64);
            for (size_t i = 0; i < ten.size(); ++i) ten[i] = static_cast<uint16_t>(0x2000 + 3 * i);
            ten[0] = 0xA702;
            ten[1] = 0x30E5;
            ten[2] = 0x0121;
            ten[10] = 0x4A21;
            ten[13] = 0xF202;
            // The checksum is in the last word, 63, so the seal follows all the changes above.
            Seal(ten, ten.size() - 1);
            all.push_back({"m301",
                           Fn(Location(0x21), "C41A", "F202", "m301",
                              R"(, "subsystem_vendor": "C41A", "subsystem_device": "7036", "pcie": false, "nvm": "m301.bin", )"
                              R"("bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}, )"
                              R"({"type": "mem32", "size": "0x80000"}])"),
                           {{"m301.bin", ToFile(ten)}},
                           {{"m301.bin", ToFile(Bumped(ten, ten.size() - 1))}},
                           kMicrowireFaults,
                           kMicrowireWorn,
                           {"C41A F202 02A7E5302101", "C41A F202 02A7E5302101"}});
        }
        {
            // The 10 Gb cards: the first generation (an EEPROM as the m402's, its VPD in order), the repair
            // target of pyrswap (for pyrmend only), the third and fourth generations.
            const Words nvm = m402::MakeNvm(m402::VpdWords());
            const std::vector<std::string> eeprom = {
                R"("firmware_holds_nvm": true)", R"("no_grant": true)", R"("semaphore_stuck": true)",
                R"("busy_polls": 3)", R"("eerd_never_done": true)", BadWord(0x3F), R"("write_protect": true)",
                DropWrite(1)};
            const std::vector<std::string> eeprom_worn = {R"("write_protect": true)", BadWord(0x3F), DropWrite(1),
                                                          DropWrite(2), DropWrite(5)};
            std::string first;
            for (unsigned f = 0; f < 2; ++f) {
                first += std::string(f ? ", " : "") +
                         Fn(Location(0x22, f), "0xC41A", "0x4A80", "m401", R"(, "revision": "0x01", "nvm": "m401.bin")",
                            f == 0);
            }
            all.push_back({"m401", first, {{"m401.bin", ToFile(nvm)}},
                           {{"m401.bin", ToFile(Bumped(nvm, m402::kChecksumWord))}}, eeprom, eeprom_worn,
                           {"C41A 4A80 021B213C4D5A", "C41A 4A80 021B213C4D5A"}});
            std::string second;
            for (unsigned f = 0; f < 2; ++f) {
                std::string function = m402::Function(Location(0x23, f), "");
                // The helper's text names nvm.bin, which is seven characters long. The name is
                // changed so that it matches the key in `healthy`; otherwise PlacedFunctions would
                // not put the path in.
                function.replace(function.find("nvm.bin"), 7, "m402.bin");
                // Puts the marker before the last character, which must be the closing brace of
                // the object. Fn does this itself, but this text comes from another helper.
                if (f == 0) function.insert(function.size() - 1, kFaults);
                second += std::string(f ? ", " : "") + function;
            }
            ListedModel m402card{"m402", second, {{"m402.bin", ToFile(nvm)}},
                                 {{"m402.bin", ToFile(Bumped(nvm, m402::kChecksumWord))}},
                                 Plus(eeprom, {R"("dead_device": true)"}), eeprom_worn,
                                 {"C41A 4A9C 021B213C4D5A", "C41A 4A9C 021B213C4D5A"}};
            m402card.swap = false;
            all.push_back(m402card);
            all.push_back(LaterTenGigabit("m403", "0x4AC0", 0x24, 0x52, {R"("eewr_never_done": true)"}));
            all.push_back(LaterTenGigabit("m404", "0x4AD0", 0x25, 0x53,
                                          {R"("flash_protected": true)", R"("hi_busy": true)", R"("hi_error": 1)"}, true));
            all.push_back(LaterTenGigabit("m404x", "0x4AE0", 0x26, 0x54, {R"("hi_busy": true)"}, true));
            all.push_back(LaterTenGigabit("m404a", "0x4AF0", 0x27, 0x55, {R"("hi_busy": true)"}, true));
        }
        all.push_back(FortyGigabit("m502", "m502", "5C28", 2048));
        all.push_back(FortyGigabit("m503", "m503", "5D41", 2048));
        // A shadow RAM of 65,536 words: the size exponent's largest value.
        ListedModel large = FortyGigabit("m502_64k", "m502", "5C28", 65536);
        // Both lists are emptied, so this size is kept for the healthy and bad-checksum images
        // alone and the fault cases run on the smaller m502.
        large.faults.clear();
        large.worn.clear();
        all.push_back(large);
        {
            const std::vector<uint8_t> image = sim::m701_flash_image(0x200000);
            const std::string flash(image.begin(), image.end());
            all.push_back({"m701",
                           Fn(Location(0x31), "C41A", "F601", "m701",
                              R"(, "subsystem_vendor": "C41A", "subsystem_device": "0001", "switch": "s0", "bar4": true, )"
                              R"("pep": 0, "mac": "02:00:00:00:07:01", "flash": {"image": "m701.bin"}, )"
                              R"("bars": [{"type": "mem32", "size": "0x400000"}, {"type": "mem32", "size": "0x2000"}, )"
                              R"({"type": "mem32", "size": "0x4000000"}])"),
                           {{"m701.bin", flash}},
                           {{"m701.bin", Bumped(flash, 126)}},
                           Plus(kFlashFaults, {R"("spi_busy_stuck": true)", R"("bsm_holds_flash": true)"}),
                           {R"("flash_write_protect": true)", R"("flash_drop_program": 1)"},
                           {"C41A F601 020000070100", "C41A F601 020000070100"}});
            // Applies to the card just added, so it must stay right after its push_back. One
            // card's BARs take a little over 68 MB, and the default of 32 cards would need more
            // than 2 GB.
            all.back().per_machine = 2;
        }
        {
            const std::vector<uint8_t> image = sim::m801::flash_image();
            sim::m801::ImageLayout unsealed;
            // The broken image is built again without its seal, not bumped from the healthy one as
            // for the other models.
            unsealed.seal = false;
            const std::vector<uint8_t> bad = sim::m801::flash_image(unsealed);
            all.push_back({"m801",
                           Fn(Location(0x32), "C41A", "0xF701", "m801",
                              R"(, "nvm": "m801.bin", "bars": [{"type": "mem64", "size": "0x2000000"}])"),
                           {{"m801.bin", std::string(image.begin(), image.end())}},
                           {{"m801.bin", std::string(bad.begin(), bad.end())}},
                           {R"("firmware_stalled": true)", R"("firmware_late": 1)", R"("nvm_held": 5000)", R"("read_only": "0x3F-0x3F")",
                            R"("nvm_update_fails": true)", R"("erase_fails": true)", R"("spi_error": true)",
                            R"("flash_hidden": true)"},
                           {R"("nvm_update_fails": true)"},
                           {"C41A F701 42A7E5800100", ""}});
        }
        {
            Words nvm = sim::m901_image({});
            std::string functions;
            for (unsigned f = 0; f < 2; ++f) {
                // Both ports share one NVM file and differ in the "phy" key: port 0 is "10g" and
                // port 1 is "1g".
                functions += std::string(f ? ", " : "") +
                             Fn(Location(0x33, f), "1678", "4402", "m901",
                                R"(, "subsystem_vendor": "1678", "subsystem_device": "0012", "nvm": "m901.bin", "phy": ")" +
                                    std::string(f ? "1g" : "10g") + R"(", "bars": [{"type": "mem32", "size": "0x1000"}])",
                                f == 0);
            }
            all.push_back({"m901", functions, {{"m901.bin", ToFile(nvm)}},
                           {{"m901.bin", ToFile(Bumped(nvm, sim::M901_SW_START + 63))}},
                           Plus(kFlashFaults, {R"("eeprom_stuck": true)", R"("write_protect": true)", DropWrite(1)}),
                           {R"("write_protect": true)", R"("eeprom_stuck": true)", DropWrite(1)},
                           {"1678 4402 02484C4E0010", "1678 4402 02484C4E0010"}});
        }
        {
            // pyrswap's listing of the gigabit repair target.
            const Words nvm = M144Image();
            std::string functions;
            for (unsigned f = 0; f < 4; ++f) {
                functions += std::string(f ? ", " : "") +
                             Fn(Location(0x34, f), "C41A", "2D7F", "m144",
                                R"(, "subsystem_vendor": "E6B9", "subsystem_device": "B3E4", "nvm": "m144.bin")", f == 0);
            }
            ListedModel m144card{"m144", functions, {{"m144.bin", ToFile(nvm)}}, {{"m144.bin", ToFile(M144BadChecksum())}},
                                 {R"("firmware_holds_nvm": true)", R"("no_grant": true)", R"("semaphore_stuck": true)",
                                  R"("busy_polls": 3)", R"("eerd_never_done": true)", BadWord(0x3F),
                                  R"("bad_section": 0)", R"("write_protect": true)", DropWrite(1)},
                                 {R"("write_protect": true)", BadWord(0x80), DropWrite(1), DropWrite(2), DropWrite(5)},
                                 {"", "C41A 2D7F 021B218A3C40"}};
            // Keeps the card out of the pyrmend sweep, which is why its first listing is left
            // blank.
            m144card.mend = false;
            all.push_back(m144card);
        }
        return all;
    }();
    return models;
}

}  // namespace e2e_listed_models
