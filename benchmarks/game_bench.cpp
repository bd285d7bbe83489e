// The evaluation in discs and the search under the real rules, side by
// side with the minimax search, in one run:
//   game_bench WEIGHTS [--threads N] [--quick] [--section NAME]...
// - the evaluation's mean absolute error against exact results at 20, 24
//   and 28 empties, on positions of games of another seed than training's;
// - the discs a move loses against perfect play (labelled by the solver)
//   on positions of 20 to 26 empties, at 0.1 s a move, for both searches;
// - a match against the minimax search at 0.1 s a move from varied
//   openings (8 to 12 random first moves, each opening with both colours),
//   one between the new search at 0.1 s and at 0.01 s, and one between
//   the new search with and without its selective cut-offs;
// - positions evaluated a second, and nodes per second of both searches on
//   midgame positions.
// Work is spread over processes (the minimax search keeps its state in
// the process), each search single-threaded; both searches run under the
// same conditions in the same processes.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "testing.h"
#include "varied_games.h"

using namespace quadrel;
using bench::Board2;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs fn(i) for i in [0, count) in `workers` processes; R is copied back
// through a pipe.
template <typename R>
std::vector<R> in_workers(int workers, size_t count, const std::function<R(size_t)> &fn) {
    std::vector<R> out(count);
    std::vector<int> pipes;
    std::vector<pid_t> children;
    for (int w = 0; w < workers; ++w) {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            for (size_t i = static_cast<size_t>(w); i < count; i += static_cast<size_t>(workers)) {
                const R r = fn(i);
                if (write(fds[1], &i, sizeof i) != sizeof i ||
                    write(fds[1], &r, sizeof r) != sizeof r)
                    _exit(1);
            }
            _exit(0);
        }
        close(fds[1]);
        pipes.push_back(fds[0]);
        children.push_back(pid);
    }
    for (int fd : pipes) {
        size_t i;
        R r;
        while (read(fd, &i, sizeof i) == sizeof i && read(fd, &r, sizeof r) == sizeof r) out[i] = r;
        close(fd);
    }
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    return out;
}

// ------------------------------------------------------ the two searches ---

struct Tables {
    // Tables for each side of a game, so that neither reads what the
    // other's searches found.
    std::array<GameTable, 2> game{GameTable{size_t{64} << 20}, GameTable{size_t{64} << 20}};
    std::array<SolveTable, 2> solves{SolveTable{size_t{32} << 20}, SolveTable{size_t{32} << 20}};
    SolveTable labels{size_t{32} << 20}; // the solves that label positions
    AIData ai;
    Tables() { init_zobrist_from_seed(ai, 1); }
    void clear() {
        for (GameTable &t : game) t.clear();
        ai.tt.clear();
    }
};

Tables &tables() {
    static Tables *t = new Tables;
    return *t;
}

std::shared_ptr<const EvalWeights> g_weights;

// The empties from which the new search solves: what its solver finishes
// within the time of a move most of the time here.
int exact_empties_for(double seconds) { return seconds >= 0.1 ? 16 : seconds >= 0.025 ? 14 : 12; }

struct Chosen {
    int move;
    uint64_t nodes;
    double seconds;
    int depth;
};

Chosen new_move(const Board2 &b, double seconds, bool selective = true, int side = 0) {
    GameLimits limits;
    limits.seconds = seconds;
    limits.probcut = selective;
    limits.exact_empties = exact_empties_for(seconds);
    const GameResult r =
        game_search(b.own, b.opp, limits, tables().game[side], tables().solves[side], *g_weights);
    return {r.move, r.nodes, r.seconds, r.depth};
}

double g_deadline = 0;
struct DeadlinePassed {};
void poll_deadline() {
    if (now() > g_deadline) throw DeadlinePassed{};
}

