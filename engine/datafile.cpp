// The AI data file: magic, version, the four key tables and every table
// entry, little-endian, with no padding (the layout is in engine.h).
//
// One reader walks the format and hands what it reads to a sink: loading
// stores every record in a table, a summary counts them, a merge weighs each
// against the entry a table already has.
#include "engine.h"
#include "file_io.h"
#include "table_loader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>

namespace quadrel {

using namespace file_io;

static_assert(std::endian::native == std::endian::little,
              "the data file is read and written in the machine's byte order");

namespace {

FileStatus cut_short(const char *where) {
    return unusable(std::string("the file is cut short in ") + where);
}

template <typename T> T load_le(const uint8_t *p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// One entry record; `moves` points at n raw (col, row) pairs in the buffer.
struct FileRecord {
    uint64_t key;
    double val;
    uint8_t flag;
    int32_t depth;
    int32_t move_count;
    const uint8_t *moves;
};

// What a sink answers to the key tables: go on, or stop with a status.
using KeysAnswer = FileStatus;

// Reads a whole data file from `fd` into `sink`, which provides
//   KeysAnswer keys(const PositionKeys &, uint32_t count)
//   void record(const FileRecord &)
// and returns ok or what was wrong. Nothing after the last record is read.
template <typename Sink> FileStatus read_data_file(int fd, Sink &sink) {
    // A buffer no larger than the file: small files are read often (tests,
    // fuzzing), large ones in megabyte blocks.
    struct stat st{};
    const bool sized = ::fstat(fd, &st) == 0;
    const size_t file_bytes = sized ? static_cast<size_t>(st.st_size) : IO_BUFFER_BYTES;
    FileReader in(fd, std::clamp<size_t>(file_bytes, MIN_READ_BUFFER_BYTES, IO_BUFFER_BYTES));
    auto failed_read = [&in](FileStatus status) {
        if (in.error())
            return status_of(FileStatus::Kind::unusable, in.error(), std::strerror(in.error()));
        return status;
    };

    const uint8_t *magic = in.take(FILE_MAGIC.size());
    if (!magic) return failed_read(cut_short("the magic bytes"));
    if (!std::equal(FILE_MAGIC.begin(), FILE_MAGIC.begin() + FILE_MAGIC_COMPARED, magic))
        return status_of(FileStatus::Kind::foreign, 0, "not an AI data file (wrong magic bytes)");
    const uint8_t *version = in.take(sizeof(FILE_VERSION));
    if (!version) return failed_read(cut_short("the version"));
    std::array<int32_t, 3> v{};
    for (size_t i = 0; i < v.size(); ++i) v[i] = load_le<int32_t>(version + 4 * i);
    if (v != FILE_VERSION)
        return unusable("unsupported version " + std::to_string(v[0]) + "." + std::to_string(v[1]) +
                        "." + std::to_string(v[2]));

    PositionKeys keys;
    if (in.read_into(&keys, sizeof keys) != sizeof keys)
        return failed_read(cut_short("the key tables"));
    const uint8_t *count_bytes = in.take(sizeof(uint32_t));
    if (!count_bytes) return failed_read(cut_short("the entry count"));
    const uint32_t count = load_le<uint32_t>(count_bytes);

    // Neither the count nor the file's size alone makes room in a table: a
    // count may claim records the file does not hold, and a sparse file is
    // large with nothing in it but zeros (records of one key). Room is made
    // as the records read bear it out.
    if (FileStatus answer = sink.keys(keys, count); !answer) return answer;

    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *p = in.take(RECORD_FIXED_BYTES);
        if (!p) return failed_read(cut_short("an entry record"));
        FileRecord r{load_le<uint64_t>(p + RECORD_KEY_AT),
                     load_le<double>(p + RECORD_VAL_AT),
                     p[RECORD_FLAG_AT],
                     load_le<int32_t>(p + RECORD_DEPTH_AT),
                     load_le<int32_t>(p + RECORD_MOVE_COUNT_AT),
                     nullptr};
        if (r.move_count < 0 || r.move_count > MAX_FILE_MOVES)
            return unusable("entry record " + std::to_string(i) + " has a move count of " +
                            std::to_string(r.move_count));
        r.moves = in.take(static_cast<size_t>(r.move_count) * MOVE_BYTES);
        if (!r.moves) return failed_read(cut_short("the moves of an entry record"));
        sink.record(r);
    }
    return {};
}

// Stores a record in `table`, its moves decoded through `scratch`. A table
// held to a memory limit keeps the more valuable entries of a file.
void store_record(TranspositionTable &table, const FileRecord &r, std::vector<Square> &scratch) {
    scratch.resize(static_cast<size_t>(r.move_count));
    for (int32_t k = 0; k < r.move_count; ++k)
        scratch[k] = {load_le<int32_t>(r.moves + MOVE_BYTES * k),
                      load_le<int32_t>(r.moves + MOVE_BYTES * k + 4)};
    table.store(r.key, r.val, r.flag, r.depth, scratch.data(), scratch.size(),
                WhenFull::keep_more_valuable);
}

// Records waiting to be stored, in file order, while the table loads their
// buckets: one store after another would each wait for memory.
class StoreQueue {
public:
    explicit StoreQueue(TranspositionTable &table) : table_(table) {}

