// The reconstructor's likelihood log read back, and drawn as a line plot of the
// log-likelihood against the iteration number.
#pragma once

#include "picture.h"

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

picture plot_likelihood(const std::vector<likelihood_point> &points, const std::string &title,
                        int width, int height);

// Several curves (one per slice of a study) on one pair of axes, each in its own colour.
picture plot_likelihood_curves(const std::vector<std::vector<likelihood_point>> &curves,
                               const std::string &title, int width, int height);
