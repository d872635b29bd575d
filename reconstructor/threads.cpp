// The worker pool: threads started once after loading that take the slices of each
// job the main thread hands out (it takes slices too), then wait for the next job.
#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>

#include "korve.h"

int32_t worker_cnt = 1;
int32_t slice_cnt = 1;

// The job being handed out: its number in the high half, the next slice to take
// in the low half. Whoever takes slice s < slice_cnt of job g runs job_of[g % 2](s).
// Job g+1 is set up only when every slice of g is done, so a slice's job stays put.
static std::atomic<uint64_t> work{0};
static void (*job_of[2])(int32_t part);
static std::atomic<int32_t> slices_done{0};
// Workers that gave up spinning and sleep on work.
static std::atomic<int32_t> sleepers{0};

// Short waits between the jobs of one iteration are spun; a worker left idle for
// longer (loading, snapshots, the end of the run) sleeps instead.
static constexpr int spin_limit = 1 << 16;

static inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

static inline bool slices_left(uint64_t w) { return int64_t(w & 0xFFFFFFFFu) < slice_cnt; }

// Takes and runs slices of the current job until none is left.
static void take_slices() {
  for (;;) {
    const uint64_t w = work.fetch_add(1);
    if (!slices_left(w)) return;
    job_of[(w >> 32) & 1](int32_t(w & 0xFFFFFFFFu));
    slices_done.fetch_add(1, std::memory_order_release);
  }
}

static void worker_main() {
  for (;;) {
    uint64_t w;
    for (int spin = 0; !slices_left(w = work.load(std::memory_order_acquire)); ++spin) {
      if (spin < spin_limit) {
        // Pausing keeps the core for this thread; yielding lets a busy one run
        // when there are more threads than cores.
        if (spin < spin_limit / 16)
          pause_briefly();
        else
          std::this_thread::yield();
        continue;
      }
      sleepers.fetch_add(1);
      work.wait(w);
      sleepers.fetch_sub(1);
      spin = 0;
    }
    take_slices();
  }
}

unsigned machine_threads = std::thread::hardware_concurrency();
bool table_walk = false;

// KORVE_THREADS=N, a whole decimal number from 1 to max_workers, sets the number
// of threads; more than the machine's cores is allowed (only slower), and 1 asks
// for the plain walk. Anything else, such as 0, a negative or an empty value or
// text, is ignored and the default used: the machine's threads on the tables, one
// when the machine does not say.
int32_t workers_for(const char *setting, unsigned hardware, bool *plain) {
  *plain = false;
  const int32_t n = hardware == 0 ? 1 : int32_t(hardware < unsigned(max_workers) ? hardware : unsigned(max_workers));
  if (setting == nullptr || *setting == '\0') return n;
  int64_t v = 0;
  for (const char *c = setting; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || v > max_workers) return n;
    v = v * 10 + (*c - '0');
  }
  if (v < 1 || v > max_workers) return n;
  *plain = v == 1;
  return int32_t(v);
}

void start_workers(int32_t n) {
  worker_cnt = n;
  work.store(uint64_t(slice_cnt));  // job 0, with every slice taken
  // Detached and never joined: they wait for work until the process ends. A thread
  // that cannot be started (no memory for its stack) leaves its share to the others:
  // slices go to whoever takes them, the main thread included, so nothing changes
  // but the speed.
  for (int32_t t = 1; t < n; ++t) {
    try {
      std::thread(worker_main).detach();
    } catch (const std::exception &) {
      break;
    }
  }
}

void run_parallel(void (*job)(int32_t part)) {
  if (worker_cnt == 1) {
    for (int32_t s = 0; s < slice_cnt; ++s) job(s);
    return;
  }
  const uint64_t next_job = (work.load(std::memory_order_relaxed) >> 32) + 1;
  job_of[next_job & 1] = job;
  slices_done.store(0, std::memory_order_relaxed);
  work.store(next_job << 32);  // publishes the job and the cleared count with it
  if (sleepers.load() > 0) work.notify_all();
  take_slices();
  for (int spin = 0; slices_done.load(std::memory_order_acquire) != slice_cnt; ++spin) {
    if (spin < spin_limit)
      pause_briefly();
    else
      std::this_thread::yield();
  }
}

void part_range(int32_t part, int64_t n, int64_t *lo, int64_t *hi) {
  *lo = n * part / slice_cnt;
  *hi = n * (part + 1) / slice_cnt;
}
