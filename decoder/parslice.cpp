// The slices of a picture decoded on several threads, with the result of
// decoding them one after the other.
//
// Once a picture's first slice start code is reached, the bytes the reader
// would pass up to the first start code that is not a slice's are copied
// into one buffer (in system streams the video payload, as the reader sees
// it), and the main reader stands at that start code as it would after the
// picture.  Each slice header is parsed up to the first macroblock address
// as soon as the slice's bytes are in.  When those addresses do not
// increase from slice to slice (or a header is odd), the picture is decoded
// in order instead: the slices decoded so far are undone (below), the main
// reader goes back to where the picture's slices began (the input it had
// read meanwhile is read again from a copy) and the slice loop runs as with
// one thread.
//
// Slice k is handed out once the next slice's header is parsed (which
// bounds it), while the gathering goes on; each of the pool's threads
// takes the slices of a region of the picture (see take()), and the
// calling thread joins them when the gathering ends.  Each slice is
// decoded on a decoder of its own that reads the slice's bytes from the
// buffer: its own bit reader, blocks, Fault_Flag and message text.  It
// writes only the macroblocks from its first address up to the next
// slice's.  A slice that would write a macroblock beyond them is anomalous
// and stops there; so is one whose last bit lies beyond the next slice's
// start code (in order, the decoder would then skip that slice when it
// resynchronises).
//
// What the picture's store held before stays in the spare frame store: a
// frame picture or a first field is decoded into the spare, which takes
// the place of that store (the store becomes the spare), and the second
// field of a pair goes into the store of its first.  Macroblocks that no
// slice wrote (lost ones) are copied back from the spare afterwards, and
// so are the lines of the other field once it is clear that no second
// field of the pair follows.
//
// Then, in slice order: the messages of the slices before the first
// anomalous one are printed; the macroblocks of that slice and of all
// after it are copied back from the spare, and the main reader goes back
// and on to that slice's start code, from where the slices are decoded in
// order.  A slice bit reader sees the bytes of its own slice and the next
// start code: every bit a slice that is not anomalous consumes lies before
// that start code, and no code looks more than 32 bits ahead, so it
// decodes as in order.  Everything the picture leaves for later (reader,
// quantiser scale, fault flag) is then what the slices in order leave.
//
// The packet layer of a system stream may print messages while the bytes
// are gathered.  They are held back: when no slice printed anything and
// none is anomalous they come out as they are (in order they would come
// out between no other messages either); else the whole picture is undone
// and decoded again in order, messages and all.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "common/workers.h"
#include "decoder/decoder.h"
#include "decoder/getbits.h"
#include "decoder/getvlc.h"

