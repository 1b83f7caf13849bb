// qv_vidunpack end to end on spatially scalable enhancement layers made by
// qvspatial (lower layer as picture files, -l), and on picture substitution
// (-x, -g) with streams of our encoder.
//
// Oracles, none of them the decoder's own code:
//  - intra-only layers: the generator's reconstruction, whatever the lower
//    layer holds;
//  - spatial prediction without residual: the lower-layer files upsampled
//    by this test's own implementation of the resampling rules;
//  - mixed macroblock types and weights: the generator's reconstruction
//    model (its own upsampling, prediction and weighting);
//  - substitution: decoding with the decoder's own pictures as substitutes
//    changes nothing, and a substitute replaced by a flat picture changes
//    exactly the output frames that were predicted from it.
#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/testutil.h"

using namespace qvtest;

namespace {

const std::string kTools = QV_TOOLS_DIR;
const char *const kSuffix[3] = {".Y", ".U", ".V"};

struct Frame {
  std::string p[3];
  bool operator==(const Frame &o) const { return p[0] == o.p[0] && p[1] == o.p[1] && p[2] == o.p[2]; }
};

// A frame written by the decoder with the pattern prefix%d%c: one "f" file,
// or top and bottom field files "a" and "b" interleaved here.
bool decoded_frame(const std::string &prefix, int k, int width, Frame *f) {
  std::string base = prefix + std::to_string(k);
  for (int cc = 0; cc < 3; cc++) {
    int w = cc ? width / 2 : width;
    if (file_exists(base + "f" + kSuffix[cc])) {
      f->p[cc] = read_file(base + "f" + kSuffix[cc]);
      continue;
    }
    if (!file_exists(base + "a" + kSuffix[cc]) || !file_exists(base + "b" + kSuffix[cc]))
      return false;
    std::string a = read_file(base + "a" + kSuffix[cc]), b = read_file(base + "b" + kSuffix[cc]);
    if (a.size() != b.size() || a.size() % w) return false;
    f->p[cc].clear();
    for (size_t line = 0; line * w < a.size(); line++)
      f->p[cc] += a.substr(line * w, w) + b.substr(line * w, w);
  }
  return true;
}

Frame plain_frame(const std::string &base) {
  Frame f;
  for (int cc = 0; cc < 3; cc++) f.p[cc] = read_file(base + kSuffix[cc]);
  return f;
}

// ---------------------------------------------------------------------------
// Spatial scalability

struct SpatialCase {
  const char *name;
  const char *mode;  // intra, spatial, mixed
  int w, h;
  int hm, hn, vm, vn;
  int ox, oy;
  bool ll_interlaced, enh_interlaced, framewise;
  int field_select;
  const char *extra;  // more generator options
};

void PrintTo(const SpatialCase &c, std::ostream *os) { *os << c.name; }

int lower_w(const SpatialCase &c) { return c.w * c.hm / c.hn; }
int lower_h(const SpatialCase &c) { return c.h * c.vm / c.vn; }

std::vector<std::string> generator_args(const SpatialCase &c) {
  std::vector<std::string> a = {kTools + "/qvspatial", "-m", c.mode, "-w", std::to_string(c.w),
                                "-h", std::to_string(c.h)};
  a.push_back("-r");
  a.push_back(std::to_string(c.hm) + "/" + std::to_string(c.hn) + "," + std::to_string(c.vm) +
              "/" + std::to_string(c.vn));
  a.push_back("-o");
  a.push_back(std::to_string(c.ox) + "," + std::to_string(c.oy));
  if (c.ll_interlaced) a.push_back("-i");
  if (c.enh_interlaced) a.push_back("-e");
  if (c.framewise) a.push_back("-F");
  a.push_back("-d");
  a.push_back(std::to_string(c.field_select));
  std::string extra = c.extra;
  for (size_t p = 0; p < extra.size();) {
    size_t q = extra.find(' ', p);
    if (q == std::string::npos) q = extra.size();
    if (q > p) a.push_back(extra.substr(p, q - p));
    p = q + 1;
  }
  a.push_back("s.m2v");
  a.push_back("ll%d%c");
  a.push_back("rec%d");
  return a;
}

RunResult decode_spatial(const TempDir &dir, const SpatialCase &c, const std::string &out) {
  std::vector<std::string> a = {QV_VIDUNPACK, "-b", "s.m2v", "-l", "ll%d%c", "-o0", out + "%d%c"};
  if (c.framewise) a.push_back("-f");
  return run(a, dir.path());
}

int frame_count(const TempDir &dir) {
  int n = 0;
  while (file_exists(dir.file("rec" + std::to_string(n) + ".Y"))) n++;
  return n;
}

// The lower-layer picture k, component cc, as a frame of lw x lh samples,
// read from the files the decoder reads; bytes missing at the end of a
// file read as 255.
std::vector<int> lower_frame(const TempDir &dir, const SpatialCase &c, int k, int cc) {
  int lw = cc ? lower_w(c) / 2 : lower_w(c), lh = cc ? lower_h(c) / 2 : lower_h(c);
  std::vector<int> f((size_t)lw * lh, 255);
  auto fill = [&](const std::string &letter, int first, int step, int lines) {
    std::string d = read_file(dir.file("ll" + std::to_string(k) + letter + kSuffix[cc]));
    for (int i = 0; i < lines; i++)
      for (int x = 0; x < lw; x++) {
        size_t at = (size_t)i * lw + x;
        f[(size_t)(first + i * step) * lw + x] = at < d.size() ? (unsigned char)d[at] : 255;
      }
  };
  if (c.framewise || !c.ll_interlaced) {
    fill("f", 0, 1, lh);
  } else {
    fill("a", 0, 2, lh / 2);
    fill("b", 1, 2, lh / 2);
  }
  return f;
}

// Sample (x, y) of the lower-layer frame in which the lines of the other
// parity than `keep` are interpolated: from the two neighbouring lines of
// the kept field (aperture 1), or with the frame filter 8(A+B) + 2C - C' - C''
// that also uses the lines of the other field (aperture 0).
int deinterlaced(const std::vector<int> &f, int lw, int lh, int keep, bool aperture, int x, int y) {
  auto at = [&](int yy) { return f[(size_t)std::clamp(yy, 0, lh - 1) * lw + x]; };
  if ((y & 1) == keep) return at(y);
  int a = at(y == 0 ? 1 : y - 1), b = at(y == lh - 1 ? y - 1 : y + 1);
  if (aperture) return (a + b + 1) / 2;
  int v = 8 * (a + b) + 2 * at(y) - at(y < 2 ? y : y - 2) - at(y >= lh - 2 ? y : y + 2);
  int q = v >= 0 ? (v + 8) / 16 : -((-(v + 7) + 15) / 16);  // floor((v + 7) / 16)
  return std::clamp(q, 0, 255);
}

// The upsampled lower layer at destination sample (x, y) of component cc,
// or -1 where the upsampled picture does not reach.
struct Upsampler {
  const SpatialCase &c;
  int cc, lw, lh, uw, uh, ox, oy;
  std::vector<int> f;

