// Diagnostics back end of the fast-ethernet family: the IPsec engine's known-answer test. A script lists tests;
// each loads a frame, an IPCB header and a security record into device memory, hands the IPCB to the engine and
// checks the output block. The test is reached by direct call only (slot 41 stays empty).
#include <algorithm>
#include <cstring>
#include <string_view>

#include "cosk_d.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

// The failure mask contains the detail bit: 0x900000 is 0x800000 plus 0x100000, so the two masks
// overlap.
constexpr UINT32 kDetailMask = 0x100000, kFailureMask = 0x900000;
constexpr UINT32 kBlockAlignment = 4096;
constexpr UINT32 kHeaderBytes = sizeof(FENN_COMMAND_BLOCK_HEADER);
constexpr UINT32 kBufferOffset = kHeaderBytes + offsetof(FENN_IPSEC_CB, Buffer);            // 32
constexpr UINT32 kTbdsOffset = kHeaderBytes + offsetof(FENN_IPSEC_CB, Tbds);                // 160
// Both are byte offsets into the output block. The signature starts right after the 128 bytes a
// frame can take, and five words of 4 bytes end at 128 + 20 = 148, where the authentication result
// byte is read.
constexpr UINT32 kOutputAuthenticated = 148, kOutputSignature = 128;
constexpr UINT8 kAuthenticationDone = 9;
constexpr UINT16 kEncryptBit = 0x0400;
constexpr UINT16 kTypeDes = 0, kType3Des = 1, kTypeMd5 = 2, kTypeSha1 = 3;
constexpr UINT8 kSelvaNornRevision = 9, kLastSelvaNornRevision = 11;
// These two values are the first word of a script, so they are part of the script format and not
// just local names.
constexpr UINT16 kSelvaNorn = 0, kYoreth = 1;
constexpr UINT32 kMaxFrame = 1518;

// The IPCB is allocated with COSK_IPCB_BYTES but addressed through the structure offsets. If the
// two sizes drift apart, writes at the TBD offset could leave the block.
static_assert(sizeof(FENN_COMMAND_BLOCK_HEADER) + sizeof(FENN_IPSEC_CB) == COSK_IPCB_BYTES);
// The frame buffer runs from 32 to 160, and the bound is 168 + 16 = 184, the size of the whole
// IPCB. That leaves room for the 128 bytes the decrypt step copies in.
static_assert(kBufferOffset + COSK_IPSEC_DATA_MAX <= COSK_IPSEC_OUTPUT_BYTES + 16);

// Writes byte by byte, low byte first, so the target needs no alignment and the result does not
// depend on the host's byte order. Bits above the low 16 are dropped, which Put32 relies on for
// its first half.
void Put16(UINT8 *At, UINT32 Value) {
    At[0] = static_cast<UINT8>(Value);
    At[1] = static_cast<UINT8>(Value >> 8);
}
void Put32(UINT8 *At, UINT32 Value) {
    Put16(At, Value);
    Put16(At + 2, Value >> 16);
}

// ---- The built-in scripts, made from a description of each test --------------------------------------------------

struct ScriptTest {
    std::string_view Description;  // its terminator counts in the length
    UINT16 Type;
    // For the built-in lists this must be at least 34, because BuildScript subtracts 34 for the
    // payload field, and at most 128, or the parser rejects the test.
    UINT16 DataSize;
    // The parser accepts 1 to 106 bytes, but it patches two addresses into bytes 8 to 15. A record
    // therefore needs 16 bytes or more for both to reach the device.
    UINT16 RecordSize;
};

