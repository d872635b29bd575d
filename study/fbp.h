// Filtered back projection of one slice from the sinogram former's counts, onto the grid,
// units and orientation of the iterative images.
#pragma once

#include <cstdint>
#include <string>

enum class fbp_filter { ramp, shepp_logan, hann };

// "ramp", "shepp-logan" or "hann"; false for any other name.
bool fbp_filter_of(const std::string &name, fbp_filter *out);

// The nb x nb image (row 0 the top) of the counts of one slice (raw_proj: 192 x 192 tubes,
// each data cell of the sinogram in its tube; with corrections the counts less the additive
// term over the factor, 0 for a dead tube). Each sinogram row holds two views half a
// detector pitch apart (the cells whose detectors' sum is even, and odd): 192 views over
// half a turn, each at the angle of its lines' normal. A view's bins lie at
// s = R cos((theta_b - theta_a) / 2) for the ring radius R and the two detectors' angles,
// closer together towards the edge; they are resampled (linearly) to the spacing at the
// centre, R 2 pi / 192, filtered by the ramp times the window (cutoff: its end as a
// fraction of the Nyquist frequency, 0 < cutoff <= 1) and back projected, linearly
// between bins, to every box inside the field-of-view disc (outside: 0). The image is then
// scaled so that its sum is the slice's total count, as the iterative images' is.
void fbp_slice(const float *tube_counts, int nb, fbp_filter filter, double cutoff, float *image);
