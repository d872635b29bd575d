// KORVE as it runs on a machine with one hardware thread: the default then is one
// worker on the tables, which the benchmark times beside the plain walk.
#include "korve.h"

int main(int argc, char **argv) {
  machine_threads = 1;
  return korve_run(argc, argv);
}