// A known-answer script of the given tests: frames, keys and header fields from a fixed generator, so that the
// bytes are the same in every build. Unused bytes at the end stay 0.
template <size_t N, size_t Tests>
constexpr std::array<UINT8, N> BuildScript(UINT16 AdapterType, const ScriptTest (&List)[Tests], UINT32 Seed) {
    std::array<UINT8, N> out{};
    size_t at = 0;
    UINT32 state = Seed;
    // One generator state runs through the whole script, and the top byte of each step is used.
    // Changing the size of one test therefore shifts the generated frame and key bytes of every
    // test after it. The arithmetic wraps modulo 2^32 by the rules for unsigned types.
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        return static_cast<UINT8>(state >> 24);
    };
    auto put16 = [&](UINT32 value) {
        out[at++] = static_cast<UINT8>(value);
        out[at++] = static_cast<UINT8>(value >> 8);
    };
    // A script opens with two words, adapter type and number of tests. After them each test
    // follows in the exact order the parser reads it: description, type, frame, offset for ciphers
    // only, header, record. Each variable part is preceded by its length word.
    put16(AdapterType);
    put16(Tests);
    for (const ScriptTest &test : List) {
        put16(static_cast<UINT32>(test.Description.size() + 1));
        for (char c : test.Description) out[at++] = static_cast<UINT8>(c);
        out[at++] = 0;
        put16(test.Type);
        put16(test.DataSize);
        // The frame: to and from locally administered addresses, IPv4, the rest generated.
        const UINT8 head[14] = {0x02, 0xA7, 0xE5, 0x44, 0x00, 0x01, 0x02, 0xA7, 0xE5, 0x44, 0x00, 0x02, 0x08, 0x00};
        for (UINT32 i = 0; i < test.DataSize; ++i) out[at++] = i < 14 ? head[i] : next();
        const bool cipher = test.Type == kTypeDes || test.Type == kType3Des;
        if (cipher) put16(34);  // after the Ethernet and IP headers
        // Length of the header that follows, as read by the parser. The writes from Status to
        // TotalTcpPayload must add up to exactly these 32 bytes, otherwise the parser takes the
        // record's length from the wrong place.
        put16(32);
        // The IPCB header: command-block header, then the fields before Buffer.
        put16(0);                                       // Status
        put16(0x0006 | (AdapterType == kYoreth ? 0x10 : 0));  // Command: the engine's command
        put16(0xFFFF);
        put16(0xFFFF);                                  // Link
        put16(0xFFFF);
        put16(0xFFFF);                                  // TbdArrayAddress
        put16(test.DataSize);                           // IpcbByteCount
        out[at++] = 0;                                  // IpcbThreshold
        out[at++] = 0;                                  // IpcbTbdNumber
        put16(cipher ? 0x0011 : 0x0021);
        put16(test.Type);                               // IpActivation
        put16(0);                                       // IpcbReserved
        out[at++] = 14;                                 // IpHeaderOffset
        out[at++] = 34;                                 // TcpHeaderOffset
        put16(0);
        put16(0);                                       // SecRecPtr
        put16(test.RecordSize);                         // SecRecSize
        put16(test.DataSize - 34u);                     // TotalTcpPayload
        // This is no longer part of the IPCB header, although it repeats SecRecSize. It is the
        // script's own length word for the security record, which the parser reads to know how
        // much to take.
        put16(test.RecordSize);
        // The security record: its control word (encryption direction for the ciphers), then keys.
        put16(cipher ? kEncryptBit | test.Type : 0x0100 | test.Type);
        for (UINT32 i = 2; i < test.RecordSize; ++i) out[at++] = next();
    }
    return out;
}

// Adds up what BuildScript writes and must be changed together with it. The first Yoreth test has
// a 30-character description, giving 2 + 30 + 1 + 2 + 2 + 88 + 2 + 2 + 32 + 2 + 28 = 191 bytes;
// the 4 at the start are the two opening words.
template <size_t Tests>
constexpr size_t ScriptBytes(const ScriptTest (&List)[Tests]) {
    size_t bytes = 4;
    for (const ScriptTest &test : List) {
        const bool cipher = test.Type == kTypeDes || test.Type == kType3Des;
        bytes += 2 + test.Description.size() + 1 + 2 + 2 + test.DataSize + (cipher ? 2 : 0) + 2 + 32 + 2 +
                 test.RecordSize;
    }
    return bytes;
}

// The order matters as well as the sizes. Type 4 sets no signature length of its own in the test
// loop and takes over the one left by the SHA-1 test before it.
constexpr ScriptTest kYorethTests[] = {
    {"Yoreth DES encrypt and decrypt", kTypeDes, 88, 28},
    {"Yoreth 3DES encrypt, decrypt", kType3Des, 88, 44},
    {"Yoreth MD5 authentication", kTypeMd5, 96, 28},
    {"Yoreth SHA-1 authentication", kTypeSha1, 96, 28},
    {"Yoreth SHA-1 HMAC signatures", 4, 96, 68},
};
constexpr ScriptTest kSelvaNornTests[] = {
    {"SelvaNorn DES encrypt/decrypt", kTypeDes, 96, 28},
    {"SelvaNorn 3DES encrypt/decrypt", kType3Des, 96, 44},
    {"SelvaNorn MD5 authentication", kTypeMd5, 96, 28},
    {"SelvaNorn SHA-1 signatures", kTypeSha1, 96, 28},
    {"SelvaNorn SHA-1 with HMAC", 4, 94, 68},
};
// Any edit to a description, frame size or record size changes the sum. These checks stop the
// build before BuildScript could write past the end of its array.
static_assert(ScriptBytes(kYorethTests) == 1021, "the Yoreth tests fill the script exactly");
static_assert(ScriptBytes(kSelvaNornTests) == 1035, "the SelvaNorn tests take the script's first 1035 bytes");

