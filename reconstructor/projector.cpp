// The sparse projector: one walk over the system model, box by box in file order,
// that forward_proj and back_proj share; each adds into its output array.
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

// Each entry's product is exact in double; the sum is rounded once into the
// stored float, so results depend on (and follow) the walk order.
void forward_proj(float *tube, const float *image) {
  walk([tube, image](int32_t b, int32_t d, float p) {
    tube[d] = float(double(tube[d]) + double(image[b]) * double(p));
  });
}

void back_proj(float *image, const float *tube) {
  walk([image, tube](int32_t b, int32_t d, float p) {
    image[b] = float(double(image[b]) + double(tube[d]) * double(p));
  });
}
