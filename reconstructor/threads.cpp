// The worker pool: threads started once after loading, each running its share of
// a job when the main thread hands one out, then waiting for the next.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "korve.h"

int32_t worker_cnt = 1;

static void (*current_job)(int32_t part);
// Raised by the main thread for every job; a worker runs each new value once.
static std::atomic<uint32_t> generation{0};
// Workers still busy with the current job.
static std::atomic<int32_t> pending{0};
// Workers that gave up spinning and sleep on generation.
static std::atomic<int32_t> sleepers{0};

// Short waits between the jobs of one iteration are spun; a worker left idle for
// longer (loading, snapshots, the end of the run) sleeps instead.
static constexpr int spin_limit = 1 << 16;

static inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

static void worker_main(int32_t part) {
  uint32_t seen = 0;
  for (;;) {
    uint32_t now;
    for (int spin = 0; (now = generation.load(std::memory_order_acquire)) == seen; ++spin) {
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
      generation.wait(seen);
      sleepers.fetch_sub(1);
      spin = 0;
    }
    seen = now;
    current_job(part);
    pending.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// KORVE_THREADS=N, a whole decimal number from 1 to max_workers, sets the number
// of threads; more than the machine's cores is allowed (only slower). Anything else,
// such as 0, a negative or an empty value or text, is ignored and the default used.
int32_t threads_wanted() {
  unsigned hw = std::thread::hardware_concurrency();
  int32_t n = hw == 0 ? 1 : int32_t(hw < unsigned(max_workers) ? hw : unsigned(max_workers));
  const char *text = std::getenv("KORVE_THREADS");
  if (text == nullptr || *text == '\0') return n;
  int64_t v = 0;
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || v > max_workers) return n;
    v = v * 10 + (*c - '0');
  }
  return v >= 1 && v <= max_workers ? int32_t(v) : n;
}

void start_workers(int32_t n) {
  worker_cnt = n;
  // Detached and never joined: they wait for work until the process ends.
  for (int32_t part = 1; part < n; ++part) std::thread(worker_main, part).detach();
}

void run_parallel(void (*job)(int32_t part)) {
  if (worker_cnt == 1) {
    job(0);
    return;
  }
  current_job = job;
  pending.store(worker_cnt - 1, std::memory_order_relaxed);
  generation.fetch_add(1);  // publishes current_job and pending with it
  if (sleepers.load() > 0) generation.notify_all();
  job(0);
  for (int spin = 0; pending.load(std::memory_order_acquire) != 0; ++spin) {
    if (spin < spin_limit)
      pause_briefly();
    else
      std::this_thread::yield();
  }
}

void part_range(int32_t part, int64_t n, int64_t *lo, int64_t *hi) {
  *lo = n * part / worker_cnt;
  *hi = n * (part + 1) / worker_cnt;
}
