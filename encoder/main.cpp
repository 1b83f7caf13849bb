/*
 * Program entry point, which passes its arguments to enc::vidpack_main and returns the result.
 */
#include "encoder/vidpack.h"

int main(int argc, char *argv[]) { return enc::vidpack_main(argc, argv); }
