// libFuzzer harness for the AI data file reader, quadrel::load_bin.
//
// Each input is written into an anonymous in-memory file (memfd) and read by
// the real reader through its /dev/fd/N name, so the reader opens, stats and
// reads a regular file exactly as it does for a file on disk. The harness
// then checks, against its own small parser of the same bytes:
//
//   - the status: loaded exactly when the magic, the version, the key tables,
//     the count and all N records are complete and every move count is in
//     0..64; otherwise unusable with a non-empty problem text;
//   - the key tables: taken from the file when it holds all of them and the
//     entry count after them, otherwise left as they were; a file
//     rejected for its magic or version touches none of them;
//   - the table: entries that were there before the load and are not named
//     by the file stay as they were; every complete record is in the table,
//     a key given more than once holding its last record; nothing else is
//     there (this holds for a failed load too, up to the failing record);
//     lookups and the walk over all entries agree;
//   - memory: the table holds no more than the file can justify, whatever
//     count it claims;
//   - on a successful load, writing the table out and reading it back gives
//     the same key tables and entries, in a file of the expected size.
//
// An input whose sixth magic byte is not zero is checked a second time as
// part of a file of over a megabyte, so that its records straddle the
// reader's block boundary (see make_straddling).
//
// The table is emptied before every input, so memory does not grow across
// inputs. Any failed check aborts, which libFuzzer reports as a crash.
#include "engine.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

using quadrel::Square;

using quadrel::HEADER_BYTES;
using quadrel::MAX_FILE_MOVES;
using quadrel::MOVE_BYTES;
constexpr size_t RECORD_FIXED = quadrel::RECORD_FIXED_BYTES;
constexpr size_t VERSION_OFFSET = sizeof(quadrel::FILE_MAGIC);
constexpr size_t TABLES_OFFSET = VERSION_OFFSET + sizeof(quadrel::FILE_VERSION);
constexpr size_t TABLES_BYTES = quadrel::COUNT_OFFSET - TABLES_OFFSET;
// Where each field of an entry record starts (the layout is in engine.h).
using quadrel::RECORD_DEPTH_AT;
using quadrel::RECORD_FLAG_AT;
using quadrel::RECORD_KEY_AT;
using quadrel::RECORD_MOVE_COUNT_AT;
using quadrel::RECORD_VAL_AT;
constexpr uint8_t SENTINEL = 0xa5;

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "reader_fuzzer: check failed: %s\n", what);
    std::abort();
}

void check(bool ok, const char *what) {
    if (!ok) fail(what);
}

template <typename T> T get_le(const uint8_t *p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// A record's move list is kept as it stands in the file (or in memory, which
// has the same layout): n pairs of little-endian col and row.
static_assert(sizeof(Square) == MOVE_BYTES && offsetof(Square, row) == sizeof(int32_t));

struct Record {
    uint64_t val_bits = 0;
    uint8_t flag = 0;
    int32_t depth = 0;
    const uint8_t *moves = nullptr;
    size_t move_count = 0;

    bool same_moves(const std::vector<Square> &got) const {
        return got.size() == move_count &&
               (move_count == 0 || std::memcmp(got.data(), moves, MOVE_BYTES * move_count) == 0);
    }
};

// What a correct reader makes of the bytes, worked out independently.
struct Expected {
    bool loaded = false;
    bool header_ok = false;      // magic and version accepted
    size_t table_bytes_read = 0; // key table bytes taken from the file: all or none
    std::vector<std::pair<uint64_t, Record>> records; // complete records, in file order
};

Expected parse(const uint8_t *data, size_t size) {
    Expected e;
    if (size < VERSION_OFFSET ||
        std::memcmp(data, quadrel::FILE_MAGIC.data(), quadrel::FILE_MAGIC_COMPARED) != 0)
        return e;
    if (size < TABLES_OFFSET) return e;
    for (size_t i = 0; i < quadrel::FILE_VERSION.size(); ++i)
        if (get_le<int32_t>(data + VERSION_OFFSET + sizeof(int32_t) * i) !=
            quadrel::FILE_VERSION[i])
            return e;
    e.header_ok = true;
    if (size < HEADER_BYTES) return e;
    e.table_bytes_read = TABLES_BYTES;
    const uint32_t count = get_le<uint32_t>(data + quadrel::COUNT_OFFSET);
    size_t at = HEADER_BYTES;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < RECORD_FIXED) return e;
        const uint8_t *p = data + at;
        const int32_t n = get_le<int32_t>(p + RECORD_MOVE_COUNT_AT);
        if (n < 0 || n > MAX_FILE_MOVES) return e;
        if (size - at - RECORD_FIXED < static_cast<size_t>(n) * MOVE_BYTES) return e;
        Record r;
        r.val_bits = get_le<uint64_t>(p + RECORD_VAL_AT);
        r.flag = p[RECORD_FLAG_AT];
        r.depth = get_le<int32_t>(p + RECORD_DEPTH_AT);
        r.moves = p + RECORD_FIXED;
        r.move_count = static_cast<size_t>(n);
        e.records.emplace_back(get_le<uint64_t>(p + RECORD_KEY_AT), r);
        at += RECORD_FIXED + static_cast<size_t>(n) * MOVE_BYTES;
    }
    e.loaded = true;
    return e;
}

