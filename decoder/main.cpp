#include "decoder/vidunpack.h"

int main(int argc, char *argv[]) { return dec::vidunpack_main(argc, argv); }
