// The tables that let the workers share the projections: the box chains and
// tube chains laid out lane by lane, the multi-group boxes, and their slices.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "korve.h"

LaneChains box_lanes, tube_lanes;
int32_t multi_chain_cnt, *multi_chain_box, *multi_chain_first, *multi_group_j, *group_start;
double *wide_input, *log_term;
const float *wide_of;
int32_t reached_cnt, *reached_tube;

// A few slices per worker, so that a worker held up by the system does not
// hold up the others: they take its share.
static constexpr int32_t slices_per_worker = 4;

// Each block costs a little beyond its slots (its set-up and its stores).
static constexpr int64_t block_overhead = 4 * chain_lanes;

template <class T>
static T *grab(int64_t len, bool *ok) {
  T *a = new (std::nothrow) T[size_t(len > 0 ? len : 1)];
  if (a == nullptr) *ok = false;
  return a;
}

// Orders chain numbers longest first; equal lengths keep their order.
static void sort_by_length(int32_t *chain, int32_t cnt, const int32_t *len_of) {
  std::sort(chain, chain + cnt, [len_of](int32_t a, int32_t b) {
    return len_of[a] != len_of[b] ? len_of[a] > len_of[b] : a < b;
  });
}

// Cuts the blocks into slice_cnt slices of about equal work.
static void slice_blocks(LaneChains *t) {
  int64_t total = 0;
  for (int32_t b = 0; b < t->block_cnt; ++b) total += t->block_steps[b] * int64_t(chain_lanes) + block_overhead;
  int64_t done = 0;
  int32_t b = 0;
  t->part[0] = 0;
  for (int32_t p = 1; p < slice_cnt; ++p) {
    const int64_t goal = total * p / slice_cnt;
    while (b < t->block_cnt && done + t->block_steps[b] * int64_t(chain_lanes) + block_overhead <= goal)
      done += t->block_steps[b++] * int64_t(chain_lanes) + block_overhead;
    t->part[p] = b;
  }
  t->part[slice_cnt] = t->block_cnt;
}

// Lays out cnt chains, sorted longest first, of lengths len[c] into outputs
// out[c]. The slots are left as padding for the caller to fill; their input
// elements are 16 bits wide when every one is below input_cnt <= 65536.
static bool lay_out(LaneChains *t, int32_t cnt, const int32_t *len, const int32_t *out,
                    int32_t input_cnt) {
  bool ok = true;
  t->block_cnt = (cnt + chain_lanes - 1) / chain_lanes;
  t->block_first = grab<int64_t>(t->block_cnt, &ok);
  t->block_steps = grab<int32_t>(t->block_cnt, &ok);
  t->block_full = grab<int32_t>(t->block_cnt, &ok);
  t->lane_len = grab<int32_t>(int64_t(t->block_cnt) * chain_lanes, &ok);
  t->lane_out = grab<int32_t>(int64_t(t->block_cnt) * chain_lanes, &ok);
  t->part = grab<int32_t>(slice_cnt + 1, &ok);
  if (!ok) return false;
  int64_t slots = 0;
  for (int32_t b = 0; b < t->block_cnt; ++b) {
    const int32_t c0 = b * chain_lanes;
    t->block_first[b] = slots;
    t->block_steps[b] = len[c0];
    t->block_full[b] = c0 + chain_lanes <= cnt ? len[c0 + chain_lanes - 1] : 0;
    slots += int64_t(len[c0]) * chain_lanes;
    for (int32_t l = 0; l < chain_lanes; ++l) {
      const bool real = c0 + l < cnt;
      t->lane_len[c0 + l] = real ? len[c0 + l] : 0;
      t->lane_out[c0 + l] = real ? out[c0 + l] : 0;
    }
  }
  t->at16 = nullptr;
  t->at32 = nullptr;
  if (input_cnt <= 65536) {
    t->at16 = grab<uint16_t>(slots, &ok);
    if (ok) std::memset(t->at16, 0, size_t(slots) * sizeof(uint16_t));
  } else {
    t->at32 = grab<int32_t>(slots, &ok);
    if (ok) std::memset(t->at32, 0, size_t(slots) * sizeof(int32_t));
  }
  t->pbd = grab<float>(slots, &ok);
  if (!ok) return false;
  std::memset(t->pbd, 0, size_t(slots) * sizeof(float));
  slice_blocks(t);
  return true;
}

// Puts entry s of chain c into its slot.
static inline void put(LaneChains *t, int32_t c, int32_t s, int32_t input, float p) {
  const int64_t slot = t->block_first[c / chain_lanes] + int64_t(s) * chain_lanes + c % chain_lanes;
  if (t->at16 != nullptr)
    t->at16[slot] = uint16_t(input);
  else
    t->at32[slot] = input;
  t->pbd[slot] = p;
}

