// A plain reference search, used as a speed baseline for the engine.
//
// Everything here is written the simple way: an 8x8 int array, square by
// square direction walks, flip lists and candidates in std::vector, and the
// transposition table as a std::unordered_map. The search follows the same
// rules as the engine's (table probe, one-ply ordering, tie collection,
// cut-off, bound flag, store), so both must give the same results.
//
// Usage: plain_search POSITIONS_FILE DEPTH...
// For each depth, both searches run over every position from a fresh table;
// the program prints the plain figures, the engine/plain time ratio, and
// checks that values, move lists and table contents agree.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "testing.h"

namespace {

using Move = std::pair<int32_t, int32_t>; // (col, row)

// The engine's direction and weight tables: the baseline differs in how it
// computes, not in what.
using quadrel::DX;
using quadrel::DY;
using quadrel::SCORES;

struct PlainEntry {
    double val;
    char flag;
    int32_t depth;
    std::vector<Move> moves;
};

struct MoveCandidate {
    double score;
    int32_t col;
    int32_t row;
    uint64_t key;
    std::vector<Move> flips;
};

struct PlainResult {
    double val;
    std::vector<Move> moves;
};

std::unordered_map<uint64_t, PlainEntry> plain_tt;
uint64_t plain_nodes = 0;

int32_t opponent(int32_t player) { return player == 1 ? 2 : 1; }

bool on_board(int32_t col, int32_t row) { return col >= 0 && col <= 7 && row >= 0 && row <= 7; }

bool is_opponent_disc(int32_t cell, int32_t player) { return cell != 0 && cell != player; }

// The number of discs captured by the walk from (col, row) in direction d;
// 0 when the walk captures nothing.
int32_t walk(const int32_t board[8][8], int32_t col, int32_t row, int32_t player, int d) {
    int32_t seen = 0;
    int32_t c = col + DX[d];
    int32_t r = row + DY[d];
    while (on_board(c, r) && is_opponent_disc(board[r][c], player)) {
        ++seen;
        c += DX[d];
        r += DY[d];
    }
    if (seen > 0 && on_board(c, r) && board[r][c] == player) return seen;
    return 0;
}

std::vector<Move> find_flips(const int32_t board[8][8], int32_t col, int32_t row, int32_t player) {
    std::vector<Move> flips;
    for (int d = 0; d < 8; ++d) {
        const int32_t n = walk(board, col, row, player, d);
        for (int32_t k = 1; k <= n; ++k) flips.emplace_back(col + k * DX[d], row + k * DY[d]);
    }
    return flips;
}

int32_t count_moves(const int32_t board[8][8], int32_t player) {
    int32_t count = 0;
    for (int32_t row = 0; row < 8; ++row) {
        for (int32_t col = 0; col < 8; ++col) {
            if (board[row][col] != 0) continue;
            for (int d = 0; d < 8; ++d) {
                if (walk(board, col, row, player, d) > 0) {
                    ++count;
                    break;
                }
            }
        }
    }
    return count;
}

void apply_move(int32_t board[8][8], int32_t col, int32_t row, int32_t player,
                const std::vector<Move> &flips) {
    board[row][col] = player;
    for (const Move &f : flips) board[f.second][f.first] = player;
}

void undo_move(int32_t board[8][8], int32_t col, int32_t row, int32_t player,
               const std::vector<Move> &flips) {
    board[row][col] = 0;
    const int32_t opp = opponent(player);
    for (const Move &f : flips) board[f.second][f.first] = opp;
}

double evaluate(const int32_t board[8][8], int32_t player) {
    int32_t nb = 0, nw = 0, sb = 0, sw = 0;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            if (board[row][col] == 1) {
                ++nb;
                sb += SCORES[row][col];
            } else if (board[row][col] == 2) {
                ++nw;
                sw += SCORES[row][col];
            }
        }
    }
    const int32_t mb = count_moves(board, 1);
    const int32_t mw = count_moves(board, 2);
    if (player != 0) {
        const int32_t m = player == 1 ? mb : mw;
        if (m == 0) {
            const int32_t d = nb - nw;
            if (nb > nw) return static_cast<double>(d) + 100000.0;
            if (nb < nw) return static_cast<double>(d) - 100000.0;
            return 0.0;
        }
    }
    const double phase = (static_cast<double>(nb + nw) - 4.0) / 60.0;
    double w_pos = 10.0, w_disc = -2.0, w_mob = 15.0;
    if (!(phase < 0.0)) {
        const double q = phase > 1.0 ? 1.0 : phase;
        w_pos = 10.0 - 9.0 * q;
        w_disc = (17.0 * q) * q - 2.0;
        w_mob = 15.0 - 13.0 * q;
    }
    const double p = static_cast<double>(sb - sw);
    const double dd = static_cast<double>(nb - nw);
    const double m = static_cast<double>(mb - mw);
    return (p * w_pos + w_disc * dd) + m * w_mob;
}

