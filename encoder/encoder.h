// The encoder object of qv_vidpack.
//
// One Encoder holds everything a run codes with: the parameters (filled once
// from the parameter file or in code and then only read, apart from the rate
// control start values that rc_init_seq completes), the geometry and frame
// stores, the rate control and VBV state, the bit writer, the state of the
// picture being coded and of the current slice, the statistics output and
// the kernel table.  The modules are its member functions, defined in their
// module files under their own names; the state keeps its names too, grouped
// by what it belongs to, and the member functions reach it unqualified.
//
// A new Encoder is a fresh start: two encoders share nothing but the
// constant tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/mpeg.h"
#include "common/workers.h"
#include "encoder/kernels.h"
#include "encoder/source.h"
#include "encoder/types.h"
#include "encoder/vlctable.h"

namespace enc {

class Y4mInput;

// The parameter file's values (in its order), the quantiser matrices and
// the run's output options.
struct EncoderParams {
  EncoderParams() = default;
  EncoderParams(const EncoderParams &) = delete;
  EncoderParams &operator=(const EncoderParams &) = delete;
  ~EncoderParams();

  char id_string[256] = {}, tplorg[256] = {}, tplref[256] = {};
  char iqname[256] = {}, niqname[256] = {}, statname[256] = {};
  int inputtype = 0, nframes = 0, frame0 = 0, tc0 = 0;
  int timecode[4] = {};  // of the first frame: hours, minutes, seconds, pictures
  int N = 0, M = 0, mpeg1 = 0, fieldpic = 0;
  int horizontal_size = 0, vertical_size = 0, aspectratio = 0, frame_rate_code = 0;
  double frame_rate = 0, bit_rate = 0;
  int vbv_buffer_size = 0, low_delay = 0, constrparms = 0, profile = 0, level = 0;
  int prog_seq = 0, chroma_format = 0, video_format = 0, color_primaries = 0;
  int transfer_characteristics = 0, matrix_coefficients = 0;
  int display_horizontal_size = 0, display_vertical_size = 0;
  int dc_prec = 0, topfirst = 0;
  int frame_pred_dct_tab[3] = {}, conceal_tab[3] = {}, qscale_tab[3] = {}, intravlc_tab[3] = {},
      altscan_tab[3] = {};
  int repeatfirst = 0, prog_frame = 0;
  int r = 0, Xi = 0, Xp = 0, Xb = 0, d0i = 0, d0p = 0, d0b = 0;
  double avg_act = 0;
  // M records (malloc'd, owned): P pictures, then B picture 1 .. M-1.
  struct motion_data *motion_data = nullptr;

  // Quantiser matrices (natural order) and their load flags.
  unsigned char intra_q[64] = {}, inter_q[64] = {};
  int load_iquant = 0, load_niquant = 0;

  // No warnings or progress on the log (set when a host drives the run).
  int quiet = 0;
};

// Geometry, frame stores (three planes each: Y, Cb, Cr) and work arrays.
struct FrameStores {
  FrameStores() = default;
  FrameStores(const FrameStores &) = delete;
  FrameStores &operator=(const FrameStores &) = delete;

  int mb_width = 0, mb_height = 0, mb_height2 = 0;
  int width = 0, height = 0, chrom_width = 0, chrom_height = 0;
  int width2 = 0, chrom_width2 = 0, height2 = 0;
  int block_count = 0;

  unsigned char *newrefframe[3] = {}, *oldrefframe[3] = {}, *auxframe[3] = {};
  unsigned char *neworgframe[3] = {}, *oldorgframe[3] = {}, *auxorgframe[3] = {};
  unsigned char *predframe[3] = {};
  // Clip table, valid for indices -384 .. 639.
  const unsigned char *clp = clip_table.v + 384;
  struct mbinfo *mbinfo = nullptr;
  short (*blocks)[64] = nullptr;

  // Work planes of the PPM reader (4:4:4 and 4:2:2 chroma), set up at the
  // first PPM frame.
  unsigned char *u444 = nullptr, *v444 = nullptr, *u422 = nullptr, *v422 = nullptr;
  int work_w = 0, work_h = 0, work_fmt = 0;

