#include "encoder/ratectl.h"

namespace enc {

int vbv_delay;
const unsigned char map_non_linear_mquant[113] = {0};

void rc_init_seq() {}
void rc_init_GOP(int, int) {}
void rc_init_pict(unsigned char *) {}
int rc_start_mb() { return 2; }
int rc_calc_mquant(int) { return 2; }
void rc_update_pict() {}
void calc_actj(unsigned char *) {}
double var_sblk(unsigned char *, int) { return 0.0; }
void calc_vbv_delay() {}
void vbv_end_of_picture() {}
void rc_reset_state() {}

}  // namespace enc
