// quadrel._engine: the quadrel package's own entry points into the engine.
//
// They live in the same shared object as _quadrel, so that both reach the
// one AI data of the process, but in a module of their own, so that
// _quadrel itself holds its three functions and nothing else. The package
// loads this module from _quadrel's file (see src/quadrel/_native.py).
//
// What crosses into Python is typed: file outcomes carry a FileStatus enum,
// summaries and merge and compact results are read-only classes, and the
// constants the engine owns (the finished-game offset, the flag bytes, the
// smallest table limit, the data file's layout) are attributes of the module.
#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "board.h"
#include "common.h"

namespace py = pybind11;
using namespace quadrel::module;
using Kind = quadrel::FileStatus::Kind;

namespace {

// ------------------------------------------------------------ results ---

// How reading or writing a data file ended.
struct FileOutcome {
    py::str path; // as given, decoded as the operating system spells it
    Kind status = Kind::ok;
    std::optional<std::string> problem; // None when the file was fine
    int error = 0;                      // errno where the operating system gave one
    uint64_t not_finite = 0; // records whose value is not a finite number (left out by reads)

    FileOutcome() = default;
    FileOutcome(const std::string &raw_path, const quadrel::FileStatus &s)
        : path(display_path(raw_path)), status(s.kind), error(s.error) {
        if (s.kind != Kind::ok) problem = s.problem;
    }
};

struct FileSummary : FileOutcome {
    uint64_t size = 0;
    uint64_t entries = 0; // records read (a key written twice counts twice)
    uint64_t moves = 0;
    std::map<int32_t, uint64_t> depths; // records by depth
    std::map<int, uint64_t> flags;      // records by flag byte
};

struct MergeStep : FileOutcome {
    bool gives_keys = false; // the input whose keys the output has
    uint64_t added = 0;
    uint64_t replaced = 0;
    uint64_t kept = 0;
    uint64_t given_up = 0;
};

struct CompactResult : FileOutcome {
    uint64_t kept = 0;
    uint64_t dropped = 0;
};

// How a task on the process's table ended.
struct TaskEnd {
    bool restored = false; // the table is the one the task began with again
    uint64_t entries = 0;  // entries the task stored and wrote (0 without a path)
};

struct TableInfo {
    uint64_t entries = 0;
    uint64_t bytes = 0;
    std::optional<uint64_t> limit; // None: no limit
    uint64_t dropped = 0;
};

// ------------------------------------------------------------- AI data ---

// Loads the AI data file as _quadrel.init does (fresh AI data when it cannot
// be used), leaving out the records whose value is not a finite number, and
// says what it found; with `warn`, it warns of a file it cannot use as
// _quadrel.init does.
FileOutcome init(const std::string &path, bool warn) {
    check_path(path);
    CallGuard guard;
    uint64_t not_finite = 0;
    const quadrel::FileStatus status = load_ai_data(path, &not_finite);
    if (warn) warn_if_unusable(path, status);
    FileOutcome outcome(path, status);
    outcome.not_finite = not_finite;
    return outcome;
}

// Writes the AI data as a table image (the keys and the table exactly as
// they are in memory), for the processes of a batch to start from: left to
// the page cache, not flushed to disk.
void save_image(const std::string &path) {
    check_path(path);
    CallGuard guard;
    ensure_ai_data();
    const quadrel::FileStatus status = quadrel::save_image(quadrel::g_ai, path);
    if (!status) raise_os_error(status, path);
}

// The AI data becomes exactly what a table image holds, its memory limit
// too. The table is emptied first, so that two tables are never held at
// once; an image that cannot be used leaves fresh AI data, as init does.
FileOutcome load_image(const std::string &path) {
    check_path(path);
    CallGuard guard;
    quadrel::g_ai.tt.clear();
    const quadrel::FileStatus status = quadrel::load_image(quadrel::g_ai, path);
    if (!status) {
        quadrel::init_zobrist_random(quadrel::g_ai);
        quadrel::g_ai.tt.clear();
    }
    return {path, status};
}

// New position keys and an empty table, as when no data file is loaded.
void start_fresh() {
    CallGuard guard;
    quadrel::init_zobrist_random(quadrel::g_ai);
    quadrel::g_ai.tt.clear();
}

TableInfo table_info() {
    CallGuard guard;
    const quadrel::TranspositionTable &tt = quadrel::g_ai.tt;
    TableInfo info{tt.size(), tt.memory_bytes(), std::nullopt, tt.dropped()};
    if (tt.limit() != 0) info.limit = tt.limit();
    return info;
}

// None: no limit. A table larger than the limit shrinks to it at once.
void check_limit(std::optional<size_t> bytes) {
    if (bytes && *bytes == 0)
        throw py::value_error("a table memory limit of 0 bytes; None lifts the limit");
}

void set_table_limit(std::optional<size_t> bytes) {
    check_limit(bytes);
    CallGuard guard;
    quadrel::g_ai.tt.set_limit(bytes.value_or(0));
}

// --------------------------------------------------------------- tasks ---

// Starts a task on the process's table: what it stores from here on is
// noted, so that end_task() can put the table back. Room for `room` more
// entries is made first, so that the task need not grow the table (a growth
// cannot be undone): ValueError for more than any table holds, MemoryError
// for more than the system gives.
void begin_task(size_t room) {
    CallGuard guard;
    ensure_ai_data();
    quadrel::TranspositionTable &tt = quadrel::g_ai.tt;
    if (tt.journaling()) throw std::runtime_error("a task is running already");
    if (room > 0) {
        try {
            tt.reserve(room > SIZE_MAX - tt.size() ? SIZE_MAX : tt.size() + room);
        } catch (const std::bad_alloc &) {
            PyErr_Format(PyExc_MemoryError, "no memory for room for %zu more table entries", room);
            throw py::error_already_set();
        }
    }
    tt.begin_journal();
}

// An AI data file of the process's keys holding `entries`, for the batch's
// own process to read soon (written safely, but left to the page cache).
void write_entries(const std::vector<std::pair<uint64_t, quadrel::TTEntry>> &entries,
                   const std::string &path) {
    const quadrel::FileStatus written =
        quadrel::save_entries(quadrel::g_ai, entries, path, quadrel::Durability::passing);
    if (!written) raise_os_error(written, path);
}

// Ends the task: the table goes back to what it was at begin_task() (unless
// it grew meanwhile: `restored` is then false, and the caller loads again),
// and the entries the task stored (less those the table held just so
// before) are written to `path` as an AI data file, when one is given.
TaskEnd end_task(std::optional<std::string> path) {
    if (path) check_path(*path);
    CallGuard guard;
    quadrel::TranspositionTable &tt = quadrel::g_ai.tt;
    if (!tt.journaling()) throw std::runtime_error("no task is running");
    // Kept from task to task (up to the room of a few million entries), so
    // that its memory is not asked for afresh each time: the page faults
    // took a quarter of the time a large task's entries took to hand back.
    static std::vector<std::pair<uint64_t, quadrel::TTEntry>> entries;
    constexpr size_t KEPT_ROOM = size_t{1} << 22;
    TaskEnd end; // without a path the entries are not even gathered
    end.restored = tt.end_journal(path ? &entries : nullptr);
    end.entries = path ? entries.size() : 0;
    if (path) write_entries(entries, *path);
    entries.clear();
    if (entries.capacity() > KEPT_ROOM) entries = {};
    return end;
}

// ------------------------------------------------------------- search ---

// A search abandoned at its deadline; Python sees DeadlinePassed.
struct DeadlinePassed : std::runtime_error {
    DeadlinePassed() : std::runtime_error("the search passed its deadline") {}
};

// The deadline of the search that runs now, in seconds of the monotonic clock
// (Python's time.monotonic()), or none. Module calls never overlap, so one
// will do.
std::optional<double> g_deadline;

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The search's poll, every few thousand nodes (about a millisecond): Ctrl-C,
// then the deadline.
void poll_signals_and_deadline() {
    poll_signals();
    if (g_deadline && monotonic_seconds() > *g_deadline) throw DeadlinePassed();
}

// The cells and the side to move of a quadrel.Board (TypeError for anything else).
quadrel::Board cells_of(py::handle board, int32_t &turn) {
    uint64_t black = 0;
    uint64_t white = 0;
    if (!board_state(board.ptr(), black, white, turn))
        throw py::type_error("a quadrel.Board is needed here");
    quadrel::Board cells{};
    for (int square = 0; square < 64; ++square)
        cells[quadrel::row_of(square)][quadrel::col_of(square)] =
            (black & quadrel::bit(square))   ? quadrel::BLACK
            : (white & quadrel::bit(square)) ? quadrel::WHITE
                                             : 0;
    return cells;
}

// What the table holds for a position: (value, flag, depth), or None.
std::optional<std::tuple<double, int, int32_t>> table_entry(py::handle board) {
    int32_t turn = 0;
    const quadrel::Board cells = cells_of(board, turn);
    CallGuard guard;
    quadrel::TTProbe entry{};
    if (!quadrel::g_ai.tt.probe(quadrel::full_key(quadrel::g_ai, cells, turn), entry))
        return std::nullopt;
    return std::make_tuple(entry.val, static_cast<int>(entry.flag), entry.depth);
}

// The engine's search on a quadrel.Board, with its side to move: the moves
// it lists and the value, as _quadrel.minimax_moves gives them for rows.
// With a deadline the search is abandoned once it passes (what completed
// subtrees stored stays in the table, as after Ctrl-C).
std::pair<std::vector<std::pair<int32_t, int32_t>>, double>
minimax(py::handle board, int32_t depth, double alpha, double beta,
        std::optional<double> deadline) {
    int32_t turn = 0;
    quadrel::Board cells = cells_of(board, turn);
    if (depth < 0) throw py::value_error("depth must be 0 or more, got " + std::to_string(depth));
    quadrel::SearchResult result{0.0, {}};
    {
        CallGuard guard;
        ensure_ai_data();
        struct DeadlineScope { // the deadline belongs to this search only, however it ends
            explicit DeadlineScope(std::optional<double> d) { g_deadline = d; }
            ~DeadlineScope() { g_deadline.reset(); }
        } scope(deadline);
        result = quadrel::minimax(quadrel::g_ai, cells, turn, depth, alpha, beta,
                                  poll_signals_and_deadline);
    }
    std::vector<std::pair<int32_t, int32_t>> moves;
    moves.reserve(result.moves.size());
    for (const quadrel::Square &m : result.moves) moves.emplace_back(m.col, m.row);
    return {std::move(moves), result.val};
}

// ---------------------------------------------------------- data files ---

// Saves as _quadrel.save does, in a file of at most `bytes`: the most
// valuable entries that fit. Returns how many were left out.
uint64_t save_within(const std::string &path, uint64_t bytes) {
    check_path(path);
    CallGuard guard;
    ensure_ai_data();
    uint64_t left_out = 0;
    const quadrel::FileStatus status = quadrel::save_within(quadrel::g_ai, path, bytes, left_out);
    if (!status) raise_os_error(status, path);
    return left_out;
}

CompactResult compact_file(const std::string &path, const std::string &output, size_t bytes) {
    check_path(path);
    check_path(output);
    quadrel::CompactCounts counts;
    const quadrel::FileStatus status = quadrel::compact_bin(path, output, bytes, counts);
    if (status.kind == Kind::failed) raise_os_error(status, output);
    CompactResult out;
    static_cast<FileOutcome &>(out) = FileOutcome(path, status);
    out.kept = counts.kept;
    out.dropped = counts.dropped;
    out.not_finite = counts.not_finite;
    return out;
}

FileOutcome check_replaceable(const std::string &path) {
    check_path(path);
    return {path, quadrel::check_replaceable(path)};
}

FileSummary summarize(const std::string &path) {
    check_path(path);
    const quadrel::FileSummary summary = quadrel::summarize_bin(path);
    FileSummary out;
    static_cast<FileOutcome &>(out) = FileOutcome(path, summary.status);
    out.size = summary.bytes;
    out.entries = summary.entries;
    out.moves = summary.moves;
    out.not_finite = summary.not_finite;
    for (const auto &[depth, count] : summary.depths) out.depths[depth] = count;
    for (size_t flag = 0; flag < summary.flags.size(); ++flag)
        if (summary.flags[flag]) out.flags[static_cast<int>(flag)] = summary.flags[flag];
    return out;
}

MergeStep merge_step(const std::string &path, const quadrel::FileStatus &status,
                     const quadrel::MergeCounts &counts, bool gives_keys) {
    MergeStep step;
    static_cast<FileOutcome &>(step) = FileOutcome(path, status);
    step.gives_keys = gives_keys;
    step.added = counts.added;
    step.replaced = counts.replaced;
    step.kept = counts.kept;
    step.given_up = counts.given_up;
    step.not_finite = counts.not_finite;
    return step;
}

// The merge reads no Python object, so it lets the interpreter's other
// threads run meanwhile: a batch merges what its tasks learnt in a thread of
// its own while its main thread hands out the next tasks. (Module calls of
// those threads wait for it, as for any other call.)
MergeStep merge_into_table(const std::string &path) {
    check_path(path);
    CallGuard guard;
    ensure_ai_data();
    quadrel::MergeCounts counts;
    quadrel::FileStatus status;
    {
        py::gil_scoped_release release;
        status = quadrel::merge_bin(quadrel::g_ai, path, counts);
    }
    return merge_step(path, status, counts, false);
}

// Merges data files into `output`. The first input that loads gives the
// keys; each later one is merged when it has the same keys and skipped when
// it has others. Stops, writing nothing, at an input that is missing or
// unusable. Returns one step per input read; the output is written only when
// every input was read. A memory limit in bytes (None: none) holds the merged
// table to it, as set_table_limit does the process's.
std::vector<MergeStep> merge_files(const std::vector<std::string> &inputs,
                                   const std::string &output, std::optional<size_t> bytes) {
    for (const std::string &path : inputs) check_path(path);
    check_path(output);
    check_limit(bytes);
    auto merged = std::make_unique<quadrel::AIData>();
    if (bytes) merged->tt.set_limit(*bytes);
    std::vector<MergeStep> report;
    bool have_keys = false;
    for (const std::string &path : inputs) {
        quadrel::MergeCounts counts;
        quadrel::FileStatus status;
        const bool first = !have_keys;
        if (first) {
            status = quadrel::load_finite_bin(*merged, path, counts.not_finite);
            have_keys = static_cast<bool>(status);
            counts.added = merged->tt.size();
            counts.given_up = merged->tt.dropped();
        } else {
            status = quadrel::merge_bin(*merged, path, counts);
        }
        report.push_back(merge_step(path, status, counts, first && have_keys));
        if (!status && status.kind != Kind::other_keys) return report;
    }
    if (!have_keys) return report;
    const quadrel::FileStatus written = quadrel::save_bin(*merged, output);
    if (!written) raise_os_error(written, output);
    return report;
}

// -------------------------------------------------------------- binding ---

void bind_results(py::module_ &m) {
    py::native_enum<Kind>(m, "FileStatus", "enum.Enum",
                          "How reading or writing an AI data file ended.")
        .value("OK", Kind::ok, "the file was read or written")
        .value("MISSING", Kind::missing, "there is no file at the path")
        .value("FOREIGN", Kind::foreign, "the file is not AI data at all")
        .value("UNUSABLE", Kind::unusable, "another version, cut short, or not readable")
        .value("OTHER_KEYS", Kind::other_keys, "AI data drawn with other position keys")
        .value("FAILED", Kind::failed, "the operating system refused a step of a write")
        .finalize();

    py::class_<FileOutcome>(m, "FileOutcome", "How reading or writing an AI data file ended.")
        .def_readonly("path", &FileOutcome::path)
        .def_readonly("status", &FileOutcome::status)
        .def_readonly("problem", &FileOutcome::problem, "what was wrong; None when nothing was")
        .def_readonly("errno", &FileOutcome::error)
        .def_readonly("not_finite", &FileOutcome::not_finite,
                      "records whose value is not a finite number (NaN, an infinity): loads, "
                      "merges and compacting leave them out, a summary counts them")
        .def_property_readonly(
            "ok", [](const FileOutcome &o) { return o.status == Kind::ok; },
            "whether the file was read or written")
        .def("__repr__", [](const FileOutcome &o) {
            return "<FileOutcome " + std::string(py::repr(py::cast(o.status))) + " " +
                   std::string(py::repr(o.path)) + ">";
        });

    py::class_<FileSummary, FileOutcome>(m, "FileSummary",
                                         "What an AI data file holds, read without loading it.")
        .def_readonly("size", &FileSummary::size, "the file's size in bytes")
        .def_readonly("entries", &FileSummary::entries,
                      "records read (a key written twice counts twice)")
        .def_readonly("moves", &FileSummary::moves, "moves in all the records")
        .def_readonly("depths", &FileSummary::depths, "records by depth")
        .def_readonly("flags", &FileSummary::flags, "records by flag byte");

    py::class_<MergeStep, FileOutcome>(m, "MergeStep", "What merging one input did.")
        .def_readonly("gives_keys", &MergeStep::gives_keys,
                      "whether this input's position keys are the output's (the first that "
                      "loads)")
        .def_readonly("added", &MergeStep::added)
        .def_readonly("replaced", &MergeStep::replaced)
        .def_readonly("kept", &MergeStep::kept)
        .def_readonly("given_up", &MergeStep::given_up,
                      "entries of either side that the memory limit gave up");

    py::class_<CompactResult, FileOutcome>(
        m, "CompactResult", "What compacting a file kept: its entries that fit and those given up.")
        .def_readonly("kept", &CompactResult::kept)
        .def_readonly("dropped", &CompactResult::dropped);

    py::class_<TaskEnd>(m, "TaskEnd",
                        "How a task on the process's table ended: whether the table is the one "
                        "the task began with again (False: it grew meanwhile, load it again) "
                        "and the entries the task stored that were written (0 without a path).")
        .def_readonly("restored", &TaskEnd::restored)
        .def_readonly("entries", &TaskEnd::entries)
        .def("__repr__", [](const TaskEnd &t) {
            return std::string("TaskEnd(restored=") + (t.restored ? "True" : "False") +
                   ", entries=" + std::to_string(t.entries) + ")";
        });

    py::class_<TableInfo>(m, "TableInfo",
                          "The transposition table: its entries, the bytes of memory they take, "
                          "its memory limit in bytes (None: no limit) and the entries given up "
                          "to the limit since the table was started afresh.")
        .def(py::init<uint64_t, uint64_t, std::optional<uint64_t>, uint64_t>(), py::arg("entries"),
             py::arg("bytes"), py::arg("limit") = py::none(), py::arg("dropped") = 0)
        .def_readonly("entries", &TableInfo::entries)
        .def_readonly("bytes", &TableInfo::bytes)
        .def_readonly("limit", &TableInfo::limit)
        .def_readonly("dropped", &TableInfo::dropped)
        .def("__eq__",
             [](const TableInfo &a, const TableInfo &b) {
                 return a.entries == b.entries && a.bytes == b.bytes && a.limit == b.limit &&
                        a.dropped == b.dropped;
             })
        .def("__repr__",
             [](const TableInfo &t) {
                 return "TableInfo(entries=" + std::to_string(t.entries) +
                        ", bytes=" + std::to_string(t.bytes) +
                        ", limit=" + (t.limit ? std::to_string(*t.limit) : std::string("None")) +
                        ", dropped=" + std::to_string(t.dropped) + ")";
             })
        .def(py::pickle(
            [](const TableInfo &t) {
                return py::make_tuple(t.entries, t.bytes, t.limit, t.dropped);
            },
            [](const py::tuple &state) {
                try {
                    if (state.size() != 4) throw py::cast_error();
                    return TableInfo{state[0].cast<uint64_t>(), state[1].cast<uint64_t>(),
                                     state[2].cast<std::optional<uint64_t>>(),
                                     state[3].cast<uint64_t>()};
                } catch (const py::cast_error &) {
                    throw py::type_error("a TableInfo's state is (entries, bytes, limit or "
                                         "None, dropped), got " +
                                         std::string(py::repr(state)));
                }
            }));
}

// What the engine owns and the package reads instead of repeating.
void bind_constants(py::module_ &m) {
    m.attr("FINISHED_GAME") = quadrel::FINISHED_GAME;
    m.attr("FLAG_EXACT") = quadrel::FLAG_EXACT;
    m.attr("FLAG_LOWER") = quadrel::FLAG_LOWER;
    m.attr("FLAG_UPPER") = quadrel::FLAG_UPPER;
    m.attr("MIN_TABLE_LIMIT") = quadrel::TranspositionTable::MIN_LIMIT_BYTES;
    m.attr("MAX_TABLE_LIMIT") = quadrel::ADDRESSABLE_BYTES;

    py::dict layout;
    layout["magic"] = py::bytes(reinterpret_cast<const char *>(quadrel::FILE_MAGIC.data()),
                                quadrel::FILE_MAGIC.size());
    layout["magic_compared"] = quadrel::FILE_MAGIC_COMPARED;
    layout["version"] = py::make_tuple(quadrel::FILE_VERSION[0], quadrel::FILE_VERSION[1],
                                       quadrel::FILE_VERSION[2]);
    layout["count_offset"] = quadrel::COUNT_OFFSET;
    layout["header_bytes"] = quadrel::HEADER_BYTES;
    layout["record_key_at"] = quadrel::RECORD_KEY_AT;
    layout["record_val_at"] = quadrel::RECORD_VAL_AT;
    layout["record_flag_at"] = quadrel::RECORD_FLAG_AT;
    layout["record_depth_at"] = quadrel::RECORD_DEPTH_AT;
    layout["record_move_count_at"] = quadrel::RECORD_MOVE_COUNT_AT;
    layout["record_fixed_bytes"] = quadrel::RECORD_FIXED_BYTES;
    layout["move_bytes"] = quadrel::MOVE_BYTES;
    layout["max_moves"] = quadrel::MAX_FILE_MOVES;
    m.attr("FILE_LAYOUT") = layout;
}

} // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The quadrel package's entry points into the engine that _quadrel runs.";
    PyObject *board_type = make_board_type();
    if (!board_type) throw py::error_already_set();
    m.add_object("Board", py::reinterpret_steal<py::object>(board_type));
    bind_results(m);
    bind_constants(m);
    m.def("init", &init, py::arg("path"), py::arg("warn") = false,
          "Loads AI data like _quadrel.init, leaving out the entries whose value is not a finite "
          "number, and returns what it found (a FileOutcome); with warn, warns of a file it "
          "cannot use as _quadrel.init does");
    m.def("save_image", &save_image, py::arg("path"),
          "Writes the AI data as a table image, for other processes to read soon with load_image: "
          "not flushed to disk");
    m.def("load_image", &load_image, py::arg("path"),
          "The AI data and the table's limit become what a table image holds (a FileOutcome)");
    m.def("start_fresh", &start_fresh, "New position keys and an empty table");
    m.def("table_info", &table_info, "The process's transposition table (a TableInfo)");
    m.def("set_table_limit", &set_table_limit, py::arg("bytes"),
          "Holds the transposition table to a memory limit in bytes (None: no limit, the default)");
    m.def("begin_task", &begin_task, py::arg("room") = 0,
          "Starts a task on the transposition table: end_task() puts the table back as it is "
          "now; makes room for `room` more entries first (ValueError for more than any table "
          "holds, MemoryError for more than the system gives)");
    m.def("end_task", &end_task, py::arg("path") = py::none(),
          "Ends the task: puts the table back as it was at begin_task() and writes the entries "
          "the task stored to `path` as an AI data file (a TaskEnd)");
    py::register_exception<DeadlinePassed>(m, "DeadlinePassed", PyExc_TimeoutError);
    m.def("minimax", &minimax, py::arg("board"), py::arg("depth"), py::arg("alpha"),
          py::arg("beta"), py::arg("deadline") = py::none(),
          "The engine's search on a Board with its side to move: (moves, value), as "
          "_quadrel.minimax_moves gives them; DeadlinePassed once time.monotonic() passes the "
          "deadline");
    m.def("table_entry", &table_entry, py::arg("board"),
          "What the table holds for a Board's position: (value, flag byte, depth), or None");
    m.def("save_within", &save_within, py::arg("path"), py::arg("bytes"),
          "Saves the AI data in a file of at most the given bytes: the most valuable entries "
          "that fit (deeper first); returns how many were left out");
    m.def("compact_file", &compact_file, py::arg("path"), py::arg("output"), py::arg("bytes"),
          "Writes the entries of an AI data file that a table of the given bytes keeps");
    m.def("check_replaceable", &check_replaceable, py::arg("path"),
          "Whether a save could replace the AI data file at path, found without changing it "
          "(a FileOutcome)");
    m.def("summarize", &summarize, py::arg("path"),
          "What an AI data file holds, read without loading it (a FileSummary)");
    m.def("merge_into_table", &merge_into_table, py::arg("path"),
          "Merges an AI data file with the same keys into the process's table (a MergeStep)");
    m.def("merge_files", &merge_files, py::arg("inputs"), py::arg("output"),
          py::arg("bytes") = py::none(),
          "Merges AI data files into one file (a MergeStep an input)");
    register_solve(m);
    register_game_search(m);
}
