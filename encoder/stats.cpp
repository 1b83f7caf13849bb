// Per-picture quality and macroblock statistics.
//
// calcSNR compares the source picture with its reconstruction plane by
// plane; stats summarises how the macroblocks of the picture were coded and
// draws the macroblock type and quantiser maps.  Both only write to
// statout; nothing here feeds back into coding.
#include "encoder/stats.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "encoder/encoder.h"

namespace enc {

// Splits the quality figures into a computing half and a reporting half: measure_planes picks the
// area of each plane and has calcSNR1 sum it, changing no member, then report_planes keeps the
// results in plane_variance and plane_mse and prints them. calcSNR joins the two for the picture
// given by pict_struct. stats shares none of that data; it walks the mbinfo array in raster order,
// so the array must already hold the decisions for the whole picture.
void calcSNR1_c(const unsigned char *org, const unsigned char *rec, int lx, int w, int h,
                double *pv, double *pe) {
  double s1 = 0.0, s2 = 0.0, e2 = 0.0;
  for (int j = 0; j < h; j++) {
    for (int i = 0; i < w; i++) {
      double v1 = org[i];
      double v2 = rec[i];
      s1 += v1;
      s2 += v1 * v1;
      e2 += (v1 - v2) * (v1 - v2);
    }
    org += lx;
    rec += lx;
  }
  double n = (double)w * (double)h;
  if (n <= 0.0) {  // empty area: nothing to measure
    *pv = 0.0;
    *pe = 0.00001;
    return;
  }
  // The sums become means, and the variance is the mean square less the squared mean: samples 10
  // and 20 give 250 - 15 * 15 = 25.
  s1 /= n;
  s2 /= n;
  e2 /= n;
  // An exact match gets a tiny error so that snr_line can divide by it; the PSNR then prints as
  // about 98.1 dB.
  if (e2 == 0.0) e2 = 0.00001;
  *pv = s2 - s1 * s1;
  *pe = e2;
}

void Encoder::snr_line(const char *fmt, double v, double e) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // 65025 is 255 squared, the peak signal power, so an error of 65.025 gives 30 dB. e must not be
  // zero.
  statf(fmt, v, e, 10.0 * std::log10(65025.0 / e), 10.0 * std::log10(v / e));
#pragma GCC diagnostic pop
}

void Encoder::measure_planes(unsigned char *const org[3], unsigned char *const rec[3],
                             int structure, double v[3], double e[3]) const {
  // Luma: the whole frame, or every second line starting at the field's
  // first line.
  int w = horizontal_size;
  int h = (structure == FRAME_PICTURE) ? vertical_size : (vertical_size >> 1);
  int offs = (structure == BOTTOM_FIELD) ? width : 0;

  // The line step width2 is a member and does not follow the structure argument, so it must
  // already suit that structure: a field needs a step of two frame lines.
  calcSNR1(org[0] + offs, rec[0] + offs, width2, w, h, &v[0], &e[0]);

  // 4:2:0 and 4:2:2 halve the width, and only 4:2:0 halves the height too. A 720x576 bottom field
  // in 4:2:0 thus measures 360x144 chrominance samples.
  if (chroma_format != CHROMA444) {
    w >>= 1;
    offs >>= 1;
  }
  if (chroma_format == CHROMA420) h >>= 1;

  calcSNR1(org[1] + offs, rec[1] + offs, chrom_width2, w, h, &v[1], &e[1]);
  calcSNR1(org[2] + offs, rec[2] + offs, chrom_width2, w, h, &v[2], &e[2]);
}

void Encoder::report_planes(const double v[3], const double e[3]) {
  static const char *const fmt[3] = {
      "Y: variance=%4.4g, MSE=%3.3g (%3.3g dB), SNR=%3.3g dB\n",
      "U: variance=%4.4g, MSE=%3.3g (%3.3g dB), SNR=%3.3g dB\n",
      "V: variance=%4.4g, MSE=%3.3g (%3.3g dB), SNR=%3.3g dB\n"};
  for (int c = 0; c < 3; c++) {
    plane_variance[c] = v[c], plane_mse[c] = e[c];
    snr_line(fmt[c], v[c], e[c]);
  }
}

void Encoder::calcSNR(unsigned char *org[3], unsigned char *rec[3]) {
  double v[3], e[3];
  measure_planes(org, rec, pict_struct, v, e);
  report_planes(v, e);
}

