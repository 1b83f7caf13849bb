// qvlayers: two-layer MPEG-2 test streams for qv_vidunpack's -e option.
//
//   qvlayers split [-x] BREAKPOINT in.m2v base.m2v enh.m2v
//     Data partitioning: every slice of a single-layer MPEG-2 stream is
//     split at priority_breakpoint BREAKPOINT (1, 2, 3 or 64..127; a comma
//     separated list gives successive slices the values in turn) into
//     partition 0 (base.m2v, which gets a sequence scalable extension
//     saying data partitioning) and partition 1 (enh.m2v, the same headers
//     followed by the partition-1 part of every slice).  The bits of the
//     input are moved, never re-coded, so base + enh must decode to exactly
//     the pictures of in.m2v.  With -x the headers of enh.m2v carry other
//     quantiser matrices and the other scan order, which a decoder must not
//     use (the coefficients belong to partition 0's blocks).
//
//   qvlayers snr [options] base.m2v enh.m2v EXPECTED
//     SNR scalability: writes a base layer (I and P frame pictures with
//     motion) and an enhancement layer of refinement coefficients, and the
//     pictures a decoder of both layers must produce (EXPECTED is a name
//     template with one integer conversion; .Y, .U and .V are appended),
//     computed here from the coefficients the generator chose: both layers
//     dequantised, summed, saturated, mismatch controlled, inverse
//     transformed and added to the prediction.
//
// The stream syntax is that of ISO/IEC 13818-2.  The parser and the
// generator here are this tool's own; they share only the variable-length
// code tables of the encoder and the integer inverse DCT.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/fname.h"
#include "common/idct.h"
#include "common/tables.h"
#include "encoder/vlctable.h"

namespace {

[[noreturn]] void fail(const std::string &msg) {
  std::fprintf(stderr, "qvlayers: %s\n", msg.c_str());
  std::exit(1);
}

std::vector<uint8_t> read_all(const char *name) {
  std::FILE *f = std::fopen(name, "rb");
  if (!f) fail(std::string("cannot open ") + name);
  std::vector<uint8_t> v;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

void write_all(const std::string &name, const std::vector<uint8_t> &v) {
  std::FILE *f = std::fopen(name.c_str(), "wb");
  if (!f) fail("cannot create " + name);
  if (!v.empty() && std::fwrite(v.data(), 1, v.size(), f) != v.size()) fail("write error on " + name);
  if (std::fclose(f) != 0) fail("write error on " + name);
}

// ---------------------------------------------------------------------------
// Bits

class BitWriter {
 public:
  void put(uint32_t val, int n) {
    for (int i = n - 1; i >= 0; i--) {
      acc_ = (uint8_t)((acc_ << 1) | ((val >> i) & 1));
      if (++fill_ == 8) {
        out_.push_back(acc_);
        acc_ = 0;
        fill_ = 0;
      }
    }
  }
  void align() {
    if (fill_) put(0, 8 - fill_);
  }
  void start_code(unsigned code) {
    align();
    put(0x000001, 24);
    put(code & 0xff, 8);
  }
  void bytes(const uint8_t *p, size_t n) {
    align();
    out_.insert(out_.end(), p, p + n);
  }
  std::vector<uint8_t> &data() {
    align();
    return out_;
  }

 private:
  std::vector<uint8_t> out_;
  uint8_t acc_ = 0;
  int fill_ = 0;
};

// Reads bits [begin, end) of a byte array; bits past the end read as 0.
class BitReader {
 public:
  BitReader(const uint8_t *d, size_t begin_byte, size_t end_byte)
      : d_(d), pos_(begin_byte * 8), end_(end_byte * 8) {}
  uint32_t peek(int n) const {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
      size_t p = pos_ + i;
      int bit = p < end_ ? (d_[p >> 3] >> (7 - (p & 7))) & 1 : 0;
      v = (v << 1) | bit;
    }
    return v;
  }
  uint32_t get(int n) {
    uint32_t v = peek(n);
    pos_ += n;
    if (pos_ > end_ + 32) fail("stream ends inside a slice");
    return v;
  }
  size_t pos() const { return pos_; }
  bool more() const { return pos_ < end_; }
  // Copies bits [from, to) into w.
  void copy(size_t from, size_t to, BitWriter &w) const {
    for (size_t p = from; p < to; p++) w.put((d_[p >> 3] >> (7 - (p & 7))) & 1, 1);
  }

 private:
  const uint8_t *d_;
  size_t pos_, end_;
};

// Prefix-code decoder built from the encoder's code tables.
class VlcDecoder {
 public:
  void add(uint32_t code, int len, int value) {
    if (len <= 0) return;
    map_[((uint32_t)len << 24) | code] = value;
    if (len > maxlen_) maxlen_ = len;
  }
  // The value of the next code; fails on bits that start no code.
  int get(BitReader &r, const char *what) const {
    for (int len = 1; len <= maxlen_; len++) {
      auto it = map_.find(((uint32_t)len << 24) | r.peek(len));
      if (it != map_.end()) {
        r.get(len);
        return it->second;
      }
    }
    fail(std::string("invalid ") + what + " code");
  }

