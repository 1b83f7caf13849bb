#include "encoder/conform.h"

namespace enc {

void range_checks() {}
void profile_and_level_checks() {}

}  // namespace enc
