// MPEG arithmetic shared by both programs: the macroblock grid, block
// placement in frame and field pictures, the clip table and dual prime.
#include <gtest/gtest.h>

#include "common/mpeg.h"

namespace {

TEST(Geometry, GridRoundsUpToMacroblocksAndFieldPairs) {
  qv::FrameGeometry g = qv::frame_geometry(350, 238, qv::CHROMA420, false);
  EXPECT_EQ(g.mb_width, 22);
  EXPECT_EQ(g.mb_height, 15);
  EXPECT_EQ(g.width, 352);
  EXPECT_EQ(g.chroma_width, 176);
  EXPECT_EQ(g.chroma_height, 120);
  EXPECT_EQ(g.block_count, 6);
  g = qv::frame_geometry(720, 500, qv::CHROMA422, true);  // 500 lines: 16 field-pair rows
  EXPECT_EQ(g.mb_height, 32);
  EXPECT_EQ(g.chroma_width, 360);
  EXPECT_EQ(g.chroma_height, 512);
  EXPECT_EQ(g.block_count, 8);
  g = qv::frame_geometry(16, 16, qv::CHROMA444, false);
  EXPECT_EQ(g.chroma_width, 16);
  EXPECT_EQ(g.block_count, 12);
}

TEST(Geometry, BlockPlaces) {
  // Luminance 64 wide, chrominance 32 (4:2:0, 4:2:2) or 64 (4:4:4); the
  // macroblock at (16, 32).
  struct Case {
    int comp, chroma;
    bool field_dct, frame;
    int plane;
    long offset;
    int stride;
  } cases[] = {
      {0, 1, false, true, 0, 64 * 32 + 16, 64},            // frame lines
      {3, 1, false, true, 0, 64 * 40 + 24, 64},            // lower right
      {2, 1, true, true, 0, 64 * 33 + 16, 128},            // field DCT: bottom field
      {1, 1, true, true, 0, 64 * 32 + 24, 128},            // field DCT: top field
      {2, 1, false, false, 0, 128 * 40 + 16, 128},         // field picture
      {4, 1, true, true, 1, 32 * 16 + 8, 32},              // 4:2:0 chroma: frame lines
      {5, 1, false, false, 2, 64 * 16 + 8, 64},            // 4:2:0 chroma, field picture
      {6, 2, true, true, 1, 32 * 33 + 8, 64},              // 4:2:2 lower Cb, field DCT
      {7, 2, false, true, 2, 32 * 40 + 8, 32},             // 4:2:2 lower Cr
      {9, 3, false, true, 2, 64 * 32 + 24, 64},            // 4:4:4 upper right Cr
      {11, 3, true, true, 2, 64 * 33 + 24, 128},           // 4:4:4 lower right Cr, field DCT
  };
  for (const Case &c : cases) {
    int cw = c.chroma == 3 ? 64 : 32;
    qv::BlockPlace p = qv::block_place(c.comp, 16, 32, c.field_dct, c.frame, c.chroma, 64, cw);
    EXPECT_EQ(p.plane, c.plane) << c.comp;
    EXPECT_EQ(p.offset, c.offset) << c.comp;
    EXPECT_EQ(p.stride, c.stride) << c.comp;
  }
}

TEST(Clip, TableClampsItsWholeRange) {
  EXPECT_EQ(qv::clip[-384], 0);
  EXPECT_EQ(qv::clip[-1], 0);
  EXPECT_EQ(qv::clip[0], 0);
  EXPECT_EQ(qv::clip[200], 200);
  EXPECT_EQ(qv::clip[255], 255);
  EXPECT_EQ(qv::clip[639], 255);
}

TEST(DualPrime, HalvesRoundAwayFromZero) {
  struct Case {
    int v, half, three_halves;
  } cases[] = {{0, 0, 0}, {1, 1, 2}, {-1, -1, -2}, {3, 2, 5}, {-3, -2, -5}, {4, 2, 6}, {-4, -2, -6}};
  for (const Case &c : cases) {
    EXPECT_EQ(qv::dual_prime_half(c.v), c.half) << c.v;
    EXPECT_EQ(qv::dual_prime_three_halves(c.v), c.three_halves) << c.v;
  }
  int DMV[2][2];
  const int dm[2] = {1, -1};
  qv::dual_prime_vectors(DMV, dm, 5, -3, qv::FRAME_PICTURE, 1);
  EXPECT_EQ(DMV[0][0], 4);   // 3 + 1
  EXPECT_EQ(DMV[0][1], -4);  // -2 - 1 - 1
  EXPECT_EQ(DMV[1][0], 9);   // 8 + 1
  EXPECT_EQ(DMV[1][1], -5);  // -5 - 1 + 1
  qv::dual_prime_vectors(DMV, dm, 5, -3, qv::FRAME_PICTURE, 0);
  EXPECT_EQ(DMV[0][0], 9);
  EXPECT_EQ(DMV[0][1], -7);
  EXPECT_EQ(DMV[1][0], 4);
  EXPECT_EQ(DMV[1][1], -2);
  qv::dual_prime_vectors(DMV, dm, 5, -3, qv::TOP_FIELD, 0);
  EXPECT_EQ(DMV[0][1], -4);
  qv::dual_prime_vectors(DMV, dm, 5, -3, qv::BOTTOM_FIELD, 0);
  EXPECT_EQ(DMV[0][1], -2);
}

}  // namespace