 private:
  std::map<uint32_t, int> map_;
  int maxlen_ = 0;
};

constexpr int RUN_EOB = 64, RUN_ESC = 65;

struct Vlcs {
  VlcDecoder addrinc, mbtype[3], cbp, motion, dmv, dclum, dcchrom, dct[2];
  Vlcs() {
    for (int i = 0; i < 33; i++) addrinc.add(enc::addrinctab[i].code, enc::addrinctab[i].len, i + 1);
    addrinc.add(0x08, 11, 100);  // macroblock_escape
    addrinc.add(0x0f, 11, 101);  // stuffing (ISO/IEC 11172-2)
    for (int t = 0; t < 3; t++)
      for (int i = 0; i < 32; i++)
        mbtype[t].add(enc::mbtypetab[t][i].code, enc::mbtypetab[t][i].len, i);
    for (int i = 0; i < 64; i++) cbp.add(enc::cbptable[i].code, enc::cbptable[i].len, i);
    for (int i = 0; i < 17; i++) motion.add(enc::motionvectab[i].code, enc::motionvectab[i].len, i);
    for (int i = 0; i < 3; i++) dmv.add(enc::dmvtab[i].code, enc::dmvtab[i].len, i - 1);
    for (int i = 0; i < 12; i++) {
      dclum.add(enc::DClumtab[i].code, enc::DClumtab[i].len, i);
      dcchrom.add(enc::DCchromtab[i].code, enc::DCchromtab[i].len, i);
    }
    for (int f = 0; f < 2; f++) {
      const enc::VLCtable(*t1)[40] = f ? enc::dct_code_tab1a : enc::dct_code_tab1;
      const enc::VLCtable(*t2)[5] = f ? enc::dct_code_tab2a : enc::dct_code_tab2;
      for (int run = 0; run < 2; run++)
        for (int l = 0; l < 40; l++) dct[f].add(t1[run][l].code, t1[run][l].len, run << 8 | (l + 1));
      for (int run = 2; run < 32; run++)
        for (int l = 0; l < 5; l++)
          dct[f].add(t2[run - 2][l].code, t2[run - 2][l].len, run << 8 | (l + 1));
      dct[f].add(f ? 0x6 : 0x2, f ? 4 : 2, RUN_EOB << 8);
      dct[f].add(0x1, 6, RUN_ESC << 8);
    }
  }
};

const Vlcs &vlcs() {
  static const Vlcs v;
  return v;
}

// ---------------------------------------------------------------------------
// Data partitioning

// Stream state the macroblock parser needs.
struct StreamState {
  bool seq = false, mpeg2 = false;
  int vertical_size = 0, chroma_format = 1;
  int picture_coding_type = 0;
  int f_code[2][2] = {{15, 15}, {15, 15}};
  int picture_structure = 3, frame_pred_frame_dct = 1, concealment_motion_vectors = 0;
  int intra_vlc_format = 0;
  bool picture_ext = false;
};

class Splitter {
 public:
  // other_headers: partition 1 gets other quantiser matrices and the other
  // scan order in its headers; a decoder must take both from partition 0.
  // Slice k is split at breakpoints[k % breakpoints.size()].
  Splitter(const std::vector<uint8_t> &in, std::vector<int> breakpoints, bool other_headers)
      : in_(in), pbs_(std::move(breakpoints)), other_(other_headers) {}

  void run() {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < in_.size(); i++)
      if (in_[i] == 0 && in_[i + 1] == 0 && in_[i + 2] == 1) {
        starts.push_back(i);
        i += 2;
      }
    if (starts.empty() || in_[starts[0] + 3] != 0xB3) fail("input is no video elementary stream");
    for (size_t k = 0; k < starts.size(); k++) {
      size_t s = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : in_.size();
      unsigned code = in_[s + 3];
      if (code >= 0x01 && code <= 0xAF)
        slice(s, e);
      else
        header(code, s, e);
    }
    if (!st_.mpeg2) fail("data partitioning needs an MPEG-2 stream");
  }

  BitWriter base, enh;

 private:
  void both(size_t s, size_t e) {
    base.bytes(&in_[s], e - s);
    enh.bytes(&in_[s], e - s);
  }

  void header(unsigned code, size_t s, size_t e) {
    BitReader r(in_.data(), s + 4, e);
    const int ext_id = e > s + 4 ? in_[s + 4] >> 4 : -1;
    if (other_ && code == 0xB3) {
      base.bytes(&in_[s], e - s);
      enh.start_code(0xB3);
      r.copy(r.pos(), r.pos() + 62, enh);  // up to constrained_parameters_flag
      for (int m = 0; m < 2; m++) {
        enh.put(1, 1);
        for (int i = 0; i < 64; i++) enh.put(m ? 200 - 2 * i : 9 + 3 * i, 8);
      }
    } else if (other_ && code == 0xB5 && ext_id == 3) {
      base.bytes(&in_[s], e - s);  // quant matrix extension: partition 0 only
    } else if (other_ && code == 0xB5 && ext_id == 8) {
      base.bytes(&in_[s], e - s);
      std::vector<uint8_t> u(in_.begin() + (long)s, in_.begin() + (long)e);
      if (u.size() < 9) fail("short picture coding extension");
      u[4 + 29 / 8] ^= 0x80 >> (29 % 8);  // alternate_scan
      enh.bytes(u.data(), u.size());
    } else {
      both(s, e);
    }
    if (code == 0xB3) {
      st_.seq = true;
      r.get(12);
      st_.vertical_size = (int)r.get(12);
    } else if (code == 0x00) {
      r.get(10);
      st_.picture_coding_type = (int)r.get(3);
      if (st_.picture_coding_type < 1 || st_.picture_coding_type > 3)
        fail("unsupported picture coding type");
      st_.picture_ext = false;
    } else if (code == 0xB5) {
      int id = (int)r.get(4);
      if (id == 1) {
        st_.mpeg2 = true;
        r.get(8 + 1);
        st_.chroma_format = (int)r.get(2);
        r.get(2);
        st_.vertical_size = (st_.vertical_size & 0xfff) | (int)r.get(2) << 12;
        // sequence_scalable_extension: data partitioning, partition 0 / 1.
        for (int layer = 0; layer < 2; layer++) {
          BitWriter &w = layer ? enh : base;
          w.start_code(0xB5);
          w.put(5, 4);
          w.put(0, 2);
          w.put(layer, 4);
          w.align();
        }
      } else if (id == 5) {
        fail("input already has a sequence scalable extension");
      } else if (id == 8) {
        for (int s2 = 0; s2 < 2; s2++)
          for (int t = 0; t < 2; t++) st_.f_code[s2][t] = (int)r.get(4);
        r.get(2);  // intra_dc_precision
        st_.picture_structure = (int)r.get(2);
        r.get(1);
        st_.frame_pred_frame_dct = (int)r.get(1);
        st_.concealment_motion_vectors = (int)r.get(1);
        r.get(1);
        st_.intra_vlc_format = (int)r.get(1);
        st_.picture_ext = true;
      }
    }
  }

  // Where a piece of a macroblock goes.
  BitWriter &to(bool partition1) { return partition1 ? enh : base; }

  void slice(size_t s, size_t e) {
    if (!st_.mpeg2 || !st_.picture_ext) fail("slice outside an MPEG-2 picture");
    BitReader r(in_.data(), s + 4, e);
    unsigned code = in_[s + 3];
    int ext = st_.vertical_size > 2800 ? (int)r.get(3) : -1;
    int qcode = (int)r.get(5);
    size_t rest = r.pos();
    pb_ = pbs_[slices_++ % pbs_.size()];
    if (r.get(1)) {
      r.get(8);
      while (r.get(1)) r.get(8);
    }
    for (int layer = 0; layer < 2; layer++) {
      BitWriter &w = layer ? enh : base;
      w.start_code(code);
      if (ext >= 0) w.put(ext, 3);
      w.put(pb_, 7);
      w.put(qcode, 5);
      r.copy(rest, r.pos(), w);
    }
    while (r.more() && r.peek(23) != 0) macroblock(r);
    base.align();
    enh.align();
  }

  int motion_code(BitReader &r) {
    int m = vlcs().motion.get(r, "motion_code");
    return m && r.get(1) ? -m : m;
  }

