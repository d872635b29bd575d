// The estimation: field of view and box centres, work arrays and likelihood log,
// the uniform start on the field-of-view disc, and the multiplicative EM step.
#include <cmath>
#include <new>

#include "korve.h"

const float FOV = 0.9807f;
float *posi_x, *posi_y;
float *lambda, *lambda1, *Pt, *Pt1, *Cb;
int32_t total_cnt;
float loglik;
FILE *value_log;

template <class T>
static T *allocate(int32_t len, const char *alloc_msg) {
  T *a = new (std::nothrow) T[size_t(len)];
  if (a == nullptr) fail(alloc_msg);
  return a;
}

void set_geometry() {
  posi_x = allocate<float>(nb, "Insufficient memory for posi_x \n");
  posi_y = allocate<float>(nb, "Insufficient memory for posi_y \n");
  for (int32_t i = 0; i < nb; ++i) {
    double q = double(2 * int64_t(i) + 1) / double(nb);
    posi_x[i] = float((q - 1.0) * double(FOV));
    posi_y[i] = float((1.0 - q) * double(FOV));
  }
}

void set_work_arrays() {
  lambda = allocate<float>(nb_sq, "insufficient memory for lambda \n");
  lambda1 = allocate<float>(nb_sq, "insufficient memory for lambda1 \n");
  Pt = allocate<float>(nd_sq, "insufficient memory for Pt \n");
  Pt1 = allocate<float>(nd_sq, "insufficient memory for Pt \n");
  Cb = allocate<float>(nb_sq, "insufficient memory for Cb \n");
  // Binary mode with explicit CR LF, so the log reads the same on every platform.
  value_log = std::fopen("KORVE_value.txt", "wb");
  if (value_log == nullptr) fail("error in opening KORVE_value.txt\n");
  uint32_t sum = 0;  // the counts wrap as 32-bit integers do
  for (int32_t d = 0; d < nd_sq; ++d) sum += uint32_t(np[d]);
  total_cnt = int32_t(sum);
}

// Squares of floats are exact in double, so a box exactly on the circle is inside.
bool inside_fov(int32_t r, int32_t c) {
  double x = posi_x[c], y = posi_y[r], f = FOV;
  return x * x + y * y <= f * f;
}

// Poisson log-likelihood without its count-only part, as one running float sum
// in tube order. The start uses P >= 1 for the logarithm term, the iterations P > 0.
static inline bool takes_log(float p, bool initial) { return initial ? p >= 1.0f : p > 0.0f; }

static const float *job_P;
static bool job_initial;

// The logarithm terms of a slice of the reached tubes, formed ahead of the
// running sum.
static void log_terms(int32_t part) {
  int64_t lo, hi;
  part_range(part, reached_cnt, &lo, &hi);
  const float *P = job_P;
  for (int64_t i = lo; i < hi; ++i) {
    const int32_t d = reached_tube[i];
    if (takes_log(P[d], job_initial)) log_term[d] = std::log(double(P[d])) * double(np[d]);
  }
}

// The running sum over the formed terms. A cell whose projection is +0 leaves the
// sum as it is (l - 0 is l, and it takes no logarithm), so it is passed over; so
// are the tubes that no entry reaches, whose projection is always +0.
static float sum_terms(const float *P, bool initial) {
  float l = 0.0f;
  for (int32_t i = 0; i < reached_cnt; ++i) {
    const int32_t d = reached_tube[i];
    if (std::bit_cast<uint32_t>(P[d]) == 0) continue;
    l = float(double(l) - double(P[d]));
    if (takes_log(P[d], initial)) l = float(log_term[d] + double(l));
  }
  return l;
}

float log_likelihood(const float *P, bool initial) {
  if (table_walk) {
    job_P = P;
    job_initial = initial;
    run_parallel(log_terms);
    return sum_terms(P, initial);
  }
  float l = 0.0f;
  for (int32_t d = 0; d < nd_sq; ++d) {
    l = float(double(l) - double(P[d]));
    if (takes_log(P[d], initial)) l = float(std::log(double(P[d])) * double(np[d]) + double(l));
  }
  return l;
}

static void write_line(const char *head) {
  char e[64];
  format_e(e, sizeof e, double(loglik));
  std::fprintf(value_log, "%s l(lambda_new)=%s \r\n", head, e);
}

void start_estimate() {
  // The mean count per listed box, not per box inside the disc.
  const float start = float(double(total_cnt) / double(box_cnt));
  for (int32_t r = 0; r < nb; ++r)
    for (int32_t c = 0; c < nb; ++c) lambda[r * nb + c] = inside_fov(r, c) ? start : 0.0f;
  for (int32_t d = 0; d < nd_sq; ++d) Pt[d] = 0.0f;
  // On the tables the ratio is formed at the reached tubes only, and the
  // other tubes of Pt1 keep this 0.
  if (table_walk)
    for (int32_t d = 0; d < nd_sq; ++d) Pt1[d] = 0.0f;
  forward_proj(Pt, lambda);
  loglik = log_likelihood(Pt, true);
  write_line("The 0th iterration");
}

