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
  check_console_at_exit(
      "error in (opening|reading) (nbnd|cnts|pixel_sequence|cnt_per_pixel|tube_no|pbd|raw_proj) |"
      "invalid sizes in nbnd |invalid counts in cnts |"
      "invalid box index in pixel_sequence |invalid tube index in tube_no |"
      "Insufficient memory for posi_[xy] |insufficient memory for (boi|tube_cnt|ipbd|pbd|np)|"
      "insufficient memory for (lambda|lambda1|Pt|Cb) |error in opening KORVE_value.txt|"
      "inconsistent pbd counts, pbd_cnt=-?[0-9]+, k=-?[0-9]+ |"
      "error in (opening|writing) KORVE_zAdu_Image_10\\.(short|raw) |"
      "Using Clock: Total cost : [0-9]+\\.[0-9]{3}000");
  char name[] = "KORVE", iterations[] = "10";
  char *run_argv[] = {name, iterations, nullptr};
  return korve_run(2, run_argv);
}