// The minimax search, deeper and deeper until the time is spent: the
// first move of the deepest depth finished, never starting a depth that
// cannot be expected to finish.
Chosen minimax_move(const Board2 &b, double seconds) {
    Board cells{};
    for (int sq = 0; sq < 64; ++sq)
        cells[row_of(sq)][col_of(sq)] = (b.own & bit(sq)) ? BLACK : (b.opp & bit(sq)) ? WHITE : 0;
    const double started = now();
    g_deadline = started + seconds;
    const uint64_t nodes_before = nodes_searched();
    Chosen c{std::countr_zero(legal_moves(b.own, b.opp)), 0, 0, 0};
    for (int depth = 1; depth <= 60; ++depth) {
        const double began = now();
        try {
            const SearchResult r =
                minimax(tables().ai, cells, BLACK, depth, -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::infinity(), poll_deadline);
            if (!r.moves.empty()) c.move = square_index(r.moves[0].col, r.moves[0].row);
            c.depth = depth;
        } catch (const DeadlinePassed &) {
            break;
        }
        const double t = now();
        if ((t - started) + 2 * (t - began) > seconds) break;
        if (depth >= b.empties()) break;
    }
    c.nodes = nodes_searched() - nodes_before;
    c.seconds = now() - started;
    return c;
}

// The new search, at a tenth of the time, without selective cut-offs,
// and the minimax search.
enum class Player { fresh, quick, full_width, minimax };

Chosen choose(Player p, const Board2 &b, double seconds, int side) {
    if (p == Player::minimax) return minimax_move(b, seconds);
    return new_move(b, p == Player::quick ? seconds / 10 : seconds, p != Player::full_width, side);
}

int solved_score(const Board2 &b) {
    static const SolverLevel &solver = solver_level(fastest_level());
    return solve_at(solver, b.own, b.opp, false, SolveLimits{}, tables().labels).score;
}

// ----------------------------------------------------------- the figures ---

// One position of `empties` from game `index` of `seed`, or false.
bool position_at(uint64_t seed, uint64_t index, int empties, Board2 &out) {
    const bench::VariedGame game = bench::varied_game(seed, index);
    for (const Board2 &p : game.positions)
        if (p.empties() == empties) return out = p, true;
    return false;
}

std::vector<Board2> positions(uint64_t seed, int empties, int count) {
    std::vector<Board2> out;
    Board2 b;
    for (uint64_t i = 0; static_cast<int>(out.size()) < count; ++i)
        if (position_at(seed, i, empties, b)) out.push_back(b);
    return out;
}

void mean_absolute_error(int workers, const std::array<int, 3> &counts) {
    static const EvalLevel &eval = eval_level(fastest_level());
    const int empties[3] = {20, 24, 28};
    for (int k = 0; k < 3; ++k) {
        if (counts[k] == 0) continue;
        const std::vector<Board2> spots = positions(2, empties[k], counts[k]);
        struct Error {
            double error;
        };
        const double t0 = now();
        const std::vector<Error> errors = in_workers<Error>(workers, spots.size(), [&](size_t i) {
            const Board2 &b = spots[i];
            const int exact = solved_score(b);
            return Error{
                std::abs(eval.evaluate(*g_weights, b.own, b.opp) / double(EVAL_SCALE) - exact)};
        });
        double sum = 0;
        for (const Error &e : errors) sum += e.error;
        std::printf(
            "evaluation MAE at %d empties: %.2f discs (%zu held-out positions, solved in %.0f s)\n",
            empties[k], sum / static_cast<double>(errors.size()), errors.size(), now() - t0);
        std::fflush(stdout);
    }
}

