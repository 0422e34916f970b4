// Register scripts: reading a script file into the node's list of lines, and running the lines against the
// adapter's registers, PHY, packet buffer, NVM, flash and PCI configuration space.
//
// A script is outside input. Every word of a line is bounded: a word longer than TOSK_SCRIPT_WORD_LENGTH, a
// number that does not fit 32 bits or a NUL byte makes the line a syntax error. A line is looked at up to
// TOSK_SCRIPT_LINE_LENGTH characters and always consumed whole, so the line count stays right; a line that
// needs to be read past that length is a syntax error rather than cut in two.
#include <cstdio>
#include <cstring>

#include "pci_i.h"
#include "toskregtests.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

// Turns a text script into a linked list at Node->RegisterScript and then carries the list out,
// one entry after another. Parsing takes each line through ReadLine, Split and the two name
// tables, and _ToskAddRegisterScriptNode appends the result, so the list keeps file order and
// running keeps it too. The runner passes each entry to ReadLocation or WriteLocation, which pick
// the access by memory type, and stops at the first entry that fails its check. Parsing and
// running share nothing but that list, so a script parsed once can be run again until it is freed
// or another script is parsed.
constexpr UINT32 kProgress = 0x100000;
constexpr UINT32 kFailure = 0x900000;

struct NamedValue {
    const CHAR *Name;
    UINT32 Value;
};
// "delay" is missing here on purpose of form: it has two fields instead of four or six and is
// matched by the parser itself. A four-field line that starts with "delay" therefore ends as an
// unknown command.
constexpr NamedValue kCommands[] = {
    {"read", TOSK_SCRIPT_READ},
    {"compare", TOSK_SCRIPT_COMPARE},
    {"write", TOSK_SCRIPT_WRITE},
};
constexpr NamedValue kMemoryTypes[] = {
    {"csr", TOSK_SCRIPT_CSR},   {"phy", TOSK_SCRIPT_PHY}, {"fifo", TOSK_SCRIPT_FIFO}, {"eeprom", TOSK_SCRIPT_EEPROM},
    {"flash", TOSK_SCRIPT_FLASH}, {"pci", TOSK_SCRIPT_PCI}, {"msix", TOSK_SCRIPT_MSIX},
};
// Names in messages, by memory type; index 0 is every unknown type.
constexpr const CHAR *kMemoryNames[] = {"Unknown", "CSR", "PHY", "FIFO", "EEPROM", "FLASH", "PCI", "MSIX"};

// The match is exact and case-sensitive, so "CSR" is not found where "csr" is. Value is left
// untouched when nothing matches.
template <size_t N>
bool Lookup(const NamedValue (&Table)[N], const CHAR *Word, UINT32 *Value) {
    for (const NamedValue &entry : Table) {
        if (std::strcmp(entry.Name, Word) == 0) {
            *Value = entry.Value;
            return true;
        }
    }
    return false;
}

// ---- Reading a line ------------------------------------------------------------------------------------------

struct ScriptLine {
    // One element more than the limit, so that the terminating NUL fits behind a line of full
    // length.
    CHAR Text[TOSK_SCRIPT_LINE_LENGTH + 1];
    UINT32 Length;     // characters kept in Text
    bool HasNul;       // a NUL byte stood among the characters kept
    bool LongTail;     // something other than white space stood past the characters kept
};

// Takes an int so that it serves both fgetc results and characters of Text. Unlike std::isspace it
// does not depend on the locale and accepts negative character values.
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads one line, up to and including its line feed; false at the end of the file with nothing read. A last
// line without a line feed is a line.
bool ReadLine(FILE *File, ScriptLine *Line) {
    Line->Length = 0;
    Line->HasNul = false;
    Line->LongTail = false;
    // Tells an empty line, which still delivers its line feed, from the end of the file, where
    // nothing is delivered.
    bool any = false;
    for (int c = std::fgetc(File); c != EOF; c = std::fgetc(File)) {
        any = true;
        // Characters past the limit are read but not kept. A line of exactly 255 characters stays
        // valid: its line feed no longer fits, but it is white space and so does not set LongTail.
        // A NUL past the limit is not white space and does set it.
        if (Line->Length < TOSK_SCRIPT_LINE_LENGTH) {
            if (c == 0) Line->HasNul = true;
            Line->Text[Line->Length++] = static_cast<CHAR>(c);
        } else if (!IsSpace(c)) {
            Line->LongTail = true;
        }
        if (c == '\n') break;
    }
    // Length is at most TOSK_SCRIPT_LINE_LENGTH here, so this index stays inside Text.
    Line->Text[Line->Length] = '\0';
    return any;
}