  Upsampler(const TempDir &dir, const SpatialCase &cs, int k, int comp) : c(cs), cc(comp) {
    lw = cc ? lower_w(c) / 2 : lower_w(c);
    lh = cc ? lower_h(c) / 2 : lower_h(c);
    uw = lw * c.hn / c.hm;
    uh = lh * c.vn / c.vm;
    ox = cc ? c.ox / 2 : c.ox;
    oy = cc ? c.oy / 2 : c.oy;
    f = lower_frame(dir, c, k, comp);
  }

  int source(int x, int line, int upsampled_line) const {
    if (!c.ll_interlaced) return f[(size_t)line * lw + x];
    // Progressive enhancement frames take one field (field select), an
    // interlaced one the field of each output line's parity.
    int keep = c.enh_interlaced ? (upsampled_line & 1) : c.field_select;
    // Field pictures interpolate within the field also for luminance.
    bool aperture = cc != 0 || std::string(c.extra).find("-P") != std::string::npos;
    return deinterlaced(f, lw, lh, keep, aperture, x, line);
  }

  int at(int x, int y) const {
    int ux = x - ox, uy = y - oy;
    if (ux < 0 || uy < 0 || ux >= uw || uy >= uh) return -1;
    int ky = uy * c.vm / c.vn, fy = (16 * (uy * c.vm - ky * c.vn) + c.vn / 2) / c.vn;
    int kx = ux * c.hm / c.hn, fx = (16 * (ux * c.hm - kx * c.hn) + c.hn / 2) / c.hn;
    int ky2 = std::min(ky + 1, lh - 1), kx2 = std::min(kx + 1, lw - 1);
    int left = (16 - fy) * source(kx, ky, uy) + fy * source(kx, ky2, uy);
    int right = (16 - fy) * source(kx2, ky, uy) + fy * source(kx2, ky2, uy);
    return ((16 - fx) * left + fx * right + 128) >> 8;
  }
};

class SpatialLayer : public ::testing::TestWithParam<SpatialCase> {};

TEST_P(SpatialLayer, DecodesAsTheOracleSays) {
  const SpatialCase &c = GetParam();
  TempDir dir;
  RunResult g = run(generator_args(c), dir.path());
  ASSERT_EQ(g.status, 0) << g.err;
  const int frames = frame_count(dir);
  ASSERT_GE(frames, 3);
  RunResult r = decode_spatial(dir, c, "d");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  if (std::string(c.mode) == "spatial") {
    for (int k = 0; k < frames; k++) {
      Frame got;
      ASSERT_TRUE(decoded_frame(dir.file("d"), k, c.w, &got)) << "frame " << k;
      int covered = 0;
      for (int cc = 0; cc < 3; cc++) {
        Upsampler up(dir, c, k, cc);
        int w = cc ? c.w / 2 : c.w, h = cc ? c.h / 2 : c.h;
        ASSERT_EQ(got.p[cc].size(), (size_t)w * h);
        int bad = 0;
        for (int y = 0; y < h; y++)
          for (int x = 0; x < w; x++) {
            int want = up.at(x, y), have = (unsigned char)got.p[cc][(size_t)y * w + x];
            // Where the lower layer does not reach, a fresh frame store
            // (first picture) still holds its zeros.
            if (want < 0 && k == 0) want = 0;
            if (want < 0) continue;
            covered += up.at(x, y) >= 0;
            if (have != want && bad++ < 3)
              ADD_FAILURE() << "frame " << k << " plane " << cc << " (" << x << "," << y
                            << "): " << have << " instead of " << want;
          }
        EXPECT_EQ(bad, 0) << "frame " << k << " plane " << cc;
      }
      EXPECT_GT(covered, 0);
    }
    return;
  }

  // Intra and mixed: the generator's reconstruction, exactly.
  for (int k = 0; k < frames; k++) {
    Frame got;
    ASSERT_TRUE(decoded_frame(dir.file("d"), k, c.w, &got)) << "frame " << k;
    EXPECT_TRUE(got == plain_frame(dir.file("rec" + std::to_string(k)))) << "frame " << k;
  }

  // Other lower-layer pictures: intra layers must not change at all, mixed
  // ones must (they do use the spatial prediction).
  for (int k = 0; k < frames; k++)
    for (const char *letter : {"f", "a", "b"})
      for (int cc = 0; cc < 3; cc++) {
        std::string name = dir.file("ll" + std::to_string(k) + letter + kSuffix[cc]);
        if (!file_exists(name)) continue;
        std::string d = read_file(name);
        for (size_t i = 0; i < d.size(); i++) d[i] = (char)(255 - (unsigned char)d[i]);
        write_file(name, d);
      }
  r = decode_spatial(dir, c, "e");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  int changed = 0;
  for (int k = 0; k < frames; k++) {
    Frame got;
    ASSERT_TRUE(decoded_frame(dir.file("e"), k, c.w, &got));
    changed += !(got == plain_frame(dir.file("rec" + std::to_string(k))));
  }
  if (std::string(c.mode) == "intra")
    EXPECT_EQ(changed, 0);
  else
    EXPECT_EQ(changed, frames);
}

// name, mode, size, factors hm/hn vm/vn, offsets, interlaced lower layer,
// interlaced enhancement, framewise files, field select, extra options.
const SpatialCase kSpatialCases[] = {
    {"intra_progressive_half", "intra", 64, 48, 1, 2, 1, 2, 0, 0, false, false, false, 0, "-n 3"},
    {"intra_interlaced_two_thirds_width40", "intra", 40, 48, 2, 3, 2, 3, -3, 5, true, true, false,
     0, "-n 3"},
    {"spatial_half_with_b_pictures", "spatial", 64, 48, 1, 2, 1, 2, 0, 0, false, false, false, 0,
     "-n 5 -B"},
    {"spatial_framewise_negative_offset", "spatial", 64, 48, 1, 2, 1, 2, -8, -6, false, false,
     true, 0, "-n 3"},
    {"spatial_two_thirds_positive_offset_width40", "spatial", 40, 40, 2, 3, 2, 3, 6, 4, false,
     false, false, 0, "-n 3"},
    {"spatial_interlaced_lower_top_field", "spatial", 64, 48, 1, 2, 1, 2, 0, 0, true, false, false,
     0, "-n 3"},
    {"spatial_interlaced_lower_bottom_field_framewise", "spatial", 64, 48, 1, 2, 1, 2, 3, -2,
     true, false, true, 1, "-n 3"},
    {"spatial_interlaced_both_mixed_ratios", "spatial", 48, 64, 2, 3, 1, 2, -5, 3, true, true,
     false, 0, "-n 3"},
    {"spatial_interlaced_both_framewise_odd_offsets", "spatial", 64, 64, 1, 2, 1, 2, 7, -9, true,
     true, true, 0, "-n 3 -B"},
    {"spatial_field_pictures_interlaced_lower", "spatial", 64, 64, 1, 2, 1, 2, -3, 2, true, true,
     false, 0, "-n 3 -P 1"},
    {"spatial_field_pictures_bottom_first_two_thirds", "spatial", 48, 64, 2, 3, 2, 3, 5, 0, true,
     true, true, 0, "-n 3 -P 2"},
    {"mixed_progressive_half", "mixed", 96, 64, 1, 2, 1, 2, 0, 0, false, false, false, 0, "-n 5"},
    {"mixed_progressive_offsets", "mixed", 96, 64, 1, 2, 1, 2, -8, 6, false, false, true, 0,
     "-n 5 -s 2"},
    {"mixed_interlaced_both_offsets", "mixed", 96, 64, 1, 2, 1, 2, 5, -7, true, true, false, 0,
     "-n 5 -s 3"},
    {"mixed_interlaced_lower_bottom_field", "mixed", 64, 48, 1, 2, 1, 2, 0, 0, true, false, true,
     1, "-n 5 -s 4"},
    {"mixed_two_thirds_width72", "mixed", 72, 48, 2, 3, 2, 3, 4, -6, false, false, false, 0,
     "-n 5 -s 5"},
    {"intra_field_pictures_bottom_first", "intra", 64, 64, 1, 2, 1, 2, 0, 0, true, true, false, 0,
     "-n 3 -P 2"},
    {"mixed_field_pictures_top_first", "mixed", 64, 64, 1, 2, 1, 2, -5, 7, true, true, false, 0,
     "-n 5 -P 1 -s 7"},
    {"mixed_field_pictures_bottom_first_framewise", "mixed", 96, 64, 1, 2, 1, 2, 0, 0, false, true,
     true, 0, "-n 5 -P 2 -s 8"},
    {"mixed_b_pictures_interlaced_offsets", "mixed", 96, 64, 1, 2, 1, 2, -8, 6, true, true, false,
     0, "-n 7 -B -s 9"},
    {"mixed_b_pictures_two_thirds_width56", "mixed", 56, 48, 2, 3, 2, 3, 3, -3, false, false, true,
     0, "-n 5 -B -s 10"},
    {"mixed_b_field_pictures_top_first_table3", "mixed", 64, 64, 1, 2, 1, 2, 0, 0, false, true,
     false, 0, "-n 5 -B -P 1 -t 3 -s 1"},
    {"mixed_b_field_pictures_bottom_first", "mixed", 64, 64, 1, 2, 1, 2, -5, 7, true, true, true,
     0, "-n 5 -B -P 2 -s 2"},
    {"mixed_interlaced_two_thirds_table3", "mixed", 48, 64, 2, 3, 2, 3, -4, 2, true, true, true,
     0, "-n 4 -t 3 -s 6"},
};

INSTANTIATE_TEST_SUITE_P(Streams, SpatialLayer, ::testing::ValuesIn(kSpatialCases),
                         [](const ::testing::TestParamInfo<SpatialCase> &i) {
                           return std::string(i.param.name);
                         });

SpatialCase small_case() {
  return {"small", "spatial", 32, 32, 1, 2, 1, 2, 0, 0, false, false, false, 0, "-n 2"};
}

TEST(SpatialRefusals, MissingLowerLayerFileEndsWithStatusMinusOneAndNamesIt) {
  TempDir dir;
  SpatialCase c = small_case();
  ASSERT_EQ(run(generator_args(c), dir.path()).status, 0);
  ASSERT_EQ(std::remove(dir.file("ll1f.U").c_str()), 0);
  RunResult r = decode_spatial(dir, c, "d");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("ll1f.U"), std::string::npos) << r.err;
}

