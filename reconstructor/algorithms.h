// The engine's algorithms beyond plain MLEM, on the same model, batch and projectors:
// ordered subsets (OSEM) and the penalised maximum likelihood with the relative difference
// prior (MAP), each slice of a batch on its own, with the batch's optional corrections.
//
// Use (after load_model, make_batch and set_counts, as for run_batch):
//   recon::AlgorithmSettings a;  a.subsets = 8;
//   recon::run_osem(&model, &batch, a, iterations, output, &message);
//   a.beta = 0.5;  recon::run_map(&model, &batch, a, iterations, output, map_output, &message);
#pragma once

#include <cstdint>
#include <string>

#include "engine.h"

namespace recon {

// --- Subsets by view ---------------------------------------------------------------
// Tube (a, b) of a ring of nd detectors runs at the angle of the view ((a + b) mod nd) / 2,
// one of nd / 2 views, which the sinogram former lays out one per sinogram row. View v
// goes to group v mod S, so each group spans the whole half circle and the groups differ
// by at most one view; the groups are visited in the order that takes as the next one
// the unvisited group farthest in angle from the one before (ties: the one farthest
// from all visited, then the lowest), so that no two consecutive subsets are neighbours.
int32_t view_of_tube(int32_t tube, int32_t nd);
int32_t view_count(const Model &m);
// order[k]: the group visited k-th, for S groups (S >= 1).
void subset_order(int32_t subsets, int32_t *order);

// The models of the subsets: each holds the model's entries whose tubes lie in one group
// (numbered in the visiting order), with its own tables and threads, so that a sub-iteration
// projects only its subset's tubes: the same sums as a whole projection that has 0 off the
// subset, at a fraction of the cost. Made from a model whose stored arrays are kept
// (ModelSettings::keep_loaded, or the plain walk).
struct SubsetModels {
  int32_t subsets = 0;
  Model *model = nullptr;  // [subsets]
  SubsetModels() = default;
  SubsetModels(const SubsetModels &) = delete;
  SubsetModels &operator=(const SubsetModels &) = delete;
  ~SubsetModels();
};
bool make_subset_models(const Model &m, int32_t subsets, const ModelSettings &settings, SubsetModels *out,
                        std::string *message);

// --- Settings ----------------------------------------------------------------------
struct AlgorithmSettings {
  int32_t subsets = 1;          // 1 .. view_count(model)
  double beta = 0.0;            // MAP: weight of the prior, >= 0 (0: the ML solution)
  double gamma = 2.0;           // MAP: the prior's edge preservation, > 0
  bool prior_3d = false;        // MAP: neighbours in the slices above and below as well
  const int32_t *slice_no = nullptr;  // [slice_cnt] each batch slice's place in the study (prior_3d)
  double slice_ratio = 1.0;     // slice spacing over the box side (prior_3d's distances)
  int32_t snapshot_every = 10;  // snapshots after every K-th iteration
  int64_t reference_iterations = 0;  // MAP: iterations of the safe reference run, 0 for none
  // The subsets' own models (of as many subsets), or null: whole projections with 0 off the
  // subset, the same floats at S times the cost.
  const SubsetModels *subset_models = nullptr;
};

// What a MAP run hands back besides RunOutput's log and snapshots (each may be null).
struct MapOutput {
  void *ctx = nullptr;
  // After every pass (and for the start, pass 0): log-likelihood, prior R, objective
  // loglik - beta*R, all in double.
  bool (*objective)(void *ctx, int32_t slice, int32_t pass, double loglik, double prior,
                    double objective) = nullptr;
  // The reference, once, before the run's own passes: its nb*nb image, row 0 first, and
  // the objective it reached.
  bool (*reference)(void *ctx, int32_t slice, const float *image, double objective) = nullptr;
};

// OSEM: each iteration is S sub-iterations, each over the tubes of one subset with that
// subset's sensitivity. With S = 1 and no corrections it gives run_batch's bytes.
bool run_osem(Model *m, Batch *b, const AlgorithmSettings &a, int64_t iterations, const RunOutput &out,
              std::string *message);

// MAP with the relative difference prior: relaxed block-sequential passes from the uniform
// start (one pass = one step per subset = one use of every tube), each step along the
// subset's gradient scaled up to the whole data, preconditioned by the EM scaling joined
// with the prior's curvature, kept >= 0; the relaxation stays 1 for three passes and then
// falls as 1 / (1 + 0.6 (n - 3)). With reference_iterations, the reference comes first.
bool run_map(Model *m, Batch *b, const AlgorithmSettings &a, int64_t iterations, const RunOutput &out,
             const MapOutput &map_out, std::string *message);

// The reference alone: M iterations of the preconditioned conjugate gradient ascent with
// an exact line search that keeps the image non-negative (monotone in the objective), from
// the uniform start, for the tests and the reference; the estimates end in b->lambda.
bool run_map_reference(Model *m, Batch *b, const AlgorithmSettings &a, int64_t iterations,
                       const MapOutput &map_out, std::string *message);

// --- The relative difference prior (rdp.cpp) ---------------------------------------
// R(x) = 1/2 sum_j sum_{k in N(j)} w_jk (x_j - x_k)^2 / (x_j + x_k + gamma |x_j - x_k| + eps),
// each pair once, over the boxes of the support (boxes some tube reaches) of one slice;
// N(j): the 8 neighbours in the slice, w = 1 across an edge and 1/sqrt(2) across a corner.
struct Prior {
  int32_t nb = 0, stride = 0, slice_cnt = 0;
  double gamma = 2.0;
  const uint8_t *support = nullptr;   // [nb_sq] boxes in the image
  double *eps = nullptr;              // [stride] per slice, 1e-4 of its mean count per listed box
  bool three_d = false;               // also the 9 boxes above and the 9 below
  int32_t *below = nullptr, *above = nullptr;  // [stride] batch slice of the neighbour slice, -1 none
  double slice_ratio = 1.0;
  Pool *pool = nullptr;               // the gradient's rows shared out over these threads, or none
};
// Per slice (lane s of the stride): R into value[s].
void prior_value(const Prior &p, const float *x, double *value);
// grad[j*stride+s] = dR/dx_j; diag (may be null): a positive curvature per box for the
// preconditioner.
void prior_gradient(const Prior &p, const float *x, double *grad, double *diag);

}  // namespace recon
