/*
 * Defines constant lookup tables; the header's extern declarations must come first, or these const
 * arrays would have internal linkage.
 */
#include "encoder/vlctable.h"

namespace enc {

const VLCtable addrinctab[33] = {};
const VLCtable mbtypetab[3][32] = {};
const VLCtable cbptable[64] = {};
const VLCtable motionvectab[17] = {};
const sVLCtable DClumtab[12] = {};
const sVLCtable DCchromtab[12] = {};
const VLCtable dct_code_tab1[2][40] = {};
// Indexed [run - 2][level - 1]: run 31, level 5 is at [29][4].
const VLCtable dct_code_tab2[30][5] = {};
const VLCtable dct_code_tab1a[2][40] = {};
const VLCtable dct_code_tab2a[30][5] = {};

}  // namespace enc
