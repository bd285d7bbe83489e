// Depth-limited alpha-beta minimax with one-ply move ordering, collection of
// every move that ties for the best value, and the transposition table.
#include "engine.h"
#include "kernels.h"

#include <bit>
#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>

namespace quadrel::QUADREL_LEVEL {

namespace {

struct MoveCandidate {
    double score; // evaluate() of the position after the move, opponent to move
    uint64_t key; // position key after the move
    uint64_t flips;
    int square;
};

// Room for a node's child positions that is not zeroed first (an array of
// Position would be: its members have initialisers, 2 KB at every node, a
// few per cent of the search). A node writes each child before reading it.
class ChildPositions {
public:
    Position &put(int i, const Position &p) {
        return *::new (room_ + static_cast<size_t>(i) * sizeof(Position)) Position(p);
    }
    const Position *data() const { return std::launder(reinterpret_cast<const Position *>(room_)); }

private:
    alignas(Position) std::byte room_[MAX_MOVES * sizeof(Position)];
};
static_assert(std::is_trivially_copyable_v<Position> && std::is_trivially_destructible_v<Position>);

// Stable insertion sort: best score for the side to move first, equal scores
// in generation (row-major) order.
void sort_candidates(MoveCandidate *c, int count, bool descending) {
    for (int i = 1; i < count; ++i) {
        const MoveCandidate item = c[i];
        int j = i;
        if (descending)
            while (j > 0 && c[j - 1].score < item.score) c[j] = c[j - 1], --j;
        else
            while (j > 0 && c[j - 1].score > item.score) c[j] = c[j - 1], --j;
        c[j] = item;
    }
}

// max and min that keep the first argument when the second is NaN.
inline double raise_to(double x, double y) { return y > x ? y : x; }
inline double lower_to(double x, double y) { return y < x ? y : x; }

double answer_from_table(const AIData &ai, uint64_t key, double val,
                         std::vector<Square> *root_moves) {
    if (root_moves) *root_moves = ai.tt.moves_of(key);
    return val;
}

// Lists the legal moves in row-major order with their keys and ordering
// scores. Each move is played and taken back on `pos` itself, the position
// after it kept for scoring (all of them together): taking back gives
// flipped discs the opponent's colour, which later candidates see where a
// flipped cell held some other code. The legal moves and their flips stay
// the same through this, as a flipped disc stays an opponent disc.
[[gnu::flatten]] int generate(const AIData &ai, Position &pos, int32_t player, uint64_t key,
                              MoveCandidate *out) {
    const uint64_t own = own_discs(pos, player);
    const uint64_t opp = pos.occupied() & ~own;
    int count = 0;
    ChildPositions children;
    for (uint64_t moves = legal_moves(own, opp); moves; moves &= moves - 1) {
        const int sq = std::countr_zero(moves);
        const uint64_t flips = flips_of(own, opp, sq);
        apply_move(pos, sq, player, flips);
        children.put(count, pos);
        undo_move(pos, sq, player, flips);
        out[count++] = {0.0, child_key(ai, key, player, sq, flips), flips, sq};
    }
    double scores[MAX_MOVES];
    evaluate_many(children.data(), count, opponent_of(player), scores);
    for (int i = 0; i < count; ++i) out[i].score = scores[i];
    return count;
}

// The tied best moves so far and the value they reach.
struct BestMoves {
    double val;
    int count = 0;
    uint8_t squares[MAX_MOVES];

    explicit BestMoves(bool maximising)
        : val(maximising ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity()) {}

