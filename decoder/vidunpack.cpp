#include "decoder/vidunpack.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/idct.h"
#include "common/mpeg.h"
#include "common/workers.h"
#include "decoder/dsp.h"
#include "decoder/getbits.h"
#include "decoder/gethdr.h"
#include "decoder/getpic.h"
#include "decoder/decoder.h"
#include "decoder/idctref.h"

namespace dec {

namespace {

const char banner[] =
    "qv_vidunpack: MPEG-1 / MPEG-2 video decoder\n"
    "by the qv_video developers\n\n";

const char usage_text[] =
    "Usage:  qv_vidunpack {options}\n"
    "Options: -b  file  main bitstream (base or spatial enhancement layer)\n"
    "         -cn file  conformance report (n: level)\n"
    "         -e  file  enhancement layer bitstream (SNR or Data Partitioning)\n"
    "         -f        store/display interlaced video in frame format\n"
    "         -g        concatenated file format for substitution method (-x)\n"
    "         -in file  information & statistics report  (n: level)\n"
    "         -l  file  file name pattern for lower layer sequence\n"
    "                   (for spatial scalability)\n"
    "         -on file  output format (0:YUV 1:SIF 2:TGA 3:PPM 4:Analyze)\n"
    "         -q        disable warnings to stderr\n"
    "         -r        use double precision reference IDCT\n"
    "         -t        enable low level tracing to stdout\n"
    "         -u  file  print user_data to stdio or file\n"
    "         -vn       verbose output (n: level)\n"
    "         -x  file  filename pattern of picture substitution sequence\n"
    "         -w  num\n"
    "\n"
    "\n"
    "File patterns:  for sequential filenames, \"printf\" style, e.g. rec%d\n"
    "                 or rec%d%c for fieldwise storage\n"
    "Levels:        0:none 1:sequence 2:picture 3:slice 4:macroblock 5:block\n"
    "\n"
    "Example:       qv_vidunpack -b bitstream.mpg -f -r -o0 rec%d\n"
    "         \n";

}  // namespace

sequence_format Decoder::current_format() {
  sequence_format f{};
  f.horizontal_size = horizontal_size;
  f.vertical_size = vertical_size;
  f.chroma_format = chroma_format;
  f.mb_width = (horizontal_size + 15) / 16;
  f.mb_height = qv::mb_height_of(vertical_size, field_rows());
  f.spatial = base.scalable_mode == SC_SPAT;
  if (f.spatial) {
    f.ll_horizontal_size = lower_layer_prediction_horizontal_size;
    f.ll_vertical_size = lower_layer_prediction_vertical_size;
    f.h_m = horizontal_subsampling_factor_m;
    f.h_n = horizontal_subsampling_factor_n;
    f.v_m = vertical_subsampling_factor_m;
    f.v_n = vertical_subsampling_factor_n;
  }
  return f;
}

// A zero-filled store of n bytes; a size of zero counts as a failed
// allocation.
unsigned char *Decoder::alloc_plane(std::size_t n, const char *message) {
  void *p = n ? std::calloc(n, 1) : nullptr;
  if (!p) Error(message);
  return static_cast<unsigned char *>(p);
}

// The three frame stores that every picture reads and writes (backward,
// forward and auxiliary frame) share one block of zero pages mapped from
// the system: memory is committed only where pictures are written, so a
// header that asks for large pictures costs nothing until the stream codes
// them.  Motion compensation reads the stores in short rows all over the
// pictures; where the system has transparent huge pages the block is
// offered for them, which saves most of the address translation misses of
// those reads.
unsigned char *Decoder::alloc_frame_pool(std::size_t n) {
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  if (n == 0) Error("frame store malloc failed\n");
  const std::size_t rounded = (n + kHuge - 1) / kHuge * kHuge, mapped = rounded + kHuge;
  void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) Error("frame store malloc failed\n");
  frame_pool_map = p;
  frame_pool_bytes = mapped;
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  madvise(reinterpret_cast<void *>(at), rounded, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<unsigned char *>(at);
}

void Decoder::free_frame_pool() {
  if (frame_pool_map) munmap(frame_pool_map, frame_pool_bytes);
  frame_pool_map = nullptr;
  frame_pool_bytes = 0;
  frame_pool = nullptr;
}

// Pictures above the limit are refused before anything is allocated.
void Decoder::check_picture_size(long long width, long long height) {
  if (width * height <= max_picture_samples) return;
  std::snprintf(Error_Text, sizeof Error_Text,
                "picture size %lldx%lld is above the limit of %lld luminance samples per frame "
                "(--max-picture WxH raises it)\n",
                width, height, max_picture_samples);
  Error(Error_Text);
}

void free_planes(unsigned char *planes[3]) {
  for (int cc = 0; cc < 3; cc++) {
    std::free(planes[cc]);
    planes[cc] = nullptr;
  }
}

// Copies an option value into one of the 256-byte name buffers; longer
// names are refused rather than cut.
void Decoder::set_name(char *dst, const char *src, char option) {
  std::size_t n = std::strlen(src);
  if (n >= 256) {
    char text[80];
    std::snprintf(text, sizeof text,
                  "ERROR: file name after -%c is longer than 255 characters\n", option);
    throw qv::Exit(255, text);
  }
  std::memcpy(dst, src, n + 1);
}

bool Decoder::lower_layer_geometry_usable() {
  const long lw = lower_layer_prediction_horizontal_size, lh = lower_layer_prediction_vertical_size;
  const long hm = horizontal_subsampling_factor_m, hn = horizontal_subsampling_factor_n;
  const long vm = vertical_subsampling_factor_m, vn = vertical_subsampling_factor_n;
  if (lw < 2 || lh < 2 || hm <= 0 || hn <= 0 || vm <= 0 || vn <= 0) return false;
  const long uw = lw * hn / hm, uh = lh * vn / vm;
  return uw >= 1 && uh >= 1 && uw <= 16383 && uh <= 16383;
}

// Error() with a file name formatted into Error_Text (cut to fit).
[[noreturn]] void Decoder::error_with_name(const char *format, const char *name) {
  std::snprintf(Error_Text, sizeof Error_Text, format, name);
  Error(Error_Text);
}

Decoder::Decoder() {}

Decoder::~Decoder() {
  // The stores of a sequence still running (decoding ended early).
  if (frame_pool) Deinitialize_Sequence();
  Release_Store_Buffers();
}

void Decoder::Error(const char *text) { throw qv::Exit(1, text); }

// An option error: its message on standard output, status 255.
void Decoder::option_error(const char *message) {
  qv::print(*out, "%s", message);
  throw qv::Exit(255, "");
}

void Decoder::Clear_Options() {
  std::strcpy(Main_Bitstream_Filename, " ");
  Main_Bitstream_Flag = 0;
  std::strcpy(Enhancement_Layer_Bitstream_Filename, " ");
  Two_Streams = 0;
  std::strcpy(Lower_Layer_Picture_Filename, " ");
  std::strcpy(Substitute_Picture_Filename, " ");
  Ersatz_Flag = 0;
  Big_Picture_Flag = 0;
  std::strcpy(Output_Picture_Filename, " ");
  Output_Type = 0;
  Frame_Store_Flag = 0;
  Reference_IDCT_Flag = 0;
  Quiet_Flag = 1;
  System_Stream_Flag = 0;
  Error_Text[0] = 0;
}

void Decoder::Process_Options(int argc, char *argv[]) {
  if (argc < 2) {
    out->write(banner, sizeof banner - 1);
    out->write(usage_text, sizeof usage_text - 1);
    throw qv::Exit(0, "");
  }

  Output_Type = -1;
  threads = qv::available_processors();
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (arg[0] != '-') continue;
    if (std::strcmp(arg, "--portable-kernels") == 0) {
      portable_kernels = true;
      continue;
    }
    if (std::strcmp(arg, "--max-picture") == 0) {
      if (i + 1 >= argc || !qv::parse_picture_limit(argv[i + 1], &max_picture_samples))
        option_error("ERROR: --max-picture must be followed by the largest picture as WxH\n");
      i++;
      continue;
    }
    char typed = arg[1];
    int letter = (typed >= 'a' && typed <= 'z') ? typed - 'a' + 'A' : typed;
    // The value of an option is the next argument unless that is an option.
    const char *value = (i + 1 < argc && argv[i + 1][0] != '-') ? argv[i + 1] : nullptr;
    // The bitstreams may also be "-", standard input.
    const char *stream_value =
        value ? value : (i + 1 < argc && std::strcmp(argv[i + 1], "-") == 0) ? argv[i + 1] : nullptr;

    switch (letter) {
      case 'B':
        if (stream_value) {
          Main_Bitstream_Flag = 1;
          set_name(Main_Bitstream_Filename, stream_value, typed);
          i++;
        } else {
          qv::print(*out, "ERROR: -b must be followed the main bitstream filename\n");
        }
        break;
      case 'C':
        qv::print(*out, "This program not compiled for Verify_Flag option\n");
        break;
      case 'E':
        if (!stream_value) {
          option_error("ERROR: -e must be followed by filename\n");
        }
        Two_Streams = 1;
        set_name(Enhancement_Layer_Bitstream_Filename, stream_value, typed);
        i++;
        break;
      case 'F':
        Frame_Store_Flag = 1;
        break;
      case 'G':
        Big_Picture_Flag = 1;
        break;
      case 'I':
        qv::print(*out, "WARNING: This program not compiled for -i option\n");
        break;
      case 'J':
        if (!value || !qv::parse_thread_count(value, &threads)) {
          option_error("ERROR: -j must be followed by number\n");
        }
        i++;
        break;
      case 'L':
        if (!value) {
          option_error("ERROR: -l must be followed by filename\n");
        }
        set_name(Lower_Layer_Picture_Filename, value, typed);
        i++;
        break;
      case 'O': {
        // Output type: the digits right after the letter (none: 0).
        int type = 0;
        for (const char *p = arg + 2; *p >= '0' && *p <= '9'; p++)
          type = type < 100000000 ? type * 10 + (*p - '0') : type;
        Output_Type = type;
        if (type == 4 || type == 5) {
          Output_Picture_Filename[0] = 0;
        } else {
          // YUV4MPEG2 (type 6) may go to standard output: "-".
          const char *name = type == 6 ? stream_value : value;
          if (!name) {
            option_error("ERROR: -o must be followed by filename\n");
          }
          set_name(Output_Picture_Filename, name, typed);
          i++;
        }
        break;
      }
      case 'P': {
        // A PID: decimal, or hexadecimal after 0x.
        char *end = nullptr;
        long pid = value ? std::strtol(value, &end, 0) : -1;
        if (!value || *end || pid < 0 || pid > 0x1FFE) option_error("ERROR: -p must be followed by number\n");
        Transport_PID = static_cast<int>(pid);
        i++;
        break;
      }
      case 'Q':
        Quiet_Flag = 1;
        break;
      case 'R':
        Reference_IDCT_Flag = 1;
        break;
      case 'T':
        qv::print(*out, "WARNING: This program not compiled for -t option\n");
        break;
      case 'U':
      case 'V':
        qv::print(*out, "This program not compiled for -v option\n");
        break;
      case 'W':
        if (!value) {
          option_error("ERROR: -w must be followed by number\n");
        }
        hooks->attach(value);
        i++;
        break;
      case 'X':
        if (!value) {
          option_error("ERROR: -x must be followed by filename\n");
        }
        Ersatz_Flag = 1;
        set_name(Substitute_Picture_Filename, value, typed);
        i++;
        break;
      default:
        // The character as typed, even a NUL byte (option "-").
        throw qv::Exit(255, std::string("undefined option -") + typed +
                                " ignored. Exiting program\n");
    }
  }

