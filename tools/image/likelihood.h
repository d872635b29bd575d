// The reconstructor's likelihood log read back, and drawn as a line plot of the
// log-likelihood against the iteration number.
#pragma once

#include "picture.h"

#include <cmath>
#include <string>
#include <vector>

struct likelihood_point {
    int iteration;
    double value;
};

// Reads lines "The %2dth iterration l(lambda_new)=%e " (CR LF or LF ends); false with a
// message when a line has another form or the file holds no line.
bool read_likelihood_log(const std::string &path, std::vector<likelihood_point> *out,
                         std::string *error);

// The axes of a line plot over x0..x1 and y0..y1 of the picture p, and the mapping from
// values to pixels.
struct plot_frame {
    picture p;
    int left = 100, right = 20, top = 36, bottom = 48, w = 0, h = 0;
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    int px(double x) const { return left + int(std::lround((x - x0) / (x1 - x0) * w)); }
    int py(double y) const { return top + h - int(std::lround((y - y0) / (y1 - y0) * h)); }
};

// Sets w and h from the picture's size and draws a grid at round ticks with their numbers,
// the frame, the title above and the x label below.
void draw_plot_axes(plot_frame &f, const std::string &title, const std::string &x_label);

picture plot_likelihood(const std::vector<likelihood_point> &points, const std::string &title,
                        int width, int height);

// Several curves (one per slice of a study) on one pair of axes, each in its own colour.
picture plot_likelihood_curves(const std::vector<std::vector<likelihood_point>> &curves,
                               const std::string &title, int width, int height);
