// Loading: the sizes from nbnd and cnts, then the system model and the measured
// counts, each checked for length and range before any later phase trusts it.
#include <climits>
#include <cstdlib>
#include <new>

#include "korve.h"

int32_t nb, nd, box_cnt, pbd_cnt, nb_sq, nd_sq;
int32_t *boi, *tube_cnt, *ipbd, *np;
float *pbd;

[[noreturn]] void fail(const char *msg) {
  std::fputs(msg, stdout);
  std::exit(1);
}

[[noreturn]] void fail_named(const char *fmt, const char *name) {
  std::printf(fmt, name);
  std::exit(1);
}

// Reads the two leading integers of a small text file; a file that does not
// open or holds fewer than two integers ends the run naming it.
static void read_pair(const char *name, int32_t *first, int32_t *second) {
  FILE *f = std::fopen(name, "rb");
  if (f == nullptr) fail_named("error in opening %s \n", name);
  bool both = scan_int(f, first) && scan_int(f, second);
  std::fclose(f);
  if (!both) fail_named("error in reading %s \n", name);
}

void read_sizes() {
  read_pair("nbnd", &nb, &nd);
  std::printf("nb=%d, nd=%d \n", nb, nd);
  if (nb <= 0 || nd <= 0 || int64_t(nb) * nb > INT32_MAX || int64_t(nd) * nd > INT32_MAX)
    fail("invalid sizes in nbnd \n");
  read_pair("cnts", &box_cnt, &pbd_cnt);
  std::printf("number of boxes=%d \n", box_cnt);
  std::printf("number of pbds=%d \n", pbd_cnt);
  if (box_cnt < 0 || pbd_cnt < 0) fail("invalid counts in cnts \n");
  nd_sq = nd * nd;
  nb_sq = nb * nb;
}

// Allocates, opens, reads in one piece and closes one binary array; a short
// file ends the run, since the rest of the array would be unset.
template <class T>
static T *read_array(int32_t len, const char *name, const char *alloc_msg) {
  T *a = new (std::nothrow) T[size_t(len)];
  if (a == nullptr) fail(alloc_msg);
  FILE *f = std::fopen(name, "rb");
  if (f == nullptr) fail_named("error in opening %s \n", name);
  size_t got = std::fread(a, sizeof(T), size_t(len), f);
  std::fclose(f);
  if (got != size_t(len)) fail_named("error in reading %s \n", name);
  return a;
}

static bool all_in_range(const int32_t *a, int32_t len, int32_t limit) {
  for (int32_t i = 0; i < len; ++i)
    if (a[i] < 0 || a[i] >= limit) return false;
  return true;
}

void read_arrays() {
  boi = read_array<int32_t>(box_cnt, "pixel_sequence", "insufficient memory for boi\n");
  if (!all_in_range(boi, box_cnt, nb_sq)) fail("invalid box index in pixel_sequence \n");
  tube_cnt = read_array<int32_t>(box_cnt, "cnt_per_pixel", "insufficient memory for tube_cnt\n");
  ipbd = read_array<int32_t>(pbd_cnt, "tube_no", "insufficient memory for ipbd\n");
  if (!all_in_range(ipbd, pbd_cnt, nd_sq)) fail("invalid tube index in tube_no \n");
  pbd = read_array<float>(pbd_cnt, "pbd", "insufficient memory for pbd\n");
  np = read_array<int32_t>(nd_sq, "raw_proj", "insufficient memory for np\n");
}
