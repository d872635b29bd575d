#!/usr/bin/env bash
# Benchmark of a dynamic study on Slurm: a simulated scan of F frames of S slices, run here
# (reconstruct_study --frames) and submitted with --slurm to the one-node test cluster
# (tests/slurm/cluster.sh) in groups of K frame slices, from submission to the assembly's end.
#
#   bash bench/dynamic_slurm_bench.sh [frames] [slices] [iterations] [K...]   (default 8 2 50 16 4)
#
# Builds in build-bench/ (BENCH_BUILD overrides), works in build-bench/dynamic-slurm-run/
# (the cluster's files in its cluster/, stopped at the end). Prints the wall times and checks
# that every submission left the local run's snapshots and BIDS image.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD:-$root/build-bench}"
frames="${1:-8}" slices="${2:-2}" iterations="${3:-50}"
shift $(( $# < 3 ? $# : 3 ))
groups=("$@")
[[ ${#groups[@]} -gt 0 ]] || groups=(16 4)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j8 --target KORVE sendrik reconstruct_study make_system_model \
    simulate_scan > /dev/null
study="$build/study/reconstruct_study"
work="$build/dynamic-slurm-run"
rm -rf "$work"
mkdir -p "$work/model"
cd "$work"
bash "$root/tests/slurm/cluster.sh" start "$work/cluster" > cluster.log 2>&1 ||
  { echo "the test cluster did not start (see $work/cluster.log)" >&2; exit 1; }
trap 'bash "$root/tests/slurm/cluster.sh" stop "$work/cluster" >> cluster.log 2>&1' EXIT
export SLURM_CONF="$work/cluster/slurm.conf"
"$build/tools/make_system_model" --nb 128 --out model > /dev/null
"$build/tools/simulate_scan" --frames "${frames}x60" --slices "$slices" --out scan > /dev/null
options=(--frames scan/frames.tsv --model model --iterations "$iterations" --radionuclide F-18
         --tracer FDG --injected-activity-mbq 10 --injection-time 10:00:00)
image=bids/sub-01/pet/sub-01_rec-mlem_pet.nii.gz

now() { date +%s.%N; }
# The job's state from the controller, polled until it ended.
wait_job() {
  local state
  while :; do
    state=$(scontrol show job "$1" | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p')
    case "$state" in PENDING | RUNNING | CONFIGURING | COMPLETING | "") sleep 0.2 ;; *) echo "$state"; return ;; esac
  done
}

t0=$(now)
"$study" "${options[@]}" --out local.study > /dev/null 2>> study.log
t1=$(now)
printf 'frames %d x %d slices, %d iterations, nb 128, node of %d CPUs\n' "$frames" "$slices" \
    "$iterations" "$(scontrol show node | sed -n 's/.*CPUTot=\([0-9]*\).*/\1/p')"
printf 'run here (one process)              %8.2f s\n' "$(echo "$t1 - $t0" | bc -l)"
for k in "${groups[@]}"; do
  t0=$(now)
  out=$("$study" "${options[@]}" --slurm --slurm-allow-local-out --slices-per-task "$k" \
      --out "slurm-$k.study" 2>> study.log)
  assembly=$(sed -n 's/.*the assembly as job \([0-9]*\).*/\1/p' <<< "$out")
  tasks=$(sed -n 's/.*(\([0-9]*\) tasks\{0,1\},.*/\1/p' <<< "$out")
  state=$(wait_job "$assembly")
  t1=$(now)
  [[ $state == COMPLETED ]] || { echo "K $k: the assembly ended $state" >&2; exit 1; }
  for f in local.study/frames/*/slices/*/KORVE_zAdu_Image_"$iterations".raw; do
    cmp -s "$f" "slurm-$k.study/${f#local.study/}" || { echo "K $k: $f differs" >&2; exit 1; }
  done
  cmp -s "local.study/$image" "slurm-$k.study/$image" || { echo "K $k: the BIDS image differs" >&2; exit 1; }
  printf 'Slurm, K = %-3d (%3d tasks)          %8.2f s\n' "$k" "$tasks" "$(echo "$t1 - $t0" | bc -l)"
done
echo "same snapshots and BIDS image: yes"