  void motion_vector(BitReader &r, int s, bool dmv) {
    for (int t = 0; t < 2; t++) {
      int mc = motion_code(r);
      int fc = st_.f_code[s][t];
      if (fc < 1 || fc > 9) fail("bad f_code");
      if (fc != 1 && mc != 0) r.get(fc - 1);
      if (dmv) vlcs().dmv.get(r, "dmvector");
    }
  }

  void motion_vectors(BitReader &r, int s, int motion_type) {
    bool frame = st_.picture_structure == 3;
    int count = 1;
    bool field_format = true, dmv = motion_type == 3;
    if (frame) {
      if (motion_type == 1) count = 2;
      if (motion_type == 2) field_format = false;
    } else if (motion_type == 2) {
      count = 2;
    }
    if (count == 1) {
      if (field_format && !dmv) r.get(1);
      motion_vector(r, s, dmv);
    } else {
      r.get(1);
      motion_vector(r, s, false);
      r.get(1);
      motion_vector(r, s, false);
    }
  }

  void macroblock(BitReader &r) {
    const bool frame = st_.picture_structure == 3;
    size_t p0 = r.pos();
    for (;;) {
      int inc = vlcs().addrinc.get(r, "macroblock_address_increment");
      if (inc <= 33) break;
    }
    size_t pA = r.pos();

    int type = vlcs().mbtype[st_.picture_coding_type - 1].get(r, "macroblock_type");
    const bool intra = type & 1, pattern = type & 2, back = type & 4, fwd = type & 8;
    int motion_type = 0;
    if (fwd || back) motion_type = frame && st_.frame_pred_frame_dct ? 2 : (int)r.get(2);
    else if (intra && st_.concealment_motion_vectors) motion_type = frame ? 2 : 1;
    if (frame && !st_.frame_pred_frame_dct && (intra || pattern)) r.get(1);  // dct_type
    if (type & 16) r.get(5);
    if (fwd || (intra && st_.concealment_motion_vectors)) motion_vectors(r, 0, motion_type);
    if (back) motion_vectors(r, 1, motion_type);
    if (intra && st_.concealment_motion_vectors) r.get(1);
    size_t pB = r.pos();

    const int block_count = st_.chroma_format == 1 ? 6 : st_.chroma_format == 2 ? 8 : 12;
    int cbp = 0;
    if (pattern) {
      cbp = vlcs().cbp.get(r, "coded_block_pattern");
      if (st_.chroma_format == 2) cbp = cbp << 2 | (int)r.get(2);
      if (st_.chroma_format == 3) cbp = cbp << 6 | (int)r.get(6);
    } else if (intra) {
      cbp = (1 << block_count) - 1;
    }
    size_t pC = r.pos();

    r.copy(p0, pA, to(pb_ == 1));
    r.copy(pA, pB, to(pb_ <= 2));
    r.copy(pB, pC, to(pb_ <= 3));

    for (int n = 0; n < block_count; n++)
      if (cbp & (1 << (block_count - 1 - n))) block(r, n, intra);
  }

  void block(BitReader &r, int n, bool intra) {
    const bool coef_part = pb_ >= 64;
    const int in_base = pb_ - 63;  // coefficients kept in partition 0
    if (intra) {
      size_t p = r.pos();
      int size = (n < 4 ? vlcs().dclum : vlcs().dcchrom).get(r, "dct_dc_size");
      r.get(size);
      r.copy(p, r.pos(), to(!coef_part));
    }
    const VlcDecoder &tab = vlcs().dct[intra && st_.intra_vlc_format ? 1 : 0];
    int count = 0;
    for (int i = intra ? 1 : 0;; i++) {
      size_t p = r.pos();
      int run;
      if (!intra && i == 0 && r.peek(1)) {
        r.get(2);  // 1s: run 0, level 1
        run = 0;
      } else {
        int v = tab.get(r, "DCT coefficient");
        run = v >> 8;
        if (run == RUN_ESC) {
          run = (int)r.get(6);
          if ((r.get(12) & 2047) == 0) fail("invalid escape level");
        } else if (run != RUN_EOB) {
          r.get(1);
        }
      }
      r.copy(p, r.pos(), to(!(coef_part && count < in_base)));
      if (run == RUN_EOB) return;
      i += run;
      if (i > 63) fail("coefficients beyond the end of a block");
      count++;
    }
  }

  const std::vector<uint8_t> &in_;
  std::vector<int> pbs_;
  size_t slices_ = 0;
  int pb_ = 0;
  bool other_;
  StreamState st_;
};

// ---------------------------------------------------------------------------
// SNR scalability

uint32_t rng_state = 1;
uint32_t rnd() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}
int rnd(int n) { return (int)(rnd() % (uint32_t)n); }

// Coders of single syntax elements with the encoder's tables.
void put_addrinc(BitWriter &w, int n) {
  while (n > 33) {
    w.put(0x08, 11);
    n -= 33;
  }
  w.put(enc::addrinctab[n - 1].code, enc::addrinctab[n - 1].len);
}

void put_dc(BitWriter &w, bool lum, int diff) {
  int a = diff < 0 ? -diff : diff, size = 0;
  while (a >> size) size++;
  if (size > 11) fail("DC differential out of range");
  const enc::sVLCtable &t = lum ? enc::DClumtab[size] : enc::DCchromtab[size];
  w.put(t.code, t.len);
  if (size) w.put(diff > 0 ? diff : diff + (1 << size) - 1, size);
}

void put_coef(BitWriter &w, int run, int level, int vlc, bool first) {
  int a = level < 0 ? -level : level;
  if (first && run == 0 && a == 1) {
    w.put(2 | (level < 0), 2);
    return;
  }
  const enc::VLCtable *e = nullptr;
  if (run < 2 && a <= 40) e = vlc ? &enc::dct_code_tab1a[run][a - 1] : &enc::dct_code_tab1[run][a - 1];
  else if (run >= 2 && run < 32 && a <= 5)
    e = vlc ? &enc::dct_code_tab2a[run - 2][a - 1] : &enc::dct_code_tab2[run - 2][a - 1];
  if (e && e->len) {
    w.put(e->code, e->len);
    w.put(level < 0, 1);
    return;
  }
  w.put(1, 6);
  w.put(run, 6);
  w.put((uint32_t)level & 0xfff, 12);
}

// The end of a slice header: sometimes with intra_slice_flag, intra_slice,
// the reserved bits and extra_information_slice bytes.
void slice_extra(BitWriter &w, bool intra) {
  if (rnd(3) == 0) {
    w.put(1, 1);
    w.put(intra, 1);
    w.put(0, 7);
    for (int n = rnd(3); n > 0; n--) {
      w.put(1, 1);
      w.put(rnd(256), 8);
    }
  }
  w.put(0, 1);
}

void put_eob(BitWriter &w, int vlc) {
  if (vlc) w.put(0x6, 4);
  else w.put(0x2, 2);
}