    // Takes a child's value; NaN changes nothing.
    void offer(bool maximising, double v, int square) {
        if (maximising ? v > val : v < val) {
            val = v;
            count = 0;
        } else if (v != val) {
            return;
        }
        squares[count++] = static_cast<uint8_t>(square);
    }
};

double finish(AIData &ai, const BestMoves &best, double alpha, double beta, int32_t depth,
              uint64_t key, std::vector<Square> *root_moves) {
    // An empty entry window searched only the first move of every node
    // below it, so its values are no bounds of anything: nothing is stored.
    // Only a root can have one (a node searches no child once a >= b), and
    // then so do all its descendants.
    if (!(alpha >= beta)) {
        const uint8_t flag = alpha >= best.val  ? FLAG_UPPER
                             : best.val >= beta ? FLAG_LOWER
                                                : FLAG_EXACT;
        ai.tt.store(key, best.val, flag, depth, best.squares, static_cast<size_t>(best.count));
    }
    if (root_moves) {
        root_moves->clear();
        for (int i = 0; i < best.count; ++i) root_moves->push_back(square_at(best.squares[i]));
    }
    return best.val;
}

// A node one ply above the leaves whose moves all restore the position when
// taken back. Each child is worth its ordering score, so the children need no
// sorting and no search: in sorted order the first child reaches the best
// score and later ones can only tie with it without moving the window. The
// first child in sorted order is the first one in row-major order among those
// with the best score, as the sort is stable.
[[gnu::flatten]] double search_last_ply(AIData &ai, const Position &pos, int32_t player,
                                        double alpha, double beta, double a, double b, uint64_t key,
                                        std::vector<Square> *root_moves) {
    const uint64_t own = own_discs(pos, player);
    const uint64_t opp = pos.occupied() & ~own;
    uint64_t moves = legal_moves(own, opp);
    if (moves == 0) return evaluate(pos, player);

    ChildPositions positions;
    double scores[MAX_MOVES];
    uint8_t squares[MAX_MOVES];
    int children = 0;
    for (; moves; moves &= moves - 1) {
        const int sq = std::countr_zero(moves);
        apply_move(positions.put(children, pos), sq, player, flips_of(own, opp, sq));
        squares[children++] = static_cast<uint8_t>(sq);
    }
    evaluate_many(positions.data(), children, opponent_of(player), scores);
    const bool maximising = player == BLACK;
    BestMoves best(maximising);
    for (int i = 0; i < children; ++i) best.offer(maximising, scores[i], squares[i]);
    const bool cut_at_first = maximising ? raise_to(a, best.val) >= b : a >= lower_to(b, best.val);
    if (cut_at_first) best.count = 1;
    g_search.nodes +=
        cut_at_first ? 1 : static_cast<uint64_t>(children); // the children a full loop visits
    return finish(ai, best, alpha, beta, 1, key, root_moves);
}

double search(AIData &ai, Position &pos, int32_t player, int32_t depth, double alpha, double beta,
              uint64_t key, std::vector<Square> *root_moves) {
    ++g_search.nodes;
    if (depth == 0) return evaluate(pos, player);
    // Nothing of this node is in the table yet, so it may be abandoned here.
    if (--g_search.calls_to_poll == 0) {
        g_search.calls_to_poll = SearchState::POLL_INTERVAL;
        if (g_search.poll) g_search.poll();
    }

    double a = alpha;
    double b = beta;
    TTProbe entry;
    if (ai.tt.probe(key, entry) && entry.depth >= depth) {
        if (entry.flag == FLAG_EXACT) return answer_from_table(ai, key, entry.val, root_moves);
        if (entry.flag == FLAG_LOWER)
            a = raise_to(alpha, entry.val);
        else if (entry.flag == FLAG_UPPER)
            b = lower_to(beta, entry.val);
        if (a >= b) return answer_from_table(ai, key, entry.val, root_moves);
    }

    // With only black and white discs and a black or white mover, taking a
    // move back restores the position exactly.
    const bool restores = (player == BLACK || player == WHITE) && pos.other == 0;
    if (depth == 1 && restores)
        return search_last_ply(ai, pos, player, alpha, beta, a, b, key, root_moves);

    MoveCandidate candidates[MAX_MOVES];
    const int count = generate(ai, pos, player, key, candidates);
    if (count == 0) return evaluate(pos, player);
    if (depth > 1)
        for (int i = 0; i < count; ++i) ai.tt.prefetch(candidates[i].key);

    const bool maximising = player == BLACK;
    sort_candidates(candidates, count, maximising);

    const int32_t next = opponent_of(player);
    BestMoves best(maximising);
    for (int i = 0; i < count; ++i) {
        const MoveCandidate &c = candidates[i];
        apply_move(pos, c.square, player, c.flips);
        const double v = search(ai, pos, next, depth - 1, a, b, c.key, nullptr);
        undo_move(pos, c.square, player, c.flips);
        best.offer(maximising, v, c.square);
        if (maximising)
            a = raise_to(a, v);
        else
            b = lower_to(b, v);
        if (a >= b) break;
    }
    return finish(ai, best, alpha, beta, depth, key, root_moves);
}

} // namespace

SearchResult search_root(AIData &ai, Board &board, int32_t player, int32_t depth, double alpha,
                         double beta, PollFn poll) {
    struct PollScope { // the poll belongs to this search only, however it ends
        explicit PollScope(PollFn p) { g_search.poll = p; }
        ~PollScope() { g_search.poll = nullptr; }
    } scope(poll);
    Position pos = position_from_board(board, player);
    SearchResult result{0.0, {}};
    result.val =
        search(ai, pos, player, depth, alpha, beta, full_key(ai, board, player), &result.moves);
    return result;
}

#define QUADREL_NAME_OF(level) #level
#define QUADREL_NAME(level) QUADREL_NAME_OF(level)
const Level LEVEL = {QUADREL_NAME(QUADREL_LEVEL),
                     search_root,
                     count_leaves,
                     legal_moves,
                     flips_of,
                     mobility,
                     mobility_8,
                     evaluate,
                     evaluate_many};
#undef QUADREL_NAME
#undef QUADREL_NAME_OF

} // namespace quadrel::QUADREL_LEVEL
