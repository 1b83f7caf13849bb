#include "encoder/ratectl.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "common/tables.h"
#include "encoder/encoder.h"
#include "encoder/putbits.h"

namespace enc {

// Quantiser value -> nearest non-linear quantiser_scale_code (our rounding).
const unsigned char map_non_linear_mquant[113] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  8,  9,  9,  10, 10, 11, 11,  // 0..15
    12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 16, 17, 17, 17, 18, 18,  // 16..31
    18, 18, 19, 19, 19, 19, 20, 20, 20, 20, 21, 21, 21, 21, 22, 22,  // 32..47
    22, 22, 23, 23, 23, 23, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25,  // 48..63
    25, 25, 25, 25, 26, 26, 26, 26, 26, 26, 26, 26, 27, 27, 27, 27,  // 64..79
    27, 27, 27, 27, 28, 28, 28, 28, 28, 28, 28, 29, 29, 29, 29, 29,  // 80..95
    29, 29, 29, 29, 29, 30, 30, 30, 30, 30, 30, 30, 31, 31, 31, 31,  // 96..111
    31};                                                             // 112

namespace {

// floor(x + 0.5) as int; values beyond the int range saturate (so the
// conversion stays defined when extreme parameters blow a quotient up).
inline int round_int(double x) {
  double y = std::floor(x + 0.5);
  if (y >= (double)INT_MAX) return INT_MAX;
  if (y >= (double)INT_MIN) return (int)y;
  return INT_MIN;  // below the range, or not a number
}

// A sum of controller values, saturated to the int range: the start values
// come from the parameter file and may be anywhere in it.
inline int sat_int(long long v) {
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

// 2 * floor(x + 0.5) clamped to the linear quantiser range 2..62.
inline int linear_mquant(double x) {
  int m = round_int(x);
  if (m > 31) return 62;
  if (m < 1) return 2;
  return 2 * m;
}

// floor(x + 0.5) clamped to 1..112, mapped onto the non-linear scale.
inline int non_linear_mquant(double x) {
  int m = round_int(x);
  if (m < 1) m = 1;
  if (m > 112) m = 112;
  return non_linear_mquant_table[map_non_linear_mquant[m]];
}

}  // namespace

void Encoder::rc_init_seq() {
  // reaction parameter: two pictures' worth of bits
  if (r == 0) r = round_int(2.0 * bit_rate / frame_rate);

  if (avg_act == 0.0) avg_act = 400.0;

  R = 0;

  // global complexity measures
  if (Xi == 0) Xi = round_int(160.0 * bit_rate / 115.0);
  if (Xp == 0) Xp = round_int(60.0 * bit_rate / 115.0);
  if (Xb == 0) Xb = round_int(42.0 * bit_rate / 115.0);

  // virtual buffer fullness
  if (d0i == 0) d0i = round_int(10.0 * r / 31.0);
  if (d0p == 0) d0p = round_int(10.0 * r / 31.0);
  if (d0b == 0) d0b = round_int(14.0 * r / 31.0);

  statf("\nrate control: sequence initialization\n");
  statf(" initial global complexity measures (I,P,B): Xi=%d, Xp=%d, Xb=%d\n", Xi, Xp, Xb);
  statf(" reaction parameter: r=%d\n", r);
  statf(" initial virtual buffer fullness (I,P,B): d0i=%d, d0p=%d, d0b=%d\n", d0i, d0p,
        d0b);
  statf(" initial average activity: avg_act=%.1f\n", avg_act);
}

void Encoder::rc_init_GOP(int np, int nb) {
  // GOPs shorter than a rate window (12 frames) do not take what the GOPs
  // before them left over or overspent all at once: a picture or two would
  // then swing with every error of the one before.  Each takes its share
  // by display time, the rest stays for the next ones.
  if (N < 12) {
    double left = R + rate_carry;
    double share = left * (1 + np + nb) / 12.0;
    rate_carry = left - share;
    R = round_int(share);
  }
  // The GOP's frames last their display time: with repeated fields longer
  // than one frame period each.
  if (repeatfirst)
    R = sat_int((long long)R +
                round_int((1 + np + nb) * bit_rate * frame_display_interval() / 90000.0));
  else
    R = sat_int((long long)R + round_int((1 + np + nb) * bit_rate / frame_rate));
  Np = fieldpic ? 2 * np + 1 : np;
  Nb = fieldpic ? 2 * nb : nb;

  statf("\nrate control: new group of pictures (GOP)\n");
  statf(" target number of bits for GOP: R=%d\n", R);
  statf(" number of P pictures in GOP: Np=%d\n", Np);
  statf(" number of B pictures in GOP: Nb=%d\n", Nb);
}

void Encoder::rc_init_pict(unsigned char *frame) {
  switch (pict_type) {
    case I_TYPE:
      T = round_int(R / (1.0 + (double)Np * Xp / Xi + (double)Nb * Xb / (1.4 * Xi)));
      d = d0i;
      break;
    case P_TYPE:
      T = round_int(R / (Np + (double)Nb * Xb / (1.4 * Xp)));
      d = d0p;
      break;
    case B_TYPE:
      T = round_int(R / (Nb + 1.4 * Np * Xp / Xb));
      d = d0b;
      break;
  }

  int Tmin = repeatfirst ? round_int(bit_rate * frame_display_interval() / (8.0 * 90000.0))
                        : round_int(bit_rate / (8.0 * frame_rate));
  if (T < Tmin) T = Tmin;

  // In a stream whose buffer has reached its top, a picture below some size
  // would be followed by zero bytes before the next one: let it have those
  // bits instead (the channel carries them either way, and R pays for
  // stuffing as for a picture).
  int Tfill = fill_target();
  if (T < Tfill) T = Tfill;

  S = bitcount();
  Q = 0;

  // With the rows on several threads each row's job has measured it.
  if (!pipe) calc_actj(frame);
  actsum = 0.0;

  statf("\nrate control: start of picture\n");
  statf(" target number of bits: T=%d\n", T);
}

int Encoder::fill_target() {
  if (!stuffed || decoding_time == 0.0 || low_delay) return 0;
  bool first_field = fieldpic && topfirst == (pict_struct == TOP_FIELD);
  double next_ip = next_ip_delay;
  double t = decoding_time + picture_delay(pict_type, first_field, &next_ip);
  // the next picture follows (at the earliest) one field or frame later
  t += fieldpic ? 90000.0 / (2.0 * frame_rate) : frame_display_interval();
  double need = t * bit_rate / 90000.0 - vbv_fill_limit - bitcount();
  return need > 0.0 ? round_int(need) : 0;
}

double Encoder::smallest_pb_bits() const {
  // picture header and coding extension, then per slice its header and
  // the first and last macroblock, which are always coded
  const int slice_bits = 32 + 6 + 7 + (vertical_size > 2800 ? 3 : 0);
  double bound = 200.0 + mb_height2 * (slice_bits + 60.0);
  return min_pb_bits > 0.0 && min_pb_bits < bound ? min_pb_bits : bound;
}

double Encoder::rate_window_bits() const {
  return (N > 12 ? N : 12) * frame_display_interval() * bit_rate / 90000.0;
}

void Encoder::calc_actj(unsigned char *frame) {
  for (int r = 0; 16 * r < height2; r++) calc_act_row(frame, r);
}

void Encoder::calc_act_row(unsigned char *frame, int r, int c0, int c1, struct mbinfo *mbi,
                           int structure) {
  if (!mbi) mbi = mbinfo;
  if (structure < 0) structure = pict_struct;
  const int j = 16 * r;
  int k = r * ((width + 15) / 16) + c0;
  for (int i = 16 * c0; i < width && i < 16 * c1; i += 16) {
    unsigned char *p = frame + ((structure == BOTTOM_FIELD) ? width : 0) + i + width2 * j;

    // smallest variance of the four frame-organised luminance blocks
    double actj = var_sblk(p, width2);
    double var;
    if ((var = var_sblk(p + 8, width2)) < actj) actj = var;
    if ((var = var_sblk(p + 8 * width2, width2)) < actj) actj = var;
    if ((var = var_sblk(p + 8 * width2 + 8, width2)) < actj) actj = var;

    if (!fieldpic && !prog_seq) {
      // and of the four field-organised ones
      if ((var = var_sblk(p, width << 1)) < actj) actj = var;
      if ((var = var_sblk(p + 8, width << 1)) < actj) actj = var;
      if ((var = var_sblk(p + width, width << 1)) < actj) actj = var;
      if ((var = var_sblk(p + width + 8, width << 1)) < actj) actj = var;
    }

    mbi[k++].act = 1.0 + actj;
  }
}

double var_sblk_c(unsigned char *p, int lx) {
  unsigned int s = 0, s2 = 0;
  for (int j = 0; j < 8; j++) {
    for (int i = 0; i < 8; i++) {
      unsigned int v = p[i];
      s += v;
      s2 += v * v;
    }
    p += lx;
  }
  return s2 / 64.0 - (s / 64.0) * (s / 64.0);
}

int Encoder::rc_start_mb() {
  int mquant;
  if (q_scale_type) {
    mquant = non_linear_mquant(2.0 * d * 31.0 / r);
  } else {
    mquant = linear_mquant(d * 31.0 / r);
    prev_mquant = mquant;
  }
  return mquant;
}

int Encoder::rc_calc_mquant(int j) {
  int MBcount = mb_width * mb_height2;

  // virtual buffer fullness before macroblock j
  int dj = sat_int((long long)d + (bitcount() - S) - (long long)j * (T / MBcount));

  double Qj = dj * 31.0 / r;

  double actj = mbinfo[j].act;
  actsum += actj;

  // normalised activity, 0.5 .. 2
  double N_actj = (2.0 * actj + avg_act) / (actj + 2.0 * avg_act);

  int mquant;
  if (q_scale_type) {
    mquant = non_linear_mquant(2.0 * Qj * N_actj);
  } else {
    mquant = linear_mquant(Qj * N_actj);

    // hysteresis against small quantiser changes
    if (mquant >= 8 && (mquant - prev_mquant) >= -4 && (mquant - prev_mquant) <= 4)
      mquant = prev_mquant;
    prev_mquant = mquant;
  }

  Q += mquant;
  return mquant;
}

void Encoder::rc_update_pict() {
  int MBcount = mb_width * mb_height2;

  S = bitcount() - S;  // bits of the picture, headers included
  R = sat_int((long long)R - S);
  int X = round_int(S * (0.5 * (double)Q / MBcount));
  d = sat_int((long long)d + S - T);
  // Once the buffer has reached its top (the stream needed stuffing), bits
  // a picture leaves unused are not banked any more: they go out as zero
  // bytes, which R pays for.  The virtual buffer must not bank them either:
  // below zero it already gives every macroblock the smallest quantiser,
  // and easy pictures would wind it down without limit, so that harder
  // content after them would be coded far too finely for many pictures.
  if (stuffed && d < 0) d = 0;
  avg_act = actsum / MBcount;

  if (pict_type != I_TYPE && (min_pb_bits == 0.0 || S < min_pb_bits)) min_pb_bits = S;

  switch (pict_type) {
    case I_TYPE:
      Xi = X;
      d0i = d;
      break;
    case P_TYPE:
      Xp = X;
      d0p = d;
      Np--;
      break;
    case B_TYPE:
      Xb = X;
      d0b = d;
      Nb--;
      break;
  }

  statf("\nrate control: end of picture\n");
  statf(" actual number of bits: S=%d\n", S);
  statf(" average quantization parameter Q=%.1f\n", (double)Q / MBcount);
  statf(" remaining number of bits in GOP: R=%d\n", R);
  statf(" global complexity measures (I,P,B): Xi=%d, Xp=%d, Xb=%d\n", Xi, Xp,
        Xb);
  statf(" virtual buffer fullness (I,P,B): d0i=%d, d0p=%d, d0b=%d\n", d0i, d0p,
        d0b);
  statf(" remaining number of P pictures in GOP: Np=%d\n", Np);
  statf(" remaining number of B pictures in GOP: Nb=%d\n", Nb);
  statf(" average activity: avg_act=%.1f\n", avg_act);
}

// Display interval of the current frame in 90 kHz ticks.
double Encoder::frame_display_interval() const {
  if (prog_seq) {
    if (!repeatfirst) return 90000.0 / frame_rate;
    if (!topfirst) return 180000.0 / frame_rate;
    return 270000.0 / frame_rate;
  }
  return repeatfirst ? 270000.0 / (2.0 * frame_rate) : 180000.0 / (2.0 * frame_rate);
}

double Encoder::picture_delay(int type, bool first_field, double *next_ip) const {
  const double field_period = 90000.0 / (2.0 * frame_rate);
  if (type == B_TYPE) {
    if (!prog_seq && fieldpic) return field_period;
    return frame_display_interval();
  }
  if (first_field) return field_period;  // first field of an anchor frame

  // The next anchor frame waits for the display interval of this one.
  // After the second field of a field-coded frame of an interlaced
  // sequence next_ip_delay keeps its value: one frame period, set at the
  // first picture, which the two fields of every anchor frame then share.
  double delay = fieldpic ? next_ip_delay - field_period : next_ip_delay;
  if (prog_seq || !fieldpic) *next_ip = frame_display_interval();
  return delay;
}

void Encoder::calc_vbv_delay() {
  bool first_field = fieldpic && topfirst == (pict_struct == TOP_FIELD);
  double picture_delay = this->picture_delay(pict_type, first_field, &next_ip_delay);

  if (decoding_time == 0.0) {
    // First picture: decoded once 7/8 of the buffer is filled, or earlier
    // when that wait would not fit into the 16 bits of vbv_delay; then the
    // buffer is also kept below what vbv_delay can count.
    picture_delay = (vbv_buffer_size * 14336.0) * 90000.0 / bit_rate;
    // (0xFFFF would mean a stream without a buffer model)
    double latest = bitcount() * 90000.0 / bit_rate + 65534.0;
    if (picture_delay > latest) {
      picture_delay = latest;
      if (!quiet)
        log_printf("Warning: the VBV buffer is too large for the bit rate (vbv_delay reaches "
                   "at most 65534); decoding starts %.0f ticks after the first bit\n",
                   picture_delay);
    }
    vbv_fill_limit = vbv_buffer_size * 16384.0;
    double countable = std::floor(65534.0 * bit_rate / 90000.0);
    if (vbv_fill_limit > countable) vbv_fill_limit = countable;
    // The two fields of an anchor frame share one frame period, exactly
    // (a rounded period would let the decoding times drift).
    if (fieldpic) next_ip_delay = 90000.0 / frame_rate;
  }

  if (!low_delay && decoding_time < bitcnt_EOP * 90000.0 / bit_rate) {
    // the previous picture had not fully arrived when it was decoded
    if (!quiet && !warned_underflow)
      log_printf("vbv_delay underflow! (decoding_time=%.1f, t_EOP=%.1f\n)",
                 decoding_time, bitcnt_EOP * 90000.0 / bit_rate);
    warned_underflow = true;
  }

  decoding_time += picture_delay;

  // The last bit of this picture must have arrived by its decoding time;
  // one tick is kept for the truncation of the first vbv_delay, a byte
  // for the alignment at the end of the picture.
  vbv_picture_limit = low_delay ? 1e300 : (decoding_time - 1.0) * bit_rate / 90000.0 - 8.0;

  double delay = decoding_time - bitcount() * 90000.0 / bit_rate;
  // Keep the truncation to int defined; the clamps below bring such values
  // to 0 or 65535 anyway.
  if (delay > (double)INT_MAX) delay = (double)INT_MAX;
  if (delay < (double)INT_MIN) delay = (double)INT_MIN;
  vbv_delay = (int)delay;

  if ((decoding_time - bitcnt_EOP * 90000.0 / bit_rate) >
      (vbv_buffer_size * 16384.0) * 90000.0 / bit_rate) {
    if (!quiet && !warned_overflow) log_printf("vbv_delay overflow!\n");
    warned_overflow = true;
  }

  statf("\nvbv_delay=%d (bitcount=%d, decoding_time=%.2f, bitcnt_EOP=%d)\n",
        vbv_delay, bitcount(), decoding_time, bitcnt_EOP);

  if (vbv_delay < 0) {
    if (!quiet && !warned_underflow) log_printf("vbv_delay underflow: %d\n", vbv_delay);
    warned_underflow = true;
    vbv_delay = 0;
  }

  if (vbv_delay > 65535) {
    if (!quiet && !warned_overflow) log_printf("vbv_delay overflow: %d\n", vbv_delay);
    warned_overflow = true;
    vbv_delay = 65535;
  }
}

void Encoder::vbv_stuffing(int type, bool first_field) {
  if (decoding_time == 0.0) return;  // nothing precedes the first picture
  double next_ip = next_ip_delay;
  double t = decoding_time + picture_delay(type, first_field, &next_ip);
  // What must have left the buffer by then so that it holds no more than
  // its size, against what has left it (the previous picture).
  double need = t * bit_rate / 90000.0 - vbv_fill_limit - bitcnt_EOP;
  if (need <= 0.0) return;

  // The stuffing ends the previous picture, so it must have arrived by that
  // picture's decoding time as well; when even that is not enough the
  // buffer is smaller than one picture interval's worth of bits.
  double room = (decoding_time - 1.0) * bit_rate / 90000.0 - bitcnt_EOP;
  double bytes = std::ceil(need / 8.0);
  if (8.0 * bytes > room) {
    bytes = room > 0.0 ? std::floor(room / 8.0) : 0.0;
    if (!quiet && !warned_overflow)
      log_printf("vbv_delay overflow: the buffer holds less than one picture interval\n");
    warned_overflow = true;
  }
  alignbits();
  for (double b = 0.0; b < bytes; b += 1.0) putbits(0, 8);
  bitcnt_EOP = bitcount();
  stuffed = true;
  R = sat_int((long long)R - 8 * (long long)bytes);  // the channel carried them
  statf("\nstuffing: %.0f bytes\n", bytes);
}

void Encoder::vbv_end_of_stream() {
  if (!stuffed) return;
  double target = nframes * frame_display_interval() * bit_rate / 90000.0;
  double latest = (decoding_time - 1.0) * bit_rate / 90000.0;
  if (target > latest) target = latest;
  double bytes = std::floor((target - 32.0 - bitcnt_EOP) / 8.0);  // 32: the end code
  if (bytes <= 0.0) return;
  alignbits();
  for (double b = 0.0; b < bytes; b += 1.0) putbits(0, 8);
  bitcnt_EOP = bitcount();
  statf("\nstuffing: %.0f bytes\n", bytes);
}

void Encoder::vbv_end_of_picture() { bitcnt_EOP = (bitcount() + 7) & ~7; }

}  // namespace enc
