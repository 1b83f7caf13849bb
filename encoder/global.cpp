/*
 * Gives storage to the encoder's shared variables and offers one procedure that returns them to
 * their start-up state, so a second run in the same process begins like the first. Variables
 * without an initialiser start as zero because they have static storage, and the reset must
 * reproduce exactly that. A variable added here therefore needs a matching assignment in the
 * reset.
 */
#include "encoder/global.h"

#include <cstring>

namespace enc {

std::FILE *outfile = nullptr;
std::FILE *statfile = nullptr;
int quiet = 0;
char errortext[256];

char id_string[256], tplorg[256], tplref[256];
char iqname[256], niqname[256], statname[256];
int inputtype, nframes, frame0, tc0;
int N, M, mpeg1, fieldpic;
int horizontal_size, vertical_size, aspectratio, frame_rate_code;
double frame_rate, bit_rate;
int vbv_buffer_size, low_delay, constrparms, profile, level;
int prog_seq, chroma_format, video_format, color_primaries;
int transfer_characteristics, matrix_coefficients;
int display_horizontal_size, display_vertical_size;
int dc_prec, topfirst;
int frame_pred_dct_tab[3], conceal_tab[3], qscale_tab[3], intravlc_tab[3], altscan_tab[3];
int repeatfirst, prog_frame;
int r, Xi, Xp, Xb, d0i, d0p, d0b;
double avg_act;
// The variable hides the type of the same name, so code after this line must write struct
// motion_data to name the type.
struct motion_data *motion_data = nullptr;

unsigned char intra_q[64], inter_q[64];
int load_iquant, load_niquant;

int mb_width, mb_height, mb_height2;
int width, height, chrom_width, chrom_height;
int width2, chrom_width2, height2;
int block_count;

unsigned char *newrefframe[3], *oldrefframe[3], *auxframe[3];
unsigned char *neworgframe[3], *oldorgframe[3], *auxorgframe[3];
unsigned char *predframe[3];
unsigned char *clp = nullptr;
struct mbinfo *mbinfo = nullptr;
// Points to rows of 64 coefficients, so blocks[n] is one whole 8x8 block and blocks + 1 moves on
// by 64 shorts.
short (*blocks)[64] = nullptr;

int pict_type, pict_struct, temp_ref;
int frame_pred_dct, q_scale_type, intravlc, altscan;
int forw_hor_f_code, forw_vert_f_code, back_hor_f_code, back_vert_f_code;
int Read_Frame;

// Pointers are simply overwritten and open files are not closed, so whoever owns them must close
// or free them before calling this, or the last handle is lost.
void enc_reset_state() {
  outfile = statfile = nullptr;
  quiet = 0;
  errortext[0] = 0;
  // Clearing the first byte is enough to make each string empty; the bytes after it keep their old
  // contents.
  id_string[0] = tplorg[0] = tplref[0] = iqname[0] = niqname[0] = statname[0] = 0;
  inputtype = nframes = frame0 = tc0 = 0;
  N = M = mpeg1 = fieldpic = 0;
  horizontal_size = vertical_size = aspectratio = frame_rate_code = 0;
  frame_rate = bit_rate = 0;
  vbv_buffer_size = low_delay = constrparms = profile = level = 0;
  prog_seq = chroma_format = video_format = color_primaries = 0;
  transfer_characteristics = matrix_coefficients = 0;
  display_horizontal_size = display_vertical_size = 0;
  dc_prec = topfirst = 0;
  for (int i = 0; i < 3; i++)
    frame_pred_dct_tab[i] = conceal_tab[i] = qscale_tab[i] = intravlc_tab[i] = altscan_tab[i] = 0;
  repeatfirst = prog_frame = 0;
  r = Xi = Xp = Xb = d0i = d0p = d0b = 0;
  avg_act = 0;
  motion_data = nullptr;
  std::memset(intra_q, 0, sizeof intra_q);
  std::memset(inter_q, 0, sizeof inter_q);
  load_iquant = load_niquant = 0;
  mb_width = mb_height = mb_height2 = 0;
  width = height = chrom_width = chrom_height = 0;
  width2 = chrom_width2 = height2 = 0;
  block_count = 0;
  for (int i = 0; i < 3; i++)
    newrefframe[i] = oldrefframe[i] = auxframe[i] = neworgframe[i] = oldorgframe[i] =
        auxorgframe[i] = predframe[i] = nullptr;
  clp = nullptr;
  mbinfo = nullptr;
  blocks = nullptr;
  pict_type = pict_struct = temp_ref = 0;
  frame_pred_dct = q_scale_type = intravlc = altscan = 0;
  forw_hor_f_code = forw_vert_f_code = back_hor_f_code = back_vert_f_code = 0;
  Read_Frame = 0;
}

}  // namespace enc
