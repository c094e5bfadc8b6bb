// When every sample of a run is a finite integer and the samples span at
// most 32767, or at patch radius 3 at most 65535 (as int16 and uint16 samples
// do), the engine keeps a copy of them minus their minimum, in uint16, and
// sums each patch distance in integers (integerDistanceKernels.cpp). That
// sum is the reference's double sum exactly: every term (a - b)^2 is an
// integer, and so is every partial sum, all below 343 * 65535^2 < 2^41 and
// so far below 2^53, which makes the double additions exact in any order.
// Dividing it by the patch length as the reference divides then gives the
// same bits.
//
// The registers hold eight 16-bit samples; how a patch's squares are added
// depends on the range R of the samples (IntegerSums), each form the
// cheapest whose lanes cannot overflow, where it takes fewer instructions
// than the double sums.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace blocknlm::engineDetail {

// What a scan of samples found: whether every one is a finite integer, and
// their smallest and largest.
struct SampleScan {
    bool integral = true;
    double minimum = 0.0, maximum = 0.0;
    bool empty = true;
};

// Adds count samples to scan. NaN and ±Inf are not integers.
inline void scanSamples(const double* samples, std::int64_t count, SampleScan& scan) {
    bool integral = scan.integral;
    double minimum = scan.minimum, maximum = scan.maximum;
    if (count > 0 && scan.empty) {
        minimum = maximum = samples[0];
        scan.empty = false;
    }
    for (std::int64_t i = 0; i < count && integral; ++i) {
        const double v = samples[i];
        integral = std::isfinite(v) && std::floor(v) == v;
        minimum = v < minimum ? v : minimum;
        maximum = v > maximum ? v : maximum;
    }
    scan = {integral, minimum, maximum, scan.empty};
}

// Adds to scan what another scan of other samples found.
inline void mergeScans(SampleScan& scan, const SampleScan& other) {
    if (other.empty) return;
    scan.integral = scan.integral && other.integral;
    scan.minimum = scan.empty || other.minimum < scan.minimum ? other.minimum : scan.minimum;
    scan.maximum = scan.empty || other.maximum > scan.maximum ? other.maximum : scan.maximum;
    scan.empty = false;
}

// How a patch's integer sum of squares is formed, for a range R (the largest
// sample minus the smallest) and a patch length; the forms are listed from
// the cheapest.
enum class IntegerSums {
    none,             // the double sums: not integers, R > 32767 (65535 at radius 3), or a patch of no form
    int32Total,       // R <= 32767, patchLength R^2 < 2^31: int16 differences, _mm_madd_epi16 into int32
    uint32Lanes,      // R <= 32767, each int32 lane's share of the patch below 2^32: its lanes added in 64 bits
    pairedChunks,     // R <= 32767: every two registers' squares (each lane below 2^32) added into 64-bit lanes
    unsignedSamples,  // R <= 65535, patch radius 3: uint16 differences, each register's squares into 64-bit lanes
};

// The most squares that one int32 lane of the madd sums collects over a
// patch of side 2r + 1 (integerDistanceKernels.cpp): rows of at most 4
// samples go two to a register, lanes 0..3 and 4..7, and an int32 lane sums
// two int16 lanes; longer rows take a register each.
constexpr std::int64_t laneSquaresFor(std::int64_t side) {
    const std::int64_t rows = side * side;
    const std::int64_t registers = side <= 4 ? (rows + 1) / 2 : rows;
    return (side < 2 ? side : 2) * registers;
}

// The form for finite integer samples from minimum to maximum with patches
// of patchLength voxels, or none: the kernels take patches of side 1, 3, 5
// and 7 (integerPathFor in engineLayout.h).
inline IntegerSums integerSumsFor(double minimum, double maximum, std::int64_t patchLength) {
    const double range = maximum - minimum;
    std::int64_t side = 0;
    while (side < 8 && side * side * side < patchLength) ++side;
    if (!(range >= 0.0) || range > 65535.0 || side * side * side != patchLength || side % 2 == 0 || side > 7)
        return IntegerSums::none;
    const double squares = range * range;
    if (range <= 32767.0 && static_cast<double>(patchLength) * squares <= 2147483647.0) return IntegerSums::int32Total;
    // The uint16 differences take about twice the instructions of the int16
    // ones, and cost more than the double sums except in the rows of 7 of
    // radius 3, whose registers they fill best (instructions per accepted
    // candidate against the double sums on the same samples, a 48^3 phantom
    // spanning 56661: +14 % at radius 0, +11 % at 1, +4 % at 2, -5 % at 3).
    if (range > 32767.0) return side == 7 ? IntegerSums::unsignedSamples : IntegerSums::none;
    if (static_cast<double>(laneSquaresFor(side)) * squares <= 4294967295.0) return IntegerSums::uint32Lanes;
    return IntegerSums::pairedChunks;
}

// out[i] = samples[i] - offset for count samples, each an integer that
// integerSumsFor admits with offset the smallest, so that the difference is
// exact and within 0..65535.
inline void copyIntegerSamples(const double* samples, std::int64_t count, double offset, std::uint16_t* out) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = static_cast<std::uint16_t>(samples[i] - offset);
}

// An engine's uint16 copy of its samples: sized once at plan time for the
// largest box, chosen and filled by each run.
struct IntegerCopy {
    std::vector<std::uint16_t> samples;  // a box's samples minus offset, and integerPadding more; empty: no integer path
    IntegerSums sums = IntegerSums::none;  // the current run's form; none: it takes the double sums
    double offset = 0.0;

    // Whether the current run takes the integer path.
    bool active() const { return sums != IntegerSums::none; }

    // The run takes the integer path if every worker's scan found finite
    // integers only and all of them span a range with an integer form.
    template <class Scratch>
    void choose(const std::vector<Scratch>& scratch, std::int64_t patchLength) {
        SampleScan all;
        for (const Scratch& s : scratch) mergeScans(all, s.sampleScan);
        sums = samples.empty() || all.empty || !all.integral ? IntegerSums::none
                                                              : integerSumsFor(all.minimum, all.maximum, patchLength);
        offset = active() ? all.minimum : 0.0;
    }

    // Copies count samples from first on, when the run takes the path.
    void fill(const double* input, std::int64_t first, std::int64_t count) {
        if (active()) copyIntegerSamples(input + first, count, offset, samples.data() + first);
    }
};

}  // namespace blocknlm::engineDetail
