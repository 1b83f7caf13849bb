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
// bounds it), while the gathering goes on; the pool's threads take the
// slices in order, and the calling thread joins them when the gathering
// ends.  Each slice is decoded on a decoder of its own that reads the
// slice's bytes from the buffer: its own bit reader, blocks, Fault_Flag and
// message text.  It writes only the macroblocks from its first address up
// to the next slice's, whose samples it saves into the slice's undo log
// before it writes them (its first row before it starts).  A slice that
// would write a macroblock beyond them is anomalous and stops there; so is
// one whose last bit lies beyond the next slice's start code (in order, the
// decoder would then skip that slice when it resynchronises).
//
// Then, in slice order: the messages of the slices before the first
// anomalous one are printed; that slice and all after it are undone from
// their logs (their macroblocks are disjoint, so each log holds what the
// picture held before), and the main reader goes back and on to that
// slice's start code, from where the slices are decoded in order.  A slice
// bit reader sees the bytes of its own slice and the next start code:
// every bit a slice that is not anomalous consumes lies before that start
// code, and no code looks more than 32 bits ahead, so it decodes as in
// order.  Everything the picture leaves for later (reader, quantiser scale,
// fault flag) is then what the slices in order leave.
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

#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
#include <immintrin.h>
#endif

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

// n bytes from src to a slice's undo log: mostly never read again, so on
// x86 written around the caches (the log of a picture is as large as the
// picture, and would otherwise be read from memory before it is written,
// and push the picture's own samples out).  end_log() then orders those
// writes before what follows.
inline void to_log(unsigned char *dst, const unsigned char *src, std::size_t n) {
#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
  // The log's lines are whole multiples of 8 bytes from an aligned start.
  if (reinterpret_cast<std::uintptr_t>(dst) & 7) {
    std::memcpy(dst, src, n);
    return;
  }
  auto eight = [&](std::size_t i) {
    long long v;
    std::memcpy(&v, src + i, 8);
    _mm_stream_si64(reinterpret_cast<long long *>(dst + i), v);
  };
  std::size_t i = 0;
  if ((reinterpret_cast<std::uintptr_t>(dst) & 8) && n >= 8) eight(0), i = 8;
  for (; i + 16 <= n; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i *>(dst + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i)));
  for (; i + 8 <= n; i += 8) eight(i);
  if (i < n) std::memcpy(dst + i, src + i, n - i);
#else
  std::memcpy(dst, src, n);
#endif
}

inline void end_log() {
#if defined(__x86_64__) && !defined(QV_PORTABLE_ONLY)
  _mm_sfence();
#endif
}

// The gathered bytes of a picture stay below this size; a picture with
// more is decoded in order.
constexpr std::size_t GATHER_LIMIT = std::size_t(64) << 20;
struct GatherTooLong {};

}  // namespace

// One slice of the picture and what its worker left.
struct SliceJob {
  long start = 0, limit = 0;  // offset in the bytes, bytes up to the next start code
  int mba = 0, bound = 0;     // its first macroblock, the next slice's
  int logged_to = 0;          // its undo log holds macroblocks mba..logged_to-1
  bool decoded = false;       // a worker ran it
  bool anomalous = false;
  int quantizer_scale = 0, intra_slice = 0;
  std::string text;
  std::vector<unsigned char> log;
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
  long bytes_per_macroblock = 0;
  // Slices 0..ready-1 may be decoded; closed when no more follow.  Slices
  // are taken in order through next, only once they are ready (so that a
  // thread that waits, or is kept from running, holds up no slice), and
  // done counts those taken that have ended.
  SliceCount ready, done;
  // The next slice to take (low half), of the picture numbered in the
  // high half (the count of pictures started).
  std::atomic<long long> next{0};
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

