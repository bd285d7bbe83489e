// The hot code (rules, evaluation, search, the solver's search) compiled for
// AVX-512 (x86-64-v4 with VPOPCNTDQ), in the namespace quadrel::avx512; levels.cpp runs it
// where the processor has these instructions.
//
// Everything the sources include comes first, so that the inline functions
// and templates of the headers keep the baseline's instructions: only the
// functions defined under the target pragma get the level's. (A per-file
// -march would compile the headers' inline functions for the level too, and
// the linker could keep that copy for baseline callers.)
#define QUADREL_LEVEL avx512
#define QUADREL_LEVEL_NUMBER 4

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "engine.h"
#include "game_search.h"
#include "kernels.h"
#include "pattern_eval.h"
#include "solver.h"

#pragma GCC push_options
#pragma GCC target("arch=x86-64-v4,avx512vpopcntdq")
// GCC 12 warns about its own AVX-512 reduction intrinsics when they are
// compiled under a target pragma (an undefined half register it starts from).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// clang-format off
#include "rules.cpp"
#include "evaluate.cpp"
#include "search.cpp"
#include "solve.cpp"
#include "pattern_eval.cpp"
#include "game_search.cpp"
// clang-format on

#pragma GCC diagnostic pop
#pragma GCC pop_options