    void push(const FileRecord &r) {
        if (count_ == pending_.size()) store_oldest();
        Pending &p = pending_[(first_ + count_) % pending_.size()];
        p.key = r.key;
        p.val = r.val;
        p.flag = r.flag;
        p.depth = r.depth;
        p.move_count = r.move_count;
        for (int32_t k = 0; k < r.move_count; ++k)
            p.moves[k] = {load_le<int32_t>(r.moves + MOVE_BYTES * k),
                          load_le<int32_t>(r.moves + MOVE_BYTES * k + 4)};
        table_.prefetch_for_store(r.key);
        ++count_;
        if (count_ > CROWDED_AHEAD) // its buckets are in by now
            table_.prefetch_crowded(
                pending_[(first_ + count_ - 1 - CROWDED_AHEAD) % pending_.size()].key);
    }

    void flush() {
        while (count_ > 0) store_oldest();
    }

private:
    struct Pending {
        uint64_t key;
        double val;
        uint8_t flag;
        int32_t depth;
        int32_t move_count;
        std::array<Square, MAX_FILE_MOVES> moves;
    };

    void store_oldest() {
        const Pending &p = pending_[first_];
        table_.store(p.key, p.val, p.flag, p.depth, p.moves.data(),
                     static_cast<size_t>(p.move_count), WhenFull::keep_more_valuable);
        first_ = (first_ + 1) % pending_.size();
        --count_;
    }

    static constexpr size_t CROWDED_AHEAD = 8;
    TranspositionTable &table_;
    std::array<Pending, 16> pending_{};
    size_t first_ = 0;
    size_t count_ = 0;
};

// A salt drawn from a file's own keys (see TranspositionTable::use_salt).
uint64_t salt_of_keys(const PositionKeys &k) {
    const auto finalize = [](uint64_t x) { // every bit reaches every bit
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    };
    uint64_t salt = k.zob_player_b ^ std::rotl(k.zob_player_w, 17);
    for (size_t i = 0; i < k.zob_b.size(); ++i)
        salt = finalize(salt ^ k.zob_b[i] ^ std::rotl(k.zob_w[i], 31));
    return salt;
}

// Loading: the keys replace the record's, every record is stored (flush
// when the reading is over, whatever its outcome). A table that a memory
// limit may hold back takes the records one after another, in file order,
// as the entries that stay depend on it; any other through a TableLoader.
struct LoadSink {
    AIData &ai;
    std::optional<TableLoader> loader;
    StoreQueue queue{ai.tt};
    uint64_t file_bytes;
    uint64_t expected = 0;      // records the file may hold, by its count and size
    uint64_t read = 0;          // records read
    uint64_t next_room = 65536; // records read when the queue's table next makes room
    // Compacting places keys by a salt drawn from the file's keys, so that
    // the same file keeps the same entries in every run, and a compacted
    // file, loaded again under the same limit, finds every entry its place.
    bool salt_from_keys = false;
    // Set: records whose value is not a finite number are left out, and
    // counted here (see load_finite_bin).
    uint64_t *not_finite = nullptr;

    LoadSink(AIData &data, uint64_t bytes) : ai(data), file_bytes(bytes) {
        if (TableLoader::suits(ai.tt, file_bytes)) loader.emplace(ai.tt);
    }