TEST(SpatialRefusals, UnusableGeometryFromTheStream) {
  // lower-layer size and factors as written into the sequence scalable
  // extension
  const char *values[] = {
      "16,16,0,2,1,2",          // horizontal factor m of 0
      "16,16,1,2,1,0",          // vertical factor n of 0
      "1,16,1,2,1,2",           // lower layer one sample wide
      "16,0,1,2,1,2",           // no lines
      "16,16,31,1,1,2",         // upsampled width 0
      "16383,16383,1,31,1,31",  // upsampled picture beyond any picture size
  };
  for (const char *v : values) {
    TempDir dir;
    SpatialCase c = small_case();
    std::vector<std::string> a = generator_args(c);
    a.insert(a.begin() + 1, {"-X", v});
    ASSERT_EQ(run(a, dir.path()).status, 0) << v;
    RunResult r = decode_spatial(dir, c, "d");
    EXPECT_EQ(r.status, 1) << v;
    EXPECT_NE(r.err.find("unusable lower layer geometry"), std::string::npos) << v << ": " << r.err;
  }
}

TEST(SpatialRefusals, FarOffsetsStayInside) {
  // Offsets that place the upsampled picture wholly outside, both ways.
  for (const char *offsets : {"16383,16383", "-16384,-16384", "31,-15"}) {
    TempDir dir;
    SpatialCase c = small_case();
    std::vector<std::string> a = generator_args(c);
    auto o = std::find(a.begin(), a.end(), "-o");
    *(o + 1) = offsets;
    ASSERT_EQ(run(a, dir.path()).status, 0);
    RunResult r = decode_spatial(dir, c, "d");
    EXPECT_EQ(r.status, 0) << offsets << r.err;
    Frame f;
    EXPECT_TRUE(decoded_frame(dir.file("d"), 1, c.w, &f)) << offsets;
  }
}

