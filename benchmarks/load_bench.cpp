// Loading and saving a large AI data file: init (load_bin into a fresh
// table) and save (save_bin) in MB/s, each beside a plain read of the same
// file from the page cache, the floor of any load.
//
// Usage: load_bench FILE [MEGABYTES] [ROUNDS]
// Makes FILE (unless it is there already and at least MEGABYTES large, 1100
// by default) from a table of random entries shaped as a search leaves them
// (flags E, L and U, depths 0 to 12, one to three moves, a few without, and
// one in 100000 with a long move list), then times each step ROUNDS times
// (3 by default), in turn, and prints the best of each.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Processor time of the process, user and system: on a machine that others
// share, what a step costs whatever else runs meanwhile.
double cpu_now() {
    struct rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

uint64_t file_bytes(const std::string &path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void make_file(const std::string &path, uint64_t bytes) {
    auto ai = std::make_unique<quadrel::AIData>();
    quadrel::init_zobrist_from_seed(*ai, 1);
    std::mt19937_64 rng(7);
    constexpr uint8_t flags[] = {quadrel::FLAG_EXACT, quadrel::FLAG_LOWER, quadrel::FLAG_UPPER};
    const std::vector<quadrel::Square> long_list(20, quadrel::Square{3, 4});
    uint64_t written = quadrel::HEADER_BYTES;
    while (written < bytes) {
        const uint64_t r = rng();
        const uint8_t flag = flags[r % 3];
        const int32_t depth = static_cast<int32_t>((r >> 8) % 13);
        const size_t count =
            (r >> 16) % 16 == 0 ? 0 : 1 + size_t{(r >> 20) % 8 == 0} + size_t{(r >> 24) % 16 == 0};
        const uint8_t squares[3] = {static_cast<uint8_t>(r >> 32 & 63),
                                    static_cast<uint8_t>(r >> 40 & 63),
                                    static_cast<uint8_t>(r >> 48 & 63)};
        const double val = static_cast<double>(static_cast<int64_t>(rng() % 2000) - 1000) / 8;
        if ((r >> 56) % 128 == 0 && rng() % 1000 == 0) {
            ai->tt.store(rng(), val, flag, depth, long_list.data(), long_list.size());
            written += quadrel::RECORD_FIXED_BYTES + long_list.size() * quadrel::MOVE_BYTES;
        } else {
            ai->tt.store(rng(), val, flag, depth, squares, count);
            written += quadrel::RECORD_FIXED_BYTES + count * quadrel::MOVE_BYTES;
        }
    }
    if (!quadrel::save_bin(*ai, path)) {
        std::fprintf(stderr, "load_bench: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// Reads the whole file in blocks of a megabyte, as the reader does.
double plain_read_seconds(const std::string &path, double &cpu) {
    const double started = now();
    const double cpu_started = cpu_now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(size_t{1} << 20);
    uint64_t sum = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) sum += buffer[0];
    ::close(fd);
    const double seconds = now() - started;
    cpu = std::min(cpu, cpu_now() - cpu_started);
    if (sum == 1) std::printf(" ");
    return seconds;
}

long peak_resident_kb() {
    struct rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: load_bench FILE [MEGABYTES] [ROUNDS]\n");
        return 2;
    }
    const std::string path = argv[1];
    const uint64_t wanted = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1100) << 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (file_bytes(path) < wanted) make_file(path, wanted);
    const double size = static_cast<double>(file_bytes(path));
    const std::string saved = path + ".saved";

    double read_best = 1e30, load_best = 1e30, save_best = 1e30;
    double read_cpu = 1e30, load_cpu = 1e30;
    size_t entries = 0;
    size_t table_bytes = 0;
    for (int round = 0; round < rounds; ++round) {
        read_best = std::min(read_best, plain_read_seconds(path, read_cpu));
        auto ai = std::make_unique<quadrel::AIData>();
        double started = now();
        const double cpu_started = cpu_now();
        if (!quadrel::load_bin(*ai, path)) {
            std::fprintf(stderr, "load_bench: %s does not load\n", path.c_str());
            return 1;
        }
        load_best = std::min(load_best, now() - started);
        load_cpu = std::min(load_cpu, cpu_now() - cpu_started);
        entries = ai->tt.size();
        table_bytes = ai->tt.memory_bytes();
        started = now();
        if (!quadrel::save_bin(*ai, saved)) {
            std::fprintf(stderr, "load_bench: cannot write %s\n", saved.c_str());
            return 1;
        }
        save_best = std::min(save_best, now() - started);
    }
    ::unlink(saved.c_str());
    const auto rate = [size](double seconds) { return size / seconds / 1e6; };
    std::printf("%.0f MB file, %zu entries, table %.1f bytes an entry; best of %d rounds\n",
                size / 1e6, entries,
                static_cast<double>(table_bytes) / static_cast<double>(entries), rounds);
    std::printf("  plain read %6.0f MB/s (%.3f s, processor %.3f s)\n", rate(read_best), read_best,
                read_cpu);
    std::printf("  init       %6.0f MB/s (%.3f s, processor %.3f s): %.2f x the time of the "
                "plain read\n",
                rate(load_best), load_best, load_cpu, load_best / read_best);
    std::printf("  save       %6.0f MB/s (with its flush to disk)\n", rate(save_best));
    std::printf("  peak resident %.0f MB\n", static_cast<double>(peak_resident_kb()) / 1024);
    return 0;
}
