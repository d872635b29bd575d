// The tables that let several workers share the projections: box chains over the
// stored model, the tube-major copy for the forward direction, and their slices.
#include <algorithm>
#include <new>

#include "korve.h"

int32_t box_chain_cnt, *box_chain_box, *box_chain_start, *box_chain_len, *box_chain_part;
int32_t multi_chain_cnt, *multi_chain_box, *multi_chain_first, *multi_group_j, *group_start;
int32_t tube_chain_cnt, *tube_chain_tube, *tube_chain_start, *tube_chain_len, *tube_chain_part;
TubeEntry *tube_major;
double *log_term;

// A few slices per worker, so that a worker held up by the system does not
// hold up the others: they take its share.
static constexpr int32_t slices_per_worker = 4;

// Each chain costs a little beyond its entries (its set-up and its store).
static constexpr int64_t chain_overhead = 8;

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

// Cuts cnt chains into slice_cnt slices of about equal work.
static void slice_chains(const int32_t *len, int32_t cnt, int32_t *part) {
  int64_t total = 0;
  for (int32_t c = 0; c < cnt; ++c) total += len[c] + chain_overhead;
  int64_t done = 0;
  int32_t c = 0;
  part[0] = 0;
  for (int32_t p = 1; p < slice_cnt; ++p) {
    const int64_t goal = total * p / slice_cnt;
    while (c < cnt && done + len[c] + chain_overhead <= goal) done += len[c++] + chain_overhead;
    part[p] = c;
  }
  part[slice_cnt] = cnt;
}

// Box chains: boxes listed once straight over the stored groups, boxes listed
// more than once with their groups in walk order.
static bool build_box_chains(const int32_t *listed) {
  bool ok = true;
  group_start = grab<int32_t>(box_cnt, &ok);
  int32_t *order = grab<int32_t>(box_cnt, &ok);
  int32_t *multi_of = grab<int32_t>(nb_sq, &ok);  // a box's multi chain, or -1
  if (!ok) return false;
  int32_t k = 0;
  box_chain_cnt = multi_chain_cnt = 0;
  for (int32_t j = 0; j < box_cnt; ++j) {
    group_start[j] = k;
    if (tube_cnt[j] <= 0) continue;
    k += tube_cnt[j];
    if (listed[boi[j]] == 1) order[box_chain_cnt++] = j;
  }
  sort_by_length(order, box_chain_cnt, tube_cnt);
  box_chain_box = grab<int32_t>(box_chain_cnt, &ok);
  box_chain_start = grab<int32_t>(box_chain_cnt, &ok);
  box_chain_len = grab<int32_t>(box_chain_cnt, &ok);
  box_chain_part = grab<int32_t>(slice_cnt + 1, &ok);
  if (!ok) return false;
  for (int32_t c = 0; c < box_chain_cnt; ++c) {
    box_chain_box[c] = boi[order[c]];
    box_chain_start[c] = group_start[order[c]];
    box_chain_len[c] = tube_cnt[order[c]];
  }
  slice_chains(box_chain_len, box_chain_cnt, box_chain_part);

  // Multi-group chains in the order of their boxes' first groups.
  int32_t groups = 0;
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

// The tube-major copy: for every tube its (box, pbd) entries in walk order.
static bool build_tube_chains() {
  bool ok = true;
  int32_t *reach = grab<int32_t>(nd_sq, &ok);  // entries per tube, then next free place
  if (!ok) return false;
  for (int32_t d = 0; d < nd_sq; ++d) reach[d] = 0;
  for (int32_t k = 0; k < pbd_cnt; ++k) ++reach[ipbd[k]];
  tube_chain_cnt = 0;
  for (int32_t d = 0; d < nd_sq; ++d) tube_chain_cnt += reach[d] > 0;
  tube_chain_tube = grab<int32_t>(tube_chain_cnt, &ok);
  tube_chain_start = grab<int32_t>(tube_chain_cnt, &ok);
  tube_chain_len = grab<int32_t>(tube_chain_cnt, &ok);
  tube_chain_part = grab<int32_t>(slice_cnt + 1, &ok);
  tube_major = grab<TubeEntry>(pbd_cnt, &ok);
  if (!ok) return false;
  int32_t c = 0;
  for (int32_t d = 0; d < nd_sq; ++d)
    if (reach[d] > 0) tube_chain_tube[c++] = d;
  sort_by_length(tube_chain_tube, tube_chain_cnt, reach);
  int32_t start = 0;
  for (c = 0; c < tube_chain_cnt; ++c) {
    const int32_t d = tube_chain_tube[c];
    tube_chain_start[c] = start;
    tube_chain_len[c] = reach[d];
    start += reach[d];
    reach[d] = tube_chain_start[c];
  }
  int32_t k = 0;
  for (int32_t j = 0; j < box_cnt; ++j)
    for (int32_t t = tube_cnt[j]; t > 0; --t, ++k) tube_major[reach[ipbd[k]]++] = {boi[j], pbd[k]};
  slice_chains(tube_chain_len, tube_chain_cnt, tube_chain_part);
  delete[] reach;
  return true;
}

void prepare_workers() {
  const int32_t n = threads_wanted();
  if (n <= 1) return;
  // The tables need the model's counts to agree; if they do not, the plain walk
  // reports it at the first projection as always.
  int64_t k = 0;
  for (int32_t j = 0; j < box_cnt; ++j)
    if (tube_cnt[j] > 0) k += tube_cnt[j];
  if (k != pbd_cnt) return;

  bool ok = true;
  int32_t *listed = grab<int32_t>(nb_sq, &ok);  // groups with entries per box
  log_term = grab<double>(nd_sq, &ok);
  if (!ok) return;
  for (int32_t b = 0; b < nb_sq; ++b) listed[b] = 0;
  for (int32_t j = 0; j < box_cnt; ++j)
    if (tube_cnt[j] > 0) ++listed[boi[j]];
  slice_cnt = slices_per_worker * n;
  ok = build_box_chains(listed) && build_tube_chains();
  delete[] listed;
  if (!ok) {
    slice_cnt = 1;
    return;
  }
  start_workers(n);
}
