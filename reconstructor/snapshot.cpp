// Snapshots: every tenth estimate as a 16-bit and a 32-bit image file; a file
// that cannot be created or written ends the run naming it.
#include <cmath>

#include "korve.h"

// Truncation toward zero to 64 bits, then the low 16 bits; values that have no
// 64-bit integer (NaN, infinities, magnitudes from 2^63) give 0.
int16_t to_short(float v) {
  if (!std::isfinite(v) || std::fabs(double(v)) >= 9223372036854775808.0) return 0;
  return int16_t(uint16_t(uint64_t(int64_t(v)) & 0xFFFFu));
}

// The converted values go out a stack-sized block at a time: the bytes are those
// of one bulk write, without a per-value call and without an allocation.
template <class Element>
static void write_image(const char *name, Element element) {
  FILE *f = std::fopen(name, "wb");
  if (f == nullptr) fail_named("error in opening %s \n", name);
  bool ok = true;
  decltype(element(0.0f)) block[4096];
  for (int32_t b = 0; b < nb_sq && ok; b += 4096) {
    const int32_t len = nb_sq - b < 4096 ? nb_sq - b : 4096;
    for (int32_t i = 0; i < len; ++i) block[i] = element(lambda1[b + i]);
    ok = std::fwrite(block, sizeof block[0], size_t(len), f) == size_t(len);
  }
  ok = std::fclose(f) == 0 && ok;
  if (!ok) fail_named("error in writing %s \n", name);
}

void write_snapshot(int32_t n) {
  char name[64];
  std::snprintf(name, sizeof name, "KORVE_zAdu_Image_%d.short", n);
  write_image(name, to_short);
  std::snprintf(name, sizeof name, "KORVE_zAdu_Image_%d.raw", n);
  write_image(name, [](float v) { return v; });
}
