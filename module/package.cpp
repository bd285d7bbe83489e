// quadrel._engine: the quadrel package's own entry points into the engine.
//
// They live in the same shared object as _quadrel, so that both reach the
// one AI data of the process, but in a module of their own, so that
// _quadrel itself holds its three functions and nothing else. The package
// loads this module from _quadrel's file (see src/quadrel/_native.py).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "common.h"

namespace py = pybind11;
using namespace quadrel::module;

namespace {

const char *kind_name(quadrel::FileStatus::Kind kind) {
    switch (kind) {
    case quadrel::FileStatus::Kind::ok: return "ok";
    case quadrel::FileStatus::Kind::missing: return "missing";
    case quadrel::FileStatus::Kind::foreign: return "foreign";
    case quadrel::FileStatus::Kind::unusable: return "unusable";
    case quadrel::FileStatus::Kind::other_keys: return "other_keys";
    case quadrel::FileStatus::Kind::failed: return "failed";
    }
    return "unknown";
}

py::dict status_dict(const quadrel::FileStatus &status) {
    py::dict out;
    out["status"] = kind_name(status.kind);
    out["problem"] = status.problem;
    out["errno"] = status.error;
    return out;
}

// Loads the AI data file as _quadrel.init does (fresh AI data when it cannot
// be used), and says what it found instead of warning.
py::dict init(const std::string &path) {
    check_path(path);
    CallGuard guard;
    const quadrel::FileStatus status = load_ai_data(path);
    return status_dict(status);
}

py::dict table_info() {
    CallGuard guard;
    py::dict out;
    out["entries"] = quadrel::g_ai.tt.size();
    out["bytes"] = quadrel::g_ai.tt.memory_bytes();
    const size_t limit = quadrel::g_ai.tt.limit();
    out["limit"] = limit == 0 ? py::object(py::none()) : py::object(py::int_(limit));
    out["dropped"] = quadrel::g_ai.tt.dropped();
    return out;
}

// ------------------------------------------------------- memory limit ---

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

py::dict compact_file(const std::string &path, const std::string &output, size_t bytes) {
    check_path(path);
    check_path(output);
    quadrel::CompactCounts counts;
    const quadrel::FileStatus status = quadrel::compact_bin(path, output, bytes, counts);
    if (status.kind == quadrel::FileStatus::Kind::failed) raise_os_error(status, output);
    py::dict out = status_dict(status);
    out["kept"] = counts.kept;
    out["dropped"] = counts.dropped;
    return out;
}

py::dict summarize(const std::string &path) {
    check_path(path);
    const quadrel::FileSummary summary = quadrel::summarize_bin(path);
    py::dict out = status_dict(summary.status);
    out["bytes"] = summary.bytes;
    out["entries"] = summary.entries;
    out["moves"] = summary.moves;
    py::dict depths;
    for (const auto &[depth, count] : summary.depths) depths[py::int_(depth)] = count;
    out["depths"] = depths;
    py::dict flags;
    for (size_t flag = 0; flag < summary.flags.size(); ++flag)
        if (summary.flags[flag]) flags[py::int_(flag)] = summary.flags[flag];
    out["flags"] = flags;
    return out;
}

py::dict counts_dict(const quadrel::FileStatus &status, const quadrel::MergeCounts &counts) {
    py::dict out = status_dict(status);
    out["added"] = counts.added;
    out["replaced"] = counts.replaced;
    out["kept"] = counts.kept;
    return out;
}

py::dict merge_into_table(const std::string &path) {
    check_path(path);
    CallGuard guard;
    ensure_ai_data();
    quadrel::MergeCounts counts;
    const quadrel::FileStatus status = quadrel::merge_bin(quadrel::g_ai, path, counts);
    return counts_dict(status, counts);
}

// Merges data files into `output`. The first input that loads gives the
// keys; each later one is merged when it has the same keys and skipped when
// it has others. Stops, writing nothing, at an input that is missing or
// unusable. Returns one dict per input read; the output is written only when
// every input was read. A memory limit in bytes (None: none) holds the merged
// table to it, as set_table_limit does the process's.
py::list merge_files(const std::vector<std::string> &inputs, const std::string &output,
                     std::optional<size_t> bytes) {
    for (const std::string &path : inputs) check_path(path);
    check_path(output);
    check_limit(bytes);
    auto merged = std::make_unique<quadrel::AIData>();
    if (bytes) merged->tt.set_limit(*bytes);
    py::list report;
    bool have_keys = false;
    for (const std::string &path : inputs) {
        quadrel::MergeCounts counts;
        quadrel::FileStatus status;
        if (!have_keys) {
            status = quadrel::load_bin(*merged, path);
            have_keys = static_cast<bool>(status);
            counts.added = merged->tt.size();
        } else {
            status = quadrel::merge_bin(*merged, path, counts);
        }
        report.append(counts_dict(status, counts));
        if (!status && status.kind != quadrel::FileStatus::Kind::other_keys) return report;
    }
    if (!have_keys) return report;
    const quadrel::FileStatus written = quadrel::save_bin(*merged, output);
    if (!written) raise_os_error(written, output);
    return report;
}

} // namespace

PYBIND11_MODULE(_engine, m) {
    m.doc() = "The quadrel package's entry points into the engine that _quadrel runs.";
    PyObject *board_type = make_board_type();
    if (!board_type) throw py::error_already_set();
    m.add_object("Board", py::reinterpret_steal<py::object>(board_type));
    m.def("init", &init, py::arg("path"),
          "Loads AI data like _quadrel.init and returns what it found: {\"status\": ..., "
          "\"problem\": ..., \"errno\": ...}");
    m.def("table_info", &table_info,
          "The process's transposition table: {\"entries\": n, \"bytes\": n, \"limit\": bytes or "
          "None, \"dropped\": n}");
    m.attr("MIN_TABLE_LIMIT") = quadrel::TranspositionTable::MIN_LIMIT_BYTES;
    m.def("set_table_limit", &set_table_limit, py::arg("bytes"),
          "Holds the transposition table to a memory limit in bytes (None: no limit, the default)");
    m.def("compact_file", &compact_file, py::arg("path"), py::arg("output"), py::arg("bytes"),
          "Writes the entries of an AI data file that a table of the given bytes keeps");
    m.def("summarize", &summarize, py::arg("path"),
          "What an AI data file holds, read without loading it");
    m.def("merge_into_table", &merge_into_table, py::arg("path"),
          "Merges an AI data file with the same keys into the process's table");
    m.def("merge_files", &merge_files, py::arg("inputs"), py::arg("output"),
          py::arg("bytes") = py::none(), "Merges AI data files into one file");
    register_solve(m);
}
