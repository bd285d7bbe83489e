// What the tests (tests/cpp) and the benchmarks reach of the engine's
// insides, beside what engine.h gives every caller. No product code
// includes it.
#pragma once

#include "engine.h"
#include "table_loader.h"
