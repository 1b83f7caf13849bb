// Motion-compensated prediction of the decoder on small frame stores.
//
// The expected pictures come from a direct model: every predicted sample is
// computed on its own from the reference (seen as a frame or as one of its
// fields), by the half-sample rules of ISO/IEC 13818-2 7.6.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "decoder/dsp.h"
#include "decoder/getpic.h"
#include "decoder/decoder.h"
#include "tests/decbits.h"
#include "decoder/recon.h"

using namespace dec;

namespace {

constexpr int W = 48, H = 64;  // 3 x 4 macroblocks

struct Store {
  std::vector<unsigned char> p[3];
  unsigned char *ptr[3];
  void init(int cw, int ch, uint32_t seed) {
    uint32_t s = seed;
    for (int k = 0; k < 3; k++) {
      p[k].assign(k == 0 ? W * H : cw * ch, 0);
      for (auto &v : p[k]) {
        s = s * 1103515245u + 12345u;
        v = static_cast<unsigned char>(s >> 16);
      }
      ptr[k] = p[k].data();
    }
  }
};

// A view of one plane: the whole frame (field = -1) or one field.
struct View {
  const unsigned char *plane;
  int w, h, field;
  int at(int x, int y) const {
    int line = field < 0 ? y : 2 * y + field;
    return plane[line * w + x];
  }
};

// Prediction of the sample at (x, y) of a view displaced by (dx, dy) half
// samples.
int predict(const View &v, int x, int y, int dx, int dy) {
  int xi = x + (dx >> 1), yi = y + (dy >> 1), xh = dx & 1, yh = dy & 1;
  int a = v.at(xi, yi);
  int b = xh ? v.at(xi + 1, yi) : a;
  int c = yh ? v.at(xi, yi + 1) : a;
  int d = xh && yh ? v.at(xi + 1, yi + 1) : (xh ? b : c);
  if (xh && yh) return (a + b + c + d + 2) >> 2;
  if (xh) return (a + b + 1) >> 1;
  if (yh) return (a + c + 1) >> 1;
  return a;
}

int chroma_div(int v) { return v / 2; }  // toward zero

class Recon : public dectest::DecoderTest {
 protected:
  Store fwd, bwd, cur;
  int cw = W / 2, ch = H / 2;

  void setup(int cf) {
    d->chroma_format = cf;
    cw = cf == CHROMA444 ? W : W / 2;
    ch = cf == CHROMA420 ? H / 2 : H;
    d->Coded_Picture_Width = W;
    d->Coded_Picture_Height = H;
    d->Chroma_Width = cw;
    d->Chroma_Height = ch;
    fwd.init(cw, ch, 1);
    bwd.init(cw, ch, 2);
    cur.init(cw, ch, 3);
    for (int k = 0; k < 3; k++) {
      d->forward_reference_frame[k] = fwd.ptr[k];
      d->backward_reference_frame[k] = bwd.ptr[k];
      d->current_frame[k] = cur.ptr[k];
    }
    d->picture_structure = FRAME_PICTURE;
    d->picture_coding_type = P_TYPE;
    d->Second_Field = 0;
    d->top_field_first = 1;
  }
  void SetUp() override { setup(CHROMA420); }

  View view(Store &s, int k, int field) {
    return View{s.ptr[k], k == 0 ? W : cw, k == 0 ? H : ch, field};
  }
  int sample(Store &s, int k, int x, int y) { return s.p[k][y * (k == 0 ? W : cw) + x]; }

