// Cable diagnostics of the gigabit family: the reflection engine of the Tirvo PHYs (pulses fired by the PHY, raw
// captures received by the MAC, post-processed against reference tables), the cable checks of the PHYs that
// measure for themselves, their grades (test slot 44) and the TDR tests (test slot 82).
#pragma once

#include "brel_d_tdr_tables.h"
#include "toskcable.h"

// ---- The Tirvo engine ------------------------------------------------------------------------------------------

// One good shot of one pair.
typedef struct _TOSK_TIRVO_SHOT_RESULT {
    INT32 Distance;         // metres, truncated
    UINT32 Status;          // 0 none, 1 good, 2 impedance mismatch, 3 open, 4 short
    UINT32 SampleIndex;     // the sample the decision was taken at
    INT32 Amplitude;        // the deciding amplitude less the DC level
    INT32 ThresholdToPass;
    INT32 MaxSampleValue;   // the peak less the DC level
    INT32 MinSampleValue;   // the trough less the DC level
} TOSK_TIRVO_SHOT_RESULT;
static_assert(sizeof(TOSK_TIRVO_SHOT_RESULT) == 28);

// One pair, averaged over its eight good shots.
typedef struct _TOSK_TIRVO_CHANNEL_RESULT {
    UINT32 Distance;
    UINT32 Status;  // the shot codes
} TOSK_TIRVO_CHANNEL_RESULT;
static_assert(sizeof(TOSK_TIRVO_CHANNEL_RESULT) == 8);

inline constexpr UINT32 TOSK_TIRVO_NONE = 0, TOSK_TIRVO_GOOD = 1, TOSK_TIRVO_MISMATCH = 2, TOSK_TIRVO_OPEN = 3,
                        TOSK_TIRVO_SHORT = 4;
inline constexpr UINT32 TOSK_TIRVO_SHOTS = 8;          // good shots per pair
inline constexpr UINT32 TOSK_TIRVO_MAX_SHOTS = 50;     // shots per pair before it fails
inline constexpr UINT32 TOSK_TIRVO_CAPTURE_SIZE = 0x40000;
inline constexpr UINT32 TOSK_TIRVO_FRAME_SIZE = 2048;  // one receive
inline constexpr UINT32 TOSK_TIRVO_SAMPLE_OFFSET = 19;  // from the marker to sample 0
inline constexpr UINT8 TOSK_TIRVO_MARKER = 0x7F;

inline constexpr const auto &TOSK_TIRVO_TDR_LENGTH_TABLE = brel_tdr::kLength;
inline constexpr const auto &TOSK_TIRVO_TDR_SHORT_TABLE = brel_tdr::kShort;
inline constexpr const auto &TOSK_TIRVO_TDR_OPEN_TABLE = brel_tdr::kOpen;
inline constexpr const auto &TOSK_TIRVO_TDR_NEGMISMATCH_TABLE = brel_tdr::kNegMismatch;
inline constexpr const auto &TOSK_TIRVO_TDR_MISMATCH_POS_TABLE = brel_tdr::kMismatchPos;

// The thresholds, in order: NearEndThreshold, three the engine keeps but does not read, ShortPercent, OpenPercent.
inline constexpr INT32 TOSK_TIRVO_DEFAULT_THRESHOLDS[6] = {200, 400, 60, 100, 75, 75};
extern INT32 Global_QuindoTdrThresholds[6];
extern BOOLEAN Global_UseQuindoThresholdSetupScreen;  // set once a caller set the thresholds
extern BOOLEAN Global_GcdLog;                          // append every good shot's capture to "GcdRxPac.hex"
// The last measurement's shots, entry 8 x pair + shot.
extern UINT32 Global_ChannelStatus[32];
extern UINT32 Global_ChannelDistance[32];
extern UINT32 Global_ChannelSampleIndex[32];
extern UINT32 Global_ChannelMaxSampleValue[32];
extern UINT32 Global_ChannelMinSampleValue[32];
extern UINT32 Global_ChannelThresholdToPass[32];

// Slot 44 of the Tirvo PHYs (shared-code PHY types 4 and 6).
VEK_STATUS _ToskBrelTirvoGetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality);
// The grade of four measured pairs: the record and Quality from the worst pair; LastStatus is the status of the
// last run of pair 3, which the result keeps unless the grade fails or is a mismatch grade.
VEK_STATUS _ToskBrelTirvoGradeChannels(const TOSK_TIRVO_CHANNEL_RESULT Channels[4], VEK_STATUS LastStatus,
                                       TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality);
