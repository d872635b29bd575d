// The worker pool: threads started once after loading that take the parts of each
// job the main thread hands out (it takes parts too), then wait for the next job.
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "korve.h"

int32_t worker_cnt = 1;
int32_t slice_cnt = 1;

// The job being handed out, in one word so that a thread reads all of it at once:
// its number in the top 16 bits, its number of parts in the next 16, the next part
// to take in the low 32. Whoever takes part s below the count of job g runs
// job_of[g % 2](s). Job g+1 is set up only when every part of g is done, so the
// function of a job that still has parts to run stays put.
static std::atomic<uint64_t> work{0};
static void (*job_of[2])(int32_t part);
static std::atomic<int32_t> parts_done{0};
// Workers that gave up spinning and sleep on work.
static std::atomic<int32_t> sleepers{0};

static inline uint64_t job_word(uint64_t job, int32_t parts) { return job << 48 | uint64_t(parts) << 32; }
static inline int64_t part_of(uint64_t w) { return int64_t(w & 0xFFFFFFFFu); }
static inline int64_t parts_of(uint64_t w) { return int64_t((w >> 32) & 0xFFFFu); }
static inline bool parts_left(uint64_t w) { return part_of(w) < parts_of(w); }

// A worker spins this long for the next job, which within an iteration comes after
// a few microseconds, then sleeps until it is woken; so during snapshots and the
// end of the run no idle worker holds a core. While the tables are built the main
// thread's steps between the jobs take longer, and a worker woken from its sleep
// would come too late for its share.
static constexpr int64_t spin_us = 200, building_spin_us = 1000;
static std::atomic<int64_t> spin_time_us{spin_us};

void keep_workers_awake(bool awake) { spin_time_us.store(awake ? building_spin_us : spin_us); }

static inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Takes and runs parts of the current job until none is left.
static void take_parts() {
  for (;;) {
    const uint64_t w = work.fetch_add(1);
    if (!parts_left(w)) return;
    job_of[(w >> 48) & 1](int32_t(part_of(w)));
    parts_done.fetch_add(1, std::memory_order_release);
  }
}

// Starts the workers first .. last-1: the first of them starts the lower half of
// the rest, and so on, so that they come up in a few rounds rather than one by one.
// A thread that cannot be started (no memory for its stack) leaves its share to the
// others: parts go to whoever takes them, the main thread included, so nothing
// changes but the speed.
static void worker_main(int32_t first, int32_t last);

static void start_range(int32_t first, int32_t last) {
  while (first < last) {
    const int32_t half = first + 1 + (last - first - 1) / 2;
    try {
      std::thread(worker_main, first + 1, half).detach();
    } catch (const std::exception &) {
      return;
    }
    first = half;
  }
}

static void worker_main(int32_t first, int32_t last) {
  start_range(first, last);
  for (;;) {
    uint64_t w = work.load(std::memory_order_acquire);
    if (!parts_left(w)) {
      // The clock is read only every few hundred pauses.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin_time_us.load());
      for (int spin = 1; !parts_left(w = work.load(std::memory_order_acquire)); ++spin) {
        pause_briefly();
        if (spin % 256 == 0 && std::chrono::steady_clock::now() > until) {
          sleepers.fetch_add(1);
          work.wait(w);
          sleepers.fetch_sub(1);
        }
      }
    }
    take_parts();
  }
}

bool table_walk = false;

unsigned usable_cpus() {
  // The mask may be larger than the default set on machines with very many CPUs.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t *mask = CPU_ALLOC(cpus);
    if (mask == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, mask);
    const bool got = sched_getaffinity(0, size, mask) == 0;
    const int count = got ? CPU_COUNT_S(size, mask) : 0;
    CPU_FREE(mask);
    if (got && count > 0) return unsigned(count);
    if (!got && errno != EINVAL) break;
  }
  return std::thread::hardware_concurrency();
}

// KORVE_THREADS=N, a whole decimal number from 1 to max_workers, sets the number
// of threads on the tables; more than the CPUs is allowed (only slower). Anything
// else, such as 0, a negative or an empty value or text, is ignored and the default
// used: the CPUs the process may run on, one when that is unknown.
int32_t workers_for(const char *setting, unsigned cpus) {
  const int32_t n = cpus == 0 ? 1 : int32_t(cpus < unsigned(max_workers) ? cpus : unsigned(max_workers));
  if (setting == nullptr || *setting == '\0') return n;
  int64_t v = 0;
  for (const char *c = setting; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || v > max_workers) return n;
    v = v * 10 + (*c - '0');
  }
  if (v < 1 || v > max_workers) return n;
  return int32_t(v);
}

// KORVE_WALK=plain keeps the plain walk over the stored model; any other value is ignored.
bool walk_plain(const char *setting) { return setting != nullptr && std::strcmp(setting, "plain") == 0; }

void start_workers(int32_t n) {
  worker_cnt = n;
  work.store(job_word(0, 0));  // job 0, without parts
  // Detached and never joined: they wait for work until the process ends.
  start_range(1, n);
}

// The job started and not yet finished: its parts, and with one thread (or one
// part) the job itself, run only when it is finished.
static int32_t pending_parts;
static void (*pending_job)(int32_t part);

void start_parallel(void (*job)(int32_t part), int32_t parts) {
  pending_parts = parts;
  if (worker_cnt == 1 || parts == 1) {
    pending_job = job;
    return;
  }
  pending_job = nullptr;
  const uint64_t next_job = (work.load(std::memory_order_relaxed) >> 48) + 1;
  job_of[next_job & 1] = job;
  parts_done.store(0, std::memory_order_relaxed);
  work.store(job_word(next_job, parts));  // publishes the job and the cleared count with it
  if (sleepers.load() > 0) work.notify_all();
}

void finish_parallel() {
  if (pending_job != nullptr) {
    for (int32_t s = 0; s < pending_parts; ++s) pending_job(s);
    pending_job = nullptr;
    return;
  }
  take_parts();
  // The last parts are under way on other threads; when there are more threads
  // than cores, they may need this one's core to finish.
  for (int spin = 0; parts_done.load(std::memory_order_acquire) != pending_parts; ++spin) {
    if (spin < 4096)
      pause_briefly();
    else
      std::this_thread::yield();
  }
}

void run_parallel(void (*job)(int32_t part), int32_t parts) {
  start_parallel(job, parts);
  finish_parallel();
}

void run_parallel(void (*job)(int32_t part)) { run_parallel(job, slice_cnt); }

void part_range(int32_t part, int64_t n, int64_t *lo, int64_t *hi) {
  *lo = n * part / slice_cnt;
  *hi = n * (part + 1) / slice_cnt;
}
