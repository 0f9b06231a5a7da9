#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the benchmarks (Release) and prints today's figures: the whole-process
# comparison, then the micro-benchmarks.
#   bench/run.sh [--frames N] [--repeats N]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVEXLAR_BENCH=ON -DVEXLAR_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
# The same program linked with the shared libraries, as the Debian package is, for
# its start-up time.
cmake -S . -B build-bench-shared -DCMAKE_BUILD_TYPE=Release -DVEXLAR_TESTS=OFF \
  -DVEXLAR_STATIC_LIBRARIES=OFF >/dev/null
cmake --build build-bench-shared -j"$(nproc)" --target vexlar vexlar-nxmx >/dev/null
# Every figure is printed; a missed target makes the script fail at the end.
status=0
/usr/bin/python3 bench/compare.py build-bench --shared-vexlar build-bench-shared/src/vexlar "$@" ||
  status=$?
# vexlar-nxmx side by side with vexlar's CBF series on the same frames.
/usr/bin/python3 bench/nxmx_compare.py build-bench "$@" || status=$?
# vexlar-nxmx's start-up, with the static archives and with the shared libraries.
/usr/bin/python3 bench/nxmx_startup.py build-bench --shared build-bench-shared || status=$?
# What making the files durable costs: the syncs as built, none, one per file.
/usr/bin/python3 bench/sync_cost.py build-bench || status=$?
# The Python commands' start-up: --help and a small run of each.
/usr/bin/python3 bench/python_startup.py build-bench || status=$?
# vexlar-look on a 3600-frame run, from CBF files and from an NXmx file.
/usr/bin/python3 bench/look_bench.py build-bench || status=$?
# The Python readers' checked chunk decoding against HDF5's filters, and vexlar-look
# on a file of 65,535 frames holding 10.
/usr/bin/python3 bench/nxmx_read.py build-bench || status=$?
# The beam centre found from the frames (--dials adds dials.search_beam_position).
/usr/bin/python3 bench/beam_centre_bench.py build-bench || status=$?
echo
build-bench/bench/vexlar-micro
exit "$status"
