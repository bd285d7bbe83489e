// The search under the real rules (see game_search.h), compiled for every
// level.
//
// Fail-soft negamax with principal-variation search. Moves are tried in
// the order: the table's best move, then by the value of a shallow search
// (the evaluation itself two and three moves above the leaves, a search
// of a third of the depth further up). A pass takes no move of the depth,
// so every position with the same discs is searched to the same depth in
// an iteration, and the table's bounds of the iteration before never stand
// in for this one's.
#include "game_search.h"
#include "solver.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>

namespace quadrel::QUADREL_LEVEL {

namespace game {
namespace {

#ifdef QUADREL_RULES_INLINE
// A level's file includes the rules before this file: their bodies inline
// into the search (see solve.cpp).
[[gnu::always_inline]] inline uint64_t legal_moves(uint64_t own, uint64_t opp) {
    return legal_moves_inline(own, opp);
}
[[gnu::always_inline]] inline uint64_t flips_of(uint64_t own, uint64_t opp, int square) {
    return flips_inline(own, opp, square);
}
#endif

constexpr int S = EVAL_SCALE;
constexpr int INF = 64 * S + 1; // beyond every value
constexpr int MAX_MOVES = 32;   // more legal moves than any position has
constexpr uint8_t NO_MOVE = 64;
constexpr int ASPIRATION = 2 * S; // the first window's half width around the last value
constexpr int PROBCUT_MIN = 4;    // the least depth of a selective cut-off
// Checks of the clock and the node budget: every CHECK_NODES nodes.
constexpr uint64_t CHECK_NODES = 1024;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The score of a finished game: the empty squares go to the winner.
inline int final_score(uint64_t own, uint64_t opp) {
    const int o = std::popcount(own), p = std::popcount(opp);
    const int diff = o - p;
    const int empties = 64 - o - p;
    return S * (diff > 0 ? diff + empties : diff < 0 ? diff - empties : 0);
}

inline int empties_of(uint64_t own, uint64_t opp) { return std::popcount(~(own | opp)); }

struct Stopped {};

struct Move {
    uint64_t flips;
    int square;
    int key; // higher goes first
};

class Search {
public:
    Search(const GameLimits &limits, GameTable *table, const EvalWeights &weights)
        : limits_(limits), weights_(weights), started_(now()),
          next_poll_(started_ + limits.poll_seconds) {
        if (table) {
            table->ensure();
            buckets_ = table->buckets();
            shift_ = table->shift();
            date_ = table->next_date();
        }
        check_at_ = limits.nodes ? std::min(limits.nodes, CHECK_NODES) : CHECK_NODES;
    }

    uint64_t nodes = 0;
    double started() const { return started_; }

    // The value within (alpha, beta); otherwise a bound on the far side of it.
    int search(uint64_t own, uint64_t opp, int alpha, int beta, int depth) {
        visit();
        const uint64_t moves = legal_moves(own, opp);
        if (depth == 0) return leaf(own, opp, moves);
        if (!moves) {
            if (!legal_moves(opp, own)) return final_score(own, opp);
            return -search(opp, own, -beta, -alpha, depth);
        }
        GameBucket *b = bucket(own, opp);
        const int slot = find(b, own, opp);
        int first = NO_MOVE;
        if (slot >= 0) {
            first = b->move[slot];
            if (b->depth[slot] >= depth) {
                const int v = b->value[slot];
                switch (b->kind[slot] & 3) {
                case BOUND_EXACT: return v;
                case BOUND_LOWER:
                    if (v >= beta) return v;
                    break;
                case BOUND_UPPER:
                    if (v <= alpha) return v;
                    break;
                default: break;
                }
            }
        }
        int cut;
        if (beta - alpha == 1 && probcut(own, opp, alpha, depth, cut)) return cut;
        Move list[MAX_MOVES];
        const int count = list_moves(own, opp, moves, list);
        order(own, opp, depth, first, list, count);
        int best = -INF, best_move = NO_MOVE, a = alpha;
        for (int i = 0; i < count; ++i) {
            select(list, i, count);
            const Move &m = list[i];
            const int v = value_of_move(own, opp, m, a, beta, depth, i == 0);
            if (v > best) {
                best = v;
                best_move = m.square;
                if (v > a) a = v;
                if (a >= beta) break;
            }
        }
        store(own, opp, depth, best, alpha, beta, best_move);
        return best;
    }

