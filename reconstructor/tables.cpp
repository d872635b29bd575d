// The tables that let the workers share the projections: the box chains and
// tube chains laid out lane by lane, the multi-group boxes, and their slices, built
// by all the workers; the projector steps them.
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

// Orders chain numbers, given in ascending order, longest first; equal lengths
// keep their order. A counting sort over the lengths where they are few.
static bool sort_by_length(int32_t *chain, int32_t cnt, const int32_t *len_of) {
  int32_t longest = 0;
  for (int32_t i = 0; i < cnt; ++i) longest = std::max(longest, len_of[chain[i]]);
  if (longest > 4 * int64_t(cnt) + 4096) {
    std::stable_sort(chain, chain + cnt, [len_of](int32_t a, int32_t b) { return len_of[a] > len_of[b]; });
    return true;
  }
  bool ok = true;
  int32_t *first = grab<int32_t>(int64_t(longest) + 1, &ok);  // first place of each length
  int32_t *given = grab<int32_t>(cnt, &ok);
  if (!ok) {
    delete[] first;
    delete[] given;
    return false;
  }
  std::fill(first, first + longest + 1, 0);
  for (int32_t i = 0; i < cnt; ++i) ++first[len_of[chain[i]]];
  int32_t place = 0;
  for (int32_t len = longest; len >= 0; --len) {
    const int32_t of_len = first[len];
    first[len] = place;
    place += of_len;
  }
  std::copy(chain, chain + cnt, given);
  for (int32_t i = 0; i < cnt; ++i) chain[first[len_of[given[i]]]++] = given[i];
  delete[] first;
  delete[] given;
  return true;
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

// Slots come zeroed, so padding costs nothing to write: fresh pages come zeroed
// from the system and are touched only where a value goes in. The tables are
// never released.
template <class T>
static T *grab_slots(int64_t len, bool *ok) {
  T *a = static_cast<T *>(std::calloc(size_t(len > 0 ? len : 1), sizeof(T)));
  if (a == nullptr) *ok = false;
  return a;
}

// Lays out cnt chains, sorted longest first, of lengths len[c] into outputs
// out[c], and allocates the slots as padding: their input elements are 16 bits
// wide when every one is below input_cnt <= 65536.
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
  if (input_cnt <= 65536)
    t->at16 = grab_slots<uint16_t>(slots, &ok);
  else
    t->at32 = grab_slots<int32_t>(slots, &ok);
  t->pbd = grab_slots<float>(slots, &ok);
  if (!ok) return false;
  slice_blocks(t);
  return true;
}

// The slot arrays of both tables are fresh memory. Each page is mapped by the
// first write to it, and writers that meet in the same 2 MiB stretch (one page
// table) queue for it. The box table is filled in order, a slice per worker; the
// tube table is filled in scattered places by all at once, so with several
// workers each first maps one whole aligned stretch of it at a time, writing a
// zero into every page, and the entries then find every page in place.
static constexpr uintptr_t stretch_bytes = uintptr_t(2) << 20;
static int32_t stretch_cnt;
static char **stretch_at;    // [stretch_cnt] start of each stretch
static size_t *stretch_len;  // [stretch_cnt] its bytes

// Pages of 4 KiB or larger: a write every 4 KiB reaches each one.
static void map_stretch(int32_t part) {
  for (size_t at = 0; at < stretch_len[part]; at += 4096) stretch_at[part][at] = 0;
}

