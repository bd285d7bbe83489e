// The endgame solver's speed, single-threaded, each position from an empty
// table:
//   solve_bench random FROM TO STEP COUNT   seeded random games, COUNT a size
//   solve_bench hard EMPTIES COUNT          positions chosen for being hard
//   solve_bench plain FROM TO COUNT         against the plain minimax
//   solve_bench ffo PATH FIRST LAST [every] the FFO endgame test suite
//   solve_bench perfect EMPTIES COUNT       against perfect move ordering
// Prints time, nodes and nodes per second; `ffo` checks every score the
// file gives (with `every`, every move's; otherwise the best moves' score).
// Times are the processor time of the process (on a machine shared with
// other work the wall clock, also printed, counts their time too).
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "plain_solver.h"
#include "random_spot.h"
#include "testing.h"

using namespace quadrel;
using bench::random_spot;
using bench::Spot;

namespace {

// The process's processor time: on a machine shared with other work the
// wall clock also counts the time other processes had the processor.
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<Spot> random_spots(uint64_t seed, int empties, int count) {
    std::mt19937_64 rng(seed * 1000 + static_cast<uint64_t>(empties));
    std::vector<Spot> out;
    Spot s;
    while (static_cast<int>(out.size()) < count)
        if (random_spot(rng, empties, s)) out.push_back(s);
    return out;
}

// Hard for a solver: many moves for both sides and few stable discs. Of
// many random positions, those with the most moves of both sides, less the
// stable discs, are taken.
std::vector<Spot> hard_spots(int empties, int count) {
    std::vector<Spot> pool = random_spots(99, empties, 4000);
    const SolverLevel &level = solver_level(fastest_level());
    const uint8_t *edge = edge_stability_table();
    auto hardness = [&](const Spot &s) {
        return std::popcount(legal_moves(s.own, s.opp)) + std::popcount(legal_moves(s.opp, s.own)) -
               std::popcount(level.stable_discs(s.own, s.opp, edge) |
                             level.stable_discs(s.opp, s.own, edge));
    };
    std::stable_sort(pool.begin(), pool.end(),
                     [&](const Spot &a, const Spot &b) { return hardness(a) > hardness(b); });
    pool.resize(static_cast<size_t>(count));
    return pool;
}

SolveTable &table() {
    static SolveTable t;
    return t;
}

// A solve's figures: the wall clock's seconds in the solution, the
// processor's in `cpu`.
struct Solved {
    Solution solution;
    double cpu;
};

struct Figures {
    double seconds = 0, cpu = 0, worst = 0;
    uint64_t nodes = 0;
    int positions = 0;
    void add(const Solved &s) {
        seconds += s.solution.seconds;
        cpu += s.cpu;
        nodes += s.solution.nodes;
        ++positions;
        worst = std::max(worst, s.cpu);
    }
    void print(const char *label) const {
        std::printf("%s %3d positions: %8.4f s avg (wall %8.4f s), %7.3f s worst, %11.0f nodes "
                    "avg, %5.1f M nodes/s\n",
                    label, positions, cpu / positions, seconds / positions, worst,
                    static_cast<double>(nodes) / positions, static_cast<double>(nodes) / cpu / 1e6);
    }
};

Solved solve_fresh(const Spot &s, bool every_move = false) {
    table().clear();
    const double t0 = cpu_seconds();
    Solution solution = solve(s.own, s.opp, every_move, SolveLimits{}, table());
    return {std::move(solution), cpu_seconds() - t0};
}

int run_random(int from, int to, int step, int count) {
    Figures all;
    for (int empties = from; empties <= to; empties += step) {
        Figures f;
        for (const Spot &s : random_spots(1, empties, count)) {
            const Solved solved = solve_fresh(s);
            f.add(solved);
            all.add(solved);
        }
        char label[32];
        std::snprintf(label, sizeof label, "random %2d empties", empties);
        f.print(label);
        std::fflush(stdout);
    }
    all.print("random all       ");
    return 0;
}

int run_hard(int empties, int count) {
    Figures f;
    for (const Spot &s : hard_spots(empties, count)) {
        const Solved solved = solve_fresh(s);
        std::printf("  %2d moves: score %+3d, %8.3f s, %11llu nodes\n",
                    std::popcount(legal_moves(s.own, s.opp)), solved.solution.score, solved.cpu,
                    static_cast<unsigned long long>(solved.solution.nodes));
        std::fflush(stdout);
        f.add(solved);
    }
    char label[32];
    std::snprintf(label, sizeof label, "hard %2d empties", empties);
    f.print(label);
    return 0;
}

int run_plain(int from, int to, int count) {
    for (int empties = from; empties <= to; ++empties) {
        double solver_seconds = 0, plain_seconds = 0;
        uint64_t solver_nodes = 0, plain_nodes = 0;
        int wrong = 0;
        for (const Spot &s : random_spots(2, empties, count)) {
            const Solved solved = solve_fresh(s);
            solver_seconds += solved.cpu;
            solver_nodes += solved.solution.nodes;
            plain::Counted counted;
            const double t0 = cpu_seconds();
            const int score = plain::minimax(s.own, s.opp, counted);
            plain_seconds += cpu_seconds() - t0;
            plain_nodes += counted.nodes;
            wrong += score != solved.solution.score;
        }
        std::printf("plain %2d empties, %d positions: solver %.4f s, %llu nodes; plain minimax "
                    "%.3f s, %llu nodes; %.0fx faster, %.0fx fewer nodes; %d wrong\n",
                    empties, count, solver_seconds, static_cast<unsigned long long>(solver_nodes),
                    plain_seconds, static_cast<unsigned long long>(plain_nodes),
                    plain_seconds / solver_seconds,
                    static_cast<double>(plain_nodes) / static_cast<double>(solver_nodes), wrong);
    }
    return 0;
}

// ------------------------------------------------------------------ FFO ---

struct FfoPosition {
    int number;
    Spot spot;
    std::vector<MoveScore> scores; // for the side to move, as the file lists them
};

int square_of(const std::string &name) {
    return (name[1] - '1') * 8 + (std::toupper(static_cast<unsigned char>(name[0])) - 'A');
}

std::vector<FfoPosition> read_ffo(const char *path) {
    std::ifstream in(path);
    std::vector<FfoPosition> out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        ++number;
        FfoPosition p{number, {0, 0}, {}};
        uint64_t x = 0, o = 0;
        for (int sq = 0; sq < 64; ++sq) {
            if (line[sq] == 'X') x |= bit(sq);
            if (line[sq] == 'O') o |= bit(sq);
        }
        p.spot = line[65] == 'X' ? Spot{x, o} : Spot{o, x};
        for (size_t at = line.find(';'); at != std::string::npos;) {
            const size_t colon = line.find(':', at);
            if (colon == std::string::npos) break;
            const size_t end = line.find(';', colon);
            std::string name = line.substr(at + 1, colon - at - 1);
            name.erase(0, name.find_first_not_of(' '));
            p.scores.push_back({square_of(name), std::atoi(line.c_str() + colon + 1)});
            at = end;
        }
        out.push_back(p);
    }
    return out;
}