  // The decoder's predictions for a slice state holding these macroblock
  // values.
  static Slice slice_with(int type, int mt, const int PMV[2][2][2], const int mvfs[2][2],
                          const int dmv[2], int stwtype) {
    Slice sl;
    sl.macroblock_type = type;
    sl.motion_type = mt;
    sl.stwtype = stwtype;
    std::memcpy(sl.PMV, PMV, sizeof sl.PMV);
    if (mvfs)
      std::memcpy(sl.motion_vertical_field_select, mvfs, sizeof sl.motion_vertical_field_select);
    if (dmv) std::memcpy(sl.dmvector, dmv, sizeof sl.dmvector);
    return sl;
  }
  void form_predictions(int bx, int by, int type, int mt, const int PMV[2][2][2],
                        const int mvfs[2][2], const int dmv[2], int stwtype) {
    d->form_predictions(bx, by, slice_with(type, mt, PMV, mvfs, dmv, stwtype));
  }
  bool skipped_run_prediction(int bx, int by, int n, int type, const int PMV[2][2][2]) {
    return d->skipped_run_prediction(bx, by, n, slice_with(type, 0, PMV, nullptr, nullptr, 0));
  }
};

TEST_F(Recon, ComponentInterpolationAndAveraging) {
  struct Case {
    int dx, dy, avg;
  } cases[] = {{0, 0, 0},  {4, -2, 0}, {1, 0, 0}, {0, 1, 0},  {1, 1, 0},  {-1, -1, 0},
               {-3, 3, 0}, {0, 0, 1},  {1, 0, 1}, {0, -1, 1}, {-1, 1, 1}, {5, 7, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "dx " << c.dx << " dy " << c.dy << " avg " << c.avg);
    setup(CHROMA420);
    std::vector<unsigned char> before = cur.p[0];
    d->form_component_prediction(fwd.ptr[0], cur.ptr[0], W, W, 16, 16, 8, 8, c.dx, c.dy, c.avg,
                              fwd.ptr[0], W, H);
    View v = view(fwd, 0, -1);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        int want = before[y * W + x];
        if (x >= 8 && x < 24 && y >= 8 && y < 24) {
          int p = predict(v, x, y, c.dx, c.dy);
          want = c.avg ? (want + p + 1) >> 1 : p;
        }
        ASSERT_EQ(sample(cur, 0, x, y), want) << "at " << x << "," << y;
      }
  }
}

// Chroma vectors are the luminance vectors halved toward zero where the
// chroma plane is subsampled: -3 becomes -1 (integer part -1, half flag 1).
TEST_F(Recon, ChromaVectorsPerFormat) {
  for (int cf : {CHROMA420, CHROMA422, CHROMA444}) {
    SCOPED_TRACE(cf);
    setup(cf);
    int PMV[2][2][2] = {{{-3, -3}, {0, 0}}, {{0, 0}, {0, 0}}};
    int mvfs[2][2] = {{0, 0}, {0, 0}}, dmv[2] = {0, 0};
    form_predictions(16, 16, MACROBLOCK_MOTION_FORWARD, MC_FRAME, PMV, mvfs, dmv, 0);
    int sx = cf == CHROMA444 ? 1 : 2, sy = cf == CHROMA420 ? 2 : 1;
    int cdx = sx == 2 ? chroma_div(-3) : -3, cdy = sy == 2 ? chroma_div(-3) : -3;
    for (int k = 0; k < 3; k++) {
      View v = view(fwd, k, -1);
      int bx = k ? 16 / sx : 16, by = k ? 16 / sy : 16, bw = k ? 16 / sx : 16,
          bh = k ? 16 / sy : 16;
      for (int y = by; y < by + bh; y++)
        for (int x = bx; x < bx + bw; x++)
          ASSERT_EQ(sample(cur, k, x, y), k ? predict(v, x, y, cdx, cdy) : predict(v, x, y, -3, -3))
              << "plane " << k << " at " << x << "," << y;
    }
  }
}

