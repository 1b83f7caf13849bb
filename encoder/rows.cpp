// The rows of a picture on several threads (see RowPipeline in encoder.h).
//
// Every thread analyses rows with a search cache of its own; a search
// result does not depend on what the cache held before (the cache only
// lets the search pass over positions that cannot win), so any share-out
// of the rows gives the same macroblock decisions.  The coding thread is
// the only one that writes bits, statistics or log text and asks for a
// break: it prints the progress dots of the analysed rows in row order and
// holds back any other log text until the last dot, so that the log reads
// as with one thread.
#include <time.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <stdexcept>

#include "encoder/encoder.h"
#include "encoder/motion.h"
#include "encoder/putpic.h"
#include "encoder/quantize.h"

namespace enc {

namespace {

// Processor time of the calling thread in nanoseconds (not disturbed by
// the time a busy machine gives to other work).  A system call: the means
// below sample one part or row in TIME_EVERY.
long long thread_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// A running mean of the processor time since start (the weight of the
// newest 1/8), for the share-out of the rows only: it never changes a
// result.
void average_ns(std::atomic<long long> &mean, long long start) {
  const long long ns = thread_ns() - start;
  const long long old = mean.load(std::memory_order_relaxed);
  mean.store(old ? old + (ns - old) / 8 : ns, std::memory_order_relaxed);
}

constexpr int TIME_EVERY = 8;

}  // namespace

void Encoder::log_text(const char *text) {
  if (log_held)
    held_log.emplace_back(text);
  else
    env.log(text);
}

void Encoder::release_log() {
  log_held = false;
  std::vector<std::string> held;
  held.swap(held_log);
  for (const std::string &t : held) env.log(t.c_str());
}

void Encoder::analyse_part(PictureSlot &s, int q, RowWorker &w) {
  RowPipeline &p = *s.rows;
  const int parts = p.parts, r = q / parts, part = q % parts, per_row = (width + 15) / 16;
  const int c0 = part * per_row / parts, c1 = (part + 1) * per_row / parts;
  const PictureKind &kind = s.job.kind;
  motion_estimation_row(s.job, r, s.mbi, w.scache[s.index], c0, c1);
  calc_act_row(s.org[0], r, c0, c1, s.mbi, kind.structure);
  predict_row(s.reff, s.refb, s.pred, s.job.second_field, s.mbi, r, c0, c1, &kind,
              &p.invalid_motion);
  dct_type_row(s.pred[0], s.org[0], s.mbi, r, c0, c1, &kind);
  transform_row(s.pred, s.org, s.mbi, s.blocks, r, c0, c1, &kind);
}

void Encoder::rebuild_row(int r, RowWorker &w) {
  w.qstate.mpeg1 = mpeg1;
  const int per_row = (width + 15) / 16;
  for (int k = r * per_row; k < (r + 1) * per_row; k++) {
    const int mquant = mbinfo[k].mquant;
    for (int b = 0; b < block_count; b++) {
      short *blk = blocks[k * block_count + b];
      if (mbinfo[k].mb_type & MB_INTRA)
        kern->quant.iquant_intra(w.qstate, blk, blk, dc_prec, intra_q, mquant);
      else
        kern->quant.iquant_non_intra(w.qstate, blk, blk, inter_q, mquant);
    }
  }
  itransform_row(predframe, pipe_rec, mbinfo, blocks, r);
}

bool Encoder::part_open(const PictureSlot &s, int q) {
  const RowPipeline &p = *s.rows;
  if (q >= p.rows * p.parts || p.failed.load(std::memory_order_relaxed)) return false;
  // Behind a reference in coding, only a row whose reference rows are
  // reconstructed.
  return !s.gate ||
         s.gate->rows.load(std::memory_order_acquire) >= std::min(p.rows, q / p.parts + s.gate_margin);
}

bool Encoder::analyse_next(PictureSlot &s, RowWorker &w) {
  RowPipeline &p = *s.rows;
  if (p.failed.load(std::memory_order_relaxed)) return false;
  const int items = p.rows * p.parts;
  int q;
  if (s.gate) {
    q = p.next_analysis.load(std::memory_order_relaxed);
    do {
      if (!part_open(s, q)) return false;
    } while (!p.next_analysis.compare_exchange_weak(q, q + 1, std::memory_order_relaxed));
  } else {
    q = p.next_analysis.fetch_add(1, std::memory_order_relaxed);
    if (q >= items) return false;
  }
  const bool timed = q % TIME_EVERY == 0;
  const long long t0 = timed ? thread_ns() : 0;
  analyse_part(s, q, w);
  if (timed) average_ns(part_analysis_ns, t0);
  int prefix;
  {
    std::lock_guard<std::mutex> lock(p.m);
    p.done[q] = 1;
    while (p.done_prefix < items && p.done[p.done_prefix]) p.done_prefix++;
    prefix = p.done_prefix;
  }
  // The rows whose parts are all done.
  p.analysed.advance(prefix / p.parts);
  return true;
}

void Encoder::pipe_submit(std::function<void(RowWorker &)> job) {
  const unsigned generation = pipe_generation.load();
  urgent_jobs.fetch_add(1, std::memory_order_relaxed);
  pool->submit([this, generation, job = std::move(job)](int worker) {
    urgent_jobs.fetch_sub(1, std::memory_order_relaxed);
    // The count first, then the generation (both sequentially consistent):
    // the coding thread ends a picture by changing the generation and then
    // waiting for the count to fall to 0.
    pipe_active.fetch_add(1);
    if (pipe_generation.load() == generation) {
      try {
        job(*row_workers[worker]);
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(pipe->m);
          if (!pipe->error) pipe->error = std::current_exception();
        }
        fail_rows(*pipe);
      }
    }
    pipe_active.fetch_sub(1);
  });
}

