// The sparse projector: one walk over the system model, box by box in file order,
// that forward_proj and back_proj share; each adds into its output array.
// On the tables each output element is one chain of additions in walk order,
// and a worker steps a block of independent chains side by side, four
// per vector where the processor has AVX2.
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// first + second and first * second with the operands in that order: when both
// are NaN the first one's payload is kept, and the compiler may swap the operands
// of a commutative operation.
static inline double add_in_order(double first, double second) {
#if defined(__x86_64__)
  asm("addsd %1, %0" : "+x"(first) : "x"(second));
  return first;
#else
  return first + second;
#endif
}
static inline double mul_in_order(double first, double second) {
#if defined(__x86_64__)
  asm("mulsd %1, %0" : "+x"(first) : "x"(second));
  return first;
#else
  return first * second;
#endif
}

// One entry of a chain: the product is exact in double, and the sum is rounded
// to float as the plain walk rounds it when it stores the element. The running
// value stays a float variable: g++ 12 drops a double-float-double round trip
// when it vectorises neighbouring chains, which would skip the rounding. The
// operands go in the order the plain walk's optimised code takes them: the value
// before the probability, and in the forward direction the product before the
// stored value, in the back direction the stored value first.
template <bool product_first>
static inline float add_entry(float acc, float value, float p) {
  const double product = mul_in_order(double(value), double(p));
  return float(product_first ? add_in_order(product, double(acc)) : add_in_order(double(acc), product));
}

// The running values of a block's chains start from, and end in, their output
// elements; a lane without a chain touches none.
static inline void load_lanes(float *acc, const float *out, const int32_t *len, const int32_t *dst) {
  for (int32_t l = 0; l < chain_lanes; ++l) acc[l] = len[l] > 0 ? out[dst[l]] : 0.0f;
}

static inline void store_lanes(const float *acc, float *out, const int32_t *len, const int32_t *dst) {
  for (int32_t l = 0; l < chain_lanes; ++l)
    if (len[l] > 0) out[dst[l]] = acc[l];
}

// Steps the blocks lo .. hi-1 of a table one entry of every chain at a time:
// all lanes up to the block's shortest chain, then only the lanes whose chain
// goes on. Plain code for any processor.
template <bool product_first, class Index>
static void step_blocks_plain(const LaneChains &t, const Index *at, int32_t lo, int32_t hi,
                              const float *in, float *out) {
  for (int32_t b = lo; b < hi; ++b) {
    const int32_t *len = t.lane_len + int64_t(b) * chain_lanes;
    const int32_t *dst = t.lane_out + int64_t(b) * chain_lanes;
    float acc[chain_lanes];
    load_lanes(acc, out, len, dst);
    const Index *a = at + t.block_first[b];
    const float *p = t.pbd + t.block_first[b];
    int32_t s = 0;
    for (; s < t.block_full[b]; ++s, a += chain_lanes, p += chain_lanes)
      for (int32_t l = 0; l < chain_lanes; ++l) acc[l] = add_entry<product_first>(acc[l], in[a[l]], p[l]);
    for (; s < t.block_steps[b]; ++s, a += chain_lanes, p += chain_lanes)
      for (int32_t l = 0; l < chain_lanes; ++l)
        if (s < len[l]) acc[l] = add_entry<product_first>(acc[l], in[a[l]], p[l]);
    store_lanes(acc, out, len, dst);
  }
}

#if defined(__x86_64__)
// The same steps with AVX2, four chains per vector. Each lane does what
// add_entry does: widen the running float, the value and the probability
// (exact), multiply (exact), add, and round once to float. No fused
// multiply-add, which would round differently.
static constexpr int32_t vectors = chain_lanes / 4;

