// Each form of the engine's register kernels (core/engine/avx2Kernels.h:
// portable, SSE2, AVX2) must give the reference's bits. These tests run in
// the form the process chose: the build runs them as it is (AVX2 on a
// processor that has it), again with BLOCKNLM_KERNELS=sse2 and in the
// portable build (tests/CMakeLists.txt), and check first that the process
// runs the form its environment asks for. The faults they catch:
//   - a lane of a register read past a patch's row, or a row's masked lane
//     written back into the block buffer (rows of 3 and 7);
//   - a fifth sample of rows of 5 taken from the wrong row, or a pass of rows
//     left out or added twice (patch radius 2, in passes of 9, 8 and 8);
//   - a border candidate's patch for the accumulation out of step with its
//     distance's, now that both come from one walk (borders on every axis,
//     extents of 1, windows wider than the volume, more border candidates
//     than one batch gathers at radii 2 and 3);
//   - the centre's NaN taken as (v - c) where only (c - v) keeps its bits;
//   - the integer sums' wide lanes overflowing or missing their last row
//     (ranges at the int32 and uint32-lane bounds of radii 1 and 2);
//   - a run of candidates at consecutive voxels, whose distances are taken
//     together, summed or written back out of place;
//   - any of these at one thread count alone.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/avx2Kernels.h"
#include "core/engine/integerSamples.h"
#include "core/engine/plainBlockEngine.h"
#include "core/engine/ricianBlockEngine.h"
#include "core/engine/workerPool.h"
#include "core/reference/denoiseVolume.h"
#include "support/testVolumes.h"

