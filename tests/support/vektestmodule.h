// A test-only adapter module with an in-memory NVM and flash. It stands in for placeholder module 9 while
// installed and claims the PCI function with the ids it is given. Never part of a product program.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "reftoeplitz.h"  // flow steering: the RSS key
#include "vekadapter.h"
#include "vekmodules.h"

namespace sim {
class Wire;  // ---- link from the wire end
}

namespace vektest {

struct TestModule {
    UINT16 Vendor = 0x7357;
    UINT16 Device = 0x2468;
    std::vector<UINT16> Nvm = std::vector<UINT16>(64, 0);
    std::vector<UINT8> Flash = std::vector<UINT8>(4096, 0xFF);
    UINT8 Mac[6] = {0x02, 0x1B, 0x21, 0xAA, 0xBB, 0xCC};
    UINT32 FailWordAt = 0xFFFFFFFF;  // a word whose access fails with 0xC5DA200A
    bool FailInitialize = false;     // the initialiser fails after it allocated its record
    int LiveRecords = 0;             // interface records allocated and not yet freed
    int Releases = 0;

    // Offload state, copied into the adapter structure when the adapter opens.
    UINT32 OffloadMode = 0;  // the enabled offloads
    UINT32 TsoMss = 0;
    // The custom-tag values the module answers for each offload kind (slot 278).
    struct TagValues {
        UINT32 Low = 0;
        UINT32 High = 0;
        UINT32 SkipOffset = 0;
        UINT32 GreOffset = 0;
        UINT32 NibbleOffset = 0;
    };
    TagValues CtsL2;
    TagValues CtsL3;
    TagValues Sia;
    // What the adapter was told: the SIA values written back (slot 280, also kept in Sia) and the last double
    // VLAN setting (slot 279; -1 until set).
    int SiaUpdates = 0;
    int DoubleVlan = -1;

    // ---- PHY, link, queues and offloads (the slots of those calls; see FamilySlots)
    UINT32 PhyAddress = 1;
    UINT32 PhyId = 0x0C41A7E5;
    std::map<std::pair<UINT32, UINT32>, UINT16> PhyRegisters;  // (page, register); plain accesses use page 0
    std::map<UINT32, UINT32> MphyRegisters;
    std::map<std::pair<UINT8, UINT8>, UINT8> I2cBytes;  // (device address, byte offset); the module EEPROM is 0xA0
    // The PHY's NVM: its detection (slots 332, 340) fills PhyInfo with the size; empty means none detected.
    std::vector<UINT8> PhyFlash;
    std::vector<UINT8> PhyEeprom;
    UINT32 PhyFlashVendor = 0x7357;
    VEK_LINK_STATE LinkState = {32, TRUE, VEK_SPEED_DUPLEX_1000_FULL, VEK_FLOW_CONTROL_FULL, TRUE,
                                VEK_MEDIA_TYPE_COPPER, VEK_LOOPBACK_MODE_NONE, VEK_AUTONEG_MODE_DEFAULT};
    VEK_LINK_SETTINGS LinkSettings = {32, TRUE, VEK_SPEED_DUPLEX_1000_FULL, VEK_FLOW_CONTROL_FULL,
                                      VEK_SPEED_DUPLEX_NONE, VEK_LOOPBACK_MODE_NONE, FALSE, VEK_AUTONEG_MODE_DEFAULT};
    VEK_MEDIA_TYPE Media = VEK_MEDIA_TYPE_COPPER;
    VEK_LINK_MODE LinkMode = 0;  // 0: the media type decides
    std::vector<VEK_LINK_MODE> SupportedModes;
    UINT32 TxQueues = 1, RxQueues = 1;
    bool QueueSelection = true;  // slots 176 and 177 filled
    UINT32 CurrentTxQueue = 0, CurrentRxQueue = 0;
    UINT32 FreeDescriptors = 64;  // per transmit queue (slot 240)
    UINT32 TxBufferSize = 2048;   // bytes per buffer of the pool the transmit-resource slot builds
    UINT32 MaxPacketSize = 1514;
    VEK_OFFLOAD_CAPABILITIES SupportedOffload = VEK_OFFLOAD_NONE;
    std::array<UINT32, 3> FilterCounts = {4, 8, 16};  // by VEK_HW_FILTER_TYPE
    UINT32 SaCount = 4;

