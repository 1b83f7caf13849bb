/* The MPEG-1 / MPEG-2 video decoder for C programs: open a decoder on a
 * file or a memory buffer, pull the decoded frames in display order, close.
 *
 *   qv_decoder *d = qv_decoder_open_file("in.m2v");
 *   qv_frame f;
 *   int r;
 *   while ((r = qv_decoder_next_frame(d, &f)) == 1) use(&f);
 *   if (r < 0) fputs(qv_decoder_error(d), stderr);
 *   qv_decoder_close(d);
 */
#ifndef QV_DECODER_C_H
#define QV_DECODER_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_decoder qv_decoder;

/* A decoded frame; the planes (Y, Cb, Cr) belong to the decoder and stay
 * valid until the next qv_decoder_next_frame or qv_decoder_close.
 * chroma_format: 1 4:2:0, 2 4:2:2, 3 4:4:4.  frame_number: display number
 * from 0.  picture_coding_type: 1 I, 2 P, 3 B, 4 D. */
typedef struct qv_frame {
  const unsigned char *plane[3];
  int stride[3];
  int width, height, chroma_width, chroma_height, chroma_format, frame_number,
      picture_coding_type, progressive_frame, top_field_first, repeat_first_field;
} qv_frame;

/* A decoder, or NULL when out of memory.  A file that cannot be opened or a
 * stream that is not recognised still gives a decoder: its first
 * qv_decoder_next_frame returns -1 and qv_decoder_error tells why. */
qv_decoder *qv_decoder_open_file(const char *name);
/* The bytes are not copied: they must stay until qv_decoder_close. */
qv_decoder *qv_decoder_open_memory(const void *data, size_t size);
/* qv_decoder_open_file with threads decoding the slices of each picture,
 * the calling one included: 1 as qv_decoder_open_file, 0 one per processor
 * (DecoderSettings::threads of qv/decoder.h).  The frames are the same. */
qv_decoder *qv_decoder_open_file_threads(const char *name, int threads);

/* 1: a frame was stored in *frame; 0: the end of the stream; -1: an error. */
int qv_decoder_next_frame(qv_decoder *decoder, qv_frame *frame);
/* The message of the error, as qv_vidunpack prints it ("" without one). */
const char *qv_decoder_error(const qv_decoder *decoder);
/* Frees the decoder (NULL is allowed). */
void qv_decoder_close(qv_decoder *decoder);

#ifdef __cplusplus
}
#endif

#endif
