// Spatial scalability: the enhancement picture is predicted from the
// co-timed lower-layer picture, read from files named by the -l pattern,
// deinterlaced where needed and resampled to the enhancement resolution.
#pragma once

#include "decoder/decoder.h"

#include <cstddef>

namespace dec {

// The functions shown after "//" are members of Decoder (decoder.h).

// Reads the lower-layer picture of True_Framenum and writes its upsampled
// version into the frame being decoded.  Called before the slices of a
// frame picture or of the first field of a field pair.
//   void Spatial_Prediction();

//   void Read_Lower_Layer_Component_Framewise(int comp, int lw, int lh);
//   void Read_Lower_Layer_Component_Fieldwise(int comp, int lw, int lh);
//   void Make_Spatial_Prediction_Frame(int progressive_frame, int llprogressive_frame,
//                                      unsigned char *fld0, unsigned char *fld1, short *tmp,
//                                      unsigned char *dst, int ll_h_offset, int ll_v_offset,
//                                      int lw, int lh, int w, int h, int vm, int vn, int hm,
//                                      int hn, int aperture, int dst_stride);
void Deinterlace(unsigned char *fld_x, const unsigned char *fld_y, int j0, int lx, int ly,
                 int aperture);
void Subsample_Vertical(const unsigned char *s, short *d, int lx, int lys, int lyd, int m, int n,
                        int j0, int dj);
void Subsample_Horizontal(const short *s, unsigned char *d, int x0, int lx, int lxs, int lxd,
                          int ly, int m, int n);

}  // namespace dec
