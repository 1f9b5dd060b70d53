// Which code paths the detection pass is built with.
//
// SPOTWATCH_X86 is 1 where the x86 vector paths (SSE2 / SSSE3 / AVX2 mask
// loops, BMI2 joining, conditional-move assembly) are compiled in: an x86
// processor, a GCC-compatible compiler, and no SPOTWATCH_PORTABLE (the CMake
// option of that name forces the portable path). Which x86 path runs is still
// chosen at start-up from what the processor supports. Everywhere else (ARM,
// RISC-V, ...) only the portable path is built: plain C++ that compilers
// vectorise for the machine at hand.
#pragma once

#if !defined(SPOTWATCH_PORTABLE) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define SPOTWATCH_X86 1
#else
#define SPOTWATCH_X86 0
#endif