void put_motion(BitWriter &w, int delta, int r_size) {
  int f = 1 << r_size, range = 32 * f;
  if (delta > 16 * f - 1) delta -= range;
  if (delta < -16 * f) delta += range;
  if (delta == 0) {
    w.put(enc::motionvectab[0].code, enc::motionvectab[0].len);
    return;
  }
  int a = delta < 0 ? -delta : delta;
  int code = (a - 1) / f + 1, residual = (a - 1) % f;
  w.put(enc::motionvectab[code].code, enc::motionvectab[code].len);
  w.put(delta < 0, 1);
  if (r_size) w.put(residual, r_size);
}

void put_cbp(BitWriter &w, int cbp, int chroma_format) {
  int c420 = chroma_format == 2 ? cbp >> 2 : cbp;
  w.put(enc::cbptable[c420].code, enc::cbptable[c420].len);
  if (chroma_format == 2) w.put(cbp & 3, 2);
}

// Forward DCT (orthonormal 8x8, as ISO/IEC 13818-2 Annex A defines the
// inverse), double precision.
void fdct(const double in[64], double out[64]) {
  static double c[8][8];
  static bool init = false;
  if (!init) {
    for (int u = 0; u < 8; u++)
      for (int x = 0; x < 8; x++)
        c[u][x] = (u ? 0.5 : std::sqrt(0.125)) * std::cos((2 * x + 1) * u * M_PI / 16);
    init = true;
  }
  double tmp[64];
  for (int y = 0; y < 8; y++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int x = 0; x < 8; x++) s += c[u][x] * in[8 * y + x];
      tmp[8 * y + u] = s;
    }
  for (int v = 0; v < 8; v++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int y = 0; y < 8; y++) s += c[v][y] * tmp[8 * y + u];
      out[8 * v + u] = s;
    }
}

struct Plane {
  int w = 0, h = 0;
  std::vector<uint8_t> p;
  void init(int w_, int h_) {
    w = w_;
    h = h_;
    p.assign((size_t)w * h, 0);
  }
  uint8_t &at(int x, int y) {
    if (x < 0 || y < 0 || x >= w || y >= h) fail("model: sample outside the picture");
    return p[(size_t)y * w + x];
  }
};
struct Picture {
  Plane c[3];
};

// One macroblock of the enhancement layer as the generator wrote it.
struct EnhMb {
  int mba = 0;
  bool pattern = false;
  int dct_type = 0;
  int blocks[12][64];
};
// One enhancement slice: vertical position code and its macroblocks with
// their address increments.
struct EnhSlice {
  int row_code = 1;
  int qcode = 1;
  std::vector<int> inc;
  std::vector<EnhMb> mbs;
};

class SnrGenerator {
 public:
  int W = 64, H = 64, frames = 4, chroma_format = 1;
  bool field_pictures = false;
  std::string mode = "normal";
  // scalable_mode code of the enhancement layer's sequence scalable
  // extension (2 SNR; others only for refusal tests), -1: none at all.
  int ext_mode = 2;

  void run(const std::string &base_name, const std::string &enh_name, const std::string &expect) {
    if (W % 16 || H % 32 || W < 16 || H < 32 || W > 4096 || H > 2800)
      fail("width must be a multiple of 16, height a multiple of 32");
    mbw = W / 16;
    mbh = H / 16;
    block_count = chroma_format == 1 ? 6 : 8;
    cw = W / 2;
    ch = chroma_format == 1 ? H / 2 : H;
    Initialize_Fast_IDCT();
    for (int i = 0; i < 64; i++) enh_matrix[i] = 16 + (i % 8) * 2 + (i / 8) * 3;  // raster
    for (Picture *p : {&ref, &cur})
      for (int k = 0; k < 3; k++) p->c[k].init(k ? cw : W, k ? ch : H);

    for (int layer = 0; layer < 2; layer++) sequence_headers(layer ? enh : base, layer);
    for (int f = 0; f < frames; f++) {
      int type = f == 0 ? 1 : 2;
      if (field_pictures) {
        picture(f, type, 1);
        picture(f, type, 2);
      } else {
        picture(f, type, 3);
      }
      char name[512];
      if (!qv_format_name(name, sizeof name - 4, expect.c_str(), f)) fail("EXPECTED too long");
      for (int k = 0; k < 3; k++)
        write_all(std::string(name) + (k == 0 ? ".Y" : k == 1 ? ".U" : ".V"), cur.c[k].p);
      std::swap(ref, cur);
    }
    for (BitWriter *w : {&base, &enh}) w->start_code(0xB7);
    write_all(base_name, base.data());
    write_all(enh_name, enh.data());
  }

 private:
  int mbw = 0, mbh = 0, block_count = 6, cw = 0, ch = 0;
  int enh_matrix[64];
  // The enhancement blocks of the last macroblock the decoder read; they
  // stay from one picture to the next.
  int eblk_[12][64] = {};
  // Macroblocks that start a base slice.
  std::vector<bool> base_start;
  Picture ref, cur;
  BitWriter base, enh;
  // Picture settings: type, structure (1 top field, 2 bottom field,
  // 3 frame), size in macroblock rows and luminance lines.
  int pict_type = 1, intra_vlc = 0, structure = 3, rows = 0, PH = 0;
  bool frame() const { return structure == 3; }
  int parity() const { return structure == 2; }
  // Prediction sources: the reference frame, or for field pictures the
  // fields a field select bit chooses.
  Picture srcs[2];
  static constexpr int intra_dc_precision = 1, base_alt_scan = 0, enh_alt_scan = 1;
  static constexpr int fcode = 2, r_size = 1;

  void sequence_headers(BitWriter &w, int layer) {
    w.start_code(0xB3);
    w.put(W, 12);
    w.put(H, 12);
    w.put(1, 4);      // square samples
    w.put(3, 4);      // 25 frames/s
    w.put(20000, 18);  // bit rate / 400
    w.put(1, 1);
    w.put(112, 10);  // vbv_buffer_size
    w.put(0, 1);
    w.put(0, 1);  // default intra matrix
    if (layer) {
      w.put(1, 1);
      for (int i = 0; i < 64; i++) w.put(enh_matrix[zig_zag_scan[i]], 8);
    } else {
      w.put(0, 1);
    }
    w.start_code(0xB5);
    w.put(1, 4);
    w.put(0x38, 8);  // SNR profile, main level
    w.put(0, 1);     // interlaced sequence
    w.put(chroma_format, 2);
    w.put(0, 2);
    w.put(0, 2);
    w.put(0, 12);
    w.put(1, 1);
    w.put(0, 8);
    w.put(1, 1);  // low delay: no B pictures
    w.put(0, 2);
    w.put(0, 5);
    if (layer && ext_mode >= 0) {
      w.start_code(0xB5);
      w.put(5, 4);
      w.put(ext_mode, 2);  // 2: SNR scalability
      w.put(1, 4);         // layer_id
      if (ext_mode == 1) {  // spatial: a lower layer of the same size
        w.put(W, 14);
        w.put(1, 1);
        w.put(H, 14);
        for (int i = 0; i < 4; i++) w.put(1, 5);
      }
    }
    w.start_code(0xB8);
    w.put(1 << 12, 25);  // 00:00:00:00 with the marker bit
    w.put(1, 1);         // closed GOP
    w.put(0, 1);
  }