namespace dec {

namespace {

bool is_slice_code(unsigned code) {
  return code >= SLICE_START_CODE_MIN && code <= SLICE_START_CODE_MAX;
}

// Text appended to a string (a slice's messages).
class TextSink : public qv::ByteSink {
 public:
  std::string *to = nullptr;
  bool write(const void *buf, std::size_t n) override {
    to->append(static_cast<const char *>(buf), n);
    return true;
  }
};

// Bits of the gathered bytes for the slice headers (zeros past the end).
struct MemoryBits {
  static constexpr bool cached = false;
  const unsigned char *p;
  long n;
  long bit;
  unsigned show(int k) {
    const long byte = bit >> 3;
    std::uint64_t w = 0;
    for (long i = 0; i < 5; i++) w = w << 8 | (byte + i < n ? p[byte + i] : 0u);
    return static_cast<unsigned>((w >> (40 - (bit & 7) - k)) & ((1u << k) - 1));
  }
  void flush(int k) { bit += k; }
  unsigned get(int k) {
    const unsigned v = show(k);
    flush(k);
    return v;
  }
};

// How long a thread waits for a slice or for the last slices of a
// picture before it sleeps: a few slices' time.
constexpr auto kSpin = std::chrono::microseconds(200);

// A count raised by one thread and waited on by others, each in a slot of
// its own (e.g. how many slices may be decoded: raised by the gathering
// thread, waited on by each worker for the slice it took).  A wait mostly
// ends within microseconds, so it spins a while before it sleeps; raising
// the count wakes only a sleeper whose value it reaches, and that one once
// (waking threads that find nothing to do takes processor time from the
// raising thread).
class SliceCount {
 public:
  void reset(int workers) {
    value_.store(0, std::memory_order_seq_cst);
    closed_.store(false, std::memory_order_seq_cst);
    if (static_cast<int>(slots_.size()) < workers)
      slots_ = std::vector<Slot>(static_cast<std::size_t>(workers));
  }
  void advance(int value) {
    value_.store(value, std::memory_order_seq_cst);
    wake(value);
  }
  // Raises the count by one.
  void add() { wake(value_.fetch_add(1, std::memory_order_seq_cst) + 1); }
  // No more slices: waits for more return false.
  void close() {
    closed_.store(true, std::memory_order_seq_cst);
    wake(std::numeric_limits<int>::max());
  }
  int value() const { return value_.load(std::memory_order_seq_cst); }
  bool closed() const { return closed_.load(std::memory_order_seq_cst); }
  // Worker w waits until the count is at least value; false when closed
  // first.
  bool wait_for(int value, int w) {
    if (!ready(value)) {
      const bool spun = qv::spin_until([&] { return ready(value); }, kSpin);
      if (!spun) {
        // Asleep until a waker takes want; then awake again when the count
        // has been reset meanwhile (the counts of a picture are reset for
        // the next one).
        Slot &s = slots_[static_cast<std::size_t>(w)];
        for (bool done = false; !done;) {
          s.want.store(value, std::memory_order_seq_cst);
          std::unique_lock<std::mutex> lock(s.m);
          s.cv.wait(lock, [&] {
            return s.want.load(std::memory_order_seq_cst) == NONE || ready(value);
          });
          done = ready(value);
        }
        s.want.store(NONE, std::memory_order_seq_cst);
      }
    }
    return value_.load(std::memory_order_acquire) >= value;
  }

