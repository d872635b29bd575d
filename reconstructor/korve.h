// KORVE's program-wide sizes and arrays, and the functions of its phases.
// Each array is set once by the phase named beside it and only read afterwards.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <ctime>

static_assert(std::endian::native == std::endian::little,
              "binary inputs are read straight into place as little-endian");

// --- Sizes (reading the sizes) ---------------------------------------------
extern int32_t nb;       // image side in boxes
extern int32_t nd;       // detectors on the ring
extern int32_t box_cnt;  // listed boxes
extern int32_t pbd_cnt;  // system-model entries
extern int32_t nb_sq;    // nb*nb, image boxes
extern int32_t nd_sq;    // nd*nd, tube cells

// --- Geometry (field of view phase) -----------------------------------------
extern const float FOV;  // field-of-view radius, the float nearest 0.9807
extern float *posi_x;    // [nb] x of the centre of column i
extern float *posi_y;    // [nb] y of the centre of row i

// --- System model and measurement (reading the arrays) ----------------------
extern int32_t *boi;       // [box_cnt] box index of the j-th listed box
extern int32_t *tube_cnt;  // [box_cnt] entries of the j-th listed box
extern int32_t *ipbd;      // [pbd_cnt] tube index of entry k
extern float *pbd;         // [pbd_cnt] detection probability of entry k
extern int32_t *np;        // [nd_sq] measured counts per tube

// --- Work arrays and log (work-array phase) ---------------------------------
extern float *lambda;     // [nb_sq] current estimate
extern float *lambda1;    // [nb_sq] next estimate
extern float *Pt;         // [nd_sq] projection of the current estimate
extern float *Pt1;        // [nd_sq] ratio, then projection of the next estimate
extern float *Cb;         // [nb_sq] back projection of the ratio
extern int32_t total_cnt; // sum of np, wrapping like the 32-bit counts it sums
extern float loglik;      // log-likelihood of the latest projection
extern FILE *value_log;   // KORVE_value.txt, open from the work-array phase to the end

// --- Failures --------------------------------------------------------------
// Prints the message on standard output and ends the process with status 1.
[[noreturn]] void fail(const char *msg);
[[noreturn]] void fail_named(const char *fmt, const char *name);

// --- Texts (format.cpp) ----------------------------------------------------
int32_t arg_to_int(const char *text);    // no digits: 0
bool scan_int(FILE *f, int32_t *out);    // false, out unchanged, when no digits
void format_e(char *out, size_t size, double v);          // "%e", 3-digit exponent
void time_text(char out[25], std::time_t t);              // "Tue Dec 01 09:05:03 2026"

// --- Loading (load.cpp) ----------------------------------------------------
void read_sizes();
void read_arrays();

// --- Projector (projector.cpp) ---------------------------------------------
// On the plain walk both walk the model as stored; on the tables they run the
// same per-element chains of additions, in the same order, on every worker.
void forward_proj(float *tube, const float *image);
void back_proj(float *image, const float *tube);
// On the tables: back_proj started on the workers; finish_parallel() ends it.
void start_back_proj(float *image, const float *tube);
// With AVX2 the workers step four chains per vector, otherwise one by one; both
// give the same results. prepare_workers sets it from the processor.
extern bool vector_steps;
bool processor_has_vector_steps();

// --- Worker pool (threads.cpp) ---------------------------------------------
constexpr int32_t max_workers = 256;
extern int32_t worker_cnt;  // threads that share each job, the main thread included
extern int32_t slice_cnt;   // parts of each projection or pass, a few per worker
// The CPUs in the process's affinity mask; the machine's hardware threads where
// the mask cannot be read, 0 if that is unknown too.
unsigned usable_cpus();
// The threads for a KORVE_THREADS setting (null when unset) with the given CPUs.
int32_t workers_for(const char *setting, unsigned cpus);
// Whether a KORVE_WALK setting (null when unset) asks for the plain walk.
bool walk_plain(const char *setting);
void start_workers(int32_t n);
// While awake, idle workers spin for the next job far longer before they sleep.
void keep_workers_awake(bool awake);
// Runs job(0) .. job(parts-1), each once, on whichever threads take them first
// (the calling thread too), and returns when all are done; parts at most 65535.
void run_parallel(void (*job)(int32_t part), int32_t parts);
void run_parallel(void (*job)(int32_t part));  // slice_cnt parts
// The same in two halves, so that the calling thread can do other work between
// them: start_parallel hands the job to the workers, finish_parallel takes the
// parts still left and returns when all are done. One job at a time.
void start_parallel(void (*job)(int32_t part), int32_t parts);
void finish_parallel();
// The part-th of slice_cnt nearly equal slices of 0 .. n-1.
void part_range(int32_t part, int64_t n, int64_t *lo, int64_t *hi);

