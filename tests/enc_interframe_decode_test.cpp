// An I, a P and a B picture written with our header writers, code tables,
// element and block coders, decoded by an independent decoder (ffmpeg).  The
// macroblocks run through every type of Tables B-2 to B-4, every coded block
// pattern of Table B-9, motion codes of Table B-10 with residuals, skipped
// runs giving every address increment of Table B-1 (and macroblock_escape),
// and quantiser changes; the decoded pictures must show the predictions and
// coefficients we meant to send.
#include <gtest/gtest.h>

#include "tests/enc_bitcapture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/putbits.h"
#include "encoder/puthdr.h"
#include "encoder/putmpg.h"
#include "encoder/putvlc.h"
#include "encoder/quantize.h"
#include "encoder/ratectl.h"
#include "testutil.h"

namespace {

// Builds three pictures as lists of planned macroblocks, writes them as one MPEG-2 stream through
// the encoder's own coding functions, and checks what ffmpeg decodes against a prediction and
// transform computed here. plan() draws types, vectors, quantisers and levels; write_picture()
// turns them into bits while tracking the decoder's predictors; check_picture() recomputes each
// block from the same plan. The plan is thus the only link between writing and checking, so a
// change to how a field is coded must be matched in how it is checked. References for P and B are
// the decoded pictures themselves, which keeps errors from adding up between pictures.
constexpr int W = 576, H = 320, MBW = W / 16, MBH = H / 16, NMB = MBW * MBH;
constexpr int CW = W / 2, CH = H / 2;
constexpr int INTRA = 1, PAT = 2, BWD = 4, FWD = 8, QNT = 16;

// Levels are stored in raster order (8 * v + u), the order in which fdct() returns its
// coefficients. Vectors stay zero for directions not in use, and the check relies on that for P
// macroblocks without a forward vector.
struct MB {
  bool skipped = false;
  int type = 0;           // macroblock_type bits as coded
  int mv[2][2] = {};      // [s][t], half pels (forward, backward)
  int cbp = 0;
  int mquant = 0;         // quantiser in force for the macroblock
  short level[6][64] = {};
};

struct Pic {
  int type;  // 1, 2, 3
  std::vector<MB> mb;
};

// f_codes [s][t] of the P and B pictures
const int f_p[2][2] = {{3, 2}, {15, 15}};
const int f_b[2][2] = {{2, 2}, {3, 1}};

// An odd component needs one more column or line for the half-sample mean. With x0 = 560, size 16
// and w = 576, dx = 0 ends at column 575 and fits, dx = 1 would need column 576 and does not, and
// dx = -1 starts at 559 and fits again.
bool vector_fits(int x0, int y0, int size, int w, int h, int dx, int dy) {
  int ix = x0 + (dx >> 1), iy = y0 + (dy >> 1);
  return ix >= 0 && iy >= 0 && ix + size - 1 + (dx & 1) <= w - 1 && iy + size - 1 + (dy & 1) <= h - 1;
}

// Draws from the whole range of the f_code, -64 to 63 half pels for f_code 3, until both the
// luminance and the chrominance area lie inside the picture. The loop can end at every macroblock
// because the zero vector fits everywhere.
void random_vector(std::mt19937 &rng, int mbi, const int f[2], int out[2]) {
  int x0 = 16 * (mbi % MBW), y0 = 16 * (mbi / MBW);
  for (;;) {
    int rh = 16 << (f[0] - 1), rv = 16 << (f[1] - 1);
    int dx = (int)(rng() % (2 * rh)) - rh, dy = (int)(rng() % (2 * rv)) - rv;
    if (vector_fits(x0, y0, 16, W, H, dx, dy) && vector_fits(x0 / 2, y0 / 2, 8, CW, CH, dx / 2, dy / 2)) {
      out[0] = dx;
      out[1] = dy;
      return;
    }
  }
}

// The eight AC draws may hit the same position or give level 0, so a block can hold fewer than
// eight AC coefficients.
void random_intra(std::mt19937 &rng, MB &m) {
  for (int b = 0; b < 6; b++) {
    m.level[b][0] = (short)((int)(rng() % 61) - 30);
    for (int k = 0; k < 8; k++) m.level[b][1 + rng() % 20] = (short)((int)(rng() % 7) - 3);
  }
}

// Bit 32 >> b of cbp stands for block b, so block 0 is the highest of the six bits. Two draws on
// one position leave a single coefficient.
void random_residual(std::mt19937 &rng, MB &m) {
  for (int b = 0; b < 6; b++) {
    if (!(m.cbp & (32 >> b))) continue;
    int n = 1 + (int)(rng() % 2);
    for (int k = 0; k < n; k++) m.level[b][rng() % 64] = (short)(rng() % 2 ? 1 : -1);
    if (!std::count_if(m.level[b], m.level[b] + 64, [](short v) { return v != 0; }))
      m.level[b][0] = 1;
  }
}

// Plans a picture: macroblock types cycle through the table of the picture
// type; skips where the syntax allows them.
Pic plan(int type, std::mt19937 &rng, int &next_cbp) {
  Pic p{type, std::vector<MB>(NMB)};
  static const int p_types[] = {FWD | PAT, PAT, FWD, INTRA, FWD | PAT | QNT, PAT | QNT, INTRA | QNT};
  static const int b_types[] = {FWD | BWD, FWD | BWD | PAT, BWD, BWD | PAT, FWD, FWD | PAT,
                                INTRA, FWD | BWD | PAT | QNT, FWD | PAT | QNT, BWD | PAT | QNT,
                                INTRA | QNT};
  const int *types = type == 1 ? nullptr : (type == 2 ? p_types : b_types);
  const int ntypes = type == 2 ? 7 : 11;
  // t counts coded macroblocks only, so skipped ones do not use up entries of the type table.
  int t = 0, mquant = 12;
  for (int i = 0; i < NMB; i++) {
    MB &m = p.mb[i];
    int col = i % MBW, row = i / MBW;
    if (col == 0) mquant = 12;  // slice quantiser
    // The first and last macroblock of a slice must be coded, and each row is one slice here.
    bool edge = col == 0 || col == MBW - 1;
    const MB *prev = col ? &p.mb[i - 1] : nullptr;
    // In P row 1 the coded columns 0, 34 and 35 give increments 1, 34 and 1; in row 18 columns 0,
    // 17 and 35 give 1, 17 and 18.
    bool skip = false;
    // P rows 1 to 18 code only their ends and column 35 - row: address
    // increments 1 to 34 (34 with macroblock_escape)
    if (type == 2 && !edge) skip = (row >= 1 && row <= 18) ? col != 35 - row : col % 5 == 3;
    // A skipped B macroblock repeats its left neighbour's prediction, so it cannot follow an intra
    // one. Only columns 2, 6, 10 and so on are skipped, hence the neighbour is itself coded.
    if (type == 3 && !edge && prev && !(prev->type & INTRA)) skip = col % 4 == 2;
    if (skip) {
      m.skipped = true;
      m.mquant = mquant;
      if (type == 3) {  // same prediction as the macroblock to the left
        // Only the direction bits are taken over; a skipped macroblock carries neither
        // coefficients nor a quantiser.
        m.type = prev->type & (FWD | BWD);
        for (int s = 0; s < 2; s++)
          for (int c = 0; c < 2; c++) m.mv[s][c] = prev->mv[s][c];
      } else {
        m.type = FWD;  // zero vector
      }
      continue;
    }
    m.type = type == 1 ? (i % 3 ? INTRA : INTRA | QNT) : types[t++ % ntypes];
    // Even values from 10 to 20, since the stream carries half the value. The new quantiser holds
    // until the next change or the end of the row.
    if (m.type & QNT) mquant = 10 + 2 * (int)(rng() % 6);
    m.mquant = mquant;
    if (m.type & INTRA) {
      random_intra(rng, m);
      continue;
    }
    const int(*f)[2] = type == 2 ? f_p : f_b;
    if (m.type & FWD) random_vector(rng, i, f[0], m.mv[0]);
    if (m.type & BWD) random_vector(rng, i, f[1], m.mv[1]);
    if (m.type & PAT) {
      m.cbp = next_cbp;
      // Runs 1 to 63 and back to 1, never 0, and continues from the P into the B picture through
      // the reference parameter.
      next_cbp = next_cbp % 63 + 1;
      random_residual(rng, m);
    }
  }
  return p;
}

// Differences are coded modulo 32 * f, so one beyond the range is wrapped once. With f_code 3 (f =
// 4), delta 80 exceeds 63 and becomes -48; temp is 51, the motion code -12 and the two-bit
// residual 3, which decodes to 4 * 11 + 3 + 1 = 48 with the sign put back.
void put_mv_component(int delta, int f_code) {
  int r_size = f_code - 1, f = 1 << r_size;
  if (delta > 16 * f - 1)
    delta -= 32 * f;
  else if (delta < -16 * f)
    delta += 32 * f;
  int temp = std::abs(delta) + f - 1;
  int code = delta < 0 ? -(temp >> r_size) : temp >> r_size;
  qvtest::E().putmotioncode(code);
  if (r_size && code) qvtest::E().putbits(temp & (f - 1), r_size);
}

void write_picture(const Pic &p, int temp_ref) {
  qvtest::E().pict_type = p.type;
  qvtest::E().temp_ref = temp_ref;
  const int(*f)[2] = p.type == 3 ? f_b : f_p;
  // 15 marks a direction the picture type does not use.
  qvtest::E().forw_hor_f_code = p.type > 1 ? f[0][0] : 15;
  qvtest::E().forw_vert_f_code = p.type > 1 ? f[0][1] : 15;
  qvtest::E().back_hor_f_code = p.type == 3 ? f[1][0] : 15;
  qvtest::E().back_vert_f_code = p.type == 3 ? f[1][1] : 15;
  qvtest::E().putpicthdr();
  qvtest::E().putpictcodext();
  // pmv mirrors the decoder's vector predictors and inc counts macroblocks since the last coded
  // one. Any reset missed here makes all later vectors of the slice decode wrongly.
  int pmv[2][2] = {}, inc = 0;
  for (int i = 0; i < NMB; i++) {
    const MB &m = p.mb[i];
    if (i % MBW == 0) {
      qvtest::E().alignbits();
      // Start codes must be byte aligned; the rows give slice codes 0x101 to 0x114.
      qvtest::E().putbits(0x101 + i / MBW, 32);
      // This must agree with the quantiser plan() sets at column 0.
      qvtest::E().putbits(6, 5);  // quantiser 12
      qvtest::E().putbits(0, 1);
      qvtest::E().dc_dct_pred[0] = qvtest::E().dc_dct_pred[1] = qvtest::E().dc_dct_pred[2] = 0;
      for (auto &v : pmv) v[0] = v[1] = 0;
      inc = 0;
    }
    inc++;
    if (m.skipped) {
      qvtest::E().dc_dct_pred[0] = qvtest::E().dc_dct_pred[1] = qvtest::E().dc_dct_pred[2] = 0;
      // A skipped macroblock clears the vector predictors in P pictures but leaves them alone in B
      // pictures.
      if (p.type == 2)
        for (auto &v : pmv) v[0] = v[1] = 0;
      continue;
    }
    qvtest::E().putaddrinc(inc);
    inc = 0;
    qvtest::E().putmbtype(p.type, m.type);
    if (m.type & QNT) qvtest::E().putbits(m.mquant / 2, 5);
    for (int s = 0; s < 2; s++) {
      if (!(m.type & (s ? BWD : FWD))) continue;
      put_mv_component(m.mv[s][0] - pmv[s][0], f[s][0]);
      put_mv_component(m.mv[s][1] - pmv[s][1], f[s][1]);
      // The predictor takes the full vector, not the wrapped difference.
      pmv[s][0] = m.mv[s][0];
      pmv[s][1] = m.mv[s][1];
    }
    if (m.type & PAT) qvtest::E().putcbp(m.cbp);
    if (m.type & INTRA) {
      for (int b = 0; b < 6; b++) {
        short blk[64];
        std::copy(m.level[b], m.level[b] + 64, blk);
        // Component 0 is luminance; blocks 4 and 5 give 1 and 2, each with its own DC predictor.
        qvtest::E().putintrablk(blk, b < 4 ? 0 : (b & 1) + 1);
      }
      for (auto &v : pmv) v[0] = v[1] = 0;
    } else {
      for (int b = 0; b < 6; b++)
        if (m.cbp & (32 >> b)) {
          short blk[64];
          std::copy(m.level[b], m.level[b] + 64, blk);
          qvtest::E().putnonintrablk(blk);
        }
      // DC prediction runs only through consecutive intra macroblocks.
      qvtest::E().dc_dct_pred[0] = qvtest::E().dc_dct_pred[1] = qvtest::E().dc_dct_pred[2] = 0;
      if (p.type == 2 && !(m.type & FWD))
        for (auto &v : pmv) v[0] = v[1] = 0;
    }
  }
}

struct Frame {
  std::vector<unsigned char> plane[3];
  int stride(int cc) const { return cc ? CW : W; }
  int height(int cc) const { return cc ? CH : H; }
  int at(int cc, int x, int y) const { return plane[cc][y * stride(cc) + x]; }
};

// The shift rounds down, so dx = -3 means sample -2 plus a half step. Neighbours are addressed
// through hx and hy, so a whole-sample vector reads nothing beyond the block. Means round up: 10
// and 13 give 12.
int half_pel(const Frame &f, int cc, int x, int y, int dx, int dy) {
  int ix = x + (dx >> 1), iy = y + (dy >> 1), hx = dx & 1, hy = dy & 1;
  int a = f.at(cc, ix, iy), b = f.at(cc, ix + hx, iy), c = f.at(cc, ix, iy + hy),
      d = f.at(cc, ix + hx, iy + hy);
  if (hx && hy) return (a + b + c + d + 2) >> 2;
  if (hx) return (a + b + 1) >> 1;
  if (hy) return (a + c + 1) >> 1;
  return a;
}

// Orthonormal scaling: a block of constant 10 gives a DC coefficient of 80.
void fdct(const double in[64], double out[64]) {
  for (int v = 0; v < 8; v++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          s += in[8 * y + x] * std::cos((2 * x + 1) * u * M_PI / 16) *
               std::cos((2 * y + 1) * v * M_PI / 16);
      double cu = u ? 1.0 : std::sqrt(0.5), cv = v ? 1.0 : std::sqrt(0.5);
      out[8 * v + u] = 0.25 * cu * cv * s;
    }
}

// Checks one decoded picture against its plan and the references.
void check_picture(const Pic &p, const Frame &dec, const Frame *fwd, const Frame *bwd,
                   const char *name) {
  for (int i = 0; i < NMB; i++) {
    const MB &m = p.mb[i];
    int mx = i % MBW, my = i / MBW;
    for (int b = 0; b < 6; b++) {
      int cc = b < 4 ? 0 : (b & 1) + 1;
      int x0 = cc ? 8 * mx : 16 * mx + 8 * (b & 1), y0 = cc ? 8 * my : 16 * my + 8 * (b >> 1);
      double pred[64];
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
          // Intra blocks have no reference, and their levels describe the deviation from mid-grey.
          double v = 128;
          if (!(m.type & INTRA)) {
            int pf = -1, pb = -1;
            for (int s = 0; s < 2; s++) {
              // A P macroblock with a pattern but no forward bit is still predicted from the
              // forward reference, with the zero vector.
              bool use = (m.type & (s ? BWD : FWD)) || (s == 0 && !(m.type & (FWD | BWD)));
              if (!use) continue;
              int dx = m.mv[s][0], dy = m.mv[s][1];
              if (cc) {
                // Division rounds towards zero, so -3 becomes -1, where a shift would give -2.
                // random_vector() tests the chrominance area with the same rounding.
                dx /= 2;
                dy /= 2;
              }
              int v2 = half_pel(s ? *bwd : *fwd, cc, x0 + x, y0 + y, dx, dy);
              (s ? pb : pf) = v2;
            }
            v = (pf >= 0 && pb >= 0) ? (pf + pb + 1) >> 1 : (pf >= 0 ? pf : pb);
          }
          pred[8 * y + x] = v;
        }
      bool coded = !m.skipped && ((m.type & INTRA) || (m.cbp & (32 >> b)));
      double diff[64], est[64];
      for (int k = 0; k < 64; k++) diff[k] = dec.at(cc, x0 + k % 8, y0 + k / 8) - pred[k];
      // Without coefficients the decoder's output is the plain prediction, so an exact match is
      // required.
      if (!coded) {
        for (int k = 0; k < 64; k++)
          ASSERT_EQ(diff[k], 0.0) << name << ": macroblock " << i << " (type " << m.type
                                  << (m.skipped ? ", skipped" : "") << ") block " << b << " pixel " << k;
        continue;
      }
      short ref[64], lv[64];
      std::copy(m.level[b], m.level[b] + 64, lv);
      if (m.type & INTRA)
        qvtest::E().iquant_intra(lv, ref, 0, qvtest::E().intra_q, m.mquant);
      else
        qvtest::E().iquant_non_intra(lv, ref, qvtest::E().inter_q, m.mquant);
      // Rounding 64 samples by up to 0.5 each can move an orthonormal coefficient by at most 0.5 *
      // 8 = 4; the limit of 4.5 leaves 0.5 for the decoder's inverse transform. This holds only
      // while no sample is clipped to 0 or 255.
      fdct(diff, est);
      for (int k = 0; k < 64; k++)
        ASSERT_LE(std::fabs(est[k] - ref[k]), 4.5)
            << name << ": macroblock " << i << " (type " << m.type << ", cbp " << m.cbp
            << ") block " << b << " coefficient " << k << " decoded " << est[k] << " sent " << ref[k];
    }
  }
}