  if (!Main_Bitstream_Flag) qv::print(*out, "There must be a main bitstream specified (-b filename)\n");

  if (Output_Type == -1) {
    Output_Type = 9;
    Output_Picture_Filename[0] = 0;
  }
}

void Decoder::Initialize_Decoder() {
  if (Reference_IDCT_Flag) Initialize_Reference_IDCT();
  dsp = &dsp_kernels_for(portable_kernels);
}

int Decoder::Headers() {
  ld = &base;
  int ret = Get_Hdr();
  if (Two_Streams) {
    ld = &enhan;
    Get_Hdr();
    ld = &base;
  }
  return ret;
}

int Decoder::Decode_Bitstream() {
  while (Decode_Step()) {
  }
  return 0;
}

// The picture whose header has just been read; a completed frame counts in
// both frame numbers.
void Decoder::decode_next_picture() {
  Decode_Picture(loop_bitstream_framenum, loop_sequence_framenum);
  if (!Second_Field) {
    loop_bitstream_framenum++;
    loop_sequence_framenum++;
  }
}

// One step of the loop over sequences: a sequence's set-up with its first
// picture, a further picture, the last frame at a sequence's end, the
// release of its stores.  A step leaves at most one frame; false at the end
// of the input.
bool Decoder::Decode_Step() {
  switch (loop_stage) {
    case Loop::between_sequences:
      if (Headers() != 1) {
        loop_stage = Loop::ended;
        return false;
      }
      Initialize_Sequence();
      loop_sequence_framenum = 0;
      decode_next_picture();
      loop_stage = Loop::in_sequence;
      return true;
    case Loop::in_sequence:
      if (Headers()) {
        decode_next_picture();
        return true;
      }
      if (loop_sequence_framenum != 0) Output_Last_Frame_of_Sequence(loop_bitstream_framenum);
      loop_stage = Loop::sequence_end;
      return true;
    case Loop::sequence_end:
      Deinitialize_Sequence();
      loop_stage = Loop::between_sequences;
      return true;
    case Loop::ended:
      break;
  }
  return false;
}