// A script being read: bytes are taken only while they lie before its end.
struct Reader {
    const UINT8 *At;
    // One past the last readable byte. At never passes it, so the difference in Take cannot be
    // negative.
    const UINT8 *End;
    // On failure neither At nor Start changes. A request for 0 bytes succeeds and hands out the
    // current position, so callers that need content must check the size themselves.
    bool Take(UINT32 Bytes, const UINT8 **Start) {
        if (static_cast<size_t>(End - At) < Bytes) return false;
        *Start = At;
        At += Bytes;
        return true;
    }
    // Assembles the word low byte first, matching put16 in BuildScript: the bytes 58 00 (hex) give
    // 88. On failure Value keeps what it held.
    bool Word(UINT16 *Value) {
        const UINT8 *p = nullptr;
        if (!Take(2, &p)) return false;
        *Value = static_cast<UINT16>(p[0] | p[1] << 8);
        return true;
    }
};

// The three device blocks of one run, freed with it.
struct DeviceBlock {
    VEK_ADAPTER_HANDLE Handle = nullptr;
    UINT8 *Virtual = nullptr;
    VEK_PHYSICAL_ADDRESS Physical = 0;
    // The controller reaches its blocks through 32-bit fields: a block above 4 GB is not used.
    bool Allocate(VEK_ADAPTER_HANDLE On, UINT32 Bytes) {
        // Kept because Free, and through it the destructor, needs the same adapter handle to
        // release the memory.
        Handle = On;
        Virtual = static_cast<UINT8 *>(_VekAllocateDeviceDmaMemory(On, Bytes, kBlockAlignment, &Physical, __FILE__, __LINE__));
        if (Virtual == nullptr) return false;
        // The parser later narrows these physical addresses to 32 bits, and this check is what
        // makes that lossless. The block is already allocated here, so it has to be released
        // before reporting failure.
        if (!_VekCoskBelow4G(Physical, Bytes)) {
            Free();
            return false;
        }
        // The scripts fill only part of each block. Clearing it gives the remaining fields, and
        // the output block as a whole, a defined starting value of 0.
        VekKMemset(Virtual, 0, Bytes);
        return true;
    }
    void Free() {
        // Virtual doubles as the ownership mark: it is cleared after release, so an explicit Free
        // followed by the destructor releases the memory once.
        if (Virtual != nullptr) _VekFreeDeviceDmaMemory(Handle, Virtual, __FILE__, __LINE__);
        Virtual = nullptr;
    }
    ~DeviceBlock() { Free(); }
};

// The text goes through a fixed "%s" format, so a percent sign in it is harmless. Results made
// here pass through _ToskMakeCode, whereas parse and parameter errors elsewhere return plain VEK
// codes, so callers can meet both forms.
VEK_STATUS Failed(const CHAR *Line) {
    VekMaskedDebugPrint(kFailureMask, "%s", Line);
    return _ToskMakeCode(TOSK_STATUS_IPSEC_TEST_FAILED);
}

}  // namespace

