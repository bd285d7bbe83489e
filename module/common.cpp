#include "common.h"

#include <cerrno>
#include <stdexcept>

namespace quadrel::module {

namespace {

struct CallState {
    bool running = false; // read and written with the GIL held
    std::thread::id owner;
    std::mutex mutex;
    std::condition_variable finished;
};

CallState g_call;

} // namespace

CallGuard::CallGuard() {
    const std::thread::id me = std::this_thread::get_id();
    while (g_call.running) {
        if (g_call.owner == me)
            throw std::runtime_error("_quadrel is busy: a search, init or save is already "
                                     "running on this thread (called from a signal handler?)");
        py::gil_scoped_release release;
        std::unique_lock<std::mutex> lock(g_call.mutex);
        g_call.finished.wait(lock, [] { return !g_call.running; });
    }
    std::lock_guard<std::mutex> lock(g_call.mutex);
    g_call.running = true;
    g_call.owner = me;
}

CallGuard::~CallGuard() {
    {
        std::lock_guard<std::mutex> lock(g_call.mutex);
        g_call.running = false;
    }
    g_call.finished.notify_all();
}

void poll_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void ensure_ai_data() {
    if (g_ai.keys_ready) return;
    init_zobrist_random(g_ai);
    g_ai.tt.clear();
}

FileStatus load_ai_data(const std::string &path, uint64_t *not_finite) {
    FileStatus status =
        not_finite ? load_finite_bin(g_ai, path, *not_finite) : load_bin(g_ai, path);
    if (!status) {
        init_zobrist_random(g_ai);
        g_ai.tt.clear();
    }
    return status;
}

void warn_if_unusable(const std::string &path, const FileStatus &status) {
    if (status || status.kind == FileStatus::Kind::missing) return;
    const std::string message = "cannot use AI data file " +
                                std::string(py::repr(display_path(path))) + ": " + status.problem +
                                "; starting with fresh AI data";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

py::str display_path(const std::string &path) {
    PyObject *text =
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

void check_path(const std::string &path) {
    if (path.find('\0') != std::string::npos)
        throw py::value_error("path contains an embedded null byte");
}

void raise_os_error(const FileStatus &status, const std::string &path) {
    errno = status.error != 0 ? status.error : EIO;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, display_path(path).ptr());
    throw py::error_already_set();
}

} // namespace quadrel::module
