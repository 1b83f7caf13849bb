// Writes reconstructed frames as separate .Y, .U and .V files holding the
// picture area only (no macroblock padding).
#pragma once

namespace enc {

// name is the expanded tplref; a name beginning with "-" writes nothing.
void writeframe(const char *name, unsigned char *frame[]);

}  // namespace enc
