// Robust estimation of the noise standard deviation of an MRI volume.
//
// Wavelet MAD (Donoho & Johnstone, Biometrika 81(3):425-455, 1994): the
// finest 3-D Haar detail band HHH holds almost only noise, so
// sigma = median(|HHH|) / 0.6745 over the coefficients of the object, which
// Otsu's threshold on the local means separates from the background, less
// the blocks on an edge between tissues. Under a strong bias field (a
// receive coil's, the signal several times brighter at the edges than at the
// centre) the estimate also takes the dim tissue above Otsu's threshold on
// the means' logarithms, and a block whose neighbours' means follow a smooth
// field is not on an edge (core/noise/haarBlocks.h).
// A 2-D image or a thin volume uses the detail band over the axes that are at
// least two voxels long (HH for a slice, the 1-D detail for a line).
// For magnitude (Rician) data the estimate is corrected at low SNR with the
// correction factor of Koay & Basser (J Magn Reson 179(2):317-322, 2006).
#pragma once

#include <functional>
#include <string>

namespace blocknlm {

struct NoiseEstimate {
    double sigma = 0.0;        // the standard deviation of the underlying Gaussian noise, in sample units
    double magnitudeSigma = 0.0;  // the MAD estimate before the Rician correction
    double signalToNoise = 0.0;   // the object's mean signal over sigma
    long long coefficients = 0;   // the Haar detail coefficients in the object
    // Empty when sigma is a positive estimate. Otherwise why there is none,
    // worded to follow "cannot estimate the noise of 'FILE': ", and every
    // number above is 0.
    std::string failure;
};

// samples: nx*ny*nz doubles, x fastest, NaN and infinities allowed: every
// 2x2x2 block that holds one is left out, so the estimate is the one on the
// finite part. rician selects the correction. A few saturated or dead voxels
// move neither the object threshold nor sigma. The estimate is refused (see
// failure) for a single voxel, a constant input, one without object, or too
// few usable blocks.
NoiseEstimate estimateNoise(const double* samples, int nx, int ny, int nz, bool rician);

// Gives the planeCount (1 or 2) planes from firstPlane on, nx*ny doubles each,
// x fastest, one after the other; what it returns may change at the next call.
using PlaneReader = std::function<const double*(int firstPlane, int planeCount)>;

// The same estimate, for a volume read a plane or two at a time, each plane
// once and in order: the estimate's own memory is then 3 bytes a voxel
// (three doubles for each 2x2x2 block), and the volume need not be in memory.
//
// object, when given, gives the planes of a mask in the same way (nx*ny bytes
// each, non-zero inside), and its voxels are the object in place of the
// automatic threshold: a 2x2x2 block is in the object when all its voxels are.
using ObjectReader = std::function<const unsigned char*(int firstPlane, int planeCount)>;
NoiseEstimate estimateNoise(const PlaneReader& planes, int nx, int ny, int nz, bool rician,
                            const ObjectReader* object = nullptr);

// The strength an automatic run takes: h = automaticStrengthFactor * sigma.
// h = sigma is right for the object but leaves speckle in a Rician
// background; measured on the phantoms at 1-15 % noise with both estimators
// (bench/strengthFactor.py), 1.05 is the largest factor that loses at most
// 0.5 dB of PSNR on the object in every case, and it gains 1.4-2.2 dB on the
// whole Rician volume against h = sigma.
inline constexpr double automaticStrengthFactor = 1.05;

// Why an estimate cannot serve as the filter's strength, or empty when it
// can: the estimator's own failure, a sigma that is no positive finite
// number, or one above the object's mean signal (no magnitude image is
// noisier than its signal: such an estimate comes from a few extreme voxels).
// number writes the figures in the front end's own style.
std::string unusableEstimateReason(const NoiseEstimate& estimate, std::string (*number)(double));

// Koay & Basser's xi(theta): the variance of a Rician magnitude over the
// variance of its Gaussian noise, at signal-to-noise ratio theta.
double ricianCorrectionFactor(double theta);

}  // namespace blocknlm