// ------------------------------------------------------------ key tables ---

void fill_key_tables(uint8_t byte) {
    std::memset(static_cast<void *>(&quadrel::g_ai.keys), byte, sizeof quadrel::g_ai.keys);
}

// The four tables as the file lays them out, one after the other.
std::vector<uint8_t> key_table_bytes() {
    static_assert(sizeof quadrel::g_ai.keys == TABLES_BYTES);
    std::vector<uint8_t> out(TABLES_BYTES);
    std::memcpy(out.data(), &quadrel::g_ai.keys, TABLES_BYTES);
    return out;
}

void check_key_tables(const uint8_t *data, const Expected &e) {
    const std::vector<uint8_t> now = key_table_bytes();
    for (size_t i = 0; i < TABLES_BYTES; ++i) {
        if (i < e.table_bytes_read)
            check(now[i] == data[TABLES_OFFSET + i], "a key table byte differs from the file");
        else
            check(now[i] == SENTINEL, "a key table byte the file does not hold was changed");
    }
}

// ----------------------------------------------------------------- table ---

void check_entry(const Record &want, double val, uint8_t flag, int32_t depth,
                 const std::vector<Square> &moves, const char *how) {
    if (bits_of(val) != want.val_bits) fail(how);
    if (flag != want.flag) fail(how);
    if (depth != want.depth) fail(how);
    if (!want.same_moves(moves)) fail(how);
}

void check_table(const std::map<uint64_t, Record> &want) {
    check(quadrel::g_ai.tt.size() == want.size(),
          "the table's entry count is not the number of distinct keys");
    for (const auto &[key, rec] : want) {
        check(quadrel::g_ai.tt.contains(key), "a key is missing from the table");
        quadrel::TTProbe probe{};
        check(quadrel::g_ai.tt.probe(key, probe), "a probe misses a present key");
        check(bits_of(probe.val) == rec.val_bits && probe.flag == rec.flag &&
                  probe.depth == rec.depth,
              "a probe reads other values than the last record of its key");
        const quadrel::TTEntry got = quadrel::g_ai.tt.get(key);
        check_entry(rec, got.val, got.flag, got.depth, got.moves,
                    "an entry differs from the last record of its key");
    }
    size_t walked = 0;
    std::unordered_set<uint64_t> seen;
    quadrel::g_ai.tt.for_each([&](uint64_t key, double val, uint8_t flag, int32_t depth,
                                  const std::vector<Square> &moves) {
        ++walked;
        check(seen.insert(key).second, "the walk yields a key twice");
        const auto it = want.find(key);
        check(it != want.end(), "the walk yields a key that should not be there");
        check_entry(it->second, val, flag, depth, moves,
                    "the walk yields other values than a lookup");
    });
    check(walked == want.size(), "the walk yields another number of entries than the table holds");
}

// Memory the table may hold after reading a file of `size` bytes: the empty
// table, then for every record the file could hold (at least 25 bytes each)
// plus the two stored beforehand, a slot at the table's lowest load after a
// growth step, taken twice, and a spilled record with room to double, plus
// the move lists, which the file spells out square by square. A count the
// file cannot back must not show up here.
size_t memory_allowance(size_t size) {
    const size_t entries = 2 + size / RECORD_FIXED;
    return 64 * 1024 + entries * 160 + size * 2;
}