    // The value of a move at a node `depth` moves deep, best so far `a`:
    // the first move with the node's window, the others with a null
    // window first and again with the window when they come inside it.
    int value_of_move(uint64_t own, uint64_t opp, const Move &m, int a, int beta, int depth,
                      bool first) {
        const uint64_t child_own = opp ^ m.flips, child_opp = own ^ m.flips ^ bit(m.square);
        if (first) return -search(child_own, child_opp, -beta, -a, depth - 1);
        const int v = -search(child_own, child_opp, -a - 1, -a, depth - 1);
        if (v > a && v < beta) return -search(child_own, child_opp, -beta, -a, depth - 1);
        return v;
    }

    // The value of a position `depth` moves deep from scratch: no table.
    int plain(uint64_t own, uint64_t opp, int alpha, int beta, int depth) {
        const uint64_t moves = legal_moves(own, opp);
        if (depth == 0) return leaf(own, opp, moves);
        if (!moves) {
            if (!legal_moves(opp, own)) return final_score(own, opp);
            return -plain(opp, own, -beta, -alpha, depth);
        }
        Move list[MAX_MOVES];
        const int count = list_moves(own, opp, moves, list);
        order(own, opp, depth, NO_MOVE, list, count);
        int best = -INF;
        for (int i = 0; i < count; ++i) {
            select(list, i, count);
            const Move &m = list[i];
            const int v = -plain(opp ^ m.flips, own ^ m.flips ^ bit(m.square), -beta,
                                 -std::max(alpha, best), depth - 1);
            best = std::max(best, v);
            if (best >= beta) break;
        }
        return best;
    }

    // The root's moves, ordered for the first iteration.
    int root_moves(uint64_t own, uint64_t opp, Move *list) {
        const int count = list_moves(own, opp, legal_moves(own, opp), list);
        order(own, opp, 2, NO_MOVE, list, count);
        std::stable_sort(list, list + count,
                         [](const Move &x, const Move &y) { return x.key > y.key; });
        return count;
    }

    // The value of the root's moves at `depth` within (alpha, beta), the
    // best of them moved first; the others keep their order.
    int search_root(uint64_t own, uint64_t opp, Move *list, int count, int alpha, int beta,
                    int depth) {
        int best = -INF, a = alpha;
        for (int i = 0; i < count; ++i) {
            const Move &m = list[i];
            const int v = value_of_move(own, opp, m, a, beta, depth, i == 0);
            if (v > best) {
                best = v;
                std::rotate(list, list + i, list + i + 1);
                if (v > a) a = v;
                if (a >= beta) break;
            }
        }
        store(own, opp, depth, best, alpha, beta, list[0].square);
        return best;
    }

    // The line the table gives from a position: at each step its best
    // move, as long as that is a legal move; -1 for a pass.
    void line_from(uint64_t own, uint64_t opp, int length, std::vector<int> &line) {
        for (int steps = 0; steps < length;) {
            const uint64_t moves = legal_moves(own, opp);
            if (!moves) {
                if (!legal_moves(opp, own)) return;
                line.push_back(-1);
                std::swap(own, opp);
                continue;
            }
            const GameBucket *b = bucket(own, opp);
            const int slot = find(b, own, opp);
            if (slot < 0 || b->move[slot] >= 64 || !(moves & bit(b->move[slot]))) return;
            const int sq = b->move[slot];
            line.push_back(sq);
            const uint64_t f = flips_of(own, opp, sq);
            const uint64_t next_own = opp ^ f;
            opp = own ^ f ^ bit(sq);
            own = next_own;
            ++steps;
        }
    }

private:
    void visit() {
        if (++nodes >= check_at_) check();
    }

    void check() {
        if (limits_.nodes && nodes >= limits_.nodes) throw Stopped{};
        if (limits_.seconds > 0 || limits_.poll) {
            const double t = now();
            if (limits_.seconds > 0 && t - started_ >= limits_.seconds) throw Stopped{};
            if (limits_.poll && t >= next_poll_) {
                next_poll_ = t + limits_.poll_seconds;
                limits_.poll();
            }
        }
        check_at_ = nodes + CHECK_NODES;
        if (limits_.nodes) check_at_ = std::min(check_at_, limits_.nodes);
    }

    // A selective cut-off at a null-window node: a search of half the
    // depth whose value is so far beyond the window that the full depth
    // would almost never bring it back (the values of depth d and d / 2
    // differ by a standard deviation of about 2.5 to 3.5 discs up to 43
    // empties and 1.2 to 2.4 above, with a mean within half a disc) is
    // taken for the full depth's bound; `cut` gets it.
    bool probcut(uint64_t own, uint64_t opp, int alpha, int depth, int &cut) {
        if (!limits_.probcut || depth < PROBCUT_MIN) return false;
        const int empties = empties_of(own, opp);
        if (depth >= empties) return false; // the end of the game is within reach: exact
        const int margin = (empties >= 44 ? 3 : 9) * S / 2; // 1.5 standard deviations
        const int shallow = depth / 2;
        const int up = alpha + 1 + margin;
        if (up < 64 * S && search(own, opp, up - 1, up, shallow) >= up)
            return cut = alpha + 1, true;
        const int down = alpha - margin;
        if (down > -64 * S && search(own, opp, down, down + 1, shallow) <= down)
            return cut = alpha, true;
        return false;
    }

