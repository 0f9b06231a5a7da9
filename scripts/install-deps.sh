#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs the Debian packages that building, testing and benchmarking need, when
# any is missing. Needs root (or sudo) only when something must be installed.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libcbf-dev libhdf5-dev libtiff-dev liburing-dev
  libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-fabio python3-numpy python3-scipy python3-tifffile python3-matplotlib python3-pil
  libtiff-tools cbflib-bin valgrind
  dials mandoc man-db hyperfine dpkg-dev time lintian strace
  liblz4-dev libaec-dev zlib1g-dev nlohmann-json3-dev bitshuffle python3-h5py python3-lz4
  python3-venv python3-pip python3-setuptools
  slurmctld slurmd slurm-client munge
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
