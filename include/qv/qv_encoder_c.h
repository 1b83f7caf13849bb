/* The encoder library for C: a parameter file, frames pushed from memory in
 * display order, the coded stream to a write callback.  Every function
 * returns 0 on success or the program's exit status (1 errors);
 * qv_encoder_error gives the message of the first error. */
#ifndef QV_ENCODER_C_H
#define QV_ENCODER_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_encoder qv_encoder;

/* Receives the stream bytes in order; returns 0 (a non-zero return is a
 * write error, which the encoder ignores as the program does). */
typedef int (*qv_encoder_write_fn)(void *opaque, const void *data, size_t size);

/* Reads the parameter file and opens an encoder on it.  Returns null only
 * when out of memory; otherwise check qv_encoder_status. */
qv_encoder *qv_encoder_open(const char *parameter_file, qv_encoder_write_fn write, void *opaque);
/* The same with the number of threads the coding may use (1: the calling
 * thread alone, 0: one per processor); the output is the same for every
 * count.  qv_encoder_open codes on one thread. */
qv_encoder *qv_encoder_open_threads(const char *parameter_file, int threads,
                                    qv_encoder_write_fn write, void *opaque);
/* The next frame: Y, Cb, Cr planes of the picture size, lines y_stride and
 * c_stride bytes apart. */
int qv_encoder_push_frame(qv_encoder *e, const unsigned char *y, const unsigned char *u,
                          const unsigned char *v, int y_stride, int c_stride);
/* After the last frame: codes what is held and ends the sequence. */
int qv_encoder_finish(qv_encoder *e);
int qv_encoder_status(const qv_encoder *e);
/* The message of the first error, "" when none (valid until close). */
const char *qv_encoder_error(const qv_encoder *e);
void qv_encoder_close(qv_encoder *e);

#ifdef __cplusplus
}
#endif

#endif
