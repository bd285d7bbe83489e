// The evaluation's weights: the places symmetric patterns share, the
// weights file, and the process's weights.
//
// The file, little-endian:
//   magic (8) | version (u32) | layout (u32) | stages (u32) | stage width (u32) |
//   kept places a stage (u32) | payload bytes (u32) | payload | CRC-32 of all before (u32)
// `layout` is a digest of the feature layout the weights were trained for.
// The payload holds each stage's kept places (SharedPlaces::kept) in turn,
// as unsigned LEB128 numbers: a zigzag-coded weight when it is not 0, or 0
// followed by the length of a run of weights that are 0 (most of a
// pattern's contents never occur in a game).
#include "pattern_eval.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace quadrel {

namespace {

constexpr std::array<char, 8> MAGIC = {'Q', 'E', 'V', 'A', 'L', 'W', '\r', '\n'};
constexpr uint32_t VERSION = 1;
constexpr size_t WEIGHTS_HEADER_BYTES = MAGIC.size() + 6 * sizeof(uint32_t);

// CRC-32 (the one of zlib and PNG), four bytes a step: CRC_TABLES[k][b] is
// the remainder of byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 4> make_crc_tables() {
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (int k = 1; k < 4; ++k)
        for (uint32_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xff];
    return t;
}
constexpr std::array<std::array<uint32_t, 256>, 4> CRC_TABLES = make_crc_tables();

uint32_t crc32(const uint8_t *data, size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        c ^= static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
             static_cast<uint32_t>(data[i + 2]) << 16 | static_cast<uint32_t>(data[i + 3]) << 24;
        c = CRC_TABLES[3][c & 0xff] ^ CRC_TABLES[2][(c >> 8) & 0xff] ^
            CRC_TABLES[1][(c >> 16) & 0xff] ^ CRC_TABLES[0][c >> 24];
    }
    for (; i < size; ++i) c = CRC_TABLES[0][(c ^ data[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// FNV-1a over what the layout is made of.
constexpr uint32_t layout_digest() {
    uint32_t h = 2166136261u;
    auto mix = [&h](int value) {
        for (int k = 0; k < 4; ++k) {
            h ^= static_cast<uint32_t>(value >> (8 * k)) & 0xff;
            h *= 16777619u;
        }
    };
    for (const PatternShape &shape : PATTERNS) {
        mix(shape.size);
        for (int i = 0; i < shape.size; ++i) mix(shape.squares[i]);
    }
    mix(MOBILITY_MAX);
    mix(FEATURES.weights);
    mix(EVAL_SCALE);
    return h;
}

void put_u32(std::vector<uint8_t> &out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

uint32_t get_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_number(std::vector<uint8_t> &out, uint32_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
}

// Reads a number at `at`; false past the end or for one of more than 32 bits.
inline bool get_number(const uint8_t *data, size_t end, size_t &at, uint32_t &v) {
    if (at < end && data[at] < 0x80) { // most weights are small: one byte
        v = data[at++];
        return true;
    }
    v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        if (at >= end) return false;
        const uint8_t byte = data[at++];
        v |= static_cast<uint32_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return shift < 28 || byte < 16;
    }
    return false;
}

uint32_t zigzag(int32_t w) {
    return (static_cast<uint32_t>(w) << 1) ^ static_cast<uint32_t>(w >> 31);
}
int32_t unzigzag(uint32_t u) { return static_cast<int32_t>(u >> 1) ^ -static_cast<int32_t>(u & 1); }

SharedPlaces make_shared_places() {
    SharedPlaces shared;
    shared.canonical.resize(static_cast<size_t>(FEATURES.weights));
    for (int i = 0; i < FEATURES.weights; ++i) shared.canonical[static_cast<size_t>(i)] = i;
    for (int p = 0; p < PATTERN_COUNT; ++p) {
        const PatternShape &shape = PATTERNS[p];
        // The symmetries that keep the pattern's squares, each as where
        // they take each digit.
        std::vector<std::array<int, 10>> keep;
        for (int t = 1; t < 8; ++t) {
            if (image_squares(shape, t) != image_squares(shape, 0)) continue;
            std::array<int, 10> to{};
            for (int i = 0; i < shape.size; ++i)
                for (int j = 0; j < shape.size; ++j)
                    if (transform_square(t, shape.squares[i]) == shape.squares[j]) to[i] = j;
            keep.push_back(to);
        }
        const int count = power_of_3(shape.size);
        for (int index = 0; index < count; ++index) {
            int least = index;
            for (const std::array<int, 10> &to : keep) {
                int moved = 0;
                for (int i = 0, rest = index; i < shape.size; ++i, rest /= 3)
                    moved += (rest % 3) * power_of_3(to[i]);
                least = std::min(least, moved);
            }
            shared.canonical[static_cast<size_t>(FEATURES.pattern_at[p] + index)] =
                FEATURES.pattern_at[p] + least;
        }
    }
    for (int i = 0; i < FEATURES.weights; ++i) {
        const int32_t c = shared.canonical[static_cast<size_t>(i)];
        if (c == i)
            shared.kept.push_back(i);
        else
            shared.aliases.emplace_back(i, c);
    }
    return shared;
}

} // namespace

EvalWeights::EvalWeights(int stages, int stage_width)
    : stages_(stages), stage_width_(stage_width),
      weights_(static_cast<size_t>(stages) * FEATURES.weights, 0) {}

const SharedPlaces &shared_places() {
    static const SharedPlaces shared = make_shared_places();
    return shared;
}

std::string read_eval_weights(const std::string &path, EvalWeights &out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return "cannot be read (missing?)";
    const std::streamoff size = in.tellg();
    if (size < 0) return "cannot be read";
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), size)) return "cannot be read";
    if (bytes.size() < MAGIC.size() || !std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin()))
        return "is not a weights file of the evaluation";
    if (bytes.size() < WEIGHTS_HEADER_BYTES + sizeof(uint32_t)) return "is cut short";
    const uint8_t *h = bytes.data() + MAGIC.size();
    const uint32_t version = get_u32(h), layout = get_u32(h + 4), stages = get_u32(h + 8),
                   width = get_u32(h + 12), kept = get_u32(h + 16), payload = get_u32(h + 20);
    if (version != VERSION)
        return "is of version " + std::to_string(version) + ", not " + std::to_string(VERSION);
    if (WEIGHTS_HEADER_BYTES + static_cast<uint64_t>(payload) + sizeof(uint32_t) != bytes.size())
        return "is cut short or too long for what its header says";
    const size_t end = WEIGHTS_HEADER_BYTES + payload;
    if (get_u32(bytes.data() + end) != crc32(bytes.data(), end))
        return "is damaged (its checksum does not match)";
    const SharedPlaces &shared = shared_places();
    if (layout != layout_digest() || kept != shared.kept.size())
        return "was made for another set of features";
    if (stages < 1 || stages > 61 || width < 1 || width > 61)
        return "has a stage count or width out of range";
    EvalWeights weights(static_cast<int>(stages), static_cast<int>(width));
    size_t at = WEIGHTS_HEADER_BYTES;
    for (uint32_t s = 0; s < stages; ++s) {
        int16_t *table = weights.stage(static_cast<int>(s));
        for (size_t k = 0; k < kept;) {
            uint32_t v = 0;
            if (!get_number(bytes.data(), end, at, v)) return "has a damaged payload";
            if (v != 0) {
                const int32_t w = unzigzag(v);
                if (w < INT16_MIN || w > INT16_MAX) return "has a weight out of range";
                table[shared.kept[k++]] = static_cast<int16_t>(w);
                continue;
            }
            if (!get_number(bytes.data(), end, at, v) || v == 0 || v > kept - k)
                return "has a damaged payload";
            k += v; // the run's places are 0 already
        }
        for (const auto &[place, canonical] : shared.aliases) table[place] = table[canonical];
    }
    if (at != end) return "has a damaged payload";
    out = std::move(weights);
    return "";
}