  void picture_header(BitWriter &w, int f, int layer) {
    w.start_code(0x00);
    w.put(f, 10);
    w.put(pict_type, 3);
    w.put(0xffff, 16);
    if (pict_type == 2) {
      w.put(0, 1);
      w.put(7, 3);
    }
    w.put(0, 1);
    w.start_code(0xB5);
    w.put(8, 4);
    w.put(pict_type == 2 ? fcode : 15, 4);
    w.put(pict_type == 2 ? fcode : 15, 4);
    w.put(15, 4);
    w.put(15, 4);
    w.put(intra_dc_precision, 2);
    w.put(structure, 2);
    w.put(frame(), 1);  // top field first (0 in field pictures)
    w.put(0, 1);  // frame_pred_frame_dct 0: dct_type per macroblock
    w.put(0, 1);
    w.put(layer, 1);  // q_scale_type: linear in the base, non-linear above
    w.put(intra_vlc, 1);
    w.put(layer ? enh_alt_scan : base_alt_scan, 1);
    w.put(0, 1);
    w.put(0, 1);
    w.put(0, 1);  // progressive_frame
    w.put(0, 1);
  }

  // The source picture the generator codes (any deterministic content).
  int source(int k, int x, int y, int f) const {
    double v;
    if (k == 0) {
      v = 128 + 70 * std::sin((x + 3.0 * f) / 6.0) * std::cos((y - 2.0 * f) / 5.0);
      int cx = 8 + 3 * f, cy = 10 + 2 * f;
      if (x >= cx && x < cx + 20 && y >= cy && y < cy + 14) v = 230 - (x + y) % 7 * 9;
    } else {
      v = 128 + (k == 1 ? 50 : -40) * std::cos((x - f) / 4.0 + y / 9.0);
    }
    int i = (int)std::lround(v);
    return i < 0 ? 0 : i > 255 ? 255 : i;
  }

  // A source sample at (x, y) of the picture being coded (a field's lines
  // for field pictures).
  int sample(int k, int x, int y, int f) const {
    return source(k, x, frame() ? y : 2 * y + parity(), f);
  }

  // One field of a frame as a picture of its own.
  static Picture field_of(const Picture &p, int par) {
    Picture r;
    for (int k = 0; k < 3; k++) {
      const Plane &s = p.c[k];
      r.c[k].init(s.w, s.h / 2);
      for (int y = 0; y < s.h / 2; y++)
        std::memcpy(&r.c[k].p[(size_t)y * s.w], &s.p[(size_t)(2 * y + par) * s.w], (size_t)s.w);
    }
    return r;
  }

  // Geometry of block n of the macroblock at (bx, by) (luminance position):
  // component, top-left sample, line step (1 or 2 lines).
  void block_place(int n, int bx, int by, int dct_type, int &k, int &x, int &y, int &step) const {
    if (n < 4) {
      k = 0;
      x = bx + 8 * (n & 1);
      if (dct_type) {
        y = by + ((n & 2) >> 1);
        step = 2;
      } else {
        y = by + 8 * ((n & 2) >> 1);
        step = 1;
      }
      return;
    }
    k = (n & 1) + 1;
    x = bx / 2;
    int cy = chroma_format == 1 ? by / 2 : by;
    if (dct_type && chroma_format != 1) {
      y = cy + ((n & 2) >> 1);
      step = 2;
    } else {
      y = cy + 8 * ((n & 2) >> 1);
      step = 1;
    }
  }

