// Sequence coding loop of the encoder.
#pragma once

namespace enc {

void putseq();

}  // namespace enc
