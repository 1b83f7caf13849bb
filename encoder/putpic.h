// Picture and macroblock layer of the encoder.
//
// putpict codes one picture (a frame, or one field of a field-coded frame)
// after motion estimation has filled mbinfo and the transform has filled
// blocks: picture header (and coding extension), one slice per macroblock
// row, and for every macroblock the quantiser from rate control, the
// quantised blocks (in place), the skip decision, type, vectors, coded block
// pattern and coefficients.  mbinfo[k].mb_type, .mquant, .cbp and .skipped
// are left as coded, for the reconstruction and the statistics.
#pragma once

namespace enc {

// Codes the current picture; frame is the luma plane of the source frame
// (handed to rate control for the activity measure).
void putpict(unsigned char *frame);

// Writes the vectors of direction s (0 forward, 1 backward) of one
// macroblock and updates the predictors PMV.
void putmvs(int MV[2][2][2], int PMV[2][2][2], int mv_field_sel[2][2],
            int dmvector[2], int s, int motion_type, int hor_f_code,
            int vert_f_code);

// Writes one motion vector component difference with its f_code (one wrap
// into the legal range; "invalid motion vector" unless quiet when it stays
// outside).
void putmv(int dmv, int f_code);

}  // namespace enc
