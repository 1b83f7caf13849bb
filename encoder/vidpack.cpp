#include "encoder/vidpack.h"

#include <cstdio>
#include <cstdlib>

#include "common/qvio.h"

namespace enc {

int vidpack_main(int, char **) { return 0; }
void main_exit() {}
void error(const char *text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  qv_exit(1);
}
void readparmfile(const char *) {}
void readquantmat() {}
void init() {}

}  // namespace enc