TEST(InterframeDecode, PredictionsAndCoefficientsArriveAsSent) {
  if (!qvtest::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  qvtest::fresh_sequence_encoder(W, H);
  qvtest::E().aspectratio = 1;
  qvtest::E().prog_seq = 1;
  for (auto &w : qvtest::E().intra_q) w = 16;
  for (auto &w : qvtest::E().inter_q) w = 16;
  qvtest::E().load_iquant = 1;
  qvtest::E().pict_struct = 3;
  // With this flag set no motion type or DCT type follows the macroblock type, and write_picture()
  // sends none.
  qvtest::E().frame_pred_dct = 1;
  qvtest::E().prog_frame = 1;

  std::mt19937 rng(2024);
  int next_cbp = 1;
  // The order matters: all three share the random generator and the running cbp.
  Pic pi = plan(1, rng, next_cbp), pp = plan(2, rng, next_cbp), pb = plan(3, rng, next_cbp);

  qvtest::TempDir dir;
  std::string in = dir.file("ipb.m2v"), out = dir.file("ipb.yuv");
  std::FILE *stat = std::tmpfile();
  qvtest::E().statout = qvtest::file_sink(stat);
  std::FILE *outf = std::fopen(in.c_str(), "wb");
  ASSERT_NE(outf, nullptr);
  qvtest::E().outsink = qvtest::file_sink(outf);
  qvtest::E().initbits();
  qvtest::E().putseqhdr();
  qvtest::E().putseqext();
  qvtest::E().putgophdr(0, 1);
  // Coding order is I, P, B because B needs both references; the temporal references 0, 2, 1
  // restore display order.
  write_picture(pi, 0);
  write_picture(pp, 2);
  write_picture(pb, 1);
  qvtest::E().putseqend();
  // Buffered bytes must reach the sink before the file is closed.
  qvtest::E().flush_stream();
  std::fclose(outf);
  qvtest::E().outsink = nullptr;
  qvtest::E().statout = nullptr;
  std::fclose(stat);

  qvtest::RunResult r = qvtest::sh("ffmpeg -nostdin -v error -f mpegvideo -i '" + in +
                                   "' -f rawvideo -pix_fmt yuv420p -y '" + out + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // The decoder may conceal damage and still exit with 0, so its error output must be empty too.
  EXPECT_EQ(r.err, "");
  std::string yuv = qvtest::read_file(out);
  const size_t fsize = W * H * 3 / 2;
  // Three 4:2:0 frames of 276480 bytes, so a dropped or repeated picture fails here.
  ASSERT_EQ(yuv.size(), 3 * fsize);
  Frame f[3];  // display order: I, B, P
  for (int n = 0; n < 3; n++) {
    const unsigned char *base = (const unsigned char *)yuv.data() + n * fsize;
    f[n].plane[0].assign(base, base + W * H);
    f[n].plane[1].assign(base + W * H, base + W * H + CW * CH);
    f[n].plane[2].assign(base + W * H + CW * CH, base + fsize);
  }
  check_picture(pi, f[0], nullptr, nullptr, "I");
  check_picture(pp, f[2], &f[0], nullptr, "P");
  check_picture(pb, f[1], &f[0], &f[2], "B");
}

}  // namespace