// A job analyses rows of whichever picture comes first in coding order and
// has rows it may analyse now, one part at a time, so that the pictures
// are analysed in the order they are coded.  A slot is held (active) while
// a part of it is analysed; its epoch tells whether it is still the
// picture the job looked at.
void Encoder::submit_analysis(int jobs, bool urgent) {
  if (urgent) urgent_jobs.fetch_add(jobs, std::memory_order_relaxed);
  pool->submit(
      [this, urgent](int worker) {
        if (urgent) urgent_jobs.fetch_sub(1, std::memory_order_relaxed);
        RowWorker &w = *row_workers[worker];
        for (;;) {
          PictureSlot *best = nullptr;
          unsigned best_epoch = 0;
          int best_step = 0;
          for (auto &k : slots) {
            PictureSlot &t = *k;
            const unsigned e = t.live_epoch.load();
            if (e != t.epoch.load()) continue;
            t.active.fetch_add(1);
            if (t.epoch.load() == e) {
              const bool open =
                  part_open(t, t.rows->next_analysis.load(std::memory_order_relaxed));
              if (open && (!best || t.step < best_step)) {
                best = &t;
                best_epoch = e;
                best_step = t.step;
              }
            }
            t.active.fetch_sub(1);
          }
          if (!best) break;
          // Behind the jobs of the picture in coding queued since: what is
          // left waits in a job of its own.
          if (coding_slot.load(std::memory_order_relaxed) != best &&
              urgent_jobs.load(std::memory_order_relaxed) > 0) {
            submit_analysis(1);
            break;
          }
          PictureSlot &t = *best;
          t.active.fetch_add(1);
          if (t.epoch.load() == best_epoch) {
            RowPipeline &p = *t.rows;
            try {
              analyse_next(t, w);
            } catch (...) {
              {
                std::lock_guard<std::mutex> lock(p.m);
                if (!p.error) p.error = std::current_exception();
              }
              fail_rows(p);
            }
          }
          t.active.fetch_sub(1);
        }
      },
      jobs);
}

void Encoder::fail_rows(RowPipeline &p) {
  p.failed.store(true);
  p.analysed.close();
  p.rebuilt.close();
}

void Encoder::rebuild_batch(int b, RowWorker &w) {
  RowPipeline &p = *pipe;
  if (p.rebuild_claimed[b].exchange(true)) return;
  const int first = b * RowPipeline::BATCH, end = std::min(first + RowPipeline::BATCH, p.rows);
  for (int r = first; r < end; r++) {
    if (p.failed.load(std::memory_order_relaxed)) return;
    rebuild_row(r, w);
  }
  p.rebuilt.advance(p.rebuilt_rows.fetch_add(end - first) + end - first);
  if (coding_gate) gate_advance(*coding_gate, b);
}

void Encoder::gate_advance(RowGate &g, int batch) {
  int opened = 0;
  {
    std::lock_guard<std::mutex> lock(g.m);
    g.done[static_cast<std::size_t>(batch)] = 1;
    const int before = g.prefix;
    while (g.prefix < static_cast<int>(g.done.size()) && g.done[static_cast<std::size_t>(g.prefix)])
      g.prefix++;
    if (g.prefix == before) return;
    opened = (std::min(pipe->rows, g.prefix * RowPipeline::BATCH) - g.rows.load()) * pipe->parts;
    g.rows.store(std::min(pipe->rows, g.prefix * RowPipeline::BATCH), std::memory_order_release);
  }
  // Jobs for the pictures that follow, for the rows now open to them (they
  // make way for the jobs of the picture in coding).
  if (g.followers > 0) submit_analysis(std::clamp(opened, 1, pool->threads() - 1));
}

