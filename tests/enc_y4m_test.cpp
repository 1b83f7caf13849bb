// Input form 3, YUV4MPEG2: the header parser, the frames handed out in
// coding order from one sequential read, and whole runs through real
// pipes (ffmpeg's YUV4MPEG2 into qv_vidpack reading "-", its stream on
// standard output into qv_vidunpack -b - -o6 -), checked against the
// encoder's reconstruction (our decoder exactly, ffmpeg within inverse-DCT
// rounding), against form 1 on the same pictures (the same stream byte for
// byte), and a table of inputs that are refused or end early.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/env.h"
#include "encoder/y4m.h"
#include "tests/testutil.h"

using qvtest::RunResult;
using qvtest::TempDir;

namespace {

// Builds YUV4MPEG2 streams in memory and hands them on at three levels: to parse_y4m_header as one
// line of text, to Y4mInput through a MemorySource, and to the real programs through a shell in a
// temporary directory. frame_bytes and y4m_stream make the input for the reader tests and the
// Y4mRun tests, while Pipeline takes its pictures from ffmpeg. For a run, par_text lays a case's
// changes over base_lines, and rec/ has to exist before the encoder starts because the parameter
// file sends the reconstruction there. y4m_frames, reconstruction and to_encoder_planes then bring
// decoder output and the encoder's files to one plane layout, so that pictures compare as plain
// strings.
const std::string kSource = QV_SOURCE_DIR;

// ---------------------------------------------------------------------------
// Header parser

TEST(Y4mHeader, ParsesWhatWritersPut) {
  // chroma is 1, 2 or 3 for 4:2:0, 4:2:2 and 4:4:4. A tag outside these, such as mono or 420p10,
  // still parses and gives 0; the refusal comes later, as the monochrome and ten bits runs below
  // show. The tag is kept without its C, and a missing rate and a rate of 0:0 both come out as 0
  // and 0.
  struct Case {
    const char *line;
    int w, h, chroma;
    const char *tag;
    long long num, den;
    char interlace;
  } cases[] = {
      {"YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420jpeg XYSCSS=420JPEG", 352, 288, 1, "420jpeg", 25, 1, 'p'},
      {"YUV4MPEG2 W720 H480 F30000:1001 It A10:11 C420mpeg2", 720, 480, 1, "420mpeg2", 30000, 1001, 't'},
      {"YUV4MPEG2 W720 H576 F25:1 Ib C420paldv", 720, 576, 1, "420paldv", 25, 1, 'b'},
      {"YUV4MPEG2 W16 H16 C420", 16, 16, 1, "420", 0, 0, '?'},
      {"YUV4MPEG2 H10 W12", 12, 10, 1, "420jpeg", 0, 0, '?'},  // no C: 4:2:0
      {"YUV4MPEG2 W90 H68 F50:2 C422 Xanything", 90, 68, 2, "422", 50, 2, '?'},
      {"YUV4MPEG2  W8  H8 C444 Im", 8, 8, 3, "444", 0, 0, 'm'},
      {"YUV4MPEG2 W8 H8 Cmono", 8, 8, 0, "mono", 0, 0, '?'},
      {"YUV4MPEG2 W8 H8 C420p10 F0:0", 8, 8, 0, "420p10", 0, 0, '?'},
      {"YUV4MPEG2 W8 H8 C444alpha", 8, 8, 0, "444alpha", 0, 0, '?'},
  };
  for (const Case &c : cases) {
    enc::Y4mHeader h;
    EXPECT_EQ(enc::parse_y4m_header(c.line, h), "") << c.line;
    EXPECT_EQ(h.width, c.w) << c.line;
    EXPECT_EQ(h.height, c.h) << c.line;
    EXPECT_EQ(h.chroma, c.chroma) << c.line;
    EXPECT_EQ(h.chroma_tag, c.tag) << c.line;
    EXPECT_EQ(h.rate_num, c.num) << c.line;
    EXPECT_EQ(h.rate_den, c.den) << c.line;
    EXPECT_EQ(h.interlace, c.interlace) << c.line;
  }
}

TEST(Y4mHeader, RefusesWhatItCannotRead) {
  // The limits lie close together here: 2147483648 is one more than a 32-bit int holds, and F25:0
  // is refused although F0:0 passes above as an unknown rate. The magic word must be followed by a
  // space, so YUV4MPEG2W8 counts as no header at all.
  struct Case {
    const char *line, *why;
  } cases[] = {
      {"", "not a YUV4MPEG2 stream (no YUV4MPEG2 header)"},
      {"YUV4MPEG W8 H8", "not a YUV4MPEG2 stream (no YUV4MPEG2 header)"},
      {"YUV4MPEG2W8 H8", "not a YUV4MPEG2 stream (no YUV4MPEG2 header)"},
      {"P5 8 8 255", "not a YUV4MPEG2 stream (no YUV4MPEG2 header)"},
      {"YUV4MPEG2 H8", "bad header: no picture width (W)"},
      {"YUV4MPEG2 W8", "bad header: no picture height (H)"},
      {"YUV4MPEG2 W H8", "bad header: picture width W"},
      {"YUV4MPEG2 W0 H8", "bad header: picture width W0"},
      {"YUV4MPEG2 W-8 H8", "bad header: picture width W-8"},
      {"YUV4MPEG2 W8 H99999999999", "bad header: picture height H99999999999"},
      {"YUV4MPEG2 W8 H2147483648", "bad header: picture height H2147483648"},
      {"YUV4MPEG2 W8 H8 F25", "bad header: frame rate F25"},
      {"YUV4MPEG2 W8 H8 F25:0", "bad header: frame rate F25:0"},
      {"YUV4MPEG2 W8 H8 Fx:1", "bad header: frame rate Fx:1"},
  };
  for (const Case &c : cases) {
    enc::Y4mHeader h;
    EXPECT_EQ(enc::parse_y4m_header(c.line, h), c.why) << c.line;
  }
}

// ---------------------------------------------------------------------------
// Frames of the input in the order the encoder asks for them

// One frame's planes as YUV4MPEG2 stores them (chrominance rounded up),
// different in every frame and every plane.
std::string frame_bytes(int w, int h, int chroma, int n) {
  // Rounding up matters for odd sizes: 21x17 in 4:2:0 gives chrominance planes of 11x9. Only 4:4:4
  // keeps the full width, and only 4:2:0 halves the height.
  const int cw = chroma == 3 ? w : (w + 1) / 2, ch = chroma == 1 ? (h + 1) / 2 : h;
  std::string f;
  for (int c = 0; c < 3; c++) {
    const int pw = c ? cw : w, ph = c ? ch : h;
    for (int y = 0; y < ph; y++)
      for (int x = 0; x < pw; x++)
        f.push_back((char)(16 + (x * (3 + c) + y * (5 - c) + 7 * n + ((x * y + n) % 13)) % 220));
  }
  return f;
}

// The header comes without its newline and is not checked against the other arguments. The caller
// must keep w, h and chroma in step with its W, H and C fields, or the planes will not have the
// length the reader expects.
std::string y4m_stream(const std::string &header, int w, int h, int chroma, int frames) {
  std::string s = header + "\n";
  // Odd frames carry a parameter after FRAME, so a reader that expects a marker of fixed length
  // loses its place at frame 1.
  for (int n = 0; n < frames; n++) s += (n % 2 ? "FRAME Ixyz\n" : "FRAME\n") + frame_bytes(w, h, chroma, n);
  return s;
}

// The padded frame store a read fills, cropped back to the picture.
struct Stores {
  // w, h, cw and ch are the picture's own sizes; sw, sh, csw and csh are those of the padded
  // store, whose widths are also the line strides. The chrominance sizes assume 4:2:0.
  int w, h, cw, ch, sw, sh, csw, csh;
  std::vector<unsigned char> p[3];
  // These point into the vectors of p. A copied Stores would still point at the planes of the one
  // it was copied from, so pass it by reference.
  unsigned char *planes[3];
  Stores(int w_, int h_) : w(w_), h(h_), cw((w_ + 1) / 2), ch((h_ + 1) / 2) {
    // Rounds up to whole 16x16 macroblocks: 21x17 becomes a store of 32x32 with chrominance of
    // 16x16, of which 11x9 is picture.
    sw = (w + 15) / 16 * 16, sh = (h + 15) / 16 * 16, csw = sw / 2, csh = sh / 2;
    for (int c = 0; c < 3; c++) {
      p[c].assign(c ? (std::size_t)csw * csh : (std::size_t)sw * sh, 0);
      planes[c] = p[c].data();
    }
  }
  // Steps by the padded stride but takes only the picture's width of each line, so the result has
  // the layout of frame_bytes and the two can be compared directly.
  std::string picture() const {
    std::string s;
    for (int c = 0; c < 3; c++)
      for (int y = 0; y < (c ? ch : h); y++)
        s.append((const char *)p[c].data() + (std::size_t)y * (c ? csw : sw), c ? cw : w);
    return s;
  }
};

TEST(Y4mInput, HandsOutCodingOrderFromOneReadHoldingAtMostM) {
  const int w = 21, h = 17, frames = 10;  // odd: chrominance 11 x 9
  const std::string data = y4m_stream("YUV4MPEG2 W21 H17 F25:1 C420jpeg", w, h, 1, frames);
  qv::Env env;
  enc::Y4mInput in(std::make_unique<qv::MemorySource>(data.data(), data.size()), env, "t.y4m");
  // The header has to be read before the picture size is set, and the store sizes must be known
  // before read_frame writes into the planes. The next test leaves set_stores out because it asks
  // for no planes.
  in.read_header();
  in.set_picture(w, h, 1);
  Stores st(w, h);
  in.set_stores(st.sw, st.sh, st.csw, st.csh);
  // Coding order of N 12, M 3 over 10 frames, as display numbers.
  for (int f : {0, 3, 1, 2, 6, 4, 5, 9, 7, 8}) {
    in.read_frame(f, st.planes);
    EXPECT_EQ(st.picture(), frame_bytes(w, h, 1, f)) << f;
    // the padding repeats the last column and line
    EXPECT_EQ(st.p[0][(std::size_t)3 * st.sw + st.sw - 1], st.p[0][(std::size_t)3 * st.sw + w - 1]);
    EXPECT_EQ(st.p[1][(std::size_t)(st.csh - 1) * st.csw + 2], st.p[1][(std::size_t)(st.ch - 1) * st.csw + 2]);
  }
  // Frame 3 is wanted straight after frame 0, so frames 1 and 2 must be read and kept on the way
  // to it. That makes three frames at once, and the same happens for 6 and for 9.
  EXPECT_EQ(in.most_held(), 3u);
  // The argument is a frame number. The input has frames 0 to 9, so frame 9 exists and the answer
  // is -1; there is no frame 10, and the answer is the number of frames that came.
  EXPECT_EQ(in.ends_before(9), -1);
  EXPECT_EQ(in.ends_before(10), 10);
  EXPECT_FALSE(in.cut_inside_frame());
  // A refusal arrives as a qv::Exit carrying the status and the message, so it can be caught here.
  // The ADD_FAILURE line is reached only if read_frame returns normally.
  try {
    in.read_frame(4, st.planes);
    ADD_FAILURE() << "a frame handed out twice";
  } catch (const qv::Exit &e) {
    EXPECT_EQ(e.status(), 1);
    EXPECT_EQ(e.text(), "YUV4MPEG2 input t.y4m: frame 4 asked for again (the input is read once)\n");
  }
  try {
    in.read_frame(10, st.planes);
    ADD_FAILURE() << "a frame beyond the end";
  } catch (const qv::Exit &e) {
    EXPECT_EQ(e.text(), "YUV4MPEG2 input t.y4m: frame 10 asked for beyond the end of the input\n");
  }
}

TEST(Y4mInput, EndsAtTheLastCompleteFrame) {
  const std::string whole = y4m_stream("YUV4MPEG2 W16 H16", 16, 16, 1, 3);
  // Six bytes of "FRAME\n" and 256 + 2 * 64 = 384 bytes of planes. The short marker is right for
  // the third frame because its number, 2, is even; frame 1 has the longer marker line and would
  // need another size.
  const std::size_t frame = 6 + 384;
  // An end exactly between two frames is a normal end. Once part of a marker has come it is a cut:
  // taking 384 + 2 bytes off leaves "FRAM" of the third frame.
  struct Case {
    const char *what;
    std::size_t size;
    int frames;
    bool cut;
  } cases[] = {
      {"three frames", whole.size(), 3, false},
      {"cut in the third frame's planes", whole.size() - 1, 2, true},
      {"cut in the third FRAME line", whole.size() - 384 - 2, 2, true},
      {"the third FRAME line alone", whole.size() - 384, 2, true},
      {"two frames", whole.size() - frame, 2, false},
  };
  for (const Case &c : cases) {
    qv::Env env;
    enc::Y4mInput in(std::make_unique<qv::MemorySource>(whole.data(), c.size), env, "t");
    in.read_header();
    in.set_picture(16, 16, 1);
    // This call does the reading here, as no frame is asked for. Ask cut_inside_frame after it,
    // since the cut is met only at the end of the data.
    EXPECT_EQ(in.ends_before(5), c.frames) << c.what;
    EXPECT_EQ(in.cut_inside_frame(), c.cut) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Whole runs

// Parameter file lines 1 .. 50 from the MPEG-2 example: YUV4MPEG2 on
// standard input, the reconstruction in rec/, statistics in stat.txt.
std::vector<std::string> base_lines() {
  std::vector<std::string> l;
  std::string text = qvtest::read_file(kSource + "/examples/mpeg2_pal.par");
  // Takes exactly 50 lines, whatever follows them in the example. The example must have at least
  // 50 lines ended by a newline, because the loop does not check for a failed find.
  for (std::size_t p = 0; l.size() < 50;) {
    std::size_t e = text.find('\n', p);
    l.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  l[1] = "-";
  l[2] = "rec/r%03d";
  l[5] = "stat.txt";
  l[6] = "3";
  l[18] = "1500000.0";
  l[19] = "40";  // a buffer that fills within vbv_delay's range at that rate
  return l;
}

// Describes the parameter file, not the input. In the Y4mRun tests frames is the count asked for,
// and the input may hold fewer or more.
struct Shape {
  int w, h, chroma;
  bool interlaced, fields;
  int M, frames;
};

std::string par_text(const Shape &s, std::map<int, std::string> lines) {
  if (s.chroma == 2) lines.emplace(23, "1");  // High profile
  if (!s.interlaced) {
    // a progressive sequence of progressive frames, frame prediction
    lines.emplace(25, "1");
    lines.emplace(34, "0");
    lines.emplace(35, "1 1 1");
    lines.emplace(41, "1");
  }
  return qvtest::parameter_text(base_lines(), {s.frames, s.M, s.fields, s.w, s.h, s.chroma}, lines);
}

// The frames of a YUV4MPEG2 file (each its planes back to back).
std::vector<std::string> y4m_frames(const std::string &data, std::size_t frame_size) {
  std::vector<std::string> out;
  std::size_t p = data.find('\n');
  while (p != std::string::npos && p + 1 < data.size()) {
    std::size_t e = data.find('\n', p + 1);
    // Stops at the first marker that is wrong or frame that is incomplete and returns what came
    // before. Damage therefore shows as too few frames, which is why callers check the count
    // first.
    if (e == std::string::npos || data.compare(p + 1, 5, "FRAME") != 0 ||
        e + 1 + frame_size > data.size())
      break;
    out.push_back(data.substr(e + 1, frame_size));
    // p rests on the byte before the next marker, as it did on the header's newline. With that
    // newline at 20, FRAME fills 21 to 26, a frame of 384 bytes fills 27 to 410, and p becomes
    // 410.
    p = e + frame_size;
  }
  return out;
}

// Our reconstruction of display frame f (rec/r%03d), chrominance planes
// of the encoder's size (rounded down for odd sizes).
std::string reconstruction(const std::string &dir, int f) {
  char n[32];
  std::snprintf(n, sizeof n, "/rec/r%03d", f);
  const std::string b = dir + n;
  // Y, U, V is also the plane order inside a YUV4MPEG2 frame, so the joined files can be compared
  // with a frame as one string.
  return qvtest::read_file(b + ".Y") + qvtest::read_file(b + ".U") + qvtest::read_file(b + ".V");
}

// A frame of rounded-up chrominance cut down to the encoder's planes.
std::string to_encoder_planes(const std::string &f, const Shape &s) {
  const int cw = s.chroma == 3 ? s.w : (s.w + 1) / 2, ch = s.chroma == 1 ? (s.h + 1) / 2 : s.h;
  // For even sizes both roundings agree and the frame comes back unchanged. A 21x17 frame in 4:2:0
  // would lose the last column and line of its 11x9 chrominance planes, leaving 10x8.
  const int ew = s.chroma == 3 ? s.w : s.w / 2, eh = s.chroma == 1 ? s.h / 2 : s.h;
  std::string out = f.substr(0, (std::size_t)s.w * s.h);
  for (int c = 0; c < 2; c++)
    for (int y = 0; y < eh; y++)
      out += f.substr((std::size_t)s.w * s.h + (std::size_t)c * cw * ch + (std::size_t)y * cw, ew);
  return out;
}

// For 176x144 in 4:2:0 this is 25344 + 2 * 88 * 72 = 38016, the number written out in the Y4mRun
// tests.
std::size_t y4m_frame_size(const Shape &s) {
  const int cw = s.chroma == 3 ? s.w : (s.w + 1) / 2, ch = s.chroma == 1 ? (s.h + 1) / 2 : s.h;
  return (std::size_t)s.w * s.h + 2 * (std::size_t)cw * ch;
}

// Standard error without the per-frame progress lines.
std::string messages(const std::string &err) {
  std::string out;
  for (std::size_t p = 0; p < err.size();) {
    std::size_t e = err.find('\n', p);
    // A last line without a newline is taken up to the end of the text; p then becomes err.size()
    // and the loop ends.
    if (e == std::string::npos) e = err.size() - 1;
    std::string l = err.substr(p, e + 1 - p);
    if (l.rfind("Encoding frame ", 0) != 0 && l.rfind("first field", 0) != 0 &&
        l.rfind("second field", 0) != 0 && l != "\n")
      out += l;
    p = e + 1;
  }
  return out;
}

struct PipeCase {
  const char *name;
  Shape s;
  const char *vf;  // ffmpeg filter after the source (field order)
  std::map<int, std::string> lines = {};
  const char *messages = "";  // on standard error besides the progress
};

// GoogleTest finds this by argument type and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const PipeCase &c, std::ostream *os) { *os << c.name; }

class Pipeline : public ::testing::TestWithParam<PipeCase> {};

TEST_P(Pipeline, FfmpegIntoEncoderIntoDecoderMatchesReconstruction) {
  if (!qvtest::have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
  const PipeCase &c = GetParam();
  const Shape &s = c.s;
  TempDir dir;
  const std::string &d = dir.path();
  ASSERT_EQ(qvtest::sh("mkdir " + d + "/rec " + d + "/frames").status, 0);
  qvtest::write_file(dir.file("t.par"), par_text(s, c.lines));
  const std::string pix = s.chroma == 1 ? "yuv420p" : s.chroma == 2 ? "yuv422p" : "yuv444p";
  const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
  const std::string ffmpeg_y4m = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size +
                                 ":rate=25 -frames:v " + std::to_string(s.frames) + " -vf " +
                                 c.vf + " -pix_fmt " + pix + " -f yuv4mpegpipe -";

  // ffmpeg | qv_vidpack t.par - | tee out.m2v | qv_vidunpack -b - -o6 -
  RunResult r = qvtest::sh("cd " + d + " && { " + ffmpeg_y4m + " | tee in.y4m; } | { " +
                           QV_VIDPACK + " t.par - 2>enc.err; echo $? >enc.st; } | tee out.m2v | { " +
                           QV_VIDUNPACK + " -b - -o6 - 2>dec.err; echo $? >dec.st; } >dec.y4m");
  // A shell pipeline reports the status of its last part, here the group that ends with an echo. A
  // failing encoder or decoder would not show, so both write their own status to a file, checked
  // next.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qvtest::read_file(dir.file("enc.st")), "0\n") << qvtest::read_file(dir.file("enc.err"));
  EXPECT_EQ(qvtest::read_file(dir.file("dec.st")), "0\n") << qvtest::read_file(dir.file("dec.err"));
  EXPECT_EQ(messages(qvtest::read_file(dir.file("enc.err"))), c.messages);
  const std::string stream = qvtest::read_file(dir.file("out.m2v"));
  ASSERT_GE(stream.size(), 4u);
  // The stream must open with the sequence header's start code; a message printed to standard
  // output would come before it. The length 4 is needed because the literal begins with zero
  // bytes.
  EXPECT_EQ(stream.substr(0, 4), std::string("\0\0\1\xB3", 4)) << "text in the stream";

  // Our decoder gives back the reconstruction exactly.
  const std::size_t fs = y4m_frame_size(s);
  const std::vector<std::string> ours = y4m_frames(qvtest::read_file(dir.file("dec.y4m")), fs);
  ASSERT_EQ((int)ours.size(), s.frames);
  std::vector<std::string> rec;
  for (int f = 0; f < s.frames; f++) {
    rec.push_back(reconstruction(d, f));
    EXPECT_EQ(to_encoder_planes(ours[f], s), rec[f]) << "frame " << f;
  }

  // ffmpeg's decoding within inverse-DCT rounding of it.
  RunResult ff = qvtest::sh("cd " + d + " && ffmpeg -nostdin -v error -i out.m2v -fps_mode passthrough -f rawvideo -pix_fmt " +
                            pix + " -y ff.yuv");
  EXPECT_EQ(ff.status, 0);
  EXPECT_EQ(ff.err, "");
  const std::string ffd = qvtest::read_file(dir.file("ff.yuv"));
  // The passthrough option keeps ffmpeg from repeating or dropping pictures to even out the
  // timing, so the size must be exact. The substr calls below depend on it.
  ASSERT_EQ(ffd.size(), fs * s.frames);
  for (int f = 0; f < s.frames; f++)
    EXPECT_GE(qvtest::psnr(to_encoder_planes(ffd.substr(fs * f, fs), s), rec[f]), 45.0) << f;

  // Form 1 on the same pictures gives the same stream (chrominance of
  // even sizes only: form 1 holds it rounded down).
  if (s.w % 2 == 0 && s.h % 2 == 0) {
    // tee saved the bytes the encoder was given, so form 1 gets those very pictures and not a
    // second run of ffmpeg.
    const std::vector<std::string> in = y4m_frames(qvtest::read_file(dir.file("in.y4m")), fs);
    ASSERT_EQ((int)in.size(), s.frames);
    for (int f = 0; f < s.frames; f++) {
      char n[32];
      std::snprintf(n, sizeof n, "frames/f%03d.yuv", f);
      qvtest::write_file(dir.file(n), in[f]);
    }
    std::map<int, std::string> form1 = c.lines;
    for (auto kv : std::map<int, std::string>{{2, "frames/f%03d"}, {3, "-"}, {6, "-"}, {7, "1"}})
      form1[kv.first] = kv.second;
    qvtest::write_file(dir.file("f1.par"), par_text(s, form1));
    RunResult e1 = qvtest::run({QV_VIDPACK, "f1.par", "f1.m2v"}, d);
    ASSERT_EQ(e1.status, 0) << e1.err;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary streams on a failure.
    EXPECT_TRUE(qvtest::read_file(dir.file("f1.m2v")) == stream) << "form 1 and form 3 differ";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Pipeline,
    ::testing::Values(PipeCase{"p420_M3", {176, 144, 1, false, false, 3, 10}, "null"},
                      PipeCase{"i422_top_first", {176, 144, 2, true, false, 3, 8}, "setfield=tff"},
                      PipeCase{"i420_field_pictures_M2", {176, 144, 1, true, true, 2, 7}, "setfield=tff"},
                      PipeCase{"p420_M1", {176, 144, 1, false, false, 1, 5}, "null"},
                      PipeCase{"p444", {176, 144, 3, false, false, 3, 6}, "null", {{23, "8"}},
                               "Warning: profile uses a reserved value, conformance checks skipped\n"},
                      PipeCase{"odd_chroma_90x68", {90, 68, 1, false, false, 3, 7}, "null", {{19, "400000.0"}, {20, "10"}}}),
    [](const ::testing::TestParamInfo<PipeCase> &i) { return std::string(i.param.name); });

// Inputs the encoder refuses, and inputs that end before line 8's count.
TEST(Y4mRun, RefusedAndShortInputs) {
  const Shape s{176, 144, 1, false, false, 3, 10};
  const std::string hdr = "YUV4MPEG2 W176 H144 F25:1 Ip A1:1 C420jpeg";
  const std::string five = y4m_stream(hdr, 176, 144, 1, 5);
  const std::string in = "YUV4MPEG2 input (standard input)";
  struct Case {
    const char *what;
    std::string input;                 // bytes on standard input (or in in.y4m)
    std::map<int, std::string> lines;  // parameter file changes
    int status;
    std::string err;  // standard error without the progress lines
    int coded = 0;    // frames in the stream (status 0)
  } cases[] = {
      {"size differs", y4m_stream("YUV4MPEG2 W352 H288 F25:1", 352, 288, 1, 2), {}, 1,
       in + ": picture size 352x288 differs from the parameter file's 176x144\n"},
      {"huge size", "YUV4MPEG2 W2000000000 H2000000000 F25:1\nFRAME\n", {}, 1,
       in + ": picture size 2000000000x2000000000 differs from the parameter file's 176x144\n"},
      {"chroma differs", y4m_stream("YUV4MPEG2 W176 H144 F25:1 C422", 176, 144, 2, 2), {}, 1,
       in + ": chroma 4:2:2 (C422) differs from the parameter file's 4:2:0\n"},
      {"4:2:2 stream from 4:2:0", five, {{26, "2"}, {23, "1"}, {24, "8"}}, 1,
       in + ": chroma 4:2:0 (C420jpeg) differs from the parameter file's 4:2:2\n"},
      {"monochrome", "YUV4MPEG2 W176 H144 F25:1 Cmono\n", {}, 1,
       in + ": chroma Cmono is not supported (8-bit 4:2:0, 4:2:2 or 4:4:4)\n"},
      {"ten bits", "YUV4MPEG2 W176 H144 F25:1 C420p10\n", {}, 1,
       in + ": chroma C420p10 is not supported (8-bit 4:2:0, 4:2:2 or 4:4:4)\n"},
      {"rate differs", y4m_stream("YUV4MPEG2 W176 H144 F30000:1001", 176, 144, 1, 2), {}, 1,
       in + ": frame rate 30000:1001 differs from the parameter file's 25:1 (frame_rate_code 3)\n"},
      {"29.97 as 60000:2002", y4m_stream("YUV4MPEG2 W176 H144 F60000:2002", 176, 144, 1, 5),
       {{18, "4"}, {8, "5"}}, 0, "", 5},
      {"rate unknown", y4m_stream("YUV4MPEG2 W176 H144 F0:0", 176, 144, 1, 5), {{8, "5"}}, 0, "", 5},
      {"not YUV4MPEG2", "P5\n176 144\n255\n", {}, 1,
       in + ": not a YUV4MPEG2 stream (no YUV4MPEG2 header)\n"},
      {"bad header", "YUV4MPEG2 W176 F25:1\n", {}, 1, in + ": bad header: no picture height (H)\n"},
      {"empty", "", {}, 1, in + ": empty input (no YUV4MPEG2 header)\n"},
      {"endless header", hdr + " X" + std::string(70000, 'x') + "\n", {}, 1,
       in + ": header line of 64 KiB or more\n"},
      {"no frames", hdr + "\n", {}, 1, in + " holds no frame\n"},
      {"first frame cut", hdr + "\nFRAME\n" + std::string(1000, 'x'), {}, 1,
       in + " ends inside its first frame\n"},
      {"bad FRAME marker", y4m_stream(hdr, 176, 144, 1, 2) + "FRAMES\n", {}, 1,
       in + ": frame 2 does not begin with FRAME\n"},
      {"fewer frames than asked", five, {}, 0,
       "Warning: " + in + " ended after 5 frames (10 asked)\n", 5},
      {"cut frame", five + "FRAME\n" + std::string(500, 'x'), {}, 0,
       "Warning: " + in + " ended inside a frame after 5 frames (10 asked)\n", 5},
      {"exactly the frames asked", five, {{8, "5"}}, 0, "", 5},
      {"more frames than asked", five + "garbage", {{8, "4"}}, 0, "", 4},
      {"line 8 zero: every frame", five, {{8, "0"}}, 0, "", 5},
      {"line 8 zero, cut frame", five + "FRAME\n", {{8, "0"}}, 0,
       "Warning: " + in + " ended inside a frame after 5 frames\n", 5},
      {"line 8 negative", five, {{8, "-1"}}, 1,
       "number of frames must be positive (or 0: every frame of the YUV4MPEG2 input)\n"},
      {"bottom field first into a top-first stream",
       y4m_stream("YUV4MPEG2 W176 H144 F25:1 Ib", 176, 144, 1, 3),
       {{25, "0"}, {34, "1"}, {35, "0 0 0"}, {41, "0"}, {8, "3"}}, 0,
       "Warning: " + in + " is bottom field first, the stream top field first\n", 3},
      {"named file", five, {{2, "in.y4m"}, {8, "6"}}, 0,
       "Warning: YUV4MPEG2 input in.y4m ended after 5 frames (6 asked)\n", 5},
      {"missing file", "", {{2, "none.y4m"}}, 1, "Couldn't open none.y4m\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string &d = dir.path();
    ASSERT_EQ(qvtest::sh("mkdir " + d + "/rec").status, 0);
    qvtest::write_file(dir.file("t.par"), par_text(s, c.lines));
    qvtest::write_file(dir.file("in.y4m"), c.input);
    // The encoder is last in the pipe, so its status is the one reported, even if cat is stopped
    // because the encoder quit early. The same bytes lie in in.y4m for the case that names the
    // file.
    RunResult r = qvtest::sh("cd " + d + " && cat in.y4m | " + QV_VIDPACK + " t.par out.m2v");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(messages(r.err), c.err);
    if (c.status != 0) {
      // A bad marker at frame 2 is met after two good frames, when output may already have been
      // written. The other refusals must come before the output file is created. A new case whose
      // message contains "frame 2" would skip this check too.
      if (c.err.find("frame 2") == std::string::npos) {
        EXPECT_FALSE(qvtest::file_exists(dir.file("out.m2v"))) << "a stream was begun";
      }
      continue;
    }
    // The stream ends after the last frame that came, and decodes to the
    // reconstruction.
    RunResult dec = qvtest::run({QV_VIDUNPACK, "-b", "out.m2v", "-o6", "dec.y4m"}, d);
    EXPECT_EQ(dec.status, 0) << dec.err;
    const std::string stream = qvtest::read_file(dir.file("out.m2v"));
    // The sequence end code: a stream cut short by its input must still be closed properly.
    EXPECT_EQ(stream.substr(stream.size() - 4), std::string("\0\0\1\xB7", 4));
    const std::vector<std::string> got = y4m_frames(qvtest::read_file(dir.file("dec.y4m")), 38016);
    ASSERT_EQ((int)got.size(), c.coded);
    // No to_encoder_planes is needed, as 176x144 has the same chrominance size under both
    // roundings.
    for (int f = 0; f < c.coded; f++) EXPECT_EQ(got[f], reconstruction(d, f)) << f;
    // Frames count from 0, so after 5 coded frames r005.Y must not exist. The zeros put in front
    // give the right three digits for counts below 100.
    EXPECT_FALSE(qvtest::file_exists(dir.file("rec/r" + std::string(c.coded < 10 ? "00" : "0") +
                                              std::to_string(c.coded) + ".Y")));
    // Without ffmpeg the case still runs with our own decoder, whereas Pipeline is skipped as a
    // whole.
    if (qvtest::have_tool("ffmpeg")) {
      RunResult ff = qvtest::sh("cd " + d + " && ffmpeg -nostdin -v error -i out.m2v -f null -");
      EXPECT_EQ(ff.status, 0);
      EXPECT_EQ(ff.err, "");
    }
  }
}

// An input that ends where a group of pictures ends gives the stream of
// line 8 set to its count; one that ends inside a group ends the stream
// after its last frame (the last P picture moved onto it).
TEST(Y4mRun, EarlyEndAtGroupBoundaryEqualsExactCount) {
  const Shape s{176, 144, 1, false, false, 3, 20};
  const std::string hdr = "YUV4MPEG2 W176 H144 F25:1";
  // 4 and 10 frames end with a group. 7 ends on frame 6, a reference picture at M 3; 8 ends on
  // frame 7, which would have been a B picture before the P at frame 9, so that P has to move.
  for (int frames : {4, 10, 7, 8}) {
    SCOPED_TRACE(frames);
    TempDir dir;
    const std::string &d = dir.path();
    ASSERT_EQ(qvtest::sh("mkdir " + d + "/rec").status, 0);
    qvtest::write_file(dir.file("in.y4m"), y4m_stream(hdr, 176, 144, 1, frames));
    // N 6: the first group holds frames 0 to 3, the second 4 to 9.
    qvtest::write_file(dir.file("short.par"), par_text(s, {{11, "6"}, {2, "in.y4m"}}));
    qvtest::write_file(dir.file("exact.par"),
                       par_text(s, {{11, "6"}, {2, "in.y4m"}, {8, std::to_string(frames)}}));
    RunResult a = qvtest::run({QV_VIDPACK, "short.par", "short.m2v"}, d);
    RunResult b = qvtest::run({QV_VIDPACK, "exact.par", "exact.m2v"}, d);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(messages(a.err), "Warning: YUV4MPEG2 input in.y4m ended after " +
                                   std::to_string(frames) + " frames (20 asked)\n");
    EXPECT_EQ(messages(b.err), "");
    // For 7 and 8 frames the two streams are not compared; there the test asks for the warning, a
    // normal exit and the right number of decoded frames.
    if (frames == 4 || frames == 10) {
      EXPECT_TRUE(qvtest::read_file(dir.file("short.m2v")) == qvtest::read_file(dir.file("exact.m2v")));
    }
    RunResult dec = qvtest::run({QV_VIDUNPACK, "-b", "short.m2v", "-o6", "dec.y4m"}, d);
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ((int)y4m_frames(qvtest::read_file(dir.file("dec.y4m")), 38016).size(), frames);
  }
}

}  // namespace