uint64_t child_key(uint64_t key, int32_t player, int32_t col, int32_t row,
                   const std::vector<Move> &flips) {
    const auto &own = player == 1 ? quadrel::g_ai.keys.zob_b : quadrel::g_ai.keys.zob_w;
    const auto &other = player == 1 ? quadrel::g_ai.keys.zob_w : quadrel::g_ai.keys.zob_b;
    key ^= own[row * 8 + col];
    for (const Move &f : flips) key ^= other[f.second * 8 + f.first] ^ own[f.second * 8 + f.first];
    return key ^ quadrel::g_ai.keys.zob_player_b ^ quadrel::g_ai.keys.zob_player_w;
}

uint64_t full_key(const int32_t board[8][8], int32_t player) {
    uint64_t key = player == 1 ? quadrel::g_ai.keys.zob_player_b : quadrel::g_ai.keys.zob_player_w;
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            if (board[row][col] == 1)
                key ^= quadrel::g_ai.keys.zob_b[row * 8 + col];
            else if (board[row][col] == 2)
                key ^= quadrel::g_ai.keys.zob_w[row * 8 + col];
        }
    }
    return key;
}

PlainResult minimax(int32_t board[8][8], int32_t player, int32_t depth, double alpha, double beta,
                    uint64_t key) {
    ++plain_nodes;
    if (depth == 0) return {evaluate(board, player), {}};

    double a = alpha;
    double b = beta;
    const auto hit = plain_tt.find(key);
    if (hit != plain_tt.end() && hit->second.depth >= depth) {
        const PlainEntry &e = hit->second;
        if (e.flag == 'E') return {e.val, e.moves};
        if (e.flag == 'L')
            a = e.val > alpha ? e.val : alpha;
        else if (e.flag == 'U')
            b = e.val < beta ? e.val : beta;
        if (a >= b) return {e.val, e.moves};
    }

    const int32_t opp = opponent(player);
    std::vector<MoveCandidate> candidates;
    candidates.reserve(20);
    for (int32_t row = 0; row < 8; ++row) {
        for (int32_t col = 0; col < 8; ++col) {
            if (board[row][col] != 0) continue;
            std::vector<Move> flips = find_flips(board, col, row, player);
            if (flips.empty()) continue;
            apply_move(board, col, row, player, flips);
            const uint64_t ck = child_key(key, player, col, row, flips);
            const double score = evaluate(board, opp);
            undo_move(board, col, row, player, flips);
            candidates.push_back({score, col, row, ck, std::move(flips)});
        }
    }
    if (candidates.empty()) return {evaluate(board, player), {}};

    if (player == 1) {
        std::stable_sort(
            candidates.begin(), candidates.end(),
            [](const MoveCandidate &x, const MoveCandidate &y) { return x.score > y.score; });
    } else {
        std::stable_sort(
            candidates.begin(), candidates.end(),
            [](const MoveCandidate &x, const MoveCandidate &y) { return x.score < y.score; });
    }

    const double inf = std::numeric_limits<double>::infinity();
    double best = player == 1 ? -inf : inf;
    std::vector<Move> best_moves;
    for (const MoveCandidate &c : candidates) {
        apply_move(board, c.col, c.row, player, c.flips);
        const PlainResult child = minimax(board, opp, depth - 1, a, b, c.key);
        undo_move(board, c.col, c.row, player, c.flips);
        const double v = child.val;
        if (player == 1) {
            if (v > best) {
                best = v;
                best_moves.assign(1, Move(c.col, c.row));
            } else if (v == best) {
                best_moves.emplace_back(c.col, c.row);
            }
            if (v > a) a = v;
        } else {
            if (v < best) {
                best = v;
                best_moves.assign(1, Move(c.col, c.row));
            } else if (v == best) {
                best_moves.emplace_back(c.col, c.row);
            }
            if (v < b) b = v;
        }
        if (a >= b) break;
    }

    char flag = 'E';
    if (alpha >= best)
        flag = 'U';
    else if (best >= beta)
        flag = 'L';
    PlainEntry &slot = plain_tt[key];
    slot.val = best;
    slot.flag = flag;
    slot.depth = depth;
    slot.moves = best_moves;
    return {best, best_moves};
}

struct BenchPosition {
    int32_t board[8][8];
    int32_t player;
};

std::vector<BenchPosition> read_positions(const char *path) {
    std::ifstream in(path);
    std::vector<BenchPosition> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.size() < 66) continue;
        BenchPosition p{};
        for (int i = 0; i < 64; ++i)
            p.board[i / 8][i % 8] = line[i] == 'X' ? 1 : line[i] == 'O' ? 2 : 0;
        p.player = line[65] - '0';
        out.push_back(p);
    }
    return out;
}