    FileStatus keys(const PositionKeys &k, uint32_t count) {
        expected = std::min<uint64_t>(count, file_bytes > HEADER_BYTES
                                                 ? (file_bytes - HEADER_BYTES) / RECORD_FIXED_BYTES
                                                 : 0);
        if (salt_from_keys) ai.tt.use_salt(salt_of_keys(k));
        if (loader) loader->expect(expected);
        // Held to a limit, which bounds the room, the table takes all the
        // file may hold at once: growing in steps as records come (below)
        // made loading a file saved under the 256 MB default 1.3x as slow,
        // and took a third more memory at the peak.
        else if (ai.tt.limit() != 0)
            ai.tt.reserve(ai.tt.size() + expected);
        ai.keys = k;
        return {};
    }
    void record(const FileRecord &r) {
        if (not_finite && !std::isfinite(r.val)) {
            ++*not_finite;
            return;
        }
        if (loader) {
            loader->add(r.key, r.val, r.flag, r.depth, r.moves, static_cast<size_t>(r.move_count));
            return;
        }
        // Room in one go for as many more records as have been read (up to
        // what the file may still hold), so that the table grows in few
        // steps however large the file, and never ahead of what it holds.
        if (++read == next_room) {
            ai.tt.reserve(ai.tt.size() + std::min(expected - std::min(expected, read), read));
            next_room *= 2;
        }
        queue.push(r);
    }
    void flush() {
        if (loader) loader->flush();
        queue.flush();
    }
};

struct SummarySink {
    FileSummary &summary;
    std::map<int32_t, uint64_t> depths;

    FileStatus keys(const PositionKeys &, uint32_t) { return {}; }
    void record(const FileRecord &r) {
        ++summary.entries;
        if (!std::isfinite(r.val)) ++summary.not_finite;
        summary.moves += static_cast<uint64_t>(r.move_count);
        ++depths[r.depth];
        ++summary.flags[r.flag];
    }
};

// Merging: which of two entries under one key is worth more.
bool file_entry_wins(int32_t file_depth, uint8_t file_flag, const TTProbe &held) {
    if (file_depth != held.depth) return file_depth > held.depth;
    return file_flag == FLAG_EXACT && held.flag != FLAG_EXACT;
}

struct MergeSink {
    AIData &ai;
    MergeCounts &counts;
    std::vector<Square> moves;

    FileStatus keys(const PositionKeys &k, uint32_t) {
        if (k != ai.keys)
            return status_of(
                FileStatus::Kind::other_keys, 0,
                "the file's position keys differ, so its entries name other positions");
        return {};
    }
    void record(const FileRecord &r) {
        if (!std::isfinite(r.val)) {
            ++counts.not_finite;
            return;
        }
        TTProbe held;
        const bool had = ai.tt.probe(r.key, held);
        if (had && !file_entry_wins(r.depth, r.flag, held)) {
            ++counts.kept;
            return;
        }
        const uint64_t dropped = ai.tt.dropped();
        store_record(ai.tt, r, moves);
        if (ai.tt.dropped() != dropped && !holds(r)) return; // given up to the limit
        ++(had ? counts.replaced : counts.added);
    }

    bool holds(const FileRecord &r) const {
        TTProbe now;
        return ai.tt.probe(r.key, now) && now.depth == r.depth && now.flag == r.flag &&
               std::bit_cast<uint64_t>(now.val) == std::bit_cast<uint64_t>(r.val);
    }
};

template <typename Sink> FileStatus read_path(const std::string &path, Sink &sink) {
    UniqueFd fd(-1);
    struct stat st{};
    if (FileStatus opened = open_for_reading(path, fd, st); !opened) return opened;
    return read_data_file(fd.fd, sink);
}

// ----------------------------------------------------------------- writing ---

// Which entries of a table a write takes: every one, or the `count` most
// valuable, then lowest keys: those ranking at or above the last one taken.
struct Selection {
    size_t count;
    int64_t last_worth = INT64_MIN;
    uint64_t last_key = UINT64_MAX;