static bool cut_stretches() {
  stretch_cnt = 0;
  if (worker_cnt == 1) return true;
  const LaneChains *t = &tube_lanes;
  const int64_t slots = t->block_cnt == 0 ? 0 : t->block_first[t->block_cnt - 1] + int64_t(t->block_steps[t->block_cnt - 1]) * chain_lanes;
  char *arrays[2] = {t->at16 != nullptr ? reinterpret_cast<char *>(t->at16) : reinterpret_cast<char *>(t->at32),
                     reinterpret_cast<char *>(t->pbd)};
  const size_t bytes[2] = {size_t(slots) * (t->at16 != nullptr ? sizeof(uint16_t) : sizeof(int32_t)),
                           size_t(slots) * sizeof(float)};
  const int32_t array_cnt = 2;
  int64_t cnt = 0;
  for (int32_t i = 0; i < array_cnt; ++i)
    cnt += int64_t((uintptr_t(arrays[i]) + bytes[i]) / stretch_bytes - uintptr_t(arrays[i]) / stretch_bytes) + 1;
  bool ok = cnt + 2 * int64_t(slice_cnt) <= 65535;
  stretch_at = grab<char *>(cnt, &ok);
  stretch_len = grab<size_t>(cnt, &ok);
  if (!ok) return false;
  stretch_cnt = 0;
  for (int32_t i = 0; i < array_cnt; ++i) {
    const uintptr_t end = uintptr_t(arrays[i]) + bytes[i];
    for (uintptr_t at = uintptr_t(arrays[i]); at < end;) {
      const uintptr_t next = std::min(end, (at / stretch_bytes + 1) * stretch_bytes);
      stretch_at[stretch_cnt] = arrays[i] + (at - uintptr_t(arrays[i]));
      stretch_len[stretch_cnt++] = size_t(next - at);
      at = next;
    }
  }
  return true;
}

// --- Box chains ---------------------------------------------------------------
// Boxes listed once, laid out lane by lane, with their entries straight from the
// stored model; boxes listed more than once keep their groups in walk order.

static int32_t *box_chain_first;  // [chains] first stored entry of each box chain
static int32_t *box_order;        // [box_cnt] listed boxes, in chain order, then scratch

// Writes the entries of the blocks of one slice: a tile of steps at a time, lane
// by lane, so that the tile stays in the cache while each lane reads its entries
// in order. The rest of each block stays padding.
static constexpr int32_t tile_steps = 64;

template <class Index>
static void fill_box_blocks(Index *at, int32_t part) {
  const LaneChains &t = box_lanes;
  for (int32_t b = t.part[part]; b < t.part[part + 1]; ++b) {
    const int32_t *len = t.lane_len + int64_t(b) * chain_lanes;
    const int32_t *first = box_chain_first + int64_t(b) * chain_lanes;
    Index *a = at + t.block_first[b];
    float *p = t.pbd + t.block_first[b];
    for (int32_t s0 = 0; s0 < t.block_steps[b]; s0 += tile_steps) {
      const int32_t s1 = std::min(t.block_steps[b], s0 + tile_steps);
      for (int32_t l = 0; l < chain_lanes; ++l) {
        const int32_t *in_at = ipbd + first[l];
        const float *in_p = pbd + first[l];
        const int32_t end = std::clamp(len[l], s0, s1);
        for (int32_t s = s0; s < end; ++s) {
          a[int64_t(s) * chain_lanes + l] = Index(in_at[s]);
          p[int64_t(s) * chain_lanes + l] = in_p[s];
        }
      }
    }
  }
}

static void fill_box_part(int32_t part) {
  if (box_lanes.at16 != nullptr)
    fill_box_blocks(box_lanes.at16, part);
  else
    fill_box_blocks(box_lanes.at32, part);
}

static bool lay_out_box_chains(const int32_t *listed) {
  bool ok = true;
  box_order = grab<int32_t>(box_cnt, &ok);
  if (!ok) return false;
  int32_t single_cnt = 0;
  for (int32_t j = 0; j < box_cnt; ++j)
    if (tube_cnt[j] > 0 && listed[boi[j]] == 1) box_order[single_cnt++] = j;
  if (!sort_by_length(box_order, single_cnt, tube_cnt)) return false;
  const int64_t lanes = int64_t((single_cnt + chain_lanes - 1) / chain_lanes) * chain_lanes;
  int32_t *len = grab<int32_t>(single_cnt, &ok);
  int32_t *out = grab<int32_t>(single_cnt, &ok);
  box_chain_first = grab<int32_t>(lanes, &ok);
  if (!ok) return false;
  for (int32_t c = 0; c < lanes; ++c) {
    box_chain_first[c] = c < single_cnt ? group_start[box_order[c]] : 0;
    if (c >= single_cnt) continue;
    len[c] = tube_cnt[box_order[c]];
    out[c] = boi[box_order[c]];
  }
  ok = lay_out(&box_lanes, single_cnt, len, out, nd_sq);
  delete[] len;
  delete[] out;
  return ok;
}

