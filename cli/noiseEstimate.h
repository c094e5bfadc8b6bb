// Robust estimation of the noise standard deviation of an MRI volume.
//
// Wavelet MAD (Donoho & Johnstone, Biometrika 81(3):425-455, 1994): the
// finest 3-D Haar detail band HHH holds almost only noise, so
// sigma = median(|HHH|) / 0.6745 over the coefficients of the object, which
// Otsu's threshold on the local means separates from the background.
// For magnitude (Rician) data the estimate is corrected at low SNR with the
// correction factor of Koay & Basser (J Magn Reson 179(2):317-322, 2006).
#pragma once

namespace blocknlm::cli {

struct NoiseEstimate {
    double sigma = 0.0;        // the standard deviation of the underlying Gaussian noise, in sample units
    double magnitudeSigma = 0.0;  // the MAD estimate before the Rician correction
    double signalToNoise = 0.0;   // the object's mean signal over sigma
    long long coefficients = 0;   // the HHH coefficients in the object
};

// samples: nx*ny*nz doubles, x fastest. rician selects the correction.
// A volume with fewer than two voxels along an axis, or without object,
// gives sigma 0.
NoiseEstimate estimateNoise(const double* samples, int nx, int ny, int nz, bool rician);

// Koay & Basser's xi(theta): the variance of a Rician magnitude over the
// variance of its Gaussian noise, at signal-to-noise ratio theta.
double ricianCorrectionFactor(double theta);

}  // namespace blocknlm::cli
