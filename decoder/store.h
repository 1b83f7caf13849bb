// Frame writers of the decoder: separate Y/U/V planes, SIF, TGA and PPM
// files, with the host handshake for PPM output, the chroma upsampling
// filters they use, and the writer thread that runs them beside the
// decoding (-j above 1).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/workers.h"
#include "decoder/decoder.h"

namespace dec {

// The functions shown after "//" are members of Decoder (decoder.h).

// Writes one decoded frame (src: three planes) with display number frame:
// one file (progressive frame, progressive sequence or -f) or two field
// files named with the letters a and b.
//   void Write_Frame(unsigned char *src[], int frame);

// Refuses an output pattern that is not "an int, then at most a char"
// (plus %%) with a clear message, before any file is written.
//   void Check_Output_Pattern();

//   void store_one(const char *outname, unsigned char *src[], int offset, int incr, int height);
//   void store_yuv(const char *outname, unsigned char *src[], int offset, int incr, int height);
//   void store_yuv1(const char *name, unsigned char *src, int offset, int incr, int width,
//                   int height);
//   void store_sif(const char *outname, unsigned char *src[], int offset, int incr, int height);
//   void store_ppm_tga(const char *outname, unsigned char *src[], int offset, int incr, int height,
//                      int tgaflag);

// Chroma upsampling over whole planes of the current sequence's geometry.
//   void conv420to422(const unsigned char *src, unsigned char *dst);
//   void conv422to444(const unsigned char *src, unsigned char *dst);

// YCbCr -> RGB coefficients (crv, cbu, cgu, cgv) by matrix_coefficients.
extern const int Inverse_Table_6_9[8][4];

// Frees the chroma work planes (tests only).
//   void Release_Store_Buffers();

// The file sets a frame is stored as (1 or 2, see Write_Frame), and the
// lines of the three planes of one of them in its .Y, .U and .V files.
//   int stored_parts(stored_part parts[2]) const;
//   void yuv_planes(const stored_part &part, plane_part planes[3]) const;
// The decoder state the writers read, taken and put back.
//   output_format current_output_format() const;
//   void set_output_format(const output_format &f);

// The picture file writers of a decoder on a thread of their own, so that
// writing overlaps decoding.  Each frame is copied into one of a few frame
// buffers (for -o0 straight in the layout of its files), and the writer
// thread writes them in order with the host handshakes, through a decoder
// object of its own.  While it runs, the decoder's standard output and log
// text are queued between the frames and given out by the writer thread in
// the same order, so that the run prints and leaves exactly what one thread
// would:
// - an error of the writer (a file that cannot be made) stops the decoding
//   at its next break check or frame; what the decoder printed after that
//   frame is dropped, and finish() throws the writer's error;
// - an error of the decoding lets the writer finish the frames before it;
// - a break (Ctrl-C, the host's stop) stops both at their next check.
class ThreadedFileWriter : public PictureSink {
 public:
  // Takes over d's frame sink, standard output and run environment until
  // finish().  d's options and kernels must be set up (Initialize_Decoder).
  // The .Y, .U and .V files are made in order by the writer thread and
  // filled by file_jobs threads besides (0: by the writer thread itself).
  ThreadedFileWriter(Decoder &d, int file_jobs, int buffers = 3);
  // Stops the writer without waiting for the frames still queued.
  ~ThreadedFileWriter() override;
  ThreadedFileWriter(const ThreadedFileWriter &) = delete;
  ThreadedFileWriter &operator=(const ThreadedFileWriter &) = delete;

  void frame(const DecodedFrame &f) override;
  // After the decoding: failure is what it threw (null when it ended
  // normally).  Writes what is queued (drops it after a break), joins the
  // thread, gives the decoder back its own sink, output and environment,
  // then throws the writer's error, else failure.
  void finish(std::exception_ptr failure);

 private:
  struct Item {
    int buffer = -1;  // frame buffer, or -1 for text
    bool log = false;  // text for the log (else standard output)
    std::string text;
    int frame_number = 0;
    output_format format{};
  };
  // The environments of the two threads: a break seen by one is seen by
  // both, and the decoding also stops when the writer has failed.
  class SideEnv : public qv::Env {
   public:
    SideEnv(ThreadedFileWriter &w, bool decoding) : w_(w), decoding_(decoding) {}
    bool stop_requested() override;
    void log(const char *text) override;
    qv::FileSystem &files() override { return w_.base_env_->files(); }

   private:
    ThreadedFileWriter &w_;
    bool decoding_;
  };
  class QueuedOut : public qv::ByteSink {
   public:
    explicit QueuedOut(ThreadedFileWriter &w) : w_(w) {}
    bool write(const void *buf, std::size_t n) override;

   private:
    ThreadedFileWriter &w_;
  };

  class FileJobs : public FileHandoff {
   public:
    explicit FileJobs(ThreadedFileWriter &w) : w_(w) {}
    void before_open(const char *name) override;
    void write_and_close(std::unique_ptr<qv::ByteSink> file, const unsigned char *p,
                         std::size_t n) override;

   private:
    ThreadedFileWriter &w_;
  };

  bool break_seen();
  void release(int buffer);
  void text(const char *p, std::size_t n, bool log);
  void run();
  void write_item(const Item &it);
  void stop_thread(bool cancel);
  void wait_for_file_jobs();
  void remove_files_after(long file);

  Decoder &d_;
  qv::Env *base_env_;
  qv::ByteSink *base_out_;
  PictureSink *base_sink_;
  SideEnv decode_env_{*this, true}, writer_env_{*this, false};
  QueuedOut queued_out_{*this};
  std::unique_ptr<Decoder> writer_;
  FileJobs file_jobs_{*this};
  qv::WorkerPool pool_;
  // The frame buffer the writer thread is storing.
  int current_ = -1;

  std::mutex env_mutex_;
  std::atomic<bool> stopped_{false}, failed_{false}, cancel_{false};

  std::mutex m_;
  // The first write error of a file job (under m_), and the number of the
  // file it failed on (files are numbered in the order they are opened).
  std::exception_ptr job_error_;
  long job_error_file_ = 0;
  // Files opened so far, and the numbers of those the jobs still fill.
  // One thread would have stopped at a failed file: the names opened
  // after the oldest file still being filled are kept so that what was
  // made after a failed one can be taken away again.
  long files_opened_ = 0;
  std::multiset<long> pending_files_;
  std::deque<std::pair<long, std::string>> opened_names_;
  // The files opened when the writer thread failed.
  long error_file_ = 0;
  std::condition_variable work_, room_;
  std::deque<Item> queue_;
  std::vector<std::vector<unsigned char>> buffers_;
  std::vector<int> free_;
  // Holders of each frame buffer: the writer thread and the file jobs.
  std::vector<int> holds_;
  // Names of the files handed to the jobs and not yet written, and the one
  // the writer thread is opening (a pattern without %c, or without a
  // number, opens a name again).
  std::multiset<std::string> pending_names_;
  std::string opening_;
  std::condition_variable written_;
  bool ending_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace dec