// The worst pair's status and distance: open and short above mismatch above no decision above good.
void _ToskBrelTirvoCombineChannels(const TOSK_TIRVO_CHANNEL_RESULT Channels[4], UINT32 *Status, UINT32 *Distance);
VEK_STATUS _ToskBrelTirvoTdr(TOSK_ADAPTER_NODE *Node, TOSK_TIRVO_CHANNEL_RESULT Channels[4], UINT32 Pair);
VEK_STATUS _ToskBrelTirvoTdrConfigPhy(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskBrelPollForLink(TOSK_ADAPTER_NODE *Node, BOOLEAN WaitForUp);
VEK_STATUS _ToskBrelTirvoTdrPulseAndExtractData(TOSK_ADAPTER_NODE *Node, UINT32 Pair, UINT32 *Length, UINT8 *Capture);
VEK_STATUS _ToskBrelReceiveCableData(TOSK_ADAPTER_NODE *Node, UINT32 *Length, UINT8 *Buffer, UINT32 *FirstLimit,
                                     BOOLEAN SkipFirst);
VEK_STATUS _ToskBrelTirvoTdrPostProcessing(TOSK_TIRVO_SHOT_RESULT *Shot, UINT32 Length, INT8 *Capture);
void _ToskBrelTirvoTdrGetAverageResults(TOSK_TIRVO_SHOT_RESULT Shots[8], TOSK_TIRVO_CHANNEL_RESULT *Channel);
VEK_STATUS _ToskM105xWhatIsTheImpedenceMismatchQuality(UINT32 MismatchedPairs, UINT32 *Quality);
void _Toskm10xTirvoTdrSetIndividualThresholds(const INT32 *Thresholds);
void _Toskm10xTirvoTdrGetIndividualThresholds(INT32 Thresholds[6]);
void _ToskBrelTirvoTdrStoreAllIndividualChannelResults(UINT32 Pair, const TOSK_TIRVO_SHOT_RESULT Shots[8]);
void _ToskBrelTirvoTdrGetAllIndividualChannelResults(UINT32 *Count, UINT32 Status[32], UINT32 Distance[32],
                                                     UINT32 SampleIndex[32], UINT32 MaxSample[32],
                                                     UINT32 MinSample[32], UINT32 Threshold[32]);
void _ToskQuindoCableDiagnosticsLogFileEnable();
void _ToskQuindoCableDiagnosticsLogFileDisable();
BOOLEAN _ToskQuindoCableDiagnosticsLogFileStatus();
// Appends the 28 PHY registers of the measurement to "RegDump.txt"; 0 when the file cannot be opened.
VEK_STATUS _ToskBrelTirvoPrintOutRegisters(VEK_ADAPTER_HANDLE *Handle);

// ---- The PHYs that measure for themselves ----------------------------------------------------------------------

// Result words: bits 14:13 the pair code (0 good, 1 short, 2 open, 3 test error), bits 7:0 a length count.
inline constexpr UINT32 TOSK_TDR_WORD_TEST_ERROR = 0x6000;
BOOLEAN _ToskM101PerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 Words[4]);
BOOLEAN _ToskM141PerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 Words[4]);
BOOLEAN _ToskI88EC022PerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 Words[4], BOOLEAN *Good);
BOOLEAN _ToskTelvPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 Words[4], BOOLEAN *Good);
BOOLEAN _ToskQjAthPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 PairCode[4], UINT32 PairLength[4], BOOLEAN *Good);
BOOLEAN _ToskQjLsiPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 PairCode[4], UINT32 PairLength[4], BOOLEAN *Good);
BOOLEAN _ToskJqbLsiPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 PairCode[4], UINT32 PairLength[4], BOOLEAN *Good);
// Slot 44.
VEK_STATUS _ToskBrelM88GetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality);
VEK_STATUS _ToskBrel88EC022GetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality);
VEK_STATUS _ToskTelvGetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality);
VEK_STATUS _ToskQjAthGetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality);
VEK_STATUS _ToskQjLsiGetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality);
// The grade of four result words with the length offset K (metres).
VEK_STATUS _ToskBrelGradeTdrWords(const UINT32 Words[4], double Offset, TOSK_CABLE_TEST_RESULT *Result,
                                  UINT32 *Quality);
// Slot 82. Text, when given, holds TOSK_TDR_REPORT_SIZE characters.
VEK_STATUS _ToskBrelTdrTest(TOSK_ADAPTER_NODE *Node, CHAR *Text, UINT32 *Abort);
VEK_STATUS _ToskM101TdrTest(TOSK_ADAPTER_NODE *Node, CHAR *Text, UINT32 *Abort);