// Multi-group chains in the order of their boxes' first groups.
static bool group_multi_chains(const int32_t *listed) {
  bool ok = true;
  int32_t *multi_of = grab<int32_t>(nb_sq, &ok);  // a box's multi chain, or -1
  if (!ok) return false;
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
  int32_t *fill = box_order;  // reused: next free place of each multi chain
  for (int32_t m = 0; m < multi_chain_cnt; ++m) fill[m] = multi_chain_first[m];
  for (int32_t j = 0; j < box_cnt; ++j)
    if (tube_cnt[j] > 0 && listed[boi[j]] >= 2) multi_group_j[fill[multi_of[boi[j]]]++] = j;
  delete[] multi_of;
  return true;
}

// --- Tube chains --------------------------------------------------------------
// For every reached tube its (box, pbd) entries in walk order. The stored model
// is cut into runs of whole listed boxes; each run counts its entries per tube,
// which gives every entry its step in its tube's chain without a pass in order.

static int32_t run_cnt;      // runs of the stored model
static int32_t *run_box;     // [run_cnt+1] first listed box of each run
static int64_t *run_next;    // [run_cnt*nd_sq] entries per tube, then the slot of the next one
static int32_t *tube_reach;  // [nd_sq] entries per tube

static void count_run(int32_t run) {
  int64_t *cnt = run_next + int64_t(run) * nd_sq;
  std::fill(cnt, cnt + nd_sq, 0);
  for (int32_t j = run_box[run]; j < run_box[run + 1]; ++j)
    for (int32_t k = group_start[j], end = k + std::max(tube_cnt[j], 0); k < end; ++k) ++cnt[ipbd[k]];
}

// Per tube: its entries, and for each run the entries of the runs before it.
static void sum_runs(int32_t part) {
  int64_t lo, hi;
  part_range(part, nd_sq, &lo, &hi);
  for (int64_t d = lo; d < hi; ++d) {
    int64_t before = 0;
    for (int32_t r = 0; r < run_cnt; ++r) {
      int64_t &cnt = run_next[int64_t(r) * nd_sq + d];
      const int64_t of_run = cnt;
      cnt = before;
      before += of_run;
    }
    tube_reach[d] = int32_t(before);
  }
}

// Turns each run's step of its next entry into that entry's slot.
static void slots_of_runs(int32_t part) {
  const LaneChains &t = tube_lanes;
  int64_t lo, hi;
  part_range(part, reached_cnt, &lo, &hi);
  for (int64_t c = lo; c < hi; ++c) {
    const int32_t d = t.lane_out[c];
    const int64_t slot0 = t.block_first[c / chain_lanes] + c % chain_lanes;
    for (int32_t r = 0; r < run_cnt; ++r) {
      int64_t &next = run_next[int64_t(r) * nd_sq + d];
      next = slot0 + next * chain_lanes;
    }
  }
}

template <class Index>
static void place_run(Index *at, int32_t run) {
  int64_t *next = run_next + int64_t(run) * nd_sq;
  float *p = tube_lanes.pbd;
  for (int32_t j = run_box[run]; j < run_box[run + 1]; ++j) {
    const Index b = Index(boi[j]);
    for (int32_t k = group_start[j], end = k + std::max(tube_cnt[j], 0); k < end; ++k) {
      const int64_t slot = next[ipbd[k]];
      next[ipbd[k]] = slot + chain_lanes;
      at[slot] = b;
      p[slot] = pbd[k];
    }
  }
}

static void place_part(int32_t run) {
  if (tube_lanes.at16 != nullptr)
    place_run(tube_lanes.at16, run);
  else
    place_run(tube_lanes.at32, run);
}

