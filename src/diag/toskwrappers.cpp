// The wrappers of the public test interface: the one wrapper rule, the rows of toskwrappers.def with the
// functions made from them, the forwarders with rules of their own and the thin entry points.
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "ieee.h"
#include "toskpacket.h"
#include "tosktests.h"
#include "tosktxrx.h"
#include "vekdebug.h"

// Puts the checks, resets, trace lines and stop-flag handling shared by the public test functions
// around calls into an adapter node's function table. The wrapper list is expanded twice: here
// into rows of data, and further down into function bodies that look up their row by id and pass
// their arguments to WrapperCall. WrapperCall::Run checks the arguments and prepares the stop
// flag, then Call finds the slot, resets the adapter if the row asks for it and runs the slot.
// Functions whose rules do not fit a row are written out by hand after that, and the last ones
// check pointers and pass the call on.
const TOSK_WRAPPER_ROW Global_ToskWrapperRows[TOSK_WRAPPER_COUNT] = {
#define TOSK_WRAPPER(name, member, params, args, nullargs, stoparg, flags, reset, resetfail, resetline, before,         \
                     beforemask, begin, beginmask, end)                                                               \
    {#name,                                                                                                           \
     static_cast<UINT32>(offsetof(TOSK_FUNCTION_TABLE, member) / sizeof(void *)) + TOSK_FIRST_SLOT,                   \
     nullargs,                                                                                                        \
     stoparg,                                                                                                         \
     flags,                                                                                                           \
     reset,                                                                                                           \
     resetfail,                                                                                                       \
     resetline,                                                                                                       \
     before,                                                                                                          \
     beforemask,                                                                                                      \
     begin,                                                                                                           \
     beginmask,                                                                                                       \
     end},
#include "toskwrappers.def"
#undef TOSK_WRAPPER
};

namespace {

constexpr UINT32 kProgressMask = 0x100000;
// Contains the progress bit 0x100000 plus 0x800000, so a failure line also matches a filter on
// progress lines.
constexpr UINT32 kFailureMask = 0x900000;

// Lets one fold expression test arguments of mixed types: a value that is not a pointer can never
// be null, so marking its position in NullArgs has no effect.
template <typename T>
bool IsNullArgument(T Value) {
    if constexpr (std::is_pointer_v<T>) {
        return Value == nullptr;
    } else {
        return false;
    }
}

// The type test is made at compile time, because the fold in Run instantiates this for each
// argument, including those that could not convert to UINT32 *.
template <typename T>
UINT32 *AsStopFlag(T Value) {
    if constexpr (std::is_same_v<T, UINT32 *>) {
        return Value;
    } else {
        return nullptr;
    }
}

// The argument as the slot gets it: the stop flag in use replaces the caller's at the row's stop position.
template <typename T>
T Passed(T Value, UINT32 Bit, UINT32 StopArg, UINT32 *Stop) {
    if constexpr (std::is_same_v<T, UINT32 *>) {
        // Another UINT32 * argument, such as an output counter, keeps the caller's pointer because
        // its bit is not in StopArg.
        return (StopArg & Bit) != 0 ? Stop : Value;
    } else {
        return Value;
    }
}

// One wrapper call: the row's checks, reset, running mark and lines around the slot of Member.
template <typename Slot>
class WrapperCall {
  public:
    // The row is kept by reference, so it must outlive the call object; the global rows and
    // kTdrRow have static storage.
    WrapperCall(const TOSK_WRAPPER_ROW &Row, TOSK_ADAPTER_NODE *Node, Slot TOSK_FUNCTION_TABLE::*Member)
        : row_(Row), node_(Node), member_(Member) {}

    // The index sequence gives each argument its position, counted from 0 after Node, and that
    // position is its bit in NullArgs and StopArg.
    template <typename... Args>
    VEK_STATUS operator()(Args... Arguments) const {
        return Run(std::index_sequence_for<Args...>{}, Arguments...);
    }

