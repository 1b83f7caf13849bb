// Frame writers of the decoder.
#pragma once

namespace dec {

// Write one decoded frame (src: three planes) with display number frame.
void Write_Frame(unsigned char *src[], int frame);

}  // namespace dec
