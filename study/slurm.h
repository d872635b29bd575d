// --slurm: the slices of a study that are not done as one Slurm job array, and the assembly as
// a job that waits for it; the scripts go into OUT/slurm/, the scheduler places the tasks.
#pragma once

#include <string>
#include <vector>

struct study_args;

// Slurm's own options for both sbatch calls, as one text: blanks separate words, '...' and
// "..." keep blanks inside a word; nothing is expanded, no shell reads it.
bool split_slurm_args(const std::string &text, std::vector<std::string> *words, std::string *error);

// The word in single quotes, as a POSIX shell reads it back unchanged.
std::string shell_quote(const std::string &word);

// "1,3,8-12": the form --slices and sbatch --array both read.
std::string slice_range_text(const std::vector<int> &slices);

// The output folder of a Slurm study must be seen by every node: one under /tmp (after
// symbolic links) is refused unless allowed. Checked before anything is written.
bool check_slurm_out_dir(const study_args &args, std::string *error);

// The array script: one task per slice in `slices` (task number = slice number), `cpus` CPUs
// each, each task running `command` with the slice number after --run-slice.
std::string slice_array_script(const std::vector<int> &slices, int cpus,
                               const std::vector<std::string> &command);
// The assembly script: one task running `command`.
std::string assembly_script(const std::vector<std::string> &command);

// After the study is set up: writes the scripts, submits them (unless --dry-run), prints the
// job ids and how to follow them. The exit status of reconstruct_study --slurm.
int submit_study(const study_args &args);

// For --status: the last submission recorded in OUT/slurm/jobs, as lines to print ("" if none).
std::string last_submission_text(const std::string &out_dir);
