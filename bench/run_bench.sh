#!/usr/bin/env bash
# Benchmark of KORVE on the nb = 128, nd = 192 model: time per iteration, speed-up
# and peak memory on the plain walk (KORVE_THREADS=1), on the tables with one
# thread (as KORVE runs by default on a one-thread machine), and at 2, 4 and all
# threads; identical outputs; and the ratio to an MLEM written with scipy sparse
# matrices on the same files.
#
#   bash bench/run_bench.sh [iterations]      (default 100)
#
# Builds what it needs in build-bench/ (BENCH_BUILD overrides), works in
# build-bench/bench-run/. The model comes from the project's make_system_model
# when it builds, otherwise from the synthetic bench/make_bench_model; the counts
# are a phantom projected through that model (make_bench_model --counts).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$root/build-bench}"
iterations="${1:-100}"
repeats=3  # each run is repeated and its fastest time kept

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j8 --target KORVE korve_one_core make_bench_model > /dev/null
korve="$build/reconstructor/KORVE"
work="$build/bench-run"
rm -rf "$work"
mkdir -p "$work/model"
cd "$work/model"
if cmake --build "$build" -j8 --target make_system_model > /dev/null 2>&1 &&
   "$build/tools/make_system_model" --nb 128 --out . > ../model.txt; then
  source="project model generator (tools/make_system_model --nb 128)"
else
  "$build/bench/make_bench_model" 128 > ../model.txt
  source="synthetic model (bench/make_bench_model 128)"
fi
"$build/bench/make_bench_model" --counts
read -r boxes entries < cnts
model_bytes=$(( $(stat -c %s pixel_sequence cnt_per_pixel tube_no pbd raw_proj | paste -sd+) ))

if [ -x /usr/bin/time ]; then
  timer=(/usr/bin/time -f "%M" -o rss.txt)
elif [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
  apt-get install -y -qq time > /dev/null 2>&1 || true
  timer=(/usr/bin/time -f "%M" -o rss.txt)
fi

all=$(nproc)
# "1c": one thread on the tables, from bench/korve_one_core, which runs KORVE as
# on a machine with one hardware thread. It starts no thread of its own.
counts=(1 1c 2 4)
[ "$all" -gt 4 ] && counts+=("$all")

# Runs KORVE with the given threads; sets ms (per iteration) and rss_kb.
run_korve() {
  local threads=$1 dir="$work/t$1" best="" rep program="$korve"
  if [ "$threads" = 1c ]; then
    program="$build/bench/korve_one_core"
    threads=""
  fi
  rss_kb="-"
  for ((rep = 0; rep < repeats; ++rep)); do
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$work/model"/{nbnd,cnts,pixel_sequence,cnt_per_pixel,tube_no,pbd,raw_proj} "$dir"
    (
      cd "$dir"
      if [ -x /usr/bin/time ]; then
        KORVE_THREADS=$threads /usr/bin/time -f "%M" -o rss.txt "$program" "$iterations" > console.txt
      else
        KORVE_THREADS=$threads "$program" "$iterations" > console.txt
      fi
    )
    local clock
    clock=$(sed -n 's/^Using Clock: Total cost : //p' "$dir/console.txt")
    local this
    this=$(awk -v c="$clock" -v n="$iterations" 'BEGIN { printf "%.3f", c * 1000 / n }')
    if [ -z "$best" ] || awk -v a="$this" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$this; fi
    [ -f "$dir/rss.txt" ] && rss_kb=$(tail -1 "$dir/rss.txt") && rm "$dir/rss.txt"
  done
  ms=$best
}

label_of() {
  case $1 in
    1) echo "plain walk" ;;
    1c) echo "1 thread" ;;
    *) echo "$1 threads" ;;
  esac
}

echo "KORVE benchmark: $source"
echo "  $boxes boxes, $entries entries, model and counts $model_bytes bytes; $iterations iterations, best of $repeats"
echo "  machine: $all hardware threads ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"
# Other work on the machine slows the runs with many threads most; it is shown
# so that figures from different runs can be compared.
echo "  load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf "%-10s %14s %9s %14s %12s\n" threads "ms/iteration" speed-up "peak memory" "x model"
declare -A per
for t in "${counts[@]}"; do
  run_korve "$t"
  per[$t]=$ms
  speed=$(awk -v a="${per[1]}" -v b="$ms" 'BEGIN { printf "%.2f", a / b }')
  if [ "$rss_kb" = "-" ]; then
    mem="(no /usr/bin/time)"
    ratio="-"
  else
    mem="$(awk -v k="$rss_kb" 'BEGIN { printf "%.1f MB", k / 1024 }')"
    ratio=$(awk -v k="$rss_kb" -v m="$model_bytes" 'BEGIN { printf "%.2f", k * 1024 / m }')
  fi
  label=$t
  [ "$t" = 1 ] && label="1 (plain)"
  [ "$t" = 1c ] && label="1 (tables)"
  printf "%-10s %14s %9s %14s %12s\n" "$label" "$ms" "$speed" "$mem" "$ratio"
done

echo
same=yes
for t in "${counts[@]}"; do
  [ "$t" = 1 ] && continue
  for f in "$work/t1"/KORVE_*; do
    if ! cmp -s "$f" "$work/t$t/$(basename "$f")"; then
      echo "DIFFERENT: $(basename "$f") at $t threads"
      same=no
    fi
  done
  if ! diff -q <(grep -v 'Total cost\|It.s' "$work/t1/console.txt") \
               <(grep -v 'Total cost\|It.s' "$work/t$t/console.txt") > /dev/null; then
    echo "DIFFERENT: console at $t threads"
    same=no
  fi
done
echo "load average after the KORVE runs: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "outputs identical at every thread count (log, $(ls "$work/t1"/KORVE_zAdu_* | wc -l) snapshot files, console): $same"

python=/usr/bin/python3
if ! "$python" -c 'import numpy, scipy' 2> /dev/null && [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null; then
  echo "installing python3-numpy and python3-scipy ..."
  (apt-get update -qq && apt-get install -y -qq python3-numpy python3-scipy) > /dev/null 2>&1 || true
fi
echo
if "$python" -c 'import numpy, scipy' 2> /dev/null; then
  cd "$work/model"
  best=""
  for ((rep = 0; rep < repeats; ++rep)); do
    this=$(OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 \
           "$python" "$root/bench/mlem_scipy.py" "$iterations" | cut -d' ' -f1)
    if [ -z "$best" ] || awk -v a="$this" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$this; fi
  done
  echo "scipy CSR float32 MLEM, one thread: $best ms/iteration"
  for t in "${counts[@]}"; do
    printf "  KORVE, %-12s %6s x the scipy time\n" "$(label_of "$t"):" \
      "$(awk -v a="${per[$t]}" -v b="$best" 'BEGIN { printf "%.3f", a / b }')"
  done
else
  echo "scipy row skipped: /usr/bin/python3 has no numpy/scipy (install python3-numpy python3-scipy as root)"
fi
[ "$same" = yes ]
