// The detector-pair mapping: every data cell of the 32-bit sinogram onto one tube of
// the 192-detector ring, and the tube array written as raw_proj. It prints nothing.
#include "sendrik.h"

// The left operands of % stay within 74..335, so % is the plain non-negative remainder.
void cell_detectors(int32_t row, int32_t col, int32_t *d1, int32_t *d2) {
  if (col < second_half_col) {
    *d1 = (116 - (col - first_data_col) + row) % ring_detectors + 1;
    *d2 = (row + col + 164) % ring_detectors + 1;
  } else {
    *d1 = (115 - (col - second_half_col) + row) % ring_detectors + 1;
    *d2 = (row + col + 122) % ring_detectors + 1;
  }
}

// Detector d (1..192) as the 0-based number d - 1 moved on by 144 places.
int32_t turn_ring(int32_t d) { return (d + 143) % ring_detectors; }

// The lower-numbered detector picks the row of the tube array, so every pair lands
// above the diagonal.
int32_t cell_tube(int32_t row, int32_t col) {
  int32_t d1, d2;
  cell_detectors(row, col, &d1, &d2);
  const int32_t a = turn_ring(d1), b = turn_ring(d2);
  return a < b ? a * ring_detectors + b : b * ring_detectors + a;
}

int32_t map_tubes(int32_t *tubes, const int32_t *sino) {
  for (int32_t t = 0; t < tube_cells; ++t) tubes[t] = 0;
  // Summed unsigned: the total wraps modulo 2^32 like the 32-bit counts it stands for.
  uint32_t total = 0;
  for (int32_t j = 0; j < sino_cells; ++j) {
    const int32_t v = sino[j];
    total += uint32_t(v);
    const int32_t row = j / sino_side, col = j % sino_side;
    if (col < first_data_col || col >= end_data_col) continue;
    // No two cells share a tube, so storing is the same as adding; counts of 0 or
    // less leave the tube at 0 but still enter the total.
    if (v > 0) tubes[cell_tube(row, col)] = v;
  }
  return int32_t(total);
}

bool write_raw_proj(const char *dir, const int32_t *tubes, std::string *console) {
  return write_file(dir, "raw_proj", tubes, sizeof tubes[0], tube_cells, console);
}
