#include "common/fname.h"

#include <cstdio>
#include <cstring>

namespace {

enum Conv { BAD, TOO_WIDE, INT, CHR, PERCENT };

// Widths and precisions above this make a name longer than any file name
// we form (and would only keep the formatter busy producing padding).
constexpr long MAX_FIELD = 255;

// Skips a run of digits; false when their value exceeds MAX_FIELD.
bool skip_field(const char *&p) {
  long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (v <= MAX_FIELD) v = v * 10 + (*p - '0');
  return v <= MAX_FIELD;
}

// Parses one conversion starting after '%'; advances *p past it.
Conv parse_conv(const char *&p) {
  if (*p == '%') {
    ++p;
    return PERCENT;
  }
  while (*p && std::strchr("-+ #0", *p)) ++p;
  bool fits = skip_field(p);
  if (*p == '.') {
    ++p;
    fits = skip_field(p) && fits;
  }
  if (!fits) return TOO_WIDE;
  char c = *p;
  if (!c) return BAD;
  ++p;
  if (std::strchr("diuoxX", c)) return INT;
  if (c == 'c') return CHR;
  return BAD;
}

}  // namespace

bool qv_pattern_ok(const char *pattern, int ints_required, bool allow_char, const char **why) {
  const char *dummy;
  if (!why) why = &dummy;
  if (!pattern) {
    *why = "no pattern";
    return false;
  }
  int ints = 0, chars = 0;
  for (const char *p = pattern; *p;) {
    if (*p++ != '%') continue;
    switch (parse_conv(p)) {
      case PERCENT:
        break;
      case INT:
        if (ints || chars) {
          *why = "more than one number conversion";
          return false;
        }
        ints++;
        break;
      case CHR:
        if (!allow_char || chars || !ints) {
          *why = allow_char ? "a %c must follow the number conversion" : "%c not allowed";
          return false;
        }
        chars++;
        break;
      case TOO_WIDE:
        *why = "field width or precision above 255 (the name would be too long)";
        return false;
      default:
        *why = "conversion not allowed (only one number conversion such as %d, then %c where fields are stored, and %%)";
        return false;
    }
  }
  if (ints_required >= 0 && ints != ints_required) {
    *why = ints_required ? "no number conversion such as %d" : "number conversion not allowed";
    return false;
  }
  return true;
}

bool qv_format_name(char *buf, std::size_t size, const char *pattern, int n, int c) {
  if (size == 0) return false;
  buf[0] = 0;
  if (!qv_pattern_ok(pattern, -1, true)) return false;
  // The check above guarantees at most one integer then at most one char
  // conversion, so passing both arguments is always well-defined: surplus
  // arguments are ignored by the formatter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  int len = std::snprintf(buf, size, pattern, n, c);
#pragma GCC diagnostic pop
  if (len < 0 || (std::size_t)len >= size) {
    buf[0] = 0;
    return false;
  }
  return true;
}

void qv_copy_name(char *dst, std::size_t size, const char *src) {
  if (size == 0) return;
  std::size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}
