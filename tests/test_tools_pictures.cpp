// Snapshot pictures: PNG files that libpng reads back with the right size and orientation,
// the window and the colour maps, the montage, and the likelihood plot and its parser.
#include <gtest/gtest.h>

#include "likelihood.h"
#include "picture.h"
#include "run_util.h"

namespace {

// A 6 x 6 image holding an "F" whose top-left box is the brightest, so that a flip or a
// transpose shows.
std::vector<float> f_image() {
  std::vector<float> v(36, 0.0f);
  for (int c = 1; c < 5; ++c) v[1 * 6 + c] = 8.0f;  // top bar
  for (int r = 1; r < 5; ++r) v[r * 6 + 1] = 8.0f;  // stem
  for (int c = 1; c < 4; ++c) v[3 * 6 + c] = 4.0f;  // middle bar
  v[0] = 10.0f;
  return v;
}

uint8_t red(const picture &p, int x, int y) { return p.pixels[(size_t(y) * p.width + x) * 3]; }

const std::string bin = BINARY_DIR "/tools/";

}  // namespace

TEST(ToolsPictures, SnapshotPngKeepsRowZeroAtTheTop) {
  TempDir dir;
  write_array(dir / "f.raw", f_image());
  RunResult r = run_in(dir.path, bin + "snapshot_png", "--zoom 1 --window 0,10 f.raw");
  ASSERT_EQ(r.status, 0) << r.err;
  picture p;
  std::string error;
  ASSERT_TRUE(read_png((dir / "f.png").string(), &p, &error)) << error;
  ASSERT_EQ(p.width, 6);
  ASSERT_EQ(p.height, 6);
  struct Case {
    int x, y;
    uint8_t grey;
  };
  const Case cases[] = {{0, 0, 255}, {4, 1, 204}, {1, 4, 204}, {3, 3, 102}, {5, 5, 0}, {4, 3, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(red(p, c.x, c.y), c.grey) << "pixel " << c.x << "," << c.y;
}

TEST(ToolsPictures, ShortSnapshotsAndInferredSides) {
  TempDir dir;
  std::vector<int16_t> shorts(64 * 64, 0);
  shorts[5] = 300;
  shorts[64 * 64 - 1] = -20;  // below zero: the automatic window starts there
  write_array(dir / "KORVE_zAdu_Image_10.short", shorts);
  RunResult r = run_in(dir.path, bin + "snapshot_png", "--map heat KORVE_zAdu_Image_10.short");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("64x64 boxes, window -20..300, heat"), std::string::npos) << r.out;
  picture p;
  std::string error;
  ASSERT_TRUE(read_png((dir / "KORVE_zAdu_Image_10_short.png").string(), &p, &error)) << error;
  EXPECT_EQ(p.width, 256);  // zoomed to at least 256 pixels
  EXPECT_EQ(p.height, 256);
  EXPECT_EQ(red(p, 5 * 4, 0), 255);  // the hottest box is white in the heat map

  struct Case {
    const char *args;
    const char *message;
  };
  write_array(dir / "odd.raw", std::vector<float>(30, 1.0f));
  write_file(dir / "ragged.raw", std::string(10, '\0'));
  const Case bad[] = {
      {"odd.raw", "30 values are not a square image; give nb"},
      {"--nb 8 odd.raw", "fewer than 8 x 8"},
      {"ragged.raw", "not a whole number of 4-byte elements"},
      {"missing.raw", "cannot open missing.raw"},
      {"--window 5,1 odd.raw", "bad or missing value for --window"},
      {"picture.dat", "cannot tell float32 from int16"},
  };
  for (const Case &c : bad) {
    SCOPED_TRACE(c.args);
    RunResult e = run_in(dir.path, bin + "snapshot_png", c.args);
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
  }
  EXPECT_FALSE(fs::exists(dir / "odd.png"));
}

TEST(ToolsPictures, MontagePutsTilesSideBySide) {
  TempDir dir;
  write_array(dir / "a.raw", f_image());
  write_array(dir / "b.raw", std::vector<float>(36, 1.0f));
  RunResult r = run_in(dir.path, bin + "snapshot_montage", "--out m.png --zoom 2 a.raw=TRUTH b.raw");
  ASSERT_EQ(r.status, 0) << r.err;
  picture p;
  std::string error;
  ASSERT_TRUE(read_png((dir / "m.png").string(), &p, &error)) << error;
  // Two 12-pixel tiles with 10-pixel gaps, under a 24-pixel label strip.
  EXPECT_EQ(p.width, 10 + 2 * (12 + 10));
  EXPECT_EQ(p.height, 24 + 12 + 10);
  EXPECT_EQ(red(p, 10, 24), 255);   // box 0 of the first tile, its brightest: white
  EXPECT_EQ(red(p, 32, 24), 255);   // a flat tile fills its own window to the top
}

TEST(ToolsPictures, LikelihoodLogIsReadAndPlotted) {
  TempDir dir;
  write_file(dir / "KORVE_value.txt",
             "The 0th iterration l(lambda_new)=-1.234560e+003 \r\n"
             "The  1th iterration l(lambda_new)=-1.100000e+003 \r\n"
             "The  2th iterration l(lambda_new)=-1.050000e+003 \r\n"
             "The 10th iterration l(lambda_new)=9.807000e-001 \r\n");
  std::vector<likelihood_point> points;
  std::string error;
  ASSERT_TRUE(read_likelihood_log((dir / "KORVE_value.txt").string(), &points, &error)) << error;
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[0].iteration, 0);
  EXPECT_DOUBLE_EQ(points[0].value, -1234.56);
  EXPECT_EQ(points[3].iteration, 10);
  EXPECT_DOUBLE_EQ(points[3].value, 0.9807);

  RunResult r = run_in(dir.path, bin + "plot_likelihood", "--size 640,400");
  ASSERT_EQ(r.status, 0) << r.err;
  picture p;
  ASSERT_TRUE(read_png((dir / "likelihood.png").string(), &p, &error)) << error;
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 400);

  write_file(dir / "bad.txt", "The 0th iterration l(lambda_new)=-1.0 \r\nsomething else\r\n");
  EXPECT_FALSE(read_likelihood_log((dir / "bad.txt").string(), &points, &error));
  EXPECT_NE(error.find("line 2 is not a likelihood line"), std::string::npos) << error;
  write_file(dir / "empty.txt", "");
  RunResult e = run_in(dir.path, bin + "plot_likelihood", "empty.txt");
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.err.find("holds no likelihood line"), std::string::npos) << e.err;
}
