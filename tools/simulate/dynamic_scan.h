// simulate_scan's dynamic mode (--frames): regions with their own time–activity curves, each
// frame a scanner data file, with the truth the curves' tests compare with.
#pragma once

#include <string>

// The help's paragraph on the dynamic mode's options.
extern const char dynamic_scan_usage[];
// True when the command line asks for a dynamic scan.
bool is_dynamic_scan(int argc, char **argv);
// The dynamic mode's own command line and run; `usage` is the program's whole help.
int dynamic_scan_main(int argc, char **argv, const std::string &usage);
