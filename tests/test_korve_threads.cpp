// KORVE with several workers: whole runs at 1, 2, 3 and 8 threads on awkward models
// must leave the same console (timing aside), log, snapshots and exit status.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "run_util.h"

namespace {

struct Model {
  int nb, nd;
  std::vector<int32_t> boi, tube_cnt, ipbd;
  std::vector<float> pbd;
  std::vector<int32_t> np;
  int32_t pbd_cnt = -1;  // -1: the number of entries
};

uint32_t seed;
uint32_t next() { return (seed = seed * 1664525u + 1013904223u) >> 8; }
// Values with full mantissas, so that any change in the order of additions shows.
float ragged(float scale) { return scale * (0.25f + float(next() % 1000003) / 1000003.0f); }

void add_group(Model &m, int32_t box, int n) {
  m.boi.push_back(box);
  m.tube_cnt.push_back(n);
  for (int i = 0; i < n; ++i) {
    m.ipbd.push_back(int32_t(next() % uint32_t(m.nd * m.nd)));
    m.pbd.push_back(ragged(0.05f));
  }
}

void fill_counts(Model &m) {
  m.np.assign(size_t(m.nd * m.nd), 0);
  for (int32_t &c : m.np) c = next() % 3 == 0 ? 0 : int32_t(next() % 500);
}

// 23 listed boxes (a prime, so no thread count divides it): box 4 first and last
// (its groups fall to different workers), box 9 three times, a box with 60
// entries, tubes repeated within a group, zero and negative counts.
Model awkward() {
  seed = 7;
  Model m{5, 6, {}, {}, {}, {}, {}};
  add_group(m, 4, 9);
  add_group(m, 9, 3);
  add_group(m, 0, 60);
  add_group(m, 12, 0);
  add_group(m, 9, 5);
  m.boi.push_back(17);  // a negative count takes no entries
  m.tube_cnt.push_back(-3);
  add_group(m, 3, 4);
  m.ipbd.insert(m.ipbd.end(), {7, 7, 7});  // the same tube three times in one group
  m.pbd.insert(m.pbd.end(), {0.3f, 0.0625f, 0.71f});
  m.tube_cnt.back() += 3;
  for (int32_t b : {1, 2, 5, 6, 7, 8, 10, 11, 13, 14, 15})
    add_group(m, b, int(next() % 12));
  add_group(m, 9, 2);
  add_group(m, 20, 0);
  add_group(m, 22, 1);
  add_group(m, 4, 7);
  fill_counts(m);
  return m;
}

// Enough boxes and tubes that every worker steps whole groups of chains as well
// as their ragged ends: 16 x 16 boxes, 20 detectors, a tenth of the boxes twice.
Model medium() {
  seed = 99;
  Model m{16, 20, {}, {}, {}, {}, {}};
  for (int32_t b = 0; b < 256; ++b)
    if (next() % 5 != 0) add_group(m, b, int(next() % 40));
  for (int i = 0; i < 25; ++i) add_group(m, int32_t(next() % 256), int(next() % 30));
  fill_counts(m);
  return m;
}

void write_model(const TempDir &dir, const Model &m) {
  write_file(dir / "nbnd", std::to_string(m.nb) + " " + std::to_string(m.nd) + "\n");
  const int32_t entries = m.pbd_cnt < 0 ? int32_t(m.ipbd.size()) : m.pbd_cnt;
  write_file(dir / "cnts", std::to_string(m.boi.size()) + " " + std::to_string(entries) + "\n");
  write_array(dir / "pixel_sequence", m.boi);
  write_array(dir / "cnt_per_pixel", m.tube_cnt);
  write_array(dir / "tube_no", m.ipbd);
  write_array(dir / "pbd", m.pbd);
  write_array(dir / "raw_proj", m.np);
}

struct Outcome {
  std::string console;  // with the clock times and the two cost figures blanked
  int status;
  std::map<std::string, std::string> files;
};

Outcome run_with(const Model &m, const std::string &threads, const char *iterations) {
  TempDir dir;
  write_model(dir, m);
  RunResult r = run_in(dir.path, KORVE_BIN, iterations, "KORVE_THREADS='" + threads + "'");
  static const std::regex timing("(It's |Total cost : )[^\n]+");
  Outcome o{std::regex_replace(r.out, timing, "$1#"), r.status, {}};
  for (const auto &entry : fs::directory_iterator(dir.path))
    if (entry.path().filename().string().rfind("KORVE_", 0) == 0)
      o.files[entry.path().filename().string()] = read_file(entry.path());
  return o;
}

void expect_same(const Outcome &a, const Outcome &b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.console, b.console);
  ASSERT_EQ(a.files.size(), b.files.size());
  for (const auto &[name, bytes] : a.files) {
    SCOPED_TRACE(name);
    ASSERT_EQ(b.files.count(name), 1u);
    EXPECT_TRUE(bytes == b.files.at(name)) << "files differ";
  }
}

}  // namespace

TEST(KorveThreads, EveryThreadCountGivesTheSameRun) {
  struct Case {
    const char *name;
    Model model;
  } cases[] = {{"awkward", awkward()}, {"medium", medium()}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome plain = run_with(c.model, "1", "12");
    ASSERT_EQ(plain.status, 0) << plain.console;
    ASSERT_EQ(plain.files.size(), 3u);  // the log and one snapshot pair
    for (const char *threads : {"2", "3", "8"}) {
      SCOPED_TRACE(threads);
      expect_same(plain, run_with(c.model, threads, "12"));
    }
  }
}

TEST(KorveThreads, InvalidThreadCountsFallBackToTheDefault) {
  const Model m = awkward();
  const Outcome plain = run_with(m, "1", "3");
  for (const char *threads : {"", "0", "-2", "abc", "3x", " 4", "257", "99999999999999999999"}) {
    SCOPED_TRACE(threads);
    expect_same(plain, run_with(m, threads, "3"));
  }
}

TEST(KorveThreads, InconsistentCountsStopAtTheFirstProjectionAsBefore) {
  Model m = awkward();
  m.pbd_cnt = int32_t(m.ipbd.size()) - 2;
  const Outcome plain = run_with(m, "1", "3");
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.files.at("KORVE_value.txt"), "");
  for (const char *threads : {"2", "8"}) {
    SCOPED_TRACE(threads);
    expect_same(plain, run_with(m, threads, "3"));
  }
}
