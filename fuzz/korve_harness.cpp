// Fuzz harness for KORVE: one input becomes nbnd, cnts and the five binary inputs,
// and the program's own run takes 10 iterations (one snapshot) on them.
#include "korve.h"
#include "split_input.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const std::vector<std::string> names = {"nbnd", "cnts", "pixel_sequence", "cnt_per_pixel",
                                          "tube_no", "pbd", "raw_proj"};
  enter_workdir(names, split_pieces(read_whole(argv[1])));
  setenv("KORVE_THREADS", "2", 0);  // the shared walk and its tables are fuzzed too
  char name[] = "KORVE", iterations[] = "10";
  char *run_argv[] = {name, iterations, nullptr};
  return korve_run(2, run_argv);
}