 private:
  static constexpr int NONE = std::numeric_limits<int>::max();
  struct Slot {
    std::atomic<int> want{NONE};
    std::mutex m;
    std::condition_variable cv;
  };
  bool ready(int value) const {
    return value_.load(std::memory_order_seq_cst) >= value ||
           closed_.load(std::memory_order_seq_cst);
  }
  // Each sleeper is woken once: the waker takes its want.
  void wake(int value) {
    for (Slot &s : slots_) {
      int want = s.want.load(std::memory_order_seq_cst);
      if (want == NONE || (want > value && value != NONE)) continue;
      if (!s.want.compare_exchange_strong(want, NONE, std::memory_order_seq_cst)) continue;
      { std::lock_guard<std::mutex> lock(s.m); }
      s.cv.notify_one();
    }
  }
  std::atomic<int> value_{0};
  std::atomic<bool> closed_{false};
  std::vector<Slot> slots_;
};

// The gathered bytes of a picture stay below this size; a picture with
// more is decoded in order.
constexpr std::size_t GATHER_LIMIT = std::size_t(64) << 20;
struct GatherTooLong {};

}  // namespace

// One slice of the picture and what its worker left.
struct SliceJob {
  long start = 0, limit = 0;  // offset in the bytes, bytes up to the next start code
  int mba = 0, bound = 0;     // its first macroblock, the next slice's
  int written = 0;            // it wrote macroblocks mba..written-1
  bool decoded = false;       // a worker ran it
  bool anomalous = false;
  int quantizer_scale = 0, intra_slice = 0;
  std::string text;
};

struct ParallelSlices {
  std::unique_ptr<qv::WorkerPool> pool;
  std::vector<std::unique_ptr<Decoder>> workers;
  std::vector<TextSink> sinks;
  std::vector<qv::MemorySource> rests;
  // The slices, in blocks that are added as slices are found (a slice per
  // macroblock at most): workers keep reading those before.
  static constexpr int BLOCK = 64;
  std::vector<std::unique_ptr<SliceJob[]>> blocks;
  SliceJob &job(int k) { return blocks[static_cast<std::size_t>(k / BLOCK)][k % BLOCK]; }
  // Room for slice k (on the gathering thread, before slice k is found).
  void make_room(int k) {
    auto &b = blocks[static_cast<std::size_t>(k / BLOCK)];
    if (!b) b = std::make_unique<SliceJob[]>(BLOCK);
  }
  std::vector<long> starts;
  // The bytes from the first slice start code to the start code after the
  // last slice, that one included (its offset: end).  Their room is
  // reserved once, so that workers read them while more are appended.
  std::vector<unsigned char> bytes;
  long end = 0;
  // Slices whose header is parsed (their first macroblock known).
  int headers = 0;
  int mbamax = 0;
  // Slices 0..ready-1 may be decoded; closed when no more follow.  done
  // counts the slices taken that have ended.
  SliceCount ready, done;
  // Each thread takes the slices of a region of the picture of its own,
  // from its top down (the rows below and above a thread's slices, which
  // their vectors read in the reference pictures, are then mostly the
  // ones it decoded itself, in its own cache), and then the last slices of
  // the region with the most left.  The regions share out the slice count
  // of the picture before (the last one ends with the picture's last
  // slice).  Under claim_m: the picture the regions belong to (the count
  // of pictures started) and each region's next and end slice.
  std::mutex claim_m;
  int claim_picture = -1;
  std::vector<int> front, back;
  int expect = 0;
  // The threads that take slices (set before they start).
  int share = 1;
  // The workers stay in the pool's threads from picture to picture, waiting
  // for the count of pictures started.
  SliceCount pictures;
  std::mutex error_m;
  std::exception_ptr error;
  qv::ReplaySource source;
  // The main reader where the picture's slices began.
  layer_state saved;
  std::string gather_text;
  TextSink gather_sink;