// ---- Splitting a line as "%s %s %x %x %s %x" would, with every word bounded ----------------------------------

struct Fields {
    CHAR Command[TOSK_SCRIPT_WORD_LENGTH + 1];
    CHAR Memory[TOSK_SCRIPT_WORD_LENGTH + 1];
    UINT32 Register;
    UINT32 Value;
    // The word between value and mask. It must be present for a mask to be read, but its text is
    // not compared with anything.
    CHAR Word[TOSK_SCRIPT_WORD_LENGTH + 1];
    UINT32 Mask;
    // Tells the parser the form of the line: 2 is a delay, 4 a command without a mask, 6 a command
    // with one. Other counts are refused.
    int Count;      // fields converted
    bool Overflow;  // a word too long or a number beyond 32 bits
};

// A cursor over one line's text. Word and Hex both continue from at_, so the order of the calls is
// the order of the fields. The text is borrowed, not copied, and must outlive the scanner; its end
// is given by the length, not by a NUL.
class Scanner {
  public:
    Scanner(const CHAR *Text, UINT32 Length) : text_(Text), length_(Length) {}

    // A word of non-space characters; false when none is left or it is too long (Overflow set).
    bool Word(CHAR *Out, bool *Overflow) {
        SkipSpace();
        UINT32 n = 0;
        while (at_ < length_ && !IsSpace(text_[at_])) {
            // Out holds TOSK_SCRIPT_WORD_LENGTH characters and a NUL, so the 64th character of a
            // word is the first that does not fit. Out gets no terminator on this path; Split has
            // zeroed the buffer beforehand, which leaves its last element as one.
            if (n == TOSK_SCRIPT_WORD_LENGTH) {
                *Overflow = true;
                return false;
            }
            Out[n++] = text_[at_++];
        }
        Out[n] = '\0';
        return n != 0;
    }

    // A hexadecimal number (optional sign, optional 0x); false when none starts here or it does not fit 32 bits
    // (Overflow set).
    bool Hex(UINT32 *Out, bool *Overflow) {
        SkipSpace();
        // Works on a copy of the position, so a failed conversion does not consume the sign,
        // prefix or digits it looked at.
        UINT32 i = at_;
        bool negative = false;
        if (i < length_ && (text_[i] == '+' || text_[i] == '-')) negative = text_[i++] == '-';
        // The prefix is skipped only when a hexadecimal digit follows it. In "0xg" the number is
        // therefore the single digit 0, and scanning goes on at the "x".
        if (i + 1 < length_ && text_[i] == '0' && (text_[i + 1] == 'x' || text_[i + 1] == 'X') && i + 2 < length_ &&
            HexDigit(text_[i + 2]) >= 0) {
            i += 2;
        }
        UINT64 value = 0;
        UINT32 digits = 0;
        for (; i < length_ && HexDigit(text_[i]) >= 0; ++i, ++digits) {
            value = value << 4 | static_cast<UINT64>(HexDigit(text_[i]));
            // Tested after every digit, so the 64-bit value never grows beyond 36 bits and cannot
            // wrap. Leading zeros do no harm: "0000000001" is 1, while "100000000" is refused.
            if (value > 0xFFFFFFFFull) {
                *Overflow = true;
                return false;
            }
        }
        // A lone sign or a word that is no number ends here without Overflow, so the caller sees a
        // missing field.
        if (digits == 0) return false;
        at_ = i;
        // A minus sign gives the two's complement in 32 bits: "-1" becomes 0xFFFFFFFF and "-0x10"
        // becomes 0xFFFFFFF0.
        const UINT32 v = static_cast<UINT32>(value);
        *Out = negative ? 0u - v : v;
        return true;
    }

