// Digital phantoms, their exact projection through the ring, Poisson noise and the scanner
// data file: everything the scan simulator does, kept apart from its command line.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// A phantom is a list of discs painted in order: a later disc replaces what lies under it.
// Activities are per unit area; the phantoms are cylinders along the scanner axis, so every
// slice has the same cross-section.
struct phantom_region {
    double x, y, radius;  // centre and radius in image units
    double activity;      // per unit area
    std::string label;    // groups regions for the quality figures, e.g. "rod_6.5mm", "hot"
};

// Six sectors of rods, diameters 0.16..0.045 image units. Each rod is labelled by its
// diameter in the millimetres of a field of view fov_mm across ("rod_6.5mm" at 80 mm), with
// the fewest decimals that keep the six labels apart.
std::vector<phantom_region> hot_rod_phantom(double fov_mm = 80.0);
std::vector<phantom_region> disc_phantom();        // uniform disc with two hot and two cold inserts
double phantom_activity(const std::vector<phantom_region> &regions, double x, double y);

// Adds weight times the probability of detection in each measured tube to tubes[tube] for a
// point emitter at (x, y): every line through the point, at a uniformly random angle, counts
// in the tube of the two detector faces it meets. Exact in angle. Returns the detected
// fraction of the weight (1 for points well inside the field of view).
double project_point(double x, double y, double weight, double *tubes);

struct simulated_slice {
    std::vector<double> tubes;  // [36864] expected counts per tube
    std::vector<float> truth;   // [nb*nb] expected detected counts from each box, snapshot layout
};

// Projects a phantom sampled on oversample x oversample points per box of an nb x nb grid,
// scaled so that the expected total count is `counts`. Deterministic for any thread count.
simulated_slice simulate_phantom(const std::vector<phantom_region> &regions, int nb,
                                 int oversample, double counts, int threads);

// The same projection before scaling: detected activity per tube and per box, and its sum.
// Slices of one phantom scaled by one factor keep its activity per unit area alike.
struct phantom_projection {
    std::vector<double> tubes;  // [36864]
    std::vector<double> truth;  // [nb*nb]
    double total = 0.0;         // sum of tubes
};
phantom_projection project_phantom(const std::vector<phantom_region> &regions, int nb,
                                   int oversample, int threads);
simulated_slice scale_projection(const phantom_projection &p, double scale);

// A uniform disc of the given radius (image units), well below a box, with expected total
// count `counts`; its truth spreads the count over the boxes its sample points fall in.
simulated_slice simulate_small_disc(double x, double y, double radius, int nb, double counts);

// The same for a point source at (x, y) with expected total count `counts`; the truth holds
// all of it in the box that contains the point.
simulated_slice simulate_point(double x, double y, int nb, double counts);

// Poisson variate of the given mean from a 64-bit Mersenne Twister; the same seed gives the
// same numbers on every platform.
int64_t poisson_sample(std::mt19937_64 &rng, double mean);

// One slice of the scanner data file: word row*84+m holds a Poisson sample of the tube that
// the sinogram former maps that word onto.
std::vector<int32_t> noisy_slice_words(const std::vector<double> &tubes, std::mt19937_64 &rng);