    bool takes(int64_t worth, uint64_t key) const {
        return worth > last_worth || (worth == last_worth && key <= last_key);
    }
};

Selection everything(const TranspositionTable &table) { return {table.size()}; }

Selection most_valuable(const TranspositionTable &table, size_t count) {
    if (count >= table.size()) return everything(table);
    if (count == 0) return {0, INT64_MAX, 0};
    std::vector<std::pair<int64_t, uint64_t>> ranks;
    ranks.reserve(table.size());
    table.for_each_record(
        [&ranks](uint64_t key, double, uint8_t flag, int32_t depth, const Square *, uint32_t) {
            ranks.emplace_back(entry_worth(depth, flag), key);
        });
    const auto before = [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    };
    const auto last = ranks.begin() + static_cast<std::ptrdiff_t>(count - 1);
    std::nth_element(ranks.begin(), last, ranks.end(), before);
    return {count, last->first, last->second};
}

size_t record_bytes(uint32_t move_count) {
    return RECORD_FIXED_BYTES + MOVE_BYTES * std::min<uint32_t>(move_count, MAX_FILE_MOVES);
}

// The entries and the bytes of their records by worth and, within a worth,
// by the top bits of their keys: where a cut by size falls.
class SizeTally {
public:
    static constexpr int GROUP_SHIFT = 56;
    struct Count {
        size_t entries = 0;
        uint64_t bytes = 0;
    };
    using Groups = std::array<Count, size_t{1} << (64 - GROUP_SHIFT)>;

    void add(int64_t worth, uint64_t key, uint64_t bytes) {
        Count &count = groups_of(worth)[key >> GROUP_SHIFT];
        ++count.entries;
        count.bytes += bytes;
        total_ += bytes;
    }
    uint64_t total() const { return total_; }

    // Calls fn(worth, groups) for every worth, the most valuable first.
    template <typename Fn> void for_each_worth(Fn &&fn) const {
        const auto common = static_cast<int64_t>(common_.size());
        for (const auto &[worth, groups] : other_)
            if (worth >= common) fn(worth, groups);
        for (int64_t worth = common - 1; worth >= 0; --worth)
            fn(worth, common_[static_cast<size_t>(worth)]);
        for (const auto &[worth, groups] : other_)
            if (worth < 0) fn(worth, groups);
    }

private:
    Groups &groups_of(int64_t worth) {
        if (worth >= 0 && worth < static_cast<int64_t>(common_.size()))
            return common_[static_cast<size_t>(worth)];
        return other_[worth];
    }

    // The worths of the depths a search stores in an array (a map would
    // take a third of a save's time), any other a file brought in a map.
    std::vector<Groups> common_ = std::vector<Groups>(2 * 128);
    std::map<int64_t, Groups, std::greater<>> other_;
    uint64_t total_ = 0;
};

// The most valuable entries, then the lowest keys, whose records take at
// most `budget` bytes: the ranking of most_valuable, cut by size. Found
// without a sorted copy of the table (which would take as much memory
// again): one walk over the table tallies the bytes by worth and group of
// keys, which tells the worth and the group where the budget runs out; a
// second gathers that group's keys alone, to sort them.
Selection fitting(const TranspositionTable &table, uint64_t budget) {
    SizeTally tally;
    table.for_each_record(
        [&](uint64_t key, double, uint8_t flag, int32_t depth, const Square *, uint32_t moves) {
            tally.add(entry_worth(depth, flag), key, record_bytes(moves));
        });
    if (tally.total() <= budget) return everything(table);

    size_t count = 0;
    uint64_t used = 0;
    std::optional<std::pair<int64_t, uint64_t>> edge; // the worth and the group cut in two
    tally.for_each_worth([&](int64_t worth, const SizeTally::Groups &groups) {
        for (uint64_t group = 0; group < groups.size() && !edge; ++group) {
            if (used + groups[group].bytes > budget) {
                edge.emplace(worth, group);
            } else {
                count += groups[group].entries;
                used += groups[group].bytes;
            }
        }
    });
    // Some group runs over, as the total does. (Plain names: not every
    // compiler this builds with lets a lambda take a structured binding.)
    const int64_t worth = edge.value().first;
    const uint64_t group = edge.value().second;
    std::vector<std::pair<uint64_t, uint64_t>> keys; // key, bytes
    table.for_each_record(
        [&](uint64_t key, double, uint8_t flag, int32_t depth, const Square *, uint32_t moves) {
            if (entry_worth(depth, flag) == worth && key >> SizeTally::GROUP_SHIFT == group)
                keys.emplace_back(key, record_bytes(moves));
        });
    std::sort(keys.begin(), keys.end());
    // Every key of the groups before; with none before, no entry of the
    // edge's worth unless one of the group's fits.
    Selection taken = group > 0 ? Selection{count, worth, (group << SizeTally::GROUP_SHIFT) - 1}
                                : Selection{count, worth + 1, UINT64_MAX};
    for (const auto &[key, bytes] : keys) {
        if (used + bytes > budget) break;
        used += bytes;
        taken = {taken.count + 1, worth, key};
    }
    return taken;
}

// The head of a data file: its magic, its version, the key tables of `ai`
// and the count of records that follow.
void put_head(FileWriter &out, const AIData &ai, size_t count) {
    out.put_bytes(FILE_MAGIC.data(), FILE_MAGIC.size());
    out.put_bytes(FILE_VERSION.data(), sizeof FILE_VERSION);
    out.put(ai.keys);
    out.put(static_cast<uint32_t>(count));
}

void put_record(FileWriter &out, uint64_t key, double val, uint8_t flag, int32_t depth,
                const Square *moves, size_t count) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(count, MAX_FILE_MOVES));
    uint8_t *p = out.space(record_bytes(static_cast<uint32_t>(n)));
    std::memcpy(p + RECORD_KEY_AT, &key, sizeof key);
    std::memcpy(p + RECORD_VAL_AT, &val, sizeof val);
    p[RECORD_FLAG_AT] = flag;
    std::memcpy(p + RECORD_DEPTH_AT, &depth, sizeof depth);
    std::memcpy(p + RECORD_MOVE_COUNT_AT, &n, sizeof n);
    for (int32_t k = 0; k < n; ++k)
        std::memcpy(p + RECORD_FIXED_BYTES + MOVE_BYTES * k, &moves[k], MOVE_BYTES);
}

