// Loading: the sizes from nbnd and cnts, then the system model and the measured
// counts, each checked for length and range before any later phase trusts it.
#include <climits>
#include <cstdlib>
#include <exception>
#include <new>
#include <thread>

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

// One stretch of a file read into its place by a thread of its own, through a
// stream of its own, so that the kernel's copy and the first touch of the fresh
// pages run on several cores.
struct ReadPart {
  FILE *f;
  char *to;
  long offset;
  size_t bytes, got;
};

static void read_part(ReadPart *p) {
  p->got = std::fseek(p->f, p->offset, SEEK_SET) == 0 ? std::fread(p->to, 1, p->bytes, p->f) : 0;
}

// Reads the first `bytes` bytes of the file open as f into a; false when the file
// holds fewer. On the tables a large array is read in parts, one per thread that
// the tables will use (at least a MiB each); the plain walk reads on one thread.
// A file cut while it is read leaves a part short, and so the same answer.
static bool read_whole(FILE *f, const char *name, char *a, size_t bytes) {
  constexpr size_t part_min = size_t(1) << 20;
  size_t parts = walk_plain(std::getenv("KORVE_WALK"))
                     ? 1
                     : size_t(workers_for(std::getenv("KORVE_THREADS"), usable_cpus()));
  if (parts > bytes / part_min) parts = bytes / part_min;
  if (parts <= 1) return std::fread(a, 1, bytes, f) == bytes;

  ReadPart part[max_workers];
  size_t opened = 1;
  part[0].f = f;
  for (; opened < parts; ++opened) {
    part[opened].f = std::fopen(name, "rb");
    if (part[opened].f == nullptr) break;
    // Unbuffered: the part goes straight into place, and the thread allocates nothing.
    std::setvbuf(part[opened].f, nullptr, _IONBF, 0);
  }
  bool whole;
  if (opened < parts) {  // no more streams to be had: one piece after all
    whole = std::fread(a, 1, bytes, f) == bytes;
  } else {
    std::thread reader[max_workers];
    for (size_t i = 0; i < parts; ++i) {
      const size_t lo = bytes * i / parts, hi = bytes * (i + 1) / parts;
      part[i].to = a + lo;
      part[i].offset = long(lo);
      part[i].bytes = hi - lo;
      part[i].got = 0;
    }
    for (size_t i = 1; i < parts; ++i) {
      try {
        reader[i] = std::thread(read_part, &part[i]);
      } catch (const std::exception &) {  // no thread to be had: this one reads it
        read_part(&part[i]);
      }
    }
    read_part(&part[0]);
    whole = part[0].got == part[0].bytes;
    for (size_t i = 1; i < parts; ++i) {
      if (reader[i].joinable()) reader[i].join();
      whole = whole && part[i].got == part[i].bytes;
    }
  }
  for (size_t i = 1; i < opened; ++i) std::fclose(part[i].f);
  return whole;
}

// Allocates, opens, reads whole and closes one binary array; a short
// file ends the run, since the rest of the array would be unset.
template <class T>
static T *read_array(int32_t len, const char *name, const char *alloc_msg) {
  T *a = new (std::nothrow) T[size_t(len)];
  if (a == nullptr) fail(alloc_msg);
  FILE *f = std::fopen(name, "rb");
  if (f == nullptr) fail_named("error in opening %s \n", name);
  const bool whole = read_whole(f, name, reinterpret_cast<char *>(a), sizeof(T) * size_t(len));
  std::fclose(f);
  if (!whole) fail_named("error in reading %s \n", name);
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
