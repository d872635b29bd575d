// The sparse projector: one walk over the system model, box by box in file order,
// that forward_proj and back_proj share; each adds into its output array.
// With several workers each output element is one chain of additions in walk
// order, and a worker steps several independent chains side by side.
#include <cstdlib>

#include "korve.h"

// The walk takes the positive tube_cnt of every listed box. That total must be
// pbd_cnt; it is checked before any update, so no entry at or beyond pbd_cnt is
// ever touched. k is shown as the 32-bit running count would show it.
static void check_count() {
  int64_t k = 0;
  for (int32_t j = 0; j < box_cnt; ++j)
    if (tube_cnt[j] > 0) k += tube_cnt[j];
  if (k != pbd_cnt) {
    std::printf("inconsistent pbd counts, pbd_cnt=%d, k=%d \n", pbd_cnt, int32_t(uint32_t(k)));
    std::exit(1);
  }
}

template <class Entry>
static void walk(Entry entry) {
  check_count();
  int32_t k = 0;
  for (int32_t j = 0; j < box_cnt; ++j) {
    const int32_t b = boi[j];
    for (int32_t t = tube_cnt[j]; t > 0; --t, ++k) entry(b, ipbd[k], pbd[k]);
  }
}

// One entry of a chain: the product is exact in double, and the sum is rounded
// to float as the plain walk rounds it when it stores the element. The running
// value stays a float variable: g++ 12 drops a double-float-double round trip
// when it vectorises neighbouring chains, which would skip the rounding.
static inline float add_entry(float acc, float value, float p) {
  return float(double(acc) + double(value) * double(p));
}

// Chains that a worker steps at once. Each chain's additions depend on each
// other; those of neighbouring chains do not, so they fill the core's pipelines.
static constexpr int lanes = 8;

// Steps the chains lo .. hi-1 (sorted longest first) in groups of `lanes`: all
// of a group together up to its shortest length, then each to its own end.
template <class Entry>
static void step_chains(int32_t lo, int32_t hi, const int32_t *len, Entry entry,
                        const int32_t *start, float *out, const int32_t *out_at) {
  int32_t c = lo;
  for (; c + lanes <= hi; c += lanes) {
    float acc[lanes];
    int32_t at[lanes];
    for (int l = 0; l < lanes; ++l) {
      acc[l] = out[out_at[c + l]];
      at[l] = start[c + l];
    }
    const int32_t shortest = len[c + lanes - 1];
    for (int32_t s = 0; s < shortest; ++s)
      for (int l = 0; l < lanes; ++l) acc[l] = entry(acc[l], at[l] + s);
    for (int l = 0; l < lanes; ++l) {
      for (int32_t s = shortest; s < len[c + l]; ++s) acc[l] = entry(acc[l], at[l] + s);
      out[out_at[c + l]] = acc[l];
    }
  }
  for (; c < hi; ++c) {
    float acc = out[out_at[c]];
    for (int32_t s = 0; s < len[c]; ++s) acc = entry(acc, start[c] + s);
    out[out_at[c]] = acc;
  }
}

// The arrays of the projection that the workers share.
static float *job_out;
static const float *job_in;

static void forward_part(int32_t part) {
  const float *image = job_in;
  step_chains(tube_chain_part[part], tube_chain_part[part + 1], tube_chain_len,
              [image](float acc, int32_t e) {
                return add_entry(acc, image[tube_major[e].box], tube_major[e].pbd);
              },
              tube_chain_start, job_out, tube_chain_tube);
}

static void back_part(int32_t part) {
  const float *tube = job_in;
  float *image = job_out;
  step_chains(box_chain_part[part], box_chain_part[part + 1], box_chain_len,
              [tube](float acc, int32_t k) { return add_entry(acc, tube[ipbd[k]], pbd[k]); },
              box_chain_start, image, box_chain_box);
  // Boxes listed more than once: their groups one after another, in walk order.
  int64_t lo, hi;
  part_range(part, multi_chain_cnt, &lo, &hi);
  for (int64_t m = lo; m < hi; ++m) {
    float acc = image[multi_chain_box[m]];
    for (int32_t g = multi_chain_first[m]; g < multi_chain_first[m + 1]; ++g) {
      const int32_t j = multi_group_j[g];
      for (int32_t k = group_start[j]; k < group_start[j] + tube_cnt[j]; ++k)
        acc = add_entry(acc, tube[ipbd[k]], pbd[k]);
    }
    image[multi_chain_box[m]] = acc;
  }
}

// Each entry's product is exact in double; the sum is rounded once into the
// stored float, so results depend on (and follow) the walk order.
void forward_proj(float *tube, const float *image) {
  if (worker_cnt > 1) {
    job_out = tube;
    job_in = image;
    run_parallel(forward_part);
    return;
  }
  walk([tube, image](int32_t b, int32_t d, float p) {
    tube[d] = float(double(tube[d]) + double(image[b]) * double(p));
  });
}

void back_proj(float *image, const float *tube) {
  if (worker_cnt > 1) {
    job_out = image;
    job_in = tube;
    run_parallel(back_part);
    return;
  }
  walk([image, tube](int32_t b, int32_t d, float p) {
    image[b] = float(double(image[b]) + double(tube[d]) * double(p));
  });
}