  private:
    template <size_t... I, typename... Args>
    VEK_STATUS Run(std::index_sequence<I...>, Args... Arguments) const {
        // Printed ahead of the checks, so the line appears even for a call that is then refused.
        if (row_.Before != nullptr) VekMaskedDebugPrint(row_.BeforeMask, "%s", row_.Before);
        if (node_ == nullptr) return VEK_INVALID_PARAMETER;
        // The fold goes from left to right and stops testing after the first hit. With NullArgs
        // 0x5, arguments 0 and 2 must not be null, while a null argument 1 is let through.
        bool refused = false;
        ((refused = refused || ((row_.NullArgs & (1u << I)) != 0 && IsNullArgument(Arguments))), ...);
        if (refused) return VEK_INVALID_PARAMETER;
        // Stays null when the row has no stop position or the caller passed null there.
        UINT32 *stop = nullptr;
        ((stop = (row_.StopArg & (1u << I)) != 0 ? AsStopFlag(Arguments) : stop), ...);
        // Has to come before the flag is cleared below, or a stop requested ahead of the call
        // would be lost. Only the value 1 counts as a request.
        if ((row_.Flags & TOSK_W_STOPPED) != 0 && stop != nullptr && *stop == 1) return VEK_INVALID_PARAMETER;
        UINT32 local_stop = 0;
        // Gives the slot a valid flag when the caller has none. The local lives in this frame, so
        // its address is good only until the slot returns.
        if ((row_.Flags & TOSK_W_LOCAL_STOP) != 0 && stop == nullptr) stop = &local_stop;
        if (stop != nullptr) *stop = 0;

        if (row_.Begin != nullptr) VekMaskedDebugPrint(row_.BeginMask, "%s", row_.Begin);
        const VEK_STATUS status = Call(Passed(Arguments, 1u << I, row_.StopArg, stop)...);
        // End is used as the format itself, unlike Before and Begin, so its text must take the
        // status first and a string second.
        if (row_.End != nullptr) {
            const CHAR *text = VekGetStatusCodeDescription(status);
            VekMaskedDebugPrint(kProgressMask, row_.End, status, text != nullptr ? text : "");
        }
        return status;
    }

    template <typename... Args>
    VEK_STATUS Call(Args... Arguments) const {
        const Slot slot = node_->FunctionTable.*member_;
        // Tested before the reset, so an adapter without this function is neither reset nor marked
        // as running.
        if (slot == nullptr) return _ToskMakeCode(VEK_NOT_IMPLEMENTED);
        if (row_.Reset != TOSK_RESET_NONE) {
            if (row_.ResetLine != nullptr) VekMaskedDebugPrint(kProgressMask, "%s", row_.ResetLine);
            const VEK_STATUS reset = VekResetAdapter(node_->AdapterHandle);
            // Only the NOT_READY kind of reset can end the call here, with the row's own failure
            // code; for other kinds the reset result is dropped and the slot runs anyway.
            if (row_.Reset == TOSK_RESET_NOT_READY && reset != VEK_SUCCESS) return _ToskMakeCode(row_.ResetFailure);
        }
        // The mark covers just the slot call and is taken back whatever status the slot returns.
        if ((row_.Flags & TOSK_W_RUNNING) != 0) node_->CurrentTestStatus = 1;
        const VEK_STATUS status = slot(node_, Arguments...);
        if ((row_.Flags & TOSK_W_RUNNING) != 0) node_->CurrentTestStatus = 0;
        return status;
    }

    const TOSK_WRAPPER_ROW &row_;
    TOSK_ADAPTER_NODE *node_;
    Slot TOSK_FUNCTION_TABLE::*member_;
};

// Deduces the slot type from the member pointer. Id is used directly as an index, so the ids must
// follow the order of the rows.
template <typename Slot>
WrapperCall<Slot> Wrapper(TOSK_WRAPPER_ID Id, TOSK_ADAPTER_NODE *Node, Slot TOSK_FUNCTION_TABLE::*Member) {
    return WrapperCall<Slot>(Global_ToskWrapperRows[Id], Node, Member);
}

// The time-domain reflectometry test: running around slot 82 after a reset whose result is ignored.
constexpr TOSK_WRAPPER_ROW kTdrRow = {"ToskTestTdr", 82,      0,       TOSK_ARG(2), TOSK_W_RUNNING, TOSK_RESET_IGNORED, 0,
                                      nullptr,       nullptr, 0,       nullptr,     0,              nullptr};

// One place for the code that the hand-written functions return when nothing can serve the call.
VEK_STATUS NotImplemented() { return _ToskMakeCode(VEK_NOT_IMPLEMENTED); }

}  // namespace

