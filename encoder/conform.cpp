// Conformance checks of the parameter set.  The first violation ends the
// run with its message; the order of the tests is part of the behaviour
// (a file with several faults always reports the same one).
#include "encoder/conform.h"

#include <cstdio>

#include "encoder/encoder.h"

namespace enc {

namespace {

// Defined profile@level combinations: rows profile 1..5 (High, Spatially
// Scalable, SNR Scalable, Main, Simple), columns level index 0..3 (High,
// High 1440, Main, Low).
const char profile_level_defined[5][4] = {
    {1, 1, 1, 0},  // High
    {0, 1, 0, 0},  // Spatially Scalable
    {0, 0, 1, 1},  // SNR Scalable
    {1, 1, 1, 1},  // Main
    {0, 0, 1, 0},  // Simple
};

// Level limits by level index: horizontal f_code, vertical f_code,
// horizontal size, vertical size, luma sample rate (samples/s), bit rate
// (Mbit/s), vbv_buffer_size.
const int maxval_tab[4][7] = {
    {9, 5, 1920, 1152, 62668800, 80, 597},  // High
    {9, 5, 1440, 1152, 47001600, 60, 448},  // High 1440
    {8, 5, 720, 576, 10368000, 15, 112},    // Main
    {7, 4, 352, 288, 3041280, 4, 29},       // Low
};

}  // namespace

void Encoder::check_f_code(int f_code) {
  if (f_code < 1 || f_code > 9) error("f_code must be between 1 and 9");
}

void Encoder::check_mpeg1_f_code(int f_code) {
  if (mpeg1 && f_code > 7) error("f_code must be le less than 8");
}

void Encoder::check_window(int w) {
  if (w <= 0) error("search window must be positive");
}

// Colour description values 1, 2 and 4..7 (3 is reserved).
bool colour_code_ok(int v) { return v >= 1 && v <= 7 && v != 3; }


void Encoder::range_checks() {
  if (horizontal_size < 1 || horizontal_size > 16383)
    error("horizontal_size must be between 1 and 16383");
  if (mpeg1 && horizontal_size > 4095) error("horizontal_size must be less than 4096 (MPEG-1)");
  if ((horizontal_size & 4095) == 0) error("horizontal_size must not be a multiple of 4096");
  if (chroma_format != CHROMA444 && horizontal_size % 2 != 0)
    error("horizontal_size must be a even (4:2:0 / 4:2:2)");

  if (vertical_size < 1 || vertical_size > 16383)
    error("vertical_size must be between 1 and 16383");
  if (mpeg1 && vertical_size > 4095) error("vertical size must be less than 4096 (MPEG-1)");
  // MPEG-1 slice start codes carry the macroblock row directly: rows past
  // 175 would be written as system start codes.
  if (mpeg1 && vertical_size > 2800)
    error("vertical size must not exceed 2800 lines (MPEG-1 slice start codes)");
  if ((vertical_size & 4095) == 0) error("vertical_size must not be a multiple of 4096");
  if (chroma_format == CHROMA420 && vertical_size % 2 != 0)
    error("vertical_size must be a even (4:2:0)");
  if (fieldpic) {
    if (vertical_size % 2 != 0) error("vertical_size must be a even (field pictures)");
    if (chroma_format == CHROMA420 && vertical_size % 4 != 0)
      error("vertical_size must be a multiple of 4 (4:2:0 field pictures)");
  }

  if (mpeg1) {
    if (aspectratio < 1 || aspectratio > 14)
      error("pel_aspect_ratio must be between 1 and 14 (MPEG-1)");
  } else {
    if (aspectratio < 1 || aspectratio > 4) error("aspect_ratio_information must be 1, 2, 3 or 4");
  }

  if (frame_rate_code < 1 || frame_rate_code > 8) error("frame_rate code must be between 1 and 8");

  // The bit_rate field counts units of 400 bit/s: 30 bits in MPEG-2
  // (18 + 12 in the extension), 18 bits in MPEG-1.
  // Written so that a value that is no number (nan) fails as well.
  if (!(bit_rate > 0.0)) error("bit_rate must be positive");
  if (bit_rate > ((1 << 30) - 1) * 400.0) error("bit_rate must be less than 429 Gbit/s");
  if (mpeg1 && bit_rate > ((1 << 18) - 1) * 400.0)
    error("bit_rate must be less than 104 Mbit/s (MPEG-1)");

  if (vbv_buffer_size < 1 || vbv_buffer_size > 0x3ffff)
    error("vbv_buffer_size must be in range 1..(2^18-1)");
  if (mpeg1 && vbv_buffer_size >= 1024) error("vbv_buffer_size must be less than 1024 (MPEG-1)");

  if (chroma_format < CHROMA420 || chroma_format > CHROMA444)
    error("chroma_format must be in range 1...3");
  if (video_format < 0 || video_format > 4) error("video_format must be in range 0...4");

  if (!colour_code_ok(color_primaries)) error("color_primaries must be in range 1...2 or 4...7");
  if (!colour_code_ok(transfer_characteristics))
    error("transfer_characteristics must be in range 1...2 or 4...7");
  if (!colour_code_ok(matrix_coefficients))
    error("matrix_coefficients must be in range 1...2 or 4...7");

  if (display_horizontal_size < 0 || display_horizontal_size > 16383)
    error("display_horizontal_size must be in range 0...16383");
  if (display_vertical_size < 0 || display_vertical_size > 16383)
    error("display_vertical_size must be in range 0...16383");

  if (dc_prec < 0 || dc_prec > 3) error("intra_dc_precision must be in range 0...3");

  for (int i = 0; i < M; i++) {
    const struct motion_data &m = motion_data[i];
    check_f_code(m.forw_hor_f_code);
    check_f_code(m.forw_vert_f_code);
    check_mpeg1_f_code(m.forw_hor_f_code);
    check_mpeg1_f_code(m.forw_vert_f_code);
    check_window(m.sxf);
    check_window(m.syf);
    if (i != 0) {
      check_f_code(m.back_hor_f_code);
      check_f_code(m.back_vert_f_code);
      check_mpeg1_f_code(m.back_hor_f_code);
      check_mpeg1_f_code(m.back_vert_f_code);
      check_window(m.sxb);
      check_window(m.syb);
    }
  }
}

void Encoder::profile_and_level_checks() {
  if (profile < 0 || profile > 15) error("profile must be between 0 and 15");
  if (level < 0 || level > 15) error("level must be between 0 and 15");

  if (profile >= 8) {
    if (!quiet)
      log_printf("Warning: profile uses a reserved value, conformance checks skipped\n");
    return;
  }

  if (profile < 1 || profile > 5) error("undefined Profile");
  if (profile == 2 || profile == 3) error("This encoder currently generates no scalable bitstreams");

  if (level < 4 || level > 10 || (level & 1)) error("undefined Level");
  const int li = (level - 4) >> 1;
  if (!profile_level_defined[profile - 1][li]) error("undefined profile@level combination");

  const bool simple = profile == 5, main_prof = profile == 4, high = profile == 1;

  if (simple && M != 1) error("Simple Profile does not allow B pictures");

  if (!high && chroma_format != CHROMA420)
    error("chroma format must be 4:2:0 in specified Profile");
  if (high && chroma_format == CHROMA444)
    error("chroma format must be 4:2:0 or 4:2:2 in High Profile");

  if (main_prof || simple) {
    if (repeatfirst && (frame_rate_code <= 2 || (prog_seq && frame_rate_code <= 6)))
      error("repeat_first_first must be zero");
  }

  if (!high && dc_prec == 3) error("11 bit DC precision only allowed in High Profile");

  // Main (8) and Low (10) level allow at most 30 frames/s.
  if (frame_rate_code > 5 && level >= 8)
    error("Picture rate greater than permitted in specified Level");

  const int *maxval = maxval_tab[li];
  for (int i = 0; i < M; i++) {
    const struct motion_data &m = motion_data[i];
    if (m.forw_hor_f_code > maxval[0])
      error("forward horizontal f_code greater than permitted in specified Level");
    if (m.forw_vert_f_code > maxval[1])
      error("forward vertical f_code greater than permitted in specified Level");
    if (i != 0) {
      if (m.back_hor_f_code > maxval[0])
        error("backward horizontal f_code greater than permitted in specified Level");
      if (m.back_vert_f_code > maxval[1])
        error("backward vertical f_code greater than permitted in specified Level");
    }
  }

  if (horizontal_size > maxval[2])
    error("Horizontal size is greater than permitted in specified Level");
  if (vertical_size > maxval[3]) error("Vertical size is greater than permitted in specified Level");

  if ((double)horizontal_size * (double)vertical_size * frame_rate > maxval[4])
    error("Sample rate is greater than permitted in specified Level");

  if (bit_rate > maxval[5] * 1000000.0)
    error("Bit rate is greater than permitted in specified Level");

  if (vbv_buffer_size > maxval[6]) error("vbv_buffer_size exceeds High Level limit");
}

}  // namespace enc