// Entries stored before the load, which it must keep unless the file names
// their keys: one small enough to live in its slot and one whose depth and
// off-board moves need the side pool. The second takes the key of the first
// record when there is one, so that replacing a pooled entry is exercised.
void prefill(std::map<uint64_t, Record> &want, const uint8_t *data, size_t size) {
    static const Square inline_moves[] = {{2, 3}, {7, 7}};
    static const Square pooled_moves[] = {{-1, 0}, {8, 8}, {0, 0}, {1, 1}, {2, 2},
                                          {3, 3},  {4, 4}, {5, 5}, {6, 6}};
    uint64_t pooled_key = 0x5eed5eed5eed5eedULL;
    if (size >= HEADER_BYTES + 8) pooled_key = get_le<uint64_t>(data + HEADER_BYTES);
    const uint64_t inline_key = 0x0123456789abcdefULL;

    quadrel::g_ai.tt.store(inline_key, 1.5, quadrel::FLAG_EXACT, 4, inline_moves, 2);
    want[inline_key] = Record{bits_of(1.5), quadrel::FLAG_EXACT, 4,
                              reinterpret_cast<const uint8_t *>(inline_moves), 2};
    quadrel::g_ai.tt.store(pooled_key, -2.25, quadrel::FLAG_LOWER, 1000, pooled_moves, 9);
    want[pooled_key] = Record{bits_of(-2.25), quadrel::FLAG_LOWER, 1000,
                              reinterpret_cast<const uint8_t *>(pooled_moves), 9};
}

// -------------------------------------------------------------- the files ---

int g_input_fd = -1;
std::string g_input_path;
std::string g_out_base; // directory for the files that the round trip writes

void write_input(const uint8_t *data, size_t size) {
    check(::ftruncate(g_input_fd, 0) == 0, "ftruncate of the input file");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(g_input_fd, data + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        check(n > 0, "write of the input file");
        done += static_cast<size_t>(n);
    }
}

// Writes the table out and reads it back into an empty table. The file goes
// into a directory of its own (the writer puts a temporary file beside it),
// made and removed each time, so that a run stopped by a finding leaves
// nothing behind but that one directory.
void check_round_trip(const uint8_t *data, const std::map<uint64_t, Record> &want) {
    size_t moves = 0;
    for (const auto &kv : want) moves += kv.second.move_count;
    std::string dir = g_out_base + "/quadrel-fuzz-XXXXXX";
    check(::mkdtemp(dir.data()) != nullptr, "mkdtemp");
    const std::string path = dir + "/saved.qdat";
    check(static_cast<bool>(quadrel::save_bin(quadrel::g_ai, path)),
          "saving the loaded table failed");
    struct stat st{};
    check(::stat(path.c_str(), &st) == 0, "the saved file is not there");
    check(static_cast<size_t>(st.st_size) ==
              HEADER_BYTES + RECORD_FIXED * want.size() + MOVE_BYTES * moves,
          "the saved file has an unexpected size");

    fill_key_tables(SENTINEL);
    quadrel::g_ai.tt.clear();
    check(static_cast<bool>(quadrel::load_bin(quadrel::g_ai, path)),
          "a file written from a loaded table does not load");
    Expected whole;
    whole.header_ok = true;
    whole.table_bytes_read = TABLES_BYTES;
    check_key_tables(data, whole);
    check_table(want);
    check(::unlink(path.c_str()) == 0 && ::rmdir(dir.c_str()) == 0,
          "the saved file is not alone in its directory");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_input_fd = ::memfd_create("quadrel-fuzz-input", MFD_CLOEXEC);
    check(g_input_fd >= 0, "memfd_create");
    g_input_path = "/dev/fd/" + std::to_string(g_input_fd);

    // Memory-backed when possible: the writer syncs the file to disk.
    const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
    if (!base) base = std::getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    g_out_base = base;
    return 0;
}

