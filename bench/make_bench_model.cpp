// make_bench_model: writes a synthetic system model of the real size and shape
// (nb x nb boxes inside the disc, 192 detectors) and a raw_proj of plausible counts.
//
//   make_bench_model [nb]        all seven input files into the current folder
//   make_bench_model --counts    only raw_proj, from the model files already there
//
// Each box inside the field-of-view disc is listed in box-index order. From every
// detector a, the line through the box centre leaves the ring near a fractional
// detector f; the detectors b within 1.3 of f give the tubes (a, b) with a < b,
// weighted by closeness, in ascending tube index; each box's weights sum to 1.
// The counts are a disc with two hot spots, projected and given Poisson-like noise.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static const int nd = 192;
static const double fov = 0.9807, ring = 1.35, pi = 3.14159265358979323846;

template <class T>
static void write_array(const char *name, const std::vector<T> &a) {
  FILE *f = std::fopen(name, "wb");
  if (f == nullptr || std::fwrite(a.data(), sizeof(T), a.size(), f) != a.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "make_bench_model: cannot write %s\n", name);
    std::exit(1);
  }
}

template <class T>
static std::vector<T> read_array(const char *name) {
  std::vector<T> a;
  FILE *f = std::fopen(name, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "make_bench_model: cannot read %s\n", name);
    std::exit(1);
  }
  T v;
  while (std::fread(&v, sizeof v, 1, f) == 1) a.push_back(v);
  std::fclose(f);
  return a;
}

static int read_nb() {
  FILE *f = std::fopen("nbnd", "rb");
  int nb = 0, n = 0;
  if (f == nullptr || std::fscanf(f, "%d%d", &nb, &n) != 2 || n != nd) {
    std::fprintf(stderr, "make_bench_model: nbnd missing or not for %d detectors\n", nd);
    std::exit(1);
  }
  std::fclose(f);
  return nb;
}

static void make_model(int nb) {
  std::vector<int32_t> boxes, counts, tubes;
  std::vector<float> probs;
  std::vector<std::pair<int32_t, double>> entry;
  for (int r = 0; r < nb; ++r)
    for (int c = 0; c < nb; ++c) {
      if ((2 * c + 1 - nb) * (2 * c + 1 - nb) + (2 * r + 1 - nb) * (2 * r + 1 - nb) > nb * nb) continue;
      const double x = ((2.0 * c + 1) / nb - 1) * fov, y = (1 - (2.0 * r + 1) / nb) * fov;
      entry.clear();
      for (int a = 0; a < nd; ++a) {
        const double ax = ring * std::cos(2 * pi * a / nd), ay = ring * std::sin(2 * pi * a / nd);
        // The second crossing of the ring by the line from detector a through (x, y).
        const double ux = x - ax, uy = y - ay, len = std::hypot(ux, uy);
        const double dx = ux / len, dy = uy / len, t = -2 * (ax * dx + ay * dy);
        double f = std::atan2(ay + t * dy, ax + t * dx) / (2 * pi) * nd;
        if (f < 0) f += nd;
        for (int b = int(std::floor(f - 1.3)); b <= int(std::ceil(f + 1.3)); ++b) {
          const int bb = (b % nd + nd) % nd;
          const double w = 1.3 - std::fabs(b - f);
          if (w > 0 && a < bb) entry.push_back({a * nd + bb, w});
        }
      }
      std::sort(entry.begin(), entry.end());
      double sum = 0;
      for (auto &e : entry) sum += e.second;
      boxes.push_back(r * nb + c);
      counts.push_back(int32_t(entry.size()));
      for (auto &e : entry) {
        tubes.push_back(e.first);
        probs.push_back(float(e.second / sum));
      }
    }
  FILE *f = std::fopen("nbnd", "wb");
  std::fprintf(f, "%d %d\n", nb, nd);
  std::fclose(f);
  f = std::fopen("cnts", "wb");
  std::fprintf(f, "%zu %zu\n", boxes.size(), tubes.size());
  std::fclose(f);
  write_array("pixel_sequence", boxes);
  write_array("cnt_per_pixel", counts);
  write_array("tube_no", tubes);
  write_array("pbd", probs);
  std::printf("model nb=%d nd=%d: %zu boxes, %zu entries\n", nb, nd, boxes.size(), tubes.size());
}

// Counts from the model files in the folder: a warm disc with two hot spots.
static void make_counts() {
  const int nb = read_nb();
  std::vector<int32_t> boxes = read_array<int32_t>("pixel_sequence");
  std::vector<int32_t> counts = read_array<int32_t>("cnt_per_pixel");
  std::vector<int32_t> tubes = read_array<int32_t>("tube_no");
  std::vector<float> probs = read_array<float>("pbd");
  std::vector<double> expected(nd * nd, 0.0);
  size_t k = 0;
  for (size_t j = 0; j < boxes.size(); ++j) {
    const int r = boxes[j] / nb, c = boxes[j] % nb;
    const double x = ((2.0 * c + 1) / nb - 1), y = (1 - (2.0 * r + 1) / nb);
    double v = x * x + y * y < 0.7 ? 10.0 : 1.0;
    if ((x - 0.3) * (x - 0.3) + (y - 0.2) * (y - 0.2) < 0.01) v = 60.0;
    if ((x + 0.4) * (x + 0.4) + (y + 0.1) * (y + 0.1) < 0.004) v = 100.0;
    for (int32_t t = 0; t < counts[j] && k < tubes.size(); ++t, ++k) expected[tubes[k]] += v * probs[k];
  }
  uint64_t seed = 88172645463325252ull;
  auto uniform = [&seed] {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return (double(seed >> 11) + 0.5) / 9007199254740992.0;
  };
  std::vector<int32_t> np(nd * nd, 0);
  for (int d = 0; d < nd * nd; ++d) {
    const double m = expected[d];
    if (m <= 0) continue;
    // Normal approximation of a Poisson draw, kept at zero or above.
    const double g = std::sqrt(-2 * std::log(uniform())) * std::cos(2 * pi * uniform());
    np[d] = int32_t(std::fmax(0.0, std::floor(m + std::sqrt(m) * g + 0.5)));
  }
  write_array("raw_proj", np);
}

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--counts") == 0) {
    make_counts();
    return 0;
  }
  const int nb = argc >= 2 ? std::atoi(argv[1]) : 128;
  if (nb < 2 || nb > 1024) {
    std::fprintf(stderr, "usage: make_bench_model [nb] | --counts\n");
    return 1;
  }
  make_model(nb);
  make_counts();
  return 0;
}
