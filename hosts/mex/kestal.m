% KESTAL  Blockwise non-local means denoising of a 3-D volume with Gaussian noise.
%
%   denoised = kestal(volume, searchRadius, patchRadius, filterStrength)
%   denoised = kestal(volume, searchRadius, patchRadius, filterStrength, threads)
%
%   Every second voxel along each axis is the centre of a block. Candidate
%   patches in the search window whose local 3x3x3 mean and variance are close
%   to the centre's are averaged with weights exp(-d/h^2), d being the mean
%   squared difference between patches; each voxel is the average of the block
%   estimates that cover it.
%
%   Inputs
%     volume          real, full double array: 3-D, or 2-D (one slice), or
%                     4-D and higher, where every 3-D volume is filtered on
%                     its own with the same arguments. Convert other types
%                     with double(volume).
%     searchRadius    half-width of the search window in voxels; 5 is a good
%                     start (an 11x11x11 window). Truncated toward zero; 0 or
%                     less gives no candidates.
%     patchRadius     half-width of a patch and of a block in voxels; 1 (3x3x3
%                     patches) suits most volumes. Truncated toward zero; a
%                     negative value returns the volume unchanged. At most 644.
%     filterStrength  the smoothing parameter h, in the units of the volume:
%                     about the noise standard deviation sigma. Larger smooths
%                     more. Any finite number; NaN and Inf are refused.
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
%     denoised        a double array of the same size as volume.
%
%   Voxels whose neighbourhood mean or variance is not above 1e-5 (background)
%   are left unchanged.
%
%   Example
%     clean = zeros(40, 40, 40); clean(10:30, 10:30, 10:30) = 100;
%     noisy = clean + 5 * randn(size(clean));
%     denoised = kestal(noisy, 5, 1, 5, 0);
%
%   See also BRENVIK.