  private:
    static int HexDigit(CHAR c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    void SkipSpace() {
        while (at_ < length_ && IsSpace(text_[at_])) ++at_;
    }
    const CHAR *text_;
    UINT32 length_;
    UINT32 at_ = 0;
};

// Stops at the first field that does not convert and leaves Count at the number before it. "write
// csr 10zz 5" gives 3: the register reads as 0x10, and "zz" is no value. Text after the sixth
// field is not looked at.
void Split(const ScriptLine &Line, Fields *F) {
    // The parser reuses one Fields for all lines; without this a short line would keep Count,
    // Overflow and numbers of the line before.
    std::memset(F, 0, sizeof(*F));
    Scanner scan(Line.Text, Line.Length);
    if (!scan.Word(F->Command, &F->Overflow)) return;
    F->Count = 1;
    if (!scan.Word(F->Memory, &F->Overflow)) return;
    F->Count = 2;
    if (!scan.Hex(&F->Register, &F->Overflow)) return;
    F->Count = 3;
    if (!scan.Hex(&F->Value, &F->Overflow)) return;
    F->Count = 4;
    if (!scan.Word(F->Word, &F->Overflow)) return;
    F->Count = 5;
    if (!scan.Hex(&F->Mask, &F->Overflow)) return;
    F->Count = 6;
}

// The leading decimal digits of a word (0 when there are none); false when they do not fit 32 bits.
bool Decimal(const CHAR *Word, UINT32 *Out) {
    UINT64 value = 0;
    for (const CHAR *p = Word; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<UINT64>(*p - '0');
        // Checked per digit, which keeps the 64-bit sum from wrapping however many digits the word
        // has. 4294967295 is the largest number accepted.
        if (value > 0xFFFFFFFFull) return false;
    }
    *Out = static_cast<UINT32>(value);
    return true;
}

// The line as read, for messages: its printable text without the line end.
void Printable(const ScriptLine &Line, CHAR *Out) {
    UINT32 n = 0;
    for (UINT32 i = 0; i < Line.Length && Line.Text[i] != '\0' && Line.Text[i] != '\n' && Line.Text[i] != '\r'; ++i) {
        Out[n++] = Line.Text[i];
    }
    Out[n] = '\0';
}

// ---- Running a line ------------------------------------------------------------------------------------------

// Reads the location of a line; Width receives its width in bits. False when the access failed. Memory types
// without an access (msix and unknown ones) read nothing: true, Read and Width untouched.
bool ReadLocation(TOSK_ADAPTER_NODE *Node, const TOSK_REGISTER_SCRIPT_NODE &Line, UINT32 *Read, UINT32 *Width) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_STATUS status = VEK_SUCCESS;
    // Each case reads into a variable of the location's own width and widens it, so the bits above
    // Width are zero. An unmasked compare of a PHY register with 0x1FFFF can therefore never pass.
    switch (Line.MemoryType) {
        case TOSK_SCRIPT_CSR: {
            UINT32 v = 0;
            status = VekReadMacRegister32(handle, Line.Register, &v);
            *Read = v;
            *Width = 32;
            break;
        }
        case TOSK_SCRIPT_PHY: {
            UINT16 v = 0;
            // The script's one register number carries two parts: 0x00020010 is passed on as 2 and
            // 0x10. WriteLocation splits it the same way, and the two must stay in step.
            status = VekReadPhyRegister16Ex(handle, Line.Register >> 16, Line.Register & 0xFFFF, &v);
            *Read = v;
            *Width = 16;
            break;
        }
        case TOSK_SCRIPT_FIFO: {
            UINT32 v = 0;
            status = VekReadFifo32(handle, Line.Register, &v);
            *Read = v;
            *Width = 32;
            break;
        }
        case TOSK_SCRIPT_EEPROM: {
            UINT16 v = 0;
            status = VekReadEeprom16(handle, Line.Register, &v);
            *Read = v;
            *Width = 16;
            break;
        }
        case TOSK_SCRIPT_FLASH: {
            UINT8 v = 0;
            status = VekReadFlash8(handle, Line.Register, &v);
            *Read = v;
            *Width = 8;
            break;
        }
        case TOSK_SCRIPT_PCI: {
            UINT32 v = 0;
            // Configuration space is addressed by the device's location, not by the adapter handle
            // the other cases use.
            status = VekReadPciConfig32(Node->DeviceLocation, Line.Register, &v);
            *Read = v;
            *Width = 32;
            break;
        }
        default:
            return true;
    }
    return status == VEK_SUCCESS;
}

