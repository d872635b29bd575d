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

// The axes of a line plot: a frame with a grid at round ticks, the numbers, a title above and
// a label below; px and py map data to pixels.
struct plot_frame {
    int left, top, w, h;
    double x0, x1, y0, y1;
    int px(double x) const { return left + int(std::lround((x - x0) / (x1 - x0) * w)); }
    int py(double y) const { return top + h - int(std::lround((y - y0) / (y1 - y0) * h)); }
};
plot_frame draw_plot_frame(picture &p, double x0, double x1, double y0, double y1,
                           const std::string &title, const std::string &x_label);
// A round tick step giving about `want` intervals over span; a number as the axes print it.
double tick_step(double span, int want);
std::string number_text(double v);

picture plot_likelihood(const std::vector<likelihood_point> &points, const std::string &title,
                        int width, int height);
