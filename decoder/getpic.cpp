// Picture, slice and macroblock decoding.
//
// A picture is decoded slice by slice into current_frame (one of the three
// frame stores, moved down one line for a bottom field).  Slices resynchronise
// at the next slice start code after any invalid code; lost macroblocks keep
// what the frame store held.  Completed frames leave in display order: a B
// frame at once, a reference frame when the next reference frame is complete
// (or at the end of the sequence).
//
// Two-layer streams: under data partitioning the macroblock header and the
// coefficients are read from base or enhan according to the slice's
// priority_breakpoint; under SNR scalability the enhancement layer's
// macroblocks are decoded alongside and their coefficients added before
// saturation and the inverse transform.
#include "decoder/getpic.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/idct.h"
#include "common/tables.h"
#include "decoder/getbits.h"
#include "decoder/dsp.h"
#include "decoder/getblk.h"
#include "decoder/gethdr.h"
#include "decoder/getvlc.h"
#include "decoder/decoder.h"
#include "decoder/idctref.h"
#include "decoder/macroblock.h"
#include "decoder/motion.h"
#include "decoder/recon.h"
#include "decoder/spatscal.h"
#include "decoder/store.h"
#include "decoder/subspic.h"

namespace dec {

namespace {

bool is_slice_start_code(unsigned code) {
  return code >= SLICE_START_CODE_MIN && code <= SLICE_START_CODE_MAX;
}

}  // namespace

// The coefficients of block comp of the current macroblock.
void Decoder::decode_block(int comp, bool intra, Slice &sl) {
  if (intra) {
    if (ld->is_mpeg2)
      Decode_MPEG2_Intra_Block(comp, sl.dc_dct_pred);
    else
      Decode_MPEG1_Intra_Block(comp, sl.dc_dct_pred);
  } else {
    if (ld->is_mpeg2)
      Decode_MPEG2_Non_Intra_Block(comp);
    else
      Decode_MPEG1_Non_Intra_Block(comp);
  }
}

// ---------------------------------------------------------------------------
// Pictures

void Decoder::Decode_Picture(int bitstream_framenum, int sequence_framenum) {
  // Each picture counts as a read for the break check (a window may hold
  // many pictures).
  // The host's stop request ends the run at any output type (with PPM
  // output it is seen where the writer waits for the host).
  if (Output_Type != 3 && hooks->abort_requested()) env->check_break();
  env->check_break();
  if (picture_structure == FRAME_PICTURE && Second_Field) {
    qv::print(*out, "odd number of field pictures\n");
    Second_Field = 0;
  }
  settle_spare();

  if (!Second_Field) Picture_flags = current_flags();

  Update_Picture_Buffers();

  if (Ersatz_Flag) Substitute_Frame_Buffer(bitstream_framenum, sequence_framenum);

  if (base.has_spatial_extension && !Second_Field) Spatial_Prediction();

  picture_data(bitstream_framenum);

  frame_reorder(bitstream_framenum, sequence_framenum);

  if (picture_structure != FRAME_PICTURE) Second_Field = !Second_Field;
}

void Decoder::Update_Picture_Buffers() {
  if (picture_coding_type != B_TYPE && !Second_Field) {
    forward_decoded = backward_decoded;
    backward_decoded = true;
  }
  for (int cc = 0; cc < 3; cc++) {
    if (picture_coding_type == B_TYPE) {
      current_frame[cc] = auxframe[cc];
    } else {
      // The newer reference becomes the older one; the oldest buffer is
      // reused.  The second field goes into the buffer of its first field.
      if (!Second_Field) std::swap(forward_reference_frame[cc], backward_reference_frame[cc]);
      current_frame[cc] = backward_reference_frame[cc];
    }
    if (picture_structure == BOTTOM_FIELD)
      current_frame[cc] += cc == 0 ? Coded_Picture_Width : Chroma_Width;
  }
}

void Decoder::picture_data(int framenum) {
  // A field holds half of the frame's macroblock rows.  (Taken in whole
  // rows, so that an odd row count never places a field macroblock below
  // the frame store.)
  int MBAmax = picture_structure == FRAME_PICTURE ? mb_width * mb_height
                                                  : mb_width * (mb_height >> 1);
  // On several threads where that applies (parslice.cpp); it may leave the
  // rest of the picture to the loop here.
  if (parallel_applies() && parallel_picture(MBAmax)) {
    ld = &base;
    return;
  }
  while (slice(framenum, MBAmax) >= 0) {
  }
  ld = &base;
}

frame_flags Decoder::current_flags() const {
  return {picture_coding_type, progressive_frame, top_field_first, repeat_first_field};
}

// A frame in display order to the sink, with the geometry of the sequence.
void Decoder::emit_frame(unsigned char *src[], int frame, const frame_flags &flags) {
  DecodedFrame f;
  for (int cc = 0; cc < 3; cc++) f.planes[cc] = src[cc];
  f.stride = Coded_Picture_Width;
  f.chroma_stride = Chroma_Width;
  f.width = horizontal_size;
  f.height = vertical_size;
  f.chroma_width = chroma_format == CHROMA444 ? horizontal_size : horizontal_size >> 1;
  f.chroma_height = chroma_format == CHROMA420 ? vertical_size >> 1 : vertical_size;
  f.chroma_format = chroma_format;
  f.frame_number = frame;
  f.picture_coding_type = flags.picture_coding_type;
  f.progressive_frame = flags.progressive_frame;
  f.top_field_first = flags.top_field_first;
  f.repeat_first_field = flags.repeat_first_field;
  sink->frame(f);
}

void Decoder::frame_reorder(int bitstream_framenum, int sequence_framenum) {
  if (sequence_framenum == 0) {
    Oldref_progressive_frame = progressive_frame;
    Oldref_flags = Picture_flags;
    return;
  }
  if (picture_structure != FRAME_PICTURE && !Second_Field) return;  // first field only
  if (picture_coding_type == B_TYPE) {
    emit_frame(auxframe, bitstream_framenum - 1, Picture_flags);
  } else {
    const frame_flags newref = Picture_flags;
    Newref_progressive_frame = progressive_frame;
    progressive_frame = Oldref_progressive_frame;
    // A store that never received a picture (the stream began with B
    // pictures) is not written.
    if (forward_decoded) emit_frame(forward_reference_frame, bitstream_framenum - 1, Oldref_flags);
    Oldref_progressive_frame = progressive_frame = Newref_progressive_frame;
    Oldref_flags = newref;
  }
}

void Decoder::Output_Last_Frame_of_Sequence(int framenum) {
  // The frame is written with its own progressive_frame, as every other
  // reference frame is (the last decoded picture may be a B picture).
  int saved = progressive_frame;
  progressive_frame = Oldref_progressive_frame;
  if (Second_Field) {
    qv::print(*out, "last frame incomplete, not stored\n");
    // Only the half frame is lost.  The newest complete reference frame is
    // still waiting: in the backward store when the lone field is a B field,
    // in the forward store when it is a reference field (whose first field
    // already rotated the stores).  The pairing is dropped with the half
    // frame, so a following sequence starts with a first field again.
    if (picture_coding_type == B_TYPE ? backward_decoded : forward_decoded)
      emit_frame(picture_coding_type == B_TYPE ? backward_reference_frame
                                               : forward_reference_frame,
                 framenum - 1, Oldref_flags);
    Second_Field = 0;
  } else if (backward_decoded) {
    emit_frame(backward_reference_frame, framenum - 1, Oldref_flags);
  }
  progressive_frame = saved;
}

// ---------------------------------------------------------------------------
// Slices

int Decoder::start_of_slice(int MBAmax, Slice &sl) {
  (void)MBAmax;
  Fault_Flag = 0;
  ld = &base;

  next_start_code();
  unsigned code = Show_Bits(32);
  if (!is_slice_start_code(code)) return -1;  // no further slice in this picture
  Flush_Buffer32();
  int slice_vert_pos_ext = slice_header();

  if (data_partitioning()) {
    ld = &enhan;
    next_start_code();
    unsigned ecode = Show_Bits(32);
    if (!is_slice_start_code(ecode)) {
      ld = &base;
      return -1;
    }
    Flush_Buffer32();
    slice_vert_pos_ext = slice_header();
    if (base.priority_breakpoint != 1) ld = &base;
  }

  sl.MBAinc = Get_macroblock_address_increment();
  if (Fault_Flag) {
    qv::print(*out, "start_of_slice(): MBAinc unsuccessful\n");
    return 0;
  }

  sl.MBA = ((slice_vert_pos_ext << 7) + static_cast<int>(code & 255) - 1) * mb_width +
           sl.MBAinc - 1;
  sl.MBAinc = 1;

  sl.dc_dct_pred[0] = sl.dc_dct_pred[1] = sl.dc_dct_pred[2] = 0;
  std::memset(sl.PMV, 0, sizeof sl.PMV);
  return 1;
}

int Decoder::slice(int framenum, int MBAmax) {
  (void)framenum;
  Slice sl;

  int ret = start_of_slice(MBAmax, sl);
  if (ret != 1) return ret;

  Fault_Flag = 0;
  if (dsp->slice && fast_slice_applies()) return dsp->slice(*this, sl, MBAmax);

  LayerBits r{*this};
  while (sl.MBA < MBAmax)
    if (!slice_step_from(r, sl, MBAmax)) return 0;
  return -1;
}

void Decoder::skipped_macroblock(Slice &sl) {
  if (data_partitioning()) ld = &base;

  const unsigned all = (1u << block_count) - 1;
  if ((ld->zero_blocks & all) != all)
    for (int comp = 0; comp < block_count; comp++) Clear_Block(comp);

  sl.dc_dct_pred[0] = sl.dc_dct_pred[1] = sl.dc_dct_pred[2] = 0;

  // P pictures predict a skipped macroblock with the zero vector; B pictures
  // repeat the previous macroblock's vectors.
  if (picture_coding_type == P_TYPE)
    sl.PMV[0][0][0] = sl.PMV[0][0][1] = sl.PMV[1][0][0] = sl.PMV[1][0][1] = 0;

  if (picture_structure == FRAME_PICTURE) {
    sl.motion_type = MC_FRAME;
  } else {
    sl.motion_type = MC_FIELD;
    // From the field of the same parity.
    sl.motion_vertical_field_select[0][0] = sl.motion_vertical_field_select[0][1] =
        picture_structure == BOTTOM_FIELD;
  }

  // Spatial prediction only for skipped macroblocks of an I picture (spatial
  // enhancement layer).
  sl.stwtype = picture_coding_type == I_TYPE ? 8 : 0;

  sl.macroblock_type &= ~MACROBLOCK_INTRA;
}

// ---------------------------------------------------------------------------
// Macroblocks

void Decoder::macroblock_modes(int *pmacroblock_type, int *pstwtype, int *pstwclass,
                               int *pmotion_type, int *pmotion_vector_count, int *pmv_format,
                               int *pdmv, int *pmvscale, int *pdct_type) {
  LayerBits r{*this};
  macroblock_modes_from(r, pmacroblock_type, pstwtype, pstwclass, pmotion_type,
                        pmotion_vector_count, pmv_format, pdmv, pmvscale, pdct_type);
}

int Decoder::decode_macroblock(Slice &sl) {
  LayerBits r{*this};
  return decode_macroblock_from(r, sl);
}

void Decoder::Decode_SNR_Macroblock(Slice &sl, int MBAmax) {
  ld = &enhan;

  do {
    if (sl.SNRMBAinc == 0) {
      if (!Show_Bits(23)) {
        // The enhancement slice ended: its next slice gives the address.
        next_start_code();
        unsigned code = Show_Bits(32);
        if (!is_slice_start_code(code)) break;
        Flush_Buffer32();
        int slice_vert_pos_ext = slice_header();
        sl.SNRMBAinc = Get_macroblock_address_increment();
        sl.SNRMBA = ((slice_vert_pos_ext << 7) + static_cast<int>(code & 255) - 1) * mb_width +
                     sl.SNRMBAinc - 1;
        sl.SNRMBAinc = 1;
      } else {
        if (sl.SNRMBA >= MBAmax) break;
        sl.SNRMBAinc = Get_macroblock_address_increment();
      }
    }

    if (sl.SNRMBA != sl.MBA) break;  // layers out of step

    if (sl.SNRMBAinc == 1) {
      int SNRmacroblock_type = 0, stwtype = 0, stwclass = 0, motion_type = 0;
      int count = 0, format = 0, dmv = 0, mvscale = 0, SNRdct_type = 0;
      macroblock_modes(&SNRmacroblock_type, &stwtype, &stwclass, &motion_type, &count, &format,
                       &dmv, &mvscale, &SNRdct_type);
      if (SNRmacroblock_type & MACROBLOCK_PATTERN) sl.dct_type = SNRdct_type;
      if (SNRmacroblock_type & MACROBLOCK_QUANT) {
        int code = static_cast<int>(Get_Bits(5));
        enhan.quantizer_scale =
            enhan.q_scale_type ? non_linear_mquant_table[code] : code << 1;
      }
      LayerBits r{*this};
      int cbp = (SNRmacroblock_type & MACROBLOCK_PATTERN) ? coded_block_pattern_from(r) : 0;
      for (int comp = 0; comp < block_count; comp++) {
        Clear_Block(comp);
        if (cbp & (1 << (block_count - 1 - comp))) Decode_MPEG2_Non_Intra_Block(comp);
      }
    } else {
      // Skipped in the enhancement layer: nothing to add.
      for (int comp = 0; comp < block_count; comp++) Clear_Block(comp);
    }
  } while (false);

  ld = &base;
}

void Decoder::motion_compensation(const Slice &sl, bool saturated) {
  const int macroblock_type = sl.macroblock_type, dct_type = sl.dct_type;
  int bx = 16 * (sl.MBA % mb_width);
  int by = 16 * (sl.MBA / mb_width);

  if (!(macroblock_type & MACROBLOCK_INTRA) && !frame_mb_predictions(bx, by, sl))
    form_predictions(bx, by, sl);

  if (data_partitioning()) ld = &base;

  const bool snr = snr_scalability();
  const bool intra = (macroblock_type & MACROBLOCK_INTRA) != 0;
  // A predicted macroblock without coefficients (skipped or uncoded) is its
  // prediction.
  const unsigned all = (1u << block_count) - 1;
  if (!intra && !snr && !Reference_IDCT_Flag && (ld->zero_blocks & all) == all) return;
  // One layer and the fast transform: the blocks that hold coefficients
  // (all of an intra macroblock), each reconstructed by one kernel.  A
  // block whose coefficients all came out zero needs no test: its
  // reconstruction adds zeros (the mismatch control leaves only a last
  // coefficient of 1 or -1, which the transform turns into zeros).
  // Saturated blocks go through the kernel that also clears them, where
  // there is one, so that the next macroblock finds them zero.
  const idct_store_fn clearing = saturated ? dsp->idct_store_clear[!intra] : nullptr;
  const idct_store_fn store =
      clearing ? clearing : dsp->idct_store[ld->is_mpeg2 && !saturated ? 1 : 0][!intra];
  if (!snr && !Reference_IDCT_Flag && store) {
    unsigned todo = ~ld->zero_blocks & all;
    // Flat blocks (only from a cached source, whose blocks leave through
    // the clearing kernel) are a constant added or placed.
    const unsigned flat = clearing ? ld->flat_blocks : 0;
    const idct_store_fn flat_store = dsp->dc_store_clear[!intra];
    ld->flat_blocks = 0;
    if (chroma_format == CHROMA420 && picture_structure == FRAME_PICTURE) {
      // The targets of block_target for this layout: the luminance blocks
      // in frame lines or (dct_type) in field lines, the two chrominance
      // blocks at the same place of their planes.
      const long W = Coded_Picture_Width, C = Chroma_Width;
      unsigned char *const luma = current_frame[0] + W * by + bx;
      const long lower = dct_type ? W : 8 * W;
      const int step = dct_type ? (int)(2 * W) : (int)W;
      const long chroma = C * (by >> 1) + (bx >> 1);
      for (; todo; todo &= todo - 1) {
        const int comp = __builtin_ctz(todo);
        const idct_store_fn fn = flat >> comp & 1 ? flat_store : store;
        if (comp < 4)
          fn(ld->block[comp], luma + (comp & 2 ? lower : 0) + ((comp & 1) << 3), step);
        else
          fn(ld->block[comp], current_frame[comp - 3] + chroma, (int)C);
      }
      if (clearing) ld->zero_blocks |= all;
      return;
    }
    for (; todo; todo &= todo - 1) {
      const int comp = __builtin_ctz(todo);
      unsigned char *rfp;
      int iincr;
      block_target(comp, bx, by, dct_type, &rfp, &iincr);
      (flat >> comp & 1 ? flat_store : store)(ld->block[comp], rfp, iincr);
    }
    if (clearing) ld->zero_blocks |= all;
    return;
  }
  for (int comp = 0; comp < block_count; comp++) {
    if (snr) Sum_Block(comp);
    // An all-zero block of a predicted macroblock leaves the prediction and
    // the block as they are: the mismatch control sets only its last
    // coefficient, which the fast inverse DCT turns into zeros again.
    if (!intra && !Reference_IDCT_Flag) {
      const unsigned bit = 1u << comp;
      if (ld->zero_blocks & bit) continue;
      if (dsp->zero_block(ld->block[comp])) {
        ld->zero_blocks |= bit;
        continue;
      }
    }
    ld->zero_blocks &= ~(1u << comp);
    const bool saturate = snr || ld->is_mpeg2;
    if (!Reference_IDCT_Flag && dsp->idct_store[saturate][!intra]) {
      unsigned char *rfp;
      int iincr;
      block_target(comp, bx, by, dct_type, &rfp, &iincr);
      dsp->idct_store[saturate][!intra](ld->block[comp], rfp, iincr);
      continue;
    }
    if (saturate) Saturate(ld->block[comp]);
    if (Reference_IDCT_Flag)
      Reference_IDCT(ld->block[comp]);
    else
      dsp->idct(ld->block[comp]);
    Add_Block(comp, bx, by, dct_type, (macroblock_type & MACROBLOCK_INTRA) == 0);
  }
}

// ---------------------------------------------------------------------------
// Blocks

void Decoder::Add_Block(int comp, int bx, int by, int dct_type, int addflag) {
  unsigned char *rfp;
  int iincr;
  block_target(comp, bx, by, dct_type, &rfp, &iincr);
  // Intra blocks are reconstructed around mid-grey.
  (addflag ? dsp->add_block : dsp->put_block)(ld->block[comp], rfp, iincr);
}

// Where block comp of the macroblock at (bx, by) goes in current_frame, and
// the distance of its lines (frame or field lines by dct_type and the
// picture structure).
inline void Decoder::block_target(int comp, int bx, int by, int dct_type, unsigned char **prfp,
                         int *piincr) {
  const int W = Coded_Picture_Width, C = Chroma_Width;
  const bool frame = picture_structure == FRAME_PICTURE;
  unsigned char *rfp;
  int iincr;

  if (comp < 4) {
    if (frame) {
      if (dct_type) {
        rfp = current_frame[0] + W * (by + ((comp & 2) >> 1)) + bx + ((comp & 1) << 3);
        iincr = W << 1;
      } else {
        rfp = current_frame[0] + W * (by + ((comp & 2) << 2)) + bx + ((comp & 1) << 3);
        iincr = W;
      }
    } else {
      rfp = current_frame[0] + (W << 1) * (by + ((comp & 2) << 2)) + bx + ((comp & 1) << 3);
      iincr = W << 1;
    }
  } else {
    int cc = (comp & 1) + 1;
    if (chroma_format != CHROMA444) bx >>= 1;
    if (chroma_format == CHROMA420) by >>= 1;
    if (frame) {
      if (dct_type && chroma_format != CHROMA420) {
        rfp = current_frame[cc] + C * (by + ((comp & 2) >> 1)) + bx + (comp & 8);
        iincr = C << 1;
      } else {
        rfp = current_frame[cc] + C * (by + ((comp & 2) << 2)) + bx + (comp & 8);
        iincr = C;
      }
    } else {
      rfp = current_frame[cc] + (C << 1) * (by + ((comp & 2) << 2)) + bx + (comp & 8);
      iincr = C << 1;
    }
  }

  *prfp = rfp;
  *piincr = iincr;
}

void add_block_c(const short *bp, unsigned char *rfp, int iincr) {
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < 8; j++) rfp[j] = Clip[bp[j] + rfp[j]];
    bp += 8;
    rfp += iincr;
  }
}