uint64_t bits_of(double x) {
    uint64_t u = 0;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

bool same_moves(const std::vector<Move> &plain, const std::vector<quadrel::Square> &engine) {
    if (plain.size() != engine.size()) return false;
    for (size_t i = 0; i < plain.size(); ++i) {
        if (plain[i].first != engine[i].col || plain[i].second != engine[i].row) return false;
    }
    return true;
}

std::string square_text(int32_t col, int32_t row) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "(%d,%d)", col, row);
    return buf;
}

std::string moves_text(const std::vector<Move> &moves) {
    std::string s;
    for (const Move &m : moves) s += square_text(m.first, m.second);
    return s;
}

std::string moves_text(const std::vector<quadrel::Square> &moves) {
    std::string s;
    for (const quadrel::Square &m : moves) s += square_text(m.col, m.row);
    return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs both searches at one depth; returns false at the first difference.
bool run_depth(const std::vector<BenchPosition> &positions, int32_t depth) {
    const double inf = std::numeric_limits<double>::infinity();

    quadrel::init_zobrist_from_seed(quadrel::g_ai, 20261215);
    plain_tt.clear();
    plain_nodes = 0;
    std::vector<PlainResult> plain_results;
    const auto t_plain = std::chrono::steady_clock::now();
    for (const BenchPosition &p : positions) {
        int32_t board[8][8];
        std::memcpy(board, p.board, sizeof board);
        plain_results.push_back(
            minimax(board, p.player, depth, -inf, inf, full_key(board, p.player)));
    }
    const double plain_s = seconds_since(t_plain);

    quadrel::init_zobrist_from_seed(quadrel::g_ai, 20261215);
    quadrel::g_ai.tt.clear();
    const uint64_t engine_nodes_before = quadrel::nodes_searched();
    std::vector<quadrel::SearchResult> engine_results;
    const auto t_engine = std::chrono::steady_clock::now();
    for (const BenchPosition &p : positions) {
        quadrel::Board board{};
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) board[r][c] = p.board[r][c];
        engine_results.push_back(
            quadrel::minimax(quadrel::g_ai, board, p.player, depth, -inf, inf));
    }
    const double engine_s = seconds_since(t_engine);
    const uint64_t engine_nodes = quadrel::nodes_searched() - engine_nodes_before;

    const double nodes = static_cast<double>(plain_nodes);
    std::printf("depth %d: plain %.3f s, %llu nodes, %.0f nodes/s, %.3f us/node, %zu entries\n",
                depth, plain_s, static_cast<unsigned long long>(plain_nodes), nodes / plain_s,
                plain_s * 1e6 / nodes, plain_tt.size());
    std::printf(
        "depth %d: engine %.3f s, plain %.3f s, ratio %.1f (engine %llu nodes, %zu entries)\n",
        depth, engine_s, plain_s, plain_s / engine_s, static_cast<unsigned long long>(engine_nodes),
        quadrel::g_ai.tt.size());

    for (size_t i = 0; i < positions.size(); ++i) {
        const PlainResult &pr = plain_results[i];
        const quadrel::SearchResult &er = engine_results[i];
        if (bits_of(pr.val) != bits_of(er.val) || !same_moves(pr.moves, er.moves)) {
            std::printf("depth %d position %zu differs: plain %.17g %s, engine %.17g %s\n", depth,
                        i, pr.val, moves_text(pr.moves).c_str(), er.val,
                        moves_text(er.moves).c_str());
            return false;
        }
    }
    if (plain_tt.size() != quadrel::g_ai.tt.size()) {
        std::printf("depth %d table sizes differ: plain %zu, engine %zu\n", depth, plain_tt.size(),
                    quadrel::g_ai.tt.size());
        return false;
    }
    bool same = true;
    quadrel::g_ai.tt.for_each([&](uint64_t key, double val, uint8_t flag, int32_t d,
                                  const std::vector<quadrel::Square> &moves) {
        if (!same) return;
        const auto it = plain_tt.find(key);
        if (it == plain_tt.end() || bits_of(it->second.val) != bits_of(val) ||
            static_cast<uint8_t>(it->second.flag) != flag || it->second.depth != d ||
            !same_moves(it->second.moves, moves)) {
            std::printf("depth %d table entry %016llx differs (engine %.17g %c %d %s)\n", depth,
                        static_cast<unsigned long long>(key), val, static_cast<char>(flag), d,
                        moves_text(moves).c_str());
            same = false;
        }
    });
    if (same) std::printf("depth %d: results identical\n", depth);
    return same;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s POSITIONS_FILE DEPTH...\n", argv[0]);
        return 2;
    }
    const std::vector<BenchPosition> positions = read_positions(argv[1]);
    if (positions.empty()) {
        std::fprintf(stderr, "no positions in %s\n", argv[1]);
        return 2;
    }
    std::printf("%zu positions from %s\n", positions.size(), argv[1]);
    for (int i = 2; i < argc; ++i) {
        if (!run_depth(positions, static_cast<int32_t>(std::atoi(argv[i])))) return 1;
    }
    std::printf("results identical\n");
    return 0;
}