    int leaf(uint64_t own, uint64_t opp, uint64_t moves) const {
        const uint64_t theirs = legal_moves(opp, own);
        if (!moves && !theirs) return final_score(own, opp);
        return evaluate_discs(weights_, own, opp, moves, theirs);
    }

    static int list_moves(uint64_t own, uint64_t opp, uint64_t moves, Move *out) {
        int count = 0;
        for (; moves; moves &= moves - 1) {
            const int sq = std::countr_zero(moves);
            out[count++] = {flips_of(own, opp, sq), sq, 0};
        }
        return count;
    }

    // Keys for the moves of a node `depth` moves above the leaves: the
    // table's move first, then the best by a shallow search (none a move
    // above the leaves, where the children are the leaves).
    void order(uint64_t own, uint64_t opp, int depth, int first, Move *list, int count) {
        if (depth >= 2) {
            const int shallow = depth <= 3 ? 0 : (depth - 1) / 3;
            for (int i = 0; i < count; ++i) {
                Move &m = list[i];
                const uint64_t child_own = opp ^ m.flips, child_opp = own ^ m.flips ^ bit(m.square);
                m.key = shallow == 0
                            ? -leaf(child_own, child_opp, legal_moves(child_own, child_opp))
                            : -search(child_own, child_opp, -INF, INF, shallow);
            }
        }
        for (int i = 0; i < count; ++i)
            if (list[i].square == first) list[i].key = 1 << 20;
    }

    static void select(Move *moves, int i, int count) {
        int best = i;
        for (int j = i + 1; j < count; ++j)
            if (moves[j].key > moves[best].key) best = j;
        if (best != i) std::swap(moves[i], moves[best]);
    }

    // ------------------------------------------------------- the table ---

    GameBucket *bucket(uint64_t own, uint64_t opp) const {
        if (!buckets_) return nullptr;
        const uint64_t h = (own ^ (opp * 0x9E3779B97F4A7C15ULL)) * 0xD6E8FEB86659FD93ULL;
        return buckets_ + (h >> shift_);
    }

    static int find(const GameBucket *b, uint64_t own, uint64_t opp) {
        if (!b) return -1;
        for (int i = 0; i < 3; ++i)
            if (b->kind[i] && b->discs[2 * i] == own && b->discs[2 * i + 1] == opp) return i;
        return -1;
    }

    // Keeps the result of a node searched within (alpha, beta): in the
    // position's slot, or else a free one, one of an earlier search, or the
    // one searched least deep.
    void store(uint64_t own, uint64_t opp, int depth, int value, int alpha, int beta, int move) {
        if (!buckets_) return;
        GameBucket *b = bucket(own, opp);
        int slot = find(b, own, opp);
        if (slot < 0) {
            int least = 1 << 20;
            for (int i = 0; i < 3; ++i) {
                const int worth = b->kind[i] == 0              ? -1
                                  : (b->kind[i] >> 2) == date_ ? 256 + b->depth[i]
                                                               : b->depth[i];
                if (worth < least) least = worth, slot = i;
            }
            b->discs[2 * slot] = own;
            b->discs[2 * slot + 1] = opp;
        } else if (b->depth[slot] > depth && (b->kind[slot] >> 2) == date_) {
            return; // a deeper bound of this search stays
        }
        const uint8_t bound = value <= alpha  ? BOUND_UPPER
                              : value >= beta ? BOUND_LOWER
                                              : BOUND_EXACT;
        b->value[slot] = static_cast<int16_t>(value);
        b->depth[slot] = static_cast<uint8_t>(depth);
        b->move[slot] = static_cast<uint8_t>(move);
        b->kind[slot] = static_cast<uint8_t>(date_ << 2 | bound);
    }

