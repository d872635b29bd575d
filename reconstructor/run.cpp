// The run of KORVE: the command line, the header, the phases in their fixed order,
// the timed iterations with their snapshots, and the timing report.
#include <chrono>
#include <cstdlib>

#include "korve.h"

static int32_t clock_ms() {
  using namespace std::chrono;
  static const steady_clock::time_point origin = steady_clock::now();
  return int32_t(duration_cast<milliseconds>(steady_clock::now() - origin).count());
}

int korve_run(int argc, char **argv) {
  if (argc != 2) fail("Usage: KORVE iterations \n");
  const int32_t miniter = 1, maxiter = arg_to_int(argv[1]), freq = 1;
  clock_ms();
  std::printf("..........KORVE Start.........\n");
  std::printf("miniter=%d, maxiter=%d, freq=%d \n", miniter, maxiter, freq);
  read_sizes();
  char fov[64];
  format_e(fov, sizeof fov, double(FOV));
  std::printf("\nFOV = %s \n", fov);
  set_geometry();
  read_arrays();
  set_work_arrays();
  prepare_workers();
  std::printf(" \nPlease wait for a while !!!  ^_^  ^_^ \n");
  start_estimate();

  char when[25];
  const std::time_t start_time = std::time(nullptr);
  const int32_t start_clock = clock_ms();
  time_text(when, start_time);
  std::printf("Start: It's %.24s \n", when);
  // A 64-bit counter, so that maxiter at the 32-bit limit cannot overflow it.
  for (int64_t iter = 1; iter <= maxiter; ++iter) {
    iterate_step(int32_t(iter), iter < maxiter);
    if (iter % 10 == 0) write_snapshot(int32_t(iter));
    hand_over();
  }
  const std::time_t end_time = std::time(nullptr);
  const int32_t end_clock = clock_ms();
  time_text(when, end_time);
  std::printf("END: It's %.24s \n", when);
  std::printf("The program is end. Total cost : %f\n", double(end_time - start_time));
  std::printf("Using Clock: Total cost : %f\n", double(int32_t(uint32_t(end_clock) - uint32_t(start_clock))) / 1000.0);
  // Every write to the log is buffered; a failed one shows at the latest here.
  const bool log_ok = !std::ferror(value_log);
  return std::fclose(value_log) == 0 && log_ok ? 0 : 1;
}
