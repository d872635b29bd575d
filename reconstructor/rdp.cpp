// The relative difference prior of a batch's slices: its value, its gradient and a
// curvature per box for the preconditioners, in double, over the boxes of the support.
#include <cmath>

#include "algorithms.h"

namespace recon {

namespace {

// A neighbour's offset and weight (1 / distance in box sides).
struct Offset {
  int32_t dr, dc, dz;
  double w;
};

// The 8 in the slice, then with prior_3d the 9 below and the 9 above.
int32_t offsets_of(const Prior &p, Offset *o) {
  int32_t n = 0;
  for (int32_t dz = -1; dz <= 1; ++dz) {
    if (dz != 0 && !p.three_d) continue;
    for (int32_t dr = -1; dr <= 1; ++dr)
      for (int32_t dc = -1; dc <= 1; ++dc) {
        if (dz == 0 && dr == 0 && dc == 0) continue;
        const double z = dz * p.slice_ratio;
        o[n++] = Offset{dr, dc, dz, 1.0 / std::sqrt(double(dr * dr + dc * dc) + z * z)};
      }
  }
  return n;
}

// The lane of the neighbour slice, -1 where there is none.
inline int32_t lane_of(const Prior &p, int32_t s, int32_t dz) {
  if (dz == 0) return s;
  return dz < 0 ? p.below[s] : p.above[s];
}

// Calls fn(j, k, lane_j, lane_k, w) for every ordered pair of neighbours in the support.
template <class Fn>
void each_pair(const Prior &p, Fn fn) {
  Offset o[26];
  const int32_t cnt = offsets_of(p, o);
  for (int32_t r = 0; r < p.nb; ++r)
    for (int32_t c = 0; c < p.nb; ++c) {
      const int32_t j = r * p.nb + c;
      if (!p.support[j]) continue;
      for (int32_t n = 0; n < cnt; ++n) {
        const int32_t rr = r + o[n].dr, cc = c + o[n].dc;
        if (rr < 0 || rr >= p.nb || cc < 0 || cc >= p.nb) continue;
        const int32_t k = rr * p.nb + cc;
        if (!p.support[k]) continue;
        for (int32_t s = 0; s < p.slice_cnt; ++s) {
          const int32_t t = lane_of(p, s, o[n].dz);
          if (t >= 0) fn(j, k, s, t, o[n].w);
        }
      }
    }
}

}  // namespace

void prior_value(const Prior &p, const float *x, double *value) {
  for (int32_t s = 0; s < p.stride; ++s) value[s] = 0.0;
  const int64_t S = p.stride;
  each_pair(p, [&](int32_t j, int32_t k, int32_t s, int32_t t, double w) {
    const double a = x[j * S + s], b = x[k * S + t], d = a - b;
    const double den = a + b + p.gamma * std::fabs(d) + p.eps[s];
    value[s] += 0.5 * w * d * d / den;
  });
}

void prior_gradient(const Prior &p, const float *x, double *grad, double *diag) {
  const int64_t S = p.stride, len = int64_t(p.nb) * p.nb * S;
  for (int64_t i = 0; i < len; ++i) grad[i] = 0.0;
  if (diag != nullptr)
    for (int64_t i = 0; i < len; ++i) diag[i] = 0.0;
  // Each ordered pair (j, k) adds the derivative of the pair's term in x_j; the term of
  // the unordered pair is met twice, once from either end, each time with half weight
  // in the value, so the gradient takes the full derivative once per end.
  each_pair(p, [&](int32_t j, int32_t k, int32_t s, int32_t t, double w) {
    const double a = x[j * S + s], b = x[k * S + t], d = a - b, e = p.eps[s];
    const double den = a + b + p.gamma * std::fabs(d) + e;
    grad[j * S + s] += w * d * (a + 3.0 * b + p.gamma * std::fabs(d) + 2.0 * e) / (den * den);
    if (diag != nullptr) {
      const double q = 2.0 * b + e;
      diag[j * S + s] += w * 2.0 * q * q / (den * den * den);
    }
  });
}

}  // namespace recon
