/*
 * Writes the sequence, GOP and picture headers field by field through putbits, taking the values
 * from the encoder's members. Every header starts with alignbits, since a start code has to begin
 * on a byte boundary. Values too wide for the sequence header are split: putseqhdr sends the low
 * bits and putseqext the high ones, so both must run with the same settings. In the same way
 * putpicthdr leaves the real vector ranges of an MPEG-2 picture to putpictcodext, which has to
 * follow it.
 */
#include "encoder/puthdr.h"

#include <cmath>

#include "common/tables.h"
#include "encoder/encoder.h"
#include "encoder/putbits.h"
#include "encoder/ratectl.h"

namespace enc {

namespace {

constexpr int SEQ_START_CODE = 0x1B3;
constexpr int USER_START_CODE = 0x1B2;
constexpr int EXT_START_CODE = 0x1B5;
constexpr int GOP_START_CODE = 0x1B8;
constexpr int PICTURE_START_CODE = 0x100;
constexpr int SEQ_END_CODE = 0x1B7;

constexpr int SEQ_ID = 1;
constexpr int DISP_ID = 2;
constexpr int CODING_ID = 8;

// bit_rate in units of 400 bit/s, rounded up
int bit_rate_units(double bit_rate) { return (int)std::ceil(bit_rate / 400.0); }

}  // namespace

void Encoder::putseqhdr() {
  alignbits();
  putbits(SEQ_START_CODE, 32);
  // putbits drops the bits above the field: a width of 4100 sends 4 here and 1 in putseqext.
  putbits(horizontal_size, 12);
  putbits(vertical_size, 12);
  putbits(aspectratio, 4);
  putbits(frame_rate_code, 4);
  putbits(bit_rate_units(bit_rate), 18);
  putbits(1, 1);  // marker_bit
  putbits(vbv_buffer_size, 10);
  putbits(constrparms, 1);

  putbits(load_iquant, 1);
  // The matrices go out in zig-zag order even when altscan is set.
  if (load_iquant)
    for (int i = 0; i < 64; i++) putbits(intra_q[zig_zag_scan[i]], 8);

  putbits(load_niquant, 1);
  if (load_niquant)
    for (int i = 0; i < 64; i++) putbits(inter_q[zig_zag_scan[i]], 8);
}

void Encoder::putseqext() {
  alignbits();
  putbits(EXT_START_CODE, 32);
  putbits(SEQ_ID, 4);
  putbits((profile << 4) | level, 8);
  putbits(prog_seq, 1);
  putbits(chroma_format, 2);
  putbits(horizontal_size >> 12, 2);
  putbits(vertical_size >> 12, 2);
  // The upper part of the rate: 120 Mbit/s is 300000 units, sent as 37856 in the 18-bit field and
  // 1 here.
  putbits(bit_rate_units(bit_rate) >> 18, 12);
  putbits(1, 1);  // marker_bit
  putbits(vbv_buffer_size >> 10, 8);
  putbits(0, 1);  // low_delay
  putbits(0, 2);  // frame_rate_extension_n
  putbits(0, 5);  // frame_rate_extension_d
}

void Encoder::putseqdispext() {
  alignbits();
  putbits(EXT_START_CODE, 32);
  putbits(DISP_ID, 4);
  putbits(video_format, 3);
  putbits(1, 1);  // colour_description
  putbits(color_primaries, 8);
  putbits(transfer_characteristics, 8);
  putbits(matrix_coefficients, 8);
  putbits(display_horizontal_size, 14);
  putbits(1, 1);  // marker_bit
  putbits(display_vertical_size, 14);
}

void Encoder::putuserdata(const char *userdata) {
  alignbits();
  putbits(USER_START_CODE, 32);
  while (*userdata) putbits((unsigned char)*userdata++, 8);
}

void Encoder::putgophdr(int frame, int closed_gop) {
  alignbits();
  putbits(GOP_START_CODE, 32);
  putbits(frametotc(tc0 + frame), 25);
  putbits(closed_gop, 1);
  putbits(0, 1);  // broken_link
}

// Packs hours, minutes, a marker bit, seconds and pictures into 25 bits, with the drop-frame flag
// on top left 0. The rate is rounded, so 29.97 counts as 30, and hours wrap after 23. At 25 frames
// per second, frame 3730 becomes 0:02:29, picture 5.
int Encoder::frametotc(int frame) {
  int fps = (int)(frame_rate + 0.5);
  int pict = frame % fps;
  frame = (frame - pict) / fps;
  int sec = frame % 60;
  frame = (frame - sec) / 60;
  int mn = frame % 60;
  frame = (frame - mn) / 60;
  int hour = frame % 24;
  return (hour << 19) | (mn << 13) | (1 << 12) | (sec << 6) | pict;
}

void Encoder::putpicthdr() {
  alignbits();
  putbits(PICTURE_START_CODE, 32);
  // Has to run before the vbv_delay field is sent a few lines below.
  calc_vbv_delay();
  putbits(temp_ref, 10);
  putbits(pict_type, 3);
  putbits(vbv_delay, 16);

  if (pict_type == P_TYPE || pict_type == B_TYPE) {
    putbits(0, 1);  // full_pel_forward_vector
    // 7 is the fixed MPEG-2 filler.
    putbits(mpeg1 ? forw_hor_f_code : 7, 3);
  }
  if (pict_type == B_TYPE) {
    putbits(0, 1);  // full_pel_backward_vector
    putbits(mpeg1 ? back_hor_f_code : 7, 3);
  }
  putbits(0, 1);  // extra_bit_picture
}

void Encoder::putpictcodext() {
  alignbits();
  putbits(EXT_START_CODE, 32);
  putbits(CODING_ID, 4);
  putbits(forw_hor_f_code, 4);
  putbits(forw_vert_f_code, 4);
  putbits(back_hor_f_code, 4);
  putbits(back_vert_f_code, 4);
  putbits(dc_prec, 2);
  putbits(pict_struct, 2);
  putbits(pict_struct == FRAME_PICTURE ? topfirst : 0, 1);
  putbits(frame_pred_dct, 1);
  putbits(0, 1);  // concealment_motion_vectors
  putbits(q_scale_type, 1);
  putbits(intravlc, 1);
  putbits(altscan, 1);
  putbits(repeatfirst, 1);
  // chroma_420_type: progressive_frame in 4:2:0, else 0
  putbits(chroma_format == CHROMA420 ? prog_frame : 0, 1);
  putbits(prog_frame, 1);  // progressive_frame
  putbits(0, 1);           // composite_display_flag
}

void Encoder::putseqend() {
  alignbits();
  putbits(SEQ_END_CODE, 32);
}

}  // namespace enc