    // ---- flash engines: registers through BAR 0 and what a filler stores
    // Registers: the MAC register slots reach BAR 0 of the function (mapped at open, unmapped at release), so
    // that code driving registers runs against a simulated card.
    UINT32 RegisterBarBytes = 0;  // 0: no register access; else the bytes of BAR 0 to map
    // Runs at open after the module's own slots: sets FlashInfo and stores slots as a module's filler would.
    std::function<void(VEK_ADAPTER_STRUCTURE *)> Filler;
    // ---- end of flash engines
    // ---- flash images (vektestmodule_flash.cpp): with FlashImages set, the module keeps NVM modules in Flash
    // at the places this map gives (the same places in a combined image), reports its EEPROM as emulated in the
    // flash (type 2), writes shared EEPROM images into Nvm and checks the ASF2 CRC whose pointer is word
    // CrcPointerWord (slots 96, 100, 114, 115, 117, 124, 132).
    bool FlashImages = false;
    struct FlashModule {
        UINT32 Offset = 0;
        UINT32 Size = 0;  // 0: an empty module pointer
    };
    std::map<UINT32, FlashModule> FlashModules;
    UINT32 CrcPointerWord = 0x30;
    UINT32 FailModuleUpdate = 0xFFFFFFFF;  // the module whose update answers FailStatus and writes nothing
    std::vector<UINT32> ModulesUpdated;    // in call order
    int SharedEepromWrites = 0;
    // ---- end of flash images
    // ---- Frames: packet context, transmit ring loading, filter and security-association tables ----------------
    // The last context handed to VekUpdatePacketContextInfo (slot 236; also kept in the adapter's own record) and
    // how often one was handed.
    VEK_PACKET_CONTEXT_INFO LastContext{};
    int ContextUpdates = 0;
    UINT32 TxResourceAllocation = 8;  // answered by VekGetTxResourceAllocationAmount (slot 185)
    // Every frame VekLoadPackets loaded (slot 189), in call order, with its queue and ring position.
    struct LoadedFrame {
        std::vector<UINT8> Bytes;
        UINT32 Queue = 0;
        UINT32 Position = 0;
    };
    std::vector<LoadedFrame> Loaded;
    bool KeepLoadedBytes = false;  // also copy each frame's bytes (the caller's buffer holds BufferSize bytes)
    int FailLoadAt = -1;  // the load (counted from 0) that answers FailStatus; the others succeed
    // Tables copied into the adapter as it opens (the adapter owns its copies: FilterInfo and SaInfo are null
    // for an empty vector). Their filter counts are FilterCounts above.
    VEK_FLOWDIRECTOR_INFO FdInfo{};
    std::vector<VEK_FLOWDIRECTOR_FILTER_INFO> FdFilters;
    VEK_5TUPLE_INFO TupleInfo{};
    std::vector<VEK_5TUPLE_FILTER_INFO> TupleFilters;
    VEK_IPSEC_INFO IpSecInfo{};
    std::vector<VEK_IPSEC_SA_INFO> SaTable;

    // ---- Virtual functions, admin queue and OTP (slots in vektestmodule_vf.cpp) ---------------------------------
    // Two VFs in memory: VekEnableVirtualDevices enables up to VfsSupported of them, the scan finds them at
    // device 0x10, function = VF number, on the PF's segment and bus. Each VF opened through the private slots
    // has a record of the module (in VfRecords until its release, or the PF's) and its MAC address is the PF's
    // with VF number + 1 added to byte 2.
    UINT32 VfsSupported = 2;
    UINT32 VfsEnabled = 0;
    std::vector<void *> VfRecords;
    // The PF-VF mailbox: messages of at most 64 bytes, waiting in order per VF and towards the PF (with the
    // sending VF's number).
    std::array<std::deque<std::vector<UINT8>>, 2> ToVf;
    std::deque<std::pair<UINT32, std::vector<UINT8>>> ToPf;
    // The admin queue echoes: every command sent waits (at most AdminQueueSize of them) until a receive hands
    // back its descriptor and data. Size 0: not initialised.
    UINT32 AdminQueueSize = 0;
    struct AdminCommand {
        std::vector<UINT8> Descriptor, Data;
    };
    std::deque<AdminCommand> AdminPending;
    // The OTP: 32-bit units whose bits can only be set, OtpUnitsPerLock units per lock bit (a locked block
    // takes no more writes). Empty: no OTP. The adapter's OtpInfo describes it from the open (and from every
    // VekInitializeOtp).
    std::vector<UINT32> Otp;
    std::vector<BOOLEAN> OtpLocks;  // one per block begun
    UINT32 OtpUnitsPerLock = 2;
    int OtpWrites = 0, OtpLockWrites = 0;
    // Gives the OTP `Units` zero units, `PerLock` units per lock bit, no lock set.
    void DescribeOtp(UINT32 Units, UINT32 PerLock) {
        Otp.assign(Units, 0);
        OtpUnitsPerLock = PerLock;
        const UINT32 block = PerLock == 0 ? 1 : PerLock;
        OtpLocks.assign((Units + block - 1) / block, FALSE);
    }
    // ---- end of virtual functions, admin queue and OTP