void write_file(FileWriter &out, const AIData &ai, const Selection &selection) {
    put_head(out, ai, selection.count);
    ai.tt.for_each_record([&out, &selection](uint64_t key, double val, uint8_t flag, int32_t depth,
                                             const Square *moves, uint32_t count) {
        if (selection.takes(entry_worth(depth, flag), key))
            put_record(out, key, val, flag, depth, moves, count);
    });
}

FileStatus save_selected(const AIData &ai, const std::string &path, const Selection &selection,
                         Durability durability) {
    if (selection.count > std::numeric_limits<uint32_t>::max())
        throw std::overflow_error("the table has more entries than a data file can hold");
    return write_safely(path, durability, [&](FileWriter &out) { write_file(out, ai, selection); });
}

// ---------------------------------------------------------------- images ---

// An image starts with its magic, its version and its bucket size: what
// only this build writes. The key tables follow, then the table's own image.
constexpr std::array<char, 16> IMAGE_MAGIC = {'Q', 'U', 'A', 'D', 'R', 'E', 'L', ' ',
                                              'T', 'A', 'B', 'L', 'E', ' ', '1', '\n'};
constexpr uint32_t IMAGE_VERSION = 1;
constexpr uint32_t IMAGE_BUCKET_BYTES = 64;

struct ImageHead {
    std::array<char, 16> magic;
    uint32_t version;
    uint32_t bucket_bytes;
    PositionKeys keys;
};

FileStatus read_image(int fd, uint64_t file_bytes, AIData &ai) {
    WholeReads reads{fd};
    ImageHead head{};
    if (file_bytes < sizeof head || !reads(&head, sizeof head))
        return reads.error
                   ? status_of(FileStatus::Kind::unusable, reads.error, std::strerror(reads.error))
                   : cut_short("its head");
    if (head.magic != IMAGE_MAGIC)
        return status_of(FileStatus::Kind::foreign, 0, "not a table image");
    if (head.version != IMAGE_VERSION || head.bucket_bytes != IMAGE_BUCKET_BYTES)
        return unusable("a table image of another version of the engine");
    auto table = std::make_unique<TranspositionTable>();
    const std::string problem = table->read_image(std::ref(reads), file_bytes - sizeof head);
    if (reads.error)
        return status_of(FileStatus::Kind::unusable, reads.error, std::strerror(reads.error));
    if (!problem.empty()) return unusable(problem);
    ai.keys = head.keys;
    ai.keys_ready = true;
    ai.tt.swap_contents(*table);
    return {};
}

} // namespace