// The iteration's element-wise passes, sliced over the workers.
static void ratio_part(int32_t part) {
  int64_t lo, hi;
  part_range(part, nb_sq, &lo, &hi);
  for (int64_t b = lo; b < hi; ++b) Cb[b] = 0.0f;
  // The ratio of the reached tubes only: the back projection reads no other, and
  // the rest of Pt1 stays 0 (from the start, the update and unreached projections).
  part_range(part, reached_cnt, &lo, &hi);
  for (int64_t i = lo; i < hi; ++i) {
    const int32_t d = reached_tube[i];
    Pt1[d] = Pt[d] > 0.0f ? float(double(np[d]) / double(Pt[d])) : 0.0f;
    wide_input[d] = double(Pt1[d]);  // the back projection's input, ready
  }
}

static void update_part(int32_t part) {
  int64_t lo, hi;
  part_range(part, nb_sq, &lo, &hi);
  for (int64_t b = lo; b < hi; ++b) {
    lambda1[b] = float(double(lambda[b]) * double(Cb[b]));
    wide_input[b] = double(lambda1[b]);  // the forward projection's input, ready
  }
  part_range(part, nd_sq, &lo, &hi);  // the back projection has read the ratio
  for (int64_t d = lo; d < hi; ++d) Pt1[d] = 0.0f;
}

static void terms_and_copy_part(int32_t part) {
  log_terms(part);
  int64_t lo, hi;
  part_range(part, nd_sq, &lo, &hi);
  for (int64_t d = lo; d < hi; ++d) Pt[d] = Pt1[d];
}

// The same, and the next iteration's ratio pass: the projection moves to Pt at
// the reached tubes (the others stay 0 in both), and Pt1 takes the ratio.
static void terms_and_ratio_part(int32_t part) {
  int64_t lo, hi;
  part_range(part, nb_sq, &lo, &hi);
  for (int64_t b = lo; b < hi; ++b) Cb[b] = 0.0f;
  part_range(part, reached_cnt, &lo, &hi);
  for (int64_t i = lo; i < hi; ++i) {
    const int32_t d = reached_tube[i];
    const float P = Pt1[d];
    if (takes_log(P, false)) log_term[d] = std::log(double(P)) * double(np[d]);
    Pt[d] = P;
    Pt1[d] = P > 0.0f ? float(double(np[d]) / double(P)) : 0.0f;
    wide_input[d] = double(Pt1[d]);
  }
}

static void hand_over_part(int32_t part) {
  int64_t lo, hi;
  part_range(part, nb_sq, &lo, &hi);
  for (int64_t b = lo; b < hi; ++b) lambda[b] = lambda1[b];
}

static void write_iteration_line(int32_t n) {
  char head[48];
  std::snprintf(head, sizeof head, "The %2dth iterration", n);
  write_line(head);
}

// The back projection of the next iteration is under way on the workers.
static bool back_ahead = false;

void iterate_step(int32_t n, bool next_follows) {
  loglik = 0.0f;
  if (table_walk) {
    if (back_ahead) {
      finish_parallel();
      back_ahead = false;
    } else {
      run_parallel(ratio_part);
      wide_of = Pt1;
      back_proj(Cb, Pt1);
    }
    run_parallel(update_part);
    wide_of = lambda1;
    forward_proj(Pt1, lambda1);
    job_P = Pt1;
    job_initial = false;
    if (next_follows) {
      run_parallel(terms_and_ratio_part);
      wide_of = Pt1;
      start_back_proj(Cb, Pt1);
      back_ahead = true;
    } else {
      run_parallel(terms_and_copy_part);
    }
    loglik = sum_terms(Pt, false);
    write_iteration_line(n);
    return;
  }
  for (int32_t b = 0; b < nb_sq; ++b) Cb[b] = 0.0f;
  for (int32_t d = 0; d < nd_sq; ++d) Pt1[d] = Pt[d] > 0.0f ? float(double(np[d]) / double(Pt[d])) : 0.0f;
  back_proj(Cb, Pt1);
  for (int32_t b = 0; b < nb_sq; ++b) lambda1[b] = float(double(lambda[b]) * double(Cb[b]));
  for (int32_t d = 0; d < nd_sq; ++d) Pt1[d] = 0.0f;
  forward_proj(Pt1, lambda1);
  loglik = log_likelihood(Pt1, false);
  for (int32_t d = 0; d < nd_sq; ++d) Pt[d] = Pt1[d];
  write_iteration_line(n);
}

void hand_over() {
  // While the workers project, the main thread copies on its own.
  if (table_walk && !back_ahead) {
    run_parallel(hand_over_part);
    return;
  }
  for (int32_t b = 0; b < nb_sq; ++b) lambda[b] = lambda1[b];
}
