// A dynamic study's frames and the facts of its tracer: the frames file, each frame's timing
// and decay factor, the radionuclides' half-lives, and the labels BIDS accepts.
#pragma once

#include <string>
#include <vector>

// One frame's timing, relative to the scan start, and the factor that corrects its counts
// for the decay during and before it (to the decay reference time).
struct frame_timing {
    double start_s = 0;     // the frame's start, seconds after the scan start
    double duration_s = 0;  // its length in seconds
    double decay_factor = 1;
};

// One row of the frames file: the frame's scanner data file and its timing.
struct frame_input {
    std::string file;        // absolute path of the frame's scanner data file
    std::string name;        // as the frames file gives it
    int line = 0;            // its line in the frames file
    long long size = 0, mtime_ns = 0;
    long slices_in_file = 0;
    frame_timing timing;
};

// Reads FRAMES.tsv: the header "file<TAB>start<TAB>duration" and one row per frame, each file
// relative to the frames file's folder, the times in seconds (start >= 0, duration > 0, in
// ascending order without overlaps). Each file must exist and hold whole slices. One message
// naming the line when anything is wrong.
bool read_frames_file(const std::string &path, std::vector<frame_input> *frames, std::string *error);

// The half-life in seconds of a radionuclide by its name ("F-18", "C-11", ...: the spellings
// BIDS uses, case-insensitive, "18F" too); false when the table does not hold it.
bool radionuclide_half_life(const std::string &name, std::string *bids_name, double *half_life_s);
// The table's names, for the help and the messages.
std::string known_radionuclides();

// The factor that turns the counts of a frame from t0 to t0 + d (seconds after the decay
// reference time) into the counts the activity at the reference time would give in d:
//   DF = lambda d exp(lambda t0) / (1 - exp(-lambda d)),  lambda = ln 2 / half-life,
// the inverse of the frame's mean of exp(-lambda t). Computed in double, with expm1 so that
// short frames of long-lived nuclides keep their digits.
double frame_decay_factor(double t0_s, double duration_s, double half_life_s);

// "hh:mm:ss" (00:00:00 to 23:59:59) into seconds since midnight; false when malformed.
bool parse_clock_time(const std::string &text, double *seconds);

// A BIDS label: letters and digits only, at least one.
bool valid_bids_label(const std::string &label);