// The four values of a step, loaded one by one (faster here than a gather).
template <class Index>
__attribute__((target("avx2"))) static inline __m256d load_values(const double *wide, const Index *a) {
  return _mm256_setr_pd(wide[a[0]], wide[a[1]], wide[a[2]], wide[a[3]]);
}
// Four 16-bit input elements come in one load and are taken apart in registers:
// the loads, not the arithmetic, limit a step.
template <>
__attribute__((target("avx2"))) inline __m256d load_values(const double *wide, const uint16_t *a) {
  uint64_t four;
  std::memcpy(&four, a, sizeof four);
  return _mm256_setr_pd(wide[four & 0xFFFF], wide[(four >> 16) & 0xFFFF], wide[(four >> 32) & 0xFFFF],
                        wide[four >> 48]);
}

// add_in_order and mul_in_order, four lanes at once.
__attribute__((target("avx2"))) static inline __m256d add_in_order(__m256d first, __m256d second) {
  __m256d sum;
  asm("vaddpd %2, %1, %0" : "=x"(sum) : "x"(first), "x"(second));
  return sum;
}
__attribute__((target("avx2"))) static inline __m256d mul_in_order(__m256d first, __m256d second) {
  __m256d product;
  asm("vmulpd %2, %1, %0" : "=x"(product) : "x"(first), "x"(second));
  return product;
}

// The same order as in add_entry.
template <bool product_first, class Index>
__attribute__((target("avx2"))) static inline __m128 add_entries(__m128 acc, const double *wide,
                                                                 const Index *a, const float *p) {
  const __m256d product = mul_in_order(load_values(wide, a), _mm256_cvtps_pd(_mm_loadu_ps(p)));
  const __m256d stored = _mm256_cvtps_pd(acc);
  return _mm256_cvtpd_ps(product_first ? add_in_order(product, stored) : add_in_order(stored, product));
}

// The tables are read once per projection, front to back, and do not stay in the
// caches; asking for the slots a few steps ahead keeps the steps from waiting on
// them. The address is formed as an integer: it may lie past the table's end,
// which a prefetch never touches.
static constexpr uintptr_t prefetch_steps = 32;
template <class Index>
__attribute__((target("avx2"))) static inline void prefetch_ahead(const Index *a, const float *p) {
  const uintptr_t p_ahead = uintptr_t(p) + prefetch_steps * chain_lanes * sizeof(float);
  const uintptr_t a_ahead = uintptr_t(a) + prefetch_steps * chain_lanes * sizeof(Index);
  static_assert(chain_lanes * sizeof(float) == 128 && chain_lanes * sizeof(Index) % 64 == 0);
  _mm_prefetch(reinterpret_cast<const char *>(p_ahead), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char *>(p_ahead + 64), _MM_HINT_T0);
  for (uintptr_t line = 0; line < chain_lanes * sizeof(Index); line += 64)
    _mm_prefetch(reinterpret_cast<const char *>(a_ahead + line), _MM_HINT_T0);
}

template <bool product_first, class Index>
__attribute__((target("avx2"))) static void step_blocks_avx2(const LaneChains &t, const Index *at,
                                                             int32_t lo, int32_t hi,
                                                             const double *in, float *out) {
  for (int32_t b = lo; b < hi; ++b) {
    const int32_t *len = t.lane_len + int64_t(b) * chain_lanes;
    const int32_t *dst = t.lane_out + int64_t(b) * chain_lanes;
    alignas(16) float start[chain_lanes];
    load_lanes(start, out, len, dst);
    __m128 acc[vectors];
    for (int32_t v = 0; v < vectors; ++v) acc[v] = _mm_load_ps(start + 4 * v);
    const Index *a = at + t.block_first[b];
    const float *p = t.pbd + t.block_first[b];
    int32_t s = 0;
    for (; s < t.block_full[b]; ++s, a += chain_lanes, p += chain_lanes) {
      prefetch_ahead(a, p);
      for (int32_t v = 0; v < vectors; ++v) acc[v] = add_entries<product_first>(acc[v], in, a + 4 * v, p + 4 * v);
    }
    // Past the shortest chain a lane whose chain has ended keeps its value
    // (adding the padding could turn -0 into +0, or an infinity into NaN).
    __m128i lane_len[vectors];
    for (int32_t v = 0; v < vectors; ++v)
      lane_len[v] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(len + 4 * v));
    for (; s < t.block_steps[b]; ++s, a += chain_lanes, p += chain_lanes) {
      const __m128i step = _mm_set1_epi32(s);
      for (int32_t v = 0; v < vectors; ++v) {
        const __m128 goes_on = _mm_castsi128_ps(_mm_cmpgt_epi32(lane_len[v], step));
        acc[v] = _mm_blendv_ps(acc[v], add_entries<product_first>(acc[v], in, a + 4 * v, p + 4 * v), goes_on);
      }
    }
    for (int32_t v = 0; v < vectors; ++v) _mm_store_ps(start + 4 * v, acc[v]);
    store_lanes(start, out, len, dst);
  }
}

