% ESTIMATE_NOISE  The noise standard deviation sigma of a 3-D MRI volume.
%
%   sigma = estimate_noise(volume)
%   sigma = estimate_noise(volume, noise)
%
%   The wavelet median absolute deviation of the finest 3-D Haar detail band
%   over the object's voxels (Otsu's threshold on the local means separates
%   the object from the background), corrected at low SNR for Rician data.
%   It is the estimate of the command line's `blocknlm noise` and of
%   `blocknlm denoise --strength auto` to the last bit, so that
%
%     denoised = brenvik(volume, 5, 1, 1.05 * estimate_noise(volume));
%
%   is the command line's automatic run of the same volume with
%   --noise-level global (for data with a negative sample, kestal in place
%   of brenvik).
%
%   Inputs
%     volume  real, full numeric array: double, single or an integer type
%             (int16 from a scanner, say), read in place and converted as
%             double(volume) converts it. 3-D, or a matrix for one slice.
%             2x2x2 blocks that hold a NaN or an infinity are left out, so the
%             estimate is that of the finite samples. A series (4-D) is refused:
%             estimate one of its volumes, estimate_noise(volume(:, :, :, 1)).
%     noise   optional: the noise model. 'auto' (the default) is 'rician'
%             unless some sample is negative, then 'gaussian'. 'rician'
%             (magnitude images) applies the Koay-Basser correction and is
%             refused for negative samples; 'gaussian' applies none.
%
%   Output
%     sigma   a positive double, in the units of the samples.
%
%   The call is checked completely before anything is made, and refused with
%   an identifier estimate_noise:... and a message that says what to fix:
%   inputCount, outputCount, volumeType (not a real, full numeric array:
%   complex, sparse, logical, char, cell, struct), volumeEmpty, volumeShape
%   (more than three dimensions), volumeSize (an extent above 2147483647),
%   noise (not 'auto', 'rician' or 'gaussian'), noFiniteSample (every sample
%   NaN or infinite), notMagnitude ('rician' on negative samples), noEstimate
%   (a single voxel, a constant volume, no object, too few blocks, or a sigma
%   above the object's mean signal: choose filterStrength yourself) and
%   outOfMemory (more than the 3 bytes a voxel the estimate needs, with two
%   planes of doubles for a volume that is not double).
%
%   Example
%     clean = zeros(40, 40, 40); clean(10:30, 10:30, 10:30) = 100;
%     sigma = 5;
%     noisy = abs(clean + sigma * randn(size(clean)) + 1i * sigma * randn(size(clean)));
%     h = 1.05 * estimate_noise(noisy);   % about 1.05 * 5
%     denoised = brenvik(noisy, 5, 1, h, 0);
%
%   See also BRENVIK, KESTAL.

%!test
%! ## Rician noise of sigma 2 on a cube of 100: an estimate near 2.
%! randn ("state", 1);
%! clean = zeros (32, 32, 32);
%! clean(8:24, 8:24, 8:24) = 100;
%! noisy = abs (clean + 2 * randn (size (clean)) + 2i * randn (size (clean)));
%! assert (estimate_noise (noisy), 2, 0.3);
%! assert (estimate_noise (int16 (round (noisy))), estimate_noise (round (noisy)));
%!error <must be a real, full numeric array> estimate_noise (true (4, 4, 4))
%!error <estimate one volume of a series> estimate_noise (ones (4, 4, 4, 2))
%!error <noise must be 'auto', 'rician' or 'gaussian'> estimate_noise (ones (4, 4, 4), "Rician")
%!error <not magnitude data> estimate_noise (-ones (4, 4, 4), "rician")
