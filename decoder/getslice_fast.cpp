// The macroblocks of a slice on a local bit cache: the slice loop of
// getpic.cpp with the same parsing code (macroblock.h, getvlc.h) and the
// same tables, reading from a 64-bit cache in local variables that is
// filled eight bytes at a time straight from the layer's window, while
// those bytes lie inside the window (and, in system streams, inside the
// current packet).  The layer's bit reader is left where the slice began
// meanwhile and set to the cache's position when the slice ends.
//
// A macroblock whose bits reach the window's or the packet's end is parsed
// again, from the state it started in, through the layer's reader, which
// reads on across the boundary; the cache then starts afresh behind it.
//
// MPEG-2 blocks leave saturated to -2048..2047 with the mismatch control
// applied, the parity of their sum being kept while the coefficients are
// stored, so that the reconstruction needs no pass of its own for it.
#include <cstdint>
#include <cstring>

#include "common/tables.h"
#include "decoder/decoder.h"
#include "decoder/dsp.h"
#include "decoder/getbits.h"
#include "decoder/getblk.h"
#include "decoder/getblk_fast.h"
#include "decoder/macroblock.h"

namespace dec {

namespace {

// Adds a DC differential to a predictor, wrapping as the reference
// decoders do (getblk.cpp).
inline int add_dc(int pred, int diff) { return (int)((unsigned)pred + (unsigned)diff); }

// The bit source of the templated parsers (getvlc.h) over the window of
// layer l.  c holds avail valid bits at its top; below them are zeros or
// the stream's next bits.  off is the window offset of the next byte to
// load.  A load past limit (the window's or packet's end) does not happen:
// when the bytes run out, zeros are supplied and overrun is set, and
// whatever was parsed since the last mark is discarded by the caller.
class SliceBits {
 public:
  static constexpr bool cached = true;
  bool overrun = false;

  SliceBits(Decoder &d, layer_state *l)
      : d_(d), l_(l), buf_(l->read_buffer), order_(scan[l->alternate_scan ? 1 : 0]),
        own_chroma_matrices_(d.chroma_format != CHROMA420) {
    limit_ = BUFFER_SIZE;
    if (d.System_Stream_Flag && l->packet_end < limit_) limit_ = l->packet_end;
    last_ = limit_ - 8;
    off_ = l->read_pointer;
    if (off_ > limit_) off_ = limit_;  // nothing to load (the reader moves on first)
    c_ = (std::uint64_t)l->bit_buffer << 32;
    avail_ = l->bit_count;
    start_ = 8 * l->read_pointer - l->bit_count;
  }

  // Marks the start of a slice step (the cache holds only stream bits).
  void step_begin() {
    step_ = {c_, avail_, off_};
    snapshot_ = false;
  }
  // The macroblock after its increment begins.  Its bits are at most
  // 2759 bytes (a 4:4:4 macroblock of twelve blocks, each DC with 22 bits
  // and 64 coefficients of at most 28 bits, plus a header of at most about
  // 250 bits): further from limit than that (and the eight bytes a fill
  // reads), it cannot reach the end, and no state needs to be kept.
  void macroblock_begin(const Slice &sl) {
    if (off_ + 4096 <= limit_) return;
    snapshot_ = true;
    mb_ = {c_, avail_, off_};
    saved_ = sl;
    saved_q_ = l_->quantizer_scale;
  }
  // Back to the state before the data ran out: the macroblock's start, or
  // the step's, where only the increment (0 at that point) was changed.
  void rewind(Slice &sl) {
    if (snapshot_) {
      set(mb_);
      sl = saved_;
      l_->quantizer_scale = saved_q_;
    } else {
      set(step_);
      sl.MBAinc = 0;
    }
    overrun = false;
  }
  void start() { fill(); }
  // The layer's reader to the cache's position.
  void hand_back() { set_layer_reader(d_, l_, c_, avail_, off_, limit_, start_); }

  unsigned show(int n) {
    if (avail_ < n) fill();
    return (unsigned)(c_ >> (64 - n));
  }
  void flush(int n) {
    c_ <<= n;
    avail_ -= n;
  }
  unsigned get(int n) {
    const unsigned v = show(n);
    flush(n);
    return v;
  }

