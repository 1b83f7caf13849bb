// Intra pictures written with our header writers, code tables, block coder
// and dequantisers, decoded by an independent decoder (ffmpeg): every
// coefficient it finds must be the one we meant to send.  This checks the
// values of Tables B-12 to B-15 (and the escapes, both scans and both
// stream types) rather than their shape.
#include <gtest/gtest.h>

#include "tests/enc_bitcapture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "common/tables.h"
#include "encoder/encoder.h"
#include "encoder/putbits.h"
#include "encoder/puthdr.h"
#include "encoder/putmpg.h"
#include "encoder/putvlc.h"
#include "encoder/quantize.h"
#include "encoder/ratectl.h"
#include "encoder/vlctable.h"
#include "testutil.h"

namespace {

// The picture is 11 by 9 macroblocks, 99 in all: one row for the DC test and 88 macroblocks for
// the (run, level) pairs.
constexpr int W = 176, H = 144, MBW = W / 16, MBH = H / 16;

struct Config {
  const char *name;
  // dc_prec 0 to 3 stands for 8 to 11 bits of DC; MPEG-1 has just the 8-bit form, so its entry
  // uses 0.
  int mpeg1, intravlc, altscan, dc_prec;
};

// googletest picks this overload when it prints a parameter, so a failure shows the name and not a
// dump of the struct's bytes.
void PrintTo(const Config &c, std::ostream *os) { *os << c.name; }

struct Block {
  short level[64];  // quantised, raster order
};

struct Picture {
  std::vector<Block> blocks;  // 6 per macroblock, raster order of macroblocks
  std::vector<int> mquant;    // per macroblock
};

struct Pair {
  int run, level;
};

// Every (run, level) with a code in the tables, plus pairs that need escapes.
std::vector<Pair> pairs_to_send(const Config &c) {
  std::vector<Pair> p;
  // The tables are indexed by level minus 1, and a length of 0 marks a pair without a code of its
  // own.
  for (int run = 0; run < 2; run++)
    for (int l = 1; l <= 40; l++)
      if (enc::dct_code_tab1[run][l - 1].len) p.push_back({run, l});
  for (int run = 2; run < 32; run++)
    for (int l = 1; l <= 5; l++)
      if (enc::dct_code_tab2[run - 2][l - 1].len) p.push_back({run, l});
  // Most of these lie one step past the coded range, such as level 41 after run 0; run 62 puts its
  // coefficient at scan position 63, the last one.
  Pair esc[] = {{0, 41}, {0, 47}, {1, 19}, {2, 6}, {5, 4}, {17, 2}, {32, 1}, {40, 3}, {62, 2}};
  for (Pair e : esc) p.push_back(e);
  if (c.mpeg1) {
    // MPEG-1 escapes take a longer form once the level exceeds 127, so 127 and 128 test both sides
    // of that border.
    Pair big[] = {{0, 130}, {3, 200}, {10, 240}, {0, 128}, {1, 127}};
    for (Pair e : big) p.push_back(e);
  }
  return p;
}

Picture make_picture(const Config &c) {
  Picture pic;
  pic.blocks.resize(MBW * MBH * 6);
  pic.mquant.assign(MBW * MBH, 16);
  const unsigned char *sc = c.altscan ? alternate_scan : zig_zag_scan;

  // First row: DC only, differentials of every size and both signs.
  const int dcmax = c.mpeg1 ? 125 : (1000 >> (3 - c.dc_prec));
  const double dcs[] = {0, 0.001, -0.002, 0.003, -0.005, 0.009, -0.017, 0.033, -0.065,
                        0.129, -0.257, 0.513, -1.0, 1.0, 1.0, 0.25, -0.75};
  int k = 0;
  for (int mb = 0; mb < MBW; mb++)
    for (int b = 0; b < 6; b++, k++)
      pic.blocks[mb * 6 + b].level[0] = (short)std::lround(dcs[k % 17] * dcmax * (b >= 4 ? 0.9 : 1));

  // Other rows: DC 0 and one or two (run, level) pairs per block.
  std::vector<Pair> pairs = pairs_to_send(c);
  size_t next = 0;
  for (int mb = MBW; mb < MBW * MBH; mb++) {
    int maxsum = 0;
    for (int b = 0; b < 6; b++) {
      Block &blk = pic.blocks[mb * 6 + b];
      Pair p = pairs[next % pairs.size()];
      int sign = (next / pairs.size() + next) % 2 ? -1 : 1;
      next++;
      // Scan position 0 is the DC, so a run of r zeros puts the coefficient at position 1 + r.
      int pos = 1 + p.run;
      blk.level[sc[pos]] = (short)(sign * p.level);
      int sum = p.level;
      if (pos + 2 < 64 && b % 2) {  // a second coefficient after a run of 1
        blk.level[sc[pos + 2]] = (short)(-sign * (1 + b % 3));
        sum += 1 + b % 3;
      }
      if (sum > maxsum) maxsum = sum;
    }
    // amplitude of the reconstructed block stays within 128 +- 120:
    // level * mquant (flat matrix 16) up to 480
    int m = 480 / maxsum;
    // The stream carries mquant / 2 in five bits. An odd value would lose its low bit, and the
    // decoder would scale by something other than pic.mquant; the bounds 2 and 62 are codes 1 and
    // 31.
    m &= ~1;
    pic.mquant[mb] = m < 2 ? 2 : (m > 62 ? 62 : m);
  }
  return pic;
}

void write_stream(const Config &c, const Picture &pic, const std::string &path) {
  qvtest::fresh_sequence_encoder(W, H);
  qvtest::E().mpeg1 = c.mpeg1;
  qvtest::E().aspectratio = c.mpeg1 ? 1 : 2;
  qvtest::E().prog_seq = 1;
  qvtest::E().load_iquant = 1;
  for (auto &w : qvtest::E().intra_q) w = 16;
  qvtest::E().dc_prec = c.dc_prec;
  qvtest::E().pict_type = 1;
  qvtest::E().pict_struct = 3;
  // With this flag set, an MPEG-2 macroblock has no dct_type bit, which is why the loop below
  // writes none.
  qvtest::E().frame_pred_dct = 1;
  qvtest::E().intravlc = c.intravlc;
  qvtest::E().altscan = c.altscan;
  qvtest::E().prog_frame = 1;
  qvtest::E().forw_hor_f_code = qvtest::E().forw_vert_f_code = qvtest::E().back_hor_f_code = qvtest::E().back_vert_f_code = 15;

  std::FILE *stat = std::tmpfile();
  qvtest::E().statout = qvtest::file_sink(stat);
  std::FILE *outf = std::fopen(path.c_str(), "wb");
  // A fatal assertion leaves this function but not the test, so the caller has to check
  // HasFatalFailure afterwards.
  ASSERT_NE(outf, nullptr);
  qvtest::E().outsink = qvtest::file_sink(outf);
  qvtest::E().initbits();

  qvtest::E().putseqhdr();
  if (!c.mpeg1) qvtest::E().putseqext();
  qvtest::E().putgophdr(0, 1);
  qvtest::E().putpicthdr();
  if (!c.mpeg1) qvtest::E().putpictcodext();
  for (int j = 0; j < MBH; j++) {
    // Start codes must begin on a byte boundary. Slice rows count from 1, so row 0 is written as
    // 0x101.
    qvtest::E().alignbits();
    qvtest::E().putbits(0x101 + j, 32);
    qvtest::E().putbits(8, 5);  // quantiser_scale_code of the slice; every macroblock sets its own
    qvtest::E().putbits(0, 1);
    // Levels are held relative to mid-grey, so the predictors restart at 0 in each slice; the
    // comparison takes 128 off the decoded samples to match.
    qvtest::E().dc_dct_pred[0] = qvtest::E().dc_dct_pred[1] = qvtest::E().dc_dct_pred[2] = 0;
    for (int i = 0; i < MBW; i++) {
      int mb = j * MBW + i;
      qvtest::E().putaddrinc(1);
      qvtest::E().putmbtype(1, enc::MB_INTRA | enc::MB_QUANT);
      qvtest::E().putbits(pic.mquant[mb] / 2, 5);
      for (int b = 0; b < 6; b++) {
        // The coder gets a copy, so pic stays intact as the reference for the comparison.
        Block blk = pic.blocks[mb * 6 + b];
        qvtest::E().putintrablk(blk.level, b < 4 ? 0 : (b & 1) + 1);
      }
    }
  }
  qvtest::E().putseqend();
  // Pending bits have to reach the sink before the file is closed.
  qvtest::E().flush_stream();
  std::fclose(outf);
  qvtest::E().outsink = nullptr;
  qvtest::E().statout = nullptr;
  std::fclose(stat);
}

// Forward DCT in the scaling of ISO/IEC 13818-2 (orthonormal), double precision.
void fdct(const double in[64], double out[64]) {
  for (int v = 0; v < 8; v++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          s += in[8 * y + x] * std::cos((2 * x + 1) * u * M_PI / 16) *
               std::cos((2 * y + 1) * v * M_PI / 16);
      // With these factors a flat block of 100 gives 0.25 * 0.5 * 6400 = 800, eight times its
      // mean.
      double cu = u ? 1.0 : std::sqrt(0.5), cv = v ? 1.0 : std::sqrt(0.5);
      out[8 * v + u] = 0.25 * cu * cv * s;
    }
}

class DecodeByFfmpeg : public ::testing::TestWithParam<Config> {};

TEST_P(DecodeByFfmpeg, CoefficientsArriveAsSent) {
  if (!qvtest::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const Config &c = GetParam();
  qvtest::TempDir dir;
  std::string in = dir.file(c.mpeg1 ? "pic.m1v" : "pic.m2v"), out = dir.file("pic.yuv");
  Picture pic = make_picture(c);
  write_stream(c, pic, in);
  if (HasFatalFailure()) return;

  qvtest::RunResult r = qvtest::sh("ffmpeg -nostdin -v error -f mpegvideo -i '" + in +
                                   "' -f rawvideo -pix_fmt yuv420p -y '" + out + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // A decoder may conceal a damaged block and still exit with 0, so its error output must be empty
  // too.
  EXPECT_EQ(r.err, "");
  std::string yuv = qvtest::read_file(out);
  // Exactly one 4:2:0 picture is expected: 176 * 144 * 3 / 2 = 38016 bytes.
  ASSERT_EQ(yuv.size(), (size_t)(W * H * 3 / 2));
  const unsigned char *Y = (const unsigned char *)yuv.data();
  const unsigned char *planes[3] = {Y, Y + W * H, Y + W * H + W * H / 4};

  double worst = 0;
  for (int mb = 0; mb < MBW * MBH; mb++) {
    int mx = mb % MBW, my = mb / MBW;
    for (int b = 0; b < 6; b++) {
      int cc = b < 4 ? 0 : (b & 1) + 1;
      int stride = cc ? W / 2 : W;
      // Luminance blocks 0 to 3 are numbered left to right, then down: block 3 of macroblock 12
      // starts at (24, 24).
      int x0 = cc ? 8 * mx : 16 * mx + 8 * (b & 1), y0 = cc ? 8 * my : 16 * my + 8 * (b >> 1);
      double pix[64], est[64];
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) pix[8 * y + x] = planes[cc][(y0 + y) * stride + x0 + x] - 128.0;
      fdct(pix, est);

      short ref[64];
      Block blk = pic.blocks[mb * 6 + b];
      qvtest::E().mpeg1 = c.mpeg1;
      qvtest::E().iquant_intra(blk.level, ref, c.dc_prec, qvtest::E().intra_q, pic.mquant[mb]);
      for (int i = 0; i < 64; i++) {
        double e = std::fabs(est[i] - ref[i]);
        if (e > worst) worst = e;
        // Rounding 64 samples by up to 0.5 each can move an orthonormal coefficient by at most 4;
        // the other 0.5 is left for the decoder's inverse DCT.
        ASSERT_LE(e, 4.5) << c.name << ": macroblock " << mb << " block " << b
                          << " coefficient " << i << " decoded " << est[i] << " sent " << ref[i]
                          << " (level " << blk.level[i] << ", mquant " << pic.mquant[mb] << ")";
      }
    }
  }
  RecordProperty("worst_coefficient_error", std::to_string(worst));
}

// The names become part of the test names, so they may hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Streams, DecodeByFfmpeg,
    ::testing::Values(Config{"mpeg2_b14_zigzag", 0, 0, 0, 3}, Config{"mpeg2_b15_alternate", 0, 1, 1, 3},
                      Config{"mpeg2_b15_zigzag_dc8", 0, 1, 0, 0},
                      Config{"mpeg2_b14_alternate_dc9", 0, 0, 1, 1}, Config{"mpeg1", 1, 0, 0, 0}),
    [](const ::testing::TestParamInfo<Config> &i) { return std::string(i.param.name); });

}  // namespace
