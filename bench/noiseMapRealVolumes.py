"""The local noise map on real heads: how close the automatic run comes to the filter that knows sigma(x).

    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j 8
    apt-get install mricron-data python3-nibabel
    PYTHONPATH=build/python /usr/bin/python3 bench/noiseMapRealVolumes.py [--cases a,b] [--threads N] [--seed N]

The clean volumes are real: Colin27 with its skull at 1 mm (mricron-data's ch2.nii.gz, 181x217x181), the
skull-stripped Colin27 at 0.5 mm (ch2better.nii.gz, 301x370x316) and nibabel's small anatomical.nii. Rician noise is
added with a known sigma(x):
  - radial: sigma0 (1 + 1.5 r^2), r^2 the sum over the axes of ((i - c) / (n / 2))^2, so sigma reaches 5.5 sigma0
    at the volume's corners, as a multi-channel coil's noise rises towards the edges;
  - bands: sigma0 (1 + 0.8 |cos(pi y / (ny / 2))|), the bands of a parallel-imaging g-factor;
  - uniform: sigma0 throughout;
  - bias: the clean volume times a field 1 + 8 r^2 (9 at the faces' centres), uniform noise.
sigma0 is a percentage of the clean volume's 99th percentile, or in grey levels where a case says so (the int16 case
rounds the noisy samples). Each case is denoised three ways (search radius 5, patch radius 1): the default run
(noise_level "auto"), the global level, and the same filter under the true sigma(x) as its map (denoise_tile over
the whole volume with the true field's cells, strength 1.05); uniform cases also at fixed strengths around sigma0
(the best fixed strength). Under uniform noise the default stays at the global level but clears the air (its
strength 1.5 times in the cells of clear air, as the record's level "global" with the sidecar's StrengthAirFactor
says), so its whole volume differs from the global level's column while its object does not. PSNR against the
clean volume, its peak the clean volume's largest sample, over the object (clean > 1) and the whole volume. The map's accuracy: the mean of |sigma^(x) / sigma(x) - 1| over the
object, over the air, and over the far air (r^2 > 2), and its mean ratio there (in the air away from the
object the map carries blocknlm's air factor, 1.5).

Markdown tables on stdout, progress on stderr.
"""

import argparse
import sys
import time

import nibabel
import numpy as np

import blocknlm

FACTOR = blocknlm._core.automatic_strength_factor
TEMPLATES = "/usr/share/mricron/templates/"
ANATOMICAL = "/usr/lib/python3/dist-packages/nibabel/tests/data/anatomical.nii"
CELL = 8
# Fixed strengths of uniform cases, as factors of the true sigma.
FIXED = (0.95, 1.0, 1.05, 1.1, 1.2, 1.3, 1.45, 1.6, 1.8)

# name: (volume, profile, sigma0, sigma0 in grey levels rather than percent, integer samples)
CASES = {
    "head-radial-3": ("ch2", "radial", 3.0, False, False),
    "head-bands-3": ("ch2", "bands", 3.0, False, False),
    "head-uniform-3": ("ch2", "uniform", 3.0, False, False),
    "brain-radial-3": ("ch2better", "radial", 3.0, False, False),
    "brain-radial-6": ("ch2better", "radial", 6.0, False, False),
    "brain-int16-radial-2": ("ch2better", "radial", 2.0, True, True),
    "brain-bands-3": ("ch2better", "bands", 3.0, False, False),
    "brain-uniform-12": ("ch2better", "uniform", 12.0, True, False),
    "brain-uniform-3": ("ch2better", "uniform", 3.0, False, False),
    "brain-bias-9": ("ch2better", "bias", 3.0, True, False),
    "anatomical-radial-3": ("anatomical", "radial", 3.0, False, False),
}


def clean_volume(name):
    if name == "anatomical":
        return np.maximum(nibabel.load(ANATOMICAL).get_fdata(), 0.0)
    return nibabel.load(TEMPLATES + name + ".nii.gz").get_fdata()


def radius_squared(shape):
    """r^2 at every voxel, broadcast from one array per axis."""
    axes = []
    for n in shape:
        axes.append(((np.arange(n) - (n - 1) / 2.0) / (n / 2.0)) ** 2)
    return axes[0][:, None, None] + axes[1][None, :, None] + axes[2][None, None, :]


def profile_at(profile, shape, x, y, z):
    """sigma(x) / sigma0 at the coordinates x, y, z (arrays that broadcast)."""
    if profile == "radial":
        r2 = sum(((c - (n - 1) / 2.0) / (n / 2.0)) ** 2 for c, n in zip((x, y, z), shape))
        return 1.0 + 1.5 * r2
    if profile == "bands":
        return 1.0 + 0.8 * np.abs(np.cos(np.pi * y / (shape[1] / 2.0))) + 0.0 * (x + z)
    return np.ones(np.broadcast(x, y, z).shape)