// Cuts the stored model into runs and starts counting their entries per tube.
static bool start_counting() {
  bool ok = true;
  group_start = grab<int32_t>(box_cnt, &ok);
  // A run per worker, but their counts take no more room than the stored tube numbers.
  run_cnt = int32_t(std::clamp<int64_t>(pbd_cnt / std::max(2 * int64_t(nd_sq), int64_t(1)), 1, worker_cnt));
  run_box = grab<int32_t>(run_cnt + 1, &ok);
  run_next = grab<int64_t>(int64_t(run_cnt) * nd_sq, &ok);
  tube_reach = grab<int32_t>(nd_sq, &ok);
  if (!ok) return false;
  int32_t k = 0;
  for (int32_t j = 0; j < box_cnt; ++j) {
    group_start[j] = k;
    if (tube_cnt[j] > 0) k += tube_cnt[j];
  }
  for (int32_t r = 0; r <= run_cnt; ++r) {
    const int64_t goal = int64_t(pbd_cnt) * r / run_cnt;
    run_box[r] = r == run_cnt ? box_cnt : int32_t(std::lower_bound(group_start, group_start + box_cnt, goal) - group_start);
  }
  start_parallel(count_run, run_cnt);
  return true;
}

static bool lay_out_tube_chains() {
  bool ok = true;
  run_parallel(sum_runs);

  int32_t cnt = 0;
  for (int32_t d = 0; d < nd_sq; ++d) cnt += tube_reach[d] > 0;
  int32_t *tube = grab<int32_t>(cnt, &ok);
  int32_t *len = grab<int32_t>(cnt, &ok);
  reached_tube = grab<int32_t>(cnt, &ok);
  if (!ok) return false;
  int32_t c = 0;
  for (int32_t d = 0; d < nd_sq; ++d)
    if (tube_reach[d] > 0) reached_tube[c] = tube[c] = d, ++c;
  reached_cnt = cnt;
  if (!sort_by_length(tube, cnt, tube_reach)) return false;
  for (c = 0; c < cnt; ++c) len[c] = tube_reach[tube[c]];
  ok = lay_out(&tube_lanes, cnt, len, tube, nb_sq);
  delete[] tube;
  delete[] len;
  return ok;
}

static void clear_wide_part(int32_t part) {
  const int32_t len = nb_sq > nd_sq ? nb_sq : nd_sq;
  int64_t lo, hi;
  part_range(part, len, &lo, &hi);
  std::fill(wide_input + lo, wide_input + hi, 0.0);
}

// One job for all that needs only the layouts: the tube table's stretches mapped
// (the largest parts, first), the box table filled, each run's next slots found.
static void prepare_part(int32_t part) {
  if (part < stretch_cnt) return map_stretch(part);
  part -= stretch_cnt;
  if (part < slice_cnt) return fill_box_part(part);
  slots_of_runs(part - slice_cnt);
}

// The layouts first, then the slots filled, all in parallel parts.
static bool build_tables(const int32_t *listed) {
  if (!start_counting()) return false;
  // The box chains are laid out while the workers count.
  const bool box_ok = lay_out_box_chains(listed);
  finish_parallel();
  if (!box_ok || !lay_out_tube_chains()) return false;
  if (!cut_stretches()) return false;
  run_parallel(prepare_part, stretch_cnt + 2 * slice_cnt);
  run_parallel(place_part, run_cnt);
  delete[] stretch_at;
  delete[] stretch_len;
  // The counts stay until the end: returning their pages to the system while the
  // workers run would stop every worker's core to forget them.
  delete[] box_chain_first;
  delete[] run_box;
  return group_multi_chains(listed);
}

void prepare_workers() {
  if (walk_plain(std::getenv("KORVE_WALK"))) return;
  const int32_t n = workers_for(std::getenv("KORVE_THREADS"), usable_cpus());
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
  slice_cnt = n == 1 ? 1 : slices_per_worker * n;
  keep_workers_awake(true);
  start_workers(n);
  // Padding slots read input element 0 (never added), so it always holds a value.
  run_parallel(clear_wide_part);
  for (int32_t b = 0; b < nb_sq; ++b) listed[b] = 0;
  for (int32_t j = 0; j < box_cnt; ++j)
    if (tube_cnt[j] > 0) ++listed[boi[j]];
  ok = build_tables(listed);
  keep_workers_awake(false);
  delete[] listed;
  delete[] box_order;
  if (!ok) return;  // the workers stay asleep
  vector_steps = processor_has_vector_steps();
  table_walk = true;
}