// Box chains: boxes listed once laid out lane by lane, boxes listed more than
// once with their groups in walk order over the stored model.
static bool build_box_chains(const int32_t *listed) {
  bool ok = true;
  group_start = grab<int32_t>(box_cnt, &ok);
  int32_t *order = grab<int32_t>(box_cnt, &ok);
  int32_t *multi_of = grab<int32_t>(nb_sq, &ok);  // a box's multi chain, or -1
  if (!ok) return false;
  int32_t k = 0, single_cnt = 0;
  for (int32_t j = 0; j < box_cnt; ++j) {
    group_start[j] = k;
    if (tube_cnt[j] <= 0) continue;
    k += tube_cnt[j];
    if (listed[boi[j]] == 1) order[single_cnt++] = j;
  }
  sort_by_length(order, single_cnt, tube_cnt);
  int32_t *len = grab<int32_t>(single_cnt, &ok);
  int32_t *out = grab<int32_t>(single_cnt, &ok);
  if (!ok) return false;
  for (int32_t c = 0; c < single_cnt; ++c) {
    len[c] = tube_cnt[order[c]];
    out[c] = boi[order[c]];
  }
  ok = lay_out(&box_lanes, single_cnt, len, out, nd_sq);
  delete[] len;
  delete[] out;
  if (!ok) return false;
  for (int32_t c = 0; c < single_cnt; ++c) {
    const int32_t first = group_start[order[c]];
    for (int32_t s = 0; s < tube_cnt[order[c]]; ++s) put(&box_lanes, c, s, ipbd[first + s], pbd[first + s]);
  }

  // Multi-group chains in the order of their boxes' first groups.
  int32_t groups = 0;
  multi_chain_cnt = 0;
  for (int32_t b = 0; b < nb_sq; ++b) multi_of[b] = -1;
  for (int32_t j = 0; j < box_cnt; ++j) {
    if (tube_cnt[j] <= 0 || listed[boi[j]] < 2) continue;
    ++groups;
    if (multi_of[boi[j]] < 0) multi_of[boi[j]] = multi_chain_cnt++;
  }
  multi_chain_box = grab<int32_t>(multi_chain_cnt, &ok);
  multi_chain_first = grab<int32_t>(multi_chain_cnt + 1, &ok);
  multi_group_j = grab<int32_t>(groups, &ok);
  if (!ok) return false;
  for (int32_t m = 0; m <= multi_chain_cnt; ++m) multi_chain_first[m] = 0;
  for (int32_t j = 0; j < box_cnt; ++j)
    if (tube_cnt[j] > 0 && listed[boi[j]] >= 2) {
      multi_chain_box[multi_of[boi[j]]] = boi[j];
      ++multi_chain_first[multi_of[boi[j]] + 1];
    }
  for (int32_t m = 0; m < multi_chain_cnt; ++m) multi_chain_first[m + 1] += multi_chain_first[m];
  int32_t *fill = order;  // reused: next free place of each multi chain
  for (int32_t m = 0; m < multi_chain_cnt; ++m) fill[m] = multi_chain_first[m];
  for (int32_t j = 0; j < box_cnt; ++j)
    if (tube_cnt[j] > 0 && listed[boi[j]] >= 2) multi_group_j[fill[multi_of[boi[j]]]++] = j;
  delete[] order;
  delete[] multi_of;
  return true;
}

// Tube chains: for every reached tube its (box, pbd) entries in walk order.
static bool build_tube_chains() {
  bool ok = true;
  int32_t *reach = grab<int32_t>(nd_sq, &ok);  // entries per tube, then its chain
  if (!ok) return false;
  for (int32_t d = 0; d < nd_sq; ++d) reach[d] = 0;
  for (int32_t k = 0; k < pbd_cnt; ++k) ++reach[ipbd[k]];
  int32_t cnt = 0;
  for (int32_t d = 0; d < nd_sq; ++d) cnt += reach[d] > 0;
  int32_t *tube = grab<int32_t>(cnt, &ok);
  int32_t *len = grab<int32_t>(cnt, &ok);
  if (!ok) return false;
  reached_tube = grab<int32_t>(cnt, &ok);
  if (!ok) return false;
  int32_t c = 0;
  for (int32_t d = 0; d < nd_sq; ++d)
    if (reach[d] > 0) reached_tube[c] = tube[c] = d, ++c;
  reached_cnt = cnt;
  sort_by_length(tube, cnt, reach);
  for (c = 0; c < cnt; ++c) {
    len[c] = reach[tube[c]];
    reach[tube[c]] = c;
  }
  ok = lay_out(&tube_lanes, cnt, len, tube, nb_sq);
  if (ok) {
    int32_t *fill = len;  // reused: entries placed in each chain
    for (c = 0; c < cnt; ++c) fill[c] = 0;
    int32_t k = 0;
    for (int32_t j = 0; j < box_cnt; ++j)
      for (int32_t t = tube_cnt[j]; t > 0; --t, ++k) {
        c = reach[ipbd[k]];
        put(&tube_lanes, c, fill[c]++, boi[j], pbd[k]);
      }
  }
  delete[] reach;
  delete[] tube;
  delete[] len;
  return ok;
}

void prepare_workers() {
  bool plain = false;
  const int32_t n = workers_for(std::getenv("KORVE_THREADS"), machine_threads, &plain);
  if (plain) return;
  // The tables need the model's counts to agree; if they do not, the plain walk
  // reports it at the first projection as always.
  int64_t k = 0;
  for (int32_t j = 0; j < box_cnt; ++j)
    if (tube_cnt[j] > 0) k += tube_cnt[j];
  if (k != pbd_cnt) return;

  bool ok = true;
  int32_t *listed = grab<int32_t>(nb_sq, &ok);  // groups with entries per box
  log_term = grab<double>(nd_sq, &ok);
  wide_input = grab<double>(nb_sq > nd_sq ? nb_sq : nd_sq, &ok);
  if (!ok) return;
  // Padding slots read input element 0 (never added), so it always holds a value.
  std::fill(wide_input, wide_input + (nb_sq > nd_sq ? nb_sq : nd_sq), 0.0);
  for (int32_t b = 0; b < nb_sq; ++b) listed[b] = 0;
  for (int32_t j = 0; j < box_cnt; ++j)
    if (tube_cnt[j] > 0) ++listed[boi[j]];
  slice_cnt = n == 1 ? 1 : slices_per_worker * n;
  ok = build_box_chains(listed) && build_tube_chains();
  delete[] listed;
  if (!ok) {
    slice_cnt = 1;
    return;
  }
  vector_steps = processor_has_vector_steps();
  table_walk = true;
  start_workers(n);
}