// Frame pictures: frame prediction, field prediction (both halves from the
// same reference field), dual prime, and the spatial-temporal weights.
TEST_F(Recon, FramePictureModes) {
  int mvfs[2][2] = {}, dmv[2] = {0, 0};
  View rf = view(fwd, 0, -1);

  // Frame prediction with a half-sample vector.
  {
    int PMV[2][2][2] = {{{3, 5}, {0, 0}}, {{0, 0}, {0, 0}}};
    form_predictions(16, 0, MACROBLOCK_MOTION_FORWARD, MC_FRAME, PMV, mvfs, dmv, 0);
    for (int y = 0; y < 16; y++)
      for (int x = 16; x < 32; x++) { ASSERT_EQ(sample(cur, 0, x, y), predict(rf, x, y, 3, 5)); }
  }

  // Field prediction, both fields of the macroblock from the top reference
  // field; vertical components in frame units.
  setup(CHROMA420);
  {
    int PMV[2][2][2] = {{{2, 6}, {0, 0}}, {{-1, 3}, {0, 0}}};
    mvfs[0][0] = mvfs[1][0] = 0;
    form_predictions(16, 0, MACROBLOCK_MOTION_FORWARD, MC_FIELD, PMV, mvfs, dmv, 0);
    View top = view(fwd, 0, 0);
    for (int y = 0; y < 8; y++)
      for (int x = 16; x < 32; x++) {
        ASSERT_EQ(sample(cur, 0, x, 2 * y), predict(top, x, y, 2, 3));
        ASSERT_EQ(sample(cur, 0, x, 2 * y + 1), predict(top, x, y, -1, 1));
      }
  }

  // Dual prime, top field first, vector (3, 3) in field units and no
  // differential: the opposite-parity vectors are (2, 1) and (5, 6).
  setup(CHROMA420);
  {
    int PMV[2][2][2] = {{{3, 6}, {0, 0}}, {{0, 0}, {0, 0}}};
    form_predictions(0, 0, MACROBLOCK_MOTION_FORWARD, MC_DMV, PMV, mvfs, dmv, 0);
    View top = view(fwd, 0, 0), bot = view(fwd, 0, 1);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 16; x++) {
        int t = (predict(top, x, y, 3, 3) + predict(bot, x, y, 2, 1) + 1) >> 1;
        int b = (predict(bot, x, y, 3, 3) + predict(top, x, y, 5, 6) + 1) >> 1;
        ASSERT_EQ(sample(cur, 0, x, 2 * y), t);
        ASSERT_EQ(sample(cur, 0, x, 2 * y + 1), b);
      }
  }

  // Weights: pair 2 keeps the top field (spatial only) and replaces the
  // bottom one; pair 4 averages both with what the destination holds.
  for (int stw : {2, 4}) {
    setup(CHROMA420);
    std::vector<unsigned char> before = cur.p[0];
    int PMV[2][2][2] = {{{2, 2}, {0, 0}}, {{0, 0}, {0, 0}}};
    form_predictions(0, 16, MACROBLOCK_MOTION_FORWARD, MC_FRAME, PMV, mvfs, dmv, stw);
    for (int y = 16; y < 32; y++)
      for (int x = 0; x < 16; x++) {
        int weight = (y & 1) ? stw / 3 : stw % 3;
        int old = before[y * W + x], p = predict(rf, x, y, 2, 2);
        int want = weight == 2 ? old : weight == 1 ? (old + p + 1) >> 1 : p;
        ASSERT_EQ(sample(cur, 0, x, y), want) << "stw " << stw << " at " << x << "," << y;
      }
  }
}

// Bidirectional: the backward prediction is averaged with the forward one,
// rounding up.
TEST_F(Recon, BidirectionalAveraging) {
  d->picture_coding_type = B_TYPE;
  int PMV[2][2][2] = {{{1, 0}, {-2, 1}}, {{0, 0}, {0, 0}}};
  int mvfs[2][2] = {{0, 0}, {0, 0}}, dmv[2] = {0, 0};
  form_predictions(16, 16, MACROBLOCK_MOTION_FORWARD | MACROBLOCK_MOTION_BACKWARD, MC_FRAME, PMV,
                   mvfs, dmv, 0);
  View f = view(fwd, 0, -1), b = view(bwd, 0, -1);
  for (int y = 16; y < 32; y++)
    for (int x = 16; x < 32; x++)
      ASSERT_EQ(sample(cur, 0, x, y), (predict(f, x, y, 1, 0) + predict(b, x, y, -2, 1) + 1) >> 1);
}

