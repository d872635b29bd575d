// Entry point of KORVE; the run itself lives in run.cpp.
#include "korve.h"

int main(int argc, char **argv) { return korve_run(argc, argv); }