bool write_eval_weights(const std::string &path, const EvalWeights &weights) {
    const SharedPlaces &shared = shared_places();
    std::vector<uint8_t> bytes(MAGIC.begin(), MAGIC.end());
    std::vector<uint8_t> payload;
    for (int s = 0; s < weights.stages(); ++s) {
        const int16_t *table = weights.stage(s);
        for (size_t k = 0; k < shared.kept.size();) {
            const int16_t w = table[shared.kept[k]];
            if (w != 0) {
                put_number(payload, zigzag(w));
                ++k;
                continue;
            }
            size_t run = 0;
            while (k < shared.kept.size() && table[shared.kept[k]] == 0) ++k, ++run;
            put_number(payload, 0);
            put_number(payload, static_cast<uint32_t>(run));
        }
    }
    for (uint32_t v :
         {VERSION, layout_digest(), static_cast<uint32_t>(weights.stages()),
          static_cast<uint32_t>(weights.stage_width()), static_cast<uint32_t>(shared.kept.size()),
          static_cast<uint32_t>(payload.size())})
        put_u32(bytes, v);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    put_u32(bytes, crc32(bytes.data(), bytes.size()));

    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            std::remove(part.c_str());
            return false;
        }
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        return false;
    }
    return true;
}

namespace {

struct ProcessWeights {
    std::mutex mutex;
    std::string path;
    std::shared_ptr<const EvalWeights> loaded;
};

ProcessWeights &process_weights() {
    static ProcessWeights *weights =
        new ProcessWeights; // never destroyed: searches may outlive exit
    return *weights;
}

} // namespace

void use_eval_weights(const std::string &path) {
    ProcessWeights &w = process_weights();
    std::lock_guard lock(w.mutex);
    if (w.path == path && w.loaded) return;
    w.path = path;
    w.loaded.reset();
}

std::shared_ptr<const EvalWeights> eval_weights() {
    ProcessWeights &w = process_weights();
    std::lock_guard lock(w.mutex);
    if (w.loaded) return w.loaded;
    if (w.path.empty()) throw std::runtime_error("no weights file of the evaluation was named");
    auto weights = std::make_shared<EvalWeights>();
    const std::string problem = read_eval_weights(w.path, *weights);
    if (!problem.empty())
        throw std::runtime_error("the evaluation's weights file " + w.path + " " + problem);
    w.loaded = std::move(weights);
    return w.loaded;
}

} // namespace quadrel