def make_case(name, seed):
    volume, profile, sigma0, absolute, integer = CASES[name]
    clean = clean_volume(volume)
    shape = clean.shape
    if not absolute:
        sigma0 = sigma0 / 100.0 * np.percentile(clean, 99)
    x, y, z = np.ogrid[:shape[0], :shape[1], :shape[2]]
    if profile == "bias":
        clean = clean * (1.0 + 8.0 * radius_squared(shape))
    sigma = sigma0 * profile_at(profile, shape, x, y, z)
    rng = np.random.default_rng(seed)
    noisy = np.hypot(clean + sigma * rng.standard_normal(shape), sigma * rng.standard_normal(shape))
    if integer:
        noisy = np.round(noisy).astype(np.int16)
    cells = [np.arange((n // 2 + 3) // 4) * CELL + 3.5 for n in shape]
    cx, cy, cz = np.ix_(*[np.minimum(c, n - 1) for c, n in zip(cells, shape)])
    true_cells = np.ascontiguousarray(sigma0 * profile_at(profile, shape, cx, cy, cz) * np.ones(
        (len(cells[0]), len(cells[1]), len(cells[2]))))
    return np.asfortranarray(noisy), clean, np.broadcast_to(sigma, shape), true_cells, sigma0


def psnr(result, clean, inside):
    peak = clean.max()
    error = (np.asarray(result, dtype=np.float64) - clean) ** 2
    return 10.0 * np.log10(peak ** 2 / error[inside].mean()), 10.0 * np.log10(peak ** 2 / error.mean())


def accuracy(noisy, sigma, inside, shape):
    start = time.time()
    voxels = blocknlm.estimate_noise_map(noisy).astype(np.float64)
    seconds = time.time() - start
    ratio = voxels / sigma
    air = ~inside
    far = air & (radius_squared(shape) > 2.0)
    rows = {}
    for region, where in (("object", inside), ("air", air), ("far air", far)):
        rows[region] = (np.mean(np.abs(ratio[where] - 1.0)) if where.any() else float("nan"),
                        np.mean(ratio[where]) if where.any() else float("nan"))
    return rows, seconds


def run_case(name, options):
    noisy, clean, sigma, true_cells, sigma0 = make_case(name, options.seed)
    shape = noisy.shape
    inside = clean > 1.0
    threads = options.threads
    row = {"name": name}
    start = time.time()
    automatic, record = blocknlm.denoise(noisy, threads=threads, return_record=True, dtype=np.float64)
    row["auto seconds"] = time.time() - start
    row["level"] = record.noise_level
    row["spread"] = record.noise_map_spread
    row["sigma"] = record.sigma / sigma0
    row["auto"] = psnr(automatic, clean, inside)
    del automatic
    start = time.time()
    flat = blocknlm.denoise(noisy, threads=threads, noise_level="global", dtype=np.float64)
    row["global seconds"] = time.time() - start
    row["global"] = psnr(flat, clean, inside)
    del flat
    box = tuple((0, n) for n in shape)
    known = blocknlm.denoise_tile(noisy, shape, box, strength=FACTOR, noise="rician", threads=threads,
                                  noise_map=true_cells, dtype=np.float64)
    row["true map"] = psnr(known, clean, inside)
    del known
    if CASES[name][1] == "uniform":
        best_object, best_whole = (-1e9, 0.0), (0.0, -1e9)
        for factor in FIXED:
            fixed = blocknlm.denoise(noisy, threads=threads, strength=factor * sigma0, dtype=np.float64)
            quality = psnr(fixed, clean, inside)
            best_object = max(best_object, (quality[0], factor))
            best_whole = max(best_whole, (quality[1], factor))
        row["best fixed"] = (best_object, best_whole)
    row["accuracy"], row["map seconds"] = accuracy(noisy, sigma, inside, shape)
    return row


def report(rows):
    print("| case | takes | spread | global sigma / sigma0 | default: object / whole | true sigma(x) map | "
          "default - true map | global level | best fixed (object, whole) |")
    print("|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        auto, known, flat = row["auto"], row["true map"], row["global"]
        fixed = ""
        if "best fixed" in row:
            (object_psnr, object_factor), (whole_psnr, whole_factor) = row["best fixed"]
            fixed = "%.2f (%.2f sigma) / %.2f (%.2f sigma)" % (object_psnr, object_factor, whole_psnr, whole_factor)
        spread = "%.2f" % row["spread"] if row["spread"] is not None else "-"
        print("| %s | %s | %s | %.3f | %.2f / %.2f | %.2f / %.2f | %+.2f / %+.2f | %.2f / %.2f | %s |" % (
            row["name"], row["level"], spread, row["sigma"], auto[0], auto[1], known[0], known[1],
            auto[0] - known[0], auto[1] - known[1], flat[0], flat[1], fixed))
    print()
    print("| case | map error: object | air | far air (r^2 > 2) | mean ratio: object / air / far air | "
          "time: auto / global / map estimate |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        a = row["accuracy"]
        print("| %s | %.1f %% | %.1f %% | %.1f %% | %.3f / %.3f / %.3f | %.1f / %.1f / %.2f s |" % (
            row["name"], 100 * a["object"][0], 100 * a["air"][0], 100 * a["far air"][0], a["object"][1],
            a["air"][1], a["far air"][1], row["auto seconds"], row["global seconds"], row["map seconds"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", default=",".join(CASES), help="comma-separated, of: " + ", ".join(CASES))
    parser.add_argument("--threads", type=int, default=0, help="threads per run (default: every core)")
    parser.add_argument("--seed", type=int, default=1, help="the noise's seed (default 1)")
    options = parser.parse_args()
    names = options.cases.split(",")
    for name in names:
        if name not in CASES:
            parser.error("unknown case %r; the cases are %s" % (name, ", ".join(CASES)))
    rows = []
    for name in names:
        start = time.time()
        rows.append(run_case(name, options))
        print("%s: %.0f s" % (name, time.time() - start), file=sys.stderr, flush=True)
    report(rows)


if __name__ == "__main__":
    main()
