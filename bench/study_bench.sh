#!/usr/bin/env bash
# Benchmark of a whole study: a 32-slice simulated scan at 50 iterations on the nb = 128
# model, reconstruct_study with its defaults against the plain loop a user would write (for
# each slice in turn: a folder with the model, sendrik, KORVE with all threads), in one run.
#
#   bash bench/study_bench.sh [slices] [iterations] [repeats]    (default 32 50 3)
#
# Builds in build-bench/ (BENCH_BUILD overrides), works in build-bench/study-run/. Prints
# the wall time of each (the fastest of the repeats, taken in turn), their ratio, and checks
# that both left the same snapshots.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$root/build-bench}"
slices="${1:-32}" iterations="${2:-50}" repeats="${3:-3}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j8 --target KORVE sendrik reconstruct_study make_system_model \
    simulate_scan > /dev/null
korve="$build/reconstructor/KORVE" sendrik="$build/sinogram/sendrik"
study="$build/study/reconstruct_study"
work="$build/study-run"
rm -rf "$work"
mkdir -p "$work/model"
cd "$work"
"$build/tools/make_system_model" --nb 128 --out model > /dev/null
"$build/tools/simulate_scan" --phantom rods --nb 128 --slices "$slices" --counts 2000000 \
    --seed 5 --out scan.dat --truth truth > /dev/null
size=$(stat -c %s scan.dat)

now() { date +%s.%N; }

# The loop by hand: one slice after the other, KORVE on as many threads as it takes.
plain_loop() {
  rm -rf loop && mkdir loop
  for ((s = 1; s <= slices; ++s)); do
    mkdir "loop/$s"
    ln -s "$work"/model/* "loop/$s/"
    (cd "loop/$s" && "$sendrik" "$work/scan.dat" "$size" "$s" > sendrik_console.txt &&
        "$korve" "$iterations" > KORVE_console.txt)
  done
}

run_study() {
  rm -rf scan.study
  "$study" --model model --iterations "$iterations" scan.dat > study_report.txt 2> study_progress.txt
}

best_loop="" best_study=""
for ((rep = 0; rep < repeats; ++rep)); do
  t0=$(now); plain_loop; t1=$(now); run_study; t2=$(now)
  l=$(awk "BEGIN { print $t1 - $t0 }") st=$(awk "BEGIN { print $t2 - $t1 }")
  best_loop=$(awk "BEGIN { b = \"$best_loop\"; print (b == \"\" || $l < b) ? $l : b }")
  best_study=$(awk "BEGIN { b = \"$best_study\"; print (b == \"\" || $st < b) ? $st : b }")
done

for ((s = 1; s <= slices; ++s)); do
  for k in $(seq 10 10 "$iterations"); do
    cmp -s "loop/$s/KORVE_zAdu_Image_$k.raw" \
        "scan.study/slices/$(printf %03d "$s")/KORVE_zAdu_Image_$k.raw" ||
      { echo "slice $s iteration $k differs between the loop and the study" >&2; exit 1; }
  done
done

cores=$(nproc)
echo "study benchmark: $slices slices, $iterations iterations, nb = 128, $cores cores" \
     "(load average $(cut -d' ' -f1 /proc/loadavg)), fastest of $repeats"
grep -E '^cores' scan.study/../study_report.txt | sed 's/^/  reconstruct_study /'
awk -v l="$best_loop" -v s="$best_study" 'BEGIN {
  printf "  plain loop         %7.2f s\n", l
  printf "  reconstruct_study  %7.2f s\n", s
  printf "  ratio              %7.3f  (study / loop)\n", s / l }'
echo "  snapshots identical in every slice"