// Lower-layer files that cannot give their picture are reported as a
// missing one is, naming the file.
TEST(SpatialRefusals, ShortEmptyOrUnreadableLowerLayerFiles) {
  struct Case {
    const char *what;
    std::function<void(const TempDir &)> spoil;
    const char *raw;  // a lower layer larger than its files
    std::string err;
  } cases[] = {
      {"short", [](const TempDir &d) {
         std::string f = read_file(d.file("ll1f.Y"));
         write_file(d.file("ll1f.Y"), f.substr(0, f.size() / 2 + 3));
       }, nullptr, "Lower layer picture file ll1f.Y is shorter than its picture\n"},
      {"empty", [](const TempDir &d) { write_file(d.file("ll1f.U"), ""); }, nullptr,
       "Lower layer picture file ll1f.U is shorter than its picture\n"},
      {"directory", [](const TempDir &d) {
         std::remove(d.file("ll1f.V").c_str());
         sh("mkdir " + d.file("ll1f.V"));
       }, nullptr, "Couldn't open lower layer picture file ll1f.V\n"},
      {"larger lower layer", [](const TempDir &) {}, "200,180,1,2,1,2",
       "Lower layer picture file ll0f.Y is shorter than its picture\n"},
  };
  for (const Case &t : cases) {
    TempDir dir;
    SpatialCase c = small_case();
    std::vector<std::string> a = generator_args(c);
    if (t.raw) a.insert(a.begin() + 1, {"-X", t.raw});
    ASSERT_EQ(run(a, dir.path()).status, 0);
    t.spoil(dir);
    RunResult r = decode_spatial(dir, c, "d");
    EXPECT_EQ(r.status, 255) << t.what;
    EXPECT_EQ(r.err, t.err) << t.what;
  }
}