void Encoder::stats() {
  int n = mb_width * mb_height2;
  int nmb = 0, nskipped = 0, nintra = 0, nncoded = 0, nblocks = 0;
  int nforw = 0, nback = 0, ninterp = 0;

  for (int k = 0; k < n; k++) {
    const struct mbinfo &mb = mbinfo[k];
    nmb++;
    // Skipped is tested first, so a macroblock enters at most one of these three counts, whatever
    // its type flags say.
    if (mb.skipped) {
      nskipped++;
    } else if (mb.mb_type & MB_INTRA) {
      nintra++;
    } else if (!(mb.mb_type & MB_PATTERN)) {
      nncoded++;
    }
    // cbp is read for skipped and intra macroblocks as well, so it must be 0 wherever no block is
    // coded.
    for (int b = 0; b < block_count; b++)
      if (mb.cbp & (1 << b)) nblocks++;

    // Direction is counted independently of the classes above: a skipped macroblock with
    // MB_FORWARD set adds to both counts, so the percentages need not sum to 100.
    int dir = mb.mb_type & (MB_FORWARD | MB_BACKWARD);
    if (dir == MB_FORWARD) nforw++;
    else if (dir == MB_BACKWARD) nback++;
    else if (dir == (MB_FORWARD | MB_BACKWARD)) ninterp++;
  }

  // Shares in percent; an empty picture shows 0.0 rather than a NaN.
  auto pct = [](int count, int total) { return total ? 100.0 * count / total : 0.0; };

  statf("\npicture statistics:\n");
  statf(" # of intra coded macroblocks:  %4d (%.1f%%)\n", nintra, pct(nintra, nmb));
  statf(" # of coded blocks:             %4d (%.1f%%)\n", nblocks,
             pct(nblocks, block_count * nmb));
  statf(" # of not coded macroblocks:    %4d (%.1f%%)\n", nncoded, pct(nncoded, nmb));
  statf(" # of skipped macroblocks:      %4d (%.1f%%)\n", nskipped, pct(nskipped, nmb));
  statf(" # of forw. pred. macroblocks:  %4d (%.1f%%)\n", nforw, pct(nforw, nmb));
  statf(" # of backw. pred. macroblocks: %4d (%.1f%%)\n", nback, pct(nback, nmb));
  statf(" # of interpolated macroblocks: %4d (%.1f%%)\n", ninterp, pct(ninterp, nmb));

  statf("\nmacroblock_type map:\n");
  int k = 0;
  for (int j = 0; j < mb_height2; j++) {
    char line[3 * 1024 + 2];
    std::size_t pos = 0;
    for (int i = 0; i < mb_width; i++, k++) {
      const struct mbinfo &mb = mbinfo[k];
      int type = mb.mb_type;
      char c1, c2;
      if (mb.skipped) {
        c1 = 'S';
      } else if (type & MB_INTRA) {
        c1 = 'I';
      } else {
        switch (type & (MB_FORWARD | MB_BACKWARD)) {
          case MB_FORWARD:
            // Dual prime prediction is told apart only here, among the purely forward macroblocks.
            c1 = mb.motion_type == MC_FIELD ? 'f' : mb.motion_type == MC_DMV ? 'p' : 'F';
            break;
          case MB_BACKWARD:
            c1 = mb.motion_type == MC_FIELD ? 'b' : 'B';
            break;
          case MB_FORWARD | MB_BACKWARD:
            c1 = mb.motion_type == MC_FIELD ? 'd' : 'D';
            break;
          default:
            c1 = '0';
            break;
        }
      }
      // A new quantiser takes precedence over the other marks. A forward field-predicted
      // macroblock without coded blocks reads "fN".
      if (type & MB_QUANT) c2 = 'Q';
      else if (type & (MB_INTRA | MB_PATTERN)) c2 = ' ';
      else c2 = 'N';
      line[pos++] = c1;
      line[pos++] = c2;
      line[pos++] = ' ';
      // With three characters per macroblock this triggers at pos 3072, after 1024 macroblocks,
      // while the terminator still fits. The newline follows in the next piece.
      if (pos + 3 >= sizeof line - 1) {  // very wide pictures: write in pieces
        line[pos] = 0;
        stat_puts(line);
        pos = 0;
      }
    }
    line[pos++] = '\n';
    line[pos] = 0;
    stat_puts(line);
  }

  // A line of the map is formed whole and written at once (a write per
  // macroblock made the map the costliest part of the statistics).
  statf("\nmquant map:\n");
  k = 0;
  std::string text;
  for (int j = 0; j < mb_height2; j++) {
    text.clear();
    for (int i = 0; i < mb_width; i++, k++) {
      const int q = mbinfo[k].mquant;
      // A value equal to its left neighbour's is left blank, so 8 8 10 shows 8, a gap, then 10.
      // The test on i keeps the first column printed and k - 1 within the row.
      if (i != 0 && q == mbinfo[k - 1].mquant) {
        text += "   ";
      } else if (q >= 0 && q < 1000) {  // as "%3d"
        text += q >= 100 ? (char)('0' + q / 100) : ' ';
        text += q >= 10 ? (char)('0' + q / 10 % 10) : ' ';
        text += (char)('0' + q % 10);
      } else {
        // Negative or larger values may need more than three columns; 16 bytes hold any 32-bit int
        // with its sign and terminator.
        char num[16];
        std::snprintf(num, sizeof num, "%3d", q);
        text += num;
      }
    }
    text += '\n';
    stat_puts(text.c_str());
  }
}

}  // namespace enc
