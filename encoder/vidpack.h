// Entry of qv_vidpack: command line, parameter file, matrices, set-up.
#pragma once

namespace enc {

// The whole program; returns its exit status (error paths exit directly).
int vidpack_main(int argc, char *argv[]);

}  // namespace enc