#endif

bool vector_steps;

bool processor_has_vector_steps() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// The blocks of one slice, with AVX2 where the processor has it.
template <bool product_first>
static void step_slice(const LaneChains &t, int32_t part, const float *in, float *out) {
  const int32_t lo = t.part[part], hi = t.part[part + 1];
#if defined(__x86_64__)
  if (vector_steps) {
    if (t.at16 != nullptr)
      step_blocks_avx2<product_first>(t, t.at16, lo, hi, wide_input, out);
    else
      step_blocks_avx2<product_first>(t, t.at32, lo, hi, wide_input, out);
    return;
  }
#endif
  if (t.at16 != nullptr)
    step_blocks_plain<product_first>(t, t.at16, lo, hi, in, out);
  else
    step_blocks_plain<product_first>(t, t.at32, lo, hi, in, out);
}

// The arrays of the projection that the workers share.
static float *job_out;
static const float *job_in;
static int32_t job_in_len;

// The vector steps read the input widened once per projection, not once per
// entry; a caller that has just formed the input may have widened it already.
static void widen_part(int32_t part) {
  int64_t lo, hi;
  part_range(part, job_in_len, &lo, &hi);
  for (int64_t i = lo; i < hi; ++i) wide_input[i] = double(job_in[i]);
}

static void start_projection(void (*job)(int32_t part), float *out, const float *in, int32_t in_len) {
  job_out = out;
  job_in = in;
  job_in_len = in_len;
  if (vector_steps && wide_of != in) run_parallel(widen_part);
  start_parallel(job, slice_cnt);
  wide_of = nullptr;
}

static void run_projection(void (*job)(int32_t part), float *out, const float *in, int32_t in_len) {
  start_projection(job, out, in, in_len);
  finish_parallel();
}

static void forward_part(int32_t part) { step_slice<true>(tube_lanes, part, job_in, job_out); }

static void back_part(int32_t part) {
  const float *tube = job_in;
  float *image = job_out;
  step_slice<false>(box_lanes, part, tube, image);
  // Boxes listed more than once: their groups one after another, in walk order.
  int64_t lo, hi;
  part_range(part, multi_chain_cnt, &lo, &hi);
  for (int64_t m = lo; m < hi; ++m) {
    float acc = image[multi_chain_box[m]];
    for (int32_t g = multi_chain_first[m]; g < multi_chain_first[m + 1]; ++g) {
      const int32_t j = multi_group_j[g];
      for (int32_t k = group_start[j]; k < group_start[j] + tube_cnt[j]; ++k)
        acc = add_entry<false>(acc, tube[ipbd[k]], pbd[k]);
    }
    image[multi_chain_box[m]] = acc;
  }
}

// Each entry's product is exact in double; the sum is rounded once into the
// stored float, so results depend on (and follow) the walk order.
void forward_proj(float *tube, const float *image) {
  if (table_walk) {
    run_projection(forward_part, tube, image, nb_sq);
    return;
  }
  walk([tube, image](int32_t b, int32_t d, float p) {
    tube[d] = float(double(tube[d]) + double(image[b]) * double(p));
  });
}

void start_back_proj(float *image, const float *tube) { start_projection(back_part, image, tube, nd_sq); }

void back_proj(float *image, const float *tube) {
  if (table_walk) {
    run_projection(back_part, image, tube, nd_sq);
    return;
  }
  walk([image, tube](int32_t b, int32_t d, float p) {
    image[b] = float(double(image[b]) + double(tube[d]) * double(p));
  });
}