  // Everything allocated for the stores, freed with the object.
  struct Free {
    void operator()(void *p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<void, Free>> owned;
};

// The bit writer: bits enter outbfr at the bottom; complete bytes collect
// in outbuf and go to outsink when it is full, at flush_stream() and when
// the encoder ends (also when a run ends early).
struct BitWriter {
  qv::ByteSink *outsink = nullptr;
  unsigned char outbfr = 0;  // byte being assembled
  int outcnt = 8;            // free bit positions in outbfr (8 = empty)
  int bytecnt = 0;           // complete bytes sent since initbits
  static constexpr int OUTBUF_SIZE = 4096;
  int outpos = 0;            // complete bytes waiting in outbuf
  unsigned char outbuf[OUTBUF_SIZE];
  // The stream sink when the encoder opened it (open_stream).
  std::unique_ptr<qv::ByteSink> outsink_owned;
  // Its name, for the message of a write error.
  std::string stream_name = "(stream)";
};

// Rate control and the VBV model of the output stream.
struct RateControl {
  int R = 0;             // bits left in the GOP
  int T = 0;             // target bits of the current picture
  int d = 0;             // virtual buffer fullness at picture start
  int S = 0;             // bitcount() at picture start, then the picture's bits
  int Q = 0;             // sum of the macroblock quantisers of the picture
  double actsum = 0.0;   // sum of the macroblock activities of the picture
  int Np = 0, Nb = 0;    // P and B pictures still to code in the GOP
  int prev_mquant = 0;   // last quantiser of linear mode
  double decoding_time = 0.0;  // 90 kHz ticks from the first bit of the stream
  double next_ip_delay = 0.0;  // interval before the next anchor frame / second field
  int bitcnt_EOP = 0;    // bitcount() at the end of the previous picture, byte-rounded
  int vbv_delay = 0;     // of the picture whose start code was just written
  // The buffer the model keeps to: vbv_buffer_size, or less when a full
  // buffer would need a vbv_delay beyond 16 bits (bits; set at the first
  // picture).
  double vbv_fill_limit = 0.0;
  // The last bit of the current picture must have arrived by its decoding
  // time: the bit count it may reach (no limit for low_delay).
  double vbv_picture_limit = 0.0;
  // Warnings the model gives once per stream.
  bool warned_underflow = false, warned_overflow = false, warned_coarse = false;
  bool warned_coarse_rate = false;
  bool stuffed = false;  // zero bytes were needed somewhere in the stream
  double last_intra_coarse = 0.0;  // coarsest bits of the last I picture
  double min_pb_bits = 0.0;  // smallest P or B picture so far (0: none yet)
  double rate_carry = 0.0;   // bits left (or owed) that later short GOPs take
  bool gop_follows = false;  // another GOP (an I picture) follows the current one
};

// The picture being coded.
struct PictureState {
  int pict_type = 0, pict_struct = 0, temp_ref = 0;
  int frame_pred_dct = 0, q_scale_type = 0, intravlc = 0, altscan = 0;
  int forw_hor_f_code = 0, forw_vert_f_code = 0, back_hor_f_code = 0, back_vert_f_code = 0;
  // Search windows; a picture type that does not set one leaves the
  // previous value in place (it is not used then).
  int sxf = 0, syf = 0, sxb = 0, syb = 0;
  int Read_Frame = 0;
  int coding_number = 0, display_number = 0;  // of the frame being coded
  // Source variance and mean squared error of Y, Cb, Cr (calcSNR).
  double plane_variance[3] = {}, plane_mse[3] = {};
};

// Working state of the slice being coded: the DC predictors, and the state
// of the quantiser kernels.  The unit one coding thread owns.
struct SliceState {
  int dc_dct_pred[3] = {};
  quant_state qstate;
};

// What the run is tied to besides the stream: the statistics output, the
// source of the pictures, the host, and message formatting.
struct RunState {
  // Statistics text; statname "-" writes to stat_stdout (standard output
  // of the program; nowhere when null).
  qv::ByteSink *statout = nullptr;
  qv::ByteSink *stat_stdout = nullptr;
  std::unique_ptr<qv::ByteSink> statout_owned;
  struct NullSink : qv::ByteSink {
    bool write(const void *, std::size_t) override { return true; }
  } null_sink;
  // Source pictures in display order (the file reader when null).
  PictureSource *source = nullptr;
  // Input form 3: the YUV4MPEG2 input (source points to it); whether line 8
  // asked for every frame it holds (0).  stdin_source: the program's
  // standard input, for the input "-" (none when null).
  std::unique_ptr<PictureSource> source_owned;
  Y4mInput *y4m = nullptr;
  bool y4m_whole_input = false;
  qv::ByteSource *stdin_source = nullptr;
  // Host handshakes (none when null).
  HostHooks *hooks = nullptr;
  // Told about every picture coded (nobody when null).
  PictureObserver *observer = nullptr;
  char errortext[256] = {};
  char msgname[161] = {};
};

// What the analysis of a picture reads of the picture itself besides its
// planes: work on a picture ahead of the one being coded takes it from
// here, not from the coding state.
struct PictureKind {
  int type = 0, structure = 0, frame_pred_dct = 0;
};

// The rows of one picture (frame or field) shared out among threads: the
// analysis of macroblock row r (motion estimation, activity, prediction,
// DCT type and forward transform: work that depends only on the source and
// the reference pictures) may run on any thread and in any order; the
// coding thread codes the rows in order (quantiser under rate control,
// bits), each as soon as its analysis is done, and doing analyses itself
// while it waits; the local decoding of coded rows (dequantisation,
// inverse transform) runs behind it on any thread.
struct RowPipeline {
  int rows = 0;
  // Parts of a row analysed apart (macroblock columns), 1 or more.
  int parts = 1;
  // Next part to claim for analysis (row by row).
  std::atomic<int> next_analysis{0};
  // Rows analysed (the leading rows all done).
  qv::Progress analysed;
  std::mutex m;
  std::vector<unsigned char> done;  // analysed parts, under m
  int done_prefix = 0;              // under m
  // Batches of coded rows to decode locally, each claimed by one thread
  // (by a pool job or, at the end of the picture, by the coding thread),
  // and the rows decoded.
  static constexpr int BATCH = 4;
  std::unique_ptr<std::atomic<bool>[]> rebuild_claimed;
  std::atomic<int> rebuilt_rows{0};
  qv::Progress rebuilt;
  // Set when a worker failed: nobody starts more work; its exception.
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // under m
  // "invalid motion_type" messages of the analyses, printed in order.
  std::atomic<int> invalid_motion{0};
  // Progress dots printed so far (coding thread only).
  int dots = 0;
};

class Encoder : public EncoderParams,
                public FrameStores,
                public BitWriter,
                public RateControl,
                public PictureState,
                public SliceState,
                public RunState {
 public:
  // env: files, log and break check of the run.  portable_kernels: the
  // portable reference kernels instead of the fastest ones (the same
  // output).
  explicit Encoder(qv::Env &env, bool portable_kernels = false);
  // Hands the stream bytes still waiting to the sink and closes what the
  // encoder opened: a run that ends early leaves its files as written.
  ~Encoder();
  Encoder(const Encoder &) = delete;
  Encoder &operator=(const Encoder &) = delete;

  qv::Env &env;
  const enc_kernels *kern;
  // Threads of the run, the calling one included (1: everything on the
  // calling thread).  The output is the same for every count.
  int threads = 1;
  // Largest picture accepted, in luminance samples per frame.
  long long max_picture_samples = qv::DEFAULT_MAX_PICTURE_SAMPLES;
  search_cache scache;

  // ---- rows.cpp: the rows of a picture on several threads -----------------------
  // Macroblock columns past any row (the *_row functions' default end).
  static constexpr int ALL_COLUMNS = 1 << 20;
  // The pictures and search windows of one picture's motion estimation.
  struct SearchJob {
    const unsigned char *oldorg, *neworg, *oldref, *newref, *cur, *curref;
    int sxf, syf, sxb, syb, second_field, intra_first;
    PictureKind kind;
  };
  PictureKind current_kind() const { return {pict_type, pict_struct, frame_pred_dct}; }
  // Pictures analysed on the pool at once: the one in coding and those
  // ahead of it (at most LOOK_AHEAD steps).
  static constexpr int SLOTS = 8, LOOK_AHEAD = 3;
  // What each thread keeps for itself: a search cache per picture slot and
  // the dequantiser state (index 0: the coding thread).
  struct RowWorker {
    search_cache scache[SLOTS];
    quant_state qstate;
  };
  // A picture whose rows are analysed on the pool: the one in coding, or a
  // frame ahead of it in coding order whose source is read and whose
  // references are reconstructed.  Its own macroblock records,
  // coefficient blocks and prediction planes; while it is coded mbinfo,
  // blocks and predframe point at them.
  struct RowGate;
  struct PictureSlot {
    int index = 0;
    int step = -1;  // coding step, -1 when free
    int field = 0;  // the second field of a field-coded frame: 1
    SearchJob job{};
    unsigned char *org[3] = {}, *reff[3] = {}, *refb[3] = {}, *pred[3] = {};
    struct mbinfo *mbi = nullptr;
    short (*blocks)[64] = nullptr;
    std::unique_ptr<RowPipeline> rows;
    // Its pool jobs: one that starts after the slot moved on (another
    // epoch) does nothing; the slot is free again when none is running.
    std::atomic<unsigned> epoch{0};
    std::atomic<int> active{0};
    // The epoch in which its rows may be analysed (set once they are set
    // up): a slot whose epoch has moved on is not analysed.
    std::atomic<unsigned> live_epoch{~0u};
    // Started while the picture it predicts from is still being coded: its
    // rows are analysed as that picture's rows are reconstructed (see
    // RowGate); waiting: not yet given the whole pool.
    std::shared_ptr<RowGate> gate;
    int gate_margin = 0;
    bool gate_waiting = false;
    // A source read ahead: what its reading logged, and its error, given
    // out when the step reads its source.
    bool read_ahead = false;
    std::vector<std::string> read_log;
    std::exception_ptr read_error;
  };
  // The reconstructed rows of the reference picture in coding, for the
  // slots whose analyses read them: rows 0..rows-1 are final.  Batches are
  // decoded in any order; the count covers the leading ones.
  struct RowGate {
    std::atomic<int> rows{0};
    std::mutex m;
    std::vector<unsigned char> done;  // under m
    int prefix = 0;                   // under m
    int followers = 0;  // slots behind it, counted before its rows are decoded
  };
  std::shared_ptr<RowGate> coding_gate;
  // Set by the step of a reference frame: the pictures that predict from it
  // start while it is coded.
  int prestart_step = -1;
  void gate_advance(RowGate &g, int batch);
  std::vector<std::unique_ptr<PictureSlot>> slots;
  std::atomic<PictureSlot *> coding_slot{nullptr};
  // Source frames read ahead (three planes each) and those free for reuse.
  std::vector<std::vector<unsigned char *>> ahead_frames;
  std::vector<int> free_frames;
  std::unique_ptr<qv::WorkerPool> pool;  // threads > 1, from the first picture on
  std::vector<std::unique_ptr<RowWorker>> row_workers;
  // The picture whose rows are shared out (null otherwise) and its data.
  // A pool job of an earlier picture that starts late finds another
  // generation and does nothing; the picture ends when no job of its own
  // is still running (pipe_active), not when the pool is idle.
  RowPipeline *pipe = nullptr;
  std::atomic<unsigned> pipe_generation{0};
  std::atomic<int> pipe_active{0};
  unsigned char **pipe_rec = nullptr;
  // Mean processor times of a part's analysis and of a row's coding (they
  // decide which thread analyses what; no result depends on them), and the
  // start of the row in coding.
  std::atomic<long long> part_analysis_ns{0}, row_coding_ns{0};
  long long row_start = 0;
  // Log text held back while the picture's progress dots are not all out,
  // so that it comes after them as with one thread.
  bool log_held = false;
  std::vector<std::string> held_log;
  // picture_steps on the pool; the local decoding included.  ahead: the
  // slot of the picture when it was started ahead (null: started here).
  void picture_steps_threaded(unsigned char *cur_org[3], unsigned char *cur_rec[3],
                              int second_field, int intra_first, PictureSlot *ahead);
  // Sets up the pool and the slots (first picture).
  void start_pool();
  // Starts the analysis of the picture of slot s (job, org, reff, refb set).
  void start_slot(PictureSlot &s);
  // jobs more pool jobs that analyse the rows of the slots, the picture
  // first in coding order first (urgent: for the picture in coding).  The
  // rows of a slot that is not in coding make way for the urgent jobs
  // queued (the decoding and analysis of the picture in coding).
  void submit_analysis(int jobs, bool urgent = false);
  // Urgent jobs submitted and not yet started (a hint for the share-out).
  std::atomic<int> urgent_jobs{0};
  // Waits for the jobs of s to end and frees it.
  void end_slot(PictureSlot &s);
  // Stops and frees every slot (a run that ends early).
  void stop_slots();
  void free_slot(PictureSlot &s);
  // The slot of the picture coded last, kept for its statistics until the
  // next picture or the end of the step.
  PictureSlot *coded_slot = nullptr;
  // Part q of the rows of s in order (row q / parts).
  void analyse_part(PictureSlot &s, int q, RowWorker &w);
  void rebuild_row(int r, RowWorker &w);
  // Runs job on a pool thread as part of the current picture (nothing when
  // that picture is over by the time a thread takes it).
  void pipe_submit(std::function<void(RowWorker &)> job);
  // Decodes batch b of the coded rows unless another thread claimed it.
  void rebuild_batch(int b, RowWorker &w);
  // A worker failed: nobody starts more work on p, waits end.
  static void fail_rows(RowPipeline &p);
  // Part q of s may be analysed now (it exists, and its reference rows
  // are final).
  static bool part_open(const PictureSlot &s, int q);
  // Claims and analyses one part of s; false when none is left.
  bool analyse_next(PictureSlot &s, RowWorker &w);
  // Coding thread: before row r of putpict (waits for its analysis) and
  // after it.
  void pipe_before_row(int r);
  void pipe_after_row(int r);
  // Prints the dots of the analysed rows, and after the last the newline
  // and what was held back.
  void pipe_show_dots();
  void release_log();
  // Log text, held back or written (a break check first).
  void log_text(const char *text);

  // ---- output helpers (vidpack.cpp) --------------------------------------------
  // Statistics text (a break check first, as every file access).
  void statf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void stat_puts(const char *text);
  // Text on the log (a break check first); callers test quiet.
  void log_puts(const char *text);
  void log_printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // Per-frame progress text (a break check first); callers test quiet.
  void progress_puts(const char *text);
  // Opens the stream output name through env.files(); fatal when it
  // cannot be created.
  void open_stream(const char *name);
  // Everything in outbuf to outsink.
  void flush_stream();
  // The bytes of outbuf to outsink without raising an error (the end of a
  // run that ends early); false when they could not be written.
  bool write_stream_bytes();
  // Flushes and closes the stream and the statistics output, checked.
  void close_outputs();
  [[noreturn]] void stream_write_error();
  [[noreturn]] void statistics_write_error();
  // The whole file-driven run after readparmfile and readquantmat: init,
  // putseq, the stream and statistics flushed.
  void encode();

  // ---- vidpack.cpp: parameters and set-up ------------------------------------
  // Ends the run with status 1 and text (never used as a format) and a
  // newline as its message: throws qv::Exit.  Callers format values into
  // errortext first.
  [[noreturn]] void error(const char *text);
  // Warnings go to the error output unless quiet; the caller makes the
  // change either way.
  void warning(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // A file name cut for a message (valid until the next call).
  const char *msg_name(const char *name);
  // Reads the parameter file, checks the GOP structure, runs the
  // conformance checks and reconciles contradictory settings (with a
  // warning each).  Returns only on success.
  void readparmfile(const char *fname);
  // The reading part of readparmfile: the lines of an open source (fname
  // names it in messages), with check_gop before the motion lines.
  void read_parameters(qv::ByteSource &fd, const char *fname);
  // N and M positive, N a multiple of M.
  void check_gop();
  // Input form, frame numbers, time code and a bit rate that later
  // arithmetic could not hold.
  void check_read_values();
  // What follows the reading: flags normalised, range and conformance
  // checks, frame_rate and tc0 derived, contradictory settings reconciled,
  // the name templates checked.  motion_data holds M records.
  void check_parameters();
  void check_template(const char *tpl, const char *what, bool none_allowed);
  // Fills intra_q, inter_q, load_iquant, load_niquant from iqname, niqname
  // ("-" = default matrix).
  void readquantmat();
  void read_matrix(const char *fname, unsigned char *q);
  // Derives the geometry, allocates the seven frame stores (zero-filled),
  // mbinfo and blocks, and opens the statistics output.  Called once after
  // readparmfile and readquantmat.
  void init();
  // Zero-filled memory owned by the encoder; fatal on failure.
  void *alloc_zeroed(std::size_t count, std::size_t size);

  // ---- conform.cpp --------------------------------------------------------------
  // Syntax range checks; called after the flags are normalised.
  void range_checks();
  // Profile and level checks, MPEG-2 only.  A reserved profile (8..15)
  // skips them with a warning (unless quiet).
  void profile_and_level_checks();
  void check_f_code(int f_code);
  void check_mpeg1_f_code(int f_code);
  void check_window(int w);

  // ---- putseq.cpp: the sequence coding loop ------------------------------------
  // The whole sequence: begin_sequence, code_frame(i) for i = 0 ..
  // nframes - 1, end_sequence.
  void putseq();
  // Rate control set-up and the sequence headers.
  void begin_sequence();
  // Coding step i (coding order): reads the source frame of display
  // number display_number_of(i) and codes it.
  void code_frame(int i);
  // Its work: ahead is the slot of the frame when it was started ahead.
  void code_step(int i, PictureSlot *ahead);
  int display_number_of(int i) const;
  // Frames analysed ahead of their coding (see putseq.cpp).
  bool looks_ahead() const;
  // Picture type of frame-picture step s, and the latest step whose
  // reconstruction its analysis reads (-1: none).
  int step_type(int s) const;
  int step_needs(int s) const;
  // The slot of step s, of its second field when field is 1 (s = -1: a
  // free one), or null.
  PictureSlot *slot_of(int step, int field = 0);
  // After step i is reconstructed: reads the sources of the next steps
  // that can be analysed now and starts their analyses.
  // during: while step i is coded (its reconstruction under way), which the
  // steps that predict from it follow row by row.
  void start_ahead(int i, bool during = false);
  // Reads the source of step s into a frame of ahead_frames for slot;
  // false when the reading failed (its error kept in the slot).
  bool read_ahead(PictureSlot &slot, int s);
  // The frame of ahead_frames whose first plane is plane0 (if one) is free
  // (once it is no longer the last B source).
  void release_source(const unsigned char *plane0);
  void copy_frame(unsigned char *const to[3], unsigned char *const from[3]);
  // A B source is read into planes: they take the samples of the last B
  // source first (as one thread reads every B source into one store).
  void b_source_into(unsigned char *const planes[3]);
  unsigned char *last_b_source[3] = {};
  bool last_b_pending = false;
  // The sequence end code.
  void end_sequence();
  void frame_name(char *buf, std::size_t size, const char *tpl, int n);
  void progress(const char *text);
  void report_range(const char *what, int sx, int sy, int hor_f_code, int vert_f_code);
  void set_forward_from(const struct motion_data &md);
  // Codes one frame or field picture and decodes it locally into cur_rec.
  void picture_steps(unsigned char *cur_org[3], unsigned char *cur_rec[3], int second_field,
                     int intra_first, PictureSlot *ahead = nullptr);
  // snr: the planes' variances and errors when already measured (else
  // they are measured here).
  void reconstruct_and_report(unsigned char *cur_org[3], unsigned char *cur_rec[3],
                              const double (*snr)[3] = nullptr);

  // ---- readpic.cpp / writepic.cpp: source and reconstructed frames -------------
  // Fills frame (three planes) with the source frame of display number f
  // (from source, or from the files of tplorg).
  void read_source(int f, unsigned char *frame[]);
  // Input form 3: opens the YUV4MPEG2 input that tplorg names ("-":
  // stdin_source), checks its header against the parameters and reads its
  // first frame (an input without one is an error).  Once; nothing for the
  // other forms.
  void open_source();
  // Before coding step i: when the YUV4MPEG2 input ends before the step's
  // frame, the sequence ends with the input's last frame (nframes cut
  // down; a warning when fewer frames came than line 8 asked for).
  void fit_to_input(int i);
  // Fills frame (three planes) with the source frame called name (the
  // expanded tplorg); the extension is appended here.
  void readframe(const char *name, unsigned char *frame[]);
  void read_y_u_v(const char *name, unsigned char *frame[]);
  void read_yuv(const char *name, unsigned char *frame[]);
  void read_ppm(const char *name, unsigned char *frame[]);
  void make_name(char *buf, std::size_t size, const char *name, const char *ext);
  std::unique_ptr<qv::ByteSource> open_read(const char *fname);
  void warn_short(const char *fname);
  int chrom_pic_width() const;
  int chrom_pic_height() const;
  unsigned char *work_plane(std::size_t n);
  void alloc_work_planes();
  [[noreturn]] void ppm_ends_early(const char *fname);
  // Chroma downsampling: width x height -> width/2 x height (filter chosen
  // by mpeg1), and width/2 x height -> width/2 x height/2 (by prog_frame).
  void conv444to422(unsigned char *src, unsigned char *dst);
  void conv422to420(unsigned char *src, unsigned char *dst);
  // name is the expanded tplref; a name beginning with "-" writes nothing.
  void writeframe(const char *name, unsigned char *frame[]);

  // ---- motion.cpp: motion estimation ----------------------------------------------
  int dist1(const unsigned char *ref, const unsigned char *blk, int lx, int hx, int hy, int h,
            int limit) {
    return kern->me.dist1(ref, blk, lx, hx, hy, h, limit);
  }
  int dist2(const unsigned char *ref, const unsigned char *blk, int lx, int hx, int hy, int h) {
    return kern->me.dist2(ref, blk, lx, hx, hy, h);
  }
  int bdist1(const unsigned char *fwd, const unsigned char *bwd, const unsigned char *blk, int lx,
             int hxf, int hyf, int hxb, int hyb, int h) {
    return kern->me.bdist1(fwd, bwd, blk, lx, hxf, hyf, hxb, hyb, h);
  }
  int bdist2(const unsigned char *fwd, const unsigned char *bwd, const unsigned char *blk, int lx,
             int hxf, int hyf, int hxb, int hyb, int h) {
    return kern->me.bdist2(fwd, bwd, blk, lx, hxf, hyf, hxb, hyb, h);
  }
  int variance(const unsigned char *p, int lx) { return kern->me.variance(p, lx); }
  // Best match of the 16 x h block blk around integer position (x0, y0) of
  // the frame or field (org: source, ref: reconstruction, both with line
  // distance lx, size xmax x ymax); see motion.h.
  int fullsearch(const unsigned char *org, const unsigned char *ref, const unsigned char *blk,
                 int lx, int x0, int y0, int range_x, int range_y, int h, int xmax, int ymax,
                 int *best_x, int *best_y, search_cache *sc = nullptr) {
    return kern->me.fullsearch(sc ? sc : &scache, org, ref, blk, lx, x0, y0, range_x, range_y, h,
                               xmax, ymax, best_x, best_y);
  }
  void frame_estimate(const unsigned char *org, const unsigned char *ref,
                      const unsigned char *mb, int i, int j, int sx, int sy, int *iminp,
                      int *jminp, int *imintp, int *jmintp, int *iminbp, int *jminbp,
                      int *dframep, int *dfieldp, int *tselp, int *bselp, int field_x[2][2],
                      int field_y[2][2], search_cache *sc = nullptr);
  void field_estimate(const unsigned char *toporg, const unsigned char *topref,
                      const unsigned char *botorg, const unsigned char *botref,
                      const unsigned char *mb, int i, int j, int sx, int sy, int intra_first,
                      int *iminp, int *jminp, int *imin8up, int *jmin8up, int *imin8lp,
                      int *jmin8lp, int *dfieldp, int *d8p, int *selp, int *sel8up, int *sel8lp,
                      int *iminsp, int *jminsp, int *dsp, search_cache *sc = nullptr,
                      const PictureKind *kind = nullptr);
  void dpframe_estimate(const unsigned char *ref, const unsigned char *mb, int i, int jf,
                        int field_x[2][2], int field_y[2][2], int *iminp, int *jminp, int *dmvx,
                        int *dmvy, int *dmcp, int *vmcp);
  void dpfield_estimate(const unsigned char *topref, const unsigned char *botref,
                        const unsigned char *mb, int i, int j, int same_x, int same_y, int *dmvx,
                        int *dmvy, int *dmcp, int *vmcp, const PictureKind *kind = nullptr);
  void frame_ME(const unsigned char *oldorg, const unsigned char *neworg,
                const unsigned char *oldref, const unsigned char *newref,
                const unsigned char *cur, int i, int j, int sxf, int syf, int sxb, int syb,
                struct mbinfo *mbi, search_cache *sc = nullptr,
                const PictureKind *kind = nullptr);
  void field_ME(const unsigned char *oldorg, const unsigned char *neworg,
                const unsigned char *oldref, const unsigned char *newref,
                const unsigned char *cur, const unsigned char *curref, int i, int j, int sxf,
                int syf, int sxb, int syb, struct mbinfo *mbi, int second_field,
                int intra_first, search_cache *sc = nullptr, const PictureKind *kind = nullptr);
  // Announces to sc the source pictures that the searches of job read.
  void announce_search(const SearchJob &job, search_cache &sc);
  // Macroblock row r of job (16 r luminance lines down) into mbi[] (the
  // picture's macroblocks), searching with sc; only the macroblock columns
  // c0 .. c1 - 1 (as in the other *_row functions).  Macroblocks are
  // independent.
  void motion_estimation_row(const SearchJob &job, int r, struct mbinfo *mbi, search_cache &sc,
                             int c0 = 0, int c1 = ALL_COLUMNS);
  // Fills mbi[] for the current picture (frame or one field; pict_type /
  // pict_struct must be set).  Prints one "." per macroblock row and a
  // newline on standard error unless quiet.
  void motion_estimation(const unsigned char *oldorg, const unsigned char *neworg,
                         const unsigned char *oldref, const unsigned char *newref,
                         const unsigned char *cur, const unsigned char *curref, int sxf, int syf,
                         int sxb, int syb, struct mbinfo *mbi, int second_field,
                         int intra_first);

  // ---- predict.cpp: motion-compensated prediction (see predict.h) --------------
  void predict(unsigned char *reff[], unsigned char *refb[], unsigned char *cur[],
               int secondfield, struct mbinfo *mbi);
  // The same for macroblock row r alone (as the other *_row functions).
  void predict_row(unsigned char *reff[], unsigned char *refb[], unsigned char *cur[],
                   int secondfield, struct mbinfo *mbi, int r, int c0 = 0,
                   int c1 = ALL_COLUMNS, const PictureKind *kind = nullptr,
                   std::atomic<int> *invalid = nullptr);
  void predict_mb(unsigned char *reff[], unsigned char *refb[], unsigned char *cur[], int lx,
                  int bx, int by, int pict_type, int pict_struct, int mb_type, int motion_type,
                  int secondfield, int MV[2][2][2], int mv_field_sel[2][2], int dmvector[2],
                  std::atomic<int> *invalid = nullptr);
  void pred(unsigned char *src[], int sfield, unsigned char *dst[], int dfield, int lx, int w,
            int h, int x, int y, int dx, int dy, int average);
  void pred_comp(unsigned char *src, unsigned char *dst, int lx, int w, int h, int x, int y,
                 int dx, int dy, int average) {
    const unsigned char *s = src + (std::ptrdiff_t)lx * (y + (dy >> 1)) + x + (dx >> 1);
    kern->pred_copy->copy[dx & 1][dy & 1][average != 0](s, dst + (std::ptrdiff_t)lx * y + x, lx,
                                                         lx, w, h);
  }
  // The macroblock at (x0, y0) of a picture of that structure to 128.
  void clearblock(unsigned char *cur[], int x0, int y0, int structure);
  void calc_DMV(int DMV[][2], int *dmvector, int mvx, int mvy, int structure);
  void calc_DMV(int DMV[][2], int *dmvector, int mvx, int mvy) {
    calc_DMV(DMV, dmvector, mvx, mvy, pict_struct);
  }
  // Counted in count (a picture analysed on the pool), else printed or
  // counted for the picture in coding.
  void invalid_motion_type(std::atomic<int> *count = nullptr);

  // ---- transfrm.cpp: forward and inverse transform of whole pictures ----------
  // Block n of macroblock k is blocks[k * block_count + n]; luminance blocks
  // 0..3, then chrominance alternating Cb (even n) and Cr (odd n).
  struct BlockAddr {
    int plane;
    std::ptrdiff_t offset;
    int stride;
  };
  // Plane, sample offset and line stride of block n of the macroblock at
  // luminance position (i, j), in frame or field organisation.
  BlockAddr block_addr(int i, int j, int n, int dct_type, int structure) const;
  BlockAddr block_addr(int i, int j, int n, int dct_type) const {
    return block_addr(i, j, n, dct_type, pict_struct);
  }
  // Fills every coefficient block of the picture (or field) with the DCT
  // of cur - pred, in frame or field organisation as mbi[k].dct_type says.
  void transform(unsigned char *pred[], unsigned char *cur[], struct mbinfo *mbi,
                 short blocks[][64]);
  void transform_row(unsigned char *pred[], unsigned char *cur[], struct mbinfo *mbi,
                     short blocks[][64], int r, int c0 = 0, int c1 = ALL_COLUMNS,
                     const PictureKind *kind = nullptr);
  // Inverse DCT of every block and addition of the prediction into cur.
  void itransform(unsigned char *pred[], unsigned char *cur[], struct mbinfo *mbi,
                  short blocks[][64]);
  void itransform_row(unsigned char *pred[], unsigned char *cur[], struct mbinfo *mbi,
                      short blocks[][64], int r);
  // Sets dct_type of every macroblock (luminance planes of the prediction
  // and of the source picture).
  void dct_type_estimation(unsigned char *pred, unsigned char *cur, struct mbinfo *mbi);
  void dct_type_row(unsigned char *pred, unsigned char *cur, struct mbinfo *mbi, int r,
                    int c0 = 0, int c1 = ALL_COLUMNS, const PictureKind *kind = nullptr);
  void sub_pred(unsigned char *pred, unsigned char *cur, int lx, short *blk) {
    kern->tr.sub_pred(pred, cur, lx, blk);
  }
  void add_pred(unsigned char *pred, unsigned char *cur, int lx, short *blk) {
    kern->tr.add_pred(pred, cur, lx, blk);
  }

  // ---- quantize.cpp (see quantize.h) -------------------------------------------
  int quant_intra(short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                  int mquant) {
    qstate.mpeg1 = mpeg1;
    return kern->quant.quant_intra(qstate, src, dst, dc_prec, quant_mat, mquant);
  }
  int quant_non_intra(short *src, short *dst, const unsigned char *quant_mat, int mquant) {
    qstate.mpeg1 = mpeg1;
    return kern->quant.quant_non_intra(qstate, src, dst, quant_mat, mquant);
  }
  void iquant_intra(short *src, short *dst, int dc_prec, const unsigned char *quant_mat,
                    int mquant) {
    qstate.mpeg1 = mpeg1;
    kern->quant.iquant_intra(qstate, src, dst, dc_prec, quant_mat, mquant);
  }
  void iquant_non_intra(short *src, short *dst, const unsigned char *quant_mat, int mquant) {
    qstate.mpeg1 = mpeg1;
    kern->quant.iquant_non_intra(qstate, src, dst, quant_mat, mquant);
  }

  // ---- ratectl.cpp: rate control and VBV model (see ratectl.h) -----------------
  void rc_init_seq();
  void rc_init_GOP(int np, int nb);
  void rc_init_pict(unsigned char *frame);  // frame: luma plane of the source
  int rc_start_mb();
  int rc_calc_mquant(int j);
  void rc_update_pict();
  // Bits the current picture must take so that the buffer needs no
  // stuffing before the next picture (0: any size will do).
  int fill_target();
  // Bits a P or B picture takes at the least (measured, or estimated from
  // the slice structure before the first one).
  double smallest_pb_bits() const;
  // What the channel brings in a rate window: the display time of a GOP of
  // N frames, or of 12 frames where GOPs are shorter (the rate is held per
  // window, not per GOP of a picture or two).
  double rate_window_bits() const;
  void calc_actj(unsigned char *frame);  // sets mbinfo[].act
  // Row r into mbi (mbinfo when null) of a picture of that structure (the
  // current one when negative).
  void calc_act_row(unsigned char *frame, int r, int c0 = 0, int c1 = ALL_COLUMNS,
                    struct mbinfo *mbi = nullptr, int structure = -1);
  double var_sblk(unsigned char *p, int lx) { return kern->var_sblk(p, lx); }
  double frame_display_interval() const;
  // Decoding interval before a picture of type type (first_field: the first
  // field of a field-coded frame); next_ip: the interval the next anchor
  // frame will take when this picture sets it (unchanged otherwise).
  double picture_delay(int type, bool first_field, double *next_ip) const;
  void calc_vbv_delay();
  void vbv_end_of_picture();
  // Zero bytes before the headers of the next picture (of type type) when
  // the buffer would otherwise hold more than its size at its decoding.
  void vbv_stuffing(int type, bool first_field);
  // In a stream that needed stuffing: zero bytes after the last picture up
  // to the rate over the display time, as far as they arrive before its
  // decoding (with the sequence end code).
  void vbv_end_of_stream();

  // ---- stats.cpp: per-picture statistics on statout (see stats.h) -------------
  void calcSNR(unsigned char *org[3], unsigned char *rec[3]);
  // calcSNR in two halves: the variances and errors of the three planes
  // of a picture of the given structure (only reads), and their report.
  void measure_planes(unsigned char *const org[3], unsigned char *const rec[3], int structure,
                      double v[3], double e[3]) const;
  void report_planes(const double v[3], const double e[3]);
  void calcSNR1(const unsigned char *org, const unsigned char *rec, int lx, int w, int h,
                double *pv, double *pe) const {
    kern->calcSNR1(org, rec, lx, w, h, pv, pe);
  }
  void snr_line(const char *fmt, double v, double e);
  void stats();

  // ---- putpic.cpp: picture and macroblock layer ----------------------------------
  // Codes the current picture; frame is the luma plane of the source frame
  // (handed to rate control for the activity measure).  mbinfo[k].mb_type,
  // .mquant, .cbp and .skipped are left as coded.
  void putpict(unsigned char *frame);
  // Writes the vectors of direction s (0 forward, 1 backward) of one
  // macroblock and updates the predictors PMV.
  void putmvs(int MV[2][2][2], int PMV[2][2][2], int mv_field_sel[2][2], int dmvector[2], int s,
              int motion_type, int hor_f_code, int vert_f_code);
  // One motion vector component difference with its f_code (one wrap into
  // the legal range; "invalid motion vector" unless quiet when it stays
  // outside).
  void putmv(int dmv, int f_code);
  int quant_scale_code(int mquant) const;
  void slice_header(int j, int prev_mquant);
  bool b_skippable(int k, int mb_type, const int PMV[2][2][2]) const;
  // What the macroblocks of a slice pass on: motion vector predictors, the
  // address increment owed and the quantiser last sent.
  struct MbCoder {
    int PMV[2][2][2];
    int MBAinc = 1;
    int prev_mquant = 0;
  };
  void code_macroblock(MbCoder &c, int k, int i, int mquant, int level);
  bool can_force_skip(int k, int i) const;
  void force_skip_motion(int k, int i, int j, const int PMV[2][2][2]);
  int coarse_mb_bits(int k, int i, int dc_bits) const;
  void coarse_reserve(std::vector<double> &reserve);

  // ---- putmpg.cpp: blocks ------------------------------------------------------------
  // Intra block of colour component cc; Table B-15 for the AC codes when
  // intravlc is set.
  void putintrablk(short *blk, int cc);
  // Non-intra block (at least one non-zero coefficient), always Table B-14.
  void putnonintrablk(short *blk);

  // ---- putvlc.cpp: single variable-length coded syntax elements ---------------
  // Intra DC differential with Table B-12 / B-13; |val| > 2047 (> 255 for
  // MPEG-1) is fatal: "DC value out of range (%d)\n".
  void putDClum(int val);
  void putDCchrom(int val);
  void putDC(const sVLCtable *tab, int val);
  // First coefficient of a non-intra block (short form 1s for run 0, level 1).
  void putACfirst(int run, int val);
  // One (run, level) pair with Table B-14 (vlcformat 0) or B-15 (1), or as
  // an escape (ISO/IEC 11172-2 form with mpeg1 set).  Fatal when out of
  // range: "AC value out of range (run=%d, signed_level=%d)\n".
  void putAC(int run, int signed_level, int vlcformat);
  // macroblock_address_increment n >= 1, with macroblock_escape for n > 33.
  void putaddrinc(int n);
  void putmbtype(int pict_type, int mb_type);
  // motion_code -16..16: magnitude code, then a sign bit for non-zero codes.
  void putmotioncode(int motion_code);
  // dmvector -1, 0, 1 (Table B-11).
  void putdmv(int dmv);
  // coded_block_pattern_420 1..63 (Table B-9).
  void putcbp(int cbp);

  // ---- puthdr.cpp: headers -----------------------------------------------------------
  void putseqhdr();                         // sequence header
  void putseqext();                         // sequence extension (MPEG-2 only)
  void putseqdispext();                     // sequence display extension (MPEG-2 only)
  void putuserdata(const char *userdata);   // user data: the string's bytes, no NUL
  void putgophdr(int frame, int closed_gop);  // GOP header, time code of tc0 + frame
  int frametotc(int frame);                 // 25-bit time_code field of a picture number
  void putpicthdr();                        // picture header; calls calc_vbv_delay()
  void putpictcodext();                     // picture coding extension (MPEG-2 only)
  void putseqend();                         // sequence end code (stream ends byte-aligned)

  // ---- putbits.cpp: the bit writer ---------------------------------------------------
  void initbits();
  // The n low bits of val (n <= 32), most significant first.  Inline: the
  // block coder calls it for every code.
  void putbits(int val, int n) {
    if (n <= 0) return;
    if (n > 32) n = 32;
    // The pending bits of outbfr followed by the n new ones; complete bytes
    // leave from the top.
    unsigned total = (unsigned)(8 - outcnt) + (unsigned)n;
    std::uint64_t acc = ((std::uint64_t)outbfr << n) |
                        ((std::uint64_t)(unsigned)val & ((std::uint64_t(1) << n) - 1));
    while (total >= 8) {
      total -= 8;
      put_byte((unsigned char)(acc >> total));
    }
    outbfr = (unsigned char)acc;
    outcnt = 8 - (int)total;
  }
  // A complete byte to outbuf (after the break check).
  void put_byte(unsigned char byte) {
    env.check_break();
    outbuf[outpos++] = byte;
    bytecnt++;
    if (outpos == OUTBUF_SIZE) flush_stream();
  }
  // Zero bits up to the next byte boundary.
  void alignbits();
  // Bits written so far, the pending partial byte included (modulo 2^32).
  int bitcount();
};

// Buffered reading of a byte source with the break check of the run
// before every access, as the stdio calls of the readers had it.
class SourceReader {
 public:
  SourceReader(qv::ByteSource &src, qv::Env &env) : src_(src), env_(env) {}
  // One byte, EOF at the end (or on an error).
  int getc();
  // Up to n bytes; fewer only at the end or on an error.
  std::size_t read(void *buf, std::size_t n);
  // A line as fgets reads it (at most n - 1 bytes, through the line end);
  // false when nothing was left.
  bool gets(char *buf, int n);
  // The rest of the source, without break checks.
  std::string rest();
  bool eof() const { return eof_; }
  bool error() const { return error_; }

 private:
  bool fill();
  qv::ByteSource &src_;
  qv::Env &env_;
  unsigned char buf_[4096];
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false, error_ = false;
};

// PPM header readers: one character (a '#' comment is skipped up to and
// including the line end, which is returned), one decimal number.
int pbm_getc(SourceReader &file);
int pbm_getint(SourceReader &file);

// Pads a pic_width x pic_height picture stored with line stride store_width
// to store_width x store_height by repeating its last column and line.
void border_extend(unsigned char *plane, int pic_width, int pic_height, int store_width,
                   int store_height);

}  // namespace enc