namespace {

// Loads `data` through the reader and checks everything it must leave behind.
void check_load(const uint8_t *data, size_t size) {
    write_input(data, size);
    const Expected e = parse(data, size);

    quadrel::g_ai.tt.clear();
    fill_key_tables(SENTINEL);
    quadrel::g_ai.keys_ready = false;

    std::map<uint64_t, Record> want;
    prefill(want, data, size);
    for (const auto &[key, rec] : e.records) want[key] = rec;

    const quadrel::FileStatus status = quadrel::load_bin(quadrel::g_ai, g_input_path);

    using Kind = quadrel::FileStatus::Kind;
    check(status.kind != Kind::missing, "an existing file is reported missing");
    if (e.loaded) {
        check(status.kind == Kind::ok, "a complete, valid file is not loaded");
        check(status.problem.empty(), "a loaded file comes with a problem text");
        check(quadrel::g_ai.keys_ready, "a loaded file does not mark the keys ready");
    } else {
        check(status.kind == Kind::unusable || status.kind == Kind::foreign,
              "a broken file is loaded");
        check(!status.problem.empty(), "a broken file comes without a problem text");
        check(!quadrel::g_ai.keys_ready, "a broken file marks the keys ready");
    }
    if (e.header_ok)
        check_key_tables(data, e);
    else
        check_key_tables(data, Expected{});
    check_table(want);
    check(quadrel::g_ai.tt.memory_bytes() <= memory_allowance(size),
          "the table holds more memory than the file justifies");

    if (e.loaded) check_round_trip(data, want);

    quadrel::g_ai.tt.clear();
}

// The reader reads a file of more than a megabyte in blocks of a megabyte,
// so only such a file has fields that straddle two blocks. When the sixth
// magic byte (which the reader ignores) is not zero, the input is also read
// as the middle of a file just over that size: its header, then filler
// records under one key up to `t` bytes before the first block boundary
// (t being that sixth byte), then the input's own records, so that they
// cross the boundary wherever the fuzzer shifts them. The count grows by the
// number of filler records.
constexpr size_t READ_BLOCK = size_t{1} << 20;
constexpr uint64_t FILLER_KEY = 0xf111e4f111e4f111ULL;
constexpr size_t BIG_RECORD = RECORD_FIXED + MAX_FILE_MOVES * MOVE_BYTES;

std::vector<uint8_t> g_straddling;

// A filler record under FILLER_KEY with `n` moves.
std::vector<uint8_t> filler_record(int32_t n) {
    std::vector<uint8_t> out(RECORD_FIXED + MOVE_BYTES * static_cast<size_t>(n));
    const uint64_t key = FILLER_KEY;
    const double val = 0.5;
    const int32_t depth = 1;
    std::memcpy(out.data() + RECORD_KEY_AT, &key, sizeof key);
    std::memcpy(out.data() + RECORD_VAL_AT, &val, sizeof val);
    out[RECORD_FLAG_AT] = quadrel::FLAG_EXACT;
    std::memcpy(out.data() + RECORD_DEPTH_AT, &depth, sizeof depth);
    std::memcpy(out.data() + RECORD_MOVE_COUNT_AT, &n, sizeof n);
    for (int32_t k = 0; k < n; ++k) {
        const Square sq{k % 8, k / 8};
        std::memcpy(out.data() + RECORD_FIXED + MOVE_BYTES * static_cast<size_t>(k), &sq,
                    sizeof sq);
    }
    return out;
}

bool make_straddling(const uint8_t *data, size_t size, std::vector<uint8_t> &out) {
    static const std::vector<uint8_t> big_record = filler_record(MAX_FILE_MOVES);
    static const std::vector<uint8_t> small_record = filler_record(0);
    if (size < HEADER_BYTES) return false;
    const size_t shift = data[quadrel::FILE_MAGIC_COMPARED]; // the magic byte the reader ignores
    if (shift == 0) return false;
    const size_t fill = READ_BLOCK - shift - HEADER_BYTES;
    size_t small = 0; // records without moves, so that the big ones fit exactly
    while ((fill - RECORD_FIXED * small) % BIG_RECORD != 0) ++small;
    const size_t big = (fill - RECORD_FIXED * small) / BIG_RECORD;

    out.resize(READ_BLOCK - shift + size - HEADER_BYTES);
    uint8_t *p = out.data();
    std::memcpy(p, data, quadrel::COUNT_OFFSET);
    p += quadrel::COUNT_OFFSET;
    const uint64_t count = uint64_t{get_le<uint32_t>(data + quadrel::COUNT_OFFSET)} + big + small;
    const uint32_t count32 = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    std::memcpy(p, &count32, sizeof count32);
    p += sizeof count32;
    for (size_t i = 0; i < big; ++i, p += BIG_RECORD) std::memcpy(p, big_record.data(), BIG_RECORD);
    for (size_t i = 0; i < small; ++i, p += RECORD_FIXED)
        std::memcpy(p, small_record.data(), RECORD_FIXED);
    check(p == out.data() + READ_BLOCK - shift, "the filler ends where it should");
    std::memcpy(p, data + HEADER_BYTES, size - HEADER_BYTES);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check_load(data, size);
    if (make_straddling(data, size, g_straddling))
        check_load(g_straddling.data(), g_straddling.size());
    return 0;
}