  // The next slices once they are ready, for thread w (0: the calling
  // thread, which never waits, -1 likewise): k..k+m-1, one at a time while
  // the gathering goes on, up to four in a row when many are ready (rows
  // that follow each other on one thread share their reference rows in its
  // cache); false when no more will be.
  bool take(int *k, int *m, int w, int picture) {
    for (;;) {
      long long v = next.load(std::memory_order_seq_cst);
      // The counts belong to a later picture: this one's slices are over.
      if (static_cast<int>(v >> 32) != picture) return false;
      const int t = static_cast<int>(v & 0xffffffff);
      if (w > 0 ? !ready.wait_for(t + 1, w) : ready.value() <= t) return false;
      const int c = std::max(1, std::min(4, (ready.value() - t) / (2 * share)));
      // Fails when the picture changed meanwhile (ready may then be the
      // next picture's count).
      if (next.compare_exchange_strong(v, v + c, std::memory_order_seq_cst)) {
        *k = t;
        *m = c;
        return true;
      }
    }
  }
  // The threads that take slices (set before they start).
  int share = 1;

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
  return threads > 1 && !Two_Streams && !Ersatz_Flag && base.scalable_mode == SC_NONE &&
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

// The samples of macroblocks first..end-1 of the current picture into log,
// or (restore) back from it: the macroblocks of each row together, their
// luminance lines, then each chrominance plane's (long copies: the log of
// a slice is taken before it is decoded, which costs about what the
// decoding's own first touch of those samples would).
void Decoder::save_macroblocks(int first, int end, unsigned char *log, bool restore) {
  const bool field = picture_structure != FRAME_PICTURE;
  const long ls = field ? 2L * Coded_Picture_Width : Coded_Picture_Width;
  const long cs = field ? 2L * Chroma_Width : Chroma_Width;
  const int cshift = chroma_format == CHROMA444 ? 0 : 1;
  const int ch = chroma_format == CHROMA420 ? 8 : 16;
  auto lines = [&](unsigned char *p, long stride, std::size_t w, int h) {
    for (int y = 0; y < h; y++, p += stride, log += w) {
      if (restore)
        std::memcpy(p, log, w);
      else
        to_log(log, p, w);
    }
  };
  for (int m = first; m < end;) {
    const int row = m / mb_width, col = m % mb_width;
    const int cols = std::min(end - m, mb_width - col);
    const int bx = 16 * col, by = 16 * row;
    lines(current_frame[0] + ls * by + bx, ls, 16 * static_cast<std::size_t>(cols), 16);
    const int cy = chroma_format == CHROMA420 ? by >> 1 : by;
    for (int cc = 1; cc <= 2; cc++)
      lines(current_frame[cc] + cs * cy + (bx >> cshift), cs,
            (16 * static_cast<std::size_t>(cols)) >> cshift, ch);
    m += cols;
  }
  if (!restore) end_log();
}

// Before macroblocks MBA..MBA+n-1 are written: refused at the next slice's
// first macroblock, else their samples go to the undo log first, to the
// end of their row at once (or to the bound).  Every piece of the log
// ends at a row end or at the bound, where one restoring call also breaks
// its copies, so that the pieces restore in one call.
bool Decoder::guard_admit(int MBA, int n) {
  SliceGuard &g = *slice_guard;
  if (MBA + n > g.bound) {
    g.stopped = true;
    return false;
  }
  if (MBA + n > g.logged_to) log_macroblocks(MBA + n);
  return true;
}

void Decoder::log_macroblocks(int upto) {
  SliceGuard &g = *slice_guard;
  upto = std::min(g.bound, ((upto - 1) / mb_width + 1) * mb_width);
  const std::size_t need = g.bytes_per_macroblock * static_cast<std::size_t>(upto - g.from);
  if (g.log->size() < need) g.log->resize(std::max(need, 2 * g.log->size()));
  save_macroblocks(g.logged_to, upto,
                   g.log->data() + g.bytes_per_macroblock * (g.logged_to - g.from), false);
  g.logged_to = upto;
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
  g.log = &j.log;
  g.from = g.logged_to = j.mba;
  g.bytes_per_macroblock = static_cast<std::size_t>(P.bytes_per_macroblock);
  c.slice_guard = &g;
  // The first row's macroblocks saved before the slice starts (most
  // slices write no more).
  c.log_macroblocks(j.mba + 1);
  j.logged_to = g.logged_to;
  j.decoded = true;
  c.slice(0, P.mbamax);
  c.slice_guard = nullptr;
  j.logged_to = g.logged_to;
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
  if (l->bit_count != 32 || !is_slice_code(Show_Bits(32))) return 0;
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
          for (int k, m; P.take(&k, &m, worker, picture);)
            for (int e = k + m; k < e; k++) {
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
  const int cw = chroma_format == CHROMA444 ? 16 : 8, ch = chroma_format == CHROMA420 ? 8 : 16;
  P.bytes_per_macroblock = 256 + 2 * cw * ch;
  const int workers = P.pool->threads();
  while (static_cast<int>(P.workers.size()) < workers)
    P.workers.push_back(std::make_unique<Decoder>());
  P.sinks.resize(static_cast<std::size_t>(workers));
  P.rests.resize(static_cast<std::size_t>(workers), qv::MemorySource(nullptr, 0));
  for (int w = 0; w < workers; w++) prepare_worker(*P.workers[static_cast<std::size_t>(w)], *this);

  P.ready.reset(workers);
  P.done.reset(1);
  const int picture = P.pictures.value() + 1;
  P.next.store(static_cast<long long>(picture) << 32, std::memory_order_seq_cst);
  P.pictures.add();

  // No more slices to hand out: those handed out and not yet taken are
  // taken here without being decoded, and those taken end.  A worker's
  // exception comes out here unless one is already on its way (rethrow
  // false).
  auto finish = [&](bool rethrow) {
    P.ready.close();
    for (int k, m; P.take(&k, &m, -1, picture);)
      for (int i = 0; i < m; i++) P.done.add();
    P.done.wait_for(P.ready.value(), 0);
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lock(P.error_m);
      std::swap(e, P.error);
    }
    if (e && rethrow) std::rethrow_exception(e);
  };
  auto undo = [&](int from) {
    for (int k = from; k < P.headers; k++) {
      SliceJob &j = P.job(k);
      if (j.decoded) save_macroblocks(j.mba, j.logged_to, j.log.data(), true);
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
      undo(0);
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
    undo(0);
    throw;
  }
  out = main_out;
  const int n = static_cast<int>(P.starts.size());
  if (!gathered || n < 2) {
    finish(false);
    undo(0);
    return back(0);
  }
  P.job(n - 1).bound = MBAmax;
  P.ready.advance(n);
  P.ready.close();
  for (int k, m; P.take(&k, &m, 0, picture);) {
    for (int e = k + m; k < e; k++) {
      try {
        decode_slice_job(k, 0);
      } catch (...) {
        for (; k < e; k++) P.done.add();
        finish(false);
        throw;
      }
      P.done.add();
    }
  }
  finish(true);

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
    undo(0);
    return back(0);
  }
  for (int k = 0; k < k0; k++) {
    const std::string &t = P.job(k).text;
    if (!t.empty()) out->write(t.data(), t.size());
  }
  if (k0 < n) {
    undo(k0);
    return back(k0);
  }
  if (!P.gather_text.empty()) out->write(P.gather_text.data(), P.gather_text.size());
  P.source.release();
  const SliceJob &last = P.job(n - 1);
  l->quantizer_scale = last.quantizer_scale;
  l->intra_slice = last.intra_slice;
  Fault_Flag = 0;
  return 1;
}

}  // namespace dec
