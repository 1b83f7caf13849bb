// The MPEG-1 / MPEG-2 video encoder as a library.
//
// Parameters come from a parameter file (read_parameter_file, the file
// qv_vidpack reads) or are filled in code; frames are pushed from memory
// in display order; the coded stream goes to a callback as it is written;
// the statistics of every picture come back as data, and the statistics
// text of the program on request.  The same parameters and frames give the
// same stream, byte for byte, as qv_vidpack on the frames in files.
//
// Errors never throw: every call returns a Status (0 = success, otherwise
// qv_vidpack's exit status with its message).  After an error an encoder
// refuses further frames with the same status.  Encoders are independent:
// several may run in one process, also on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv {

// Motion search of one picture type: f_codes and search window (in
// samples), forward, and backward for B pictures.
struct EncoderMotion {
  int forw_hor_f_code = 2, forw_vert_f_code = 2, sxf = 11, syf = 11;
  int back_hor_f_code = 2, back_vert_f_code = 2, sxb = 11, syb = 11;
};

// The values of a parameter file, in its order (the names of qv_vidpack's
// parameter file; 0/1 flags).  The defaults are an MPEG-2 MP@ML 4:2:0
// progressive 720 x 576 set at 25 frames/s, 5 Mbit/s.
struct EncoderParameters {
  std::string id_string = "qv encoder\n";  // user data when longer than 1 character
  std::string tplorg = "frame%d";  // source frame names (files only)
  std::string tplref = "-";        // reconstructed frame names, "-" = none
  std::string iqname = "-", niqname = "-";  // quantiser matrix files, "-" = default
  std::string statname = "-";      // statistics file, "-" = none (or the text sink)
  int inputtype = 1;               // source files: 0 .Y/.U/.V, 1 .yuv, 2 .ppm
  int nframes = 0, frame0 = 0;
  int timecode[4] = {0, 0, 0, 0};  // first frame: hours, minutes, seconds, pictures
  int N = 12, M = 3;               // GOP size, I/P distance
  int mpeg1 = 0, fieldpic = 0;
  int horizontal_size = 720, vertical_size = 576, aspectratio = 2, frame_rate_code = 3;
  double bit_rate = 5000000.0;
  int vbv_buffer_size = 112, low_delay = 0, constrparms = 0, profile = 4, level = 8;
  int prog_seq = 1, chroma_format = 1, video_format = 1;
  int color_primaries = 5, transfer_characteristics = 5, matrix_coefficients = 5;
  int display_horizontal_size = 720, display_vertical_size = 576;
  int dc_prec = 0, topfirst = 0;
  int frame_pred_dct_tab[3] = {1, 1, 1}, conceal_tab[3] = {0, 0, 0}, qscale_tab[3] = {0, 0, 0};
  int intravlc_tab[3] = {0, 0, 0}, altscan_tab[3] = {0, 0, 0};
  int repeatfirst = 0, prog_frame = 1;
  // Rate control start values (0 = derived).
  int r = 0;
  double avg_act = 0.0;
  int Xi = 0, Xp = 0, Xb = 0, d0i = 0, d0p = 0, d0b = 0;
  // M entries: P pictures, then B pictures 1 .. M-1.
  std::vector<EncoderMotion> motion = {{2, 2, 11, 11}, {1, 1, 3, 3, 1, 1, 7, 7},
                                       {1, 1, 7, 7, 1, 1, 3, 3}};
};

struct Status {
  int status = 0;       // 0, or the program's exit status (1 errors)
  std::string message;  // the program's message, line end included
  bool ok() const { return status == 0; }
};

// Reads a parameter file (through the host's file system) or parameter
// text.  Errors of the file itself (cannot be opened, ends early, a GOP
// structure that does not fit N and M) come back here; the checks and
// reconciliation of the values follow in Encoder::open, as they follow
// the reading in qv_vidpack.
Status read_parameter_file(const std::string &path, EncoderParameters &params);
Status read_parameter_text(const std::string &text, EncoderParameters &params,
                           const std::string &name = "parameters");

// One coded picture (a frame, or one field of a field-coded frame).
struct PictureStats {
  int coding_number = 0;   // frame in coding order
  int display_number = 0;  // frame in display order (0 = first frame pushed)
  char type = 'I';         // 'I', 'P', 'B' as coded
  int structure = 3;       // 3 frame, 1 top field, 2 bottom field
  int bits = 0;            // bits of the picture, headers included
  double average_quantiser = 0.0;
  double snr[3] = {0, 0, 0};   // dB, source variance / MSE: Y, Cb, Cr
  double psnr[3] = {0, 0, 0};  // dB, 255^2 / MSE
  double mse[3] = {0, 0, 0};
};

struct EncoderOptions {
  // The portable reference kernels (the same output).
  bool portable_kernels = false;
  // Warnings and progress text (nothing when empty).
  std::function<void(const char *text)> log;
  // No warnings or progress at all (as with a host link).
  bool quiet = false;
  // The coded stream, in order; false = a write error, which ends the run
  // with status 1 ("Couldn't write output file (stream)"), as in qv_vidpack.
  std::function<bool(const void *data, std::size_t size)> write;
  // The statistics text of qv_vidpack; when set it replaces statname.
  std::function<void(const char *data, std::size_t size)> statistics_text;
  // Every picture as it is coded (also collected in pictures()).
  std::function<void(const PictureStats &)> on_picture;
  // Threads the coding may use, the calling one included: 1 codes on the
  // calling thread alone, 0 takes one per processor (at most 64).  The
  // stream, statistics and messages are the same for every count; the
  // callbacks are always called on the calling thread.
  int threads = 1;
  // The largest picture accepted, in luminance samples per frame
  // (qv_vidpack --max-picture).
  long long max_picture_samples = 8192LL * 8192;
};

class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(const Encoder &) = delete;
  Encoder &operator=(const Encoder &) = delete;

  // Checks and reconciles the parameters (warnings on the log), loads the
  // matrices, sets up and writes the sequence headers.
  Status open(const EncoderParameters &params, const EncoderOptions &options);
  // The next frame in display order: planes of the picture size
  // (horizontal_size x vertical_size; chrominance halved horizontally for
  // 4:2:0 and 4:2:2 and vertically for 4:2:0), lines y_stride and
  // c_stride bytes apart.  Frames are coded as soon as the frames they
  // need have come (up to M frames are held).
  Status push_frame(const std::uint8_t *y, const std::uint8_t *u, const std::uint8_t *v,
                    int y_stride, int c_stride);
  // After the last frame (nframes of the parameters): codes what is held
  // and ends the sequence.
  Status finish();

  // The parameters as reconciled by open.
  const EncoderParameters &parameters() const;
  const std::vector<PictureStats> &pictures() const;
  const Status &status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
