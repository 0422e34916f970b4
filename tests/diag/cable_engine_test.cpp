// The gigabit reflection engine's arithmetic on captures and shot records the tests build: one shot's
// post-processing (marker, DC level, peak and trough, the distance weighting, the short, near-end and open
// decisions, the thresholds), the averaging of a pair's eight shots, the combination of four pairs into the cable
// record and grade, and the grade of the result words of the PHYs that measure for themselves.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brel_d_cable.h"
#include "tosk.h"
#include "toskcable.h"
#include "vekcodes.h"

namespace diag_cable_engine_test {

// The one status these tests expect for a shot that cannot be decided, a pair without a decision,
// a PHY's test error and a mismatch count out of range.
constexpr VEK_STATUS kFailure = 0xC5DB6010;
// Expected distances are read from the engine's own length table at the sample index, so they
// follow the table if its entries change.
const auto &L = TOSK_TIRVO_TDR_LENGTH_TABLE;

// A capture: `Lead` bytes before the marker, the marker, the DC bytes (marker + 5 .. + 14) at `Dc`, the 251
// samples at `Base` except those given, and `Tail` bytes after them.
struct CaptureShape {
    // The marker's index in the capture: with 40, bytes 0 to 39 come before it. The marker tests
    // below cut the capture at 40 + n and so rely on this default.
    UINT32 lead = 40;
    INT8 dc = 0;
    INT8 base = 0;
    std::vector<std::pair<UINT32, INT8>> samples{};
    UINT32 tail = 16;
};
// Later writes win: the base level fills the whole sample range first and the listed samples then
// replace single entries. A sample index is not checked here, so it must stay below 251; 250 is
// the last sample.
std::vector<INT8> Build(const CaptureShape &Shape) {
    std::vector<INT8> capture(Shape.lead + TOSK_TIRVO_SAMPLE_OFFSET + brel_tdr::kSamples + Shape.tail, 0);
    // The filler runs from 0 to 99 and starts again, so even a long lead stays under the marker's
    // value and the search cannot stop early.
    for (UINT32 i = 0; i < Shape.lead; ++i) capture[i] = static_cast<INT8>(i % 100);  // no 0x7F before the marker
    const UINT32 m = Shape.lead;
    capture[m] = static_cast<INT8>(TOSK_TIRVO_MARKER);
    for (UINT32 i = 5; i <= 14; ++i) capture[m + i] = Shape.dc;
    for (UINT32 i = 0; i < brel_tdr::kSamples; ++i) capture[m + TOSK_TIRVO_SAMPLE_OFFSET + i] = Shape.base;
    for (const auto &[index, value] : Shape.samples) capture[m + TOSK_TIRVO_SAMPLE_OFFSET + index] = value;
    return capture;
}

// The thresholds and the flag that says a caller set them are globals of the engine, shared by
// every test in the process.
class TirvoShot : public ::testing::Test {
  protected:
    // Clears the flag and copies the defaults back. Without this, a shot case run after the
    // threshold test would be decided by that test's leftover settings.
    void TearDown() override {
        Global_UseQuindoThresholdSetupScreen = FALSE;
        std::memcpy(Global_QuindoTdrThresholds, TOSK_TIRVO_DEFAULT_THRESHOLDS, sizeof Global_QuindoTdrThresholds);
    }
    // The capture is taken by value, so a test can run the same one again or shorten it between
    // runs. The shot is cleared first, so no field carries over from an earlier run.
    static VEK_STATUS Run(std::vector<INT8> Capture, TOSK_TIRVO_SHOT_RESULT *Shot) {
        *Shot = TOSK_TIRVO_SHOT_RESULT{};
        return _ToskBrelTirvoTdrPostProcessing(Shot, static_cast<UINT32>(Capture.size()), Capture.data());
    }
};

// When `status` is a failure the three fields after it are not compared; the failing rows just
// hold zeros there.
struct ShotCase {
    const char *name;
    CaptureShape shape;
    VEK_STATUS status;
    UINT32 shotStatus;
    INT32 distance;
    UINT32 sampleIndex;
};

TEST_F(TirvoShot, EachCaptureDecidesAsTheTablesSay) {
    // The distance weighting by hand: samples 99, 100 and 101 at heights 40, 80 and 41 over a DC
    // level of 0 weigh their table lengths, and the sum is divided by 40 + 80 + 41 = 161. The sum
    // is kept in float and the result cut to an integer, so a change of precision here could move
    // the expected value by one.
    const float w = static_cast<float>(40) * static_cast<float>(L[99]) + static_cast<float>(80) * static_cast<float>(L[100]) +
                    static_cast<float>(41) * static_cast<float>(L[101]);
    const INT32 weighted = static_cast<INT32>(static_cast<double>(w) / 161.0);
    // Fields left out of a shape keep their defaults, so `{}` is a flat line at 0. A lone peak has
    // neighbours of weight 0 and gives its own table length; two equal samples give the mean of
    // both lengths while the index stays on the first.
    const std::vector<ShotCase> cases = {
        {"flat cable", {}, 0, TOSK_TIRVO_GOOD, 0, 0},
        {"open at sample 100", {.samples = {{100, 80}}}, 0, TOSK_TIRVO_OPEN, static_cast<INT32>(L[100]), 100},
        {"open weighed over three samples", {.samples = {{99, 40}, {100, 80}, {101, 41}}}, 0, TOSK_TIRVO_OPEN,
         weighted, 100},
        {"three equal peak samples move the peak on", {.samples = {{100, 80}, {101, 80}, {102, 80}}}, 0,
         TOSK_TIRVO_OPEN, static_cast<INT32>(L[101]), 101},
        {"two equal peak samples take the mean", {.samples = {{100, 80}, {101, 80}}}, 0, TOSK_TIRVO_OPEN,
         static_cast<INT32>(0.5 * L[100] + 0.5 * L[101]), 100},
        {"peak on the last sample", {.samples = {{250, 80}}}, 0, TOSK_TIRVO_OPEN, static_cast<INT32>(L[250]), 250},
        {"short at sample 60", {.samples = {{60, -120}}}, 0, TOSK_TIRVO_SHORT, static_cast<INT32>(L[60]), 60},
        // s[T] - DC = -106 passes the threshold (-110), but a trough at -126 is a short whatever the threshold.
        {"trough at -126", {.dc = -20, .base = -20, .samples = {{30, -126}, {31, -24}}}, 0, TOSK_TIRVO_SHORT,
         static_cast<INT32>(L[30]), 30},
        {"near end open", {.samples = {{0, 70}, {1, 70}, {2, 90}, {3, 50}, {4, 20}}}, 0, TOSK_TIRVO_OPEN,
         static_cast<INT32>(L[2]), 2},
        {"near end short", {.samples = {{0, -50}, {1, -50}, {2, -50}, {3, -50}, {4, -50}}}, 0, TOSK_TIRVO_SHORT,
         static_cast<INT32>(L[0]), 0},
        // s[4] = 1, s[5] = 0, s[6] = -1 weigh to a sum of 0: the plain table distance, not a division by zero.
        {"weights summing to zero", {.dc = -70, .base = -70, .samples = {{4, 1}, {5, 0}, {6, -1}}}, 0,
         TOSK_TIRVO_OPEN, static_cast<INT32>(L[5]), 5},
        {"DC level above 100", {.dc = 101}, kFailure, 0, 0, 0},
        {"DC level below -100", {.dc = -101}, kFailure, 0, 0, 0},
    };
    for (const ShotCase &c : cases) {
        TOSK_TIRVO_SHOT_RESULT shot;
        EXPECT_EQ(Run(Build(c.shape), &shot), c.status) << c.name;
        // A failed shot has no decision to compare.
        if (c.status != 0) continue;
        EXPECT_EQ(shot.Status, c.shotStatus) << c.name;
        EXPECT_EQ(shot.Distance, c.distance) << c.name;
        EXPECT_EQ(shot.SampleIndex, c.sampleIndex) << c.name;
    }
}

TEST_F(TirvoShot, AMarkerTooNearTheEndOrNoneFailsTheShot) {
    TOSK_TIRVO_SHOT_RESULT shot;
    std::vector<INT8> capture = Build({});
    // 270 bytes from the marker to the end are enough; 269 are not.
    capture.resize(40 + 270);
    // The marker sits at index 40, so 310 bytes leave exactly 270 from the marker on, counting the
    // marker itself.
    EXPECT_EQ(Run(capture, &shot), 0);
    capture.resize(40 + 269);
    EXPECT_EQ(Run(capture, &shot), kFailure);
    // The marker as the first byte is found there; without any marker the shot fails.
    std::vector<INT8> first = Build({.lead = 0});
    EXPECT_EQ(Run(first, &shot), 0);
    // 600 bytes are more than enough in length, so it is the missing marker alone that fails this
    // shot.
    std::vector<INT8> none(600, 1);
    EXPECT_EQ(Run(none, &shot), kFailure);
    EXPECT_EQ(Run({}, &shot), kFailure);
}

// The same capture is judged three times, and only the open threshold in slot 5 changes its
// answer: good at 75 %, open at 10 %, good again at 75 %. The direct write has to come first,
// because once the setter has raised the flag the table is no longer reloaded.
TEST_F(TirvoShot, ThresholdsChangedInMemoryAreReloadedUnlessACallerSetThem) {
    // A peak of 40 is below 75 % of the open table (69) but above 10 % of it.
    const std::vector<INT8> capture = Build({.samples = {{120, 40}}});
    TOSK_TIRVO_SHOT_RESULT shot;
    // Written past the setter, so the flag stays down: the run puts 75 back before it decides and
    // the 10 has no effect.
    Global_QuindoTdrThresholds[5] = 10;
    ASSERT_EQ(Run(capture, &shot), 0);
    EXPECT_EQ(shot.Status, TOSK_TIRVO_GOOD);
    EXPECT_EQ(Global_QuindoTdrThresholds[5], 75);
    // Slot 5 holds the same 10 as the direct write above, but now it arrives through the setter
    // and survives the run. The peak of 40 then clears a threshold of about 9.
    const INT32 mine[6] = {200, 400, 60, 100, 75, 10};
    _Toskm10xTirvoTdrSetIndividualThresholds(mine);
    ASSERT_EQ(Run(capture, &shot), 0);
    EXPECT_EQ(shot.Status, TOSK_TIRVO_OPEN);
    EXPECT_EQ(shot.SampleIndex, 120u);
    EXPECT_EQ(shot.ThresholdToPass, static_cast<INT32>(0.10 * TOSK_TIRVO_TDR_OPEN_TABLE[120]));
    INT32 out[6] = {};
    _Toskm10xTirvoTdrGetIndividualThresholds(out);
    EXPECT_EQ(std::vector<INT32>(out, out + 6), std::vector<INT32>(mine, mine + 6));
    // A null setting loads the defaults and still counts as set.
    _Toskm10xTirvoTdrSetIndividualThresholds(nullptr);
    EXPECT_EQ(Global_UseQuindoThresholdSetupScreen, TRUE);
    // The flag is up, so this run does not reload; a good shot shows that the null setting itself
    // wrote the 75 back.
    ASSERT_EQ(Run(capture, &shot), 0);
    EXPECT_EQ(shot.Status, TOSK_TIRVO_GOOD);
}

// ---- Averaging ----------------------------------------------------------------------------------------------------

struct AverageCase {
    const char *name;
    // Status 1 is good, 2 mismatch, 3 open and 4 short; 0 in the expected result means no
    // decision, and its distance is then 0.
    std::vector<std::pair<UINT32, INT32>> shots;  // status, distance
    UINT32 status, distance;
};

// Which shots count depends on the mean of all eight distances. In the last row the mean is 30 /
// 8, about 3, so the two good shots at 0 m are near enough to count and stop six opens from
// deciding; in the far row a single good shot is too distant to do so.
TEST(TirvoAverage, EightShotsDecideByTheirCountsNearTheMean) {
    const std::vector<AverageCase> cases = {
        {"eight good", {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}, 1, 0},
        {"four short and four open", {{4, 10}, {4, 10}, {4, 10}, {4, 10}, {3, 10}, {3, 10}, {3, 10}, {3, 10}}, 0, 0},
        // The good shot lies 36 m from the mean of 36: left out; the opens average to 289 / 7.
        {"far shots left out", {{3, 40}, {3, 40}, {3, 41}, {3, 41}, {3, 42}, {3, 42}, {3, 43}, {1, 0}}, 3, 41},
        {"mismatch", {{2, 20}, {2, 20}, {2, 20}, {2, 20}, {2, 20}, {1, 0}, {1, 0}, {1, 0}}, 2, 20},
        {"undefined status counted nowhere", {{4, 10}, {4, 11}, {4, 12}, {4, 10}, {4, 10}, {4, 10}, {4, 10}, {9, 10}},
         4, 10},
        {"two good block an open", {{3, 5}, {3, 5}, {3, 5}, {3, 5}, {3, 5}, {3, 5}, {1, 0}, {1, 0}}, 0, 0},
    };
    for (const AverageCase &c : cases) {
        TOSK_TIRVO_SHOT_RESULT shots[8] = {};
        for (UINT32 i = 0; i < 8; ++i) {
            shots[i].Status = c.shots[i].first;
            shots[i].Distance = c.shots[i].second;
        }
        TOSK_TIRVO_CHANNEL_RESULT channel{};
        _ToskBrelTirvoTdrGetAverageResults(shots, &channel);
        EXPECT_EQ(channel.Status, c.status) << c.name;
        EXPECT_EQ(channel.Distance, c.distance) << c.name;
    }
}

TEST(TirvoAverage, ThePairsShotsLandInTheirEntries) {
    TOSK_TIRVO_SHOT_RESULT shots[8] = {};
    // By position the values are distance, status, sample index, a fourth that is not checked,
    // threshold, maximum and minimum. Distance and index differ from shot to shot, so a shot
    // stored in the wrong entry shows.
    for (UINT32 i = 0; i < 8; ++i) shots[i] = {static_cast<INT32>(i), 3, 100 + i, 50, 69, 60, -4};
    for (UINT32 pair : {2u, 7u}) _ToskBrelTirvoTdrStoreAllIndividualChannelResults(pair, shots);
    UINT32 count = 0;
    // Room for four pairs of eight shots. Pair p starts at entry 8 x p, so pair 2 starts at 16;
    // only entries this test stored are read back.
    UINT32 status[32], distance[32], index[32], max[32], min[32], threshold[32];
    _ToskBrelTirvoTdrGetAllIndividualChannelResults(&count, status, distance, index, max, min, threshold);
    EXPECT_EQ(count, 8u);
    for (UINT32 first : {16u, 0u}) {  // pair 2, and pair 7 in the entries of pair 0
        EXPECT_EQ(distance[first + 5], 5u);
        EXPECT_EQ(index[first + 7], 107u);
        // The minimum comes out through an unsigned array, so -4 is compared in its wrapped form.
        EXPECT_EQ(min[first], static_cast<UINT32>(-4));
        EXPECT_EQ(threshold[first + 1], 69u);
        EXPECT_EQ(status[first + 2], 3u);
        EXPECT_EQ(max[first + 3], 60u);
    }
}

// ---- Four pairs into the record --------------------------------------------------------------------------------

struct GradeCase {
    const char *name;
    // Distance comes first here, the reverse of the averaging cases: `{40, 3}` is an open at 40 m.
    std::array<TOSK_TIRVO_CHANNEL_RESULT, 4> channels;  // distance, status
    VEK_STATUS status;
    UINT32 quality, fault, distance, faulty;
    std::array<UINT32, 4> pairs;
};

// The record uses other codes than the channels: good 1 becomes 0, short 4 becomes 1, open 3
// becomes 2, no decision 0 becomes 3 and mismatch 2 becomes 4. A short or open outranks a mismatch
// even when it is farther away, as with the short at 60 m over the mismatch at 5 m. The faulty
// count takes in every pair that is not good, those without a decision too.
TEST(TirvoGrade, TheWorstPairGradesTheCable) {
    const std::vector<GradeCase> cases = {
        {"good", {{{0, 1}, {0, 1}, {0, 1}, {0, 1}}}, 0, 9, 0, 0, 0, {0, 0, 0, 0}},
        {"open on pair B at 40 m", {{{0, 1}, {40, 3}, {0, 1}, {0, 1}}}, 0, 0, 2, 40, 1, {0, 2, 0, 0}},
        {"the nearer of a short and an open", {{{0, 1}, {0, 1}, {30, 4}, {20, 3}}}, 0, 0, 2, 20, 2, {0, 0, 1, 2}},
        {"equal distances keep the earlier", {{{0, 1}, {20, 3}, {20, 4}, {0, 1}}}, 0, 0, 2, 20, 2, {0, 2, 1, 0}},
        {"two mismatched pairs", {{{30, 2}, {10, 2}, {0, 1}, {0, 1}}}, 0, 5, 4, 10, 2, {4, 4, 0, 0}},
        {"mismatch above no decision", {{{0, 0}, {12, 2}, {0, 1}, {0, 1}}}, 0, 6, 4, 12, 2, {3, 4, 0, 0}},
        {"no decision", {{{0, 0}, {0, 1}, {0, 1}, {0, 1}}}, kFailure, 0, 3, 0, 1, {3, 0, 0, 0}},
        {"a short above a mismatch", {{{5, 2}, {0, 1}, {0, 1}, {60, 4}}}, 0, 0, 1, 60, 2, {4, 0, 0, 1}},
    };
    for (const GradeCase &c : cases) {
        TOSK_CABLE_TEST_RESULT result;
        // Filled with a pattern rather than zeros, so a field the grading forgets to write cannot
        // pass for an expected 0. The 77 does the same for the quality.
        std::memset(&result, 0xA5, sizeof result);
        UINT32 quality = 77;
        EXPECT_EQ(_ToskBrelTirvoGradeChannels(c.channels.data(), 0, &result, &quality), c.status) << c.name;
        EXPECT_EQ(quality, c.quality) << c.name;
        EXPECT_EQ(result.CableFault, c.fault) << c.name;
        EXPECT_EQ(result.FaultDistance, c.distance) << c.name;
        EXPECT_EQ(result.FaultyPairCount, c.faulty) << c.name;
        for (UINT32 pair = 0; pair < 4; ++pair) {
            EXPECT_EQ(result.Pair[pair].PairStatus, c.pairs[pair]) << c.name << " pair " << pair;
            EXPECT_EQ(result.Pair[pair].PairDistance, c.channels[pair].Distance) << c.name << " pair " << pair;
        }
    }
}

// One mismatched pair gives 7 - 1 = 6 and four give 3. Counts of 0 and 5 fail and must leave the
// caller's quality untouched, hence the 77 still there afterwards.
TEST(TirvoGrade, MismatchedPairsGradeSixToThree) {
    for (UINT32 pairs = 0; pairs <= 5; ++pairs) {
        UINT32 quality = 77;
        const VEK_STATUS status = _ToskM105xWhatIsTheImpedenceMismatchQuality(pairs, &quality);
        if (pairs >= 1 && pairs <= 4) {
            EXPECT_EQ(status, 0u);
            EXPECT_EQ(quality, 7 - pairs);
        } else {
            EXPECT_EQ(status, kFailure) << pairs;
            EXPECT_EQ(quality, 77u) << pairs;
        }
    }
}

// ---- Result words of the PHYs that measure for themselves --------------------------------------------------------

TEST(TdrWords, TheNearestShortOrOpenIsTheFaultAndATestErrorBeforeOneFails) {
    // In each word 0x4000 marks an open, 0x2000 a short and both together a test error; the low
    // bits hold the length in counts. 80 counts give 80 x 0.8018 - 28.751 = 35.4, cut to 35 m,
    // while 10 counts would come out negative and are held at 0.
    struct Case {
        const char *name;
        std::array<UINT32, 4> words;
        VEK_STATUS status;
        UINT32 quality, fault, distance, faulty;
    };
    const std::vector<Case> cases = {
        // 100 counts x 0.8018 - 28.751 = 51.4 m.
        {"open on pair B", {0, 0x4000 | 100, 0, 0}, 0, 0, 2, 51, 1},
        {"short nearer than an open", {0x4000 | 100, 0x2000 | 80, 0, 0}, 0, 0, 1, 35, 2},
        {"a test error first", {0x6000, 0, 0, 0}, kFailure, 0, 3, 0, 1},
        {"a test error after a short is passed over", {0x2000 | 80, 0x6000, 0, 0}, 0, 0, 1, 35, 1},
        {"a length below the offset counts 0 m", {0, 0, 0x2000 | 10, 0}, 0, 0, 1, 0, 1},
    };
    for (const Case &c : cases) {
        TOSK_CABLE_TEST_RESULT result{};
        // The record starts with a distance of 300 and the quality at 9, values no row expects, so
        // each row shows that both were overwritten, the failing one included.
        result.FaultDistance = 300;
        UINT32 quality = 9;
        EXPECT_EQ(_ToskBrelGradeTdrWords(c.words.data(), 28.751, &result, &quality), c.status) << c.name;
        EXPECT_EQ(quality, c.quality) << c.name;
        EXPECT_EQ(result.CableFault, c.fault) << c.name;
        EXPECT_EQ(result.FaultDistance, c.distance) << c.name;
        EXPECT_EQ(result.FaultyPairCount, c.faulty) << c.name;
    }
}

}  // namespace diag_cable_engine_test
