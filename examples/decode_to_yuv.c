/* Decodes an MPEG-1 or MPEG-2 video stream (bare or in system packets)
 * through the installed library and writes every frame, in display order,
 * as raw planar Y, Cb, Cr samples into one file.
 *
 *   cc decode_to_yuv.c $(pkg-config --cflags --libs qvvideo) -o decode_to_yuv
 *   ./decode_to_yuv in.m2v out.yuv
 */
#include <stdio.h>

#include <qv/qv_decoder_c.h>

static int write_plane(FILE *out, const unsigned char *p, int stride, int w, int h) {
  for (int y = 0; y < h; y++)
    if (fwrite(p + (size_t)y * (size_t)stride, 1, (size_t)w, out) != (size_t)w) return -1;
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s in.m2v out.yuv\n", argv[0]);
    return 2;
  }
  qv_decoder *dec = qv_decoder_open_file(argv[1]);
  if (!dec) {
    fprintf(stderr, "%s: cannot open\n", argv[1]);
    return 1;
  }
  FILE *out = fopen(argv[2], "wb");
  if (!out) {
    fprintf(stderr, "%s: cannot create\n", argv[2]);
    qv_decoder_close(dec);
    return 1;
  }
  qv_frame f;
  int r, frames = 0, status = 0;
  while ((r = qv_decoder_next_frame(dec, &f)) == 1) {
    if (write_plane(out, f.plane[0], f.stride[0], f.width, f.height) ||
        write_plane(out, f.plane[1], f.stride[1], f.chroma_width, f.chroma_height) ||
        write_plane(out, f.plane[2], f.stride[2], f.chroma_width, f.chroma_height)) {
      fprintf(stderr, "%s: write error\n", argv[2]);
      status = 1;
      break;
    }
    frames++;
  }
  if (r < 0) {
    fprintf(stderr, "%s", qv_decoder_error(dec));
    status = 1;
  }
  if (fclose(out) != 0) status = 1;
  qv_decoder_close(dec);
  if (status == 0) printf("%d frames\n", frames);
  return status;
}
