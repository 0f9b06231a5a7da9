#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs one for SECONDS:
#   fuzz/run.sh raw_frame|tiff_frame|command_line|cbf_writer|experiment|nxmx_chunks|all SECONDS
# The seed corpus is made fresh by the sample generator; findings land in
# fuzz/artifacts/. Exits non-zero on a finding. nxmx_chunks is the Python readers'
# checked chunk decoder, fed by the bounded randomized harness fuzz/nxmx_chunks.py
# (no build needed).
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?target}
seconds=${2:?seconds}
build=build-fuzz

if [ "$target" != nxmx_chunks ]; then
  cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLAR_FUZZ=ON -DVEXLAR_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
fi

seed() {  # seed TARGET DIR
  local t=$1 dir=$2 tmp
  mkdir -p "$dir"
  tmp=$(mktemp -d)
  case "$t" in
    raw_frame)
      "$build/tools/vexlar-make-series" -w 16 -h 16 "$tmp" 1 2
      "$build/tools/vexlar-make-series" -w 300 -h 3 "$tmp" 3 3
      "$build/tools/vexlar-make-series" -w 512 -h 2 "$tmp" 4 4
      for f in "$tmp"/*.bin; do { printf '\000\003'; cat "$f"; } > "$dir/$(basename "$f")"; done
      ;;
    tiff_frame)
      "$build/tools/vexlar-make-series" -w 16 -h 16 "$tmp" 1 1
      tail -c +16 "$tmp/frame_value_1.bin" > "$tmp/pixels"
      for c in none lzw zip packbits; do
        raw2tiff -w 16 -l 16 -d short -c "$c" "$tmp/pixels" "$dir/short-$c.tif"
        raw2tiff -w 32 -l 8 -d byte -c "$c" "$tmp/pixels" "$dir/byte-$c.tif"
      done
      ;;
    cbf_writer)
      printf '\040\040\000\001\002\003\004' > "$dir/small"
      printf '\037\037\037\377\377\377\177\000\000\000\200' > "$dir/steep"
      ;;
    command_line)
      printf -- '-c\0001:10\000-o\000out' > "$dir/series"
      printf -- '-s4\000-X\0001\000-f\000x.tif\000-o\000y' > "$dir/single"
      printf -- '-V\000-h' > "$dir/built"
      printf -- '-b\0002.5e1\000-c3x9\000-oout\000-v\000-d\000' > "$dir/background"
      ;;
    experiment)
      printf '{"format": "vexlar-experiment", "version": 1}' > "$dir/bare"
      ;;
  esac
  rm -rf "$tmp"
  cp fuzz/regressions/"$t"/* "$dir"/
}

run() {  # run TARGET
  local t=$1 corpus="fuzz/corpus-$1"
  seed "$t" "$corpus"
  mkdir -p fuzz/artifacts
  echo "--- fuzz_$t for ${seconds}s"
  local log status=0
  log=$(mktemp)
  if [ "$t" = nxmx_chunks ]; then
    /usr/bin/python3 fuzz/nxmx_chunks.py --seconds "$seconds" --artifacts fuzz/artifacts "$corpus" \
      >"$log" 2>&1 || status=$?
  else
    "$build/fuzz/fuzz_$t" "$corpus" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -malloc_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix=fuzz/artifacts/"$t"- \
      >"$log" 2>&1 || status=$?
  fi
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|stat::refused_as_damaged|==[0-9]+==|SUMMARY)|ERROR|Test unit written|^finding" "$log" || true
  [ "$status" -eq 0 ] || tail -n 60 "$log"
  rm -f "$log"
  return "$status"
}

if [ "$target" = all ]; then
  for t in raw_frame tiff_frame command_line cbf_writer experiment nxmx_chunks; do run "$t"; done
else
  run "$target"
fi