void Encoder::pipe_show_dots() {
  RowPipeline &p = *pipe;
  if (quiet) return;
  const int n = p.analysed.value();
  // Past the held text, which follows them.
  auto put = [&](const char *text) {
    env.check_break();
    env.progress(text);
  };
  while (p.dots < n) {
    put(".");
    env.check_break();  // the flush of the log
    if (++p.dots == p.rows) {
      put("\n");
      for (int k = p.invalid_motion.load(); k > 0; k--) {
        env.check_break();
        env.log("invalid motion_type\n");
      }
      release_log();
    }
  }
}

void Encoder::pipe_before_row(int r) {
  RowPipeline &p = *pipe;
  while (p.analysed.value() <= r) {
    // The coding thread analyses a row itself when the one it waits for has
    // not been started, or when the workers would end their rows after it
    // has coded the rest of the picture; otherwise an analysis of its own
    // would only hold up the coding.
    const int next = p.next_analysis.load(std::memory_order_relaxed);
    const double analyses =
        (double)(p.rows * p.parts - next) * part_analysis_ns.load() / (threads - 1);
    const double coding = (double)(p.rows - r) * row_coding_ns.load();
    if ((next < (r + 1) * p.parts || analyses > coding) &&
        analyse_next(*coding_slot.load(std::memory_order_relaxed), *row_workers[0]))
      continue;
    if (!p.analysed.wait_for(r + 1)) throw std::runtime_error("row analysis stopped");
  }
  pipe_show_dots();
  row_start = r % TIME_EVERY == 0 ? thread_ns() : 0;
}

void Encoder::pipe_after_row(int r) {
  if (row_start) average_ns(row_coding_ns, row_start);
  // One job per batch of coded rows (each wakes an idle thread).
  if ((r + 1) % RowPipeline::BATCH != 0 && r + 1 != pipe->rows) return;
  const int b = r / RowPipeline::BATCH;
  pipe_submit([this, b](RowWorker &w) { rebuild_batch(b, w); });
}

void Encoder::start_pool() {
  pool = std::make_unique<qv::WorkerPool>(threads);
  for (int w = 0; w < pool->threads(); w++) row_workers.push_back(std::make_unique<RowWorker>());
  const std::size_t mbs = (std::size_t)mb_width * (std::size_t)mb_height2;
  for (int k = 0; k < SLOTS; k++) {
    auto s = std::make_unique<PictureSlot>();
    s->index = k;
    s->mbi = static_cast<struct mbinfo *>(alloc_zeroed(mbs, sizeof(struct mbinfo)));
    s->blocks = static_cast<short (*)[64]>(alloc_zeroed(mbs * (std::size_t)block_count,
                                                        sizeof(short[64])));
    for (int c = 0; c < 3; c++)
      s->pred[c] = static_cast<unsigned char *>(
          alloc_zeroed(c == 0 ? (std::size_t)width * height : (std::size_t)chrom_width * chrom_height, 1));
    slots.push_back(std::move(s));
  }
}

void Encoder::start_slot(PictureSlot &s) {
  s.rows = std::make_unique<RowPipeline>();
  RowPipeline &p = *s.rows;
  p.rows = mb_height2;
  // Rows of many macroblocks in parts of a dozen or more, so that the
  // first rows are ready soon.
  if (threads > 2) p.parts = std::clamp(mb_width / 12, 1, 4);
  p.done.assign(p.rows * p.parts, 0);
  const int batches = (p.rows + RowPipeline::BATCH - 1) / RowPipeline::BATCH;
  p.rebuild_claimed = std::make_unique<std::atomic<bool>[]>(batches);
  for (int b = 0; b < batches; b++) p.rebuild_claimed[b].store(false);
  for (auto &w : row_workers) announce_search(s.job, w->scache[s.index]);
  // Analyses may take its rows from now on.
  s.live_epoch.store(s.epoch.load());
  submit_analysis(pool->threads() - 1);
}

void Encoder::end_slot(PictureSlot &s) {
  s.epoch.fetch_add(1);
  while (s.active.load() != 0) std::this_thread::yield();
  for (auto &w : row_workers) motion_search_pictures(w->scache[s.index], nullptr, 0, width, height);
  free_slot(s);
}

