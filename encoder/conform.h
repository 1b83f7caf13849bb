// Conformance checks of the encoder parameters against the syntax limits of
// ISO/IEC 13818-2 / 11172-2 and against the named profile and level.  Every
// violation ends the run through error() with its message.
#pragma once

namespace enc {

// Syntax range checks; called after the flags are normalised.
void range_checks();
// Profile and level checks, MPEG-2 only.  A reserved profile (8..15) skips
// them with a warning (unless quiet).
void profile_and_level_checks();

}  // namespace enc