  // Prediction with vector (dx, dy) in half samples from src (a frame, or
  // a field for field pictures).
  void predict(int bx, int by, int dx, int dy, Picture &src, Picture &dst) {
    for (int k = 0; k < 3; k++) {
      int w = 16, h = 16, x0 = bx, y0 = by, vx = dx, vy = dy;
      if (k) {
        w = 8;
        x0 = bx / 2;
        vx = dx / 2;
        if (chroma_format == 1) {
          h = 8;
          y0 = by / 2;
          vy = dy / 2;
        }
      }
      int ix = vx >> 1, iy = vy >> 1, hx = vx & 1, hy = vy & 1;
      for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
          Plane &r = src.c[k];
          int a = r.at(x0 + i + ix, y0 + j + iy);
          int v;
          if (hx && hy)
            v = (a + r.at(x0 + i + ix + 1, y0 + j + iy) + r.at(x0 + i + ix, y0 + j + iy + 1) +
                 r.at(x0 + i + ix + 1, y0 + j + iy + 1) + 2) >> 2;
          else if (hx)
            v = (a + r.at(x0 + i + ix + 1, y0 + j + iy) + 1) >> 1;
          else if (hy)
            v = (a + r.at(x0 + i + ix, y0 + j + iy + 1) + 1) >> 1;
          else
            v = a;
          dst.c[k].at(x0 + i, y0 + j) = (uint8_t)v;
        }
    }
  }

  // A vector (half samples) for the macroblock at (bx, by) whose prediction
  // stays inside the reference picture.
  int vector(int pos, int size, int limit) {
    int v = rnd(17) - 8;
    while (pos + (v >> 1) < 0 || pos + (v >> 1) + size + (v & 1) > limit) v += v < 0 ? 1 : -1;
    return v;
  }

  struct BaseMb {
    int type = 0;  // macroblock_type bits; -1 skipped
    int qcode = 0;
    int mv[2] = {0, 0};
    int fsel = 0;  // field select of field pictures
    int dct_type = 0;
    int levels[12][64];  // scan order
    int deq[12][64];     // raster order, dequantised
    double F[12][64];    // DCT of the prediction error, raster order
  };

  static int quant_nonintra(double v, int q, int w) {
    int m = (int)(std::fabs(v) * 16.0 / (q * w));
    if (m > 300) m = 300;
    return v < 0 ? -m : m;
  }
  static int deq_nonintra(int level, int q, int w) {
    int m = level < 0 ? -level : level;
    if (!m) return 0;
    int v = ((2 * m + 1) * q * w) >> 5;
    return level < 0 ? -v : v;
  }

  void picture(int f, int type, int picture_structure) {
    pict_type = type;
    intra_vlc = type == 1;
    structure = picture_structure;
    rows = frame() ? mbh : mbh / 2;
    PH = 16 * rows;
    const bool enh_ended = mode == "cut" && 2 * f >= frames;
    for (int layer = 0; layer < 2 - enh_ended; layer++) picture_header(layer ? enh : base, f, layer);
    if (frame()) {
      srcs[0] = ref;
    } else {
      // The second field of a frame refers to the first field of the same
      // frame for the opposite parity.
      for (int s = 0; s < 2; s++)
        srcs[s] = field_of(structure == 2 && s == 0 ? cur : ref, s);
    }

    const int mbcount = mbw * rows;
    std::vector<BaseMb> mbs(mbcount);
    Picture pred, out;
    for (int k = 0; k < 3; k++) {
      pred.c[k].init(k ? cw : W, (k ? ch : H) / (frame() ? 1 : 2));
      out.c[k].init(k ? cw : W, (k ? ch : H) / (frame() ? 1 : 2));
    }

    // Base layer, one slice per macroblock row.
    // Base layer: slices of whole rows or parts of rows.
    base_start.assign((size_t)mbcount, false);
    for (int row = 0; row < rows; row++) {
      base_start[(size_t)row * mbw] = true;
      if (!(mode == "beyond" && row == rows - 1))
        for (int c = 1; c < mbw; c++)
          if (rnd(6) == 0) base_start[(size_t)row * mbw + c] = true;
    }
    for (int row = 0; row < rows; row++) {
      int qcode = 0, dc_pred[3] = {0, 0, 0}, pmv[2] = {0, 0};
      int pending = 0;  // skipped macroblocks before the next coded one
      int slice_col = 0;  // column where the slice started
      for (int col = 0; col < mbw; col++) {
        BaseMb &mb = mbs[row * mbw + col];
        const int bx = 16 * col, by = 16 * row;
        bool first = base_start[(size_t)row * mbw + col];
        bool last = col == mbw - 1 || base_start[(size_t)row * mbw + col + 1];
        if (first) {
          qcode = 2 + rnd(8);
          base.start_code(row + 1);
          base.put(qcode, 5);
          slice_extra(base, type == 1);
          dc_pred[0] = dc_pred[1] = dc_pred[2] = 0;
          pmv[0] = pmv[1] = 0;
          pending = 0;
          slice_col = col;
        }
        int choice = type == 1 ? 0 : rnd(8);
        bool intra = type == 1 || choice == 0;
        bool skip = !intra && choice == 1 && !first && !last;
        bool mc = !intra && !skip && choice >= 4;
        mb.fsel = parity();  // no vectors: the field of the same parity
        if (mc) {
          mb.mv[0] = vector(bx, 16, W);
          mb.mv[1] = vector(by, 16, PH);
          if (!frame()) mb.fsel = rnd(2);
        }
        if (intra) {
          for (int k = 0; k < 3; k++)
            std::fill(pred.c[k].p.begin(), pred.c[k].p.end(), (uint8_t)128);
        } else {
          predict(bx, by, mb.mv[0], mb.mv[1], srcs[frame() ? 0 : mb.fsel], pred);
        }
        mb.dct_type = frame() ? rnd(2) : 0;
        bool quant = !skip && rnd(4) == 0;
        const int old_qcode = qcode;
        if (quant) {
          qcode = 1 + rnd(15);
          mb.qcode = qcode;
        }
        const int q = 2 * qcode;
        int cbp = 0;
        for (int n = 0; n < block_count; n++) {
          int k, x, y, step;
          block_place(n, bx, by, mb.dct_type, k, x, y, step);
          double e[64];
          for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++)
              e[8 * j + i] = sample(k, x + i, y + step * j, f) - pred.c[k].at(x + i, y + step * j);
          fdct(e, mb.F[n]);
          std::memset(mb.levels[n], 0, sizeof mb.levels[n]);
          std::memset(mb.deq[n], 0, sizeof mb.deq[n]);
          if (skip) continue;
          for (int i = 0; i < 64; i++) {
            int j = scan[base_alt_scan][i];
            double v = mb.F[n][j];
            int level;
            if (intra && i == 0) {
              level = (int)std::lround(v / (8 >> intra_dc_precision));
              mb.deq[n][0] = level * (8 >> intra_dc_precision);
            } else if (intra) {
              int W8 = default_intra_quantizer_matrix[j];
              int m = (int)std::lround(std::fabs(v) * 16.0 / (q * W8));
              if (m > 2047) m = 2047;
              level = v < 0 ? -m : m;
              int d = (m * q * W8) >> 4;
              mb.deq[n][j] = v < 0 ? -d : d;
            } else {
              level = quant_nonintra(v, q, 16);
              mb.deq[n][j] = deq_nonintra(level, q, 16);
            }
            mb.levels[n][i] = level;
          }
          bool any = false;
          for (int i = intra ? 1 : 0; i < 64; i++) any |= mb.levels[n][i] != 0;
          if (any || intra) cbp |= 1 << (block_count - 1 - n);
        }
        if (!intra && !skip && cbp == 0 && !mc) {
          if (!first && !last) skip = true;
          else mc = true;  // zero vector, not coded
        }
        if (skip) {
          qcode = old_qcode;
          mb.type = -1;
          mb.mv[0] = mb.mv[1] = 0;
          mb.fsel = parity();
          for (int n = 0; n < block_count; n++) std::memset(mb.deq[n], 0, sizeof mb.deq[n]);
          pending++;
          pmv[0] = pmv[1] = 0;
          dc_pred[0] = dc_pred[1] = dc_pred[2] = 0;
          continue;
        }
        int t = intra ? 1 : (mc ? 8 : 0) | (cbp ? 2 : 0);
        if (quant) t |= 16;
        if (!intra && !(t & 2) && (t & 16)) {
          // No quantiser without coefficients (all of them are zero anyway).
          t &= ~16;
          qcode = old_qcode;
        }
        mb.type = t;
        if (!(t & 2) && !intra) mb.dct_type = 0;
        if (!(t & 8)) mb.fsel = parity();
        put_addrinc(base, col == slice_col ? col + 1 : pending + 1);
        pending = 0;
        base.put(enc::mbtypetab[type - 1][t].code, enc::mbtypetab[type - 1][t].len);
        if (t & 8) base.put(frame() ? 2 : 1, 2);  // frame / field motion
        if ((t & 3) && frame()) base.put(mb.dct_type, 1);
        if (t & 16) base.put(qcode, 5);
        if (t & 8) {
          if (!frame()) base.put(mb.fsel, 1);
          for (int c = 0; c < 2; c++) {
            put_motion(base, mb.mv[c] - pmv[c], r_size);
            pmv[c] = mb.mv[c];
          }
        } else {
          pmv[0] = pmv[1] = 0;
        }
        if ((t & 2) && !intra) put_cbp(base, cbp, chroma_format);
        if (!intra) dc_pred[0] = dc_pred[1] = dc_pred[2] = 0;
        for (int n = 0; n < block_count; n++) {
          if (!(cbp & (1 << (block_count - 1 - n)))) {
            std::memset(mb.deq[n], 0, sizeof mb.deq[n]);
            continue;
          }
          int run = 0;
          bool firstc = true;
          int i0 = 0;
          if (intra) {
            int cc = n < 4 ? 0 : (n & 1) + 1;
            put_dc(base, n < 4, mb.levels[n][0] - dc_pred[cc]);
            dc_pred[cc] = mb.levels[n][0];
            i0 = 1;
          }
          for (int i = i0; i < 64; i++) {
            int l = mb.levels[n][i];
            if (!l) {
              run++;
              continue;
            }
            put_coef(base, run, l, intra ? intra_vlc : 0, !intra && firstc);
            firstc = false;
            run = 0;
          }
          put_eob(base, intra ? intra_vlc : 0);
        }
      }
    }

    std::vector<EnhSlice> slices = enhancement(mbs, f);
    reconstruct(mbs, slices, out);
    if (frame()) {
      cur = out;
    } else {
      for (int k = 0; k < 3; k++)
        for (int y = 0; y < out.c[k].h; y++)
          std::memcpy(&cur.c[k].p[(size_t)(2 * y + parity()) * out.c[k].w],
                      &out.c[k].p[(size_t)y * out.c[k].w], (size_t)out.c[k].w);
    }
  }

  // Chooses and writes the enhancement layer of the picture.
  std::vector<EnhSlice> enhancement(std::vector<BaseMb> &mbs, int f) {
    std::vector<EnhSlice> slices;
    int erows = rows;
    if (mode == "short") erows = rows / 2;
    if ((mode == "holes" && f % 2) || (mode == "cut" && 2 * f >= frames)) erows = 0;
    for (int row = 0; row < erows; row++) {
      // Slices of this row: [start, end) column ranges.
      // Every base slice starts an enhancement slice; more may start between.
      std::vector<int> cuts = {0};
      for (int c = 1; c < mbw; c++)
        if (base_start[(size_t)row * mbw + c] || (mode == "normal" && rnd(5) == 0))
          cuts.push_back(c);
      cuts.push_back(mbw);
      for (size_t s = 0; s + 1 < cuts.size(); s++) {
        EnhSlice sl;
        sl.row_code = mode == "beyond" && row == rows - 1 ? rows + 2 : row + 1;
        int qcode = 1 + rnd(6);
        sl.qcode = qcode;
        int last_coded = -1;  // the first increment gives the column
        for (int col = cuts[s]; col < cuts[s + 1]; col++) {
          bool edge = col == cuts[s] || col == cuts[s + 1] - 1;
          int choice = mode == "skip" ? (edge ? 1 : 0) : rnd(8);
          if (choice == 0 && edge) choice = 1;
          if (choice == 0) continue;  // skipped
          EnhMb m;
          m.mba = row * mbw + col;
          std::memset(m.blocks, 0, sizeof m.blocks);
          bool quant = choice == 2;
          const int old_qcode = qcode;
          if (quant) qcode = 1 + rnd(8);
          int q = non_linear_mquant_table[qcode];
          int cbp = 0;
          int levels[12][64];
          const BaseMb &b = mbs[m.mba];
          for (int n = 0; n < block_count && choice != 1; n++) {
            for (int i = 0; i < 64; i++) {
              int j = scan[enh_alt_scan][i];
              int l = quant_nonintra(b.F[n][j] - b.deq[n][j], q, enh_matrix[j]);
              levels[n][i] = l;
              m.blocks[n][j] = deq_nonintra(l, q, enh_matrix[j]);
            }
            if (rnd(16) == 0) {  // a large refinement: saturation
              int i = rnd(64), j = scan[enh_alt_scan][i];
              int l = (rnd(2) ? 1 : -1) * (100 + rnd(200));
              levels[n][i] = l;
              m.blocks[n][j] = deq_nonintra(l, q, enh_matrix[j]);
            }
            for (int i = 0; i < 64; i++)
              if (levels[n][i]) cbp |= 1 << (block_count - 1 - n);
          }
          m.pattern = cbp != 0;
          if (!m.pattern) {
            std::memset(m.blocks, 0, sizeof m.blocks);
            qcode = old_qcode;
            quant = false;
          }
          m.dct_type = !frame() ? 0 : rnd(8) == 0 ? !b.dct_type : b.dct_type;
          sl.inc.push_back(col - last_coded);
          last_coded = col;
          // Table B-8: 1 coded, 01 coded with quantiser, 001 not coded.
          BitWriter &w = enh;
          if (sl.mbs.empty()) {
            w.start_code(sl.row_code);
            w.put(sl.qcode, 5);
            slice_extra(w, false);
          }
          put_addrinc(w, sl.inc.back());
          if (!m.pattern) {
            w.put(1, 3);
          } else {
            if (quant) w.put(1, 2);
            else w.put(1, 1);
            if (frame()) w.put(m.dct_type, 1);
            if (quant) w.put(qcode, 5);
            put_cbp(w, cbp, chroma_format);
            for (int n = 0; n < block_count; n++) {
              if (!(cbp & (1 << (block_count - 1 - n)))) continue;
              int run = 0;
              bool firstc = true;
              for (int i = 0; i < 64; i++) {
                if (!levels[n][i]) {
                  run++;
                  continue;
                }
                put_coef(w, run, levels[n][i], 0, firstc);
                firstc = false;
                run = 0;
              }
              put_eob(w, 0);
            }
          }
          sl.mbs.push_back(m);
        }
        slices.push_back(sl);
      }
    }
    return slices;
  }

  // The pictures a decoder of both layers produces.  The enhancement
  // layer is followed as the decoder reads it: one macroblock at a time,
  // its slices found at their start codes, and its blocks kept from one
  // macroblock to the next when the layer says nothing for a macroblock
  // (out of step, ended early, beyond the picture, no slices at all).
  void reconstruct(const std::vector<BaseMb> &mbs, const std::vector<EnhSlice> &slices,
                   Picture &cur) {
    const int MBAmax = mbw * rows;
    int (&eblk)[12][64] = eblk_;
    size_t si = 0, mi = 0;      // next slice / next macroblock in it
    bool in_slice = false;      // a slice has been entered and not finished
    bool data_pending = false;  // its increment is read, the macroblock not
    for (int row = 0; row < rows; row++) {
      int snr_mba = 0, snr_inc = 0;
      int dct_type = 0;
      for (int col = 0; col < mbw; col++) {
        const int mba = row * mbw + col;
        const BaseMb &b = mbs[mba];
        if (base_start[(size_t)mba]) {  // the decoder's slice state starts afresh
          snr_mba = snr_inc = 0;
          dct_type = 0;
        }
        if (b.type >= 0) dct_type = b.dct_type;
        // Enhancement macroblock for this address.
        do {
          if (snr_inc == 0) {
            if (!in_slice) {
              if (si == slices.size()) break;  // no further slice
              const EnhSlice &s = slices[si];
              in_slice = true;
              mi = 0;
              snr_inc = s.inc[0];
              snr_mba = (s.row_code - 1) * mbw + snr_inc - 1;
              snr_inc = 1;
              data_pending = true;
            } else {
              if (snr_mba >= MBAmax) break;
              if (data_pending) fail("model: enhancement increment read inside a macroblock");
              snr_inc = slices[si].inc[mi];
              data_pending = true;
            }
          }
          if (snr_mba != mba) break;
          if (snr_inc == 1) {
            const EnhMb &m = slices[si].mbs[mi];
            if (m.pattern) dct_type = m.dct_type;
            std::memcpy(eblk, m.blocks, sizeof eblk);
            data_pending = false;
            if (++mi == slices[si].mbs.size()) {
              in_slice = false;
              si++;
            }
          } else {
            std::memset(eblk, 0, sizeof eblk);
          }
        } while (false);
        snr_mba++;
        snr_inc--;

        const int bx = 16 * col, by = 16 * row;
        const bool intra = b.type >= 0 && (b.type & 1);
        if (!intra) predict(bx, by, b.mv[0], b.mv[1], srcs[frame() ? 0 : b.fsel], cur);
        for (int n = 0; n < block_count; n++) {
          short blk[64];
          int sum = 0;
          for (int i = 0; i < 64; i++) {
            int v = b.deq[n][i] + eblk[n][i];
            v = v > 2047 ? 2047 : v < -2048 ? -2048 : v;
            blk[i] = (short)v;
            sum += v;
          }
          if ((sum & 1) == 0) blk[63] ^= 1;
          Fast_IDCT(blk);
          int k, x, y, step;
          block_place(n, bx, by, dct_type, k, x, y, step);
          for (int j = 0; j < 8; j++)
            for (int i = 0; i < 8; i++) {
              uint8_t &s = cur.c[k].at(x + i, y + step * j);
              int v = blk[8 * j + i] + (intra ? 128 : s);
              s = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
      }
      // A new base slice starts every row; the enhancement reader stays
      // where it is.
    }
  }
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: qvlayers split [-x] BREAKPOINT in.m2v base.m2v enh.m2v\n"
      "       qvlayers snr [-w W] [-h H] [-n FRAMES] [-c 420|422] [-p frame|field]\n"
      "                    [-s SEED]\n"
      "                    [-m normal|skip|short|beyond|holes|cut]\n"
      "                    [-x snr|dp|spatial|temporal|none]\n"
      "                    base.m2v enh.m2v EXPECTED\n"
      "split: data partitioning of a single-layer MPEG-2 stream at priority_breakpoint\n"
      "       BREAKPOINT (1, 2, 3 or 64..127, or a list such as 1,66,3 for successive\n"
      "       slices); -x: other matrices and scan in the\n"
      "       headers of partition 1 (a decoder must use partition 0's).\n"
      "snr:   SNR scalable base and enhancement layers and the expected pictures\n"
      "       (EXPECTED: name template with one integer conversion, e.g. exp%d).\n"
      "       -m skip: every enhancement macroblock empty; short: enhancement slices\n"
      "       for the upper half only; beyond: the last row's enhancement slice lies\n"
      "       below the picture; holes: no enhancement slices in odd pictures;\n"
      "       cut: the enhancement layer ends after the first half of the pictures.\n"
      "       -x: the enhancement layer's scalable mode (only\n"
      "       snr makes a valid pair; the others are for refusal tests).\n",
      stderr);
  std::exit(1);
}