// Second field of a P frame: the opposite-parity field is the first field
// of the same frame, in the backward reference buffer; the same-parity one
// comes from the forward reference.  16x8 prediction, bottom field.
TEST_F(Recon, SecondFieldReferences) {
  d->picture_structure = BOTTOM_FIELD;
  d->Second_Field = 1;
  for (int k = 0; k < 3; k++) d->current_frame[k] = cur.ptr[k] + (k ? cw : W);
  int PMV[2][2][2] = {{{1, 2}, {0, 0}}, {{-2, 1}, {0, 0}}};
  int mvfs[2][2] = {{0, 0}, {1, 0}}, dmv[2] = {0, 0};
  form_predictions(16, 0, MACROBLOCK_MOTION_FORWARD, MC_16X8, PMV, mvfs, dmv, 0);
  View first = view(bwd, 0, 0), same = view(fwd, 0, 1);
  for (int y = 0; y < 16; y++)
    for (int x = 16; x < 32; x++) {
      int want = y < 8 ? predict(first, x, y, 1, 2) : predict(same, x, y, -2, 1);
      ASSERT_EQ(sample(cur, 0, x, 2 * y + 1), want) << "at " << x << "," << y;
    }
}

// The direct copy of macroblocks inside the reference gives exactly what the
// per-component clamping path gives, for vectors that reach every edge and
// beyond by a few samples, in every picture structure and motion type, and
// for frame and field prediction in frame pictures in each direction of B
// and P pictures (a P macroblock without vectors included).
TEST_F(Recon, InsideShortcutMatchesClampedPath) {
  struct Kind {
    int picture, type;
  };
  const int both = MACROBLOCK_MOTION_FORWARD | MACROBLOCK_MOTION_BACKWARD;
  const Kind bidirectional[] = {{B_TYPE, both}};
  const Kind directions[] = {{B_TYPE, both},
                             {B_TYPE, MACROBLOCK_MOTION_FORWARD},
                             {B_TYPE, MACROBLOCK_MOTION_BACKWARD},
                             {P_TYPE, MACROBLOCK_MOTION_FORWARD},
                             {P_TYPE, 0}};
  // Motion type 2 is frame prediction in frame pictures, 16 x 8 in fields.
  for (int structure : {FRAME_PICTURE, TOP_FIELD, BOTTOM_FIELD})
    for (int mt : {MC_FIELD, MC_FRAME, MC_DMV}) {
      const bool frame = structure == FRAME_PICTURE && mt != MC_DMV;
      for (const Kind &kind :
           frame ? std::span<const Kind>(directions) : std::span<const Kind>(bidirectional))
        for (int vy = -13; vy <= 13; vy += 2)
          for (int vx = -13; vx <= 13; vx += 2) {
            std::vector<unsigned char> got[3];
            for (bool shortcut : {true, false}) {
              setup(CHROMA420);
              d->picture_structure = structure;
              d->picture_coding_type = kind.picture;
              if (structure == BOTTOM_FIELD)
                for (int k = 0; k < 3; k++) d->current_frame[k] = cur.ptr[k] + (k ? cw : W);
              dsp_kernels kernels = *d->dsp;
              kernels.prediction_shortcut = shortcut;
              const dsp_kernels *saved = d->dsp;
              d->dsp = &kernels;
              const int mbh = structure == FRAME_PICTURE ? H : H / 2;
              for (int by = 0; by < mbh; by += 16)
                for (int bx = 0; bx < W; bx += 16) {
                  int PMV[2][2][2] = {{{vx, vy}, {-vy, vx + 1}}, {{vy + 1, vx}, {vx, -vy}}};
                  int mvfs[2][2] = {{bx & 16 ? 1 : 0, 1}, {1, by & 16 ? 1 : 0}}, dmv[2] = {1, -1};
                  const int type = mt == MC_DMV ? MACROBLOCK_MOTION_FORWARD : kind.type;
                  form_predictions(bx, by, type, mt, PMV, mvfs, dmv, 0);
                }
              d->dsp = saved;
              if (shortcut) {
                for (int k = 0; k < 3; k++) got[k] = cur.p[k];
              } else {
                for (int k = 0; k < 3; k++)
                  ASSERT_EQ(got[k], cur.p[k])
                      << "structure " << structure << " motion " << mt << " picture "
                      << kind.picture << " type " << kind.type << " vector " << vx << "," << vy
                      << " plane " << k;
              }
            }
          }
    }
}

