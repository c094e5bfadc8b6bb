% BRENVIK  Blockwise non-local means denoising of a 3-D magnitude MRI volume
% with Rician noise.
%
%   denoised = brenvik(volume, searchRadius, patchRadius, filterStrength)
%   denoised = brenvik(volume, searchRadius, patchRadius, filterStrength, threads)
%
%   As kestal, but the blocks average squared samples, and each estimate is
%   corrected for the Rician bias: sqrt(max(average - 2*h^2, 0)). Blocks in
%   the background (local mean or variance not above 1e-5) still receive
%   their own bias-corrected patch, so the background is corrected too.
%
%   Inputs
%     volume          real, full double array of magnitudes: 3-D, or 2-D (one
%                     slice), or 4-D and higher, where every 3-D volume (for
%                     example each diffusion direction) is filtered on its own.
%                     Convert other types with double(volume).
%     searchRadius    half-width of the search window in voxels; 5 is a good
%                     start. Truncated toward zero; 0 or less gives no
%                     candidates.
%     patchRadius     half-width of a patch and of a block in voxels; 1 suits
%                     most volumes. Truncated toward zero; a negative value
%                     returns the volume unchanged. At most 644.
%     filterStrength  the smoothing parameter h: about the noise standard
%                     deviation sigma of the underlying Gaussian noise. The
%                     bias removed is 2*h^2; the sign of h does not matter.
%                     Any finite number; NaN and Inf are refused.
%     threads         optional: the number of threads. Omitted or 1 filters on
%                     the calling thread; 0 uses every core available to the
%                     process. The result is identical for every thread count.
%
%   A call that needs more memory than the process may still have (the
%   output, the work volumes and a few patch buffers per thread) is refused
%   before anything is made; the message says how much is needed and what to
%   change.
%
%   Output
%     denoised        a double array of the same size as volume, 0 or more.
%
%   Example
%     clean = zeros(40, 40, 40); clean(10:30, 10:30, 10:30) = 100;
%     sigma = 5;
%     noisy = abs(clean + sigma * randn(size(clean)) + 1i * sigma * randn(size(clean)));
%     denoised = brenvik(noisy, 5, 1, sigma, 0);
%
%   See also KESTAL.
