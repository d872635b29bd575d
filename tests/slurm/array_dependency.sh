#!/usr/bin/env bash
# Checks the test cluster of cluster.sh the way the study's Slurm mode uses it: a job array,
# a job that depends on it (afterok), and a failing array whose dependent job is cancelled.
# usage: array_dependency.sh DIR   (DIR as given to cluster.sh start)
set -uo pipefail

dir=$(cd "$1" && pwd) || exit 1
export SLURM_CONF=$dir/slurm.conf
work=$dir/jobs
rm -rf "$work" && mkdir -p "$work" || exit 1
fail() { echo "FAIL: $*" >&2; exit 1; }

# The state of a job, polled with a bound (sbatch --wait polls far too rarely).
wait_end() {
    local job=$1 state i
    for ((i = 0; i < 600; i++)); do
        state=$(scontrol show job "$job" 2>/dev/null | grep -o 'JobState=[A-Z_]*' | head -n 1)
        state=${state#JobState=}
        case $state in
            COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY) echo "$state"; return 0 ;;
        esac
        sleep 0.1
    done
    echo "still ${state:-unknown} after 60 s"
    return 1
}

cat >"$work/task.sh" <<'EOF'
#!/bin/bash
# One array task: its number and the cores it may use; task FAIL_TASK fails.
[[ ${SLURM_ARRAY_TASK_ID} == "${FAIL_TASK:-none}" ]] && exit 3
echo "$SLURM_ARRAY_TASK_ID $(grep Cpus_allowed_list /proc/self/status | cut -f2)" >"$OUT_DIR/task.$SLURM_ARRAY_TASK_ID"
EOF
cat >"$work/gather.sh" <<'EOF'
#!/bin/bash
# Runs only after every array task succeeded: gathers their files in task order.
for i in 1 2 3 4 5 6 7 8; do cat "$OUT_DIR/task.$i" || exit 1; done >"$OUT_DIR/all"
EOF

# An array of 8 tasks of 2 cores each, then the job that needs them all.
mkdir -p "$work/ok"
array=$(OUT_DIR=$work/ok sbatch --parsable --array=1-8 --cpus-per-task=2 -o "$work/ok/%a.log" "$work/task.sh") ||
    fail "sbatch of the array"
gather=$(OUT_DIR=$work/ok sbatch --parsable --dependency=afterok:$array -o "$work/ok/gather.log" "$work/gather.sh") ||
    fail "sbatch of the dependent job"
state=$(wait_end "$gather") || fail "dependent job: $state"
[[ $state == COMPLETED ]] || fail "dependent job ended $state"
[[ $(cut -d' ' -f1 "$work/ok/all" | tr '\n' ' ') == "1 2 3 4 5 6 7 8 " ]] ||
    fail "the dependent job did not see every task: $(cat "$work/ok/all")"
# task/affinity gives each task exactly the two cores it asked for.
while read -r task cores; do
    n=$(awk -F, '{ n = 0; for (i = 1; i <= NF; i++) { split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1) } print n }' <<<"$cores")
    [[ $n == 2 ]] || fail "task $task may use cores $cores, not 2"
done <"$work/ok/all"

# A failing task: the dependent job can never run and is cancelled, not left pending.
mkdir -p "$work/bad"
array=$(OUT_DIR=$work/bad FAIL_TASK=3 sbatch --parsable --array=1-8 -o "$work/bad/%a.log" "$work/task.sh") ||
    fail "sbatch of the failing array"
gather=$(OUT_DIR=$work/bad sbatch --parsable --dependency=afterok:$array -o "$work/bad/gather.log" "$work/gather.sh") ||
    fail "sbatch of the second dependent job"
state=$(wait_end "$gather") || fail "dependent job of the failing array: $state"
[[ $state == CANCELLED ]] || fail "dependent job of a failing array ended $state"
[[ -e $work/bad/all ]] && fail "the dependent job ran although a task failed"
state=$(wait_end "${array}_3") || fail "task 3: $state"
[[ $state == FAILED ]] || fail "task 3 ended $state"

# A job asking for more cores than the node has is refused at once.
cores=$(scontrol show node | grep -o 'CPUTot=[0-9]*' | cut -d= -f2)
if sbatch --parsable --cpus-per-task=$((cores + 1)) --wrap true >/dev/null 2>"$work/toobig.err"; then
    fail "a job asking for $((cores + 1)) cores was accepted"
fi
echo "array, dependency, failure and refusal as expected"
