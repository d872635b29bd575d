// reconstruct_study's choice of algorithm: the options --algorithm, --subsets, --beta,
// --gamma, --prior-3d, --snapshot-every and --reference-iterations, checked, and their text.
#pragma once

#include <string>
#include <vector>

#include "args.h"

struct algorithm_args {
    std::string algorithm = "mlem";  // mlem, osem or map
    long subsets = 0;                // 0: not given (8 for osem and map)
    double beta = -1;                // map: required, >= 0
    bool have_beta = false, have_gamma = false;
    double gamma = 2;                // map: > 0
    bool prior_3d = false;
    long snapshot_every = 10;
    long reference_iterations = 0;   // map: 0 for none
};

// The options' table entries, to go into the study's table.
void add_algorithm_options(std::vector<tool_option> *options, algorithm_args *a);
// After the parse: the options that belong to another algorithm, and --iterations against
// --snapshot-every; false with the one line to print.
bool check_algorithm_args(const algorithm_args &a, long iterations, std::string *error);
// Views of the ring that the subsets are dealt from (the sinogram's rows).
constexpr long study_views = 96;
// The algorithm and its parameters as the study records them ("subsets 8", "beta 0.5
// gamma 2 subsets 8", "" for MLEM with snapshots every tenth iteration).
std::string algorithm_params_text(const algorithm_args &a);
// The options again, for a batch task's command line.
std::vector<std::string> algorithm_command(const algorithm_args &a);
