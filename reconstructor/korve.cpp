// KORVE, the program: the command line, the header, the engine's steps in their fixed
// order for the one slice in the current folder, the log and snapshots, and the timing.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine.h"
#include "korve.h"

namespace {

int32_t clock_ms() {
  using namespace std::chrono;
  static const steady_clock::time_point origin = steady_clock::now();
  return int32_t(duration_cast<milliseconds>(steady_clock::now() - origin).count());
}

// Every failure: its message on standard output, status 1.
[[noreturn]] void fail(const std::string &message) {
  std::fputs(message.c_str(), stdout);
  std::exit(1);
}

struct Run {
  FILE *log;
  std::time_t start_time;
  int32_t start_clock;
};

void started(void *ctx) {
  Run *run = static_cast<Run *>(ctx);
  run->start_time = std::time(nullptr);
  run->start_clock = clock_ms();
  std::fputs(recon::console_start(run->start_time).c_str(), stdout);
}

// Every write to the log is buffered; a failed one shows at the latest at its close.
bool likelihood(void *ctx, int32_t, int32_t iteration, float loglik) {
  std::fputs(recon::log_line(iteration, loglik).c_str(), static_cast<Run *>(ctx)->log);
  return true;
}

bool snapshot(void *, int32_t, int32_t iteration, const float *image, int32_t nb_sq) {
  std::string message;
  if (!recon::write_snapshot(nullptr, iteration, image, nb_sq, &message)) fail(message);
  return true;
}

}  // namespace

int korve_run(int argc, char **argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf("usage: KORVE iterations\n"
                "       KORVE -h | --help\n"
                "\n"
                "Runs that many MLEM iterations on the system model (nbnd cnts pixel_sequence\n"
                "cnt_per_pixel tube_no pbd) and the counts raw_proj in the current folder; writes\n"
                "KORVE_value.txt and every tenth estimate as KORVE_zAdu_Image_N.short and .raw.\n"
                "\n"
                "  iterations  the number of iterations, a decimal integer\n"
                "  -h, --help  print this text and end; nothing is read or written\n"
                "\n"
                "The manual page tells the rest: man KORVE\n");
    return 0;
  }
  if (argc != 2) fail("Usage: KORVE iterations \n");
  const int32_t maxiter = recon::arg_to_int(argv[1]);
  clock_ms();
  std::fputs(recon::console_header(maxiter).c_str(), stdout);

  recon::ModelSettings settings;
  settings.plain_walk = recon::walk_plain(std::getenv("KORVE_WALK"));
  settings.threads = recon::workers_for(std::getenv("KORVE_THREADS"), recon::usable_cpus());
  settings.console = stdout;
  settings.keep_loaded = true;
  // Made once and never taken down: it lives to the end of the process, as its workers do,
  // and the end of the process returns its memory at once.
  static recon::Model &model = *new recon::Model;
  std::string message;
  if (!recon::load_sizes(nullptr, settings, &model, &message)) fail(message);
  std::fputs(recon::console_fov().c_str(), stdout);
  if (!recon::load_arrays(nullptr, &model, &message)) fail(message);
  int32_t *counts = nullptr;
  if (!recon::read_counts("raw_proj", model, &counts, &message)) fail(message);
  recon::build_tables(settings, &model);
  recon::Batch batch;
  if (!recon::make_batch(model, 1, &batch, &message)) fail(message);
  recon::set_counts(model, &batch, 0, counts);
  delete[] counts;
  // Binary mode with explicit CR LF, so the log reads the same on every platform.
  Run run{std::fopen("KORVE_value.txt", "wb"), 0, 0};
  if (run.log == nullptr) fail("error in opening KORVE_value.txt\n");
  std::fputs(recon::console_waiting().c_str(), stdout);

  recon::RunOutput out;
  out.ctx = &run;
  out.started = started;
  out.likelihood = likelihood;
  out.snapshot = [](void *ctx, int32_t s, int32_t n, const float *image) {
    return snapshot(ctx, s, n, image, model.nb_sq);
  };
  if (!recon::run_batch(&model, &batch, maxiter, out, &message)) fail(message);
  const std::time_t end_time = std::time(nullptr);
  const int32_t end_clock = clock_ms();
  std::fputs(recon::console_end(run.start_time, end_time,
                                int32_t(uint32_t(end_clock) - uint32_t(run.start_clock)))
                 .c_str(),
             stdout);
  const bool log_ok = !std::ferror(run.log);
  return std::fclose(run.log) == 0 && log_ok ? 0 : 1;
}
