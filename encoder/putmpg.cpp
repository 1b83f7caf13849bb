#include "encoder/putmpg.h"

namespace enc {

int dc_dct_pred[3];

void putintrablk(short *, int) {}
void putnonintrablk(short *) {}

}  // namespace enc