    // ---- Loopback adapter (test engine): frames sent come back by the switches below; see
    // vektestmodule_loopback.cpp. Frames are numbered from 0 in the order of the transmit calls.
    struct LoopbackFrame {
        std::vector<UINT8> Bytes;
        UINT32 Status = 0;         // receive status: bit 1 CRC error, bits 16-31 the stripped tag
        bool FailReceive = false;  // the receive call that takes it fails
    };
    struct LoopbackSwitches {
        bool Enabled = false;      // the loopback slots replace the recorders of the data path and link
        VEK_MAC_TYPE MacType = 0;  // non-zero: the adapter's MAC type
        int Revision = -1;         // 0-255: the adapter's revision id
        bool Plug = false;         // an external loopback plug: frames come back in every loopback mode
        // Link: down for LinkUpDelayMs after each link reset (never with NoLink); after a reset it drops
        // LinkFlaps times, FlapAfterMs after each time it came up.
        bool NoLink = false;
        UINT32 LinkUpDelayMs = 0;
        UINT32 LinkFlaps = 0;
        UINT32 FlapAfterMs = 300;
        // VLAN: stripping on receive and the filter table (ids that pass while filtering is on).
        bool VlanStripping = false;
        bool VlanFiltering = false;
        std::set<UINT32> VlanIds;
        // Addresses VekCheckMacAdrForQueue accepts; others get OtherAddressAnswer.
        std::vector<std::array<UINT8, 6>> AcceptedAddresses;
        BOOLEAN OtherAddressAnswer = 0;
        // Faults by frame number.
        bool DropAll = false;
        std::set<UINT64> Drop;
        std::set<UINT64> Corrupt;            // byte CorruptByte flipped
        UINT32 CorruptByte = 60;
        std::set<UINT64> WrongTag;           // the stripped tag reported is not the one sent
        std::set<UINT64> CrcError;           // receive status bit 1
        std::set<UINT64> FailReceive;        // the receive of this frame fails
        std::set<UINT64> ForeignBefore;      // a frame for another address arrives first
        std::set<UINT64> CorruptCopyBefore;  // corrupted copies (CorruptCopies of them) arrive first
        UINT32 CorruptCopies = 1;
        std::set<UINT64> FailTransmit;       // the transmit call fails with FailStatus
        bool ForeignOnly = false;            // every frame comes back addressed to another station
        bool ForeignFlood = false;           // frames for another address keep arriving on every queue
        bool Record = true;                  // keep TxFlags, TxQueues and TxLengths below
        // What the adapter did.
        UINT64 Sent = 0;  // transmit calls, failed ones included
        std::vector<UINT32> TxFlags, TxQueues, TxLengths;
        int Resets = 0, Starts = 0, Stops = 0;
        bool Started = false;
        // The link clock (virtual nanoseconds).
        bool LinkUp = true;
        bool LinkChanged = false;
        UINT64 DownSinceNs = 0, UpAtNs = 0;
        UINT32 FlapsLeft = 0;
    };
    LoopbackSwitches Loop;
    // ---- end of loopback adapter
    // ---- Offloading loopback (vektestmodule_offload.cpp): the loopback adapter inserts the checksums its offload
    // set and the transmit flags ask for (also inside VXLAN frames on a known port and NVGRE frames, and behind the
    // CTS and SIA header tags whose offloads are on, laid out by the tag values above), checks every
    // IPv4, TCP, UDP and SCTP checksum of a received frame into receive flags 0x20/0x40 and a descriptor of its
    // own layout (kOffloadDescriptor... below), keeps UDP tunnels, steers tunnelled frames to the queue of the
    // tunnel filter, and coalesces each TCP flow while coalescing is on until the interrupt-throttle timer expires.
    struct OffloadSwitches {
        // One switch per failure path.
        bool NoInsertion = false;          // nothing is inserted though the offload set asks for it
        bool InsertWhileOff = false;       // checksums are inserted though the set or the flags say not
        bool NoErrorFlags = false;         // no checksum or CRC error reaches the flags or the descriptor
        bool CorruptReportedGood = false;  // a wrong IPv4 header checksum is reported checked and good
        bool FilterIgnored = false;        // the tunnel filter steers nothing
        bool NoTunnelPortOps = false;      // slots 151, 152 and 212 empty
        bool NoCoalescing = false;
        bool TagsUnknown = false;          // CTS and SIA header tags are not looked into
        UINT32 CoalesceLimit = 0;   // segments a coalesced frame holds at most (0: no limit)
        UINT16 FixedVxlanPort = 0;  // a VXLAN port the hardware knows without being told (0: none)
        // What the adapter holds.
        std::map<UINT8, UINT16> Tunnels;  // UDP tunnel ports by filter index
        UINT8 NextTunnelIndex = 0;
        UINT16 VxlanPort = 0;        // set by _VekConfigureVxlanUdpPort
        int TunnelFilterQueue = -1;  // set by the test back end (slots 106 and 107); -1: no filter
        int TxDescriptorType = -1, RxDescriptorType = -1;  // slots 69 and 68; -1: never set
        UINT32 ThrottleMs = 0;       // the interrupt-throttle timer (0: off) and when it next expires
        UINT64 ThrottleExpiresNs = 0;
        struct Flow {
            UINT32 Queue = 0;
            std::vector<UINT8> Bytes;  // the first segment's headers and the joined payload
            UINT32 NextSequence = 0;
            UINT32 Segments = 0;
        };
        std::vector<Flow> Flows;  // open coalescing contexts, oldest first
        // Coalesced frames delivered and not yet received, with their segment counts.
        std::vector<std::pair<std::vector<UINT8>, UINT32>> Coalesced;
        std::array<UINT32, 4> LastDescriptor{};  // of the last frame received
        UINT64 ChecksumsInserted = 0;
    };
    OffloadSwitches Offload;
    // ---- end of offloading loopback
    // ---- Flow steering (vektestmodule_steering.cpp): while the offload set holds the bit of a kind, the loopback
    // steers a frame it takes in by that kind, in this order: the adapter's 5-tuple filters (0x4000000), its
    // flow-director filters (0x2000000), its RSS hash (0x1000000). A frame steered to a receive queue that was
    // disabled or released (and not set up again by a move of resources, an adapter reset or start) is lost.
    // - 5-tuple: a filter (not Disable, QueueEnable set) takes a TCP, UDP or SCTP frame over IPv4 of its protocol
    //   (ProtocolType 0, 1, 2) whose fields equal its own, save those its Mask leaves out (bit 0 source address,
    //   1 destination address, 2 source port, 3 destination port); a filter that leaves out all four (0x0F) is not
    //   programmed. A frame no filter takes goes to DefaultQueue of its protocol.
    // - Flow director: a filter takes a frame of its flow type (FlowType AND 3: TCP, UDP, SCTP) and ports; with
    //   PerfectMatch also of its addresses (IPv4 flows in the first word of SourceIp and DestIp, as the library's
    //   frames carry them) and with the EtherType FlexBytes. With PerfectMatch a frame no filter takes goes to
    //   DropQueue.
    // - RSS: the Toeplitz hash under RssKey of the frame's addresses (and ports for TCP); the queue is entry
    //   hash AND (RedirectionEntries - 1) of the redirection table, whose entry e holds e mod RssQueues. On receive
    //   the RSS type (1 TCP over IPv4, 2 IPv4, 3 TCP over IPv6, 5 IPv6) goes to flags bits 23-26 and the hash to
    //   the adapter's RssInfo.CurrentRssHash.
    struct SteeringSwitches {
        std::array<UINT8, 40> RssKey = reftoeplitz::kVerificationKey;
        UINT32 RssQueues = 4;             // answered by _VekGetRssHwSpecs (slot 247)
        UINT32 RedirectionEntries = 128;  // 128 or 512
        // One switch per failure path.
        bool WrongHash = false;       // the hash reported has its bit 0 flipped
        bool WrongType = false;       // the RSS type reported is another one
        bool WrongTable = false;      // entry e holds (e + 1) mod RssQueues, for steering and for slot 249 alike
        bool TableIgnored = false;    // frames go to the queue after the one the table names (slot 249 answers it)
        bool FiltersIgnored = false;  // the 5-tuple and flow-director filters steer nothing
        // What the test back end's slot 16 programs (vektestbackend_steering.cpp): filter i of TCP, UDP or SCTP
        // (i mod 3), to queue (i + 1) mod the queue count, with the mask this map gives it (0 otherwise); the
        // default queues taken modulo the queue count; one filter of a protocol type without a default queue.
        std::map<UINT32, UINT8> TupleMasks;
        std::array<UINT32, 3> TupleDefaultQueues = {1, 2, 3};
        int TupleBadProtocolAt = -1;
        // What the adapter did.
        std::set<UINT32> OffQueues;  // receive queues disabled or released since the last reset or start
        UINT64 Steered = 0, Lost = 0;
    };
    SteeringSwitches Steering;
    // ---- end of flow steering
    // ---- Security, FCoE and traffic classes (vektestmodule_security.cpp): with IPsec on (offload 0x8000 and the
    // association table's transmit and receive switches) the loopback writes each protected frame's integrity value
    // (AH: the 16 bytes in front of the TCP header; ESP: the last 16 bytes), also on the segments it cuts with
    // segmentation on, and flags a frame whose value checks 0x10000 on receive; with MAC security on (0x4000) it
    // wraps each frame in a SecTAG and integrity value, checks and strips them on receive and flags 0x1000; a
    // frame sent with packet-context type 0x80 gets its FC CRC and trailer; FCoE redirection (queue by exchange
    // id: RX_ID of originator frames in the legacy mode, else OX_ID), EtherType filters (number in receive flags
    // bits 20-22) and the transmit arbiter (priority p to queue p x N) steer frames; with the CM-tag offload
    // (0x80000) it inserts 88 86 00 ~q after the VLAN tag of a frame sent on queue q.
    struct SecuritySwitches {
        // One switch per failure path.
        bool NoIpSecFlag = false;           // IPsec frames come back without flag 0x10000
        bool NoMacSecFlag = false;          // MAC-security frames come back without flag 0x1000
        // The protected frame (counted from 0 as they arrive) that comes back with the byte in front of its last 16
        // changed; ~0: none.
        UINT64 CorruptPayloadAt = ~0ull;
        UINT32 TruncateProtectedTo = 0;     // protected frames come back cut to this many bytes (0: whole)
        bool NoFcCrc = false;               // the FC CRC and trailer are not appended
        bool WrongFcoeQueue = false;        // FCoE frames go to the queue after the one their exchange id names
        bool EtherTypeFilterIgnored = false;
        bool WrongEtherTypeFilter = false;  // the flags name the filter after the one that took the frame
        UINT32 FilterExtraFlags = 0;        // OR-ed into the receive flags of a frame an EtherType filter took
        bool NoCmTag = false;
        bool WrongPriority = false;         // frames of priority p go to the queue of priority p + 1
        bool NoLineLoopback = false;        // slot 234 empty
        UINT32 ArbiterPriorities = 4;       // N, answered when the arbiter is enabled
        // What the adapter holds and did.
        bool FcoeFiltering = false;
        int FcoeLegacy = -1;  // -1: never set (MAC types below 0x30003 work in the legacy mode)
        struct EtherTypeFilter {
            bool Enabled = false;
            UINT8 Queue = 0;
            UINT16 EtherType = 0;
        };
        std::array<EtherTypeFilter, 8> EtherTypeFilters{};
        bool ArbiterEnabled = false;
        bool LineLoopback = false;
        int LineLoopbackOn = 0;  // times line loopback was switched on
        UINT64 IntegrityValues = 0, FcCrcs = 0, CmTags = 0;  // written on transmit
        UINT64 ProtectedReceived = 0;                        // frames whose integrity value checked
    };
    SecuritySwitches Security;
    // ---- end of security, FCoE and traffic classes

