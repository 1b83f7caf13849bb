// What the encoder core takes its pictures from and how it waits for a
// host that delivers them.
#pragma once

namespace enc {

// Source pictures in display order.  read_frame fills the three planes of
// a frame store (luminance width x height, chrominance chrom_width x
// chrom_height, macroblock aligned) with the picture of display number
// display_number (0 = the first frame of the run), the area beyond the
// picture extended from its last column and line.  Errors throw qv::Exit.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  virtual void read_frame(int display_number, unsigned char *const planes[3]) = 0;
};

// Handshakes with a host application that writes the PPM source frames
// while the encoder runs (see qv::HostLink).  The defaults: no host.
struct HostHooks {
  virtual ~HostHooks() = default;
  // A host drives the run: PPM source files are deleted once read.
  virtual bool attached() const { return false; }
  // Before reading PPM frame read_frame (display number + 1): true when it
  // is there; false when the host asked to stop (a break is then raised
  // and the frame must not be read).
  virtual bool wait_frame(int read_frame) {
    (void)read_frame;
    return true;
  }
  // After the frame file was read (and deleted).
  virtual void frame_read(int read_frame) { (void)read_frame; }
};

// What the encoder reports of every picture it has coded (a frame, or one
// field of a field-coded frame), after its statistics.
struct PictureReport {
  int coding_number;   // coding step (frame in coding order)
  int display_number;  // frame in display order
  int pict_type;       // I_TYPE, P_TYPE, B_TYPE (as coded)
  int pict_struct;     // FRAME_PICTURE, TOP_FIELD, BOTTOM_FIELD
  int bits;            // bits of the picture
  double avg_quant;    // average macroblock quantiser
  double variance[3];  // of the source, Y Cb Cr
  double mse[3];       // mean squared error of the reconstruction
};

class PictureObserver {
 public:
  virtual ~PictureObserver() = default;
  virtual void picture_coded(const PictureReport &report) = 0;
};

}  // namespace enc