void Decoder::Initialize_Sequence() {
  if (Two_Streams && enhan.scalable_mode != SC_SNR && base.scalable_mode != SC_DP)
    Error("unsupported scalability mode\n");

  // A sequence never starts inside a field pair, even when the previous one
  // ended with a lone field.
  Second_Field = 0;
  forward_decoded = backward_decoded = false;

  if (!base.is_mpeg2) {
    chroma_format = CHROMA420;
    progressive_sequence = 1;
    picture_structure = FRAME_PICTURE;
    progressive_frame = 1;
    matrix_coefficients = 5;
    frame_pred_frame_dct = 1;
  }
  if (chroma_format < CHROMA420 || chroma_format > CHROMA444) {
    std::snprintf(Error_Text, sizeof Error_Text, "reserved chroma_format %d\n", chroma_format);
    Error(Error_Text);
  }

  check_picture_size(horizontal_size, vertical_size);
  const qv::FrameGeometry g = qv::frame_geometry(horizontal_size, vertical_size, chroma_format,
                                                 field_rows());
  mb_width = g.mb_width;
  mb_height = g.mb_height;
  Coded_Picture_Width = g.width;
  Coded_Picture_Height = g.height;
  Chroma_Width = g.chroma_width;
  Chroma_Height = g.chroma_height;
  block_count = g.block_count;

  const bool spatial = base.scalable_mode == SC_SPAT;
  // A lower layer without samples or with a zero factor cannot be
  // resampled, and an upsampled picture that is empty or larger than any
  // picture the syntax can describe (16383 samples) is refused rather than
  // allocated and computed.
  if (spatial && !lower_layer_geometry_usable()) {
    std::snprintf(Error_Text, sizeof Error_Text,
                  "unusable lower layer geometry (%dx%d, factors %d/%d %d/%d)\n",
                  lower_layer_prediction_horizontal_size, lower_layer_prediction_vertical_size,
                  horizontal_subsampling_factor_m, horizontal_subsampling_factor_n,
                  vertical_subsampling_factor_m, vertical_subsampling_factor_n);
    Error(Error_Text);
  }
  if (spatial)
    check_picture_size(lower_layer_prediction_horizontal_size, lower_layer_prediction_vertical_size);
  const std::size_t ll_size = static_cast<std::size_t>(lower_layer_prediction_horizontal_size) *
                              static_cast<std::size_t>(lower_layer_prediction_vertical_size);
  const std::size_t luma = static_cast<std::size_t>(Coded_Picture_Width) * Coded_Picture_Height,
                    chroma = static_cast<std::size_t>(Chroma_Width) * Chroma_Height;
  if (luma == 0 || chroma == 0) Error("backward_reference_frame[] malloc failed\n");
  // With several threads, a spare frame store besides the three.
  const std::size_t stores = threads > 1 ? 4 : 3;
  frame_pool = alloc_frame_pool(stores * (luma + 2 * chroma));
  unsigned char *next_plane = frame_pool;
  for (unsigned char **store : {backward_reference_frame, forward_reference_frame, auxframe,
                                spare_frame}) {
    if (store == spare_frame && stores == 3) break;
    for (int cc = 0; cc < 3; cc++) {
      store[cc] = next_plane;
      next_plane += cc == 0 ? luma : chroma;
    }
  }
  for (int cc = 0; cc < 3; cc++) {
    std::size_t size = cc == 0 ? luma : chroma;
    if (Ersatz_Flag) substitute_frame[cc] = alloc_plane(size, "substitute_frame[] malloc failed\n");
    if (spatial) {
      std::size_t llsize = cc == 0 ? ll_size : ll_size / 4;
      llframe0[cc] = alloc_plane(llsize, "llframe0 malloc failed\n");
      llframe1[cc] = alloc_plane(llsize, "llframe1 malloc failed\n");
    }
  }
  if (spatial) {
    std::size_t rows = vertical_subsampling_factor_m
                           ? static_cast<std::size_t>(lower_layer_prediction_vertical_size) *
                                 static_cast<std::size_t>(vertical_subsampling_factor_n) /
                                 static_cast<std::size_t>(vertical_subsampling_factor_m)
                           : 0;
    std::size_t n = static_cast<std::size_t>(lower_layer_prediction_horizontal_size) * rows;
    lltmp = reinterpret_cast<short *>(alloc_plane(n * sizeof(short), "lltmp malloc failed\n"));
    llframe_size = ll_size;
    lltmp_size = n;
  }

  Active_Format = current_format();
  Active_progressive_sequence = progressive_sequence;
}