  // Regions for the slices of picture (threads: share).
  void share_out(int picture, int slices) {
    std::lock_guard<std::mutex> lock(claim_m);
    claim_picture = picture;
    front.assign(static_cast<std::size_t>(share), 0);
    back.assign(static_cast<std::size_t>(share), 0);
    for (int w = 0; w < share; w++) {
      front[static_cast<std::size_t>(w)] = w * slices / share;
      back[static_cast<std::size_t>(w)] = (w + 1) * slices / share;
    }
    back[static_cast<std::size_t>(share - 1)] = std::numeric_limits<int>::max();
  }
  // The next slice for thread w (0: the calling thread, which takes slices
  // only once all are known, -1 likewise: slices taken without being
  // decoded), once it is ready; false when no more will be.
  bool take(int *k, int w, int picture) {
    for (;;) {
      int claimed = -1, seen = 0;
      {
        std::lock_guard<std::mutex> lock(claim_m);
        if (claim_picture != picture) return false;
        const bool closed = ready.closed();
        seen = ready.value();
        const int limit = closed ? seen : std::numeric_limits<int>::max();
        // The pool's threads from the top (they follow the gathering), the
        // calling thread the last region (it gathers first).
        const std::size_t own = static_cast<std::size_t>(w > 0 ? w - 1 : share - 1);
        if (std::min(back[own], limit) > front[own]) {
          claimed = front[own]++;
        } else {
          // The end of the region with the most slices left (not of the
          // last one while the picture's last slice is unknown).
          int most = 0;
          std::size_t from = 0;
          for (std::size_t v = 0; v < front.size(); v++) {
            const int end = std::min(back[v], limit);
            if (end == std::numeric_limits<int>::max()) continue;
            if (end - front[v] > most) most = end - front[v], from = v;
          }
          if (most > 0) {
            back[from] = std::min(back[from], limit) - 1;
            claimed = back[from];
          } else if (closed || w <= 0) {
            return false;
          }
        }
      }
      if (claimed >= 0 && claimed < seen) {
        *k = claimed;
        return true;
      }
      // Until slice claimed is ready (or, with none claimed, until more
      // are known); closed first: there is no such slice.
      if (w <= 0) return false;
      if (!ready.wait_for(claimed >= 0 ? claimed + 1 : seen + 1, w) || claimed < 0) continue;
      // The picture may have ended meanwhile (ready then counts the next
      // one's slices).
      std::lock_guard<std::mutex> lock(claim_m);
      if (claim_picture != picture) return false;
      *k = claimed;
      return true;
    }
  }
  ~ParallelSlices() {
    stop();
    // The workers' frame stores are the main decoder's.
    for (auto &w : workers) static_cast<FrameStores &>(*w) = FrameStores();
  }
  void stop() {
    if (!pool) return;
    pictures.close();
    pool->wait();
    pool.reset();
  }
};

void ParallelSlicesDelete::operator()(ParallelSlices *p) const { delete p; }

bool Decoder::parallel_applies() const {
  return threads > 1 && spare_frame[0] && !Two_Streams && !Ersatz_Flag && base.scalable_mode == SC_NONE &&
         !base.has_spatial_extension &&
         (picture_coding_type == I_TYPE || picture_coding_type == P_TYPE ||
          picture_coding_type == B_TYPE);
}

namespace {

struct OddSlices {};

}  // namespace

// The bytes of the picture's slices into par_->bytes, moving the reader as
// next_start_code moves it from one slice start code to the next.  Each
// slice whose extent becomes known is handed on (slice_known).
void Decoder::gather_slices() {
  ParallelSlices &P = *par_;
  layer_state *const l = &base;
  std::vector<unsigned char> &b = P.bytes;
  b.clear();
  P.starts.clear();
  auto put = [&b](std::uint32_t word, long count) {
    for (long i = 0; i < count; i++) b.push_back(static_cast<unsigned char>(word >> (24 - 8 * i)));
  };
  for (;;) {
    const unsigned code = Show_Bits(32);
    if (!is_slice_code(code)) {
      P.end = static_cast<long>(b.size());
      put(code, 4);
      if (!P.starts.empty() && !slice_known(static_cast<int>(P.starts.size()) - 1, P.end))
        throw OddSlices();
      return;
    }
    if (!P.starts.empty() &&
        !slice_known(static_cast<int>(P.starts.size()) - 1, static_cast<long>(b.size())))
      throw OddSlices();
    if (static_cast<int>(P.starts.size()) >= P.mbamax) throw OddSlices();
    P.make_room(static_cast<int>(P.starts.size()));
    P.starts.push_back(static_cast<long>(b.size()));
    put(code, 1);
    Flush_Buffer(8);
    while (Show_Bits(24) != 0x01) {
      const long rp = l->read_pointer;
      const std::uint32_t buffered = l->bit_buffer;
      if (scan_window_for_start_code(l)) {
        // The bytes passed: the four buffered ones, then the window's.
        const long j = l->read_pointer - rp;
        if (b.size() + static_cast<std::size_t>(j) > GATHER_LIMIT) throw GatherTooLong();
        put(buffered, std::min(j, 4L));
        if (j > 4) b.insert(b.end(), l->read_buffer + rp, l->read_buffer + rp + j - 4);
      } else {
        if (b.size() >= GATHER_LIMIT) throw GatherTooLong();
        put(buffered, 1);
        Flush_Buffer(8);
      }
    }
  }
}

// Slice k's bytes are all gathered (up to the next start code at offset
// next, whose first byte may not be): its header up to the first
// macroblock address, after which slice k-1 (bounded by that address) may
// be decoded.  False when the addresses do not increase or a header is
// odd.
bool Decoder::slice_known(int k, long next) {
  ParallelSlices &P = *par_;
  SliceJob &j = P.job(k);
  j.start = P.starts[static_cast<std::size_t>(k)];
  j.limit = next - j.start;
  j.decoded = false;
  MemoryBits r{P.bytes.data(), static_cast<long>(P.bytes.size()), 8 * j.start + 32};
  const int row = P.bytes[static_cast<std::size_t>(j.start) + 3];
  int ext = 0;
  if (base.is_mpeg2 && vertical_size > 2800) ext = static_cast<int>(r.get(3));
  r.get(5);
  if (r.get(1)) {
    r.get(8);
    while (r.get(1)) r.get(8);
  }
  const int saved_fault = Fault_Flag;
  Fault_Flag = 0;
  const int inc = vlc_macroblock_address_increment(r);
  const bool fault = Fault_Flag != 0;
  Fault_Flag = saved_fault;
  j.mba = ((ext << 7) + row - 1) * mb_width + inc - 1;
  if (fault || r.bit > 8 * (j.start + j.limit) || j.mba >= P.mbamax ||
      (k > 0 && j.mba <= P.job(k - 1).mba))
    return false;
  P.headers = k + 1;
  if (k > 0) {
    P.job(k - 1).bound = j.mba;
    P.ready.advance(k);
  }
  return true;
}

// Macroblocks first..end-1 of a picture (a frame, or the field bottom
// names) from the frame store from to the frame store to.
void Decoder::copy_macroblocks(int first, int end, bool field, bool bottom,
                               unsigned char *const to[3], unsigned char *const from[3]) {
  const long ls = field ? 2L * Coded_Picture_Width : Coded_Picture_Width;
  const long cs = field ? 2L * Chroma_Width : Chroma_Width;
  const int cshift = chroma_format == CHROMA444 ? 0 : 1;
  const int ch = chroma_format == CHROMA420 ? 8 : 16;
  auto lines = [](unsigned char *d, const unsigned char *s, long stride, std::size_t w, int h) {
    for (int y = 0; y < h; y++, d += stride, s += stride) std::memcpy(d, s, w);
  };
  for (int m = first; m < end;) {
    const int row = m / mb_width, col = m % mb_width;
    const int cols = std::min(end - m, mb_width - col);
    const int bx = 16 * col, by = 16 * row;
    const long l0 = ls * by + bx + (bottom ? Coded_Picture_Width : 0);
    lines(to[0] + l0, from[0] + l0, ls, 16 * static_cast<std::size_t>(cols), 16);
    const int cy = chroma_format == CHROMA420 ? by >> 1 : by;
    const long c0 = cs * cy + (bx >> cshift) + (bottom ? Chroma_Width : 0);
    for (int cc = 1; cc <= 2; cc++)
      lines(to[cc] + c0, from[cc] + c0, cs, (16 * static_cast<std::size_t>(cols)) >> cshift, ch);
    m += cols;
  }
}

// Every line of one field (parity 0: top) from the frame store from to to.
void Decoder::copy_field_lines(int parity, unsigned char *const to[3],
                               unsigned char *const from[3]) {
  for (int cc = 0; cc < 3; cc++) {
    const long w = cc == 0 ? Coded_Picture_Width : Chroma_Width;
    const long h = cc == 0 ? Coded_Picture_Height : Chroma_Height;
    for (long y = parity; y < h; y += 2)
      std::memcpy(to[cc] + y * w, from[cc] + y * w, static_cast<std::size_t>(w));
  }
}

// Before a picture is decoded: the lines a first field left in the spare
// go back to its store, unless this picture is that field's second field
// and its slices are decoded on several threads (which then takes from the
// spare what it does not write).
void Decoder::settle_spare() {
  if (!spare_owed[0]) return;
  // (No rotation of the stores comes before a second field.)
  const bool pair = picture_structure != FRAME_PICTURE && Second_Field &&
                    (picture_structure == BOTTOM_FIELD ? 1 : 0) == owed_parity &&
                    picture_store()[0] == spare_owed[0];
  if (pair && parallel_applies()) return;
  return_owed_lines();
}

void Decoder::return_owed_lines() {
  if (!spare_owed[0]) return;
  copy_field_lines(owed_parity, spare_owed, spare_frame);
  for (int cc = 0; cc < 3; cc++) spare_owed[cc] = nullptr;
}

void Decoder::keep_macroblocks(int MBA, int n) {
  copy_macroblocks(MBA, MBA + n, picture_structure != FRAME_PICTURE,
                   picture_structure == BOTTOM_FIELD, picture_store(), spare_frame);
}

// Before macroblocks MBA..MBA+n-1 are written: refused at the next slice's
// first macroblock.  Macroblocks without prediction (skipped in an I
// picture, or in a B picture after an intra one; a skipped one is not
// intra) keep what the store held and add their coefficients to it: that
// comes first from the spare store.
bool Decoder::guard_admit(const Slice &sl, int MBA, int n, bool skipped) {
  SliceGuard &g = *slice_guard;
  if (MBA + n > g.bound) {
    g.stopped = true;
    return false;
  }
  g.written = std::max(g.written, MBA + n);
  const int predicted = MACROBLOCK_MOTION_FORWARD | MACROBLOCK_MOTION_BACKWARD |
                        (skipped ? 0 : MACROBLOCK_INTRA);
  if (picture_coding_type != P_TYPE && !(sl.macroblock_type & predicted))
    keep_macroblocks(MBA, n);
  return true;
}

namespace {

// A worker's decoder for the current picture: the main decoder's headers,
// stores and layer parameters, its own reader and blocks.
void prepare_worker(Decoder &w, const Decoder &m) {
  static_cast<DecoderOptions &>(w) = m;
  static_cast<SequenceHeader &>(w) = m;
  static_cast<PictureHeader &>(w) = m;
  static_cast<FrameStores &>(w) = m;
  w.System_Stream_Flag = 0;
  w.dsp = m.dsp;
  w.ld = &w.base;
  w.Fault_Flag = 0;
  // The quantiser matrices and the layer's header values, which lie
  // together from intra_quantizer_matrix up to the blocks.
  constexpr std::size_t from = offsetof(layer_state, intra_quantizer_matrix),
                        to = offsetof(layer_state, block);
  std::memcpy(reinterpret_cast<unsigned char *>(&w.base) + from,
              reinterpret_cast<const unsigned char *>(&m.base) + from, to - from);
}

}  // namespace

// Slice k on worker w's decoder, from the gathered bytes.
void Decoder::decode_slice_job(int k, int w) {
  ParallelSlices &P = *par_;
  Decoder &c = *P.workers[static_cast<std::size_t>(w)];
  SliceJob &j = P.job(k);
  j.text.clear();
  TextSink &sink = P.sinks[static_cast<std::size_t>(w)];
  sink.to = &j.text;
  c.out = &sink;
  const long len = j.limit + 4;
  const long first = std::min(len, BUFFER_SIZE);
  const unsigned char *const bytes = P.bytes.data();
  qv::MemorySource &rest = P.rests[static_cast<std::size_t>(w)];
  rest = qv::MemorySource(bytes + j.start + first, static_cast<std::size_t>(len - first));
  c.load_memory(bytes + j.start, len, &rest);
  SliceGuard g;
  g.bound = j.bound;
  g.written = j.mba;
  c.slice_guard = &g;
  j.written = j.mba;
  j.decoded = true;
  c.slice(0, P.mbamax);
  c.slice_guard = nullptr;
  j.written = g.written;
  j.anomalous = g.stopped || (c.bit_position() + 7) / 8 > j.limit;
  j.quantizer_scale = c.base.quantizer_scale;
  j.intra_slice = c.base.intra_slice;
}

// 1: the picture is decoded; 0: its slices are to be decoded in order from
// where the reader stands.
//
// The calling thread gathers the bytes while the pool's threads decode the
// slices gathered so far, then decodes slices itself until none is left.
int Decoder::parallel_picture(int MBAmax) {
  layer_state *const l = &base;
  ld = l;
  const bool field = picture_structure != FRAME_PICTURE;
  const bool bottom = picture_structure == BOTTOM_FIELD;
  // The store the picture goes into, and whether the spare holds what it
  // held (a second field whose first field was decoded here).
  unsigned char **const store = picture_store();
  const bool second = field && Second_Field;
  // (settle_spare() left only the spare of this field's first field.)
  if (second && !spare_owed[0]) return 0;
  // A second field decoded in order takes back its lines first.
  if (l->bit_count != 32 || !is_slice_code(Show_Bits(32))) {
    return_owed_lines();
    return 0;
  }
  // A frame or a first field goes into the spare.
  auto swap_spare = [&] {
    for (int cc = 0; cc < 3; cc++) {
      std::swap(store[cc], spare_frame[cc]);
      current_frame[cc] = store[cc] + (bottom ? (cc == 0 ? Coded_Picture_Width : Chroma_Width) : 0);
    }
  };
  if (!second) swap_spare();
  if (!par_) par_.reset(new ParallelSlices);
  ParallelSlices &P = *par_;
  if (!P.pool || P.pool->threads() != threads) {
    P.stop();
    P.pool = std::make_unique<qv::WorkerPool>(threads);
    P.pictures.reset(threads);
    P.ready.reset(threads);
    P.done.reset(1);
    P.share = threads;
    for (int w = 1; w < threads; w++)
      P.pool->submit([this, &P](int worker) {
        do {
          const int picture = P.pictures.value();
          // The slices of that picture or of a later one (the counts are
          // reset before the next picture's slices are handed out).
          for (int k; P.take(&k, worker, picture);) {
            try {
              decode_slice_job(k, worker);
            } catch (...) {
              std::lock_guard<std::mutex> lock(P.error_m);
              if (!P.error) P.error = std::current_exception();
            }
            P.done.add();
          }
          if (!P.pictures.wait_for(picture + 1, worker)) return;
        } while (true);
      });
  }
  if (l->input != &P.source) {
    P.source.attach(l->input);
    l->input = &P.source;
  }
  P.source.mark();
  P.saved = *l;

  // Room for every slice and every byte before any worker starts.
  const std::size_t blocks = static_cast<std::size_t>(MBAmax / ParallelSlices::BLOCK) + 1;
  if (P.blocks.size() < blocks) P.blocks.resize(blocks);
  if (P.bytes.capacity() < GATHER_LIMIT + 8) P.bytes.reserve(GATHER_LIMIT + 8);
  P.mbamax = MBAmax;
  P.headers = 0;
  const int workers = P.pool->threads();
  while (static_cast<int>(P.workers.size()) < workers)
    P.workers.push_back(std::make_unique<Decoder>());
  P.sinks.resize(static_cast<std::size_t>(workers));
  P.rests.resize(static_cast<std::size_t>(workers), qv::MemorySource(nullptr, 0));
  for (int w = 0; w < workers; w++) prepare_worker(*P.workers[static_cast<std::size_t>(w)], *this);

  P.ready.reset(workers);
  P.done.reset(1);
  const int picture = P.pictures.value() + 1;
  if (P.expect < 1 || P.expect > MBAmax) P.expect = std::max(1, MBAmax / mb_width);
  P.share_out(picture, P.expect);
  P.pictures.add();

  // No more slices to hand out: those handed out and not yet taken are
  // taken here without being decoded, and those taken end.  A worker's
  // exception comes out here unless one is already on its way (rethrow
  // false).
  auto finish = [&](bool rethrow) {
    P.ready.close();
    for (int k; P.take(&k, -1, picture);) P.done.add();
    P.done.wait_for(P.ready.value(), 0);
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lock(P.error_m);
      std::swap(e, P.error);
    }
    if (e && rethrow) std::rethrow_exception(e);
  };
  // Every macroblock but those the slices before slice k wrote as the
  // store held it: the others copied back from the spare; or, where the
  // slices wrote fewer (a picture with few macroblocks coded, or
  // anomalous early on), those copied into the spare, which then becomes
  // the store again (not for a second field: its first field is in the
  // store only).  After a first field kept in the spare, the store owes
  // the other field's lines.
  auto restore = [&](int k) {
    k = std::min(k, P.headers);
    long written = 0;
    for (int i = 0; i < k; i++)
      if (P.job(i).decoded) written += P.job(i).written - P.job(i).mba;
    if (!second && written < MBAmax - written) {
      for (int i = 0; i < k; i++) {
        const SliceJob &j = P.job(i);
        if (j.decoded) copy_macroblocks(j.mba, j.written, field, bottom, spare_frame, store);
      }
      swap_spare();
      for (int cc = 0; cc < 3; cc++) spare_owed[cc] = nullptr;
      return;
    }
    int at = 0;
    for (int i = 0; i < k; i++) {
      const SliceJob &j = P.job(i);
      if (!j.decoded) continue;
      copy_macroblocks(at, j.mba, field, bottom, store, spare_frame);
      at = j.written;
    }
    copy_macroblocks(at, MBAmax, field, bottom, store, spare_frame);
    for (int cc = 0; cc < 3; cc++) spare_owed[cc] = field && !second ? store[cc] : nullptr;
    owed_parity = bottom ? 0 : 1;
  };
  // The picture as before it: a frame or a first field gives the store
  // back.
  auto undo = [&] {
    if (second) {
      restore(0);
    } else {
      swap_spare();
      for (int cc = 0; cc < 3; cc++) spare_owed[cc] = nullptr;
    }
  };
  // Back to the first slice, and on to slice k, as in order.
  auto back = [&](int k) {
    *l = P.saved;
    P.source.back();
    P.source.release();
    ld = l;
    for (int j = 0; j < k; j++) {
      Flush_Buffer(8);
      next_start_code();
    }
    return 0;
  };

