// Trains the evaluation in discs (pattern_eval.h) and writes its weights
// file:
//   train_eval WORKDIR OUTPUT [--games N] [--seed S] [--threads T]
//              [--exact E] [--label-depth D] [--stage-width W]
//
// The positions are those of seeded games from varied openings
// (benchmarks/varied_games.h), a tenth of the games held out. Labels:
// - with at most E empty squares, exact: each game's first position with
//   at most E empties is solved with every move's score (the position,
//   each position after one of its moves, and the positions of the
//   principal line), and each later position of the game is solved;
// - above, the mean of the values of searches D - 1 and D moves deep, whose
//   leaves are evaluated by the stages already trained.
// The stages are fitted from the end of the game back to the opening, each
// to the labels of its empties and one more on either side: least squares
// with a ridge term that draws its weights towards those of the stage
// fitted before it (conjugate gradients, the iterate of least held-out
// error kept). Each stage prints its mean absolute error in discs on the
// held-out positions of its own empties.
//
// Every piece of work is kept in WORKDIR as it is done (labels in chunks,
// the weights after each stage), so that a run that was stopped goes on
// where it was; the same arguments give the same file, on any number of
// threads.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "testing.h"
#include "varied_games.h"

using namespace quadrel;
using bench::Board2;

namespace {

struct Options {
    std::string workdir, output;
    uint64_t games = 100000;
    uint64_t seed = 1;
    int threads = 0;
    int exact = 20;
    int label_depth = 4;
    int stage_width = 2;
    double ridge = 2.0;
    int iterations = 100;
    int stages = 0; // fit only this many stages from the end (0: all), for trying settings
};

// A labelled position; `label` in 1/EVAL_SCALE discs for the side to move.
struct Sample {
    uint64_t own, opp;
    int16_t label;
    uint8_t empties;
    uint8_t held_out;
};

constexpr uint64_t GAMES_A_CHUNK = 250;

int cpus_given() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Runs work(i) for i in [0, count) on `threads` threads.
void parallel_for(size_t count, int threads, const std::function<void(size_t)> &work) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < count;) work(i);
        });
    for (std::thread &t : pool) t.join();
}

bool read_samples(const std::string &path, std::vector<Sample> &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<size_t>(in.tellg());
    if (size % sizeof(Sample)) return false;
    out.resize(size / sizeof(Sample));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(size));
    return static_cast<bool>(in);
}

void write_atomically(const std::string &path, const void *data, size_t size) {
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
        if (!out) throw std::runtime_error("cannot write " + part);
    }
    std::filesystem::rename(part, path);
}