void Decoder::Deinitialize_Sequence() {
  base.is_mpeg2 = 0;
  free_frame_pool();
  for (int cc = 0; cc < 3; cc++)
    backward_reference_frame[cc] = forward_reference_frame[cc] = auxframe[cc] =
        spare_frame[cc] = spare_owed[cc] = nullptr;
  free_planes(substitute_frame);
  free_planes(llframe0);
  free_planes(llframe1);
  std::free(lltmp);
  lltmp = nullptr;
  llframe_size = lltmp_size = 0;
  for (int cc = 0; cc < 3; cc++) current_frame[cc] = nullptr;
}

void Decoder::Check_Repeated_Sequence_Header() {
  if (!backward_reference_frame[0]) return;  // no sequence running
  if (!(current_format() == Active_Format)) {
    // The frame still waiting for its successor is written first, as at
    // the end of a sequence, in the format it was decoded in (the new
    // header's values are in place already).
    if (loop_sequence_framenum != 0) {
      horizontal_size = Active_Format.horizontal_size;
      vertical_size = Active_Format.vertical_size;
      chroma_format = Active_Format.chroma_format;
      progressive_sequence = Active_progressive_sequence;
      Output_Last_Frame_of_Sequence(loop_bitstream_framenum);
    }
    Error("sequence header changes the picture format inside a sequence\n");
  }
}