TEST(SpatialRefusals, PatternsAreCheckedLikeTheOutputPattern) {
  TempDir dir;
  SpatialCase c = small_case();
  ASSERT_EQ(run(generator_args(c), dir.path()).status, 0);
  struct {
    const char *option, *pattern, *message;
  } cases[] = {
      {"-l", "ll%s", "Unusable lower layer file name pattern"},
      {"-l", "ll%d%d", "Unusable lower layer file name pattern"},
      {"-l", "ll%c%d", "Unusable lower layer file name pattern"},
      {"-x", "sub%d%c", "Unusable substitution file name pattern"},
      {"-x", "sub%n", "Unusable substitution file name pattern"},
  };
  for (auto &t : cases) {
    std::vector<std::string> a = {QV_VIDUNPACK, "-b", "s.m2v", "-l", "ll%d%c", "-o0", "d%d%c"};
    if (std::string(t.option) == "-l")
      a[4] = t.pattern;
    else
      a.insert(a.end(), {"-x", t.pattern});
    RunResult r = run(a, dir.path());
    EXPECT_EQ(r.status, 1) << t.pattern;
    EXPECT_NE(r.err.find(t.message), std::string::npos) << t.pattern << ": " << r.err;
  }
  // A name that does not fit into 255 characters once expanded.
  RunResult r = run({QV_VIDUNPACK, "-b", "s.m2v", "-l", "ll%0300d%c", "-o0", "d%d%c"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("too long"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// Picture substitution

constexpr int kSubW = 64, kSubFrames = 7;

std::string parameter_file(bool fields, int height) {
  const char *progressive = fields ? "0" : "1";
  std::vector<std::string> l = {
      "substitution test", "src%d", "-", "-", "-", "stat.txt", "1", std::to_string(kSubFrames),
      "0", "00:00:00:00", "12", "3", "0", fields ? "1" : "0", std::to_string(kSubW),
      std::to_string(height), "1", "3", "1500000.0", "112", "0", "0", "4", "8", progressive, "1",
      "1", "5", "5", "5", std::to_string(kSubW), std::to_string(height), "0", "1",
      fields ? "0 0 0" : "1 1 1", "0 0 0", "0 0 0", "0 0 0", "0 0 0", "0", progressive, "0", "0",
      "0.0", "0", "0", "0", "0", "0", "0", "2 2 11 11", "1 1 7 7", "1 1 7 7", "1 1 7 7",
      "1 1 7 7"};
  std::string s;
  for (auto &x : l) s += x + "\n";
  return s;
}

// A stream of our encoder, coded I0 P3 B1 B2 P6 B4 B5, and its plain
// decoding as d<k>f.Y/.U/.V.
struct SubstitutionStream {
  TempDir dir;
  int height;
  std::vector<Frame> plain;

  explicit SubstitutionStream(bool fields) : height(fields ? 64 : 48) {
    RunResult g = run({kTools + "/qvframes", "-w", std::to_string(kSubW), "-h",
                       std::to_string(height), "-n", std::to_string(kSubFrames), "-t", "1",
                       "-m", "objects", "src%d"},
                      dir.path());
    EXPECT_EQ(g.status, 0) << g.err;
    write_file(dir.file("t.par"), parameter_file(fields, height));
    RunResult e = run({QV_VIDPACK, "t.par", "s.m2v"}, dir.path());
    EXPECT_EQ(e.status, 0) << e.err;
    plain = decode({}, "d");
  }

  std::vector<Frame> decode(std::vector<std::string> extra, const std::string &out,
                            RunResult *result = nullptr) {
    std::vector<std::string> a = {QV_VIDUNPACK, "-b", "s.m2v", "-f", "-o0", out + "%d"};
    a.insert(a.end(), extra.begin(), extra.end());
    RunResult r = run(a, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    if (result) *result = r;
    std::vector<Frame> frames;
    for (int k = 0; k < kSubFrames; k++) {
      Frame f;
      for (int cc = 0; cc < 3; cc++) {
        std::string name = dir.file(out + std::to_string(k) + kSuffix[cc]);
        if (file_exists(name)) f.p[cc] = read_file(name);
      }
      frames.push_back(f);
    }
    return frames;
  }

  // Substitution pictures s<k>.Y/.U/.V: the plain decoding, with picture
  // `flat` (if any) replaced by a flat grey picture.
  void write_substitutes(int flat) {
    for (int k = 0; k < kSubFrames; k++)
      for (int cc = 0; cc < 3; cc++) {
        std::string d = plain[k].p[cc];
        if (k == flat) d.assign(d.size(), (char)77);
        write_file(dir.file("s" + std::to_string(k) + kSuffix[cc]), d);
      }
  }
};

class Substitution : public ::testing::TestWithParam<bool> {};

TEST_P(Substitution, OwnPicturesChangeNothingSeparateOrConcatenated) {
  SubstitutionStream s(GetParam());
  ASSERT_EQ(s.plain.size(), (size_t)kSubFrames);
  for (const Frame &f : s.plain) { ASSERT_EQ(f.p[0].size(), (size_t)kSubW * s.height); }
  s.write_substitutes(-1);
  RunResult r;
  std::vector<Frame> got = s.decode({"-x", "s%d"}, "x", &r);
  for (int k = 0; k < kSubFrames; k++) { EXPECT_TRUE(got[k] == s.plain[k]) << "frame " << k; }
  EXPECT_EQ(r.out.find("was"), std::string::npos) << r.out;

  // -g: all pictures in one file, picture k at k times the frame size.
  std::string big;
  for (const Frame &f : s.plain) big += f.p[0] + f.p[1] + f.p[2];
  write_file(s.dir.file("all.yuv"), big);
  got = s.decode({"-g", "-x", "all.yuv"}, "g");
  for (int k = 0; k < kSubFrames; k++) { EXPECT_TRUE(got[k] == s.plain[k]) << "frame " << k; }
}

INSTANTIATE_TEST_SUITE_P(Pictures, Substitution, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "fields" : "frames");
                         });

TEST(SubstitutionOrder, EachSubstitutePictureReachesExactlyItsPredictions) {
  // I0 P3 B1 B2 P6 B4 B5: P3 is predicted from substitute 0, B1 and B2 from
  // 0 and 3 (read once, before B1), P6 from 3, B4 and B5 from 3 and 6.
  // Substitutes land in the reference stores, so output frames 0, 3 and 6
  // are the substitutes themselves; 1, 2, 4 and 5 are never read.
  SubstitutionStream s(false);
  const std::vector<std::vector<int>> changed = {{0, 1, 2}, {}, {}, {1, 2, 3, 4, 5}, {}, {}, {4, 5, 6}};
  for (int flat = 0; flat < kSubFrames; flat++) {
    s.write_substitutes(flat);
    std::vector<Frame> got = s.decode({"-x", "s%d"}, "x");
    std::vector<int> differ;
    for (int k = 0; k < kSubFrames; k++)
      if (!(got[k] == s.plain[k])) differ.push_back(k);
    EXPECT_EQ(differ, changed[flat]) << "flat substitute " << flat;
    if (flat % 3 == 0) {
      EXPECT_EQ(got[flat].p[0], std::string(kSubW * s.height, (char)77));
    }
  }
}

TEST(SubstitutionOrder, MissingComponentIsReportedAndThePlaneKeepsItsContents) {
  SubstitutionStream s(false);
  s.write_substitutes(-1);
  ASSERT_EQ(std::remove(s.dir.file("s3.U").c_str()), 0);
  RunResult r;
  std::vector<Frame> got = s.decode({"-x", "s%d"}, "x", &r);
  EXPECT_NE(r.out.find("was able to read only -1 bytes of " + std::to_string(kSubW * 48 / 4) +
                       " of file s3.U\n"),
            std::string::npos)
      << r.out;
  // Frame 3 is substitute 3 with the U plane still holding substitute 0's.
  EXPECT_EQ(got[3].p[0], s.plain[3].p[0]);
  EXPECT_EQ(got[3].p[1], s.plain[0].p[1]);
  EXPECT_EQ(got[3].p[2], s.plain[3].p[2]);
  EXPECT_TRUE(got[0] == s.plain[0]);
  for (int k = 0; k < kSubFrames; k++) { EXPECT_FALSE(got[k].p[0].empty()) << "frame " << k; }
}

TEST(SubstitutionOrder, MissingConcatenatedFileIsReportedAndDecodingGoesOn) {
  SubstitutionStream s(false);
  RunResult r;
  std::vector<Frame> got = s.decode({"-g", "-x", "none.yuv"}, "x", &r);
  EXPECT_NE(r.out.find("was unable to substitute frame\n"), std::string::npos) << r.out;
  for (int k = 0; k < kSubFrames; k++) { EXPECT_FALSE(got[k].p[0].empty()) << "frame " << k; }
}

}  // namespace