void disc_loss(int workers, int each, double seconds) {
    std::vector<Board2> spots;
    for (int e = 20; e <= 26; ++e)
        for (const Board2 &b : positions(4, e, each)) spots.push_back(b);
    struct Loss {
        int fresh, minimax_loss;
        int fresh_depth, minimax_depth;
    };
    const double t0 = now();
    const std::vector<Loss> losses = in_workers<Loss>(workers, spots.size(), [&](size_t i) {
        const Board2 &b = spots[i];
        tables().clear();
        const int best = solved_score(b);
        auto loss_of = [&](int move) { return best + solved_score(bench::play(b, move)); };
        // Alternating which runs first.
        Chosen f{}, s{};
        if (i % 2) {
            f = new_move(b, seconds);
            s = minimax_move(b, seconds);
        } else {
            s = minimax_move(b, seconds);
            f = new_move(b, seconds);
        }
        return Loss{loss_of(f.move), loss_of(s.move), f.depth, s.depth};
    });
    double fresh = 0, minimax_loss = 0, fd = 0, sd = 0;
    int fresh_perfect = 0, minimax_perfect = 0;
    for (const Loss &l : losses) {
        fresh += l.fresh, minimax_loss += l.minimax_loss, fd += l.fresh_depth,
            sd += l.minimax_depth;
        fresh_perfect += l.fresh == 0;
        minimax_perfect += l.minimax_loss == 0;
    }
    const double n = static_cast<double>(losses.size());
    std::printf(
        "disc loss a move at %.2f s a move, %zu positions of 20-26 empties (solved in %.0f s):\n"
        "  new search     %.2f discs (perfect in %d, mean depth %.1f)\n"
        "  minimax search %.2f discs (perfect in %d, mean depth %.1f)\n",
        seconds, losses.size(), now() - t0, fresh / n, fresh_perfect, fd / n, minimax_loss / n,
        minimax_perfect, sd / n);
    std::fflush(stdout);
}

// The final disc difference for the first player of a game from `opening`
// between `first` (moving first there) and `second`.
int play_game(const Board2 &opening, Player first, Player second, double seconds) {
    tables().clear();
    Board2 b = opening;
    bool first_to_move = true;
    for (;;) {
        if (!legal_moves(b.own, b.opp)) {
            if (!legal_moves(b.opp, b.own)) break;
            std::swap(b.own, b.opp);
            first_to_move = !first_to_move;
            continue;
        }
        const Chosen c = choose(first_to_move ? first : second, b, seconds, first_to_move ? 0 : 1);
        b = bench::play(b, c.move);
        first_to_move = !first_to_move;
    }
    const int o = std::popcount(b.own), p = std::popcount(b.opp), e = 64 - o - p;
    const int mover = o > p ? o - p + e : o < p ? o - p - e : 0;
    return first_to_move ? mover : -mover;
}

std::vector<Board2> openings(int count) {
    std::vector<Board2> out;
    std::mt19937_64 rng(5);
    while (static_cast<int>(out.size()) < count) {
        Board2 b = bench::start_board();
        const int plies = 8 + static_cast<int>(rng() % 5);
        bool ok = true;
        for (int ply = 0; ply < plies && ok; ++ply) {
            uint64_t moves = legal_moves(b.own, b.opp);
            if (!moves) {
                ok = false;
                break;
            }
            for (int skip = static_cast<int>(rng() % std::popcount(moves)); skip > 0; --skip)
                moves &= moves - 1;
            b = bench::play(b, std::countr_zero(moves));
        }
        if (ok && legal_moves(b.own, b.opp)) out.push_back(b);
    }
    return out;
}

void match(int workers, const char *label, Player a, Player b, int count, double seconds) {
    const std::vector<Board2> starts = openings(count);
    struct Game {
        int a_discs; // for a
    };
    const double t0 = now();
    const std::vector<Game> games = in_workers<Game>(workers, 2 * starts.size(), [&](size_t i) {
        const Board2 &o = starts[i / 2];
        // Both colours: a moves first in one game, second in the other.
        return Game{i % 2 == 0 ? play_game(o, a, b, seconds) : -play_game(o, b, a, seconds)};
    });
    double points = 0, discs = 0;
    int wins = 0, draws = 0;
    for (const Game &g : games) {
        points += g.a_discs > 0 ? 1.0 : g.a_discs == 0 ? 0.5 : 0.0;
        wins += g.a_discs > 0;
        draws += g.a_discs == 0;
        discs += g.a_discs;
    }
    const double n = static_cast<double>(games.size());
    std::printf(
        "%s: %zu games, %.1f%% of the points (%d won, %d drawn, %d lost), %+.1f discs a game "
        "(%.0f s)\n",
        label, games.size(), 100 * points / n, wins, draws,
        static_cast<int>(games.size()) - wins - draws, discs / n, now() - t0);
    std::fflush(stdout);
}

