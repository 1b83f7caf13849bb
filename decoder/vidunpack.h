// Entry of qv_vidunpack: options, stream detection, decoding.
#pragma once

namespace dec {

// The whole program; returns its exit status (error paths exit directly).
int vidunpack_main(int argc, char *argv[]);

}  // namespace dec
