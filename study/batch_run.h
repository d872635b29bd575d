// The slices of a study reconstructed in this process on the engine, in batches over one
// model: sendrik per slice as a program, then the batch; progress, interruption, failures.
#pragma once

#include <vector>

#include "local_run.h"

// Runs every slice of the study that is not done yet: batches of setup.jobs slices on
// setup.threads threads. pictures_follow: this process draws the study's pictures after
// it (a Slurm task does not).
run_summary run_slices_batched(const std::vector<int> &slices, bool pictures_follow);