// A run of skipped macroblocks made as one strip equals the macroblocks
// predicted one by one, in P pictures and in B pictures of every direction;
// where the strip would leave the reference nothing is done and false is
// returned.
TEST_F(Recon, SkippedRunStripMatchesSingleMacroblocks) {
  const int types[] = {0, MACROBLOCK_MOTION_FORWARD, MACROBLOCK_MOTION_BACKWARD,
                       MACROBLOCK_MOTION_FORWARD | MACROBLOCK_MOTION_BACKWARD};
  int accepted = 0, refused = 0;
  for (int pt : {P_TYPE, B_TYPE})
    for (int type : types) {
      if ((pt == P_TYPE) != (type == 0)) continue;
      for (int by = 0; by < H; by += 16)
        for (int n = 2; n <= 3; n++)
          for (int bx = 0; bx + 16 * n <= W; bx += 16)
            for (int v = -5; v <= 5; v += 2) {
              int PMV[2][2][2] = {{{v, -v}, {v + 1, v}}, {{0, 0}, {0, 0}}};
              if (pt == P_TYPE) PMV[0][0][0] = PMV[0][0][1] = 0;
              setup(CHROMA420);
              d->picture_coding_type = pt;
              const bool done = skipped_run_prediction(bx, by, n, type, PMV);
              std::vector<unsigned char> strip[3] = {cur.p[0], cur.p[1], cur.p[2]};
              setup(CHROMA420);
              d->picture_coding_type = pt;
              if (done) {
                int mvfs[2][2] = {{0, 0}, {0, 0}}, dmv[2] = {0, 0};
                for (int k = 0; k < n; k++)
                  form_predictions(bx + 16 * k, by, type, MC_FRAME, PMV, mvfs, dmv, 0);
              }
              for (int c = 0; c < 3; c++)
                ASSERT_EQ(strip[c], cur.p[c]) << "type " << pt << "/" << type << " at " << bx
                                              << "," << by << " n " << n << " v " << v;
              (done ? accepted : refused)++;
            }
    }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

// Vectors far outside the picture read from the nearest block position
// inside the reference (AddressSanitizer guards the reads); half-sample
// flags are kept where they fit.
TEST_F(Recon, OutOfPictureVectorsAreClamped) {
  const int big[][2] = {{999, 999}, {-999, -999}, {1000, -1001}, {-1001, 1000}};
  for (int structure : {FRAME_PICTURE, TOP_FIELD, BOTTOM_FIELD})
    for (int mt : {MC_FIELD, MC_FRAME, MC_DMV})
      for (auto &v : big) {
        setup(CHROMA420);
        d->picture_structure = structure;
        if (structure == BOTTOM_FIELD)
          for (int k = 0; k < 3; k++) d->current_frame[k] = cur.ptr[k] + (k ? cw : W);
        int mbh = structure == FRAME_PICTURE ? H : H / 2;
        for (int by = 0; by < mbh; by += 16)
          for (int bx = 0; bx < W; bx += 16) {
            int PMV[2][2][2] = {{{v[0], v[1]}, {v[0], v[1]}}, {{v[1], v[0]}, {v[1], v[0]}}};
            int mvfs[2][2] = {{0, 1}, {1, 0}}, dmv[2] = {1, -1};
            form_predictions(bx, by, MACROBLOCK_MOTION_FORWARD | MACROBLOCK_MOTION_BACKWARD, mt,
                             PMV, mvfs, dmv, 0);
          }
      }

  // Exact position: frame prediction at (16, 16) with (+999, -999) reads the
  // block at x = 48 - 16 - 1 (room for the half sample), y = 0 with the
  // vertical half sample.
  setup(CHROMA420);
  int PMV[2][2][2] = {{{999, -999}, {0, 0}}, {{0, 0}, {0, 0}}};
  int mvfs[2][2] = {{0, 0}, {0, 0}}, dmv[2] = {0, 0};
  form_predictions(16, 16, MACROBLOCK_MOTION_FORWARD, MC_FRAME, PMV, mvfs, dmv, 0);
  View rf = view(fwd, 0, -1);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      ASSERT_EQ(sample(cur, 0, 16 + x, 16 + y), predict(rf, 31 + x, y, 1, 1));
}

}  // namespace