    // ---- Rings, blast templates and the wire (vektestmodule_rings.cpp) ----------------------------------------
    // Each function the module opens keeps its own receive queues (those of the loopback adapter), a transmit
    // ring per queue and its blast templates, by FunctionKey of its location; the record outlives the adapter.
    struct Function {
        VEK_ADAPTER_HANDLE Handle = nullptr;  // while the function is open
        bool OwnMac = false;                  // answer Mac instead of the module's address
        std::array<UINT8, 6> Mac{};
        std::vector<std::deque<LoopbackFrame>> Rx;           // by receive queue
        std::vector<std::vector<std::vector<UINT8>>> Rings;  // by transmit queue: the frames loaded, in order
        std::vector<std::vector<UINT8>> BlastTemplates;      // in the order they were loaded
        UINT64 RingSent = 0, BlastSent = 0;                  // frames the ring and blast calls sent
        // The wire: every frame goes through the wire end of the function's simulated function (sim/blocks/wire.h)
        // when something is at its far end, as the machine file's "wire" key or the switches here put it. With
        // Wired, the far end is a cable to the function Peer (a FunctionKey; lost while that one is not open):
        // frames reach it on the same queue, its buffers marked (receive status bit 0) where the sender ended a
        // frame; with Plug, a loopback plug: every frame comes back to the sender so. A frame arriving with a
        // bad FCS has receive status bit 1.
        bool Wired = false;
        UINT32 Peer = 0;
        bool Plug = false;
    };
    std::map<UINT32, Function> Functions;
    // VekLoadPackets fills a queue's ring from its start with the copies asked (0xFFFFFFFF: as many as the ring
    // holds, TxResourceAllocation) and writes back how many it loaded; VekTransmitPackets sends at most the
    // count asked from the ring's start and writes back how many it sent (0xC5DA2014 for an empty ring).
    int FailRingTransmitFrom = -1;  // ring transmits from this one on (counted from 0) fail with 0xC5DA2019
    int RingTransmits = 0;
    UINT32 RxQueueLimit = 4096;  // frames a receive queue holds; the wire loses what comes beyond
    // ---- end of rings, blast templates and the wire
    // ---- Virtualisation and receive filters (vektestmodule_virt.cpp) ------------------------------------------------
    // The VFs are PCI functions of their own: device id VfDevice at device 0x10, function = VF number, on the
    // PF's segment and bus (the machine file lists them). Such a function is claimed only while its VF is enabled;
    // it opens as an adapter of its own whose address is the PF's with VF number + 1 added to byte 2, with its own
    // receive queues. While VFs are enabled, an internal switch delivers every frame whose destination is the
    // address of an open function (PF or VF) to that function, on the sender's queue, whatever the loopback mode.
    struct VirtSwitches {
        UINT16 VfDevice = 0x2469;
        // The PF's receive-address table (slots 193 and 244 write an entry, 222 answers RarEntries); entry 0
        // holds the PF's address from its open on.
        UINT32 RarEntries = 16;
        std::map<UINT32, std::array<UINT8, 6>> Rar;
        // With AddressFilter, a frame reaching the PF stays only when it is broadcast, its destination is in the
        // table, or the promiscuous mode (slot 243: 1 unicast, 2 multicast, 3 both) lets it in.
        bool AddressFilter = false;
        UINT32 Promiscuous = 0;
        // VMDq (slot 241 answers the geometry, 0 pools: none; slot 219 turns classification on and off): a frame
        // to entry i lands on the first queue of pool i mod Pools (p x QueuesPerPool with contiguous pools, else
        // p), and slot 250 accepts an entry's address on every queue of its pool.
        UINT32 Pools = 0;
        UINT32 QueuesPerPool = 1;
        bool ContiguousPools = true;
        bool Classification = false;
        // Slot 218 switches the loopback's VLAN filter (Loop.VlanFiltering).
        // Faults.
        bool FilterLeaks = false;             // a frame outside the table and the promiscuous mode still arrives
        bool UnicastPromiscuousDeaf = false;  // unicast promiscuous mode lets nothing more in
        bool PoolsMisrouted = false;          // classified frames all land on queue 0
        bool VlanFilterStuckOff = false;      // slot 218 never turns VLAN filtering on
        bool SwitchBroken = false;            // frames from one function to another are lost
        bool SwitchTruncates = false;         // a VF gets a frame from another station cut to half its length
        bool MailboxCorrupts = false;         // a message to the PF arrives with its first byte inverted
        // What the adapter did.
        UINT64 Switched = 0;                   // frames the switch carried from one function to another
        std::vector<UINT32> PromiscuousModes;  // every mode set, in call order
    };
    VirtSwitches Virt;
    // ---- end of virtualisation and receive filters