// Value is a parameter of its own because a masked write passes the merged value, not Line.Value.
// It is cut to the location's width: 0x12345 for a PHY register writes 0x2345, and for flash 0x45.
// Types without an access write nothing and report success.
VEK_STATUS WriteLocation(TOSK_ADAPTER_NODE *Node, const TOSK_REGISTER_SCRIPT_NODE &Line, UINT32 Value) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    switch (Line.MemoryType) {
        case TOSK_SCRIPT_CSR: return VekWriteMacRegister32(handle, Line.Register, Value);
        case TOSK_SCRIPT_PHY:
            return VekWritePhyRegister16Ex(handle, Line.Register >> 16, Line.Register & 0xFFFF,
                                           static_cast<UINT16>(Value));
        case TOSK_SCRIPT_FIFO: return VekWriteFifo32(handle, Line.Register, Value);
        case TOSK_SCRIPT_EEPROM: return VekWriteEeprom16(handle, Line.Register, static_cast<UINT16>(Value));
        case TOSK_SCRIPT_FLASH: return VekWriteFlash8(handle, Line.Register, static_cast<UINT8>(Value));
        case TOSK_SCRIPT_PCI: return VekWritePciConfig32(Node->DeviceLocation, Line.Register, Value);
        default: return VEK_SUCCESS;
    }
}

// Width in bits of a memory type's locations; 0 for types without an access.
UINT32 WidthOf(UINT32 MemoryType) {
    switch (MemoryType) {
        case TOSK_SCRIPT_CSR:
        case TOSK_SCRIPT_FIFO:
        case TOSK_SCRIPT_PCI: return 32;
        case TOSK_SCRIPT_PHY:
        case TOSK_SCRIPT_EEPROM: return 16;
        case TOSK_SCRIPT_FLASH: return 8;
        default: return 0;
    }
}

}  // namespace

const CHAR *_ToskScriptMemoryName(UINT32 MemoryType) {
    // The table is indexed by the enum value, so its order must follow TOSK_SCRIPT_MEMORY_TYPE.
    // Value 7 gives "MSIX"; 8 and above fall back to index 0.
    return MemoryType < sizeof(kMemoryNames) / sizeof(kMemoryNames[0]) ? kMemoryNames[MemoryType] : kMemoryNames[0];
}

// ---- The list ------------------------------------------------------------------------------------------------