// The second expansion of the list turns each row into a function definition. args is a
// parenthesised list that becomes the call on the WrapperCall object, and each params list must
// name its node parameter Node.
#define TOSK_WRAPPER(name, member, params, args, ...) \
    VEK_STATUS name params { return Wrapper(TOSK_WRAPPER_##name, Node, &TOSK_FUNCTION_TABLE::member) args; }
#include "toskwrappers.def"
#undef TOSK_WRAPPER

// ---- Forwarders with rules of their own ------------------------------------------------------------------------

BOOLEAN ToskIsDesSupported(TOSK_ADAPTER_NODE *Node) {
    // The result is a BOOLEAN with no room for an error, so a null node and an empty slot both
    // read as not supported.
    if (Node == nullptr || Node->FunctionTable.ToskFuncIsDesSupported == nullptr) return FALSE;
    return Node->FunctionTable.ToskFuncIsDesSupported(Node);
}

VEK_STATUS ToskGetGvrStatus(TOSK_ADAPTER_NODE *Node, UINT32 *A, UINT32 *B, UINT32 *C) {
    if (Node == nullptr || A == nullptr || B == nullptr || C == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_GET_GVR_STATUS slot = Node->FunctionTable.ToskFuncGetGvrStatus;
    const VEK_STATUS status = slot != nullptr ? slot(Node, A, B, C) : VEK_NOT_IMPLEMENTED;
    // An empty slot and a slot that answers VEK_NOT_IMPLEMENTED meet here: the outputs then get
    // the fixed values 0, 1 and 0, so they are defined although the call reports no support.
    if (status != VEK_NOT_IMPLEMENTED) return status;
    *A = 0;
    *B = 1;
    *C = 0;
    return NotImplemented();
}

VEK_STATUS ToskTestHwAlarm(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_STATUS fan = ToskTestFanFailure(Node);
    // A missing fan test does not end the check, but a real fan failure does, and the overheating
    // test is then not run.
    if (fan != VEK_SUCCESS && fan != VEK_NOT_IMPLEMENTED) return fan;
    const VEK_STATUS heat = ToskTestOverheatingAlarms(Node);
    // A missing overheating test counts as passed, so an adapter that has neither test reports
    // success.
    return heat == VEK_NOT_IMPLEMENTED ? VEK_SUCCESS : heat;
}

VEK_STATUS ToskGetCableDiagnostics(TOSK_ADAPTER_NODE *) { return NotImplemented(); }

VEK_STATUS ToskPreconfiguredExtendedLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    // The node's default mode picks the test: PHY and transceiver modes run the PHY loopback, and
    // other modes fall through to the MAC loopback if the node supports it.
    if (Node->DefaultLoopbackMode == VEK_LOOPBACK_MODE_PHY || Node->DefaultLoopbackMode == VEK_LOOPBACK_MODE_TRANSCEIVER) {
        return ToskPreconfiguredExtendedPhyLoopbackTest(Node, StopFlag);
    }
    // Needed only as an output for the query; its value is not used afterwards.
    UINT32 index = 0;
    if (ToskIsTestSupported(Node, 5, &index) == TRUE) return ToskPreconfiguredExtendedMacLoopbackTest(Node, StopFlag);
    return NotImplemented();
}

VEK_STATUS ToskPerformResetLoop(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag, UINT32 *Count) {
    if (Node == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    // Count is optional. The stop flag is cleared next, so a 1 stored before the call does not
    // prevent the loop.
    if (Count != nullptr) *Count = 0;
    *StopFlag = 0;
    // Resets at least once and looks at the flag after each round. If the flag becomes 1 during
    // the third reset, Count ends at 3; a reset that fails is counted too, and values other than 1
    // do not stop the loop.
    do {
        VekResetAdapter(Node->AdapterHandle);
        if (Count != nullptr) ++*Count;
    } while (*StopFlag != 1);
    return VEK_SUCCESS;
}

VEK_STATUS ToskTestTdr(TOSK_ADAPTER_NODE *Node, CHAR *Report, UINT32 *StopFlag) {
    // Uses the same call object as the generated functions, but with a row of its own, because the
    // extra line for an unsupported adapter does not fit the table.
    const VEK_STATUS status =
        WrapperCall<TOSK_TEST_TDR>(kTdrRow, Node, &TOSK_FUNCTION_TABLE::ToskFuncTestTdr)(Report, StopFlag);
    if (status != VEK_NOT_IMPLEMENTED) return status;
    VekMaskedDebugPrint(kFailureMask, "TDR not supported by this adapter\n");
    return status;
}

// ---- Thin entry points ------------------------------------------------------------------------------------------

VEK_STATUS ToskSetIeeeHssLanes(TOSK_ADAPTER_NODE *Node, UINT32 Lanes) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    return IeeeHssSetLanes(&Node->AdapterHandle, Lanes);
}

VEK_STATUS ToskGetIeeeHssLanes(TOSK_ADAPTER_NODE *Node, UINT8 Lanes[4]) {
    if (Node == nullptr || Lanes == nullptr) return VEK_INVALID_PARAMETER;
    return IeeeHssGetLanes(&Node->AdapterHandle, Lanes);
}

VEK_STATUS ToskPerformIeeeHssTest(TOSK_ADAPTER_NODE *Node, UINT32 Mode, UINT32 A, UINT32 B, UINT32 *StopFlag) {
    if (Node == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    return IeeeHssRunTest(Node, Mode, A, B, StopFlag);
}

VEK_STATUS ToskPerformIeeeTest(TOSK_ADAPTER_NODE *Node, UINT32 Mode, UINT32 *StopFlag, UINT32, UINT32, UINT32) {
    if (Node == nullptr || StopFlag == nullptr) return VEK_INVALID_PARAMETER;
    return IeeeRunTest(Node, Mode, StopFlag);
}

UINT32 ToskTestTimeToLink(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag) {
    // The return type is UINT32 and not a status, so a null node is answered with 0 instead of an
    // error code.
    if (Node == nullptr) return 0;
    return _ToskGenericTestTimeToLink(Node, LinkSettings, StopFlag);
}

namespace {

// Gives 0 to 15, or -1 for other characters. The terminating zero of a string is among those,
// which is how the caller notices a text that is too short.
int HexDigit(CHAR C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

}  // namespace

UINT16 ToskBuildSimplePacket(TOSK_ADAPTER_NODE *Node, const CHAR *Destination, UINT32 PacketType, UINT32 Pattern,
                             UINT32 Size, const UINT8 *Data, UINT16 DataLength, UINT8 *Packet) {
    if (Node == nullptr || Packet == nullptr) return 0;
    // Without a destination the frame goes to the Ethernet broadcast address.
    const CHAR *text = Destination != nullptr ? Destination : "FFFFFFFFFFFF";
    UINT8 address[6] = {0, 0, 0, 0, 0, 0};
    // Twelve hex digits; the text ends early or holds another character: the address is refused.
    for (UINT32 i = 0; i < 12; ++i) {
        // Separators such as a colon are refused as well. Reading stops at the first bad
        // character, so a short text is not read past its end; characters after the twelfth are
        // ignored.
        const int digit = HexDigit(text[i]);
        if (digit < 0) return 0;
        // Two digits make one byte, high half first: for "1B" the byte is 0x01 after the first
        // digit and 0x1B after the second.
        address[i / 2] = static_cast<UINT8>(address[i / 2] << 4 | digit);
    }
    return _ToskBuildSimplePacket(Node, address, PacketType, Pattern, Size, Data, DataLength, Packet);
}
