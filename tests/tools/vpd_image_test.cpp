// The VPD image functions shared by both editions of the VPD library, run from one table of images for the
// values of each edition.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vpd_images.h"
#include "vpdimage.h"

namespace tools_vpd_image_test {

namespace {

using namespace vpdtest;
using vpdimage::Edition;
using vpdimage::FirstEdition;
using vpdimage::ImageView;
using vpdimage::SecondEdition;

// The repair tool's image before padding: identifier 37, VPD-R 101 and VPD-W 71 bytes.
const Bytes Repaired =
    Str("ZQ Ethernet 1Gb 4-port 428KTB Adapter") +
    VpdR(Kw("PN", "730941-118") + Kw("EC", "K-1234") + Kw("SN", "1122334455") +
         Kw("V0", "5W/4W PCIeG2x4 4p 1Gb Velok M144") + Kw("V2", "1234") + Kw("V4", "001122334455") +
         Kw("V5", "1A") + Rv(1, 0x00)) +
    VpdW(Kw("V1", "1.0.00") + Kw("V3", "1.0.00") + Kw("V6", "1.0.00") + Kw("YA", "N/A") +
         Kw("YB", std::string(16, 'x')) + Kw("YC", std::string(16, 'x'))) +
    End;
// One token per slot, with the data length, then "@" and the offset of the data. The 37 identifier
// bytes start at 3, behind a 3-byte header, so the data of VPD-R starts at 3 + 37 + 3 = 43. A
// keyword token has its key before the length: rV032@81 is key V0 with 32 bytes at 81. An RV token
// adds its checksum byte in hex, here 00.
const char *const RepairedSlots =
    "S37@3 R101@43 rPN10@46 rEC6@59 rSN10@68 rV032@81 rV24@116 rV412@123 rV52@138 C1:00@143 W71@147 "
    "wV16@150 wV36@159 wV66@168 wYA3@177 wYB16@183 wYC16@202 E@218";

// A 512-byte image whose RV length byte is the last byte of the buffer: the checksum byte would lie past it.
const Bytes RvAtBufferEnd = Str(std::string(503, 'a')) + VpdR(Bytes{'R', 'V', 0x00});

// What one edition makes of an image: the parse result and slots, then (after a successful parse) the
// padding rebuild's result and the slots of the padded image.
struct Outcome {
    // 0 for a parsed image, 6 for a decoding error, 13 for a blank one. The fields for the padding
    // count only when this is 0.
    UINT16 Parse;
    // Compared after a failed parse too: the slots entered before the error stay in the table, and
    // the item at fault can be the last of them, as rXY1@9 is for the unknown key.
    const char *Slots;
    UINT16 Pad;
    // Null skips the comparison of the slots; with a Pad result of 0 the field and checksum checks
    // still run.
    const char *PaddedSlots;
};

// One row serves both editions, so a difference between them shows as a difference between First
// and Second.
struct ImageCase {
    const char *Name;
    Bytes Image;        // as stored: byte 2k is the low byte of region word k
    UINT16 Capacity;    // 0: the edition's buffer
    BOOLEAN Blank;      // the blank test on the first two words
    // Also checked when the parse fails with 6, but not when it reports a blank image.
    BOOLEAN Reversed;   // the parse finds the image byte-reversed
    Outcome First;
    Outcome Second;
};

// In the padded results the identifier and VPD-R have lengths of 1 modulo 4, so that with its
// 3-byte header each fills whole groups of four: 36 becomes 37. VPD-W follows the same rule in the
// first edition (6 becomes 9), while the second only makes its length odd (6 becomes 7). The added
// bytes go to the identifier, to RV in VPD-R and to the last read-write keyword in VPD-W.
const ImageCase Images[] = {
    {"minimal 14-byte image", Minimal14, 0, FALSE, FALSE,
     {0, "S0@3 R4@6 C1:41@9 W0@13 E@13", 6, nullptr},  // an empty VPD-W has no keyword to take its padding
     {0, "S0@3 R4@6 C1:41@9 W0@13 E@13", 6, nullptr}},
    {"minimal 11-byte image", Minimal11, 0, FALSE, FALSE,
     {0, "S0@3 R4@6 C1:41@9 E@10", 0, "S1@3 R5@7 C2:1E@10 E@12"},
     {0, "S0@3 R4@6 C1:41@9 E@10", 0, "S1@3 R5@7 C2:1E@10 E@12"}},
    {"byte-reversed minimal image (word 0 = 0x8200)", Swapped(Minimal14), 0, FALSE, TRUE,
     {0, "S0@3 R4@6 C1:41@9 W0@13 E@13", 6, nullptr},
     {0, "S0@3 R4@6 C1:41@9 W0@13 E@13", 6, nullptr}},
    {"repair image: nothing to pad but VPD-W (71 bytes)", Repaired, 0, FALSE, FALSE,
     {0, RepairedSlots, 0,
      "S37@3 R101@43 rPN10@46 rEC6@59 rSN10@68 rV032@81 rV24@116 rV412@123 rV52@138 C1:31@143 W73@147 "
      "wV16@150 wV36@159 wV66@168 wYA3@177 wYB16@183 wYC18@202 E@220"},
     {0, RepairedSlots, 0,
      "S37@3 R101@43 rPN10@46 rEC6@59 rSN10@68 rV032@81 rV24@116 rV412@123 rV52@138 C1:31@143 W71@147 "
      "wV16@150 wV36@159 wV66@168 wYA3@177 wYB16@183 wYC16@202 E@218"}},
    {"byte-reversed repair image", Swapped(Repaired), 0, FALSE, TRUE,
     {0, RepairedSlots, 0,
      "S37@3 R101@43 rPN10@46 rEC6@59 rSN10@68 rV032@81 rV24@116 rV412@123 rV52@138 C1:31@143 W73@147 "
      "wV16@150 wV36@159 wV66@168 wYA3@177 wYB16@183 wYC18@202 E@220"},
     {0, RepairedSlots, 0,
      "S37@3 R101@43 rPN10@46 rEC6@59 rSN10@68 rV032@81 rV24@116 rV412@123 rV52@138 C1:31@143 W71@147 "
      "wV16@150 wV36@159 wV66@168 wYA3@177 wYB16@183 wYC16@202 E@218"}},
    {"identifier of 36 gains a space; VPD-W of 6 pads to 9 or 7", Str(std::string(36, 'n')) +
         VpdR(Kw("PN", "ab") + Rv(1, 0x77)) + VpdW(Kw("V1", "abc")) + End, 0, FALSE, FALSE,
     {0, "S36@3 R9@42 rPN2@45 C1:77@50 W6@54 wV13@57 E@60", 0,
      "S37@3 R9@43 rPN2@46 C1:1C@51 W9@55 wV16@58 E@64"},
     {0, "S36@3 R9@42 rPN2@45 C1:77@50 W6@54 wV13@57 E@60", 0,
      "S37@3 R9@43 rPN2@46 C1:1C@51 W7@55 wV14@58 E@62"}},
    {"VPD-R of 8 pads to 9 and gives the byte to RV", Str("") + VpdR(Kw("PN", "a") + Rv(1, 0)) +
         VpdW(Kw("YA", "N/A")) + End, 0, FALSE, FALSE,
     {0, "S0@3 R8@6 rPN1@9 C1:00@13 W6@17 wYA3@20 E@23", 0,
      "S1@3 R9@7 rPN1@10 C2:1A@14 W9@19 wYA6@22 E@28"},
     {0, "S0@3 R8@6 rPN1@9 C1:00@13 W6@17 wYA3@20 E@23", 0,
      "S1@3 R9@7 rPN1@10 C2:1A@14 W7@19 wYA4@22 E@26"}},
    {"items in any order, repeated; bytes after END ignored", VpdW(Kw("YB", "w")) + Str("a") +
         VpdR(Kw("MN", "m") + Kw("Z1", "") + Kw("CP", "c") + Rv(1, 0)) + Str("b") + End + Bytes{0xAB, 0x90}, 0,
     FALSE, FALSE,
     // VPD-W's padding byte finds no read-write keyword before END.
     {0, "W4@3 wYB1@6 S1@10 R15@14 rMN1@17 rZ10@21 rCP1@24 C1:00@28 S1@32 E@33", 6, nullptr},
     {0, "W4@3 wYB1@6 S1@10 R15@14 rMN1@17 rZ10@21 rCP1@24 C1:00@28 S1@32 E@33", 6, nullptr}},
    {"keys of every accepted kind", Str("k") +
         VpdR(Kw("PN", "") + Kw("EC", "") + Kw("SN", "") + Kw("MN", "") + Kw("RW", "") + Kw("CP", "") +
              Kw("VZ", "") + Kw("Y9", "") + Kw("Zq", "") + Rv(1, 0)) +
         VpdW(Kw("RW", "") + Kw("V0", "")) + End, 0, FALSE, FALSE,
     {0, "S1@3 R31@7 rPN0@10 rEC0@13 rSN0@16 rMN0@19 rRW0@22 rCP0@25 rVZ0@28 rY90@31 rZq0@34 C1:00@37 W6@41 "
         "wRW0@44 wV00@47 E@47", 0, nullptr},
     {0, "S1@3 R31@7 rPN0@10 rEC0@13 rSN0@16 rMN0@19 rRW0@22 rCP0@25 rVZ0@28 rY90@31 rZq0@34 C1:00@37 W6@41 "
         "wRW0@44 wV00@47 E@47", 0, nullptr}},
    {"FG, LC and PG: second edition only", Str("") + VpdR(Kw("FG", "f") + Kw("LC", "") + Rv(1, 0)) +
         VpdW(Kw("PG", "p")) + End, 0, FALSE, FALSE,
     {6, "S0@3 R11@6 rFG1@9", 0, nullptr},
     {0, "S0@3 R11@6 rFG1@9 rLC0@13 C1:00@16 W4@20 wPG1@23 E@24", 0, nullptr}},
    {"image of more than 512 bytes: second edition only", Str(std::string(600, 'L')) + VpdR(Rv(1, 0)) +
         VpdW(Kw("V1", "a")) + End, 0, FALSE, FALSE,
     {6, "", 0, nullptr},
     {0, "S600@3 R4@606 C1:00@609 W4@613 wV11@616 E@617", 0, "S601@3 R5@607 C2:A4@610 W5@615 wV12@618 E@620"}},
    {"unknown key", Str("") + VpdR(Kw("XY", "1") + Rv(1, 0)) + End, 0, FALSE, FALSE,
     {6, "S0@3 R8@6 rXY1@9", 0, nullptr},
     {6, "S0@3 R8@6 rXY1@9", 0, nullptr}},
    {"RV inside VPD-W", Str("") + VpdR(Rv(1, 0)) + VpdW(Rv(1, 0)) + End, 0, FALSE, FALSE,
     {6, "S0@3 R4@6 C1:00@9 W4@13 wRV1@16", 0, nullptr},
     {6, "S0@3 R4@6 C1:00@9 W4@13 wRV1@16", 0, nullptr}},
    {"RV of length 0 at the end of VPD-R", Str("") + VpdR(Bytes{'R', 'V', 0}) + VpdW(Bytes{}) + End, 0, FALSE,
     FALSE,
     {6, "S0@3 R3@6 C0:91@9", 0, nullptr},
     {6, "S0@3 R3@6 C0:91@9", 0, nullptr}},
    {"RV of length 0 ending the buffer", RvAtBufferEnd, 512, FALSE, FALSE,
     {6, "S503@3 R3@509 C0:00@512", 0, nullptr},
     {6, "S503@3 R3@509 C0:00@512", 0, nullptr}},
    {"keyword header past the end of its area", Str("") + VpdR(Bytes{'P', 'N'}) + Bytes{0} + End, 0, FALSE,
     FALSE,
     {6, "S0@3 R2@6 rPN0@9", 0, nullptr},
     {6, "S0@3 R2@6 rPN0@9", 0, nullptr}},
    {"identifier content past the capacity", Str("abcdef") + End, 8, FALSE, FALSE,
     {6, "", 0, nullptr},
     {6, "", 0, nullptr}},
    {"item header past the capacity", Str("") + Bytes{0x90, 0x05}, 5, FALSE, FALSE,
     {6, "S0@3", 0, nullptr},
     {6, "S0@3", 0, nullptr}},
    {"keyword data past its area and the capacity", Str("") + VpdR(Bytes{'P', 'N', 9, '1', '2', '3'}), 12, FALSE,
     FALSE,
     {6, "S0@3 R6@6", 0, nullptr},
     {6, "S0@3 R6@6", 0, nullptr}},
    {"no END within the capacity", Str("abc") + End, 6, FALSE, FALSE,
     {6, "S3@3", 0, nullptr},
     {6, "S3@3", 0, nullptr}},
    {"byte that is no tag", Str("") + Bytes{0x77} + End, 0, FALSE, FALSE,
     {6, "S0@3", 0, nullptr},
     {6, "S0@3", 0, nullptr}},
    {"blank: 0x1111 0x1111 before a valid image", Bytes{0x11, 0x11, 0x11, 0x11} + Minimal14, 0, TRUE, FALSE,
     {6, "", 0, nullptr},
     {13, "", 0, nullptr}},
    {"not blank: 0x1111 0x2222", Bytes{0x11, 0x11, 0x22, 0x22} + Minimal14, 0, FALSE, FALSE,
     {6, "", 0, nullptr},
     {6, "", 0, nullptr}},
    {"blank: erased words", Bytes(512, 0xFF), 0, TRUE, FALSE,
     {6, "", 0, nullptr},
     {13, "", 0, nullptr}},
    {"blank: zero words", Bytes{0x00, 0x00, 0x00, 0x00} + Minimal14, 0, TRUE, FALSE,
     {6, "", 0, nullptr},
     {13, "", 0, nullptr}},
};

// An image in an edition's buffer, with its slot table, seen as an ImageView.
struct Buffer {
    std::vector<UINT16> Words;
    std::vector<VPD_FIELD_SLOT> Slots;
    // Holds raw pointers into the two vectors above. A copied Buffer would still view the vectors
    // of its source, and a vector that reallocates would leave the view dangling.
    ImageView View;