  qv::ByteSink *const main_out = out;
  P.gather_text.clear();
  P.gather_sink.to = &P.gather_text;
  out = &P.gather_sink;
  bool gathered = true;
  try {
    gather_slices();
  } catch (const qv::Exit &e) {
    out = main_out;
    if (e.status() == 20) {
      finish(false);
      undo();
      throw;
    }
    gathered = false;
  } catch (const GatherTooLong &) {
    gathered = false;
  } catch (const OddSlices &) {
    gathered = false;
  } catch (...) {
    out = main_out;
    finish(false);
    undo();
    throw;
  }
  out = main_out;
  const int n = static_cast<int>(P.starts.size());
  if (!gathered || n < 2) {
    finish(false);
    undo();
    return back(0);
  }
  P.job(n - 1).bound = MBAmax;
  P.expect = n;
  P.ready.advance(n);
  P.ready.close();
  for (int k; P.take(&k, 0, picture);) {
    try {
      decode_slice_job(k, 0);
    } catch (...) {
      P.done.add();
      finish(false);
      restore(n);
      throw;
    }
    P.done.add();
  }
  try {
    finish(true);
  } catch (...) {
    restore(n);
    throw;
  }

  int k0 = n;
  bool texts = false;
  for (int k = 0; k < n && k0 == n; k++) {
    const SliceJob &j = P.job(k);
    if (j.anomalous)
      k0 = k;
    else if (!j.text.empty())
      texts = true;
  }
  if (!P.gather_text.empty() && (k0 < n || texts)) {
    undo();
    return back(0);
  }
  for (int k = 0; k < k0; k++) {
    const std::string &t = P.job(k).text;
    if (!t.empty()) out->write(t.data(), t.size());
  }
  restore(k0);
  if (k0 < n) return back(k0);
  if (!P.gather_text.empty()) out->write(P.gather_text.data(), P.gather_text.size());
  P.source.release();
  const SliceJob &last = P.job(n - 1);
  l->quantizer_scale = last.quantizer_scale;
  l->intra_slice = last.intra_slice;
  Fault_Flag = 0;
  return 1;
}

}  // namespace dec
