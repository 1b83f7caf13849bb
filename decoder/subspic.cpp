/*
 * Computes which stored picture stands in for a reference, loads it into the substitute_frame
 * planes and copies it over the decoder's own reference. Substitute_Frame_Buffer picks the number
 * and the target buffer, and Read_Frame fills the planes through one of two readers, then passes
 * them to Copy_Frame. The numbers are derived from temporal references kept from earlier calls, so
 * calls must follow coding order, field by field for field pictures. The readers call
 * env->check_break between reads, so a long load can still be interrupted.
 */
#include "decoder/subspic.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/fname.h"
#include "decoder/getpic.h"
#include "decoder/decoder.h"

namespace dec {

// The pattern receives the frame number and nothing else.
void Decoder::check_pattern(const char *pattern) {
  const char *why = nullptr;
  if (!qv_pattern_ok(pattern, -1, false, &why)) {
    std::snprintf(Error_Text, sizeof Error_Text,
                  "Unusable substitution file name pattern \"%.100s\": %.90s\n", pattern, why);
    Error(Error_Text);
  }
}

void Decoder::Substitute_Frame_Buffer(int bitstream_framenum, int sequence_framenum) {
  const int n = bitstream_framenum;
  // The second field of the first frame does not count as first, since it can predict from the
  // field before it.
  const bool first_of_sequence = sequence_framenum == 0 && !Second_Field;

  if (!first_of_sequence) {
    if (picture_structure == FRAME_PICTURE || !Second_Field) {
      if (picture_coding_type == P_TYPE) {
        // With I0 P3 B1 B2 P6 in coding order, P6 has n = 4, and its reference is display number
        // 3, which is n - 1.
        Read_Frame(Substitute_Picture_Filename, forward_reference_frame, n - 1);
      } else if (picture_coding_type == B_TYPE && !bgate) {
        // Only the first B picture of a run loads the backward reference; bgate stops the later
        // ones from reading it again. For I0 P3 B1, B1 has n = 2, so the number is 3 - 1 + 2 - 1 =
        // 3, the P picture just decoded.
        Read_Frame(Substitute_Picture_Filename, backward_reference_frame,
                   previous_temporal_reference - temporal_reference + n - 1);
      }
    } else if (picture_coding_type == P_TYPE) {
      // Second field of a P field pair: its first field is the reference.
      int k = previous_picture_coding_type == I_TYPE
                  ? n
                  : temporal_reference - previous_anchor_temporal_reference + n - 1;
      Read_Frame(Substitute_Picture_Filename, current_frame, k);
    }
  }

  // The state is updated after the reads, because the formulas above need the values of the
  // preceding picture. It is updated for the first picture too, which reads nothing.
  bgate = picture_coding_type == B_TYPE;
  if (picture_structure == FRAME_PICTURE || !Second_Field)
    previous_temporal_reference = temporal_reference;
  // For a field pair this waits for the second field, so the formula for k still sees the anchor
  // before the pair: P3 after I0 with n = 1 gives 3 - 0 + 1 - 1 = 3.
  if ((picture_coding_type == I_TYPE || picture_coding_type == P_TYPE) &&
      (picture_structure == FRAME_PICTURE || Second_Field))
    previous_anchor_temporal_reference = temporal_reference;
  previous_picture_coding_type = picture_coding_type;
}

void Decoder::Read_Frame(const char *filename, unsigned char *frame_buffer[], int framenum) {
  check_pattern(filename);
  if (!substitute_frame[0]) return;  // no store: -x was not given
  if (framenum < 0) qv::print(*out, "ERROR: framenum (%d) is less than zero\n", framenum);

  int rerr = Big_Picture_Flag ? Extract_Components(filename, substitute_frame, framenum)
                              : Read_Components(filename, substitute_frame, framenum);
  if (rerr != 0) qv::print(*out, "was unable to substitute frame\n");

  // The second field of a P field pair takes only the lines of its own
  // field; everything else takes the whole frame.
  int field_mode = picture_structure != FRAME_PICTURE && Second_Field ? 1 : 0;
  // Parity matters only in field mode; Copy_Frame ignores it for a whole frame.
  int parity = picture_structure == TOP_FIELD ? 1 : 0;
  Copy_Frame(substitute_frame[0], frame_buffer[0], Coded_Picture_Width, Coded_Picture_Height,
             parity, field_mode);
  Copy_Frame(substitute_frame[1], frame_buffer[1], Chroma_Width, Chroma_Height, parity,
             field_mode);
  Copy_Frame(substitute_frame[2], frame_buffer[2], Chroma_Width, Chroma_Height, parity,
             field_mode);
}

int Decoder::Read_Components(const char *filename, unsigned char *frame[3], int framenum) {
  char outname[256], name[264];
  // Leave room for the suffix so the whole name stays within 255 characters.
  if (!qv_format_name(outname, sizeof outname - 2, filename, framenum)) {
    qv::print(*out, "substitution file name too long for frame %d\n", framenum);
    return 0;
  }
  std::snprintf(name, sizeof name, "%s.Y", outname);
  Read_Component(name, frame[0], Coded_Picture_Width, Coded_Picture_Height);
  std::snprintf(name, sizeof name, "%s.U", outname);
  Read_Component(name, frame[1], Chroma_Width, Chroma_Height);
  std::snprintf(name, sizeof name, "%s.V", outname);
  Read_Component(name, frame[2], Chroma_Width, Chroma_Height);
  return 0;
}

int Decoder::Read_Component(const char *filename, unsigned char *frame, int width, int height) {
  const long size = (long)width * height;
  // Stays -1 when the file cannot be opened, so the size check below reports that case as well as
  // a short file.
  long got = -1;
  env->check_break();
  if (std::unique_ptr<qv::ByteSource> f = env->files().open_read(filename)) {
    got = 0;
    // A read may return fewer bytes than asked for, so the loop goes on until the plane is full or
    // a read gives nothing.
    while (got < size) {
      env->check_break();
      const long k = f->read(frame + got, (size_t)(size - got));
      if (k <= 0) break;
      got += k;
    }
  }
  if (got != size)
    qv::print(*out, "was able to read only %ld bytes of %ld of file %s\n", got, size, filename);
  return 0;
}

int Decoder::Extract_Components(const char *filename, unsigned char *frame[3], int framenum) {
  env->check_break();
  std::unique_ptr<qv::ByteSource> fd = env->files().open_read(filename);
  if (!fd) {
    std::snprintf(Error_Text, sizeof Error_Text, "Couldn't open %.200s\n", filename);
    // The message is only left in Error_Text; the caller prints its own line on a nonzero result.
    return -1;
  }
  const long W = Coded_Picture_Width, H = Coded_Picture_Height;
  long size;
  switch (chroma_format) {
    case CHROMA444:
      size = W * H * 3;
      break;
    case CHROMA422:
      size = W * H * 2;
      break;
    case CHROMA420:
      // Bytes of one frame, luma plus both chroma planes: 720x576 in 4:2:0 gives 414720 * 3 / 2 =
      // 622080, so frame 2 starts at byte 1244160.
      size = (W * H * 3) / 2;
      break;
    default:
      qv::print(*out, "ERROR: chroma_format (%d) not recognized\n", chroma_format);
      size = W * H;
      break;
  }
  // The frame's place in the file: the bytes before it are passed over (a
  // negative place leaves the file at its start, a place beyond its end
  // reads nothing).
  env->check_break();
  skip_bytes(*fd, (long)framenum * size);
  auto read_line = [&](unsigned char *dst, long n) {
    env->check_break();
    for (long got = 0; got < n;) {
      const long k = fd->read(dst + got, (size_t)(n - got));
      if (k <= 0) break;
      got += k;
    }
  };
  // The planes follow one another in the file as Y, U, V without gaps, so this order of reads must
  // be kept.
  for (long line = 0; line < H; line++) read_line(frame[0] + line * W, W);
  for (int cc = 1; cc < 3; cc++)
    for (long line = 0; line < Chroma_Height; line++)
      read_line(frame[cc] + line * Chroma_Width, Chroma_Width);
  return 0;
}

void skip_bytes(qv::ByteSource &source, long n) {
  unsigned char scrap[4096];
  while (n > 0) {
    // Skips by reading into scrap: n = 10000 takes reads of up to 4096, 4096 and 1808 bytes.
    const long k = source.read(scrap, (size_t)std::min<long>(n, sizeof scrap));
    if (k <= 0) return;
    n -= k;
  }
}

void Copy_Frame(const unsigned char *src, unsigned char *dst, int width, int height, int parity,
                int field_mode) {
  if (!field_mode) {
    for (int i = 0; i < height; i++)
      for (int j = 0; j < width; j++) dst[(size_t)i * width + j] = src[(size_t)i * width + j];
    return;
  }
  // Every other destination line, from the source lines of the same parity.
  const int first = parity ? 0 : 1;
  for (int i = 0; i + 1 < height; i += 2)
    for (int j = 0; j < width; j++)
      dst[(size_t)i * width + j] = src[(size_t)(i + first) * width + j];
}

}  // namespace dec