int run_ffo(const char *path, int first, int last, bool every_move) {
    const std::vector<FfoPosition> positions = read_ffo(path);
    if (positions.empty()) {
        std::printf("no FFO positions in %s\n", path);
        return 0;
    }
    Figures f;
    int wrong = 0;
    for (const FfoPosition &p : positions) {
        if (p.number < first || p.number > last) continue;
        const Solved solved = solve_fresh(p.spot, every_move);
        const Solution &sol = solved.solution;
        int best = -65;
        for (const MoveScore &m : p.scores) best = std::max(best, m.score);
        bool right = sol.score == best;
        if (every_move) {
            for (const MoveScore &m : p.scores) {
                auto it = std::find_if(sol.scores.begin(), sol.scores.end(),
                                       [&](const MoveScore &s) { return s.square == m.square; });
                right = right && it != sol.scores.end() && it->score == m.score;
            }
        } else {
            for (int sq : sol.best) {
                auto it = std::find_if(p.scores.begin(), p.scores.end(),
                                       [&](const MoveScore &s) { return s.square == sq; });
                right = right && it != p.scores.end() && it->score == best;
            }
        }
        wrong += !right;
        std::printf("ffo #%2d %2d empties: score %+3d %s, %8.3f s (wall %8.3f s), %12llu "
                    "nodes, %5.1f M nodes/s\n",
                    p.number, std::popcount(~(p.spot.own | p.spot.opp)), sol.score,
                    right ? "right" : "WRONG", solved.cpu, sol.seconds,
                    static_cast<unsigned long long>(sol.nodes),
                    static_cast<double>(sol.nodes) / solved.cpu / 1e6);
        std::fflush(stdout);
        f.add(solved);
    }
    std::printf("ffo #%d-#%d%s: %.2f s in all (wall %.2f s), %llu nodes, %.1f M nodes/s, %d "
                "wrong\n",
                first, last, every_move ? " (every move)" : "", f.cpu, f.seconds,
                static_cast<unsigned long long>(f.nodes),
                static_cast<double>(f.nodes) / f.cpu / 1e6, wrong);
    return wrong ? 1 : 0;
}