    const GameLimits &limits_;
    const EvalWeights &weights_;
    GameBucket *buckets_ = nullptr;
    int shift_ = 64;
    uint8_t date_ = 0;
    double started_;
    double next_poll_;
    uint64_t check_at_;
};

// Iterative deepening with aspiration windows from a root that has a move.
void deepen(Search &search, uint64_t own, uint64_t opp, const GameLimits &limits, GameResult &out) {
    Move list[MAX_MOVES];
    const int count = search.root_moves(own, opp, list);
    out.move = list[0].square;
    const int empties = empties_of(own, opp);
    int last = 0;
    try {
        for (int depth = 1; depth <= std::max(1, limits.depth); ++depth) {
            const double began = now();
            int width = ASPIRATION;
            int alpha = depth == 1 ? -INF : std::max(-INF, last - width);
            int beta = depth == 1 ? INF : std::min(INF, last + width);
            int value;
            for (;;) {
                value = search.search_root(own, opp, list, count, alpha, beta, depth);
                if (value <= alpha && alpha > -INF) {
                    width *= 2;
                    alpha = std::max(-INF, value - width);
                } else if (value >= beta && beta < INF) {
                    width *= 2;
                    beta = std::min(INF, value + width);
                } else {
                    break;
                }
            }
            last = value;
            out.value = value;
            out.depth = depth;
            out.move = list[0].square;
            // Every line of this depth reached the end of the game.
            out.exact = depth >= empties;
            if (out.exact) break;
            // The next depth takes a few times this one: not started when it
            // cannot finish in the time left.
            const double t = now();
            if (limits.seconds > 0 && (t - search.started()) + 2 * (t - began) > limits.seconds)
                break;
        }
    } catch (const Stopped &) {
    }
    if (out.depth == 0) out.value = list[0].key;
    out.line.push_back(out.move);
    const uint64_t f = flips_of(own, opp, out.move);
    search.line_from(opp ^ f, own ^ f ^ bit(out.move), std::max(0, out.depth - 1), out.line);
}

// Solves a root with a move exactly; false when a budget ran out first.
bool solve_root(uint64_t own, uint64_t opp, const GameLimits &limits, double spent,
                uint64_t nodes_spent, SolveTable &table, GameResult &out) {
    SolveLimits solve_limits;
    if (limits.seconds > 0) solve_limits.seconds = std::max(1e-6, limits.seconds - spent);
    if (limits.nodes)
        solve_limits.nodes = limits.nodes > nodes_spent ? limits.nodes - nodes_spent : 1;
    solve_limits.poll = limits.poll;
    solve_limits.poll_seconds = limits.poll_seconds;
    static const SolverLevel &solver = solver_level(LEVEL);
    const Solution solution = solve_at(solver, own, opp, false, solve_limits, table);
    out.nodes += solution.nodes;
    if (!solution.solved) return false;
    out.value = solution.score * S;
    out.exact = true;
    out.depth = empties_of(own, opp);
    out.move = solution.best.front();
    out.line = solution.line;
    return true;
}

GameResult search_moving(uint64_t own, uint64_t opp, const GameLimits &limits, GameTable &table,
                         SolveTable &solve_table, const EvalWeights &weights) {
    GameResult out;
    Search search(limits, &table, weights);
    const int empties = empties_of(own, opp);
    if (empties <= limits.exact_empties) {
        // A shallow answer first, kept when the solve does not finish.
        GameLimits shallow = limits;
        shallow.depth = std::min(limits.depth, 4);
        deepen(search, own, opp, shallow, out);
        out.nodes = search.nodes;
        GameResult solved;
        solved.nodes = out.nodes;
        if (solve_root(own, opp, limits, now() - search.started(), search.nodes, solve_table,
                       solved))
            out = solved;
        else
            out.nodes = solved.nodes;
    } else {
        deepen(search, own, opp, limits, out);
        out.nodes = search.nodes;
    }
    out.seconds = now() - search.started();
    return out;
}

GameResult search_position(uint64_t own, uint64_t opp, const GameLimits &limits, GameTable &table,
                           SolveTable &solve_table, const EvalWeights &weights) {
    own &= ~opp;
    if (legal_moves(own, opp)) return search_moving(own, opp, limits, table, solve_table, weights);
    if (legal_moves(opp, own)) {
        GameResult out = search_moving(opp, own, limits, table, solve_table, weights);
        out.value = -out.value;
        out.passes = true;
        out.line.insert(out.line.begin(), -1);
        return out;
    }
    GameResult out;
    out.value = final_score(own, opp);
    out.exact = true;
    return out;
}

int value_at_depth(uint64_t own, uint64_t opp, int depth, const EvalWeights &weights) {
    const GameLimits limits;
    Search search(limits, nullptr, weights);
    return search.plain(own & ~opp, opp, -INF, INF, depth);
}

} // namespace
} // namespace game

#define QUADREL_NAME_OF(level) #level
#define QUADREL_NAME(level) QUADREL_NAME_OF(level)
const GameSearchLevel GAME_SEARCH = {QUADREL_NAME(QUADREL_LEVEL), game::search_position,
                                     game::value_at_depth};
#undef QUADREL_NAME
#undef QUADREL_NAME_OF

} // namespace quadrel::QUADREL_LEVEL
