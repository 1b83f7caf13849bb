// The encoder's streams against a video buffer verifier of their own.
//
// The checker here knows nothing of the encoder: it reads the finished
// stream (rate and buffer size of the sequence header and extension,
// progressive_sequence, frame rate, and per picture its size, vbv_delay,
// picture_structure, top_field_first and repeat_first_field), runs the
// decoder buffer of ISO/IEC 13818-2 Annex C (ISO/IEC 11172-2 for MPEG-1) on
// a constant-rate channel, and counts overflows, underflows and vbv_delay
// fields that disagree with the decoding times.  A table of encodes
// (picture structures, chroma formats, rates, easy, detailed and noisy
// content, repeated fields, long field-coded runs, a partial last GOP, low
// delay) must hold the buffer, keep near its rate, and still decode in
// ffmpeg to the encoder's own reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/testutil.h"

using qvtest::RunResult;
using qvtest::TempDir;

namespace {

const std::string kTools = QV_TOOLS_DIR;

// ---- the stream side -------------------------------------------------------

class Bits {
 public:
  Bits(const std::string &s, std::size_t byte) : s_(s), pos_(byte * 8) {}
  unsigned get(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; i++, pos_++) {
      std::size_t b = pos_ / 8;
      unsigned bit = b < s_.size() ? ((unsigned char)s_[b] >> (7 - pos_ % 8)) & 1 : 0;
      v = (v << 1) | bit;
    }
    return v;
  }

 private:
  const std::string &s_;
  std::size_t pos_;
};

struct Picture {
  std::size_t start = 0;     // first byte of its data (its headers included)
  std::size_t sc_end = 0;    // byte after its picture start code
  std::size_t end = 0;       // byte after its data (trailing stuffing included)
  int type = 0, vbv_delay = 0, structure = 3, tff = 0, rff = 0, progressive_frame = 1;
  int chroma_420_type = -1;
  int gop = -1;              // index of the GOP it belongs to
  bool slices = false;
};

struct Stream {
  double bit_rate = 0.0;     // bit/s
  double vbv_bits = 0.0;     // buffer size in bits
  double frame_rate = 0.0;
  bool mpeg1 = true, progressive = true, low_delay = false;
  int chroma_format = 1, constrained = -1;
  std::vector<Picture> pics;
  std::size_t size = 0;
};

Stream parse(const std::string &s) {
  static const double rates[9] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50,
                                  60000.0 / 1001, 60};
  Stream st;
  st.size = s.size();
  unsigned rate_value = 0, vbv_value = 0;
  int gops = -1;
  bool pending = false;       // a unit has started (sequence or GOP header) before its picture
  std::size_t unit_start = 0;
  for (std::size_t p = 0; p + 3 < s.size(); p++) {
    if (s[p] != 0 || s[p + 1] != 0 || s[p + 2] != 1) continue;
    unsigned code = (unsigned char)s[p + 3];
    bool header = code == 0xB3 || code == 0xB8 || code == 0x00;
    if (header && !st.pics.empty() && st.pics.back().slices && st.pics.back().end == 0)
      st.pics.back().end = p;
    if (header && !pending) {
      unit_start = p;
      pending = true;
    }
    Bits b(s, p + 4);
    if (code == 0xB3) {
      b.get(12), b.get(12), b.get(4);
      int frc = (int)b.get(4);
      st.frame_rate = frc >= 1 && frc <= 8 ? rates[frc] : 0.0;
      rate_value = b.get(18);
      b.get(1);
      vbv_value = b.get(10);
      st.constrained = (int)b.get(1);
      st.bit_rate = rate_value * 400.0;
      st.vbv_bits = vbv_value * 16384.0;
    } else if (code == 0xB5) {
      int id = (int)b.get(4);
      if (id == 1) {
        st.mpeg1 = false;
        b.get(8);
        st.progressive = b.get(1);
        st.chroma_format = (int)b.get(2);
        b.get(2), b.get(2);
        st.bit_rate = (rate_value + ((double)b.get(12) * (1 << 18))) * 400.0;
        b.get(1);
        st.vbv_bits = (vbv_value + ((double)b.get(8) * 1024)) * 16384.0;
        st.low_delay = b.get(1);
      } else if (id == 8 && !st.pics.empty()) {
        Picture &q = st.pics.back();
        b.get(16), b.get(2);
        q.structure = (int)b.get(2);
        q.tff = (int)b.get(1);
        b.get(5);
        q.rff = (int)b.get(1);
        q.chroma_420_type = (int)b.get(1);
        q.progressive_frame = (int)b.get(1);
      }
    } else if (code == 0xB8) {
      gops++;
    } else if (code == 0x00) {
      Picture q;
      q.start = unit_start;
      q.sc_end = p + 4;
      b.get(10);
      q.type = (int)b.get(3);
      q.vbv_delay = (int)b.get(16);
      q.gop = gops;
      st.pics.push_back(q);
      pending = false;
    } else if (code >= 0x01 && code <= 0xAF && !st.pics.empty()) {
      st.pics.back().slices = true;
    }
  }
  if (!st.pics.empty() && st.pics.back().end == 0) st.pics.back().end = s.size();
  return st;
}