// --- Tables for the workers (tables.cpp), built once after loading ---------
// A chain is one output element with the entries that add into it, in walk
// order; different chains are independent. Back projection: one chain per box
// listed once with entries; a box listed more than once is a multi-group chain
// over the stored model that takes its groups one after another. Forward
// projection: one chain per reached tube.
// Chains sorted longest first are laid out in blocks of chain_lanes neighbours,
// lane by lane: entry s of the block's l-th chain is slot first + s*chain_lanes + l,
// so one step of all the block's chains reads consecutive slots. A block runs for
// its longest chain; a shorter chain's slots past its end are padding (input
// element 0, probability 0) that the projector never adds. Each slice of a job
// holds about the same number of slots.
constexpr int32_t chain_lanes = 32;
struct LaneChains {
  int32_t block_cnt;
  int64_t *block_first;  // [block_cnt] its first slot
  int32_t *block_steps;  // [block_cnt] entries of its longest chain
  int32_t *block_full;   // [block_cnt] entries of its shortest chain (0 if a lane is empty)
  int32_t *lane_len;     // [block_cnt*chain_lanes] entries of each chain, 0 for no chain
  int32_t *lane_out;     // [block_cnt*chain_lanes] output element of each chain
  uint16_t *at16;        // [slots] input element of each slot when every one fits 16 bits,
  int32_t *at32;         //   otherwise here (the other one is null)
  float *pbd;            // [slots] detection probability of each slot
  int32_t *part;         // [slice_cnt+1] first block of each slice
};
extern LaneChains box_lanes;      // back projection, input elements are tubes
extern LaneChains tube_lanes;     // forward projection, input elements are boxes
extern int32_t multi_chain_cnt;   // boxes listed twice or more, with entries
extern int32_t *multi_chain_box;  // [multi_chain_cnt] output box
extern int32_t *multi_chain_first;// [multi_chain_cnt+1] its groups in multi_group_j
extern int32_t *multi_group_j;    // listed-box numbers, walk order within a box
extern int32_t *group_start;      // [box_cnt] first entry of each listed box
extern double *wide_input;        // [max(nb_sq, nd_sq)] a projection's input widened to double
extern const float *wide_of;      // the array wide_input holds widened, or null
extern double *log_term;          // [nd_sq] ln(P[d]) * np[d] of the latest likelihood
extern int32_t reached_cnt;       // tubes that some entry reaches
extern int32_t *reached_tube;     // [reached_cnt] those tubes in ascending order
// Unless KORVE_WALK asks for the plain walk, and when the model's counts agree,
// starts the workers KORVE_THREADS asks for and builds the tables with them;
// otherwise (or when memory is short) everything stays on the plain walk, whose
// messages are unchanged.
void prepare_workers();
extern bool table_walk;  // the projections and passes run from the tables

// --- Iteration and likelihood log (iterate.cpp) ----------------------------
void set_geometry();
void set_work_arrays();
void start_estimate();
// With another iteration to follow, the tables start its back projection, which
// runs while this one's likelihood is summed, written and handed over.
void iterate_step(int32_t n, bool next_follows);
void hand_over();
// On the tables only the reached tubes are visited: every other tube of a
// projection is +0, which leaves the sum as it is.
float log_likelihood(const float *P, bool initial);
bool inside_fov(int32_t r, int32_t c);

// --- Snapshots (snapshot.cpp) ----------------------------------------------
int16_t to_short(float v);
void write_snapshot(int32_t n);

// --- The run (run.cpp) -----------------------------------------------------
int korve_run(int argc, char **argv);
