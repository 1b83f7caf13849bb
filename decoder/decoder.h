// The decoder object: everything one decoding of qv_vidunpack needs, the
// options, both layers, the headers, the frame stores and the output
// writer.  Two objects decode two streams independently, in one thread or
// in several.
//
// The module functions are members defined in their modules (getbits.cpp,
// gethdr.cpp, getpic.cpp, ...); the module headers describe them.  Header
// values keep the names of the syntax elements of ISO/IEC 13818-2; they are
// grouped by the header they come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/env.h"
#include "common/mpeg.h"
#include "decoder/transport.h"
#include "decoder/dsp.h"
#include "decoder/interfaces.h"
#include "decoder/vlctab.h"

// Inlined into every caller: the parsing templates over a bit source
// (getvlc.h, motion.h, macroblock.h), so that a local bit cache stays in
// registers across a whole macroblock.
#define QV_INLINE inline __attribute__((always_inline))

namespace dec {

// Picture coding types and structures.
using qv::I_TYPE, qv::P_TYPE, qv::B_TYPE, qv::D_TYPE;
using qv::TOP_FIELD, qv::BOTTOM_FIELD, qv::FRAME_PICTURE;
// Macroblock type bits.
constexpr int MACROBLOCK_INTRA = 1, MACROBLOCK_PATTERN = 2, MACROBLOCK_MOTION_BACKWARD = 4,
              MACROBLOCK_MOTION_FORWARD = 8, MACROBLOCK_QUANT = 16,
              SPATIAL_TEMPORAL_WEIGHT_CODE_FLAG = 32, PERMITTED_SPATIAL_TEMPORAL_WEIGHT_CLASS = 64;
// Motion types.
using qv::MC_FIELD, qv::MC_FRAME, qv::MC_16X8, qv::MC_DMV;
// Chroma formats.
using qv::CHROMA420, qv::CHROMA422, qv::CHROMA444;
// Scalable modes as kept in layer_state (stream code + 1).
constexpr int SC_NONE = 0, SC_DP = 1, SC_SPAT = 2, SC_SNR = 3, SC_TEMP = 4;

// Start codes.
constexpr unsigned PICTURE_START_CODE = 0x100, SLICE_START_CODE_MIN = 0x101,
                   SLICE_START_CODE_MAX = 0x1AF, USER_DATA_START_CODE = 0x1B2,
                   SEQUENCE_HEADER_CODE = 0x1B3, SEQUENCE_ERROR_CODE = 0x1B4,
                   EXTENSION_START_CODE = 0x1B5, SEQUENCE_END_CODE = 0x1B7,
                   GROUP_START_CODE = 0x1B8, SYSTEM_START_CODE_MIN = 0x1B9,
                   SYSTEM_START_CODE_MAX = 0x1FF, ISO_END_CODE = 0x1B9,
                   PACK_START_CODE = 0x1BA, SYSTEM_START_CODE = 0x1BB,
                   VIDEO_ELEMENTARY_STREAM = 0x1E0;

// Source position of a prediction and its half-sample flags, and the
// luminance and chrominance source blocks of a 4:2:0 prediction (recon.cpp).
struct source_block {
  int xs, ys, xh, yh;
};
struct mb_sources {
  source_block L, C;
};

// Bytes of one window of the bit reader (getbits.h): large enough that a
// slice seldom crosses a window's end, where its macroblock is read by the
// slower reader.
constexpr long BUFFER_SIZE = 32768;

// Per-layer state: the bit reader of one bitstream, the per-layer header
// state and the blocks of the macroblock being decoded.
struct layer_state {
  // The bitstream (not owned; null reads as an empty stream).
  qv::ByteSource *input = nullptr;
  unsigned char read_buffer[BUFFER_SIZE];
  // Positions in window coordinates: byte offsets from read_buffer[0].  A
  // skip in the packet layer may move read_pointer past the window
  // (>= BUFFER_SIZE);
  // packet_end may lie beyond it or, after windows have been read, before
  // it.  Kept as offsets so that no pointer outside the window is formed.
  long read_pointer = 0;
  uint32_t bit_buffer = 0;
  long packet_end = 0;
  int bit_count = 0;
  int intra_quantizer_matrix[64] = {};
  int non_intra_quantizer_matrix[64] = {};
  int chroma_intra_quantizer_matrix[64] = {};
  int chroma_non_intra_quantizer_matrix[64] = {};
  int load_intra_quantizer_matrix = 0;
  int load_non_intra_quantizer_matrix = 0;
  int load_chroma_intra_quantizer_matrix = 0;
  int load_chroma_non_intra_quantizer_matrix = 0;
  int is_mpeg2 = 0;
  int scalable_mode = 0;
  int q_scale_type = 0;
  int alternate_scan = 0;
  int has_spatial_extension = 0;
  int priority_breakpoint = 0;
  int quantizer_scale = 0;
  int intra_slice = 0;
  alignas(32) short block[12][64] = {};
  // Bit comp set: block[comp] is known to hold only zeros (cleared and
  // not written since).  Every writer of a block clears its bit.
  unsigned zero_blocks = 0;
  // Bit comp set: block[comp] of the macroblock being decoded holds only
  // a DC coefficient and the mismatch control's last one, whose transform
  // is flat (dc_block_is_flat of dsp.h).  Set by the slice's local bit
  // cache only; cleared before each macroblock's blocks and by their
  // reconstruction.
  unsigned flat_blocks = 0;
  // Window offset where the file's data ends and the end-of-data pattern
  // begins (BUFFER_SIZE or more while the window holds only file data).
  long data_end = 0;
  // Bytes read from input ahead of the windows, so that the file is
  // read in large pieces; file_ahead_pos..file_ahead_len not yet used.
  // Emptied by Initialize_Buffer, which follows every opening and rewind.
  unsigned char file_ahead[32768];
  long file_ahead_pos = 0, file_ahead_len = 0;
  // Windows read since the reader was last loaded (window i starts i *
  // BUFFER_SIZE bytes after the first): a slice worker's bit position.
  long windows_read = 0;
};

// The working state of one slice: where it stands, the modes of the
// current macroblock and the predictors carried from one macroblock to the
// next.  slice() makes one for each slice and hands it to the slice and
// macroblock functions; nothing of it outlives the slice.  A slice worker
// (parslice.cpp) decodes its slices on a decoder of its own, whose bit
// reader, blocks and Fault_Flag are its own as well.
struct Slice {
  // Address of the current macroblock and the increment still to go to the
  // next coded one (1: the current one is coded).
  int MBA = 0, MBAinc = 0;
  int macroblock_type = 0, motion_type = 0, dct_type = 0;
  // Spatial-temporal weight of the prediction (spatial enhancement layer).
  int stwtype = 0, stwclass = 0;
  int dc_dct_pred[3] = {};
  // PMV[r][s][t]: r first/second vector, s forward(0)/backward(1), t
  // horizontal(0)/vertical(1), in half samples (see motion.h).
  int PMV[2][2][2] = {};
  int motion_vertical_field_select[2][2] = {};
  int dmvector[2] = {};
  // The same address and increment in the SNR enhancement layer.
  int SNRMBA = 0, SNRMBAinc = 0;
};

// Command-line options (see Process_Options).
struct DecoderOptions {
  char Main_Bitstream_Filename[256] = {};
  int Main_Bitstream_Flag = 0;
  char Enhancement_Layer_Bitstream_Filename[256] = {};
  int Two_Streams = 0;
  char Lower_Layer_Picture_Filename[256] = {};
  char Substitute_Picture_Filename[256] = {};
  int Ersatz_Flag = 0;
  int Big_Picture_Flag = 0;
  char Output_Picture_Filename[256] = {};
  int Output_Type = 0;
  int Frame_Store_Flag = 0;
  int Reference_IDCT_Flag = 0;
  int Quiet_Flag = 1;
  // The portable reference kernels instead of the fastest ones this
  // machine runs (--portable-kernels).
  bool portable_kernels = false;
  // Threads of the run, the calling one included (-j; 1: everything on the
  // calling thread).  The output is the same for every count.
  int threads = 1;
  // Largest picture accepted, in luminance samples per frame
  // (--max-picture WxH): a header asking for more is refused before
  // anything is allocated.
  long long max_picture_samples = qv::DEFAULT_MAX_PICTURE_SAMPLES;
  // The elementary stream of a transport stream to decode (-p); -1: the
  // first video stream of the first program.
  int Transport_PID = -1;
};

// Sequence header and its extensions, with the frame numbering they drive.
struct SequenceHeader {
  int horizontal_size = 0, vertical_size = 0;
  int aspect_ratio_information = 0, frame_rate_code = 0, bit_rate_value = 0,
      vbv_buffer_size = 0;
  int constrained_parameters_flag = 0;
  int profile_and_level_indication = 0, progressive_sequence = 0, chroma_format = 0,
      low_delay = 0;
  int frame_rate_extension_n = 0, frame_rate_extension_d = 0;
  int video_format = 0, color_description = 0, color_primaries = 0,
      transfer_characteristics = 0, matrix_coefficients = 0;
  int display_horizontal_size = 0, display_vertical_size = 0;
  int layer_id = 0, lower_layer_prediction_horizontal_size = 0,
      lower_layer_prediction_vertical_size = 0, horizontal_subsampling_factor_m = 0,
      horizontal_subsampling_factor_n = 0, vertical_subsampling_factor_m = 0,
      vertical_subsampling_factor_n = 0;
  // Copyright extension fields, stored only.
  int copyright_flag = 0, copyright_identifier = 0, original_or_copy = 0,
      copyright_number_1 = 0, copyright_number_2 = 0, copyright_number_3 = 0;
};

// Group of pictures and picture headers with their extensions.
struct PictureHeader {
  int drop_flag = 0, hour = 0, minute = 0, sec = 0, frame = 0, closed_gop = 0,
      broken_link = 0;
  int temporal_reference = 0, picture_coding_type = 0, vbv_delay = 0;
  int full_pel_forward_vector = 0, forward_f_code = 0, full_pel_backward_vector = 0,
      backward_f_code = 0;
  int f_code[2][2] = {};
  int intra_dc_precision = 0, picture_structure = 0, top_field_first = 0,
      frame_pred_frame_dct = 0, concealment_motion_vectors = 0, intra_vlc_format = 0,
      repeat_first_field = 0, chroma_420_type = 0, progressive_frame = 0,
      composite_display_flag = 0, v_axis = 0, field_sequence = 0, sub_carrier = 0,
      burst_amplitude = 0, sub_carrier_phase = 0;
  int frame_center_horizontal_offset[3] = {}, frame_center_vertical_offset[3] = {};
  int lower_layer_temporal_reference = 0, lower_layer_horizontal_offset = 0,
      lower_layer_vertical_offset = 0, spatial_temporal_weight_code_table_index = 0,
      lower_layer_progressive_frame = 0, lower_layer_deinterlaced_field_select = 0;
  // Frame numbering: True_Framenum from the GOP base and
  // temporal_reference, bridging 10-bit wraps.
  int True_Framenum = 0, Temporal_Reference_Base = 0, True_Framenum_max = -1,
      Temporal_Reference_GOP_Reset = 0;
  // A 10-bit temporal_reference wrap seen without a GOP header, and the
  // temporal_reference of the last reference frame.
  int temporal_reference_wrap = 0;
  int temporal_reference_old = 0;
};

// The header values the current sequence's frame stores were built from
// (valid while the stores exist): a sequence header repeated inside the
// sequence must agree with them.
struct sequence_format {
  int horizontal_size, vertical_size, chroma_format, mb_width, mb_height;
  int spatial, ll_horizontal_size, ll_vertical_size, h_m, h_n, v_m, v_n;
  bool operator==(const sequence_format &) const = default;
};

// The picture values a decoded frame leaves with.
struct frame_flags {
  int picture_coding_type, progressive_frame, top_field_first, repeat_first_field;
};

// Geometry and frame stores of the current sequence.
struct FrameStores {
  int mb_width = 0, mb_height = 0;
  int Coded_Picture_Width = 0, Coded_Picture_Height = 0;
  int Chroma_Width = 0, Chroma_Height = 0;
  int block_count = 0;
  unsigned char *backward_reference_frame[3] = {}, *forward_reference_frame[3] = {},
                *auxframe[3] = {};
  unsigned char *current_frame[3] = {};
  // With several threads: a fourth frame store, swapped with the store a
  // picture is decoded into so that it keeps what that store held
  // (parslice.cpp).
  unsigned char *spare_frame[3] = {};
  // A first field decoded into a store swapped with the spare: the lines of
  // the other field (owed_parity: 0 top, 1 bottom) of that store are still
  // in the spare, until its second field is decoded or settle_spare() puts
  // them back.  Null: none.
  unsigned char *spare_owed[3] = {};
  int owed_parity = 0;
  unsigned char *substitute_frame[3] = {};
  unsigned char *llframe0[3] = {}, *llframe1[3] = {};
  short *lltmp = nullptr;
  // Allocated sizes of the lower-layer planes (luminance bytes) and of lltmp
  // (samples), so that values read later from the stream can be checked.
  std::size_t llframe_size = 0, lltmp_size = 0;
  // The one block the backward, forward and auxiliary frames share
  // (mapped: frame_pool_bytes from frame_pool_map).
  unsigned char *frame_pool = nullptr;
  void *frame_pool_map = nullptr;
  std::size_t frame_pool_bytes = 0;
  sequence_format Active_Format{};
  int Active_progressive_sequence = 0;
  // 1 while the second field of a field pair is being decoded.
  int Second_Field = 0;
  // The forward and backward reference stores hold a decoded picture
  // (a stream may start with B pictures, before any reference).
  bool forward_decoded = false, backward_decoded = false;
  // progressive_frame of the reference frame waiting to be written, and the
  // temporary used while swapping it with the new one.
  int Oldref_progressive_frame = 0, Newref_progressive_frame = 0;
  // What the frame sink learns of that reference frame, and of the frame
  // being decoded (from its first field).
  frame_flags Oldref_flags{}, Picture_flags{};
  // Picture substitution memories, carried across pictures and sequences.
  int previous_temporal_reference = 0;
  int previous_anchor_temporal_reference = 0;
  int previous_picture_coding_type = 0;
  int bgate = 0;
};

// What the picture file writers read of the decoder's state for one frame:
// the geometry of the sequence and the picture's progressive_frame.  The
// threaded writer (store.h) takes a copy with each frame.
struct output_format {
  int horizontal_size, vertical_size, chroma_format, matrix_coefficients;
  int progressive_sequence, progressive_frame, is_mpeg2;
  int Coded_Picture_Width, Coded_Picture_Height, Chroma_Width, Chroma_Height;
};

// One picture file set of a frame: the whole frame (letter 'f') or one
// field ('a' top, 'b' bottom), as lines of the frame stores.
struct stored_part {
  char letter;
  int offset, incr, height;
};

// One plane of a stored part in a .Y, .U or .V file.
struct plane_part {
  int plane, offset, incr, width, height;
};

// Takes over an output file just opened, with the bytes it is to hold:
// they are written and the file closed later, on another thread (the
// threaded writer's file jobs).  The bytes stay valid until then.
class FileHandoff {
 public:
  virtual ~FileHandoff() = default;
  // Before name is opened again: waits until what was handed over under
  // that name is written, so that the later file replaces it as it would
  // without the handoff.
  virtual void before_open(const char *name) = 0;
  virtual void write_and_close(std::unique_ptr<qv::ByteSink> file, const unsigned char *p,
                               std::size_t n) = 0;
};

// The picture file writer and the work planes of the colour conversion.
struct OutputWriter {
  // Output buffer: one system write per 4096 bytes (a .Y, .U or .V file
  // whose lines lie one after another goes out in one write).
  unsigned char obfr[4096];
  unsigned char *optr = obfr;
  std::unique_ptr<qv::ByteSink> outfile;
  std::string outfile_name;  // for the message of a write error
  // The YUV4MPEG2 output (-o6): one file (or standard output) for all
  // frames, its header written with the first frame.
  std::unique_ptr<qv::ByteSink> y4m_out;
  int y4m_width = 0, y4m_height = 0;
  std::string y4m_header;
  char y4m_header_interlacing = 'p';
  // top_field_first of the frame being written (from its picture).
  int frame_top_field_first = 0;
  // Said once: a pattern without %c stores both fields under one name.
  bool warned_one_name_for_fields = false;
  // When set, the .Y, .U and .V files are taken from here in file order
  // (the frame copies of the threaded writer), each written in one piece.
  const unsigned char *laid_out = nullptr;
  // With laid_out: where the files go once opened (null: written here).
  FileHandoff *handoff = nullptr;
  // Chroma work planes, kept between calls and regrown when a later
  // sequence needs more than the first one did.
  unsigned char *u422 = nullptr, *v422 = nullptr, *u444 = nullptr, *v444 = nullptr;
  std::size_t size422 = 0, size444 = 0;
  // One line of RGB output, likewise.
  unsigned char *rgb_buffer = nullptr;
  std::size_t rgb_size = 0;
};

// What a slice worker may write (parslice.cpp): the macroblocks below
// bound.  stopped: a write at bound or beyond was refused, and the slice
// ended there.  written: the slice has written its macroblocks up to here
// (a slice writes its macroblocks in order, from its first one).
struct SliceGuard {
  int bound = 0;
  bool stopped = false;
  int written = 0;
};

struct ParallelSlices;
struct ParallelSlicesDelete {
  void operator()(ParallelSlices *p) const;
};

class Decoder : public DecoderOptions,
                public SequenceHeader,
                public PictureHeader,
                public FrameStores,
                public OutputWriter {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  // The run environment (a default one until the program gives its own),
  // standard output (traces and messages; dropped unless given), the host
  // link's handshakes (none unless given) and the receiver of the decoded
  // frames (default: the picture file writers of store.cpp).
  qv::Env *env = &own_env_;
  qv::ByteSink *out = &discard_;
  HostHooks *hooks = &no_hooks_;
  PictureSink *sink = &file_writer_;

  layer_state base, enhan, *ld = &base;
  int System_Stream_Flag = 0;
  // Start code of the packets of the video stream decoded from a system
  // stream (find_video_stream): stream 0 unless the file has none.
  unsigned video_stream_code = VIDEO_ELEMENTARY_STREAM;
  // Set by the variable-length decoders on an invalid code; cleared by the
  // slice loop.
  int Fault_Flag = 0;
  char Error_Text[256] = {};
  // Where the decoding loop stands (Decode_Step), and its frame numbers:
  // frames completed in the whole input and in the current sequence.
  enum class Loop { between_sequences, in_sequence, sequence_end, ended };
  Loop loop_stage = Loop::between_sequences;
  int loop_bitstream_framenum = 0, loop_sequence_framenum = 0;
  // The kernels (dsp.h): the portable ones or the best for this machine.
  const dsp_kernels *dsp = &dsp_kernels_portable();
  // Set on the decoder of a slice worker only (parslice.cpp).
  SliceGuard *slice_guard = nullptr;

  // --- vidunpack.cpp: options, stream detection, the sequence loop.
  void Clear_Options();
  void Process_Options(int argc, char *argv[]);
  [[noreturn]] void Error(const char *text);
  [[noreturn]] void error_with_name(const char *format, const char *name);
  [[noreturn]] void option_error(const char *message);
  void attach_main_bitstream(qv::ByteSource &file);
  // The main bitstream as read: through main_replay_, which lets stream
  // detection go back to the first byte of a pipe, and through transport_
  // when it is a transport stream.
  std::unique_ptr<qv::ReplaySource> main_replay_;
  std::unique_ptr<TransportSource> transport_;
  void attach_enhancement_bitstream(qv::ByteSource &source);
  void Initialize_Decoder();
  int Decode_Bitstream();
  bool Decode_Step();
  int Headers();
  void decode_next_picture();
  void Initialize_Sequence();
  void Deinitialize_Sequence();
  void Check_Repeated_Sequence_Header();
  sequence_format current_format();
  unsigned char *alloc_plane(std::size_t n, const char *message);
  unsigned char *alloc_frame_pool(std::size_t n);
  void free_frame_pool();
  void check_picture_size(long long width, long long height);
  void set_name(char *dst, const char *src, char option);
  bool lower_layer_geometry_usable();
  // Macroblock rows in field pairs: MPEG-2 pictures that may be interlaced.
  bool field_rows() const { return base.is_mpeg2 && !progressive_sequence; }

  // --- getbits.cpp: the bit reader of the layer ld names.
  void Initialize_Buffer();
  void Fill_Buffer();
  int Get_Byte();
  int Get_Word();
  unsigned Get_Long();
  void Flush_Buffer32();
  void Refill_Slow(layer_state *l);
  inline unsigned Show_Bits(int n);
  inline void Flush_Buffer(int n);
  inline unsigned Get_Bits(int n);
  inline unsigned Get_Bits1();
  inline unsigned Get_Bits32();
  void read_window(layer_state *l);
  void advance_window(layer_state *l);
  void refill_checked(layer_state *l);
  void seek_window_byte(layer_state *l, long byte);
  void load_memory(const unsigned char *p, long n, qv::ByteSource *rest);
  long bit_position() const {
    return 8 * (base.windows_read * BUFFER_SIZE + base.read_pointer) - base.bit_count;
  }
  bool scan_window_for_start_code(layer_state *l);

  // --- systems.cpp
  void Next_Packet();
  void find_video_stream(unsigned first_code);
  [[noreturn]] void packet_header_error();
  void video_packet_header(layer_state *l);

  // --- gethdr.cpp
  int Get_Hdr();
  void next_start_code();
  int slice_header();
  void extension_and_user_data();
  void marker_bit(const char *where);
  int extra_bit_information();
  void user_data();
  void Update_Temporal_Reference_Tacking_Data();
  void sequence_header();
  void group_of_pictures_header();
  void picture_header();
  void sequence_extension();
  void sequence_display_extension();
  void quant_matrix_extension();
  void copyright_extension();
  void sequence_scalable_extension();
  void picture_display_extension();
  void picture_coding_extension();
  void picture_spatial_scalable_extension();
  void picture_temporal_scalable_extension();
  void read_matrix(int *matrix);

  // --- getvlc.cpp
  int Get_macroblock_address_increment();
  int Get_macroblock_type();
  int Get_I_macroblock_type();
  int Get_P_macroblock_type();
  int Get_B_macroblock_type();
  int Get_D_macroblock_type();
  int Get_I_Spatial_macroblock_type();
  int Get_P_Spatial_macroblock_type();
  int Get_B_Spatial_macroblock_type();
  int Get_SNR_macroblock_type();
  int Get_coded_block_pattern();
  int Get_motion_code();
  int Get_dmvector();
  int Get_Luma_DC_dct_diff();
  int Get_Chroma_DC_dct_diff();
  void unknown_picture_coding_type();
  // The same decoders on any bit source (getvlc.h).
  template <class R> int vlc_macroblock_address_increment(R &r);
  template <class R> int vlc_macroblock_type(R &r);
  template <class R> int vlc_I_macroblock_type(R &r);
  template <class R> int vlc_P_macroblock_type(R &r);
  template <class R> int vlc_B_macroblock_type(R &r);
  template <class R> int vlc_D_macroblock_type(R &r);
  template <class R> int vlc_I_Spatial_macroblock_type(R &r);
  template <class R> int vlc_P_Spatial_macroblock_type(R &r);
  template <class R> int vlc_B_Spatial_macroblock_type(R &r);
  template <class R> int vlc_SNR_macroblock_type(R &r);
  template <class R> int vlc_coded_block_pattern(R &r);
  template <class R> int vlc_motion_code(R &r);

  // --- getblk.cpp
  void Decode_MPEG1_Intra_Block(int comp, int dc_dct_pred[]);
  void Decode_MPEG1_Non_Intra_Block(int comp);
  void Decode_MPEG2_Intra_Block(int comp, int dc_dct_pred[]);
  void Decode_MPEG2_Non_Intra_Block(int comp);
  void mpeg2_coefficients_reference(layer_state *L, short *blk, int first_pos, bool intra,
                                    bool intra_vlc, const int *W);
  void mpeg1_coefficients(short *blk, int first_pos, bool intra, const int *W, int q);
  // The second partition exists only when an enhancement stream was given;
  // without it a partitioned base stream is decoded from its first
  // partition alone instead of reading from a layer that has no file.
  bool data_partitioned() const { return Two_Streams && base.scalable_mode == SC_DP; }
  inline void mpeg2_coefficients(layer_state *L, short *blk, int first_pos, bool intra,
                                 bool intra_vlc, const int *W);
  layer_state *mpeg2_begin();

  // --- motion.cpp
  void motion_vectors(Slice &sl, int s, int motion_vector_count, int mv_format, int h_r_size,
                      int v_r_size, int dmv, int mvscale);
  void motion_vector(int *PMV, int *dmvector, int h_r_size, int v_r_size, int dmv, int mvscale,
                     int full_pel_vector);
  template <class R>
  void motion_vectors_from(R &r, Slice &sl, int s, int motion_vector_count, int mv_format,
                           int h_r_size, int v_r_size, int dmv, int mvscale);
  template <class R>
  void motion_vector_from(R &r, int *PMV, int *dmvector, int h_r_size, int v_r_size, int dmv,
                          int mvscale, int full_pel_vector);
  void Dual_Prime_Arithmetic(int DMV[][2], const int *dmvector, int mvx, int mvy);

  // --- recon.cpp
  void form_predictions(int bx, int by, const Slice &sl);
  bool skipped_run_prediction(int bx, int by, int n, const Slice &sl);
  void form_prediction(unsigned char *src[], int sfield, unsigned char *dst[], int dfield, int lx,
                       int lx2, int w, int h, int x, int y, int dx, int dy, int average_flag);
  void form_component_prediction(const unsigned char *src, unsigned char *dst, int lx, int lx2,
                                 int w, int h, int x, int y, int dx, int dy, int average_flag,
                                 const unsigned char *plane, int plane_width, int plane_height);
  inline bool shortcut_applies();
  inline bool sources_inside(int x, int y, int dx, int dy, int w, int h, int u, int sfield,
                             mb_sources *m);
  inline void copy_sources(const mb_sources &m, unsigned char *src[], int sfield,
                           unsigned char *dst[], int dfield, int lx, int w, int h, int x, int y,
                           bool avg);
  inline bool mb_inside_prediction(unsigned char *src[], int sfield, unsigned char *dst[],
                                   int dfield, int lx, int lx2, int w, int h, int x, int y,
                                   int dx, int dy, int average_flag);
  void frame_prediction(unsigned char *ref[], int bx, int by, int dx, int dy, int stwtop,
                        int stwbot);
  inline bool frame_mb_prediction(unsigned char *ref[], int bx, int by, const int *mv, bool avg);
  inline bool field_mb_prediction(unsigned char *ref[], int sfield, int dfield, int bx, int fy,
                                  int dx, int dy, bool avg);
  inline bool frame_mb_predictions(int bx, int by, const Slice &sl);
  unsigned char **field_reference(int fsel);

  // --- getpic.cpp
  void Decode_Picture(int bitstream_framenum, int sequence_framenum);
  void Output_Last_Frame_of_Sequence(int framenum);
  void Update_Picture_Buffers();
  void picture_data(int framenum);
  void frame_reorder(int bitstream_framenum, int sequence_framenum);
  int slice(int framenum, int MBAmax);
  // --- parslice.cpp: the slices of a picture on several threads.
  bool parallel_applies() const;
  int parallel_picture(int MBAmax);
  void gather_slices();
  bool slice_known(int k, long next);
  void decode_slice_job(int k, int w);
  bool guard_admit(const Slice &sl, int MBA, int n, bool skipped);
  void copy_macroblocks(int first, int end, bool field, bool bottom, unsigned char *const to[3],
                        unsigned char *const from[3]);
  void copy_field_lines(int parity, unsigned char *const to[3], unsigned char *const from[3]);
  void settle_spare();
  void return_owed_lines();
  // The frame store the current picture goes into (its first line; a
  // bottom field starts one line down).
  unsigned char **picture_store() {
    return picture_coding_type == B_TYPE ? auxframe : backward_reference_frame;
  }
  // On a slice worker, before macroblocks MBA..MBA+n-1 of sl are written
  // (skipped: a run of skipped macroblocks, whose modes are not set yet):
  // true when they are refused (parslice.cpp).
  bool guard_refuses(const Slice &sl, int MBA, int n, bool skipped) {
    return __builtin_expect(slice_guard != nullptr, 0) && !guard_admit(sl, MBA, n, skipped);
  }
  void keep_macroblocks(int MBA, int n);
  // A macroblock whose prediction an invalid motion_type left out.
  void unpredicted(int bx, int by) {
    if (slice_guard) keep_macroblocks((by >> 4) * mb_width + (bx >> 4), 1);
  }
  int start_of_slice(int MBAmax, Slice &sl);
  void skipped_macroblock(Slice &sl);
  void macroblock_modes(int *pmacroblock_type, int *pstwtype, int *pstwclass,
                        int *pmotion_type, int *pmotion_vector_count, int *pmv_format,
                        int *pdmv, int *pmvscale, int *pdct_type);
  int decode_macroblock(Slice &sl);
  void Decode_SNR_Macroblock(Slice &sl, int MBAmax);
  // saturated: the blocks are already saturated with the mismatch control
  // applied.
  void motion_compensation(const Slice &sl, bool saturated = false);
  void Add_Block(int comp, int bx, int by, int dct_type, int addflag);
  void Clear_Block(int comp);
  void Sum_Block(int comp);
  // With data partitioning the coefficients of a block may be decoded
  // while either layer is current: the block is marked written in both.
  void Mark_Block_Written(int comp) {
    base.zero_blocks &= ~(1u << comp);
    enhan.zero_blocks &= ~(1u << comp);
  }
  void Saturate(short *bp) { dsp->saturate(bp); }
  bool data_partitioning() const { return Two_Streams && base.scalable_mode == SC_DP; }
  bool snr_scalability() const { return Two_Streams && enhan.scalable_mode == SC_SNR; }
  // The same macroblock parsing on any bit source (macroblock.h).
  template <class R> int coded_block_pattern_from(R &r);
  template <class R>
  void macroblock_modes_from(R &r, int *pmacroblock_type, int *pstwtype, int *pstwclass,
                             int *pmotion_type, int *pmotion_vector_count, int *pmv_format,
                             int *pdmv, int *pmvscale, int *pdct_type);
  template <class R> int decode_macroblock_from(R &r, Slice &sl);
  template <class R> int slice_step_from(R &r, Slice &sl, int MBAmax);
  // The slice loop of a dsp table's slice kernel applies: one bitstream,
  // and no D picture.
  bool fast_slice_applies() const {
    return !Two_Streams && (picture_coding_type == I_TYPE || picture_coding_type == P_TYPE ||
                            picture_coding_type == B_TYPE);
  }
  void decode_block(int comp, bool intra, Slice &sl);
  inline void block_target(int comp, int bx, int by, int dct_type, unsigned char **prfp,
                           int *piincr);

  // --- spatscal.cpp
  void Spatial_Prediction();
  void Read_Lower_Layer_Component_Framewise(int comp, int lw, int lh);
  void Read_Lower_Layer_Component_Fieldwise(int comp, int lw, int lh);
  [[noreturn]] void open_failed(const char *name);
  void lower_layer_name(char *name, int comp, char letter);
  void read_lines(const char *name, unsigned char *plane, int lw, int lines, int first, int step);
  void check_lower_layer_geometry();
  void Make_Spatial_Prediction_Frame(int progressive_frame, int llprogressive_frame,
                                     unsigned char *fld0, unsigned char *fld1, short *tmp,
                                     unsigned char *dst, int ll_h_offset, int ll_v_offset, int lw,
                                     int lh, int w, int h, int vm, int vn, int hm, int hn,
                                     int aperture, int dst_stride);

  // --- subspic.cpp
  void Substitute_Frame_Buffer(int bitstream_framenum, int sequence_framenum);
  void Read_Frame(const char *filename, unsigned char *frame_buffer[], int framenum);
  int Read_Components(const char *filename, unsigned char *frame[3], int framenum);
  int Read_Component(const char *filename, unsigned char *frame, int width, int height);
  int Extract_Components(const char *filename, unsigned char *frame[3], int framenum);
  void check_pattern(const char *pattern);

  // --- store.cpp
  void Write_Frame(unsigned char *src[], int frame);
  int stored_parts(stored_part parts[2]) const;
  void yuv_planes(const stored_part &part, plane_part planes[3]) const;
  output_format current_output_format() const;
  void set_output_format(const output_format &f);
  void emit_frame(unsigned char *src[], int frame, const frame_flags &flags);
  frame_flags current_flags() const;
  void Check_Output_Pattern();
  void store_one(const char *outname, unsigned char *src[], int offset, int incr, int height);
  void store_yuv(const char *outname, unsigned char *src[], int offset, int incr, int height);
  void store_yuv1(const char *name, unsigned char *src, int offset, int incr, int width,
                  int height);
  void store_sif(const char *outname, unsigned char *src[], int offset, int incr, int height);
  void store_ppm_tga(const char *outname, unsigned char *src[], int offset, int incr, int height,
                     int tgaflag);
  void conv420to422(const unsigned char *src, unsigned char *dst);
  void conv422to444(const unsigned char *src, unsigned char *dst);
  void Release_Store_Buffers();
  void grow_line(std::size_t n);
  void putbyte(int c);
  void putbytes(const unsigned char *p, std::size_t n);
  void putword(int w);
  void write_output(const unsigned char *p, std::size_t n);
  void store_y4m(unsigned char *src[]);
  std::string y4m_stream_header() const;
  char y4m_interlacing() const;
  [[noreturn]] void output_write_error();
  void open_output(const char *name);
  void close_output();
  void grow_pair(unsigned char *&a, unsigned char *&b, std::size_t &have, std::size_t size);
  void with_suffix(char *dst, const char *name, const char *suffix);
  int row_of_matrix();

 private:
  // The default sink: each frame to Write_Frame.
  class FileWriter : public PictureSink {
   public:
    explicit FileWriter(Decoder &d) : d_(d) {}
    void frame(const DecodedFrame &f) override {
      unsigned char *planes[3] = {f.planes[0], f.planes[1], f.planes[2]};
      d_.frame_top_field_first = f.top_field_first;
      d_.Write_Frame(planes, f.frame_number);
    }

   private:
    Decoder &d_;
  };
  std::unique_ptr<ParallelSlices, ParallelSlicesDelete> par_;
  qv::Env own_env_;
  DiscardSink discard_;
  HostHooks no_hooks_;
  FileWriter file_writer_{*this};
};

}  // namespace dec
