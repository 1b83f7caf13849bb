// The contact sheet tool: its PNG as another reader decodes it (ffmpeg),
// the colours of known BT.601 values, which frames land in which tile, the
// chroma layouts and odd sizes of YUV4MPEG2, and refusal of bad input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using qvtest::read_file;
using qvtest::run;
using qvtest::TempDir;
using qvtest::write_file;

const std::string kTool = std::string(QV_TOOLS_DIR) + "/qvcontact";

// The values are ints so that a list such as {16 + 40 * n, 128, 128} needs no narrowing; y4m()
// casts them to bytes.
struct Yuv {
  int y, u, v;
};

// A YUV4MPEG2 stream of flat frames: frame n has colour colours[n].
std::string y4m(int w, int h, const char *chroma, const std::vector<Yuv> &colours) {
  const std::string c = chroma;
  // Tags other than "444" halve the chroma width, rounded up so that an odd last column keeps a
  // sample: width 33 gives 17.
  const int cw = c == "444" ? w : (w + 1) / 2;
  // Comparing three characters lets "420jpeg" and "420mpeg2" count as 4:2:0; "422" keeps the full
  // height, so 30x20 has 15x20 chroma planes.
  const int ch = c.compare(0, 3, "420") == 0 ? (h + 1) / 2 : h;
  std::string s = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) +
                  " F25:1 Ip A1:1 C" + c + " XCOLORRANGE=LIMITED\n";
  for (const Yuv &col : colours) {
    s += "FRAME\n";
    s.append((std::size_t)w * h, (char)col.y);
    s.append((std::size_t)cw * ch, (char)col.u);
    s.append((std::size_t)cw * ch, (char)col.v);
  }
  return s;
}

// A sheet as read back from the --ppm output. After a failed read rgb is empty, so tests assert
// the width and height before calling at(), which checks no bounds.
struct Ppm {
  int width = 0, height = 0;
  std::string rgb;
  // Pixel (x, y), channel k.
  int at(int x, int y, int k) const {
    // char may be signed; without the cast a sample of 255 could read as -1.
    return (unsigned char)rgb[((std::size_t)y * width + x) * 3 + k];
  }
};

Ppm read_ppm(const std::string &name) {
  const std::string data = read_file(name);
  Ppm p;
  int maxval = 0, used = 0;
  // %n stores the characters used so far and is not counted in the result, so 3 means a full
  // header. Scanning stops after the maximum value, and one more byte, the newline, precedes the
  // pixels: "P6\n332 252\n255" uses 14, so they start at 15.
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &p.width, &p.height, &maxval, &used) != 3)
    return p;
  p.rgb = data.substr(used + 1);
  return p;
}

// Must equal the gap in tools/qvcontact.cpp, as the expected sheet sizes and tile origins are
// computed from it.
constexpr int kGap = 4;  // around and between the tiles

