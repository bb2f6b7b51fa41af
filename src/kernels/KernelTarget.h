#pragma once

// The regions that compile the vector step kernels for their instruction
// sets, in a build that itself targets only the x86-64 baseline. A region
// opens after all includes (so no shared inline function is compiled for
// the wider set, which the linker could then pick for the whole program)
// and holds one kernel's own namespace. Inside a region GCC does not define
// __AVX2__ or __AVX512F__: code there is gated by VDM_X86_KERNELS instead.

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VDM_X86_KERNELS 1
#define VDM_AVX2_REGION_BEGIN                                                                      \
    _Pragma("GCC push_options") _Pragma("GCC target(\"avx,avx2,bmi,bmi2,popcnt,lzcnt\")")
#define VDM_AVX512_REGION_BEGIN                                                                    \
    _Pragma("GCC push_options") _Pragma(                                                           \
        "GCC target(\"avx,avx2,bmi,bmi2,popcnt,lzcnt,avx512f,avx512dq,avx512vl,avx512bw\")")
#define VDM_REGION_END _Pragma("GCC pop_options")
// GCC 12's AVX-512 intrinsics fill unused operands from a self-initialised
// placeholder, which -Wuninitialized reports at every use: opened before
// <immintrin.h> is included, closed after the region.
#define VDM_AVX512_DIAGNOSTICS_BEGIN                                                               \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")           \
        _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define VDM_AVX512_DIAGNOSTICS_END _Pragma("GCC diagnostic pop")
#endif
