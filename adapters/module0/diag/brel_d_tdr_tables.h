// The reference tables of the Tirvo PHYs' reflection measurement: per sample after the pulse (0 to 250), the
// distance a reflection seen there lies at, and the amplitude a short, an open and the two kinds of impedance
// mismatch give at that distance. Each table is written once as its anchor rows and expanded at compile time by
// straight lines between them (distances to 0.1 m, amplitudes to whole steps).
#pragma once

#include <array>
#include <cstddef>

namespace brel_tdr {

inline constexpr std::size_t kSamples = 251;

struct Anchor {
    int sample;
    double value;
};

constexpr double RoundTo(double value, double step) {
    const double scaled = value / step;
    const long long whole = static_cast<long long>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
    return static_cast<double>(whole) * step;
}

// Anchors in rising sample order, the first at sample 0 and the last at sample 250.
template <std::size_t N>
constexpr std::array<double, kSamples> Expand(const Anchor (&anchors)[N], double step) {
    std::array<double, kSamples> table{};
    for (std::size_t a = 0; a + 1 < N; ++a) {
        const Anchor from = anchors[a], to = anchors[a + 1];
        for (int s = from.sample; s <= to.sample; ++s) {
            const double t = static_cast<double>(s - from.sample) / static_cast<double>(to.sample - from.sample);
            table[static_cast<std::size_t>(s)] = RoundTo(from.value + (to.value - from.value) * t, step);
        }
    }
    return table;
}

constexpr Anchor kLengthAnchors[] = {{0, 0.0},   {1, 0.0},    {2, 0.1},    {3, 0.9},    {4, 1.7},
                                     {5, 2.5},   {6, 3.3},    {7, 4.2},    {20, 14.7},  {50, 39.2},
                                     {100, 79.9}, {150, 120.6}, {200, 161.3}, {250, 202.1}};
constexpr Anchor kShortAnchors[] = {{0, -147},  {67, -147},  {68, -145}, {100, -103},
                                    {150, -56}, {200, -32},  {250, -11}};
constexpr Anchor kOpenAnchors[] = {{0, 94}, {50, 93}, {100, 92}, {150, 57}, {200, 34}, {250, 19}};
// The mismatch tables: the engine keeps them beside the others, no step of the measurement reads them.
constexpr Anchor kNegMismatchAnchors[] = {{0, -60}, {67, -60}, {100, -42}, {150, -23}, {200, -13}, {250, -5}};
constexpr Anchor kMismatchPosAnchors[] = {{0, 48}, {100, 46}, {150, 28}, {200, 17}, {250, 9}};

inline constexpr std::array<double, kSamples> kLength = Expand(kLengthAnchors, 0.1);
inline constexpr std::array<double, kSamples> kShort = Expand(kShortAnchors, 1.0);
inline constexpr std::array<double, kSamples> kOpen = Expand(kOpenAnchors, 1.0);
inline constexpr std::array<double, kSamples> kNegMismatch = Expand(kNegMismatchAnchors, 1.0);
inline constexpr std::array<double, kSamples> kMismatchPos = Expand(kMismatchPosAnchors, 1.0);

static_assert(kLength[7] == RoundTo(4.2, 0.1) && kLength[20] == RoundTo(14.7, 0.1) &&
              kLength[250] == RoundTo(202.1, 0.1));
static_assert(kShort[67] == -147 && kShort[68] == -145 && kShort[100] == -103 && kShort[250] == -11);
static_assert(kOpen[100] == 92 && kOpen[150] == 57 && kOpen[250] == 19);

}  // namespace brel_tdr
