#!/usr/bin/env bash
# Benchmark of a dynamic study: a simulated scan of F frames of S slices at 50 iterations on
# the nb = 128 model, reconstruct_study --frames (every frame's slices through the engine
# together, batched across frames over one model) against the loop a user would write (one
# static study per frame file, each reading the model and running its own few slices).
#
#   bash bench/dynamic_bench.sh [frames] [slices] [iterations] [repeats]   (default 16 2 50 2)
#
# Builds in build-bench/ (BENCH_BUILD overrides), works in build-bench/dynamic-run/. Prints
# the wall time of each (the fastest of the repeats), their ratio, and checks that both left
# the same snapshots.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$root/build-bench}"
frames="${1:-16}" slices="${2:-2}" iterations="${3:-50}" repeats="${4:-2}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j8 --target KORVE sendrik reconstruct_study make_system_model \
    simulate_scan > /dev/null
study="$build/study/reconstruct_study"
work="$build/dynamic-run"
rm -rf "$work"
mkdir -p "$work/model"
cd "$work"
"$build/tools/make_system_model" --nb 128 --out model > /dev/null
"$build/tools/simulate_scan" --frames "${frames}x60" --slices "$slices" --out scan > /dev/null
tracer=(--radionuclide F-18 --tracer FDG --injected-activity-mbq 10 --injection-time 10:00:00)

now() { date +%s.%N; }
best_dynamic=1e9 best_loop=1e9
for ((r = 1; r <= repeats; ++r)); do
  rm -rf dynamic.study
  t0=$(now)
  "$study" --frames scan/frames.tsv --model model --iterations "$iterations" "${tracer[@]}" \
      --out dynamic.study > /dev/null 2>> study.log
  t1=$(now)
  rm -rf loop && mkdir loop
  for ((f = 1; f <= frames; ++f)); do
    "$study" --model model --iterations "$iterations" --out "loop/$f" \
        "scan/$(printf 'frame_%02d.dat' "$f")" > /dev/null 2>> study.log
  done
  t2=$(now)
  best_dynamic=$(echo "$t1 - $t0" | bc -l | awk -v b="$best_dynamic" '{print ($1 < b) ? $1 : b}')
  best_loop=$(echo "$t2 - $t1" | bc -l | awk -v b="$best_loop" '{print ($1 < b) ? $1 : b}')
done

for ((f = 1; f <= frames; ++f)); do
  for ((s = 1; s <= slices; ++s)); do
    a="dynamic.study/frames/$(printf %03d "$f")/slices/$(printf %03d "$s")/KORVE_zAdu_Image_$iterations.raw"
    b="loop/$f/slices/$(printf %03d "$s")/KORVE_zAdu_Image_$iterations.raw"
    cmp -s "$a" "$b" || { echo "frame $f slice $s differs between the two" >&2; exit 1; }
  done
done
printf 'frames %d x %d slices, %d iterations, nb 128, %d cores\n' "$frames" "$slices" \
    "$iterations" "$(nproc)"
printf 'reconstruct_study --frames   %8.2f s\n' "$best_dynamic"
printf 'one study per frame          %8.2f s\n' "$best_loop"
printf 'ratio                        %8.2f\n' "$(echo "$best_loop / $best_dynamic" | bc -l)"
echo "same snapshots: yes"
