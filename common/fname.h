// File-name patterns.
//
// Name templates come from the command line or parameter files and are
// expanded printf-style with a frame number (and, for field-wise storage, a
// field letter).  They are checked before use so that a template can never
// make the formatter read arguments it was not given: only one integer
// conversion (%d, %i, %u, %o, %x, %X with flags, width and precision
// digits), optionally followed by one %c, and %% anywhere.
#pragma once

#include <cstddef>

// Checks a pattern.  ints_required: exactly this many integer conversions
// (0 or 1) ... -1 means "at most one".  allow_char: a %c may follow the
// integer conversion (at most one).  Returns true when acceptable; on
// failure, why (a static string) when why is not null.
bool qv_pattern_ok(const char *pattern, int ints_required, bool allow_char,
                   const char **why = nullptr);

// Expands a checked pattern with n (and c, used only when the pattern has
// a %c) into buf.  Returns false, leaving buf empty, when the result does
// not fit into size bytes or the pattern is not acceptable.
bool qv_format_name(char *buf, std::size_t size, const char *pattern, int n, int c = 0);

// Copies src into a fixed buffer, cutting it to fit (always terminated).
void qv_copy_name(char *dst, std::size_t size, const char *src);