// Display duration of a picture in 90 kHz ticks.
double duration(const Stream &st, const Picture &q) {
  double T = 90000.0 / st.frame_rate;
  if (st.mpeg1) return T;
  if (st.progressive) return T * (1 + q.rff + q.rff * q.tff);
  if (q.structure != 3) return T / 2;
  return T / 2 * (2 + q.rff);
}

struct Verdict {
  int overflows = 0, underflows = 0, delay_errors = 0, delay_ffff = 0;
  double peak = 0.0;          // largest fullness / buffer size
  // Achieved / target rate: the stream's bits over its display duration,
  // and the same per rate window of whole GOPs (their pictures with their
  // headers and stuffing), the first GOP left out (it also fills the
  // buffer) and the last one too (it also carries what the buffer holds at
  // the end).
  double rate = 0.0;
  double gop_dev = 0.0;       // largest |window rate - 1|
  int windows = 0;            // rate windows checked
  double single_gop_dev = 0.0;  // largest |GOP rate - 1| of a single GOP
  std::string first_fault;
};

Verdict simulate(const Stream &st) {
  Verdict v;
  const double R = st.bit_rate;
  if (st.pics.empty() || R <= 0.0) {
    v.first_fault = "no pictures";
    return v;
  }
  const double total = 8.0 * st.size;
  auto fault = [&](const std::string &what, std::size_t n) {
    if (v.first_fault.empty()) v.first_fault = what + " at picture " + std::to_string(n);
  };
  double t = 0.0, prev_anchor = -1.0, prev_end = 0.0, disp = 0.0;
  std::map<int, double> gop_bits, gop_time;
  for (std::size_t n = 0; n < st.pics.size(); n++) {
    const Picture &q = st.pics[n];
    double arrival = 8.0 * q.sc_end * 90000.0 / R;  // ticks
    if (n == 0) {
      t = arrival + q.vbv_delay;
    } else {
      const Picture &p = st.pics[n - 1];
      double step = duration(st, p);
      if (p.type != 3 && !st.low_delay && prev_anchor > 0.0) step = prev_anchor;
      if (p.type != 3) prev_anchor = duration(st, p);
      t += step;
    }
    if (q.vbv_delay == 0xFFFF) {
      v.delay_ffff++;
      fault("vbv_delay 0xFFFF", n);
    } else if (std::fabs(q.vbv_delay - (t - arrival)) > 1.0) {
      v.delay_errors++;
      fault("vbv_delay " + std::to_string(q.vbv_delay) + " for " + std::to_string(t - arrival),
            n);
    }
    double fullness = std::min(R * t / 90000.0, total) - prev_end;
    v.peak = std::max(v.peak, fullness / st.vbv_bits);
    if (fullness > st.vbv_bits + 1e-6) {
      v.overflows++;
      fault("overflow", n);
    }
    if (8.0 * q.end > R * t / 90000.0 + 1e-6) {
      v.underflows++;
      fault("underflow", n);
    }
    prev_end = 8.0 * q.end;
    disp += duration(st, q);
    gop_bits[q.gop] += 8.0 * (q.end - q.start);
    gop_time[q.gop] += duration(st, q);
  }
  v.rate = total / (disp / 90000.0) / R;
  // Rate windows: after the first GOP, runs of whole GOPs that last at
  // least 12 frame periods (one GOP each in the usual streams, several of
  // the short GOPs of intra-only ones); the last window, complete or not,
  // is left out with the last GOP.
  const double window = 12 * 90000.0 / st.frame_rate;
  int last_gop = st.pics.back().gop;
  double wbits = 0.0, wtime = 0.0;
  for (auto &g : gop_bits) {
    if (g.first <= 0 || g.first >= last_gop) continue;
    wbits += g.second, wtime += gop_time[g.first];
    if (wtime < window - 1.0) continue;
    v.gop_dev = std::max(v.gop_dev, std::fabs(wbits / (wtime / 90000.0) / R - 1.0));
    v.windows++;
    wbits = wtime = 0.0;
  }
  for (auto &g : gop_bits)
    if (g.first > 0 && g.first < last_gop)
      v.single_gop_dev = std::max(
          v.single_gop_dev, std::fabs(g.second / (gop_time[g.first] / 90000.0) / R - 1.0));
  return v;
}

