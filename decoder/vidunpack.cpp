#include "decoder/vidunpack.h"

namespace dec {

int vidunpack_main(int, char **) { return 0; }

}  // namespace dec
