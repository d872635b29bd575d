// The scan simulator: Poisson noise with the right statistics, a scanner file in the
// layout the sinogram former reads, and the same file for the same seed.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "ring.h"
#include "run_util.h"
#include "simulate.h"

TEST(ToolsSimulate, PoissonSamplesHaveTheirMeanAndVariance) {
  struct Case {
    double mean;
  };
  // Both branches: multiplication of uniforms below 12, transformed rejection above.
  for (const Case c : {Case{0.5}, Case{3.0}, Case{11.9}, Case{12.0}, Case{250.0}}) {
    SCOPED_TRACE("mean " + std::to_string(c.mean));
    std::mt19937_64 rng{7};
    const int n = 200000;
    double sum = 0, sq = 0;
    for (int i = 0; i < n; ++i) {
      double k = double(poisson_sample(rng, c.mean));
      ASSERT_GE(k, 0);
      sum += k;
      sq += k * k;
    }
    double m = sum / n, var = sq / n - m * m;
    EXPECT_NEAR(m, c.mean, 5 * std::sqrt(c.mean / n));
    EXPECT_NEAR(var / c.mean, 1.0, 0.02);
  }
  std::mt19937_64 rng{1};
  EXPECT_EQ(poisson_sample(rng, 0.0), 0);
}

TEST(ToolsSimulate, PhantomProjectionKeepsTheCountAndTheTruthMatchesIt) {
  // The expected counts add up to the total asked for, and so does the truth: every
  // emission inside the disc is detected.
  const simulated_slice s = simulate_phantom(disc_phantom(), 32, 2, 1e5, 2);
  EXPECT_NEAR(std::accumulate(s.tubes.begin(), s.tubes.end(), 0.0), 1e5, 1e-6);
  EXPECT_NEAR(std::accumulate(s.truth.begin(), s.truth.end(), 0.0), 1e5, 1.0);
  for (int t = 0; t < ring_tubes; ++t) {
    if (tube_scan_word()[t] < 0) {
      ASSERT_EQ(s.tubes[t], 0.0) << "tube " << t << " is never recorded";
    }
  }
  // The cold insert at (-0.2, -0.4) is empty, the hot one at (0.35, 0.3) four times the disc.
  auto box = [](double x, double y) { return int((0.9807 - y) / (2 * 0.9807 / 32)) * 32 + int((x + 0.9807) / (2 * 0.9807 / 32)); };
  EXPECT_EQ(s.truth[box(-0.2, -0.4)], 0.0f);
  EXPECT_NEAR(s.truth[box(0.35, 0.3)] / s.truth[box(0.0, 0.0)], 4.0, 1e-3);
  // Same result with any number of threads.
  const simulated_slice one = simulate_phantom(disc_phantom(), 32, 2, 1e5, 1);
  EXPECT_EQ(one.tubes, s.tubes);
  EXPECT_EQ(one.truth, s.truth);
}

TEST(ToolsSimulate, ScanFileHasTheSlicesInTheFormersLayout) {
  TempDir dir;
  const std::string sim = BINARY_DIR "/tools/simulate_scan";
  RunResult r = run_in(dir.path, sim,
                       "--phantom point --point 0.3,-0.5 --counts 50000 --slices 3 --nb 16 --seed 5");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<int32_t> words = read_array<int32_t>(dir / "scan.dat");
  ASSERT_EQ(words.size(), 3u * 8064);
  // Each slice is its own noise round the same expectation, placed word by word on the
  // tube that the former maps the word onto.
  const simulated_slice expected = simulate_point(0.3, -0.5, 16, 50000);
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE("slice " + std::to_string(s + 1));
    long total = 0;
    double mismatch = 0;
    for (int j = 0; j < 8064; ++j) {
      int32_t w = words[s * 8064 + j];
      total += w;
      double mean = expected.tubes[scan_word_tube(j / 84, j % 84)];
      if (mean == 0.0) {
        ASSERT_EQ(w, 0) << "word " << j;
      }
      mismatch += (w - mean) * (w - mean) / std::max(mean, 1.0);
    }
    EXPECT_NEAR(double(total), 50000.0, 5 * std::sqrt(50000.0));
    EXPECT_LT(mismatch / 8064, 2.0);  // a chi-square per word near 1 (0 words count as 0)
    EXPECT_NE(r.out.find("slice " + std::to_string(s + 1) + ": " + std::to_string(total) + " counts"),
              std::string::npos);
  }
  EXPECT_NE(std::vector<int32_t>(words.begin(), words.begin() + 8064),
            std::vector<int32_t>(words.begin() + 8064, words.begin() + 2 * 8064));
  // The truth holds the whole count in the box of the point: column 10, row 12 of 16.
  for (int s = 1; s <= 3; ++s) {
    const std::vector<float> truth = read_array<float>(dir / ("truth_" + std::to_string(s) + ".raw"));
    ASSERT_EQ(truth.size(), 256u);
    EXPECT_EQ(truth[12 * 16 + 10], 50000.0f);
    EXPECT_EQ(std::accumulate(truth.begin(), truth.end(), 0.0), 50000.0);
  }

  // The same seed gives the same file, another seed another one.
  TempDir again;
  run_in(again.path, sim, "--phantom point --point 0.3,-0.5 --counts 50000 --slices 3 --nb 16 --seed 5");
  EXPECT_EQ(read_file(again / "scan.dat"), read_file(dir / "scan.dat"));
  run_in(again.path, sim, "--phantom point --point 0.3,-0.5 --counts 50000 --slices 3 --nb 16 --seed 6");
  EXPECT_NE(read_file(again / "scan.dat"), read_file(dir / "scan.dat"));
}

TEST(ToolsSimulate, BadCommandLinesFailWithoutWriting) {
  struct Case {
    const char *args;
    const char *message;
  };
  const Case cases[] = {
      {"", "--phantom is required"},
      {"--phantom cube", "bad or missing value for --phantom"},
      {"--phantom point", "--phantom point needs --point X,Y"},
      {"--phantom point --point 0.7,0.7", "must lie inside the field-of-view disc"},
      {"--phantom rods --counts -5", "bad or missing value for --counts"},
      {"--phantom rods --slices 0", "bad or missing value for --slices"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    TempDir dir;
    RunResult r = run_in(dir.path, BINARY_DIR "/tools/simulate_scan", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "scan.dat"));
  }
}
