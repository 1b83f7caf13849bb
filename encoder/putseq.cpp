// Sequence coding loop of the encoder.
//
// Frames are taken in coding order: each reference (I or P) frame is coded
// before the B frames that precede it in display order.  With M the
// distance between reference frames, coding step i codes display frame
// i + M - 1 when it is a reference step ((i - 1) divisible by M) and display
// frame i - 1 otherwise.  The first group of pictures has no leading B
// frames, so it holds N - M + 1 frames; every later one N.
//
// Per picture: motion estimation, prediction, DCT type decision, forward
// transform, quantisation and stream writing (putpict), then the local
// decoder (dequantisation, inverse transform), the statistics and the
// reconstructed frame.
//
// With several threads the frames of a frame-picture sequence are
// analysed ahead of their coding (when the encoder reads its source files
// itself and no host delivers them): once a frame is reconstructed, the
// next frames in coding order whose references are all reconstructed (the
// B frames of the newest pair of references, the next P frame, any I
// frame) have their sources read, in coding order, and their analysis
// starts on the pool while the coding thread codes the frames before them.
// What the reading of such a source logs, and its error, are given out
// when its coding step comes to read it, so that the output is the same
// as with one thread.
#include "encoder/putseq.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "common/fname.h"
#include "encoder/encoder.h"
#include "encoder/motion.h"
#include "encoder/predict.h"
#include "encoder/puthdr.h"
#include "encoder/putpic.h"
#include "encoder/quantize.h"
#include "encoder/ratectl.h"
#include "encoder/readpic.h"
#include "encoder/stats.h"
#include "encoder/transfrm.h"
#include "encoder/writepic.h"