VEK_STATUS _ToskAddRegisterScriptNode(TOSK_ADAPTER_NODE *Node, UINT32 Operation, UINT32 MemoryType, UINT32 Register,
                                      UINT32 Value, UINT32 Mask, UINT32 LineNumber) {
    // None of the other arguments is checked, so a caller other than the parser can store any
    // operation or memory type; the runner has default branches for them.
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    auto *line = static_cast<TOSK_REGISTER_SCRIPT_NODE *>(
        _VekAllocateMemory(sizeof(TOSK_REGISTER_SCRIPT_NODE), __FILE__, __LINE__));
    if (line == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    // Clears Next as well, which marks the new entry as the end of the list for the walk below and
    // for the runner.
    std::memset(line, 0, sizeof(*line));
    line->Operation = Operation;
    line->MemoryType = MemoryType;
    line->Register = Register;
    line->Value = Value;
    line->Mask = Mask;
    line->LineNumber = LineNumber;
    // Walking the address of the link rather than the entry lets an empty list and a filled one be
    // extended by the same assignment. The whole list is walked for each line added.
    TOSK_REGISTER_SCRIPT_NODE **tail = &Node->RegisterScript;
    while (*tail != nullptr) tail = &(*tail)->Next;
    *tail = line;
    VekMaskedDebugPrint(kProgress, "Adding Line %3d) %d, %d, 0x%x, 0x%x, Mask 0x%x\n", LineNumber, Operation,
                        MemoryType, Register, Value, Mask);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskFreeRegisterScriptStructure(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_SUCCESS;
    TOSK_REGISTER_SCRIPT_NODE *line = Node->RegisterScript;
    while (line != nullptr) {
        // Next has to be fetched before the entry that holds it is freed.
        TOSK_REGISTER_SCRIPT_NODE *next = line->Next;
        _VekFreeMemory(line, __FILE__, __LINE__);
        line = next;
    }
    // Leaves an empty list behind, so freeing twice does nothing and the next parse does not
    // append to freed memory.
    Node->RegisterScript = nullptr;
    return VEK_SUCCESS;
}

// ---- Parsing -------------------------------------------------------------------------------------------------

VEK_STATUS _ToskParseOpenScriptFile(TOSK_ADAPTER_NODE *Node, FILE *File, UINT32 *ErrorLine) {
    // Appends to whatever the list already holds and leaves File open for the caller to close.
    // ErrorLine is written on syntax errors alone; a failed allocation or a success leaves it as
    // it was. Entries added before a bad line stay in the list.
    if (Node == nullptr || File == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_STATUS syntax_error = _ToskMakeCode(TOSK_STATUS_SCRIPT_SYNTAX_ERROR);
    ScriptLine line;
    Fields fields;
    CHAR shown[TOSK_SCRIPT_LINE_LENGTH + 1];
    UINT32 number = 0;
    while (ReadLine(File, &line)) {
        // Counted before the skip below, so that comments and blank lines have numbers too and
        // messages match what an editor shows.
        ++number;
        const CHAR first = line.Text[0];
        // Tested before the length and NUL checks, so a comment may be of any length. A leading
        // space skips the line as well, even if a command follows it; a leading tab does not.
        if (first == '#' || first == ' ' || first == '\r' || first == '\n') continue;

        bool bad = line.HasNul || line.LongTail;
        if (!bad) {
            Split(line, &fields);
            bad = fields.Overflow;
        }
        // The order matters: a line with a NUL or a long tail was never split, and its fields must
        // not be looked at. Three fields are refused even for a read, which needs a value it does
        // not use: "read csr 10 0" is accepted, "read csr 10" is not.
        if (bad || fields.Count < 2 || fields.Count == 3 || fields.Count == 5) {
            Printable(line, shown);
            VekMaskedDebugPrint(kFailure, "General syntax error at line %d: '%s'\n", number, shown);
            if (ErrorLine != nullptr) *ErrorLine = number;
            return syntax_error;
        }

        VEK_STATUS status = VEK_SUCCESS;
        // With two fields the second one sits in Memory, although for a delay it is the time.
        if (fields.Count == 2) {
            UINT32 microseconds = 0;
            if (std::strcmp(fields.Command, "delay") != 0) {
                VekMaskedDebugPrint(kFailure, "Unknown command '%s' at line %d\n", fields.Command, number);
                if (ErrorLine != nullptr) *ErrorLine = number;
                return syntax_error;
            }
            if (!Decimal(fields.Memory, &microseconds)) {
                Printable(line, shown);
                VekMaskedDebugPrint(kFailure, "General syntax error at line %d: '%s'\n", number, shown);
                if (ErrorLine != nullptr) *ErrorLine = number;
                return syntax_error;
            }
            // The delay time travels in the entry's value. Memory type, register and mask are
            // fillers that the runner does not use for a delay.
            status = _ToskAddRegisterScriptNode(Node, TOSK_SCRIPT_DELAY, TOSK_SCRIPT_CSR, 0, microseconds, 0xFFFFFFFF,
                                                number);
        } else {
            UINT32 operation = 0, memory = 0;
            if (!Lookup(kCommands, fields.Command, &operation)) {
                VekMaskedDebugPrint(kFailure, "Unknown command '%s' at line %d\n", fields.Command, number);
                if (ErrorLine != nullptr) *ErrorLine = number;
                return syntax_error;
            }
            if (!Lookup(kMemoryTypes, fields.Memory, &memory)) {
                VekMaskedDebugPrint(kFailure, "Unknown memory type '%s' at line %d\n", fields.Memory, number);
                if (ErrorLine != nullptr) *ErrorLine = number;
                return syntax_error;
            }
            // No mask is stored as all bits set, so a script that spells out ffffffff runs exactly
            // like one without a mask.
            const UINT32 mask = fields.Count == 4 ? 0xFFFFFFFF : fields.Mask;
            status = _ToskAddRegisterScriptNode(Node, operation, memory, fields.Register, fields.Value, mask, number);
        }
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

// ---- Running ---------------------------------------------------------------------------------------------------

VEK_STATUS _ToskTestRegistersFromScriptStructure(TOSK_ADAPTER_NODE *Node, UINT32 *FailedRegister,
                                                 UINT32 *FailedValue, UINT32 *FailedLine) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // A masked write reads into variables of its own and so does not disturb these two.
    UINT32 value = 0, width = 0;  // of the last read: kept by lines that read nothing
    for (const TOSK_REGISTER_SCRIPT_NODE *line = Node->RegisterScript; line != nullptr; line = line->Next) {
        const CHAR *name = _ToskScriptMemoryName(line->MemoryType);
        // All three outputs are optional and are written on failure alone, so after a successful
        // run they hold what the caller put there.
        auto fail = [&](UINT32 Read) {
            if (FailedRegister != nullptr) *FailedRegister = line->Register;
            if (FailedValue != nullptr) *FailedValue = Read;
            if (FailedLine != nullptr) *FailedLine = line->LineNumber;
            return _ToskMakeCode(TOSK_STATUS_REGISTER_TEST_FAILED);
        };
        switch (line->Operation) {
            case TOSK_SCRIPT_READ:
            case TOSK_SCRIPT_COMPARE: {
                // A read that fails leaves nothing to judge: a compare fails its line.
                if (!ReadLocation(Node, *line, &value, &width)) {
                    VekMaskedDebugPrint(kFailure, "Line %d: Reading %s register 0x%x failed\n", line->LineNumber, name,
                                        line->Register);
                    // There is no value to report, so FailedValue becomes 0. A plain read that
                    // fails is logged, and the script goes on.
                    if (line->Operation == TOSK_SCRIPT_COMPARE) return fail(0);
                    value = 0;
                    width = WidthOf(line->MemoryType);
                    break;
                }
                if (line->Operation == TOSK_SCRIPT_READ) {
                    VekMaskedDebugPrint(kProgress, "Line %d: Read 0x%x from %s register 0x%x", line->LineNumber, value,
                                        name, line->Register);
                    break;
                }
                VekMaskedDebugPrint(kProgress, "Line %d: Comparing value 0x%x against 0x%x from %s register 0x%x...\n",
                                    line->LineNumber, value, line->Value & line->Mask, name, line->Register);
                // Without a mask the whole 32-bit values must be equal, including line bits above
                // the location's width. With a mask the width of the last read is passed along.
                const BOOLEAN passed = line->Mask == 0xFFFFFFFF
                                           ? (value == line->Value ? TRUE : FALSE)
                                           : _ToskCompareBitsWithMask(value, line->Value, line->Mask, width);
                if (passed == TRUE) {
                    VekMaskedDebugPrint(kProgress, "PASS\n");
                    break;
                }
                VekMaskedDebugPrint(kFailure, "Line %d: Compare failed! Read 0x%x. Expected 0x%x\n", line->LineNumber,
                                    value, line->Value);
                // The first failed compare ends the run. Later entries are not carried out,
                // including writes meant to put a register back, and writes already made are not
                // undone.
                return fail(value);
            }
            case TOSK_SCRIPT_WRITE: {
                UINT32 written = line->Value;
                // A full mask replaces the whole location, so it is written without being read
                // first.
                if (line->Mask != 0xFFFFFFFF) {
                    // A masked write merges with what the location holds: without a read there is nothing to merge.
                    UINT32 old = 0, old_width = WidthOf(line->MemoryType);
                    if (!ReadLocation(Node, *line, &old, &old_width)) {
                        VekMaskedDebugPrint(kFailure, "Line %d: Reading %s register 0x%x failed, nothing written\n",
                                            line->LineNumber, name, line->Register);
                        return fail(0);
                    }
                    written = _ToskSetBitsWithMask(old, line->Value, line->Mask, old_width);
                }
                // A failed write is logged and the run continues. A script that depends on the
                // write needs a compare after it to turn the failure into a status.
                if (WriteLocation(Node, *line, written) != VEK_SUCCESS) {
                    VekMaskedDebugPrint(kFailure, "Line %d: Writing %s offset 0x%x failed\n", line->LineNumber, name,
                                        line->Register);
                }
                VekMaskedDebugPrint(kProgress, "Line %d: Wrote %s offset 0x%x = 0x%x\n", line->LineNumber, name,
                                    line->Register, written);
                break;
            }
            case TOSK_SCRIPT_DELAY:
                VekMaskedDebugPrint(kProgress, "Line %d: Delay %d microseconds\n", line->LineNumber, line->Value);
                VekDelayMicroseconds(line->Value);
                break;
            default:
                VekMaskedDebugPrint(kProgress, "Line %d: Unknown operation %d\n", line->LineNumber, line->Operation);
                break;
        }
    }
    // Also the result for an empty list.
    return VEK_SUCCESS;
}

// ---- Public entry points ----------------------------------------------------------------------------------------

VEK_STATUS ToskParseScriptFile(TOSK_ADAPTER_NODE *Node, const CHAR *Path, UINT32 *LineNumber) {
    if (Node == nullptr || Path == nullptr) return VEK_SUCCESS;
    // In text mode some platforms leave a carriage return before the line feed. It counts as white
    // space, so files with either line end parse alike.
    FILE *file = std::fopen(Path, "r");
    if (file == nullptr) {
        VekMaskedDebugPrint(kFailure, "Cannot open script file '%s'\n", Path);
        if (LineNumber != nullptr) *LineNumber = 0;  // no line was reached
        return _ToskMakeCode(TOSK_STATUS_SCRIPT_SYNTAX_ERROR);
    }
    // Done after the file is open, so a path that cannot be opened leaves the earlier script in
    // place. Without it the new lines would be appended to the old ones.
    _ToskFreeRegisterScriptStructure(Node);
    const VEK_STATUS status = _ToskParseOpenScriptFile(Node, file, LineNumber);
    std::fclose(file);
    return status;
}

VEK_STATUS ToskTestRegistersFromScriptFile(TOSK_ADAPTER_NODE *Node, const CHAR *Path, UINT32 *FailedRegister,
                                           UINT32 *FailedValue, UINT32 *LineNumber) {
    // LineNumber serves both stages: the line with the syntax error if parsing fails, the line
    // whose check failed if running does. The returned status tells them apart. A null Path counts
    // as a successful parse of nothing, so the script already in the list is run.
    const VEK_STATUS status = ToskParseScriptFile(Node, Path, LineNumber);
    if (status == VEK_SUCCESS) {
        return ToskTestRegistersFromScriptStructure(Node, FailedRegister, FailedValue, LineNumber);
    }
    if (LineNumber != nullptr) {
        VekMaskedDebugPrint(kProgress, "Parsing register script file failed line %d\n", *LineNumber);
    }
    return status;
}

VEK_STATUS ToskTestRegistersFromScriptStructure(TOSK_ADAPTER_NODE *Node, UINT32 *FailedRegister, UINT32 *FailedValue,
                                                UINT32 *LineNumber) {
    // The list is neither changed nor freed by a run; it stays with the node until
    // _ToskFreeRegisterScriptStructure or the next parse.
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    return _ToskTestRegistersFromScriptStructure(Node, FailedRegister, FailedValue, LineNumber);
}