// Positions evaluated a second: the midgame positions of a few hundred
// games, evaluated again and again.
void evaluations_per_second() {
    static const EvalLevel &eval = eval_level(fastest_level());
    std::vector<Board2> spots;
    for (uint64_t g = 0; g < 300; ++g)
        for (const Board2 &b : bench::varied_game(7, g).positions)
            if (b.empties() >= 20 && b.empties() <= 44) spots.push_back(b);
    const int rounds = 40;
    int64_t sum = 0;
    const double t0 = now();
    for (int r = 0; r < rounds; ++r)
        for (const Board2 &b : spots) sum += eval.evaluate(*g_weights, b.own, b.opp);
    const double t = now() - t0;
    std::printf("evaluation: %.1f M positions a second (%zu positions of 20-44 empties, %d times; "
                "mobility included; checksum %lld)\n",
                static_cast<double>(spots.size()) * rounds / t / 1e6, spots.size(), rounds,
                static_cast<long long>(sum));
    std::fflush(stdout);
}

void nodes_per_second(int count, double seconds) {
    std::vector<Board2> spots;
    for (int e : {40, 36, 32})
        for (const Board2 &b : positions(6, e, count)) spots.push_back(b);
    uint64_t fn = 0, sn = 0;
    double ft = 0, st = 0;
    for (size_t i = 0; i < spots.size(); ++i) {
        tables().clear();
        for (int k = 0; k < 2; ++k) {
            const bool fresh_now = (i + static_cast<size_t>(k)) % 2 == 0; // alternating
            const Chosen c =
                fresh_now ? new_move(spots[i], seconds) : minimax_move(spots[i], seconds);
            (fresh_now ? fn : sn) += c.nodes;
            (fresh_now ? ft : st) += c.seconds;
        }
    }
    std::printf(
        "midgame nodes a second (%zu positions of 32-40 empties, %.2f s each): new search %.2f M, "
        "minimax search %.2f M (ratio %.2f)\n",
        spots.size(), seconds, static_cast<double>(fn) / ft / 1e6,
        static_cast<double>(sn) / st / 1e6,
        (static_cast<double>(fn) / ft) / (static_cast<double>(sn) / st));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: game_bench WEIGHTS [--threads N] [--quick] [--section "
                             "nps|mae|loss|match|levels|selective]...\n");
        return 2;
    }
    int workers = 4;
    bool quick = false;
    std::vector<std::string> sections;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
            workers = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--section") && i + 1 < argc)
            sections.emplace_back(argv[++i]);
        else if (!std::strcmp(argv[i], "--quick"))
            quick = true;
    }
    auto wanted = [&](const char *name) {
        return sections.empty() ||
               std::find(sections.begin(), sections.end(), name) != sections.end();
    };
    auto weights = std::make_shared<EvalWeights>();
    const std::string problem = read_eval_weights(argv[1], *weights);
    if (!problem.empty()) {
        std::fprintf(stderr, "game_bench: %s %s\n", argv[1], problem.c_str());
        return 1;
    }
    g_weights = weights;
    std::printf("game_bench: %s, %d processes, level %s\n", argv[1], workers, fastest_level().name);
    if (wanted("eval")) evaluations_per_second();
    if (wanted("nps")) nodes_per_second(quick ? 2 : 8, quick ? 0.1 : 0.5);
    if (wanted("mae"))
        mean_absolute_error(workers,
                            quick ? std::array<int, 3>{40, 8, 0} : std::array<int, 3>{300, 64, 8});
    if (wanted("loss")) disc_loss(workers, quick ? 2 : 10, 0.1);
    if (wanted("match"))
        match(workers, "new search against the minimax search at 0.1 s a move", Player::fresh,
              Player::minimax, quick ? 4 : 50, 0.1);
    if (wanted("levels"))
        match(workers, "new search at 0.1 s against itself at 0.01 s", Player::fresh, Player::quick,
              quick ? 4 : 30, 0.1);
    if (wanted("selective"))
        match(workers, "new search with selective cut-offs against without, 0.1 s a move",
              Player::fresh, Player::full_width, quick ? 4 : 50, 0.1);
    return 0;
}