namespace enc {

namespace {

void swap_planes(unsigned char *a[3], unsigned char *b[3]) {
  for (int c = 0; c < 3; c++) {
    unsigned char *t = a[c];
    a[c] = b[c];
    b[c] = t;
  }
}

}  // namespace

// Expands a file-name template with a frame number; a name that does not
// fit (or a template the checker refuses) ends the run.
void Encoder::frame_name(char *buf, std::size_t size, const char *tpl, int n) {
  if (!qv_format_name(buf, size, tpl, n)) {
    std::snprintf(errortext, sizeof errortext, "Couldn't form a file name for frame %d from %.180s",
                  n, tpl);
    error(errortext);
  }
}

void Encoder::progress(const char *text) {
  if (!quiet) {
    progress_puts(text);
    env.check_break();  // the flush of the log
  }
}

void Encoder::report_range(const char *what, int sx, int sy, int hor_f_code, int vert_f_code) {
  statf(" %s search window: %d...%d / %d...%d\n", what, -sx, sx, -sy, sy);
  int rh = 4 << hor_f_code, rv = 4 << vert_f_code;
  statf(" %s vector range: %d...%d.5 / %d...%d.5\n", what, -rh, rh - 1, -rv,
        rv - 1);
}

void Encoder::read_source(int f, unsigned char *frame[]) {
  if (source) {
    source->read_frame(f, frame);
    return;
  }
  char name[256];
  Read_Frame = f + 1;
  frame_name(name, sizeof name, tplorg, f + frame0);
  readframe(name, frame);
}

void Encoder::set_forward_from(const struct motion_data &md) {
  forw_hor_f_code = md.forw_hor_f_code;
  forw_vert_f_code = md.forw_vert_f_code;
  sxf = md.sxf;
  syf = md.syf;
}

// Coding of one frame or field picture, with its local decoding into
// cur_rec (on the worker pool with more than one thread).
void Encoder::picture_steps(unsigned char *cur_org[3], unsigned char *cur_rec[3], int second_field,
                   int intra_first, PictureSlot *ahead) {
  if (threads > 1) {
    picture_steps_threaded(cur_org, cur_rec, second_field, intra_first, ahead);
    return;
  }
  motion_estimation(oldorgframe[0], neworgframe[0], oldrefframe[0], newrefframe[0], cur_org[0],
                    cur_rec[0], sxf, syf, sxb, syb, mbinfo, second_field, intra_first);
  predict(oldrefframe, newrefframe, predframe, second_field, mbinfo);
  dct_type_estimation(predframe[0], cur_org[0], mbinfo);
  transform(predframe, cur_org, mbinfo, blocks);

  putpict(cur_org[0]);

  int nmb = mb_width * mb_height2;
  for (int k = 0; k < nmb; k++) {
    int mquant = mbinfo[k].mquant;
    for (int b = 0; b < block_count; b++) {
      short *blk = blocks[k * block_count + b];
      if (mbinfo[k].mb_type & MB_INTRA)
        iquant_intra(blk, blk, dc_prec, intra_q, mquant);
      else
        iquant_non_intra(blk, blk, inter_q, mquant);
    }
  }
  itransform(predframe, cur_rec, mbinfo, blocks);
}

void Encoder::reconstruct_and_report(unsigned char *cur_org[3], unsigned char *cur_rec[3],
                                     const double (*snr)[3]) {
  if (snr)
    report_planes(snr[0], snr[1]);
  else
    calcSNR(cur_org, cur_rec);
  stats();
  if (observer) {
    PictureReport r;
    r.coding_number = coding_number;
    r.display_number = display_number;
    r.pict_type = pict_type;
    r.pict_struct = pict_struct;
    r.bits = S;
    r.avg_quant = (double)Q / (mb_width * mb_height2);
    for (int c = 0; c < 3; c++) {
      r.variance[c] = plane_variance[c];
      r.mse[c] = plane_mse[c];
    }
    observer->picture_coded(r);
  }
}

void Encoder::putseq() {
  begin_sequence();
  for (int i = 0; i < nframes; i++) {
    fit_to_input(i);  // an input that ends early ends the sequence there
    if (i < nframes) code_frame(i);
  }
  end_sequence();
}

void Encoder::begin_sequence() {
  rc_init_seq();

  putseqhdr();
  if (!mpeg1) {
    putseqext();
    putseqdispext();
  }
  if (std::strlen(id_string) > 1) putuserdata(id_string);
}

int Encoder::display_number_of(int i) const {
  if (i == 0) return 0;
  if ((i - 1) % M != 0) return i - 1;
  return i + M - 1 < nframes ? i + M - 1 : nframes - 1;
}

bool Encoder::looks_ahead() const {
  // Pictures so large that their coefficient blocks alone pass 64 MiB are
  // coded one at a time.
  const std::size_t block_bytes =
      (std::size_t)mb_width * mb_height2 * block_count * sizeof(short[64]);
  return threads > 1 && !source && !(hooks && hooks->attached()) &&
         block_bytes <= ((std::size_t)64 << 20);
}

int Encoder::step_type(int s) const {
  if (s != 0 && (s - 1) % M != 0) return B_TYPE;
  int f0 = N * ((s + (M - 1)) / N) - (M - 1);
  return s == (f0 < 0 ? 0 : f0) ? I_TYPE : P_TYPE;
}

int Encoder::step_needs(int s) const {
  switch (step_type(s)) {
    case I_TYPE:
      return -1;
    case P_TYPE:
      return s == 1 ? 0 : s - M;
    default:
      return s - (s - 1) % M;  // the newer reference
  }
}

Encoder::PictureSlot *Encoder::slot_of(int step, int field) {
  for (auto &s : slots)
    if (s->step == step && (step < 0 || s->field == field)) return s.get();
  return nullptr;
}

void Encoder::release_source(const unsigned char *plane0) {
  if (plane0 == last_b_source[0]) {
    last_b_pending = true;  // its samples are still to be copied
    return;
  }
  for (std::size_t k = 0; k < ahead_frames.size(); k++)
    if (ahead_frames[k][0] == plane0) free_frames.push_back((int)k);
}

void Encoder::copy_frame(unsigned char *const to[3], unsigned char *const from[3]) {
  if (to[0] == from[0]) return;
  std::memcpy(to[0], from[0], (std::size_t)width * height);
  for (int c = 1; c < 3; c++) std::memcpy(to[c], from[c], (std::size_t)chrom_width * chrom_height);
}

void Encoder::b_source_into(unsigned char *const planes[3]) {
  if (!last_b_source[0])
    for (int c = 0; c < 3; c++) last_b_source[c] = auxorgframe[c];
  copy_frame(planes, last_b_source);
  unsigned char *old = last_b_source[0];
  const bool pending = last_b_pending;
  for (int c = 0; c < 3; c++) last_b_source[c] = planes[c];
  last_b_pending = false;
  if (pending) release_source(old);
}

bool Encoder::read_ahead(PictureSlot &slot, int s) {
  if (free_frames.empty()) {
    std::vector<unsigned char *> planes(3);
    for (int c = 0; c < 3; c++)
      planes[c] = static_cast<unsigned char *>(alloc_zeroed(
          c == 0 ? (std::size_t)width * height : (std::size_t)chrom_width * chrom_height, 1));
    ahead_frames.push_back(planes);
    free_frames.push_back((int)ahead_frames.size() - 1);
  }
  const int k = free_frames.back();
  free_frames.pop_back();
  for (int c = 0; c < 3; c++) slot.org[c] = ahead_frames[k][c];
  slot.step = s;
  slot.read_ahead = true;
  // A source that ends early leaves the rest of the store as it was: the
  // store starts as the one that one thread reads it into (the last B
  // source for a B frame, the oldest reference for a reference).
  if (step_type(s) == B_TYPE)
    b_source_into(slot.org);
  else
    copy_frame(slot.org, oldorgframe);
  // What the reading logs is held for the step's own reading.
  log_held = true;
  bool ok = true;
  try {
    read_source(display_number_of(s), slot.org);
  } catch (const qv::Exit &e) {
    if (e.status() == 20) {  // a break: at once
      log_held = false;
      held_log.clear();
      throw;
    }
    slot.read_error = std::current_exception();
    ok = false;
  }
  log_held = false;
  slot.read_log.swap(held_log);
  held_log.clear();
  return ok;
}

void Encoder::start_ahead(int i, bool during) {
  if (!pool) return;
  for (int s = i + 1; s <= i + LOOK_AHEAD && s < nframes; s++) {
    if (PictureSlot *k = slot_of(s)) {
      // Its reference is complete now: the whole pool for its rows.
      if (!during && k->gate_waiting) {
        k->gate_waiting = false;
        submit_analysis(pool->threads() - 1);
      }
      continue;
    }
    if (step_needs(s) > i) break;
    const bool gated = during && step_needs(s) == i;
    // Field pictures: both fields of a B frame, the first one of an I or P
    // frame (its second field is predicted from the first).
    const int type = step_type(s);
    const int pictures = fieldpic && type == B_TYPE ? 2 : 1;
    int free_slots = 0;
    for (auto &k : slots) free_slots += k->step < 0;
    if (free_slots < pictures) break;
    PictureSlot *first = slot_of(-1);
    if (!read_ahead(*first, s)) break;
    for (int field = 0; field < pictures; field++) {
      PictureSlot *slot = field ? slot_of(-1) : first;
      slot->step = s;
      slot->field = field;
      int structure = FRAME_PICTURE;
      if (fieldpic) structure = (topfirst != 0) == (field == 0) ? TOP_FIELD : BOTTOM_FIELD;
      for (int c = 0; c < 3; c++) slot->org[c] = first->org[c];
      // The stores the step will find (see code_frame): a P frame predicts
      // from the newer reference of now, a B frame from both.
      SearchJob &job = slot->job;
      job = {oldorgframe[0], neworgframe[0], oldrefframe[0], newrefframe[0], slot->org[0],
             auxframe[0],    sxf,            syf,            sxb,            syb,
             field,          0,              {type, structure, frame_pred_dct_tab[type - 1]}};
      for (int c = 0; c < 3; c++) {
        slot->reff[c] = oldrefframe[c];
        slot->refb[c] = newrefframe[c];
      }
      if (type == P_TYPE) {
        job.oldorg = neworgframe[0];
        job.neworg = slot->org[0];
        job.oldref = newrefframe[0];
        job.newref = job.curref = oldrefframe[0];
        job.sxf = motion_data[0].sxf;
        job.syf = motion_data[0].syf;
        for (int c = 0; c < 3; c++) {
          slot->reff[c] = newrefframe[c];
          slot->refb[c] = oldrefframe[c];
        }
      } else if (type == B_TYPE) {
        const struct motion_data &md = motion_data[((s - 2) % M) + 1];
        job.sxf = md.sxf;
        job.syf = md.syf;
        job.sxb = md.sxb;
        job.syb = md.syb;
      }
      slot->gate = gated ? coding_gate : nullptr;
      slot->gate_waiting = gated;
      // Reference rows its row r reads: r, those its vectors reach below
      // (half a sample more) and one for the rounding of field lines.  The
      // dual-prime searches of P frames without B frames reach one and a
      // half times as far (the vector to the field of opposite parity).
      const int reach = (M == 1 ? 2 : 1) * std::max(job.syf, job.syb);
      slot->gate_margin = 2 + (reach + 3 + 15) / 16;
      if (gated) coding_gate->followers++;
      start_slot(*slot);
    }
  }
}

void Encoder::end_sequence() {
  vbv_end_of_stream();
  putseqend();
}

void Encoder::code_frame(int i) {
  if (!looks_ahead()) {
    code_step(i, nullptr);
    return;
  }
  try {
    code_step(i, pool ? slot_of(i) : nullptr);
  } catch (...) {
    stop_slots();
    throw;
  }
}

void Encoder::code_step(int i, PictureSlot *ahead) {
  unsigned char *cur_org[3], *cur_rec[3];
  char name[256];
  int f = 0, f0 = 0;
  {
    if (!quiet) {
      char text[32];
      std::snprintf(text, sizeof text, "Encoding frame %d ", i);
      progress_puts(text);
      env.check_break();  // the flush of the log
    }

    // Display number of the first frame of the current GOP.
    f0 = N * ((i + (M - 1)) / N) - (M - 1);
    if (f0 < 0) f0 = 0;

    if (i == 0 || (i - 1) % M == 0) {
      // Reference frame: the newer reference becomes the older one and the
      // stores of the former older reference take the new frame.
      swap_planes(oldorgframe, neworgframe);
      swap_planes(oldrefframe, newrefframe);
      if (ahead) {
        // The source read ahead takes the place of the oldest one.
        release_source(neworgframe[0]);
        for (int c = 0; c < 3; c++) neworgframe[c] = ahead->org[c];
      }
      for (int c = 0; c < 3; c++) {
        cur_org[c] = neworgframe[c];
        cur_rec[c] = newrefframe[c];
      }

      f = display_number_of(i);

      if (i == f0) {
        pict_type = I_TYPE;
        forw_hor_f_code = forw_vert_f_code = 15;
        back_hor_f_code = back_vert_f_code = 15;

        int n = (i == 0) ? N - M + 1 : N;
        if (n > nframes - f0) n = nframes - f0;
        int np = (i == 0) ? (n + 2 * (M - 1)) / M - 1 : (n + M - 1) / M - 1;
        int nb = n - np - 1;
        vbv_stuffing(I_TYPE, fieldpic != 0);  // before the GOP header: it ends the last picture
        gop_follows = f0 + n < nframes;
        rc_init_GOP(np, nb);
        putgophdr(f0, i == 0);
      } else {
        pict_type = P_TYPE;
        set_forward_from(motion_data[0]);
        back_hor_f_code = back_vert_f_code = 15;
      }
    } else {
      for (int c = 0; c < 3; c++) {
        cur_org[c] = ahead ? ahead->org[c] : auxorgframe[c];
        cur_rec[c] = auxframe[c];
      }
      f = display_number_of(i);
      pict_type = B_TYPE;
      const struct motion_data &md = motion_data[((i - 2) % M) + 1];
      set_forward_from(md);
      back_hor_f_code = md.back_hor_f_code;
      back_vert_f_code = md.back_vert_f_code;
      sxb = md.sxb;
      syb = md.syb;
    }

    coding_number = i;
    display_number = f;
    temp_ref = f - f0;
    frame_pred_dct = frame_pred_dct_tab[pict_type - 1];
    q_scale_type = qscale_tab[pict_type - 1];
    intravlc = intravlc_tab[pict_type - 1];
    altscan = altscan_tab[pict_type - 1];

    statf("\nFrame %d (#%d in display order):\n", i, f);
    statf(" picture_type=%c\n", " IPB"[pict_type]);
    statf(" temporal_reference=%d\n", temp_ref);
    statf(" frame_pred_frame_dct=%d\n", frame_pred_dct);
    statf(" q_scale_type=%d\n", q_scale_type);
    statf(" intra_vlc_format=%d\n", intravlc);
    statf(" alternate_scan=%d\n", altscan);
    if (pict_type != I_TYPE) report_range("forward", sxf, syf, forw_hor_f_code, forw_vert_f_code);
    if (pict_type == B_TYPE) report_range("backward", sxb, syb, back_hor_f_code, back_vert_f_code);

    if (ahead) {
      for (const std::string &t : ahead->read_log) log_puts(t.c_str());
      if (ahead->read_error) std::rethrow_exception(ahead->read_error);
    } else {
      if (pict_type == B_TYPE && looks_ahead()) b_source_into(cur_org);
      read_source(f, cur_org);
    }

    double snr[2][3];
    bool measured = false;
    if (!fieldpic) {
      pict_struct = FRAME_PICTURE;
      if (looks_ahead() && pict_type != B_TYPE) prestart_step = i;
      picture_steps(cur_org, cur_rec, 0, 0, ahead);
      if (looks_ahead()) {
        // The picture's errors are measured on the pool (or here, when no
        // thread has taken the job) while the next sources are read.
        struct Measure {
          std::atomic<bool> taken{false};
          qv::Progress done;
          double snr[2][3];
        };
        auto m = std::make_shared<Measure>();
        unsigned char *org[3], *rec[3];
        for (int c = 0; c < 3; c++) org[c] = cur_org[c], rec[c] = cur_rec[c];
        auto run = [this, m, org, rec] {
          if (m->taken.exchange(true)) return false;
          measure_planes(org, rec, FRAME_PICTURE, m->snr[0], m->snr[1]);
          m->done.advance(1);
          return true;
        };
        pool->submit([run](int) { run(); });
        struct Wait {
          std::function<bool()> run;
          std::shared_ptr<Measure> m;
          // Before the stores may change, on every way out.
          ~Wait() {
            if (!run()) m->done.wait_for(1);
          }
        };
        {
          Wait wait{run, m};
          start_ahead(i);
        }
        std::memcpy(snr, m->snr, sizeof snr);
        measured = true;
      }
    } else {
      progress(topfirst ? "\nfirst field  (top) " : "\nfirst field  (bot) ");
      pict_struct = topfirst ? TOP_FIELD : BOTTOM_FIELD;
      picture_steps(cur_org, cur_rec, 0, 0, ahead);
      reconstruct_and_report(cur_org, cur_rec);

      progress(topfirst ? "second field (bot) " : "second field (top) ");
      pict_struct = topfirst ? BOTTOM_FIELD : TOP_FIELD;
      int intra_first = 0;
      if (pict_type == I_TYPE) {
        // The second field of an I frame is predicted from its first field.
        pict_type = P_TYPE;
        set_forward_from(motion_data[0]);
        back_hor_f_code = back_vert_f_code = 15;
        intra_first = 1;
      }
      picture_steps(cur_org, cur_rec, 1, intra_first, ahead ? slot_of(i, 1) : nullptr);
      if (looks_ahead()) start_ahead(i);
    }

    reconstruct_and_report(cur_org, cur_rec, measured ? snr : nullptr);

    frame_name(name, sizeof name, tplref, f + frame0);
    writeframe(name, cur_rec);
    if (ahead && pict_type == B_TYPE) release_source(cur_org[0]);
    if (coded_slot) free_slot(*coded_slot);
  }
}

}  // namespace enc
