"""The factor k of the automatic strength h = k * sigma, chosen by measurement.

    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBLOCKNLM_PYTHON=OFF -DBLOCKNLM_TESTS=OFF
    cmake --build build -j 8 --target blocknlm
    /usr/bin/python3 bench/strengthFactor.py [build/blocknlm] [--seeds 1,2] [--threads 8] [--gaussian-noise]

For each noise level (1, 3, 5, 9 and 15 % of the brightest tissue) and each
estimator (rician, gaussian) it writes the 128^3 phantom, takes sigma as
`blocknlm noise` estimates it, and denoises the phantom with fixed strengths:
a grid of factors of sigma, refined by golden-section search around the best
h for the object and for the whole volume, and the candidate factors. PSNR
takes the clean phantom's largest magnitude as its peak (as `blocknlm psnr`
does) and is scored twice: over the object (the clean phantom's voxels above
--object-threshold; the phantom's background is exactly 0) and over the whole
volume. The phantom's noise is Rician; --gaussian-noise adds rows of the
gaussian estimator on the same head with additive Gaussian noise, the data
it is made for (they then count in the choice too). With several seeds, the
PSNR of a strength is the mean over the seeds. A candidate's loss is the best
fixed h's PSNR minus its own.

The chosen factor is the candidate with the smallest mean whole-volume loss
among those that lose at most --object-limit dB on the object at every noise
level and for both estimators. Files go to a temporary folder, removed at the
end; the tables are printed in markdown on stdout, progress on stderr.
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import nibabel
import numpy as np

LEVELS = (1.0, 3.0, 5.0, 9.0, 15.0)
ESTIMATORS = ("rician", "gaussian")
# Finer steps from 1 to 1.1, where the largest object loss crosses 0.5 dB.
CANDIDATES = (0.8, 0.9, 1.0, 1.03, 1.05, 1.06, 1.07, 1.08, 1.1, 1.12, 1.15, 1.2, 1.3, 1.5)
# The coarse grid of factors that brackets the best fixed h; it is widened
# upwards while the best sits at its top.
COARSE = (0.6, 0.7) + CANDIDATES + (1.75, 2.0)
GOLDEN = (math.sqrt(5.0) - 1.0) / 2.0


def parseArguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("blocknlm", nargs="?", default="build/blocknlm", help="the built command line tool")
    parser.add_argument("--seeds", default="1", help="phantom seeds, comma-separated (default 1)")
    parser.add_argument("--threads", type=int, default=8, help="threads per run (default 8)")
    parser.add_argument("--size", type=int, default=128, help="phantom edge in voxels (default 128)")
    parser.add_argument("--levels", default=",".join("%g" % level for level in LEVELS),
                        help="noise levels in percent, comma-separated")
    parser.add_argument("--object-threshold", type=float, default=1.0,
                        help="clean intensity above which a voxel is the object (default 1)")
    parser.add_argument("--object-limit", type=float, default=0.5,
                        help="largest object loss in dB a chosen factor may have anywhere (default 0.5)")
    parser.add_argument("--gaussian-noise", action="store_true",
                        help="also score the gaussian estimator on the phantom with additive Gaussian noise "
                             "in place of Rician noise (numpy's generator, the same seed)")
    parser.add_argument("--tolerance", type=float, default=0.005,
                        help="width in units of sigma at which the golden-section search stops (default 0.005)")
    options = parser.parse_args()
    options.seeds = [int(seed) for seed in options.seeds.split(",")]
    options.levels = [float(level) for level in options.levels.split(",")]
    options.blocknlm = os.path.abspath(options.blocknlm)
    if not os.access(options.blocknlm, os.X_OK):
        parser.error("%s is not an executable; build it first (see the usage above) or give its path" %
                     options.blocknlm)
    return options


def run(arguments):
    result = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("failed (exit %d): %s\n%s" % (result.returncode, " ".join(arguments), result.stderr))
    return result.stdout


def readVolume(path):
    return np.asarray(nibabel.load(path).dataobj, dtype=np.float64)


class Phantom:
    """One noisy phantom with its clean image, and the scores of strengths on it."""

    def __init__(self, options, folder, level, seed, gaussian=False):
        self.options = options
        name = "%g-%d%s.nii" % (level, seed, "-gaussian" if gaussian else "")
        self.noisy = os.path.join(folder, "noisy-" + name)
        clean = os.path.join(folder, "clean-" + name)
        size = "%d,%d,%d" % ((options.size,) * 3)
        run([options.blocknlm, "phantom", self.noisy, "--size", size, "--noise-percent", "%g" % level,
             "--seed", str(seed), "--clean", clean])
        self.clean = readVolume(clean)
        if gaussian:
            # The same head with noise of the same sigma (level % of intensity 100), added, not Rician.
            image = nibabel.load(clean)
            noise = np.random.default_rng(seed).standard_normal(self.clean.shape)
            noisy = (self.clean + level * noise).astype(np.float32)
            nibabel.save(nibabel.Nifti1Image(noisy, image.affine, image.header), self.noisy)
        self.peak = float(np.max(np.abs(self.clean)))
        self.object = self.clean > options.object_threshold
        self.background = ~self.object
        self.output = os.path.join(folder, "denoised.nii")
        self.cleanPath = clean
        self.checked = False

    def sigma(self, estimator):
        return float(run([self.options.blocknlm, "noise", self.noisy, "--noise", estimator]).split()[0])

    def score(self, estimator, strength):
        """(object PSNR, whole-volume PSNR, share of background voxels above 1) of a fixed strength."""
        run([self.options.blocknlm, "denoise", self.noisy, self.output, "--noise", estimator, "--strength",
             "%.9g" % strength, "--threads", str(self.options.threads), "--datatype", "float64", "--force",
             "--quiet"])
        denoised = readVolume(self.output)
        squares = np.square(denoised / self.peak - self.clean / self.peak)
        objectPsnr = -10.0 * math.log10(float(np.mean(squares[self.object])))
        wholePsnr = -10.0 * math.log10(float(np.mean(squares)))
        above = float(np.mean(denoised[self.background] > 1.0))
        if not self.checked:
            # The whole-volume figure is the one `blocknlm psnr` prints.
            printed = float(run([self.options.blocknlm, "psnr", self.cleanPath, self.output]))
            if abs(printed - wholePsnr) > 0.006:
                sys.exit("whole-volume PSNR %.3f differs from blocknlm psnr's %.2f" % (wholePsnr, printed))
            self.checked = True
        os.unlink(self.output)
        return objectPsnr, wholePsnr, above


class Setting:
    """One noise level and estimator, over every seed: PSNR as a function of h."""

    def __init__(self, phantoms, estimator):
        self.phantoms = phantoms
        self.estimator = estimator
        self.sigmas = [phantom.sigma(estimator) for phantom in phantoms]
        self.sigma = sum(self.sigmas) / len(self.sigmas)
        self.cache = {}
        self.runs = 0

    def scores(self, strengths):
        """Mean over the seeds of the scores, phantom i denoised with strengths[i]."""
        results = []
        for phantom, strength in zip(self.phantoms, strengths):
            key = (id(phantom), round(strength, 6))
            if key not in self.cache:
                self.cache[key] = phantom.score(self.estimator, strength)
                self.runs += 1
            results.append(self.cache[key])
        return tuple(sum(values) / len(values) for values in zip(*results))

    def atStrength(self, strength):
        return self.scores([strength] * len(self.phantoms))

    def atFactor(self, factor):
        """The automatic strength with this factor: each seed's own sigma times it."""
        return self.scores([factor * sigma for sigma in self.sigmas])

    def best(self, metric, tolerance):
        """(h, PSNR) of the best fixed strength for metric 0 (object) or 1 (whole volume)."""
        factors = sorted(COARSE)
        values = [self.atStrength(factor * self.sigma)[metric] for factor in factors]
        while values.index(max(values)) == len(values) - 1:
            factors.append(factors[-1] * 1.25)
            values.append(self.atStrength(factors[-1] * self.sigma)[metric])
        top = values.index(max(values))
        low, high = factors[max(top - 1, 0)], factors[min(top + 1, len(factors) - 1)]
        a, b = high - GOLDEN * (high - low), low + GOLDEN * (high - low)
        valueA, valueB = (self.atStrength(x * self.sigma)[metric] for x in (a, b))
        while high - low > tolerance:
            if valueA >= valueB:
                high, b, valueB = b, a, valueA
                a = high - GOLDEN * (high - low)
                valueA = self.atStrength(a * self.sigma)[metric]
            else:
                low, a, valueA = a, b, valueB
                b = low + GOLDEN * (high - low)
                valueB = self.atStrength(b * self.sigma)[metric]
        tried = [(self.atStrength(factor * self.sigma)[metric], factor) for factor in factors + [a, b]]
        value, factor = max(tried)
        return factor * self.sigma, value


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def main():
    options = parseArguments()
    started = time.monotonic()
    results = []
    with tempfile.TemporaryDirectory(prefix="strengthFactor-") as folder:
        for level in options.levels:
            phantoms = [Phantom(options, folder, level, seed) for seed in options.seeds]
            runs = [(phantoms, estimator, estimator) for estimator in ESTIMATORS]
            if options.gaussian_noise:
                gaussianPhantoms = [Phantom(options, folder, level, seed, True) for seed in options.seeds]
                runs.append((gaussianPhantoms, "gaussian", "gaussian, Gaussian noise"))
            for phantoms, estimator, label in runs:
                setting = Setting(phantoms, estimator)
                bestObject = setting.best(0, options.tolerance)
                bestWhole = setting.best(1, options.tolerance)
                candidates = {factor: setting.atFactor(factor) for factor in CANDIDATES}
                results.append((level, label, setting.sigma, bestObject, bestWhole, candidates))
                print("%g %% %s: sigma %.4g, best h %.4g (object) %.4g (whole), %d runs, %.0f s" %
                      (level, label, setting.sigma, bestObject[0], bestWhole[0], setting.runs,
                       time.monotonic() - started), file=sys.stderr, flush=True)

    objectLoss = {factor: [r[3][1] - r[5][factor][0] for r in results] for factor in CANDIDATES}
    wholeLoss = {factor: [r[4][1] - r[5][factor][1] for r in results] for factor in CANDIDATES}
    allowed = [factor for factor in CANDIDATES if max(objectLoss[factor]) <= options.object_limit]
    if not allowed:
        sys.exit("no candidate loses at most %g dB on the object everywhere" % options.object_limit)
    chosen = min(allowed, key=lambda factor: sum(wholeLoss[factor]) / len(results))

    size = "%d^3" % options.size
    seeds = ",".join(str(seed) for seed in options.seeds)
    print("%s phantom (seeds %s), search radius 5, patch radius 1, %d threads; object = clean > %g "
          "(PSNR peak: the clean phantom's largest sample); loss = best fixed h's PSNR minus the factor's\n" %
          (size, seeds, options.threads, options.object_threshold))
    rows = []
    for level, estimator, sigma, bestObject, bestWhole, candidates in results:
        rows.append(["%g %%" % level, estimator, "%.4g" % sigma,
                     "%.3g (%.2fσ̂)" % (bestObject[0], bestObject[0] / sigma), "%.2f" % bestObject[1],
                     "%.3g (%.2fσ̂)" % (bestWhole[0], bestWhole[0] / sigma), "%.2f" % bestWhole[1],
                     "%.2f / %.2f" % (candidates[1.0][0], candidates[1.0][1]),
                     "%.2f / %.2f" % (candidates[chosen][0], candidates[chosen][1])])
    print(table(["noise", "estimator", "σ̂", "best h, object", "object dB", "best h, whole", "whole dB",
                 "h = σ̂: object / whole dB", "h = %gσ̂: object / whole dB" % chosen], rows))

    labels = ["%g %% %s" % (r[0], r[1]) for r in results]
    for title, losses in (("Object loss in dB", objectLoss), ("Whole-volume loss in dB", wholeLoss)):
        print("\n%s, by factor k of h = k·σ̂:\n" % title)
        rows = [[label] + ["%.2f" % losses[factor][i] for factor in CANDIDATES] for i, label in enumerate(labels)]
        rows.append(["**largest**"] + ["%.2f" % max(losses[factor]) for factor in CANDIDATES])
        rows.append(["**mean**"] + ["%.2f" % (sum(losses[factor]) / len(results)) for factor in CANDIDATES])
        print(table(["setting"] + ["%g" % factor for factor in CANDIDATES], rows))

    gains = [wholeLoss[1.0][i] - wholeLoss[chosen][i] for i in range(len(results))]
    print("\nChosen: k = %g, the smallest mean whole-volume loss (%.2f dB; k = 1: %.2f dB) among the factors "
          "losing at most %g dB on the object everywhere (k = %g: at most %.2f dB). Against k = 1 it gains "
          "%.2f to %.2f dB on the whole volume and loses %.2f to %.2f dB on the object." %
          (chosen, sum(wholeLoss[chosen]) / len(results), sum(wholeLoss[1.0]) / len(results),
           options.object_limit, chosen, max(objectLoss[chosen]), min(gains), max(gains),
           min(objectLoss[chosen][i] - objectLoss[1.0][i] for i in range(len(results))),
           max(objectLoss[chosen][i] - objectLoss[1.0][i] for i in range(len(results)))))
    for level, estimator, sigma, bestObject, bestWhole, candidates in results:
        if level == 3.0:
            print("At 3 %% (%s), background voxels above 1: %.1f %% with k = 1, %.1f %% with k = %g." %
                  (estimator, 100.0 * candidates[1.0][2], 100.0 * candidates[chosen][2], chosen))
    print("\n%.0f s in all." % (time.monotonic() - started))


if __name__ == "__main__":
    main()