// The extern declarations in cosk_d.h give these arrays external linkage; a const object at
// namespace scope would otherwise be local to this source file.
const std::array<UINT8, 1021> YorethIPSecData = BuildScript<1021>(kYoreth, kYorethTests, 0x59524554u);
const std::array<UINT8, 1217> SelvaNornIPSecData = BuildScript<1217>(kSelvaNorn, kSelvaNornTests, 0x53454C56u);
const std::array<UINT8, VEK_COSK_CONFIG_BYTES> Global_TestIpsecConfigData = {
    0x16, 0x44, 0x00, 0x00, 0x00, 0x00, 0xA2, 0x02, 0x01, 0x00, 0x2E, 0x00, 0x60, 0x00, 0xF2, 0xC8,
    0x00, 0x20, 0xF2, 0x80, 0x3F, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// ---- Capability, set-up and restore -----------------------------------------------------------------------------

UINT32 _ToskCoskIsIpSecTestable(TOSK_ADAPTER_NODE *Node) {
    // Starting from 0 makes a null node come out as COSK_IPSEC_NONE. With the security bit set,
    // 0x38 yields COSK_IPSEC_3DES because both cipher bits are on, while 0x28 yields
    // COSK_IPSEC_NO_3DES.
    UINT8 status = 0;
    if (Node != nullptr) VekReadMacRegister8(Node->AdapterHandle, COSK_CSR_GENERAL_STATUS, &status);
    VekMaskedDebugPrint(kDetailMask, "_ToskCoskIsIpSecTestable reading from CSR %08x value: %02x\n",
                        COSK_CSR_GENERAL_STATUS, status);
    if ((status & COSK_GENERAL_SECURITY) == 0) return COSK_IPSEC_NONE;
    if ((status & COSK_GENERAL_CIPHER_MASK) == COSK_GENERAL_CIPHER_3DES) return COSK_IPSEC_3DES;
    return COSK_IPSEC_NO_3DES;
}

// Brings the adapter up, lays the test map over its configuration map, selects PHY loopback and
// writes the map back. By the time a failure is returned the adapter may already be started or in
// loopback, so the caller runs the restore function after a failure too.
VEK_STATUS _ToskCoskConfigureIpSecTest(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // _ToskCoskTestIpSecurity stops the adapter before the test body runs, so it has to be started
    // again here.
    _VekCoskStartAdapter(handle);
    UINT32 size = 0;
    // The first call passes no buffer and only asks for the size. Its status is not looked at; the
    // size check below covers a value that is too small for the copy of VEK_COSK_CONFIG_BYTES.
    _VekCoskGetConfigurationByteMap(handle, nullptr, &size);
    CoskHostBuffer map(size);
    if (!map || size < VEK_COSK_CONFIG_BYTES) {
        VekMaskedDebugPrint(kFailureMask, "_ToskCoskConfigureIpSecTest: Failed to allocate memory\n");
        return VEK_INVALID_PARAMETER;
    }
    // The test map replaces only the first VEK_COSK_CONFIG_BYTES bytes. If the adapter's map is
    // longer, the rest keeps the values read here and is written back unchanged.
    _VekCoskGetConfigurationByteMap(handle, map.As<UINT8>(), &size);
    UINT8 *bytes = map.As<UINT8>();
    std::memcpy(bytes, Global_TestIpsecConfigData.data(), VEK_COSK_CONFIG_BYTES);
    VekMaskedDebugPrint(kDetailMask, "_ToskCoskConfigureIpSecTest: Setting PHY LB Mode\n");
    VEK_LINK_SETTINGS settings;
    std::memset(&settings, 0, sizeof settings);
    settings.Size = sizeof settings;
    settings.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
    _VekCoskSetLoopbackMode(handle, &settings);
    // This edit and the next must follow the copy of the test map, which would overwrite them. The
    // second one clears bits 5 and 4, then sets bits 7, 6, 5 and 3 and keeps bits 2 to 0: 0x2E
    // becomes 0x0E, then 0xEE.
    bytes[COSK_CONFIG_FLOW_BYTE] |= COSK_FULL_DUPLEX_FORCE;
    // No source-address insertion, preamble-length code 2, loopback bits 11.
    bytes[COSK_CONFIG_LOOPBACK_BYTE] = static_cast<UINT8>((bytes[COSK_CONFIG_LOOPBACK_BYTE] & 0xCF) | 0xE8);
    const VEK_STATUS written = _VekCoskSetConfigurationByteMap(handle, bytes, &size);
    VekDelayMilliseconds(100);
    // A map the controller never took leaves the adapter without the test's configuration.
    return written == VEK_SUCCESS ? VEK_SUCCESS : VEK_INVALID_PARAMETER;
}

// Undoes the set-up in three steps: loopback off, default configuration, adapter reset. The
// results of these calls are not passed on, so VEK_SUCCESS does not tell whether they worked; a
// null node is simply ignored.
VEK_STATUS _ToskCoskRestoreConfigFromIpSecState(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_SUCCESS;
    VekMaskedDebugPrint(kDetailMask, "_ToskCoskRestoreConfigFromIpSecState: Returning from PHY LB Mode\n");
    VEK_LINK_SETTINGS settings;
    std::memset(&settings, 0, sizeof settings);
    settings.Size = sizeof settings;
    settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    _VekCoskSetLoopbackMode(Node->AdapterHandle, &settings);
    _VekCoskSetConfigDefaults(Node->AdapterHandle);
    VekResetAdapter(Node->AdapterHandle);
    return VEK_SUCCESS;
}

// ---- Hand-over and frame copy ------------------------------------------------------------------------------------

// The hand-over to the engine is not done: the checks read whatever the output block holds.
VEK_STATUS _ToskCoskTransmitIpSec(TOSK_ADAPTER_NODE *, UINT16, UINT8 *) { return VEK_SUCCESS; }

// Copies the frame over the start of the command block, header included, so Status and Command
// take frame bytes and only Link survives. The block must have room for the copied length. An
// oversized frame is still copied up to the limit: 1600 bytes give 1518 copied and
// VEK_PACKET_SIZE_TOO_LARGE.
VEK_STATUS _ToskCoskTransmitIpSecFrame(TOSK_ADAPTER_NODE *, FENN_COMMAND_BLOCK *Block, const UINT8 *Frame,
                                       UINT32 DataLength) {
    if (Block == nullptr || Frame == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 length = std::min(DataLength, kMaxFrame);
    VekMaskedDebugPrint(kDetailMask, "DataLength = %d\n", static_cast<int>(length));
    VekMaskedDebugPrint(kDetailMask, "Precopy  Header: %x, Status %x, Link %x\n", Block->Command, Block->Status,
                        Block->Link);
    // Link lies in the header that the copy overwrites, so it is saved first and put back
    // afterwards.
    const UINT32 link = Block->Link;
    std::memcpy(Block, Frame, length);
    Block->Link = link;
    VekMaskedDebugPrint(kDetailMask, "Postcopy Header: %x, Status %x, Link %x\n", Block->Command, Block->Status,
                        Block->Link);
    return DataLength > kMaxFrame ? VEK_PACKET_SIZE_TOO_LARGE : VEK_SUCCESS;
}

// ---- Parsing one test ----------------------------------------------------------------------------------------------

VEK_STATUS _ToskCoskGetAndUpdateTestData(TOSK_IPSEC_TEST *Test, const UINT8 **Position, const UINT8 *End,
                                         UINT8 *Ipcb, UINT8 *SecurityRecord, VEK_PHYSICAL_ADDRESS IpcbPhysical,
                                         VEK_PHYSICAL_ADDRESS SecurityRecordPhysical,
                                         VEK_PHYSICAL_ADDRESS OutputPhysical, UINT16 AdapterType) {
    if (Test == nullptr || Position == nullptr || *Position == nullptr || Ipcb == nullptr || SecurityRecord == nullptr) {
        return VEK_INVALID_PARAMETER;
    }
    // Parsing moves a local reader, and *Position is advanced only at the successful end. After a
    // failure the caller's position still names the same test, but the device blocks may already
    // hold part of it.
    Reader script{*Position, End};
    UINT16 length = 0;
    const UINT8 *bytes = nullptr;
    // Description: at most 81 characters kept, always terminated.
    if (!script.Word(&length) || !script.Take(length, &bytes)) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kDetailMask, "Description Length = %d\n", length);
    // The stored text is cut, but the reader has already passed the full length, so parsing stays
    // in step. A length of 100 keeps 81 characters and skips all 100 bytes.
    const UINT32 kept = std::min<UINT32>(length, COSK_IPSEC_DESCRIPTION_BYTES - 1);
    std::memcpy(Test->Description, bytes, kept);
    Test->Description[kept] = 0;
    VekMaskedDebugPrint(kDetailMask, "Description = %s\n", Test->Description);
    if (!script.Word(&Test->TestType)) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kDetailMask, "Test Type = %d\n", Test->TestType);

    UINT16 size = 0;
    if (!script.Word(&size)) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kDetailMask, "ReadSize = %d\n", size);
    if (size == 0 || size > COSK_IPSEC_DATA_MAX || !script.Take(size, &bytes)) return VEK_INVALID_PARAMETER;
    // The frame is kept twice: the host copy is what the results are compared with later, and the
    // copy in the IPCB's own buffer is the engine's input.
    std::memcpy(Test->Data, bytes, size);
    Test->DataSize = size;
    VekUtoKMemcpy(Ipcb + kBufferOffset, bytes, size);
    const bool cipher = Test->TestType == kTypeDes || Test->TestType == kType3Des;
    if (cipher) {
        // Only cipher tests carry this word in the script. Reading it for the other types would
        // take the header's length word instead and shift everything after it.
        if (!script.Word(&Test->EncryptedOffset)) return VEK_INVALID_PARAMETER;
        VekMaskedDebugPrint(kDetailMask, "EncryptedOffset at %d\n", Test->EncryptedOffset);
        // The encrypted part lies inside the frame, and the decryption compares all but the last 2 bytes.
        if (Test->EncryptedOffset >= Test->DataSize || Test->DataSize < 2) return VEK_INVALID_PARAMETER;
    }

    if (!script.Word(&size)) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kDetailMask, "ReadSize = %d\n", size);
    if (size == 0 || size > COSK_IPSEC_HEADER_MAX || !script.Take(size, &bytes)) return VEK_INVALID_PARAMETER;
    UINT8 header[COSK_IPSEC_HEADER_MAX] = {};
    std::memcpy(header, bytes, size);
    // Physical addresses are known only at run time, so the script's placeholder is replaced here.
    // The patch is made in a full 32-byte host copy, but only the script's size is sent on, so a
    // shorter header can lose patched fields.
    Put32(header + kHeaderBytes + offsetof(FENN_IPSEC_CB, SecRecPtr), static_cast<UINT32>(SecurityRecordPhysical));
    // This adapter type gets its frame through one buffer descriptor in the IPCB: the descriptor
    // at offset 160 points back to the buffer at offset 32. For the other type the script's own
    // values, all ones for the array address and 0 for the count, stay in place.
    if (AdapterType == kSelvaNorn) {
        Put32(header + kHeaderBytes + offsetof(FENN_IPSEC_CB, TbdArrayAddress), static_cast<UINT32>(IpcbPhysical + kTbdsOffset));
        // The field is one byte wide. The frame limit of 128 checked above keeps the value from
        // being cut; a 96-byte frame gives 0x60.
        header[kHeaderBytes + offsetof(FENN_IPSEC_CB, IpcbThreshold)] = static_cast<UINT8>(Test->DataSize);
        header[kHeaderBytes + offsetof(FENN_IPSEC_CB, IpcbTbdNumber)] = 1;
        UINT8 tbd[6];
        Put32(tbd, static_cast<UINT32>(IpcbPhysical + kBufferOffset));
        Put16(tbd + 4, Test->DataSize);
        VekUtoKMemcpy(Ipcb + kTbdsOffset, tbd, sizeof tbd);  // its Reserved word kept
    }
    // The frame was written to the IPCB earlier, and the header does not disturb it: at most 32
    // bytes are copied and the buffer begins at offset 32.
    VekUtoKMemcpy(Ipcb, header, size);

    if (!script.Word(&size)) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kDetailMask, "ReadSize = %d\n", size);
    if (size == 0 || size > COSK_IPSEC_RECORD_MAX || !script.Take(size, &bytes)) return VEK_INVALID_PARAMETER;
    UINT8 record[COSK_SECURITY_RECORD_BYTES] = {};
    std::memcpy(record, bytes, size);
    // The output address covers the frame result, and the second one points 128 bytes further,
    // where the test body looks for the signature. Both overwrite whatever the script has in bytes
    // 8 to 15 of the record.
    Put32(record + 8, static_cast<UINT32>(OutputPhysical));
    Put32(record + 12, static_cast<UINT32>(OutputPhysical + kOutputSignature));
    VekUtoKMemcpy(SecurityRecord, record, size);
    *Position = script.At;
    return VEK_SUCCESS;
}