    // ---- Peer tests (vektestmodule_peer.cpp): with PeerTests.Enabled each function, by FunctionKey, gets its link
    // capabilities (slot 79; slot 76 answers the settings of the last link reset), IEEE counters of what it
    // receives, a 1588 clock on virtual time with the offset and rate the time-sync calls set, transmit and receive
    // stamps and the receive sequence id latched for frames of EtherType 0x88F7 (one of each at a time, until read;
    // on receive only the event messages Sync and Delay_Req latch), two tag words in bytes 14-17 of
    // its receive descriptors, and optionally an in-test far end that sees every frame the function sends (after
    // the wire took it) and may answer with InjectFrame.
    struct PeerPort {
        UINT32 LinkCapabilities = VEK_SPEED_DUPLEX_10_FULL | VEK_SPEED_DUPLEX_100_FULL | VEK_SPEED_DUPLEX_1000_FULL;
        // IEEE counters: good frames, CRC errors (receive status bit 1), missed (lost to a full queue), receive
        // errors (a failing receive) and every frame taken.
        UINT64 GoodPackets = 0, CrcErrors = 0, MissedPackets = 0, RxErrors = 0, TotalPackets = 0;
        // The 1588 clock in nanoseconds: virtual time + OffsetNs + what RatePpb accrued (see PortClock).
        INT64 OffsetNs = 0;
        INT64 RatePpb = 0;
        UINT64 RateSinceNs = 0;
        INT64 RateAccruedNs = 0;
        bool Stamps = true;  // false: nothing is ever latched
        bool TxLatched = false, RxLatched = false;
        UINT64 TxStamp = 0, RxStamp = 0;
        UINT16 RxSequenceId = 0;
        std::array<UINT16, 2> TagWords{};  // descriptor bytes 14-15 and 16-17 (host order)
        // What the time-sync calls did.
        int TimeAdjustments = 0, RateAdjustments = 0, TargetTimeIncrements = 0;
        INT64 LastTimeAdjustment = 0;
        // An in-test far end: sees every frame sent (queue, bytes); OnPoll runs at every receive and pending
        // count of the function, so that a far end can act as time goes by.
        std::function<void(UINT32, const std::vector<UINT8> &)> FarEnd;
        std::function<void()> OnPoll;
    };
    struct PeerSwitches {
        bool Enabled = false;
        bool SequenceIdOperation = true;  // false: slot 270 stays empty
        std::map<UINT32, PeerPort> Ports;
    };
    PeerSwitches PeerTests;
    // ---- end of peer tests
    // ---- Link from the wire end (vektestmodule_wirelink.cpp): per function, whether VekStopAdapter halted it (its
    // end advertises down until VekStartAdapter or VekResetAdapter) and the wire's link as VekHasLinkChanged last saw it.
    struct WireLinkPort {
        bool Halted = false;
        bool Seen = false, Up = false;
        UINT32 SpeedMbps = 0;
    };
    std::map<UINT32, WireLinkPort> WireLinks;
    // ---- end of link from the wire end