    // The member Words hides the helper of the same name, hence the qualified call. The slot table
    // gets the edition's full capacity at once, because the view sees it only as a plain array.
    Buffer(const Edition &Ed, const Bytes &Image, UINT16 Capacity)
        : Words(vpdtest::Words(Image)), Slots(Ed.SlotCapacity) {
        // Must come before Words.data() is taken, as growing may move the storage. Short images,
        // even an empty one, are filled up with zero words; an image larger than the edition's
        // buffer is cut, as the one with 600 identifier characters is in the first edition.
        Words.resize(Ed.BufferBytes / 2, 0);
        // A row's own capacity limits the view, not the storage: the image bytes behind it are
        // still there, so a parse that read too far would show in the result instead of leaving
        // the vector.
        View = ImageView{&Ed, Words.data(), Slots.data(), Capacity != 0 ? Capacity : Ed.BufferBytes, 0, 0, 0, 0, 0};
    }
};

// The data of every field (identifier string and keywords) in order, each as "type key: bytes".
std::vector<std::string> FieldData(const ImageView &View) {
    std::vector<std::string> Fields;
    VPD_FIELD_TYPE Type{};
    CHAR Key[2] = {};
    UINT16 Length = 0;
    // As large as the whole image buffer, so a field of any length that the image can hold fits.
    std::vector<UINT8> Data(View.Ed->BufferBytes);
    UINT16 Cursor = 0;
    // The cursor starts at 0 and carries the position from call to call; the first result other
    // than 0 ends the list.
    while (vpdimage::EnumNext(View, &Cursor, vpdimage::FieldRef{&Type, Key, &Length, Data.data(),
                                                                  static_cast<UINT32>(Data.size())}) == 0) {
        // Key has no terminator and padded data can contain zero bytes, so both strings are built
        // from explicit lengths.
        Fields.push_back(std::to_string(Type) + std::string(Key, 2) + ": " +
                         std::string(reinterpret_cast<const char *>(Data.data()), Length));
    }
    return Fields;
}

struct EditionCase {
    const char *Name;
    const Edition *Ed;
    // A pointer to member: Case.*Expect picks the First or Second outcome of a row, which lets one
    // loop check both editions.
    Outcome ImageCase::*Expect;
};
const EditionCase Editions[] = {{"first", &FirstEdition, &ImageCase::First},
                                {"second", &SecondEdition, &ImageCase::Second}};

// Each image goes through the blank test, the parse and, if that succeeds, the padding, all on the
// same buffer. A failed ASSERT ends the whole test, so the rows after it are not run.
TEST(VpdImage, TableOfImages) {
    for (const EditionCase &Ed : Editions) {
        for (const ImageCase &Case : Images) {
            SCOPED_TRACE(std::string(Ed.Name) + " edition: " + Case.Name);
            const Outcome &Expect = Case.*Ed.Expect;
            Buffer Image(*Ed.Ed, Case.Image, Case.Capacity);
            ImageView &View = Image.View;
            // The blank test does not depend on the edition, but the parse results do: for a blank
            // image the first edition reports 6 and the second 13.
            EXPECT_EQ(vpdimage::IsBlank(Image.Words[0], Image.Words[1]), Case.Blank);

            ASSERT_EQ(vpdimage::Parse(View), Expect.Parse);
            EXPECT_EQ(Describe(View.Slots, View.SlotCount), Expect.Slots);
            if (Expect.Parse == 13) {
                continue;
            }
            EXPECT_EQ(View.ByteReversed, Case.Reversed);
            // The checksum byte kept is the last RV's (none: 0).
            UINT8 Met = 0;
            for (UINT16 i = 0; i < View.SlotCount; i++) {
                Met = View.Slots[i].Type == VPD_FIELD_CHECKSUM ? View.Slots[i].Checksum : Met;
            }
            EXPECT_EQ(View.Checksum, Met);
            if (Expect.Parse != 0) {
                continue;
            }
            // The last slot is END, whose offset is that of its tag byte, so the length includes
            // END but nothing behind it: E@10 gives 11 bytes.
            EXPECT_EQ(View.UsedLength, View.Slots[View.SlotCount - 1].Offset + 1);
            // Taken now because the padding rewrites the image in place.
            const std::vector<std::string> Before = FieldData(View);

            // The padding rebuild; a failure of its re-parse leaves the rebuilt image.
            ASSERT_EQ(vpdimage::Pad(View), Expect.Pad);
            // Expected even when Pad returns 6, and when no length changes: in the second edition
            // the repair image keeps all its lengths, yet its checksum byte goes from 00 to 31.
            EXPECT_EQ(View.Modified, 1);
            if (Expect.Pad != 0) {
                continue;
            }
            // The rebuild writes normal byte order, also for an image that was loaded
            // byte-reversed.
            EXPECT_EQ(View.ByteReversed, FALSE);
            if (Expect.PaddedSlots != nullptr) {
                EXPECT_EQ(Describe(View.Slots, View.SlotCount), Expect.PaddedSlots);
            }
            // Same fields in normal order: the identifier gains spaces, keywords gain zeros.
            const std::vector<std::string> After = FieldData(View);
            // Has to stop the test on a mismatch, since the loop below indexes both lists with the
            // same i.
            ASSERT_EQ(After.size(), Before.size());
            for (size_t i = 0; i < After.size(); i++) {
                EXPECT_EQ(After[i].substr(0, Before[i].size()), Before[i]);
                // The first character is the type number as FieldData writes it, which works as
                // long as the types have one digit.
                const char Fill = After[i][0] == '0' + VPD_FIELD_STRING ? ' ' : '\0';
                // The rest must be fill and nothing else: for VPD-W growing from 6 to 9, "abc" of
                // V1 is followed by three zero bytes.
                EXPECT_EQ(After[i].substr(Before[i].size()), std::string(After[i].size() - Before[i].size(), Fill));
            }
            // Checksum rule: the bytes up to and including each RV checksum byte add up to 0; reserved bytes 0.
            for (UINT16 i = 0; i < View.SlotCount; i++) {
                const VPD_FIELD_SLOT &Slot = View.Slots[i];
                if (Slot.Type != VPD_FIELD_CHECKSUM) {
                    continue;
                }
                // The count is the offset plus one, to take in the checksum byte itself. In the
                // padded 11-byte image the ten bytes before it add up to 0x1E2, and 0x1E at offset
                // 10 makes that 0x200, whose low byte is 0.
                EXPECT_EQ(vpdimage::Checksum(View, Slot.Offset + 1u), 0);
                EXPECT_EQ(View.Checksum, Slot.Checksum);
                // Starts behind the checksum byte; an RV of length 1 has no reserved bytes and
                // skips the loop.
                for (UINT32 k = 1; k < Slot.Length; k++) {
                    EXPECT_EQ(vpdimage::GetByte(View, Slot.Offset + k), 0);
                }
            }
        }
    }
}

// The minimal images the library puts, byte for byte.
TEST(VpdImage, MinimalImages) {
    for (const EditionCase &Ed : Editions) {
        for (BOOLEAN WithVpdw : {TRUE, FALSE}) {
            // Filled with 0xEE, so that a byte the library fails to write, or writes beyond the
            // image, stands out.
            Buffer Image(*Ed.Ed, Bytes(Ed.Ed->BufferBytes, 0xEE), 0);
            vpdimage::PutMinimalImage(Image.View, WithVpdw);
            const Bytes &Expect = WithVpdw ? Minimal14 : Minimal11;
            Bytes Put;
            for (size_t i = 0; i < Expect.size(); i++) {
                Put.push_back(vpdimage::GetByte(Image.View, static_cast<UINT32>(i)));
            }
            EXPECT_EQ(Put, Expect);
            // The 11-byte image ends in the low byte of word 5, so the high byte of that word has
            // to survive the write of END.
            EXPECT_EQ(vpdimage::GetByte(Image.View, static_cast<UINT32>(Expect.size())), 0xEE);
        }
    }
}

// The serialiser refuses what it cannot write: an unknown type or a keyword whose data one length byte
// cannot describe (4), an item past the capacity (9); nothing is written then.
TEST(VpdImage, SerializeRefusals) {
    // Longer than 256, so the keywords of 256 bytes are refused for their length and not for lack
    // of data.
    const UINT8 Data[300] = {};
    struct {
        const char *Name;
        VPD_FIELD_TYPE Type;
        UINT16 Length;
        // Where the item is to start. From 400, a 3-byte header and 97 data bytes end exactly at
        // the capacity of 500; 98 would need 501.
        UINT16 Position;
        UINT16 Result;
    } const Cases[] = {
        {"unknown type", static_cast<VPD_FIELD_TYPE>(8), 0, 0, 4},
        {"read-only keyword of 256", VPD_FIELD_RO_KEYWORD, 256, 0, 4},
        {"read-write keyword of 256", VPD_FIELD_RW_KEYWORD, 256, 0, 4},
        {"RV of 256", VPD_FIELD_CHECKSUM, 256, 0, 4},
        {"keyword of 255 fits", VPD_FIELD_RO_KEYWORD, 255, 0, 0},
        {"keyword ending at the capacity", VPD_FIELD_RW_KEYWORD, 97, 400, 0},
        {"keyword one past the capacity", VPD_FIELD_RW_KEYWORD, 98, 400, 9},
        {"header whose area passes the capacity", VPD_FIELD_VPDR, 98, 400, 9},
        {"END at the capacity", VPD_FIELD_END, 0, 500, 9},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // A fresh zeroed buffer for each case makes any write visible. The capacity of 500 lies
        // below the 512 bytes of storage, so a write just past it would still land in Words.
        Buffer Image(FirstEdition, Bytes{}, 500);
        const vpdimage::FieldIn Field{Case.Type, {'V', '1'}, Case.Length, Data, sizeof Data};
        UINT16 Position = Case.Position;
        EXPECT_EQ(vpdimage::SerializeField(Field, Image.View, &Position), Case.Result);
        // Success moves the position over header and data, 400 + 97 + 3 = 500; a refusal leaves it
        // where it was.
        EXPECT_EQ(Position, Case.Result == 0 ? Case.Position + Case.Length + 3 : Case.Position);
        if (Case.Result != 0) {
            EXPECT_EQ(Image.Words, std::vector<UINT16>(256, 0));
        }
    }
}

TEST(VpdImage, ErrorTexts) {
    // The index is the error code, so the order matters; entry 14 is the first code without a text
    // of its own.
    const char *const Texts[] = {"No error", "EEPROM read", "EEPROM write", "No VPD found", "Internal logic error",
                                 "Out of memory", "VPD decoding error", "No error [End]", "No error [Data]",
                                 "Not enough space in VPD", "VPD pointer already exists",
                                 "VPD data region not empty", "VPD field already exists", "VPD is blank/empty",
                                 "Unknown error code"};
    for (UINT16 Code = 0; Code < 15; Code++) {
        EXPECT_STREQ(GetVPDErrorString(Code), Texts[Code]);
    }
    // The largest code checks that the lookup is bounded for every value beyond the table, not
    // just for the next one.
    EXPECT_STREQ(GetVPDErrorString(0xFFFF), "Unknown error code");
}

}  // namespace

}  // namespace tools_vpd_image_test
