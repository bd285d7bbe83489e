// Fits the weights of the solver's move-ordering guess (ORDER_WEIGHTS) to
// exact scores, and writes them as engine/order_weights.cpp:
//   train_order OUTPUT [SOLVES] [SEED]
// The positions come from seeded random games, 8 to 16 empty squares
// before the end; each is solved with every move's exact score, and the
// position and each position after one of its moves are a sample. The fit
// is a least-squares one with a small ridge term (conjugate gradients on
// the normal equations), stopped where the error on a held-out tenth of
// the games is least. The same arguments give the same file.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "random_spot.h"
#include "testing.h"

using namespace quadrel;

namespace {

struct Sample {
    uint32_t features[ORDER_FEATURES];
    float score; // discs, for the side to move
};

struct Samples {
    std::vector<Sample> train, held_out;
};

Sample sample_of(const SolverLevel &level, uint64_t own, uint64_t opp, int score) {
    Sample s{};
    level.order_features(own, opp, s.features);
    s.score = static_cast<float>(score);
    return s;
}

// The samples of solve `index`: its position and every position after one
// of its moves.
std::vector<Sample> solve_samples(const SolverLevel &level, SolveTable &table, uint64_t seed,
                                  int index) {
    std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>(index));
    const int empties = 8 + index % 9;
    bench::Spot spot{};
    while (!bench::random_spot(rng, empties, spot)) {
    }
    const auto [own, opp] = spot;
    const Solution sol = solve_at(level, own, opp, true, SolveLimits{}, table);
    std::vector<Sample> out{sample_of(level, own, opp, sol.score)};
    for (const MoveScore &m : sol.scores) {
        const uint64_t f = flips_of(own, opp, m.square);
        out.push_back(sample_of(level, opp ^ f, own ^ f ^ bit(m.square), -m.score));
    }
    return out;
}

Samples make_samples(int solves, uint64_t seed) {
    const SolverLevel &level = solver_level(fastest_level());
    std::vector<std::vector<Sample>> by_solve(static_cast<size_t>(solves));
    std::atomic<int> next{0};
    auto work = [&] {
        SolveTable table;
        for (int i; (i = next++) < solves;) {
            by_solve[static_cast<size_t>(i)] = solve_samples(level, table, seed, i);
            if (i % 5000 == 0) std::fprintf(stderr, "solved %d of %d\n", i, solves);
        }
    };
    std::vector<std::thread> threads;
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < count; ++t) threads.emplace_back(work);
    for (std::thread &t : threads) t.join();
    Samples out;
    for (size_t i = 0; i < by_solve.size(); ++i) {
        std::vector<Sample> &to = i % 10 == 9 ? out.held_out : out.train;
        to.insert(to.end(), by_solve[i].begin(), by_solve[i].end());
    }
    return out;
}

using Vector = std::vector<double>;

// A times x: each sample's sum of weights.
void multiply(const std::vector<Sample> &a, const Vector &x, Vector &out) {
    out.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        double sum = 0;
        for (uint32_t f : a[i].features) sum += x[f];
        out[i] = sum;
    }
}

// A transposed times r.
void multiply_transposed(const std::vector<Sample> &a, const Vector &r, Vector &out) {
    std::fill(out.begin(), out.end(), 0.0);
    for (size_t i = 0; i < a.size(); ++i)
        for (uint32_t f : a[i].features) out[f] += r[i];
}

double dot(const Vector &a, const Vector &b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

double rms_error(const std::vector<Sample> &a, const Vector &x) {
    Vector guess;
    multiply(a, x, guess);
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += (guess[i] - a[i].score) * (guess[i] - a[i].score);
    return std::sqrt(sum / static_cast<double>(a.size()));
}

// Least squares with ridge `lambda` by conjugate gradients (CGLS); the
// iterate with the least held-out error is kept.
Vector fit(const Samples &samples, double lambda, int iterations) {
    const std::vector<Sample> &a = samples.train;
    Vector x(ORDER_WEIGHT_COUNT, 0.0), r(a.size()), s(ORDER_WEIGHT_COUNT), q;
    for (size_t i = 0; i < a.size(); ++i) r[i] = a[i].score;
    multiply_transposed(a, r, s);
    Vector p = s;
    double gamma = dot(s, s);
    Vector best = x;
    double best_error = rms_error(samples.held_out, x);
    for (int it = 1; it <= iterations; ++it) {
        multiply(a, p, q);
        const double alpha = gamma / (dot(q, q) + lambda * dot(p, p));
        for (size_t j = 0; j < x.size(); ++j) x[j] += alpha * p[j];
        for (size_t i = 0; i < r.size(); ++i) r[i] -= alpha * q[i];
        multiply_transposed(a, r, s);
        for (size_t j = 0; j < x.size(); ++j) s[j] -= lambda * x[j];
        const double next_gamma = dot(s, s);
        for (size_t j = 0; j < p.size(); ++j) p[j] = s[j] + next_gamma / gamma * p[j];
        gamma = next_gamma;
        if (it % 10 == 0) {
            const double error = rms_error(samples.held_out, x);
            std::fprintf(stderr, "iteration %d: error %.3f discs (training %.3f)\n", it, error,
                         rms_error(a, x));
            if (error < best_error) best_error = error, best = x;
        }
    }
    std::fprintf(stderr, "kept: held-out error %.3f discs\n", best_error);
    return best;
}

// Written beside the file and renamed over it, so that an interrupted
// write leaves the old weights whole.
bool write_weights(const std::string &path, const Vector &x, int solves, uint64_t seed) {
    const std::string part = path + ".part";
    std::ofstream out(part);
    out << "// Made by scripts/train-order (" << solves << " solves, seed " << seed
        << "): do not edit.\n#include \"solver.h\"\n\nnamespace quadrel {\n\n"
           "// clang-format off\nconst int16_t ORDER_WEIGHTS[ORDER_WEIGHT_COUNT] = {\n";
    for (size_t j = 0; j < x.size(); ++j) {
        const long w = std::clamp(std::lround(x[j] * ORDER_SCALE), -32767L, 32767L);
        out << w << (j + 1 < x.size() ? "," : "") << ((j + 1) % 20 == 0 ? "\n" : "");
    }
    out << "\n};\n// clang-format on\n\n} // namespace quadrel\n";
    out.close();
    if (out && std::rename(part.c_str(), path.c_str()) == 0) return true;
    std::remove(part.c_str());
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: train_order OUTPUT [SOLVES] [SEED]\n");
        return 2;
    }
    const int solves = argc > 2 ? std::atoi(argv[2]) : 80000;
    const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    if (solves < 10) {
        std::fprintf(stderr, "train_order: SOLVES must be a number of at least 10\n");
        return 2;
    }
    const Samples samples = make_samples(solves, seed);
    std::fprintf(stderr, "%zu samples, %zu held out\n", samples.train.size(),
                 samples.held_out.size());
    if (!write_weights(argv[1], fit(samples, 1.0, 200), solves, seed)) {
        std::fprintf(stderr, "train_order: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