    UINT32 FailSlot = 0xFFFFFFFF;  // the slot that answers FailStatus (and does nothing)
    VEK_STATUS FailStatus = 0xC5DA2019u;  // "Hardware Failure"
    std::array<int, VEK_NDI_SLOT_COUNT> Calls{};                   // calls per slot
    std::array<std::vector<UINT64>, VEK_NDI_SLOT_COUNT> LastArgs;  // arguments after the handle, as numbers
};

// The slots of the PHY, link, queue and offload calls that the module fills: each records its call and its
// arguments and fails on demand; those with a behaviour act on the state above.
bool FamilySlot(UINT32 Slot);

// Loopback adapter (vektestmodule_loopback.cpp): the slots and identity that Loop.Enabled gives an adapter as
// it opens.
void AttachLoopback(VEK_ADAPTER_STRUCTURE *Adapter);

// ---- Offloading loopback (vektestmodule_offload.cpp): the receive descriptor of the module's own layout, and the
// hooks the loopback calls for every frame.
inline constexpr UINT32 kOffloadDescriptorIpv4Checked = 0x01;  // word 0
inline constexpr UINT32 kOffloadDescriptorIpv4Error = 0x02;
inline constexpr UINT32 kOffloadDescriptorL4Checked = 0x04;
inline constexpr UINT32 kOffloadDescriptorL4Error = 0x08;
inline constexpr UINT32 kOffloadDescriptorSctpChecked = 0x10;
inline constexpr UINT32 kOffloadDescriptorSctpError = 0x20;
inline constexpr UINT32 kOffloadDescriptorCoalescedShift = 17;  // bits 17-20: segments coalesced
// Word 1 holds the frame's length, word 2 the SCTP CRC as received (in the byte order the CRC field uses).
void AttachOffload(VEK_ADAPTER_STRUCTURE *Adapter);
// Inserts the checksums a frame about to leave should carry.
void OffloadTransmit(VEK_ADAPTER_HANDLE Handle, std::vector<UINT8> &Frame, UINT32 Flags);
// Steers or holds a frame arriving on Queue; true when it took the frame.
bool OffloadDeliver(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, TestModule::LoopbackFrame &Frame);
// Checks a frame being received: its receive flags and the descriptor of the receive.
void OffloadReceive(VEK_ADAPTER_HANDLE Handle, TestModule::LoopbackFrame &Frame);
// ---- end of offloading loopback
// ---- Flow steering (vektestmodule_steering.cpp): the RSS and queue slots (247, 249, 51 to 53) and the
// start and reset that set every queue up again, stored as the offloading loopback attaches; the steering of a frame
// arriving on Queue (true when it took the frame: steered or lost); the RSS type and hash of a frame received.
void AttachSteering(VEK_ADAPTER_STRUCTURE *Adapter);
bool SteeringDeliver(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, TestModule::LoopbackFrame &Frame);
void SteeringReceive(VEK_ADAPTER_HANDLE Handle, TestModule::LoopbackFrame &Frame);
// The queue entry e of the redirection table holds.
UINT32 RedirectionQueue(const TestModule &Module, UINT32 Entry);
// ---- end of flow steering
// ---- Rings, blast templates and the wire (vektestmodule_rings.cpp)
// The key of a function in TestModule::Functions (segment 0).
inline UINT32 FunctionKey(UINT32 Bus, UINT32 Device, UINT32 Function) { return Bus << 8 | Device << 3 | Function; }
// The record of an open adapter's function; OpenFunction makes it as the adapter opens (before the loopback
// slots attach), CloseFunction marks it closed.
TestModule::Function &FunctionOf(VEK_ADAPTER_HANDLE Handle);
void OpenFunction(VEK_ADAPTER_STRUCTURE *Adapter);
void CloseFunction(VEK_ADAPTER_HANDLE Handle);
// The ring, blast and receive-resource slots (50, 190 to 192); VekLoadPackets (189) loads through LoadRing.
void FillRingSlots(VEK_NDI_FUNCTION_TABLE *Table);
void LoadRing(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, const void *Data, UINT32 BufferSize, UINT32 PacketSize,
              UINT32 *Count);
// The sim wire end of the adapter's function: AttachWire (at open) takes its frames into the function's receive
// queues, DetachWire (at release) lets go. SendOnWire sends one piece (without FCS) of transmit call Number:
// false when nothing is at the far end (the loopback rules decide). WireIdle lets virtual time move on to the
// next frame on its way (the receive queue was found empty).
void AttachWire(VEK_ADAPTER_HANDLE Handle);
void DetachWire(VEK_ADAPTER_HANDLE Handle);
bool SendOnWire(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT64 Number, const std::vector<UINT8> &Piece, UINT32 Flags);
bool WireConnected(VEK_ADAPTER_HANDLE Handle);
void WireIdle(VEK_ADAPTER_HANDLE Handle);
// Puts a frame that arrived on the wire on receive queue Queue of the adapter (loopback.cpp), as the loopback's
// switches say for transmit call Number; Status is added to its receive status.
void DeliverFrame(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, UINT64 Number, std::vector<UINT8> Bytes, UINT32 Status);
// The receive queues of the first open function (those of function 0000:00:00.0 when none is open).
std::vector<std::deque<TestModule::LoopbackFrame>> &FirstOpenRx(TestModule &Module);
// Sends one frame of the adapter's ring or templates on Queue as the loopback adapter sends (loopback.cpp).
void CarryFrame(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, const std::vector<UINT8> &Frame, UINT32 Flags);
// ---- end of rings, blast templates and the wire
// ---- Virtualisation and receive filters (vektestmodule_virt.cpp)
// Whether a function the module's own ids do not claim is the function of an enabled VF.
bool IsEnabledVfFunction(const TestModule &Module, const VEK_DEVICE_LOCATION &Location, UINT16 Vendor, UINT16 Device);
// True for an adapter opened on a VF's function; *Vf (when given) its number.
bool IsVfAdapter(VEK_ADAPTER_HANDLE Handle, UINT32 *Vf = nullptr);
// The slots of the receive-address table, promiscuous modes, VMDq and the VLAN filter switch.
void FillVirtSlots(VEK_NDI_FUNCTION_TABLE *Table);
// At open, after the loopback slots: a VF's own address, or the PF's table with its address in entry 0.
void OpenVirt(VEK_ADAPTER_STRUCTURE *Adapter);
// The internal switch: true when it takes the frame, *Target the function that gets it (null: lost).
bool SwitchTarget(VEK_ADAPTER_HANDLE Handle, const std::vector<UINT8> &Frame, VEK_ADAPTER_HANDLE *Target);
// The receive side of the PF: false when its address filter drops the frame; *Queue the queue of its pool.
bool VirtReceive(VEK_ADAPTER_HANDLE Handle, std::vector<UINT8> &Frame, UINT32 *Queue);
// Slot 250: TRUE for the address of a receive-address entry whose pool owns Queue while classification is on.
bool VirtOwnsAddress(VEK_ADAPTER_HANDLE Handle, const UINT8 *Address, UINT32 Queue);
// ---- end of virtualisation and receive filters

// ---- Peer tests (vektestmodule_peer.cpp)
// The slots PeerTests.Enabled gives an adapter as it opens (after the loopback slots, which it wraps).
void AttachPeer(VEK_ADAPTER_STRUCTURE *Adapter);
// The port of an open adapter's function.
TestModule::PeerPort &PortOf(VEK_ADAPTER_HANDLE Handle);
// The port's 1588 clock now (nanoseconds).
UINT64 PortClock(VEK_ADAPTER_HANDLE Handle);
// A frame arriving at the function now on Queue: put on its receive queue, its receive stamp and sequence id
// latched when it is a PTP frame.
void InjectFrame(VEK_ADAPTER_HANDLE Handle, UINT32 Queue, std::vector<UINT8> Frame, UINT32 Status = 0);
// A frame arriving now from the function's sim wire end: its receive stamp and sequence id latched when it is a
// PTP frame (the stamp is the time of arrival, not of the receive call).
void LatchArrival(VEK_ADAPTER_HANDLE Handle, const std::vector<UINT8> &Frame);
// ---- end of peer tests
// ---- Link from the wire end (vektestmodule_wirelink.cpp; the loopback's link slots call these)
// The sim wire end of an open adapter's function with the function's Plug and Wired switches applied, or null.
sim::Wire *WireEnd(VEK_ADAPTER_HANDLE Handle);
// Every open adapter advertises its state on its end (OwnLinkUp: the module's own link clock); when the adapter's
// far end is another station, the link state's LinkEstablished and LinkSpeedDuplex become the wire's link.
void FollowWireLink(VEK_ADAPTER_HANDLE Handle, VEK_LINK_STATE *State);
// Whether the wire's link of the adapter changed since the last call (false on the first).
bool WireLinkChanged(VEK_ADAPTER_HANDLE Handle, bool OwnLinkUp);
// VekStopAdapter (Halted), VekStartAdapter and VekResetAdapter: the end advertises down while halted.
void HaltWireLink(VEK_ADAPTER_HANDLE Handle, bool Halted, bool OwnLinkUp);
// As the adapter opens (after its loopback slots): not halted, and its wire's link as it stands now.
void OpenWireLink(VEK_ADAPTER_HANDLE Handle, bool OwnLinkUp);
// ---- end of link from the wire end

// Installs the module (and the given state) in place of module 9; Uninstall removes it.
void Install(TestModule *Module);
void Uninstall();
// The operations table as the module fills it.
void FillSlots(VEK_NDI_FUNCTION_TABLE *Table);
// Virtual functions, admin queue and OTP (vektestmodule_vf.cpp): the slots of the public calls, what the
// module's open adds (private slots, OTP description) and what its release gives back (its VF records).
void FillVirtualFunctionSlots(VEK_NDI_FUNCTION_TABLE *Table);
void OpenVirtualFunctions(VEK_ADAPTER_HANDLE Handle);
void ReleaseVirtualFunctions(VEK_ADAPTER_HANDLE Handle);
// Flash images: the slots and EEPROM type of a module with FlashImages set, stored at open.
void OpenFlashImages(TestModule &Module, VEK_ADAPTER_STRUCTURE *Adapter);
// The module state of an adapter of the module.
TestModule &ModuleOf(VEK_ADAPTER_HANDLE Handle);
// The NVM checksum rule of the module: words 0 to 0x3F sum to 0xBABA.
inline constexpr UINT32 kChecksumWord = 0x3F;
inline constexpr UINT16 kChecksumTarget = 0xBABA;

}  // namespace vektest
