// Picture substitution (-x): reference pictures replaced by pictures read
// from files.
#pragma once

namespace dec {

void Substitute_Frame_Buffer(int bitstream_framenum, int sequence_framenum);

}  // namespace dec
