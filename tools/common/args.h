// Strict parsing of command-line numbers for the tools: the whole text must be a number
// within range, so a typo is reported instead of silently read as 0.
#pragma once

#include <string>

bool parse_int(const char *text, long lo, long hi, long *out);
bool parse_double(const char *text, double *out);
// Two numbers separated by a comma, as in "0.25,-0.5".
bool parse_double_pair(const char *text, double *first, double *second);

// Prints "<program>: <message>" on the error stream and returns the exit status 1.
int tool_error(const char *program, const std::string &message);