TEST(Qvcontact, SheetAsFfmpegReadsIt) {
  // 2 x 2 tiles of 160x120: more than one stored deflate block (64 KiB).
  TempDir dir;
  std::vector<Yuv> frames;
  // The lumas are 16, 56, 96, 136 and 176, so the grey of a tile tells which frame it holds.
  for (int n = 0; n < 5; n++) frames.push_back({16 + 40 * n, 128, 128});
  write_file(dir.file("in.y4m"), y4m(160, 120, "420jpeg", frames));
  auto r = run({kTool, "-c", "2", "-r", "2", "--ppm", dir.file("s.ppm"), dir.file("in.y4m"),
                dir.file("s.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  const Ppm sheet = read_ppm(dir.file("s.ppm"));
  ASSERT_EQ(sheet.width, 2 * 160 + 3 * kGap);
  ASSERT_EQ(sheet.height, 2 * 120 + 3 * kGap);
  // The scan lines with their filter bytes make 252 * 997 = 251244 bytes, which take four stored
  // blocks of at most 65535.
  ASSERT_EQ(sheet.rgb.size(), (std::size_t)sheet.width * sheet.height * 3);

  const std::string png = read_file(dir.file("s.png"));
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // The empty IEND chunk with its CRC-32, the same in every PNG file.
  EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));

  // Frames 0, 1, 2 and 4 of five: the first and the last, evenly between.
  const int expect_y[4] = {16, 56, 96, 176};
  // The tool picks frame t * 4 / 3 in integer division, which gives 0, 1, 2, 4 and passes over
  // luma 136.
  for (int t = 0; t < 4; t++) {
    // The centre of tile t, counted row by row: tile 3 is sampled at (248, 188).
    const int x = kGap + (t % 2) * (160 + kGap) + 80, y = kGap + (t / 2) * (120 + kGap) + 60;
    // Studio luma 16..235 stretched to 0..255, with 109 added to round: luma 96 gives 20509 / 219
    // = 93. The tool works in fixed point, hence the tolerance of 1.
    const int grey = ((expect_y[t] - 16) * 255 + 109) / 219;
    for (int k = 0; k < 3; k++) EXPECT_NEAR(sheet.at(x, y, k), grey, 1) << "tile " << t;
  }
  EXPECT_EQ(sheet.at(1, 1, 0), 48) << "ground between the tiles";

  // The skip stands after the checks that need no decoder, so those still run where ffmpeg is
  // absent.
  if (!qvtest::have_tool("ffmpeg")) GTEST_SKIP() << "no ffmpeg: the PNG is not decoded";
  auto f =
      qvtest::sh("ffmpeg -v error -i '" + dir.file("s.png") + "' -f rawvideo -pix_fmt rgb24 -");
  ASSERT_EQ(f.status, 0) << f.err;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 250992 raw bytes.
  EXPECT_TRUE(f.out == sheet.rgb) << "ffmpeg decodes other pixels than were written";
}

TEST(Qvcontact, ColoursLayoutsAndScale) {
  // 100 % colour bars of ITU-R BT.601 (studio range) and their RGB values.
  const struct {
    Yuv yuv;
    int r, g, b;
  } bars[] = {
      {{235, 128, 128}, 255, 255, 255}, {{16, 128, 128}, 0, 0, 0},   {{81, 90, 240}, 255, 0, 0},
      {{145, 54, 34}, 0, 255, 0},       {{41, 240, 110}, 0, 0, 255}, {{210, 16, 146}, 255, 255, 0},
  };
  std::vector<Yuv> frames;
  // Six frames fill the 3 x 2 sheet exactly, so tile t shows bar t.
  for (auto &b : bars) frames.push_back(b.yuv);
  const struct {
    int w, h;
    const char *chroma, *scale;
    int tw, th;
  } layouts[] = {
      {64, 48, "420mpeg2", "1", 64, 48},
      {33, 17, "420", "1", 33, 17},
      {30, 20, "422", "2", 15, 10},
      {31, 21, "444", "4", 8, 6},
  };
  for (auto &l : layouts) {
    TempDir dir;
    write_file(dir.file("in.y4m"), y4m(l.w, l.h, l.chroma, frames));
    // From standard input.
    auto r = qvtest::sh("'" + kTool + "' -c 3 -r 2 -s " + l.scale + " --ppm '" + dir.file("s.ppm") +
                        "' - '" + dir.file("s.png") + "' < '" + dir.file("in.y4m") + "'");
    ASSERT_EQ(r.status, 0) << l.chroma << ": " << r.err;
    const Ppm sheet = read_ppm(dir.file("s.ppm"));
    ASSERT_EQ(sheet.width, 3 * l.tw + 4 * kGap) << l.chroma;
    ASSERT_EQ(sheet.height, 2 * l.th + 3 * kGap) << l.chroma;
    for (int t = 0; t < 6; t++) {
      const int x0 = kGap + (t % 3) * (l.tw + kGap), y0 = kGap + (t / 3) * (l.th + kGap);
      // Every pixel of the tile, the last column and line included.
      for (int y = y0; y < y0 + l.th; y++)
        for (int x = x0; x < x0 + l.tw; x++) {
          // The bars are rounded to whole YUV values, so the RGB is not exact: red (81, 90, 240)
          // converts to R = 254. The assertion stops at the first wrong pixel.
          ASSERT_NEAR(sheet.at(x, y, 0), bars[t].r, 3) << l.chroma << " bar " << t;
          ASSERT_NEAR(sheet.at(x, y, 1), bars[t].g, 3) << l.chroma << " bar " << t;
          ASSERT_NEAR(sheet.at(x, y, 2), bars[t].b, 3) << l.chroma << " bar " << t;
        }
    }
  }
}

TEST(Qvcontact, FewerFramesThanTiles) {
  TempDir dir;
  write_file(dir.file("in.y4m"), y4m(16, 16, "420", {{16, 128, 128}, {235, 128, 128}}));
  ASSERT_EQ(run({kTool, "--ppm", dir.file("s.ppm"), dir.file("in.y4m"), dir.file("s.png")}).status,
            0);
  const Ppm sheet = read_ppm(dir.file("s.ppm"));
  // With the default 3 x 2 layout, two frames shrink the sheet to two columns and one row instead
  // of leaving empty tiles.
  EXPECT_EQ(sheet.width, 2 * 16 + 3 * kGap);
  EXPECT_EQ(sheet.height, 16 + 2 * kGap);
}

TEST(Qvcontact, RefusesBadInput) {
  const std::string good = y4m(16, 16, "420", {{16, 128, 128}});
  const struct {
    const char *what;
    std::string data;
  } inputs[] = {
      {"not YUV4MPEG2", "P6\n16 16\n255\n"},
      {"no frames", "YUV4MPEG2 W16 H16 F25:1 C420\n"},
      {"no size", "YUV4MPEG2 F25:1 C420\nFRAME\n"},
      {"monochrome", "YUV4MPEG2 W16 H16 Cmono\nFRAME\n" + std::string(256, '\x10')},
      {"cut frame", good.substr(0, good.size() - 1)},
      {"bad frame header", good + "FRAMX\n" + good.substr(good.find("FRAME\n") + 6)},
      {"empty", ""},
  };
  // The damaged second frame follows a complete one, so that case shows that an error late in the
  // stream also refuses the whole input.
  for (auto &in : inputs) {
    TempDir dir;
    write_file(dir.file("in.y4m"), in.data);
    auto r = run({kTool, dir.file("in.y4m"), dir.file("s.png")});
    EXPECT_EQ(r.status, 1) << in.what;
    EXPECT_EQ(r.err.compare(0, 10, "qvcontact:"), 0) << in.what << ": " << r.err;
    // The tool reads the stream to its end before it opens the output, so a refused stream leaves
    // no PNG.
    EXPECT_FALSE(qvtest::file_exists(dir.file("s.png"))) << in.what;
  }
  TempDir dir;
  // The stream is valid from here on, so a failure must come from the options or the file names.
  write_file(dir.file("in.y4m"), good);
  for (std::vector<std::string> args : {
           std::vector<std::string>{"-c", "0", dir.file("in.y4m"), dir.file("s.png")},
           std::vector<std::string>{"-s", "x", dir.file("in.y4m"), dir.file("s.png")},
           std::vector<std::string>{dir.file("in.y4m")},
           std::vector<std::string>{dir.file("missing.y4m"), dir.file("s.png")},
           std::vector<std::string>{dir.file("in.y4m"), dir.file("no/such/dir/s.png")},
       }) {
    // args is a copy because the elements of the initializer list are const. With the program in
    // front, args[1] is the first real argument.
    args.insert(args.begin(), kTool);
    EXPECT_NE(run(args).status, 0) << args[1];
  }
}

}  // namespace