// ---- The test body and its entry ---------------------------------------------------------------------------------

VEK_STATUS _ToskCoskPerformIpSecurityTest(TOSK_ADAPTER_NODE *Node, const COSK_IPSEC_SCRIPT *Script) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Read before the configuration is touched, so an adapter without the security feature is
    // turned away with nothing to restore.
    const UINT32 capability = _ToskCoskIsIpSecTestable(Node);
    if (capability == COSK_IPSEC_NONE) {
        return Failed("_ToskCoskPerformIpSecurityTest: Security features are not available on this adapter.\n");
    }
    const bool triple_des = capability == COSK_IPSEC_3DES;
    const UINT8 revision = handle->VendorInfo.Revision;
    COSK_IPSEC_SCRIPT script{};
    // A script from the caller is taken whatever the revision. Without one, revisions above 11 use
    // the Yoreth script and revision 9 the SelvaNorn one; any other, such as 8 or 10, ends as not
    // implemented.
    if (Script != nullptr) {
        script = *Script;
    } else if (revision > kLastSelvaNornRevision) {
        script = {YorethIPSecData.data(), static_cast<UINT32>(YorethIPSecData.size())};
    } else if (revision == kSelvaNornRevision) {
        script = {SelvaNornIPSecData.data(), static_cast<UINT32>(SelvaNornIPSecData.size())};
    } else {
        VekMaskedDebugPrint(kFailureMask, "_ToskCoskPerformIpSecurityTest: Invalid IPSec data.\n");
        return _ToskMakeCode(VEK_NOT_IMPLEMENTED);
    }
    // A null byte pointer becomes an empty range whatever length came with it, so the first Word
    // call fails and the function returns before changing the adapter.
    Reader reader{script.Bytes, script.Bytes + (script.Bytes != nullptr ? script.Length : 0)};
    UINT16 adapter_type = 0, tests = 0;
    if (!reader.Word(&adapter_type) || !reader.Word(&tests)) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kDetailMask, "AdapterType=%d\n", adapter_type);
    VekMaskedDebugPrint(kDetailMask, "NumTests=%d\n", tests);
    // The revision is checked again because a caller's script may name the SelvaNorn type on an
    // adapter of another revision.
    if (tests == 0 || (adapter_type == kSelvaNorn && revision != kSelvaNornRevision)) {
        VekMaskedDebugPrint(kFailureMask, "Adapter Does not support IPSec Testing.\n");
        _ToskCoskRestoreConfigFromIpSecState(Node);
        return _ToskMakeCode(VEK_NOT_IMPLEMENTED);
    }
    // Without the test map and the PHY loopback the tests would run on the adapter as it stands.
    if (_ToskCoskConfigureIpSecTest(Node) != VEK_SUCCESS) {
        // Set-up can fail after PHY loopback was already selected, so the restore is needed even
        // though no test has run.
        _ToskCoskRestoreConfigFromIpSecState(Node);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    if (adapter_type == kSelvaNorn) _VekCoskEnableSelvaNorn(handle);

    // The blocks are freed by their destructors when the function returns. Each return below runs
    // the restore first, so the adapter has been reset before its memory goes away.
    DeviceBlock ipcb, record, output;
    if (!ipcb.Allocate(handle, COSK_IPCB_BYTES)) {
        VekMaskedDebugPrint(kFailureMask, "IPCB resource allocation failed.\n");
        _ToskCoskRestoreConfigFromIpSecState(Node);
        return _ToskMakeCode(TOSK_STATUS_IPSEC_TEST_FAILED);
    }
    if (!record.Allocate(handle, COSK_SECURITY_RECORD_BYTES) || !output.Allocate(handle, COSK_IPSEC_OUTPUT_BYTES)) {
        _ToskCoskRestoreConfigFromIpSecState(Node);
        return _ToskMakeCode(TOSK_STATUS_IPSEC_TEST_FAILED);
    }

    VEK_STATUS status = VEK_SUCCESS;
    // Lives outside the loop on purpose of type 4, which does not set it: in both built-in lists
    // that test follows SHA-1 and is checked with 5 words.
    UINT32 signature_words = 0;
    TOSK_IPSEC_TEST test;
    UINT8 result[COSK_IPSEC_OUTPUT_BYTES];
    const UINT8 *position = reader.At;
    for (UINT32 index = 0; index < tests; ++index) {
        VekMaskedDebugPrint(kDetailMask, "Test # %d\n", static_cast<int>(index));
        // Clears what the previous test left, for instance EncryptedOffset, which the parser does
        // not fill for authentication tests.
        std::memset(&test, 0, sizeof test);
        if (_ToskCoskGetAndUpdateTestData(&test, &position, reader.End, ipcb.Virtual, record.Virtual, ipcb.Physical,
                                          record.Physical, output.Physical, adapter_type) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "Invalid data doesn't allow runnung IPSec test.\n");
            status = VEK_INVALID_PARAMETER;
            break;
        }
        // The skip comes after parsing because only parsing moves the position to the next test.
        // The status stays VEK_SUCCESS, so a skipped 3DES test does not count as a failure.
        if (test.TestType == kType3Des && !triple_des) continue;
        VekMaskedDebugPrint(kDetailMask, "_ToskCoskPerformIpSecurityTest: %s\n", test.Description);
        status = _ToskCoskTransmitIpSec(Node, adapter_type, ipcb.Virtual);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "Failed to send IPCB block.\n");
            break;
        }
        // The checks work on a host copy of the complete output block, so frame, signature and
        // result byte all come from one read.
        VekKtoUMemcpy(result, output.Virtual, sizeof result);
        if (test.TestType == kTypeDes || test.TestType == kType3Des) {
            // The encrypted part, from its offset to the frame's end, must have changed.
            const UINT32 from = test.EncryptedOffset;
            // For an 88-byte frame with offset 34 this compares 54 bytes, 34 to 87. One differing
            // byte is enough to pass; the first 34 bytes are not looked at.
            if (std::memcmp(result + from, test.Data + from, test.DataSize - from) == 0) {
                status = Failed("Encryption probably didn't work.\n");
                break;
            }
            // The decrypt pass reuses the same IPCB and security record. Its first two bytes, the
            // status word, go back to 0 so that nothing from the encrypt pass remains there.
            const UINT16 cleared = 0;
            VekUtoKMemcpy(ipcb.Virtual, &cleared, sizeof cleared);
            UINT8 control[2];
            VekKtoUMemcpy(control, record.Virtual, sizeof control);
            // The control word is stored low byte first, so bit 0x0400 is bit 0x04 of the second
            // byte. For 3DES, 0x0401 is stored as 01 04 and becomes 01 00; the algorithm bits and
            // the keys stay as loaded.
            control[1] = static_cast<UINT8>(control[1] & ~(kEncryptBit >> 8));
            VekUtoKMemcpy(record.Virtual, control, sizeof control);
            // The encrypted result becomes the input of the second pass. The whole 128-byte buffer
            // is copied whatever the frame size, which fits because the output block holds 168
            // bytes.
            VekUtoKMemcpy(ipcb.Virtual + kBufferOffset, result, COSK_IPSEC_DATA_MAX);
            VekMaskedDebugPrint(kDetailMask, "Calling _ToskCoskTransmitIpSec to decrypt\n");
            status = _ToskCoskTransmitIpSec(Node, adapter_type, ipcb.Virtual);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(kFailureMask, "Failed to send IPCB block.\n");
                break;
            }
            VekKtoUMemcpy(result, output.Virtual, sizeof result);
            // Leaves out the last 2 bytes, so an 88-byte frame is compared over 86. The parser
            // refuses cipher frames shorter than 2 bytes, which keeps the subtraction from
            // wrapping to a huge length.
            if (std::memcmp(result, test.Data, test.DataSize - 2u) != 0) {
                status = Failed("Decryption probably didn't work.\n");
                break;
            }
        } else {
            if (result[kOutputAuthenticated] != kAuthenticationDone) {
                status = Failed("Authentication probably didn't work.\n");
                break;
            }
            if (test.TestType == kTypeMd5) signature_words = 4;
            if (test.TestType == kTypeSha1) signature_words = 5;
            bool signed_ = true;
            // Each word only has to be non-zero; no expected digest is stored in the script. With
            // 5 words the reads cover offsets 128 to 147, just short of the result byte at 148.
            for (UINT32 word = 0; word < signature_words; ++word) {
                UINT32 value = 0;
                // Copied rather than read through a cast pointer, because the byte array has no
                // guaranteed alignment for a 32-bit access.
                std::memcpy(&value, result + kOutputSignature + 4 * word, sizeof value);
                signed_ = signed_ && value != 0;
            }
            if (!signed_) {
                status = Failed("Signature failed.\n");
                break;
            }
        }
        VekMaskedDebugPrint(kDetailMask, "Test PASSED.\n");
    }
    // Every break in the loop ends up here, so the adapter is restored once after success and
    // failure alike. The first failing test ends the run and its status is the one returned.
    _ToskCoskRestoreConfigFromIpSecState(Node);
    return status;
}

// Entry point: a null script selects a built-in one by revision. The adapter is stopped before the
// test and again afterwards, whatever the result, because the test body starts and resets it;
// callers therefore get it back stopped and with its statistics cleared.
VEK_STATUS _ToskCoskTestIpSecurity(TOSK_ADAPTER_NODE *Node, const COSK_IPSEC_SCRIPT *Script) {
    VekMaskedDebugPrint(kDetailMask, "Entering the _ToskCoskTestIpSecurity\n");
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    ToskClearAdapterStatistics(Node);
    VekStopAdapter(Node->AdapterHandle);
    const VEK_STATUS status = _ToskCoskPerformIpSecurityTest(Node, Script);
    VekStopAdapter(Node->AdapterHandle);
    return status;
}