int number(const char *s) {
  char *end;
  long v = std::strtol(s, &end, 10);
  if (*s == 0 || *end != 0 || v < 0 || v > 100000) usage();
  return (int)v;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) usage();
  std::string cmd = argv[1];
  if (cmd == "split") {
    bool other = argc > 2 && std::string(argv[2]) == "-x";
    if (argc != 6 + other) usage();
    std::vector<int> pbs;
    std::string list = argv[2 + other];
    for (size_t p = 0, q; p <= list.size(); p = q + 1) {
      q = list.find(',', p);
      if (q == std::string::npos) q = list.size();
      int pb = number(list.substr(p, q - p).c_str());
      if (!(pb >= 1 && pb <= 3) && !(pb >= 64 && pb <= 127))
        fail("priority breakpoint must be 1, 2, 3 or 64..127");
      pbs.push_back(pb);
    }
    std::vector<uint8_t> in = read_all(argv[3 + other]);
    Splitter s(in, pbs, other);
    s.run();
    write_all(argv[4 + other], s.base.data());
    write_all(argv[5 + other], s.enh.data());
    return 0;
  }
  if (cmd == "snr") {
    SnrGenerator g;
    int i = 2;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
      std::string o = argv[i];
      if (o == "-w") g.W = number(argv[i + 1]);
      else if (o == "-h") g.H = number(argv[i + 1]);
      else if (o == "-n") g.frames = number(argv[i + 1]);
      else if (o == "-c" && std::string(argv[i + 1]) == "420") g.chroma_format = 1;
      else if (o == "-c" && std::string(argv[i + 1]) == "422") g.chroma_format = 2;
      else if (o == "-s") rng_state = (uint32_t)number(argv[i + 1]) * 2654435761u + 1;
      else if (o == "-m") g.mode = argv[i + 1];
      else if (o == "-p" && std::string(argv[i + 1]) == "frame") g.field_pictures = false;
      else if (o == "-p" && std::string(argv[i + 1]) == "field") g.field_pictures = true;
      else if (o == "-x") {
        static const char *const names[] = {"dp", "spatial", "snr", "temporal"};
        g.ext_mode = -2;
        for (int k = 0; k < 4; k++)
          if (std::string(argv[i + 1]) == names[k]) g.ext_mode = k;
        if (std::string(argv[i + 1]) == "none") g.ext_mode = -1;
        if (g.ext_mode == -2) usage();
      }
      else usage();
    }
    if (argc - i != 3) usage();
    if (g.mode != "normal" && g.mode != "skip" && g.mode != "short" && g.mode != "beyond" &&
        g.mode != "holes" && g.mode != "cut")
      usage();
    if (g.frames < 1 || g.frames > 1000) usage();
    if (!qv_pattern_ok(argv[i + 2], 1, false)) fail("EXPECTED needs one integer conversion");
    g.run(argv[i], argv[i + 1], argv[i + 2]);
    return 0;
  }
  usage();
}