// ----------------------------------------------------- perfect ordering ---

// The true best move of a position, from a solve of its own (first in
// row-major order among ties), remembered.
struct Oracle {
    SolveTable table{size_t{256} << 20};
    int from_empties = 0;
    std::unordered_map<uint64_t, std::vector<std::pair<Spot, int>>> known;
    uint64_t calls = 0;

    int best_move(uint64_t own, uint64_t opp) {
        ++calls;
        const uint64_t key = own * 0x9E3779B97F4A7C15ULL ^ opp;
        auto &slot = known[key];
        for (const auto &[s, move] : slot)
            if (s.own == own && s.opp == opp) return move;
        const Solution sol = solve(own, opp, false, SolveLimits{}, table);
        const int move = sol.best.empty() || sol.passes ? 64 : sol.best.front();
        slot.push_back({{own, opp}, move});
        return move;
    }
};

int run_perfect(int empties, int count, int from_empties) {
    Oracle oracle;
    oracle.from_empties = from_empties;
    double ratio_sum = 0;
    for (const Spot &s : hard_spots(empties, count)) {
        const Solution own = solve_fresh(s).solution;
        table().clear();
        const Solution perfect = solve_at(
            solver_level(fastest_level()), s.own, s.opp, false, SolveLimits{}, table(),
            [](SolveRun &run, void *data) {
                run.first_move_data = data;
                run.first_move_empties = static_cast<Oracle *>(data)->from_empties;
                run.first_move = [](SolveRun &r, uint64_t o, uint64_t p) {
                    return static_cast<Oracle *>(r.first_move_data)->best_move(o, p);
                };
            },
            &oracle);
        const double ratio = static_cast<double>(own.nodes) / static_cast<double>(perfect.nodes);
        ratio_sum += ratio;
        std::printf("  score %+3d: solver %11llu nodes, perfect order %11llu nodes: %.2fx\n",
                    own.score, static_cast<unsigned long long>(own.nodes),
                    static_cast<unsigned long long>(perfect.nodes), ratio);
        std::fflush(stdout);
    }
    std::printf("perfect %2d empties: the solver's nodes %.2fx those of perfect ordering on "
                "average\n",
                empties, ratio_sum / count);
    return 0;
}

int arg(int argc, char **argv, int i, int fallback) {
    return argc > i ? std::atoi(argv[i]) : fallback;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "random";
    std::printf("solver level %s, table %zu MiB\n", solver_level(fastest_level()).name,
                table().bytes() >> 20);
    if (mode == "random")
        return run_random(arg(argc, argv, 2, 16), arg(argc, argv, 3, 28), arg(argc, argv, 4, 2),
                          arg(argc, argv, 5, 4));
    if (mode == "hard") return run_hard(arg(argc, argv, 2, 20), arg(argc, argv, 3, 5));
    if (mode == "plain")
        return run_plain(arg(argc, argv, 2, 10), arg(argc, argv, 3, 12), arg(argc, argv, 4, 5));
    if (mode == "ffo")
        return run_ffo(argc > 2 ? argv[2] : "../shared/ffo.txt", arg(argc, argv, 3, 40),
                       arg(argc, argv, 4, 49), argc > 5 && std::strcmp(argv[5], "every") == 0);
    if (mode == "perfect")
        return run_perfect(arg(argc, argv, 2, 18), arg(argc, argv, 3, 4), arg(argc, argv, 4, 0));
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
