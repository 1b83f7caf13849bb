// The macroblock layer up to the blocks: macroblock modes, quantiser,
// motion vectors and coded block pattern, as templates over the bit source
// R of getvlc.h, so that the layer's reader (LayerBits) and the slice's
// local bit cache (getslice_fast.cpp) parse with the same code.
//
// R::cached is false for LayerBits: the data partitioning switches between
// the layers and D pictures are handled.  A cached source (one layer, no D
// pictures) decodes the blocks itself through r.block(comp, intra, sl).
#pragma once

#include <algorithm>
#include <cstring>

#include "common/tables.h"
#include "decoder/decoder.h"
#include "decoder/getbits.h"
#include "decoder/getvlc.h"
#include "decoder/motion.h"

namespace dec {

// weight_pair by spatial_temporal_weight_code_table_index - 1 and the 2-bit
// spatial_temporal_weight_code; weight class by weight_pair.
inline constexpr unsigned char stwc_table[3][4] = {{6, 3, 7, 4}, {2, 1, 5, 4}, {2, 5, 7, 4}};
inline constexpr unsigned char stwclass_table[9] = {0, 1, 2, 1, 1, 2, 3, 3, 4};

// Range size f_code - 1 of a motion vector; a forbidden f_code of 0 reads
// as 1 so that the vector decoder never shifts by a negative amount.
inline int r_size(int fcode) { return fcode > 0 ? fcode - 1 : 0; }

// The quantiser scale for a 5-bit quantiser_scale_code in layer l.
inline int quantizer_scale_of(const layer_state *l, int code) {
  if (!l->is_mpeg2) return code;
  return l->q_scale_type ? non_linear_mquant_table[code] : code << 1;
}

template <class R>
QV_INLINE void Decoder::macroblock_modes_from(R &r, int *pmacroblock_type, int *pstwtype, int *pstwclass,
                                    int *pmotion_type, int *pmotion_vector_count,
                                    int *pmv_format, int *pdmv, int *pmvscale, int *pdct_type) {
  int macroblock_type = vlc_macroblock_type(r);
  if (Fault_Flag) return;

  int stwtype;
  if (macroblock_type & SPATIAL_TEMPORAL_WEIGHT_CODE_FLAG) {
    if (spatial_temporal_weight_code_table_index == 0) {
      stwtype = 4;
    } else {
      int code = static_cast<int>(r.get(2));
      stwtype = stwc_table[std::min(spatial_temporal_weight_code_table_index, 3) - 1][code];
    }
  } else {
    stwtype = (macroblock_type & PERMITTED_SPATIAL_TEMPORAL_WEIGHT_CLASS) ? 8 : 0;
  }
  int stwclass = stwclass_table[stwtype];

  int motion_type;
  if (macroblock_type & (MACROBLOCK_MOTION_FORWARD | MACROBLOCK_MOTION_BACKWARD)) {
    if (picture_structure == FRAME_PICTURE && frame_pred_frame_dct)
      motion_type = MC_FRAME;
    else
      motion_type = static_cast<int>(r.get(2));
  } else if ((macroblock_type & MACROBLOCK_INTRA) && concealment_motion_vectors) {
    motion_type = picture_structure == FRAME_PICTURE ? MC_FRAME : MC_FIELD;
  } else {
    motion_type = 0;
  }

  int motion_vector_count, mv_format;
  if (picture_structure == FRAME_PICTURE) {
    mv_format = motion_type == MC_FRAME ? 1 : 0;
    motion_vector_count = (motion_type == MC_FIELD && stwclass < 2) ? 2 : 1;
  } else {
    mv_format = 0;
    motion_vector_count = motion_type == MC_16X8 ? 2 : 1;
  }

  int dmv = motion_type == MC_DMV;
  int mvscale = mv_format == 0 && picture_structure == FRAME_PICTURE;

  int dct_type = 0;
  if (picture_structure == FRAME_PICTURE && !frame_pred_frame_dct &&
      (macroblock_type & (MACROBLOCK_PATTERN | MACROBLOCK_INTRA)))
    dct_type = static_cast<int>(r.get(1));

  *pmacroblock_type = macroblock_type;
  *pstwtype = stwtype;
  *pstwclass = stwclass;
  *pmotion_type = motion_type;
  *pmotion_vector_count = motion_vector_count;
  *pmv_format = mv_format;
  *pdmv = dmv;
  *pmvscale = mvscale;
  *pdct_type = dct_type;
}

// The coded block pattern with the 4:2:2 / 4:4:4 extension bits.
template <class R>
QV_INLINE int Decoder::coded_block_pattern_from(R &r) {
  int cbp = vlc_coded_block_pattern(r);
  if (chroma_format == CHROMA422)
    cbp = (cbp << 2) | static_cast<int>(r.get(2));
  else if (chroma_format == CHROMA444)
    cbp = (cbp << 6) | static_cast<int>(r.get(6));
  return cbp;
}

template <class R>
QV_INLINE int Decoder::decode_macroblock_from(R &r, Slice &sl) {
  const bool dp = !R::cached && data_partitioning();
  if (dp) ld = base.priority_breakpoint <= 2 ? &enhan : &base;

  int motion_vector_count = 1, mv_format = 0, dmv = 0, mvscale = 0;
  macroblock_modes_from(r, &sl.macroblock_type, &sl.stwtype, &sl.stwclass, &sl.motion_type,
                        &motion_vector_count, &mv_format, &dmv, &mvscale, &sl.dct_type);
  if (Fault_Flag) return 0;

  const int type = sl.macroblock_type;
  const bool intra = type & MACROBLOCK_INTRA;

  if (type & MACROBLOCK_QUANT) {
    int code = static_cast<int>(r.get(5));
    ld->quantizer_scale = quantizer_scale_of(ld, code);
    if (dp) base.quantizer_scale = ld->quantizer_scale;
  }

  // Forward vectors; an intra macroblock's concealment vectors are decoded
  // the same way and only serve as predictors.
  if ((type & MACROBLOCK_MOTION_FORWARD) || (intra && concealment_motion_vectors)) {
    if (ld->is_mpeg2)
      motion_vectors_from(r, sl, 0, motion_vector_count, mv_format, r_size(f_code[0][0]),
                          r_size(f_code[0][1]), dmv, mvscale);
    else
      motion_vector_from(r, sl.PMV[0][0], sl.dmvector, r_size(forward_f_code),
                         r_size(forward_f_code), 0, 0, full_pel_forward_vector);
  }
  if (Fault_Flag) return 0;

  if (type & MACROBLOCK_MOTION_BACKWARD) {
    if (ld->is_mpeg2)
      motion_vectors_from(r, sl, 1, motion_vector_count, mv_format, r_size(f_code[1][0]),
                          r_size(f_code[1][1]), 0, mvscale);
    else
      motion_vector_from(r, sl.PMV[0][1], sl.dmvector, r_size(backward_f_code),
                         r_size(backward_f_code), 0, 0, full_pel_backward_vector);
  }
  if (Fault_Flag) return 0;

  if (intra && concealment_motion_vectors) r.get(1);  // marker bit

  if (dp && base.priority_breakpoint == 3) ld = &enhan;

  int coded_block_pattern_value;
  if (type & MACROBLOCK_PATTERN)
    coded_block_pattern_value = coded_block_pattern_from(r);
  else
    coded_block_pattern_value = intra ? (1 << block_count) - 1 : 0;
  if (Fault_Flag) return 0;

  ld->flat_blocks = 0;
  if (!dp) {
    // The blocks written since they were last cleared are cleared first,
    // then the coded ones decoded in order: comp k has bit block_count-1-k.
    const unsigned all = (1u << block_count) - 1;
    for (unsigned d = ~ld->zero_blocks & all; d; d &= d - 1)
      dsp->clear_block(ld->block[__builtin_ctz(d)]);
    ld->zero_blocks |= all;
    for (unsigned m = (unsigned)coded_block_pattern_value & all; m;) {
      const int top = 31 - __builtin_clz(m);
      m &= ~(1u << top);
      const int comp = block_count - 1 - top;
      if constexpr (R::cached)
        r.block(comp, intra, sl);
      else
        decode_block(comp, intra, sl);
      if (Fault_Flag) return 0;
    }
  } else {
    // Data partitioning: each block from the base layer's state.
    for (int comp = 0; comp < block_count; comp++) {
      ld = &base;
      Clear_Block(comp);
      if (coded_block_pattern_value & (1 << (block_count - 1 - comp))) {
        decode_block(comp, intra, sl);
        if (Fault_Flag) return 0;
      }
    }
  }

  if constexpr (!R::cached)
    if (picture_coding_type == D_TYPE) marker_bit("D picture end_of_macroblock bit");

  if (!intra) sl.dc_dct_pred[0] = sl.dc_dct_pred[1] = sl.dc_dct_pred[2] = 0;

  if (intra && !concealment_motion_vectors) std::memset(sl.PMV, 0, sizeof sl.PMV);

  // A P macroblock without vectors is predicted with the zero vector.
  if (picture_coding_type == P_TYPE && !(type & (MACROBLOCK_MOTION_FORWARD | MACROBLOCK_INTRA))) {
    sl.PMV[0][0][0] = sl.PMV[0][0][1] = sl.PMV[1][0][0] = sl.PMV[1][0][1] = 0;
    if (picture_structure == FRAME_PICTURE) {
      sl.motion_type = MC_FRAME;
    } else {
      sl.motion_type = MC_FIELD;
      sl.motion_vertical_field_select[0][0] = picture_structure == BOTTOM_FIELD;
    }
  }

  if (sl.stwclass == 4) std::memset(sl.PMV, 0, sizeof sl.PMV);

  return 1;
}

// One step of the slice loop: the next macroblock, or the rest of a run of
// skipped macroblocks in its row.  1: go on; 0: the slice ended (a start
// code follows or an invalid code was met); 2 (cached sources only): the
// source ran out of data before the increment or the macroblock was
// complete, and nothing of it has been reconstructed (the source's
// rewind() returns the state to where the step or, after
// macroblock_begin(), the macroblock began).
template <class R>
QV_INLINE int Decoder::slice_step_from(R &r, Slice &sl, int MBAmax) {
  const bool snr = !R::cached && snr_scalability();
  const bool dp = !R::cached && data_partitioning();
  ld = &base;

  if (sl.MBAinc == 0) {
    if (dp && base.priority_breakpoint == 1) ld = &enhan;
    // A start code follows (end of slice) or an error is pending.
    const bool end = !r.show(23) || Fault_Flag;
    if (!end) sl.MBAinc = vlc_macroblock_address_increment(r);
    if constexpr (R::cached)
      if (r.overrun) {
        Fault_Flag = 0;
        return 2;
      }
    if (end || Fault_Flag) {
      Fault_Flag = 0;
      return 0;
    }
  }

  if (sl.MBAinc == 1) {
    if constexpr (R::cached) r.macroblock_begin(sl);
    const int ok = decode_macroblock_from(r, sl);
    if constexpr (R::cached)
      if (r.overrun) {
        Fault_Flag = 0;
        return 2;
      }
    if (!ok) {
      Fault_Flag = 0;
      return 0;
    }
    // A slice worker writes only its own macroblocks.
    if (guard_refuses(sl, sl.MBA, 1, false)) return 0;
  } else {
    const int MBA = sl.MBA;
    const int run = std::min({sl.MBAinc - 1, MBAmax - MBA, mb_width - MBA % mb_width});
    if (guard_refuses(sl, MBA, run, true)) return 0;
    skipped_macroblock(sl);
    // The rest of a run of skipped macroblocks in this row is predicted
    // alike: one strip of copies where that applies.  (Skipped
    // macroblocks have no coefficients, and with a single layer and the
    // fast inverse DCT nothing but the prediction is done for them.)
    if (run > 1 && !snr && !dp && !Reference_IDCT_Flag &&
        skipped_run_prediction(16 * (MBA % mb_width), 16 * (MBA / mb_width), run, sl)) {
      sl.MBA += run;
      sl.MBAinc -= run;
      return 1;
    }
  }

  if (snr) Decode_SNR_Macroblock(sl, MBAmax);

  // Blocks from a cached source leave saturated, with the mismatch control
  // applied.
  motion_compensation(sl, R::cached);

  sl.MBA++;
  sl.MBAinc--;
  if (snr) {
    sl.SNRMBA++;
    sl.SNRMBAinc--;
  }
  return 1;
}

}  // namespace dec