  // The coefficients of block comp of the current macroblock (the reference:
  // Decode_MPEG*_Block of getblk.cpp).
  QV_INLINE void block(int comp, bool intra, Slice &sl);

 private:
  // At least 56 valid bits (whole bytes up to 56 to 63).
  __attribute__((always_inline)) void fill() {
    if (__builtin_expect(off_ <= last_, 1)) {
      off_ += load8(c_, avail_, buf_ + off_);
      return;
    }
    fill_slow();
  }
  __attribute__((noinline)) void fill_slow() {
    while (avail_ <= 56 && off_ < limit_) {
      c_ |= (std::uint64_t)buf_[off_++] << (56 - avail_);
      avail_ += 8;
    }
    if (avail_ <= 56) {
      overrun = true;
      avail_ |= 56;
    }
  }

  template <bool mpeg2, bool intra, bool intra_vlc>
  QV_INLINE int coefficients(short *blk, int first_pos, const int *W, int q, const unsigned char *order,
                    int parity);

  struct Mark {
    std::uint64_t c;
    int avail;
    long off;
  };
  void set(const Mark &m) {
    c_ = m.c;
    avail_ = m.avail;
    off_ = m.off;
  }

  Decoder &d_;
  layer_state *const l_;
  const unsigned char *const buf_;
  // The picture's scan order, and whether chrominance blocks have their own
  // quantiser matrices (not 4:2:0): constant during a slice.
  const unsigned char *const order_;
  const bool own_chroma_matrices_;
  std::uint64_t c_;
  int avail_;
  long off_, last_, limit_, start_;
  Mark step_{}, mb_{};
  bool snapshot_ = false;
  Slice saved_;
  int saved_q_ = 0;
};

// The coefficient loop from position first_pos: codes of Table B-14 or
// B-15 through the packed tables, the cache filled once per two codes (a
// fill leaves 56 bits or more, a code with its escape fields takes at most
// 28).  MPEG-1 values are made odd and limited; MPEG-2 values are saturated
// and parity (the low bit of the sum so far) decides the mismatch control
// at the end of the block.  Returns the scan position of the last
// coefficient (0 or -1: none beyond the DC), or 64 after an error.
template <bool mpeg2, bool intra, bool intra_vlc>
QV_INLINE int SliceBits::coefficients(short *blk, int first_pos, const int *W, int q,
                             const unsigned char *order, int parity) {
  std::uint64_t c = c_;
  int avail = avail_;
  long off = off_;
  const unsigned char *const buf = buf_;
  const long last = last_;
  const std::uint32_t *const next =
      intra ? (intra_vlc ? packed.b15 : packed.b14intra) : packed.b14next;
  int i = first_pos - 1;  // the position of the previous coefficient
  bool fault = false;

  auto fill = [&]() __attribute__((always_inline)) {
    if (__builtin_expect(off <= last, 1)) {
      off += load8(c, avail, buf + off);
    } else {
      c_ = c;
      avail_ = avail;
      off_ = off;
      fill_slow();
      c = c_;
      avail = avail_;
      off = off_;
    }
  };
  // One code: false when the block is done (end of block or an error).
  auto code = [&](const std::uint32_t *table) __attribute__((always_inline)) {
    int f, sign;
    const int k = next_coefficient<mpeg2, intra>(c, avail, i, table, f, sign);
    if (k <= 0) {
      fault = k < 0;
      return false;
    }
    const int j = order[i];
    if constexpr (mpeg2) {
      int v = (f * q * W[j]) >> (intra ? 4 : 5);
      // Saturation: 2047 for positive, 2048 for negative values.
      const int top = 2047 - sign;
      if (v > top) v = top;
      parity ^= v;
      blk[j] = (short)((v ^ sign) - sign);
    } else {
      int v = (f * q * W[j]) >> (intra ? 3 : 4);
      if (v != 0) v = (v - 1) | 1;
      const int top = 2047 - sign;
      if (v > top) v = top;
      blk[j] = (short)((v ^ sign) - sign);
    }
    return true;
  };

  fill();
  const bool first = !intra && first_pos == 0;
  if (code(first ? packed.b14first : next)) {
    for (;;) {
      if (!code(next)) break;
      fill();
      if (!code(next)) break;
    }
  }
  c_ = c;
  avail_ = avail;
  off_ = off;
  if (fault) {
    d_.Fault_Flag = 1;
    return 64;
  }
  if constexpr (mpeg2) {
    // Mismatch control: an even sum toggles the last coefficient's low bit.
    blk[63] = (short)(blk[63] ^ (~parity & 1));
  }
  return i;
}

QV_INLINE void SliceBits::block(int comp, bool intra, Slice &sl) {
  Decoder &d = d_;
  layer_state *const L = l_;
  // One layer: only its block is written (Mark_Block_Written also marks
  // the other layer's, for data partitioning).
  L->zero_blocks &= ~(1u << comp);
  short *const blk = L->block[comp];
  const bool own_chroma_matrix = comp >= 4 && own_chroma_matrices_;
  const unsigned char *const order = order_;
  const int q = L->quantizer_scale;
  int last;
  if (intra) {
    const int cc = comp < 4 ? 0 : (comp & 1) + 1;
    const int diff = cc == 0 ? vlc_luma_dc_dct_diff(*this) : vlc_chroma_dc_dct_diff(*this);
    sl.dc_dct_pred[cc] = add_dc(sl.dc_dct_pred[cc], diff);
    if (L->is_mpeg2) {
      int dc = (int)((unsigned)sl.dc_dct_pred[cc] << (3 - (d.intra_dc_precision & 3)));
      dc = dc > 2047 ? 2047 : dc < -2048 ? -2048 : dc;
      blk[0] = (short)dc;
      const int *W =
          own_chroma_matrix ? L->chroma_intra_quantizer_matrix : L->intra_quantizer_matrix;
      if (d.intra_vlc_format)
        last = coefficients<true, true, true>(blk, 1, W, q, order, dc);
      else
        last = coefficients<true, true, false>(blk, 1, W, q, order, dc);
    } else {
      blk[0] = (short)((unsigned)sl.dc_dct_pred[cc] << 3);
      last = coefficients<false, true, false>(blk, 1, L->intra_quantizer_matrix, q, scan[0], 0);
    }
  } else if (L->is_mpeg2) {
    const int *W =
        own_chroma_matrix ? L->chroma_non_intra_quantizer_matrix : L->non_intra_quantizer_matrix;
    last = coefficients<true, false, false>(blk, 0, W, q, order, 0);
  } else {
    last = coefficients<false, false, false>(blk, 0, L->non_intra_quantizer_matrix, q, scan[0], 0);
  }
  // Nothing beyond the DC (the mismatch control may have set the last
  // coefficient to 1): a flat block where its transform is one constant.
  if (last <= 0 && dc_block_is_flat(blk[0], blk[63])) L->flat_blocks |= 1u << comp;
}

int fast_slice(Decoder &d, Slice &sl, int MBAmax) {
  layer_state *const l = &d.base;
  for (;;) {
    {
      SliceBits r(d, l);
      // The cache starts full, so that every bit it hands back beyond the
      // reader's own came from the window.
      r.start();
      if (!r.overrun) {
        int status = -1;
        while (sl.MBA < MBAmax) {
          r.step_begin();
          status = d.slice_step_from(r, sl, MBAmax);
          if (status != 1) break;
          status = -1;
        }
        if (status == 2) r.rewind(sl);
        r.hand_back();
        if (status != 2) return status;
      }
      // Else the reader was not moved.
    }
    // The step at the window's or packet's end, through the layer's
    // reader; as in the portable loop, none for a macroblock past the
    // picture (a slice that starts below it ends it).
    if (sl.MBA >= MBAmax) return -1;
    LayerBits lr{d};
    if (!d.slice_step_from(lr, sl, MBAmax)) return 0;
    if (sl.MBA >= MBAmax) return -1;
  }
}

}  // namespace

slice_fn fast_slice_version() {
#if defined(QV_PORTABLE_ONLY)
  (void)fast_slice;
  return nullptr;
#else
  return fast_slice;
#endif
}

}  // namespace dec
