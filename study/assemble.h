// The study's results once every slice is done: the volumes of every snapshot iteration,
// the montage of the last, and the likelihood of every slice as a table and a plot.
#pragma once

#include <string>
#include <vector>

// Slices of the study without a valid marker.
std::vector<int> missing_slices();
// "3, 7-9, 12" for people; with separator "," the "3,7-9,12" that --slices and
// sbatch --array read.
std::string slice_list_text(const std::vector<int> &slices, const char *separator = ", ");
// The float32 snapshot of a slice (or a frame's slice) at an iteration, nb * nb * 4 bytes.
bool read_plane(int slice, long iteration, std::string *bytes, std::string *error);
// Writes every file, listed into *written; false with a message when a slice is missing or a
// file cannot be written (nothing of a volume is left under its name then).
bool assemble_study(std::vector<std::string> *written, std::string *error);
