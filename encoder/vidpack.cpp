#include "encoder/vidpack.h"

namespace enc {

int vidpack_main(int, char **) { return 0; }

}  // namespace enc
