// What the tests (tests/cpp), the benchmarks and the fitting of the
// solver's ordering weights (scripts/train_order.cpp) reach of the engine's
// insides, beside what engine.h gives every caller: each level's hot code,
// the solver's insides, the table's bulk loader and a look into a table.
// No product code includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "game_search.h"
#include "kernels.h"
#include "pattern_eval.h"
#include "solver.h"
#include "table_loader.h"

namespace quadrel {

// What the tests see of a table's insides.
struct TableInside {
    static bool moving_pages(const TranspositionTable &t) { return t.split_ != 0; }
    static uint64_t steps(const TranspositionTable &t) { return t.growth_steps_; }
    static size_t side_entries(const TranspositionTable &t) { return t.side_count_; }
    // The key whose mixed form is `hashed`: pages ascend with the mixed key
    // in every layout, so keys of a narrow run of mixed keys share a page.
    static uint64_t key_mixed_to(const TranspositionTable &t, uint64_t hashed) {
        return t.original_key(hashed);
    }
};

} // namespace quadrel