// ---- the encoder side -------------------------------------------------------

// Parameter file lines 1 .. 50: MPEG-2 with the profile and level checks
// skipped (the table goes beyond Main Profile on purpose), progressive
// 176x144 at 25 frames/s, YUV input.
std::vector<std::string> base_lines() {
  return {
      "vbv test", "frames/f%03d", "rec/r%03d", "-", "-", "stat.txt",
      "1",            // input form
      "24",           // frames
      "0", "00:00:00:00",
      "12", "3",      // N, M
      "0", "0",       // mpeg1, field pictures
      "176", "144",
      "2", "3",       // aspect, 25 frames/s
      "1000000.0",    // bit rate
      "10",           // vbv_buffer_size
      "0", "0",       // low_delay, constrained_parameters_flag
      "8", "8",       // reserved profile: no profile and level checks
      "1", "1",       // progressive_sequence, chroma_format
      "1", "5", "5", "5",
      "176", "144",
      "0", "0",       // intra_dc_precision, top_field_first
      "1 1 1", "0 0 0", "0 0 0", "0 0 0", "0 0 0",
      "0", "1",       // repeat_first_field, progressive_frame
      "0",
      "0", "0.0", "0", "0", "0", "0", "0", "0",
  };
}

struct Case {
  const char *name;
  int width = 176, height = 144, nframes = 24, N = 12, M = 3, chroma = 1;
  bool fields = false;
  double rate = 1000000.0;
  int vbv = 10;
  std::string frames_opts = "-m objects";
  std::map<int, std::string> lines = {};
  bool check_rate = true;     // the stream as a whole can keep its rate
  bool low_delay = false;     // late pictures allowed
  bool untouched = false;     // the stream holds its model without help
  int matrix = 0;             // nonzero: both quantiser matrices hold this value
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Encoded {
  RunResult run;
  std::string stream;
};

Encoded encode(const TempDir &dir, const Case &c) {
  const std::string &d = dir.path();
  EXPECT_EQ(qvtest::sh("mkdir -p " + d + "/frames " + d + "/rec").status, 0);
  std::string chroma = c.chroma == 1 ? "420" : c.chroma == 2 ? "422" : "444";
  std::vector<std::string> gen = {kTools + "/qvframes", "-w", std::to_string(c.width), "-h",
                                  std::to_string(c.height), "-n", std::to_string(c.nframes),
                                  "-c", chroma};
  std::istringstream extra(c.frames_opts);
  for (std::string w; extra >> w;) gen.push_back(w);
  gen.push_back("frames/f%03d");
  RunResult g = qvtest::run(gen, d);
  EXPECT_EQ(g.status, 0) << g.err;

  std::map<int, std::string> lines = c.lines;
  if (c.matrix) {
    std::string m;
    for (int i = 0; i < 64; i++) m += std::to_string(c.matrix) + (i % 8 == 7 ? "\n" : " ");
    qvtest::write_file(dir.file("q.txt"), m);
    lines[4] = lines[5] = "q.txt";
  }
  lines[11] = std::to_string(c.N);
  lines[19] = std::to_string(c.rate);
  lines[20] = std::to_string(c.vbv);
  if (c.low_delay) lines[21] = "1";
  qvtest::write_file(dir.file("t.par"),
                     qvtest::parameter_text(base_lines(),
                                            {c.nframes, c.M, c.fields, c.width, c.height, c.chroma},
                                            lines));
  Encoded e;
  e.run = qvtest::run({QV_VIDPACK, "-j", "8", "t.par", "out.mpg"}, d);
  e.stream = qvtest::read_file(dir.file("out.mpg"));
  // The coarser coding near the buffer's limits is the same on one thread.
  RunResult one = qvtest::run({QV_VIDPACK, "-j", "1", "t.par", "one.mpg"}, d);
  EXPECT_EQ(one.err, e.run.err);
  EXPECT_TRUE(qvtest::read_file(dir.file("one.mpg")) == e.stream) << "-j 1 and -j 8 differ";
  return e;
}

// What the statistics file says of the coding: the mean of the pictures'
// average quantisers, the zero bytes stuffed, the mean luminance SNR.
struct Coding {
  double quant = 0.0, snr = 0.0;
  long stuffing = 0;
};

Coding coding_of(const std::string &stat) {
  Coding c;
  int nq = 0, ns = 0;
  std::istringstream in(stat);
  for (std::string line; std::getline(in, line);) {
    double x;
    long b;
    if (std::sscanf(line.c_str(), " average quantization parameter Q=%lf", &x) == 1)
      c.quant += x, nq++;
    else if (std::sscanf(line.c_str(), "stuffing: %ld bytes", &b) == 1)
      c.stuffing += b;
    else if (line.rfind(" Y: variance=", 0) == 0 || line.rfind("Y: variance=", 0) == 0) {
      std::size_t p = line.find("SNR=");
      if (p != std::string::npos && std::sscanf(line.c_str() + p, "SNR=%lf", &x) == 1)
        c.snr += x, ns++;
    }
  }
  if (nq) c.quant /= nq;
  if (ns) c.snr /= ns;
  return c;
}

int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

class VbvModel : public ::testing::TestWithParam<Case> {};

TEST_P(VbvModel, StreamHoldsItsBufferAndRate) {
  const Case &c = GetParam();
  TempDir dir;
  Encoded e = encode(dir, c);
  ASSERT_EQ(e.run.status, 0) << e.run.err;
  Stream st = parse(e.stream);
  ASSERT_EQ(st.pics.size(), (std::size_t)c.nframes * (c.fields ? 2 : 1));
  ASSERT_NEAR(st.bit_rate, c.rate, 400.0);
  Verdict v = simulate(st);
  Coding k = coding_of(qvtest::read_file(dir.file("stat.txt")));
  std::printf("[ vbv      ] %-22s rate %5.3f peak %5.1f %% window %4.1f %% (%d) gop %4.1f %% "
              "over %d under %d delay %d ffff %d q %5.2f stuff %6ld snr %5.2f\n",
              c.name, v.rate, 100.0 * v.peak, 100.0 * v.gop_dev, v.windows,
              100.0 * v.single_gop_dev, v.overflows, v.underflows, v.delay_errors, v.delay_ffff,
              k.quant, k.stuffing, k.snr);
  EXPECT_EQ(v.overflows, 0) << v.first_fault;
  if (!c.low_delay) {
    EXPECT_EQ(v.underflows, 0) << v.first_fault;
  }
  EXPECT_EQ(v.delay_errors, 0) << v.first_fault;
  EXPECT_EQ(v.delay_ffff, 0) << v.first_fault;
  // Every window keeps near the rate, even where the whole stream cannot
  // (its first or last GOP being too short for an I picture at the rate,
  // or the buffer holding more than the run).
  EXPECT_LE(v.gop_dev, 0.10);
  // A GOP shorter than a window (one picture in intra-only streams) may
  // stray further, but not by much: the controller does not swing from
  // picture to picture.
  EXPECT_LE(v.single_gop_dev, 0.15);
  if (c.check_rate) {
    EXPECT_NEAR(v.rate, 1.0, 0.02);
  }
  // At most one warning of each kind per stream.
  EXPECT_LE(count(e.run.err, "vbv_delay"), 1) << e.run.err;
  if (c.untouched) {
    // A stream that holds its model by itself gets neither stuffing nor
    // coarse coding.
    EXPECT_EQ(count(qvtest::read_file(dir.file("stat.txt")), "\nstuffing: "), 0);
    EXPECT_EQ(count(e.run.err, "without coefficients"), 0) << e.run.err;
  }

  // Every picture says the truth about its chroma sampling.
  if (!st.mpeg1) {
    for (const Picture &q : st.pics)
      EXPECT_EQ(q.chroma_420_type, st.chroma_format == 1 ? q.progressive_frame : 0);
  }

  // ffmpeg decodes what the encoder reconstructed, also after coarse coding.
  if (!qvtest::have_tool("ffmpeg")) return;
  const char *pix = c.chroma == 1 ? "yuv420p" : c.chroma == 2 ? "yuv422p" : "yuv444p";
  RunResult ff = qvtest::sh("cd " + dir.path() +
                            " && ffmpeg -nostdin -v error -i out.mpg -fps_mode passthrough "
                            "-f rawvideo -pix_fmt " + pix + " -y ff.yuv");
  EXPECT_EQ(ff.status, 0);
  EXPECT_EQ(ff.err, "");
  if (!st.mpeg1) {  // the syntax reader knows MPEG-2 only
    RunResult th = qvtest::sh("cd " + dir.path() +
                              " && ffmpeg -nostdin -v error -i out.mpg -c copy -bsf:v "
                              "trace_headers -f null - 2>&1 | grep -ci error");
    EXPECT_EQ(th.out, "0\n") << "trace_headers refused the stream";
  }
  if (c.chroma == 1 && qvtest::have_tool("mpeg2dec")) {
    RunResult m2 = qvtest::sh("cd " + dir.path() + " && mpeg2dec -o null out.mpg 2>&1");
    EXPECT_EQ(m2.status, 0);
    EXPECT_NE(m2.out.find(std::to_string(c.nframes) + " frames decoded"), std::string::npos)
        << m2.out;
  }
  std::string ffy = qvtest::read_file(dir.file("ff.yuv"));
  std::size_t ys = (std::size_t)c.width * c.height;
  std::size_t cs = c.chroma == 1 ? ys / 4 : c.chroma == 2 ? ys / 2 : ys;
  ASSERT_EQ(ffy.size(), (ys + 2 * cs) * c.nframes);
  for (int f = 0; f < c.nframes; f++) {
    char n[64];
    std::snprintf(n, sizeof n, "/rec/r%03d", f);
    std::string rec = qvtest::read_file(dir.path() + n + ".Y") +
                      qvtest::read_file(dir.path() + n + ".U") +
                      qvtest::read_file(dir.path() + n + ".V");
    EXPECT_GE(qvtest::psnr(ffy.substr(f * (ys + 2 * cs), ys + 2 * cs), rec), 45.0) << "frame " << f;
  }
}

std::vector<Case> cases() {
  std::vector<Case> v;
  const std::map<int, std::string> interlaced = {{25, "0"}, {41, "0"}, {34, "1"}, {35, "0 0 0"}};
  {
    Case c{.name = "frame420_detailed_1M"};
    c.untouched = true;
    v.push_back(c);
  }
  {
    Case c{.name = "fields422_interlaced"};
    c.chroma = 2, c.fields = true, c.rate = 1200000.0, c.vbv = 14, c.frames_opts = "-m pan -i";
    c.nframes = 48;
    c.lines = interlaced;
    v.push_back(c);
  }
  {
    Case c{.name = "intra_only"};
    c.untouched = true;
    c.N = 1, c.M = 1, c.rate = 1500000.0, c.vbv = 12, c.nframes = 48;
    v.push_back(c);
  }
  {
    Case c{.name = "partial_last_gop"};
    c.untouched = true;
    c.nframes = 30, c.rate = 900000.0, c.vbv = 8;
    v.push_back(c);
  }
  {
    Case c{.name = "easy_still_high_rate"};
    c.rate = 3000000.0, c.vbv = 16, c.frames_opts = "-m still";
    v.push_back(c);
  }
  {
    Case c{.name = "frame444_easy_5M"};
    c.chroma = 3, c.rate = 5000000.0, c.vbv = 30, c.frames_opts = "-m still";
    v.push_back(c);
  }
  {
    Case c{.name = "d1_50M"};
    c.width = 720, c.height = 576, c.nframes = 12, c.N = 6, c.rate = 50000000.0, c.vbv = 300;
    c.lines = {{32, "576"}, {31, "720"}};
    v.push_back(c);
  }
  {
    // The coarsest coding of a D1 GOP just fits into its budget (an I
    // picture with DC only about 98 kbit, the all-skipped P and B pictures
    // about 3.2 kbit each, 144 kbit a GOP): the first I picture must leave
    // the next one room, and each GOP must keep to its budget.
    Case c{.name = "d1_300k_long_gop"};
    c.width = 720, c.height = 576, c.nframes = 46, c.rate = 300000.0, c.vbv = 20;
    c.lines = {{32, "576"}, {31, "720"}};
    v.push_back(c);
  }
  {
    Case c{.name = "cif_300k_low_rate"};
    c.width = 352, c.height = 288, c.nframes = 36, c.rate = 300000.0, c.vbv = 20;
    c.lines = {{31, "352"}, {32, "288"}};
    c.check_rate = false;  // the first GOP overruns by what a window allows
    v.push_back(c);
  }
  {
    Case c{.name = "noise_hard_content"};
    c.rate = 250000.0, c.vbv = 10, c.frames_opts = "-m noise";
    c.check_rate = false;  // so do the first GOP and the last, a two-frame one
    v.push_back(c);
  }
  {
    Case c{.name = "finest_matrices"};  // every coefficient costs the most
    c.matrix = 1, c.rate = 1500000.0, c.vbv = 12, c.check_rate = false;
    v.push_back(c);
  }
  {
    Case c{.name = "repeat_3_2_interlaced"};
    c.rate = 1000000.0, c.nframes = 48, c.lines = {{25, "0"}, {34, "1"}, {40, "1"}, {41, "1"}};
    v.push_back(c);
  }
  {
    Case c{.name = "repeat_doubling"};
    c.rate = 1000000.0, c.lines = {{40, "1"}};
    v.push_back(c);
  }
  {
    Case c{.name = "repeat_tripling"};
    c.rate = 1000000.0, c.lines = {{40, "1"}, {34, "1"}};
    v.push_back(c);
  }
  {
    Case c{.name = "large_buffer_low_rate"};
    c.rate = 1500000.0, c.vbv = 112, c.nframes = 36;
    c.check_rate = false;  // the buffer is bigger than the whole run
    v.push_back(c);
  }
  // Field pictures over several hundred frames at frame rates whose field
  // period is no whole number of ticks.
  // Still pictures need stuffing throughout; the panning ones are too
  // detailed for their rate and need coarse coding (their GOPs vary more).
  for (auto [name, rate, code, motion] :
       {std::tuple{"fields_23976_long", 400000.0, "1", "still"},
        std::tuple{"fields_5994_long", 800000.0, "7", "still"},
        std::tuple{"fields_23976_detailed", 400000.0, "1", "pan"}}) {
    Case c{.name = name};
    c.width = 64, c.height = 64, c.nframes = 300, c.fields = true, c.rate = rate, c.vbv = 6;
    c.frames_opts = std::string("-i -m ") + motion;
    c.lines = interlaced;
    c.lines[18] = code, c.lines[31] = "64", c.lines[32] = "64";
    v.push_back(c);
  }
  {
    Case c{.name = "low_delay_p_only"};
    c.untouched = true;
    c.M = 1, c.low_delay = true;
    v.push_back(c);
  }
  {
    Case c{.name = "mpeg1_cif"};
    c.untouched = true;
    c.lines = {{13, "1"}, {17, "8"}};
    v.push_back(c);
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Table, VbvModel, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// MPEG-1 constrained parameters: a rate or buffer beyond the limits clears
// the flag, with the warning the README promises; within them it stays.
TEST(VbvHeaders, ConstrainedParametersFollowRateAndBuffer) {
  struct {
    double rate;
    int vbv;
    int flag;
  } rows[] = {{1150000.0, 20, 1}, {3000000.0, 20, 0}, {1150000.0, 40, 0}};
  for (auto &r : rows) {
    Case c{.name = "constrained"};
    c.nframes = 3, c.rate = r.rate, c.vbv = r.vbv;
    c.lines = {{13, "1"}, {17, "8"}, {22, "1"}};
    TempDir dir;
    Encoded e = encode(dir, c);
    ASSERT_EQ(e.run.status, 0) << e.run.err;
    Stream st = parse(e.stream);
    EXPECT_EQ(st.constrained, r.flag) << r.rate << " " << r.vbv;
    EXPECT_EQ(count(e.run.err, "Warning: setting constrained_parameters_flag = 0"), 1 - r.flag)
        << e.run.err;
  }
}

}  // namespace