namespace {

FileStatus load_into(AIData &ai, const std::string &path, bool salt_from_keys,
                     uint64_t *not_finite) {
    UniqueFd fd(-1);
    struct stat st{};
    if (FileStatus opened = open_for_reading(path, fd, st); !opened) return opened;
    LoadSink sink(ai, static_cast<uint64_t>(st.st_size));
    sink.salt_from_keys = salt_from_keys;
    sink.not_finite = not_finite;
    FileStatus status = read_data_file(fd.fd, sink);
    sink.flush();
    if (status) ai.keys_ready = true;
    return status;
}

} // namespace

FileStatus load_bin(AIData &ai, const std::string &path) {
    return load_into(ai, path, false, nullptr);
}

FileStatus load_finite_bin(AIData &ai, const std::string &path, uint64_t &not_finite) {
    return load_into(ai, path, false, &not_finite);
}

FileStatus save_image(AIData &ai, const std::string &path) {
    const ImageHead head{IMAGE_MAGIC, IMAGE_VERSION, IMAGE_BUCKET_BYTES, ai.keys};
    return write_safely(path, Durability::passing, [&](FileWriter &out) {
        out.put(head);
        ai.tt.write_image([&out](const void *data, size_t n) { out.put_large(data, n); });
    });
}

FileStatus load_image(AIData &ai, const std::string &path) {
    UniqueFd fd(-1);
    struct stat st{};
    if (FileStatus opened = open_for_reading(path, fd, st); !opened) return opened;
    return read_image(fd.fd, static_cast<uint64_t>(st.st_size), ai);
}

FileSummary summarize_bin(const std::string &path) {
    FileSummary summary;
    UniqueFd fd(-1);
    struct stat st{};
    summary.status = open_for_reading(path, fd, st);
    if (!summary.status) return summary;
    summary.bytes = static_cast<uint64_t>(st.st_size);
    SummarySink sink{summary, {}};
    summary.status = read_data_file(fd.fd, sink);
    summary.depths.assign(sink.depths.begin(), sink.depths.end());
    return summary;
}

FileStatus merge_bin(AIData &ai, const std::string &path, MergeCounts &counts) {
    MergeSink sink{ai, counts, {}};
    const uint64_t dropped_before = ai.tt.dropped();
    FileStatus status = read_path(path, sink);
    counts.given_up = ai.tt.dropped() - dropped_before;
    return status;
}

FileStatus compact_bin(const std::string &path, const std::string &out, size_t bytes,
                       CompactCounts &counts) {
    auto ai = std::make_unique<AIData>();
    ai->tt.set_limit(bytes);
    if (FileStatus loaded = load_into(*ai, path, true, &counts.not_finite); !loaded) return loaded;
    // A table held to its limit fills past its planned load; entries that
    // only found a place there would not all find one again.
    const size_t kept = std::min(ai->tt.size(), ai->tt.max_entries());
    counts.kept = kept;
    counts.dropped = ai->tt.dropped() + (ai->tt.size() - kept);
    return save_selected(*ai, out, most_valuable(ai->tt, kept), Durability::on_disk);
}

FileStatus save_bin(const AIData &ai, const std::string &path, Durability durability) {
    return save_selected(ai, path, everything(ai.tt), durability);
}

FileStatus save_within(const AIData &ai, const std::string &path, uint64_t bytes,
                       uint64_t &left_out) {
    const Selection selection = fitting(ai.tt, bytes - std::min<uint64_t>(bytes, HEADER_BYTES));
    left_out = ai.tt.size() - selection.count;
    return save_selected(ai, path, selection, Durability::on_disk);
}

FileStatus save_entries(const AIData &ai, const std::vector<std::pair<uint64_t, TTEntry>> &entries,
                        const std::string &path, Durability durability) {
    if (entries.size() > std::numeric_limits<uint32_t>::max())
        throw std::overflow_error("more entries than a data file can hold");
    return write_safely(path, durability, [&](FileWriter &out) {
        put_head(out, ai, entries.size());
        for (const auto &[key, e] : entries)
            put_record(out, key, e.val, e.flag, e.depth, e.moves.data(), e.moves.size());
    });
}

} // namespace quadrel