void put_block_c(const short *bp, unsigned char *rfp, int iincr) {
  for (int i = 0; i < 8; i++) {
    for (int j = 0; j < 8; j++) rfp[j] = Clip[bp[j] + 128];
    bp += 8;
    rfp += iincr;
  }
}

void Decoder::Clear_Block(int comp) {
  const unsigned bit = 1u << comp;
  if (ld->zero_blocks & bit) return;
  dsp->clear_block(ld->block[comp]);
  ld->zero_blocks |= bit;
}

void Decoder::Sum_Block(int comp) {
  base.zero_blocks &= ~(1u << comp);
  short *b = base.block[comp];
  const short *e = enhan.block[comp];
  for (int i = 0; i < 64; i++) b[i] = static_cast<short>(b[i] + e[i]);
}

// Saturation to -2048..2047 and the mismatch control of ISO/IEC 13818-2
// 7.4.4: an even coefficient sum toggles the lowest bit of the last one.
void saturate_c(short *bp) {
  int sum = 0;
  for (int i = 0; i < 64; i++) {
    int v = bp[i];
    if (v > 2047)
      v = 2047;
    else if (v < -2048)
      v = -2048;
    bp[i] = static_cast<short>(v);
    sum += v;
  }
  if ((sum & 1) == 0) bp[63] ^= 1;
}

}  // namespace dec