void Encoder::free_slot(PictureSlot &s) {
  if (coded_slot == &s) coded_slot = nullptr;
  s.step = -1;
  s.field = 0;
  s.read_ahead = false;
  s.read_log.clear();
  s.read_error = nullptr;
  s.gate = nullptr;
  s.gate_waiting = false;
}

void Encoder::stop_slots() {
  for (auto &s : slots) {
    if (s->step < 0) continue;
    if (s->rows) fail_rows(*s->rows);
    end_slot(*s);
  }
}

void Encoder::picture_steps_threaded(unsigned char *cur_org[3], unsigned char *cur_rec[3],
                                     int second_field, int intra_first, PictureSlot *ahead) {
  if (!pool) start_pool();
  if (coded_slot) free_slot(*coded_slot);
  PictureSlot *sp = ahead;
  if (!sp) {
    for (auto &k : slots)
      if (k->step < 0) {
        sp = k.get();
        break;
      }
    if (!sp) throw std::logic_error("no free picture slot");
    sp->step = coding_number;
    sp->field = second_field;
    sp->job = {oldorgframe[0], neworgframe[0], oldrefframe[0], newrefframe[0], cur_org[0],
               cur_rec[0],     sxf,            syf,            sxb,            syb,
               second_field,   intra_first,    current_kind()};
    for (int c = 0; c < 3; c++) {
      sp->org[c] = cur_org[c];
      sp->reff[c] = oldrefframe[c];
      sp->refb[c] = newrefframe[c];
    }
  }
  PictureSlot &s = *sp;
  // The coding works on the slot's records and planes.
  mbinfo = s.mbi;
  blocks = s.blocks;
  for (int c = 0; c < 3; c++) predframe[c] = s.pred[c];
  coding_slot.store(&s);
  if (!ahead) {
    start_slot(s);
  } else if (s.rows->next_analysis.load() < s.rows->rows * s.rows->parts) {
    // Ahead of the analyses of later pictures.
    submit_analysis(pool->threads() - 1, true);
  }
  RowPipeline &p = *s.rows;
  const int batches = (p.rows + RowPipeline::BATCH - 1) / RowPipeline::BATCH;
  pipe_rec = cur_rec;
  pipe = &p;
  coding_gate.reset();
  if (prestart_step >= 0) {
    // The pictures that predict from this one start now, behind its rows.
    coding_gate = std::make_shared<RowGate>();
    coding_gate->done.assign(static_cast<std::size_t>(batches), 0);
    const int step = prestart_step;
    prestart_step = -1;
    start_ahead(step, true);
  }
  log_held = !quiet;
  // The end of the picture's work on the other threads: no job of this
  // picture starts any more, and those running have ended.
  auto end_jobs = [&] {
    pipe_generation.fetch_add(1);
    while (pipe_active.load() != 0) std::this_thread::yield();
    // Its records stay for the statistics.
    const int step = s.step, field = s.field;
    end_slot(s);
    s.step = step;
    s.field = field;
    coded_slot = &s;
    coding_slot.store(nullptr);
  };

  try {
    putpict(cur_org[0]);
    // The batches nobody has taken yet, then the others.
    for (int b = 0; b < batches; b++) rebuild_batch(b, *row_workers[0]);
    p.rebuilt.wait_for(p.rows);
    end_jobs();
    if (p.error) std::rethrow_exception(p.error);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    bool stop = true;  // a break or a failed worker: no more work
    try {
      throw;
    } catch (const qv::Exit &e) {
      stop = e.status() == 20 || p.failed.load();
    } catch (...) {
    }
    if (stop) {
      p.failed.store(true);
    } else {
      // An error of the coding: as with one thread, the searches are all
      // done and their dots out before its message.
      while (analyse_next(s, *row_workers[0])) {
      }
      p.analysed.wait_for(p.rows);
    }
    p.analysed.close();
    p.rebuilt.close();
    pipe_generation.fetch_add(1);
    while (pipe_active.load() != 0) std::this_thread::yield();
    if (p.error) error = p.error;  // a worker's failure came first
    try {
      if (!stop && !p.failed.load()) pipe_show_dots();
    } catch (...) {
      error = std::current_exception();  // a break while printing them
    }
    pipe = nullptr;
    // The pictures ahead end too.
    coding_slot.store(nullptr);
    stop_slots();
    release_log();
    std::rethrow_exception(error);
  }
  pipe = nullptr;
}

}  // namespace enc