// Stream type, read as an elementary stream: a transport stream starts
// with its sync byte, a system stream with a pack or video packet start
// code, a video stream with a sequence header.  Then back to the first byte
// to read it in the form found.
void Decoder::attach_main_bitstream(qv::ByteSource &file) {
  ld = &base;
  transport_.reset();
  main_replay_ = std::make_unique<qv::ReplaySource>(&file);
  qv::ReplaySource &source = *main_replay_;
  source.mark();
  base.input = &source;
  Initialize_Buffer();
  qv::ByteSource *stream = &source;
  if (TransportSource::looks_like(base.read_buffer, static_cast<std::size_t>(base.data_end))) {
    // A transport stream: its video is read as an elementary stream.
    env->check_break();
    if (!source.rewind())
      error_with_name("Base layer input file %s cannot be rewound\n", Main_Bitstream_Filename);
    transport_ = std::make_unique<TransportSource>(source, Transport_PID);
    stream = transport_.get();
    base.input = stream;
    Initialize_Buffer();
    if (!transport_->problem().empty()) Error(transport_->problem().c_str());
    if (transport_->video_pid() < 0)
      Error("No video stream found in the transport stream\n");
  }
  next_start_code();
  const unsigned first_code = Show_Bits(32);
  if (first_code == PACK_START_CODE ||
      (first_code >= VIDEO_ELEMENTARY_STREAM && first_code <= VIDEO_ELEMENTARY_STREAM + 15)) {
    System_Stream_Flag = 1;
    // Raw reads go on behind the code shown (the reader is byte-aligned).
    find_video_stream(first_code);
  } else if (first_code != SEQUENCE_HEADER_CODE) {
    Error("Unable to recognize stream type\n");
  }

  env->check_break();
  if (!stream->rewind())
    error_with_name("Base layer input file %s cannot be rewound\n", Main_Bitstream_Filename);
  // From here the stream is read once, in order (a pipe is not kept).
  source.release();
  Initialize_Buffer();
}

// The enhancement layer is read in the form found for the main bitstream.
void Decoder::attach_enhancement_bitstream(qv::ByteSource &source) {
  ld = &enhan;
  enhan.input = &source;
  Initialize_Buffer();
  ld = &base;
}

}  // namespace dec
