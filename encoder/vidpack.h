// Entry of qv_vidpack: command line, host link, parameter file, quantiser
// matrices and set-up of the geometry, frame stores and work arrays.
#pragma once

namespace enc {

// The whole program; returns its exit status (error paths exit directly).
int vidpack_main(int argc, char *argv[]);

// Exit handler, registered first thing: marks the host link record done.
void main_exit();

// Writes text unchanged (never used as a format) and a newline on standard
// error and ends the program with status 1.  Callers format values into
// errortext (global.h) first.
[[noreturn]] void error(const char *text);

// Reads the parameter file, checks the GOP structure, runs the conformance
// checks and reconciles contradictory settings (with a warning each).
// Returns only on success.
void readparmfile(const char *fname);

// Fills intra_q, inter_q, load_iquant, load_niquant from iqname, niqname
// ("-" = default matrix).
void readquantmat();

// Initialises the bit writer and DCTs, derives the geometry, allocates the
// clip table, the seven frame stores (zero-filled), mbinfo and blocks, and
// opens the statistics output.  Called once after readparmfile and
// readquantmat.
void init();

}  // namespace enc