// The samples of every chunk, each made by make(chunk) unless WORKDIR
// holds it already.
std::vector<Sample> chunked(const Options &o, const std::string &name,
                            const std::function<std::vector<Sample>(uint64_t)> &make) {
    const uint64_t chunks = (o.games + GAMES_A_CHUNK - 1) / GAMES_A_CHUNK;
    std::vector<std::vector<Sample>> parts(chunks);
    std::atomic<uint64_t> made{0};
    parallel_for(chunks, o.threads, [&](size_t c) {
        char file[64];
        std::snprintf(file, sizeof file, "%s-%05zu.bin", name.c_str(), c);
        const std::string path = o.workdir + "/" + file;
        if (read_samples(path, parts[c])) return;
        parts[c] = make(c);
        write_atomically(path, parts[c].data(), parts[c].size() * sizeof(Sample));
        const uint64_t done = ++made;
        if (done % 40 == 0)
            std::fprintf(stderr, "  %s: %llu chunks made\n", name.c_str(),
                         static_cast<unsigned long long>(done));
    });
    std::vector<Sample> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Sample sample(const Board2 &b, int discs, bool held_out, int scale = EVAL_SCALE) {
    return {b.own, b.opp, static_cast<int16_t>(discs * scale), static_cast<uint8_t>(b.empties()),
            static_cast<uint8_t>(held_out)};
}

// --------------------------------------------------------- exact labels ---

void exact_game(const Options &o, uint64_t index, SolveTable &table, std::vector<Sample> &out) {
    static const SolverLevel &solver = solver_level(fastest_level());
    const bench::VariedGame game = bench::varied_game(o.seed, index);
    const bool held_out = index % 10 == 9;
    size_t first = 0;
    while (first < game.positions.size() && game.positions[first].empties() > o.exact) ++first;
    if (first == game.positions.size()) return;
    const Board2 root = game.positions[first];
    const Solution sol = solve_at(solver, root.own, root.opp, true, SolveLimits{}, table);
    out.push_back(sample(root, sol.score, held_out));
    for (const MoveScore &m : sol.scores)
        out.push_back(sample(bench::play(root, m.square), -m.score, held_out));
    // The principal line: every position on it keeps the score.
    Board2 b = root;
    int score = sol.score;
    for (size_t i = 0; i + 1 < sol.line.size(); ++i) {
        if (sol.line[i] < 0) {
            std::swap(b.own, b.opp);
        } else {
            b = bench::play(b, sol.line[i]);
        }
        score = -score;
        if (i > 0 || sol.line[0] >= 0) out.push_back(sample(b, score, held_out));
    }
    for (size_t i = first + 1; i < game.positions.size(); ++i) {
        const Board2 &p = game.positions[i];
        const Solution s = solve_at(solver, p.own, p.opp, false, SolveLimits{}, table);
        out.push_back(sample(p, s.score, held_out));
    }
}

std::vector<Sample> exact_chunk(const Options &o, uint64_t chunk) {
    SolveTable table(size_t{32} << 20);
    std::vector<Sample> out;
    for (uint64_t g = chunk * GAMES_A_CHUNK; g < std::min(o.games, (chunk + 1) * GAMES_A_CHUNK);
         ++g)
        exact_game(o, g, table, out);
    return out;
}

// ------------------------------------------------------ searched labels ---

// The label of a position above the exact ones: the mean of the values of
// searches D - 1 and D moves deep. A search's value is biased by its
// choices among noisy values, one way for an odd depth and the other for
// an even one (the labels of one depth alone drifted to a gain of about 10
// discs for the side to move at the start, stage after stage), and the
// mean of the two cancels most of that.
std::vector<Sample> searched_chunk(const Options &o, uint64_t chunk, int lo, int hi,
                                   const EvalWeights &weights) {
    static const GameSearchLevel &level = game_search_level(fastest_level());
    GameTable table(size_t{4} << 20);
    SolveTable solve_table(SolveTable::MIN_BYTES);
    GameLimits shallower, deeper;
    shallower.depth = o.label_depth - 1;
    deeper.depth = o.label_depth;
    shallower.probcut = deeper.probcut = false;
    std::vector<Sample> out;
    for (uint64_t g = chunk * GAMES_A_CHUNK; g < std::min(o.games, (chunk + 1) * GAMES_A_CHUNK);
         ++g) {
        const bench::VariedGame game = bench::varied_game(o.seed, g);
        for (const Board2 &p : game.positions) {
            if (p.empties() < lo || p.empties() > hi) continue;
            const int a = level.search(p.own, p.opp, shallower, table, solve_table, weights).value;
            const int b = level.search(p.own, p.opp, deeper, table, solve_table, weights).value;
            out.push_back(sample(p, (a + b) / 2, g % 10 == 9, 1));
        }
    }
    return out;
}

// ----------------------------------------------------------- the fit ---

using Vector = std::vector<double>;

// The samples of a stage as rows of places of the kept weights, and the
// same by column, for both products in parallel and in a fixed order.
struct Design {
    size_t rows = 0;
    std::vector<int32_t> places; // rows x FEATURE_COUNT, indices into SharedPlaces::kept order
    std::vector<double> target;  // discs
    std::vector<uint32_t> column_start, column_rows;
};

Design design_of(const std::vector<const Sample *> &samples, const Vector &prior, int threads) {
    static const EvalLevel &eval = eval_level(fastest_level());
    const SharedPlaces &shared = shared_places();
    static const std::vector<int32_t> column_of = [&] {
        std::vector<int32_t> c(shared.canonical.size(), -1);
        for (size_t k = 0; k < shared.kept.size(); ++k) c[shared.kept[k]] = static_cast<int32_t>(k);
        return c;
    }();
    Design d;
    d.rows = samples.size();
    d.places.resize(d.rows * FEATURE_COUNT);
    d.target.resize(d.rows);
    parallel_for((d.rows + 4095) / 4096, threads, [&](size_t block) {
        for (size_t i = block * 4096; i < std::min(d.rows, (block + 1) * 4096); ++i) {
            int32_t *row = &d.places[i * FEATURE_COUNT];
            eval.features(samples[i]->own, samples[i]->opp, row);
            double prior_sum = 0;
            for (int k = 0; k < FEATURE_COUNT; ++k) {
                row[k] = column_of[shared.canonical[row[k]]];
                prior_sum += prior[row[k]];
            }
            d.target[i] = samples[i]->label / static_cast<double>(EVAL_SCALE) - prior_sum;
        }
    });
    const size_t columns = shared.kept.size();
    d.column_start.assign(columns + 1, 0);
    for (int32_t c : d.places) ++d.column_start[c + 1];
    for (size_t c = 0; c < columns; ++c) d.column_start[c + 1] += d.column_start[c];
    d.column_rows.resize(d.places.size());
    std::vector<uint32_t> fill(d.column_start.begin(), d.column_start.end() - 1);
    for (size_t i = 0; i < d.rows; ++i)
        for (int k = 0; k < FEATURE_COUNT; ++k)
            d.column_rows[fill[d.places[i * FEATURE_COUNT + k]]++] = static_cast<uint32_t>(i);
    return d;
}

void multiply(const Design &d, const Vector &x, Vector &out, int threads) {
    out.resize(d.rows);
    parallel_for((d.rows + 4095) / 4096, threads, [&](size_t block) {
        for (size_t i = block * 4096; i < std::min(d.rows, (block + 1) * 4096); ++i) {
            double sum = 0;
            for (int k = 0; k < FEATURE_COUNT; ++k) sum += x[d.places[i * FEATURE_COUNT + k]];
            out[i] = sum;
        }
    });
}

void multiply_transposed(const Design &d, const Vector &r, Vector &out, int threads) {
    const size_t columns = d.column_start.size() - 1;
    out.assign(columns, 0.0);
    parallel_for((columns + 4095) / 4096, threads, [&](size_t block) {
        for (size_t c = block * 4096; c < std::min(columns, (block + 1) * 4096); ++c) {
            double sum = 0;
            for (uint32_t at = d.column_start[c]; at < d.column_start[c + 1]; ++at)
                sum += r[d.column_rows[at]];
            out[c] = sum;
        }
    });
}

double dot(const Vector &a, const Vector &b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

// The weights of a stage, as the engine will read them.
void put_stage(EvalWeights &weights, int stage, const Vector &kept_weights) {
    const SharedPlaces &shared = shared_places();
    std::vector<int16_t> by_kept(kept_weights.size());
    for (size_t k = 0; k < kept_weights.size(); ++k)
        by_kept[k] = static_cast<int16_t>(
            std::clamp(std::lround(kept_weights[k] * EVAL_SCALE), -32767L, 32767L));
    int16_t *table = weights.stage(stage);
    std::vector<int16_t> value_of(shared.canonical.size());
    for (size_t k = 0; k < shared.kept.size(); ++k) value_of[shared.kept[k]] = by_kept[k];
    for (size_t i = 0; i < shared.canonical.size(); ++i) table[i] = value_of[shared.canonical[i]];
}

Vector stage_as_kept(const EvalWeights &weights, int stage) {
    const SharedPlaces &shared = shared_places();
    Vector out(shared.kept.size());
    const int16_t *table = weights.stage(stage);
    for (size_t k = 0; k < shared.kept.size(); ++k)
        out[k] = table[shared.kept[k]] / static_cast<double>(EVAL_SCALE);
    return out;
}

double held_out_error(const EvalWeights &weights, const std::vector<const Sample *> &held) {
    static const EvalLevel &eval = eval_level(fastest_level());
    double sum = 0;
    for (const Sample *s : held) sum += std::abs(eval.evaluate(weights, s->own, s->opp) - s->label);
    return held.empty() ? 0.0 : sum / static_cast<double>(held.size()) / EVAL_SCALE;
}

// Fits stage `stage` to the samples with empties in [lo - 1, hi + 1],
// drawn towards `prior`; returns the held-out error at the stage's empties.
double fit_stage(const Options &o, EvalWeights &weights, int stage, const Vector &prior,
                 const std::vector<Sample> &samples, int lo, int hi) {
    std::vector<const Sample *> train, held;
    for (const Sample &s : samples) {
        if (s.empties + 1 < lo || s.empties > hi + 1) continue;
        if (s.held_out) {
            if (s.empties >= lo && s.empties <= hi) held.push_back(&s);
        } else {
            train.push_back(&s);
        }
    }
    const Design d = design_of(train, prior, o.threads);
    const size_t n = prior.size();
    // CGLS on the change from the prior, damped by the ridge.
    Vector x(n, 0.0), r = d.target, s, q, p;
    multiply_transposed(d, r, s, o.threads);
    p = s;
    double gamma = dot(s, s);
    Vector candidate(n);
    auto error_of = [&](const Vector &change) {
        for (size_t j = 0; j < n; ++j) candidate[j] = prior[j] + change[j];
        put_stage(weights, stage, candidate);
        return held_out_error(weights, held);
    };
    Vector best = x;
    double best_error = error_of(x);
    for (int it = 1; it <= o.iterations && gamma > 1e-12; ++it) {
        multiply(d, p, q, o.threads);
        const double alpha = gamma / (dot(q, q) + o.ridge * dot(p, p));
        for (size_t j = 0; j < n; ++j) x[j] += alpha * p[j];
        for (size_t i = 0; i < r.size(); ++i) r[i] -= alpha * q[i];
        multiply_transposed(d, r, s, o.threads);
        for (size_t j = 0; j < n; ++j) s[j] -= o.ridge * x[j];
        const double next_gamma = dot(s, s);
        for (size_t j = 0; j < n; ++j) p[j] = s[j] + next_gamma / gamma * p[j];
        gamma = next_gamma;
        if (it % 10 == 0 || it == o.iterations) {
            const double e = error_of(x);
            if (e < best_error) best_error = e, best = x;
        }
    }
    error_of(best);
    std::printf(
        "stage %2d (%2d-%2d empties): %8zu training, %7zu held out, held-out MAE %.3f discs\n",
        stage, lo, hi, train.size(), held.size(), best_error);
    std::fflush(stdout);
    return best_error;
}

// ---------------------------------------------------------- progress ---

std::string progress_path(const Options &o) { return o.workdir + "/progress.qw"; }

// The stages fitted so far (from the lowest empties up), and their weights.
int load_progress(const Options &o, EvalWeights &weights) {
    std::ifstream in(o.workdir + "/progress.txt");
    int done = 0;
    if (!(in >> done) || done <= 0) return 0;
    EvalWeights read;
    if (!read_eval_weights(progress_path(o), read).empty() || read.stages() != weights.stages() ||
        read.stage_width() != weights.stage_width())
        return 0;
    weights = std::move(read);
    return done;
}

void save_progress(const Options &o, const EvalWeights &weights, int done) {
    if (!write_eval_weights(progress_path(o), weights))
        throw std::runtime_error("cannot write " + progress_path(o));
    const std::string text = std::to_string(done) + "\n";
    write_atomically(o.workdir + "/progress.txt", text.data(), text.size());
}

void train(const Options &o) {
    std::filesystem::create_directories(o.workdir);
    const int stages = (60 + o.stage_width) / o.stage_width;
    EvalWeights weights(stages, o.stage_width);
    const int done = load_progress(o, weights);
    std::printf(
        "training: %llu games (seed %llu), exact labels up to %d empties, searched %d moves "
        "deep above, %d stages of %d empties, %d threads%s\n",
        static_cast<unsigned long long>(o.games), static_cast<unsigned long long>(o.seed), o.exact,
        o.label_depth, stages, o.stage_width, o.threads,
        done ? (", resuming after stage " + std::to_string(done - 1)).c_str() : "");
    std::fflush(stdout);
    std::vector<Sample> samples =
        chunked(o, "exact", [&](uint64_t c) { return exact_chunk(o, c); });
    std::fprintf(stderr, "  %zu exactly labelled positions\n", samples.size());
    const int fitted = o.stages ? std::min(o.stages, stages) : stages;
    for (int stage = 0; stage < fitted; ++stage) {
        const int lo = stage * o.stage_width, hi = std::min(60, lo + o.stage_width - 1);
        if (hi > o.exact) {
            // Labelled by searches whose leaves lie in the stages fitted.
            const std::vector<Sample> more = chunked(
                o, "searched" + std::to_string(o.label_depth) + "-stage" + std::to_string(stage),
                [&](uint64_t c) {
                    return searched_chunk(o, c, std::max(lo, o.exact + 1), hi, weights);
                });
            samples.insert(samples.end(), more.begin(), more.end());
        }
        if (stage < done) continue;
        const Vector prior = stage == 0 ? Vector(shared_places().kept.size(), 0.0)
                                        : stage_as_kept(weights, stage - 1);
        fit_stage(o, weights, stage, prior, samples, lo, hi);
        save_progress(o, weights, stage + 1);
    }
    if (!write_eval_weights(o.output, weights))
        throw std::runtime_error("cannot write " + o.output);
    std::printf("wrote %s\n", o.output.c_str());
}

bool parse(int argc, char **argv, Options &o) {
    if (argc < 3) return false;
    o.workdir = argv[1];
    o.output = argv[2];
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char *value = argv[i + 1];
        if (name == "--games")
            o.games = std::strtoull(value, nullptr, 10);
        else if (name == "--seed")
            o.seed = std::strtoull(value, nullptr, 10);
        else if (name == "--threads")
            o.threads = std::atoi(value);
        else if (name == "--exact")
            o.exact = std::atoi(value);
        else if (name == "--label-depth")
            o.label_depth = std::atoi(value);
        else if (name == "--stage-width")
            o.stage_width = std::atoi(value);
        else if (name == "--ridge")
            o.ridge = std::atof(value);
        else if (name == "--iterations")
            o.iterations = std::atoi(value);
        else if (name == "--stages")
            o.stages = std::atoi(value);
        else
            return false;
    }
    if ((argc - 3) % 2) return false;
    if (o.threads <= 0) o.threads = cpus_given();
    return o.games >= 10 && o.exact >= 4 && o.exact <= 30 && o.label_depth >= 1 &&
           o.stage_width >= 1 && o.stage_width <= 8 && o.label_depth > o.stage_width &&
           o.iterations >= 1;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: train_eval WORKDIR OUTPUT [--games N] [--seed S] [--threads T] "
                     "[--exact E] [--label-depth D (above W)] [--stage-width W] "
                     "[--ridge L] [--iterations I] [--stages N]\n");
        return 2;
    }
    try {
        train(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "train_eval: %s\n", e.what());
        return 1;
    }
    return 0;
}
