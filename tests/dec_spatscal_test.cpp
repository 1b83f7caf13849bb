// Spatial scalability: resampling and placement of the lower layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "tests/decbits.h"
#include "decoder/spatscal.h"
#include "tests/testutil.h"

namespace {

using namespace dec;

// Small synthetic planes go through the decoder's spatial prediction, and the results are compared
// with values worked out in the tests. The first tests enlarge a gradient by two and check
// interpolation, shifting and cropping. The next ones check that interlaced fields stay apart and
// how missing lines are filled in. The last ones expect the run to end with a message when the
// lower layer cannot be used.
struct Spatial : dectest::DecoderTest {
  void SetUp() override {
    d->lower_layer_deinterlaced_field_select = 0;
  }
};

// Columns add at most 9 and each row adds 10, so all samples of a 4 by 4 plane differ (20 to 59)
// and one taken from the wrong place shows up.
std::vector<unsigned char> ramp(int w, int h) {
  std::vector<unsigned char> p((size_t)w * h);
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) p[(size_t)j * w + i] = (unsigned char)(10 * j + 3 * i + 20);
  return p;
}

TEST_F(Spatial, RatioOneHalfRepeatsAndAverages) {
  auto ll = ramp(4, 4), other = ramp(4, 4);
  std::vector<short> tmp(4 * 8);
  std::vector<unsigned char> dst(8 * 8, 0);
  d->Make_Spatial_Prediction_Frame(1, 1, ll.data(), other.data(), tmp.data(), dst.data(), 0, 0, 4, 4,
                                8, 8, 1, 2, 1, 2, 0, 8);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      auto s = [&](int j, int i) { return (int)ll[std::min(j, 3) * 4 + std::min(i, 3)]; };
      int j = y / 2, i = x / 2;
      int v = (y & 1) ? (s(j, i) + s(j + 1, i) + 1) / 2 : s(j, i);
      if (x & 1) {
        int a = (y & 1) ? 8 * s(j, i) + 8 * s(j + 1, i) : 16 * s(j, i);
        int b = (y & 1) ? 8 * s(j, i + 1) + 8 * s(j + 1, i + 1) : 16 * s(j, i + 1);
        // a and b hold 16 times the sample value, so the weights 8 and 8 raise the scale to 256
        // and 128 rounds to nearest. At y = 1, x = 1: a = 400, b = 448, and 6912 >> 8 = 27.
        v = (8 * a + 8 * b + 128) >> 8;
      }
      ASSERT_EQ(dst[y * 8 + x], v) << y << "," << x;
    }
}

TEST_F(Spatial, OffsetsShiftAndCrop) {
  auto ll = ramp(4, 4), other = ramp(4, 4);
  std::vector<short> tmp(4 * 8);
  std::vector<unsigned char> neg(8 * 8, 0), pos(8 * 8, 7);
  d->Make_Spatial_Prediction_Frame(1, 1, ll.data(), other.data(), tmp.data(), neg.data(), -2, -2, 4,
                                4, 8, 8, 1, 2, 1, 2, 0, 8);
  // An offset of -2 drops two enlarged rows and columns, so enlarged sample (2, 2), which is
  // lower-layer sample (1, 1), lands at the origin.
  EXPECT_EQ(neg[0], ll[1 * 4 + 1]);
  EXPECT_EQ(neg[5 * 8 + 5], ll[3 * 4 + 3]);  // last covered sample
  EXPECT_EQ(neg[6 * 8 + 0], 0);              // cropped: nothing written below
  d->Make_Spatial_Prediction_Frame(1, 1, ll.data(), other.data(), tmp.data(), pos.data(), 2, 2, 4, 4,
                                8, 8, 1, 2, 1, 2, 0, 8);
  // With +2 the first two rows and columns keep their fill of 7.
  EXPECT_EQ(pos[0], 7);
  EXPECT_EQ(pos[1 * 8 + 7], 7);
  EXPECT_EQ(pos[2 * 8 + 2], ll[0]);
  // Offsets beyond the picture write nothing and never leave the buffer.
  std::vector<unsigned char> far(8 * 8, 9);
  d->Make_Spatial_Prediction_Frame(1, 1, ll.data(), other.data(), tmp.data(), far.data(), 100, -100,
                                4, 4, 8, 8, 1, 2, 1, 2, 0, 8);
  EXPECT_EQ(far, std::vector<unsigned char>(64, 9));
}

TEST_F(Spatial, InterlacedLayersKeepTheirFieldsApart) {
  // Top field lines live on the even lines of fld0, bottom ones on the odd
  // lines of fld1; with field apertures each output field uses only its own.
  auto run = [&](unsigned char bottom_value) {
    std::vector<unsigned char> f0(8 * 8, 50), f1(8 * 8, bottom_value);
    std::vector<short> tmp(8 * 16);
    std::vector<unsigned char> dst(16 * 16, 0);
    d->Make_Spatial_Prediction_Frame(0, 0, f0.data(), f1.data(), tmp.data(), dst.data(), 0, 0, 8, 8,
                                  16, 16, 1, 2, 1, 2, 1, 16);
    return dst;
  };
  auto a = run(100), b = run(200);
  // Only bottom_value differs between the runs, so a bottom sample leaking into an even line would
  // break this equality.
  for (int y = 0; y < 16; y += 2)
    for (int x = 0; x < 16; x++) { ASSERT_EQ(a[y * 16 + x], b[y * 16 + x]); }
  // The exact values also rule out any share of the top field's 50.
  EXPECT_EQ(a[1 * 16], 100);
  EXPECT_EQ(b[1 * 16], 200);
}

TEST_F(Spatial, DeinterlaceUsesTheOneNeighbourAtEdges) {
  std::vector<unsigned char> x = {10, 0, 30, 0}, y(4, 0);
  Deinterlace(x.data(), y.data(), 1, 1, 4, 1);
  EXPECT_EQ(x[1], 20);
  EXPECT_EQ(x[3], 30);  // bottom edge: line 2 twice
}

TEST_F(Spatial, MissingLowerLayerFileNamesTheFile) {
  qvtest::TempDir dir;
  // Passing the path through "%s" keeps its %d intact, so that the decoder can fill in frame
  // number 4.
  std::snprintf(d->Lower_Layer_Picture_Filename, sizeof d->Lower_Layer_Picture_Filename, "%s",
                dir.file("low%d").c_str());
  d->lower_layer_progressive_frame = 1;
  std::vector<unsigned char> plane(16 * 16);
  d->llframe0[0] = plane.data();
  d->True_Framenum = 4;
  EXPECT_CORE_EXIT(d->Read_Lower_Layer_Component_Framewise(0, 16, 16), 255,
              "low4\\.Y");
}

TEST_F(Spatial, AbsurdGeometryIsRefused) {
  d->lower_layer_prediction_horizontal_size = 16;
  d->lower_layer_prediction_vertical_size = 16;
  // This zero is the one unusable value; the other factors are those of the ordinary one-half
  // ratio.
  d->horizontal_subsampling_factor_m = 0;
  d->horizontal_subsampling_factor_n = 2;
  d->vertical_subsampling_factor_m = 1;
  d->vertical_subsampling_factor_n = 2;
  EXPECT_CORE_EXIT(d->Spatial_Prediction(), 1, "lower layer geometry");
}

}  // namespace