namespace blocknlm {
namespace {

using engineDetail::IntegerSums;
using engineDetail::KernelFacts;
using engineDetail::KernelForm;
using testing::OwnedVolume;

const char* nameOf(KernelForm form) {
    return form == KernelForm::avx2 ? "avx2" : form == KernelForm::sse2 ? "sse2" : "portable";
}

struct ChoiceCase {
    const char* name;
    KernelFacts facts;
    KernelForm form;
    const char* reason;  // a part of the reason the choice gives
};

const ChoiceCase choiceCases[] = {
    {"unset, on a processor with AVX2", {true, true, nullptr, true}, KernelForm::avx2, "the processor has AVX2"},
    {"empty, on a processor with AVX2", {true, true, "", true}, KernelForm::avx2, "the processor has AVX2"},
    {"avx2, on a processor with AVX2", {true, true, "avx2", true}, KernelForm::avx2,
     "asked for by BLOCKNLM_KERNELS=avx2"},
    {"sse2, on a processor with AVX2", {true, true, "sse2", true}, KernelForm::sse2,
     "asked for by BLOCKNLM_KERNELS=sse2"},
    {"avx2, on a processor without", {true, true, "avx2", false}, KernelForm::sse2, "this processor lacks AVX2"},
    {"unset, on a processor without", {true, true, nullptr, false}, KernelForm::sse2, "this processor lacks AVX2"},
    {"a form no build has", {true, true, "avx512", true}, KernelForm::sse2,
     "BLOCKNLM_KERNELS=avx512 is not a form this build has (set avx2 or sse2, or unset it"},
    {"a form in capitals", {true, true, "AVX2", true}, KernelForm::sse2, "BLOCKNLM_KERNELS=AVX2 is not a form"},
    {"a build without the AVX2 kernels", {true, false, "avx2", true}, KernelForm::sse2,
     "this build has no AVX2 kernels"},
    {"the portable build", {false, false, "avx2", true}, KernelForm::portable, "this build has no SSE2 kernels"},
};

TEST(KernelForms, TheChoiceFollowsTheBuildTheSettingAndTheProcessor) {
    for (const ChoiceCase& c : choiceCases) {
        const engineDetail::KernelChoice choice = engineDetail::chooseKernels(c.facts);
        EXPECT_EQ(nameOf(choice.form), std::string(nameOf(c.form))) << c.name;
        EXPECT_NE(std::string(choice.reason).find(c.reason), std::string::npos) << c.name << ": " << choice.reason;
    }
}

// The other tests run in this process's form; this one makes sure it is the
// form the environment asked for, so that each registration tests its own.
TEST(KernelForms, TheProcessRunsTheFormItsEnvironmentAsksFor) {
    const engineDetail::KernelChoice& choice = engineDetail::kernelChoice();
    const char* setting = std::getenv("BLOCKNLM_KERNELS");
    const KernelFacts facts = engineDetail::currentKernelFacts();
    KernelForm expected = KernelForm::portable;
    if (facts.sse2Built) {
        const bool askedForSse2 = setting && std::strcmp(setting, "sse2") == 0;
        expected = !askedForSse2 && facts.avx2Built && facts.processorHasAvx2 ? KernelForm::avx2 : KernelForm::sse2;
    }
#if defined(BLOCKNLM_PORTABLE_KERNELS)
    EXPECT_FALSE(facts.sse2Built);
#elif defined(__x86_64__)
    EXPECT_TRUE(facts.sse2Built && facts.avx2Built);
#endif
    EXPECT_EQ(nameOf(choice.form), std::string(nameOf(expected))) << choice.reason;
    std::printf("kernel form: %s\n", choice.reason);
}

enum class Samples {
    doubles,          // the structured volume
    specialRegions,   // with a zero slab, a NaN and an infinity
    nanCentres,       // a NaN every 23 voxels: centres and candidates with NaN, the (c - v) path
    integers,         // integers from low to high, most of the volume a checkerboard of the two
};

struct KernelCase {
    Extents extents;
    int searchRadius, patchRadius;
    double filterStrength;
    Samples samples;
    double low = 0.0, high = 0.0;  // integers: the range
    IntegerSums form = IntegerSums::none;  // integers: the form the range takes
};

std::string describe(const KernelCase& c) {
    static const char* const kinds[] = {"doubles", "doubles with special regions", "doubles with NaN centres",
                                        "integers"};
    char text[160];
    std::snprintf(text, sizeof text, "%dx%dx%d S%d r%d h%g %s", c.extents.nx, c.extents.ny, c.extents.nz,
                  c.searchRadius, c.patchRadius, c.filterStrength, kinds[static_cast<int>(c.samples)]);
    std::string described = text;
    if (c.samples == Samples::integers) {
        std::snprintf(text, sizeof text, " %.0f..%.0f", c.low, c.high);
        described += text;
    }
    return described;
}

OwnedVolume kernelVolume(const KernelCase& c, unsigned seed) {
    const Extents e = c.extents;
    OwnedVolume volume = testing::structuredVolume(e.nx, e.ny, e.nz, 1.5, seed);
    if (c.samples == Samples::specialRegions) testing::addSpecialRegions(volume, seed);
    if (c.samples == Samples::nanCentres)
        for (std::size_t k = 5; k < volume.samples.size(); k += 23) volume.samples[k] = std::nan("");
    if (c.samples != Samples::integers) return volume;
    // The structured samples (about 7 to 34) scaled into the range, and a
    // checkerboard of its ends in the first three quarters of the slices,
    // whose patches differ by the whole range at every voxel: the largest
    // sums the range allows.
    for (int z = 0; z < e.nz; ++z)
        for (int y = 0; y < e.ny; ++y)
            for (int x = 0; x < e.nx; ++x) {
                double& v = volume.at(x, y, z);
                const double fraction = std::fmin(1.0, std::fmax(0.0, (v - 7.0) / 27.0));
                v = std::round(c.low + fraction * (c.high - c.low));
                if (4 * z < 3 * e.nz) v = (x + y + z) % 2 == 0 ? c.low : c.high;
            }
    volume.at(0, 0, 0) = c.low;
    volume.at(e.nx - 1, e.ny - 1, e.nz - 1) = c.high;
    return volume;
}

// Interior blocks (the window and its patches inside) at each radius, with
// window rows of 5 to 11, whose accepted candidates come in runs at
// consecutive voxels, border candidates on every axis, extents of 1 and windows past the volume;
// the integer ranges at the bounds of the forms the AVX2 sums have (radius
// 1: up to 8918 in int32, up to 20724 in uint32 lanes; radius 2: up to 4144
// and 9268), and the forms they leave to the SSE2 kernels.
const KernelCase kernelCases[] = {
    {{21, 19, 17}, 2, 1, 1.3, Samples::doubles},
    {{23, 21, 19}, 2, 2, 1.6, Samples::specialRegions},
    {{19, 17, 21}, 2, 3, 2.0, Samples::doubles},
    {{15, 13, 11}, 3, 1, 1.1, Samples::nanCentres},
    {{17, 15, 13}, 2, 2, 1.4, Samples::nanCentres},
    {{13, 11, 15}, 2, 3, 1.2, Samples::nanCentres},
    {{1, 9, 7}, 2, 1, 1.5, Samples::specialRegions},
    {{9, 1, 7}, 3, 2, 1.5, Samples::doubles},
    {{7, 9, 1}, 2, 3, 1.5, Samples::specialRegions},
    {{3, 5, 7}, 4, 2, 0.9, Samples::doubles},
    {{25, 9, 8}, 5, 2, 1.0, Samples::specialRegions},
    {{11, 12, 13}, 5, 3, 1.7, Samples::doubles},
    {{19, 18, 17}, 2, 1, 2000.0, Samples::integers, 0.0, 8918.0, IntegerSums::int32Total},
    {{19, 18, 17}, 2, 1, 9000.0, Samples::integers, 10000.0, 30724.0, IntegerSums::uint32Lanes},
    {{15, 14, 13}, 2, 1, 9000.0, Samples::integers, 0.0, 32767.0, IntegerSums::pairedChunks},
    {{21, 19, 18}, 2, 2, 900.0, Samples::integers, 61391.0, 65535.0, IntegerSums::int32Total},
    {{21, 19, 18}, 2, 2, 9000.0, Samples::integers, 3000.0, 12268.0, IntegerSums::uint32Lanes},
    {{15, 14, 13}, 2, 2, 9000.0, Samples::integers, 0.0, 20000.0, IntegerSums::pairedChunks},
    {{17, 16, 15}, 2, 3, 9000.0, Samples::integers, 0.0, 2502.0, IntegerSums::int32Total},
    {{17, 16, 15}, 2, 3, 30000.0, Samples::integers, 0.0, 65535.0, IntegerSums::unsignedSamples},
    {{18, 17, 16}, 4, 1, 2000.0, Samples::integers, 0.0, 8918.0, IntegerSums::int32Total},
    {{20, 18, 17}, 5, 2, 900.0, Samples::integers, 0.0, 4144.0, IntegerSums::int32Total},
    {{1, 13, 11}, 2, 1, 40.0, Samples::integers, 0.0, 300.0, IntegerSums::int32Total},
    {{9, 7, 1}, 3, 2, 40.0, Samples::integers, 0.0, 300.0, IntegerSums::int32Total},
};

template <class Estimator>
void expectCaseMatchesReference(const KernelCase& c, const OwnedVolume& input, Estimator estimator,
                                const char* plugIn) {
    const auto expected = testing::referenceResult(reference::denoiseVolume<Estimator>, input.view(),
                                                   c.searchRadius, c.patchRadius, c.filterStrength);
    for (int threads : {1, 2, 5, availableCores()}) {
        BlockEngine<Estimator> engine(c.extents, {c.searchRadius, c.patchRadius, c.filterStrength}, estimator,
                                      threads);
        std::vector<double> output(input.samples.size(), -1.0);
        engine.run(input.samples.data(), output.data());
        EXPECT_TRUE(testing::bitwiseEqual(expected, output))
            << plugIn << " " << describe(c) << " on " << threads << " threads, "
            << engineDetail::kernelChoice().reason;
        EXPECT_EQ(engine.integerDistances(), c.samples == Samples::integers) << plugIn << " " << describe(c);
    }
}

TEST(KernelForms, EveryPatchRadiusBorderAndSampleKindMatchesTheReference) {
    unsigned seed = 300;
    for (const KernelCase& c : kernelCases) {
        if (c.samples == Samples::integers) {
            const auto length = static_cast<std::int64_t>(2 * c.patchRadius + 1) * (2 * c.patchRadius + 1) *
                                (2 * c.patchRadius + 1);
            ASSERT_EQ(static_cast<int>(engineDetail::integerSumsFor(c.low, c.high, length)), static_cast<int>(c.form))
                << describe(c) << ": the range no longer takes the form this case is for";
        }
        const OwnedVolume input = kernelVolume(c, seed++);
        expectCaseMatchesReference(c, input, PlainEstimator{}, "kestal");
        expectCaseMatchesReference(c, input, RicianEstimator::forFilterStrength(c.filterStrength), "brenvik");
    }
}

}  // namespace
}  // namespace blocknlm
