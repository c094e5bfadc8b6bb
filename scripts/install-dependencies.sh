#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, if any
# is missing. Needs root (or sudo) only when something is to be installed.
set -euo pipefail

packages=(cmake g++ make libgtest-dev libbenchmark-dev octave octave-dev
          libnifti2-dev libcli11-dev libstb-dev zlib1g-dev
          pybind11-dev python3-dev python3-numpy python3-nibabel python3-dask python3-distributed
          python3-zarr python3-pytest python3-tqdm
          python3-venv python3-pip python3-setuptools python3-wheel python3-yaml
          strace passwd)  # strace kills a run between two commits, useradd makes a second user
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
