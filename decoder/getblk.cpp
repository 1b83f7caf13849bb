#include "decoder/getblk.h"

#include "common/tables.h"
#include "decoder/dsp.h"
#include "decoder/getbits.h"
#include "decoder/getpic.h"
#include "decoder/getvlc.h"
#include "decoder/decoder.h"
#include "decoder/vlctab.h"

namespace dec {

namespace {

// Colour component of block comp: 0 luminance, 1 Cb, 2 Cr.
inline int component(int comp) { return comp < 4 ? 0 : (comp & 1) + 1; }

// Adds a DC differential to a predictor.  The sum wraps instead of
// overflowing: a damaged stream can drive a predictor anywhere, but a valid
// one keeps it within 0..2047.
inline int add_dc(int pred, int diff) { return (int)((unsigned)pred + (unsigned)diff); }

// MPEG-1 reconstruction: make odd towards zero, then limit.
inline short mpeg1_store(int v, bool negative) {
  if (v != 0) v = (v - 1) | 1;
  return negative ? (short)(v > 2048 ? -2048 : -v) : (short)(v > 2047 ? 2047 : v);
}

// MPEG-2 entries are saturated later (and, with SNR scalability, first
// summed with the enhancement layer's).  Out-of-range magnitudes are held
// as up to 16383, which saturates like the true value and keeps the sum of
// two layers inside 16 bits.
inline short mpeg2_store(int v, bool negative) {
  if (v > MPEG2_LIMIT) v = MPEG2_LIMIT;
  return (short)(negative ? -v : v);
}

}  // namespace

// Shared coefficient loop of the MPEG-1 decoders.  Position i starts at
// first_pos; stores into blk with the given matrix.
void Decoder::mpeg1_coefficients(short *blk, int first_pos, bool intra, const int *W, int q) {
  for (int i = first_pos;; i++) {
    unsigned code = Show_Bits(16);
    const DCTtab *tab = DCT_lookup(code, !intra && i == 0, false);
    if (!tab) {
      Fault_Flag = 1;
      return;
    }
    Flush_Buffer(tab->len);

    int val;
    bool sign;
    if (tab->run == DCT_EOB) return;
    if (tab->run == DCT_ESCAPE) {
      i += Get_Bits(6);
      int level = Get_Bits(8);
      if (level == 0)
        level = Get_Bits(8);
      else if (level == 128)
        level = (int)Get_Bits(8) - 256;
      else if (level > 128)
        level -= 256;
      sign = level < 0;
      val = sign ? -level : level;
    } else {
      i += tab->run;
      val = tab->level;
      sign = Get_Bits1();
    }
    if (i > 63) {
      Fault_Flag = 1;
      return;
    }

    int j = scan[0][i];
    int v = intra ? (val * q * W[j]) >> 3 : ((2 * val + 1) * q * W[j]) >> 4;
    blk[j] = mpeg1_store(v, sign);
  }
}

// Shared coefficient loop of the MPEG-2 decoders, with the data
// partitioning switch.  L: the layer whose block and quantiser state are
// used (the bits come from ld).
void Decoder::mpeg2_coefficients_reference(layer_state *L, short *blk, int first_pos, bool intra,
                                  bool intra_vlc, const int *W) {
  const bool dp = data_partitioned();
  const unsigned char *order = scan[L->alternate_scan ? 1 : 0];
  const int q = L->quantizer_scale;
  const int switch_count = base.priority_breakpoint - 63;
  int nc = 0;

  for (int i = first_pos;; i++) {
    unsigned code = Show_Bits(16);
    const DCTtab *tab = DCT_lookup(code, !intra && i == 0, intra_vlc);
    if (!tab) {
      Fault_Flag = 1;
      return;
    }
    Flush_Buffer(tab->len);

    int val;
    bool sign;
    if (tab->run == DCT_EOB) return;
    if (tab->run == DCT_ESCAPE) {
      i += Get_Bits(6);
      int level = Get_Bits(12);
      if ((level & 2047) == 0) {
        Fault_Flag = 1;
        return;
      }
      sign = level >= 2048;
      val = sign ? 4096 - level : level;
    } else {
      i += tab->run;
      val = tab->level;
      sign = Get_Bits1();
    }
    if (i > 63) {
      Fault_Flag = 1;
      return;
    }

    int j = order[i];
    int v = intra ? (val * q * W[j]) >> 4 : ((2 * val + 1) * q * W[j]) >> 5;
    blk[j] = mpeg2_store(v, sign);

    nc++;
    if (dp && nc == switch_count) ld = &enhan;
  }
}

// The coefficient loop: the fast version where there is one and no data
// partitioning, else the reference loop above.
inline void Decoder::mpeg2_coefficients(layer_state *L, short *blk, int first_pos, bool intra,
                               bool intra_vlc, const int *W) {
  const mpeg2_block_fn fast = dsp->mpeg2_block[intra ? 1 + intra_vlc : 0];
  if (fast && !data_partitioned()) {
    // At the end of the window or packet: the rest of the block through
    // the reference loop and reader.
    first_pos = fast(*this, L, blk, first_pos, W);
    if (first_pos < 0) return;
  }
  mpeg2_coefficients_reference(L, blk, first_pos, intra, intra_vlc, W);
}

// Data partitioning: the layer whose block and quantiser state a block uses,
// and the layer its first bits come from.
layer_state *Decoder::mpeg2_begin() {
  if (!data_partitioned()) return ld;
  ld = base.priority_breakpoint <= 63 ? &enhan : &base;
  return &base;
}

void Decoder::Decode_MPEG1_Intra_Block(int comp, int dc_dct_pred[]) {
  Mark_Block_Written(comp);
  short *blk = ld->block[comp];
  int cc = component(comp);

  int diff = cc == 0 ? Get_Luma_DC_dct_diff() : Get_Chroma_DC_dct_diff();
  dc_dct_pred[cc] = add_dc(dc_dct_pred[cc], diff);
  blk[0] = (short)((unsigned)dc_dct_pred[cc] << 3);
  if (Fault_Flag) return;

  // D pictures carry only the DC coefficient, without an end of block.
  if (picture_coding_type == D_TYPE) return;

  mpeg1_coefficients(blk, 1, true, ld->intra_quantizer_matrix, ld->quantizer_scale);
}

void Decoder::Decode_MPEG1_Non_Intra_Block(int comp) {
  Mark_Block_Written(comp);
  mpeg1_coefficients(ld->block[comp], 0, false, ld->non_intra_quantizer_matrix,
                     ld->quantizer_scale);
}

void Decoder::Decode_MPEG2_Intra_Block(int comp, int dc_dct_pred[]) {
  Mark_Block_Written(comp);
  layer_state *L = mpeg2_begin();
  short *blk = L->block[comp];
  const int *W = (comp < 4 || chroma_format == CHROMA420) ? L->intra_quantizer_matrix
                                                          : L->chroma_intra_quantizer_matrix;
  int cc = component(comp);

  int diff = cc == 0 ? Get_Luma_DC_dct_diff() : Get_Chroma_DC_dct_diff();
  dc_dct_pred[cc] = add_dc(dc_dct_pred[cc], diff);
  if (Fault_Flag) return;
  int dc = (int)((unsigned)dc_dct_pred[cc] << (3 - (intra_dc_precision & 3)));
  blk[0] = (short)(dc > MPEG2_LIMIT ? MPEG2_LIMIT : dc < -MPEG2_LIMIT ? -MPEG2_LIMIT : dc);

  mpeg2_coefficients(L, blk, 1, true, intra_vlc_format != 0, W);
}

void Decoder::Decode_MPEG2_Non_Intra_Block(int comp) {
  Mark_Block_Written(comp);
  layer_state *L = mpeg2_begin();
  const int *W = (comp < 4 || chroma_format == CHROMA420)
                     ? L->non_intra_quantizer_matrix
                     : L->chroma_non_intra_quantizer_matrix;
  mpeg2_coefficients(L, L->block[comp], 0, false, false, W);
}

}  // namespace dec
