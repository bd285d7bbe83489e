// The AI data file: magic, version, the four key tables and every table
// entry, little-endian, with no padding.
#include "engine.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quadrel {

static_assert(std::endian::native == std::endian::little,
              "the data file is read and written in the machine's byte order");

const std::array<uint8_t, 6> FILE_MAGIC = {'Q', 'U', 'A', 'D', 'R', 0};
const std::array<int32_t, 3> FILE_VERSION = {0, 1, 0};

namespace {

constexpr size_t HEADER_BYTES = 1062;
constexpr size_t RECORD_FIXED_BYTES = 25; // key, val, flag, depth, move count
constexpr int32_t MAX_FILE_MOVES = 64;
constexpr size_t IO_BUFFER_BYTES = size_t{1} << 20;
constexpr size_t MIN_READ_BUFFER_BYTES = 4096;

struct UniqueFd {
    int fd = -1;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Buffered reads from a file descriptor, with whole fields handed out as
// pointers into the buffer.
class FileReader {
public:
    // `capacity` must hold the largest field read at once (a 512-byte key
    // table or the moves of one record).
    FileReader(int fd, size_t capacity)
        : fd_(fd), buf_(new uint8_t[capacity]), size_(capacity) {}

    // Pointer to the next `n` bytes (n <= buffer size), or null when the
    // file ends first; then the bytes that were there are left in `rest`.
    const uint8_t *take(size_t n) {
        if (len_ - pos_ < n && !fill(n)) return nullptr;
        const uint8_t *p = buf_.get() + pos_;
        pos_ += n;
        return p;
    }

    // Copies up to n bytes into dst and returns how many there were.
    size_t read_into(void *dst, size_t n) {
        if (len_ - pos_ < n) fill(n);
        const size_t got = std::min(n, len_ - pos_);
        std::memcpy(dst, buf_.get() + pos_, got);
        pos_ += got;
        return got;
    }

    int error() const { return error_; }

private:
    bool fill(size_t want) {
        std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
        while (len_ < want) {
            const ssize_t got = ::read(fd_, buf_.get() + len_, size_ - len_);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) error_ = errno;
            if (got <= 0) return false;
            len_ += static_cast<size_t>(got);
        }
        return true;
    }

    int fd_;
    std::unique_ptr<uint8_t[]> buf_; // not zeroed: only bytes read are used
    size_t size_;
    size_t pos_ = 0;
    size_t len_ = 0;
    int error_ = 0;
};

class FileWriter {
public:
    explicit FileWriter(int fd) : fd_(fd), buf_(IO_BUFFER_BYTES) {}

    template <typename T> void put(const T &value) { put_bytes(&value, sizeof(T)); }

    void put_bytes(const void *data, size_t n) {
        if (n == 0) return; // an empty move list has no data pointer
        if (buf_.size() - len_ < n) flush();
        std::memcpy(buf_.data() + len_, data, n);
        len_ += n;
    }

    // Writes out the buffer; returns 0 or the errno of the first failure.
    int flush() {
        size_t done = 0;
        while (error_ == 0 && done < len_) {
            const ssize_t n = ::write(fd_, buf_.data() + done, len_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_ = errno;
            if (n == 0) error_ = EIO;
            if (n > 0) done += static_cast<size_t>(n);
        }
        len_ = 0;
        return error_;
    }

private:
    int fd_;
    std::vector<uint8_t> buf_;
    size_t len_ = 0;
    int error_ = 0;
};

template <typename T> T load_le(const uint8_t *p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

std::string cut_short(const char *where) { return std::string("the file is cut short in ") + where; }

bool read_key_table(FileReader &in, void *table, size_t bytes) {
    return in.read_into(table, bytes) == bytes;
}

// Reads N entry records into `tt`. Returns an empty string or the problem.
std::string read_entries(FileReader &in, uint32_t count) {
    std::vector<Square> moves;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *p = in.take(RECORD_FIXED_BYTES);
        if (!p) return cut_short("an entry record");
        const uint64_t key = load_le<uint64_t>(p);
        const double val = load_le<double>(p + 8);
        const uint8_t flag = p[16];
        const int32_t depth = load_le<int32_t>(p + 17);
        const int32_t n = load_le<int32_t>(p + 21);
        if (n < 0 || n > MAX_FILE_MOVES)
            return "entry record " + std::to_string(i) + " has a move count of " + std::to_string(n);
        const uint8_t *m = in.take(static_cast<size_t>(n) * 8);
        if (!m) return cut_short("the moves of an entry record");
        moves.resize(static_cast<size_t>(n));
        for (int32_t k = 0; k < n; ++k)
            moves[k] = {load_le<int32_t>(m + 8 * k), load_le<int32_t>(m + 8 * k + 4)};
        tt.store(key, val, flag, depth, moves.data(), moves.size());
    }
    return {};
}

std::string read_file(int fd) {
    // A buffer no larger than the file: small files are read often (tests,
    // fuzzing), large ones in megabyte blocks.
    struct stat st{};
    const bool sized = ::fstat(fd, &st) == 0;
    const size_t file_bytes = sized ? static_cast<size_t>(st.st_size) : IO_BUFFER_BYTES;
    FileReader in(fd, std::clamp<size_t>(file_bytes, MIN_READ_BUFFER_BYTES, IO_BUFFER_BYTES));
    const uint8_t *magic = in.take(FILE_MAGIC.size());
    if (!magic) return in.error() ? std::strerror(in.error()) : cut_short("the magic bytes");
    if (!std::equal(FILE_MAGIC.begin(), FILE_MAGIC.begin() + 5, magic))
        return "not an AI data file (wrong magic bytes)";
    const uint8_t *version = in.take(12);
    if (!version) return cut_short("the version");
    const int32_t v0 = load_le<int32_t>(version);
    const int32_t v1 = load_le<int32_t>(version + 4);
    const int32_t v2 = load_le<int32_t>(version + 8);
    if (v0 != FILE_VERSION[0] || v1 != FILE_VERSION[1] || v2 != FILE_VERSION[2])
        return "unsupported version " + std::to_string(v0) + "." + std::to_string(v1) + "." +
               std::to_string(v2);
    // Each table is written in place as it is read, as far as the file goes.
    if (!read_key_table(in, g_zob_b.data(), sizeof g_zob_b) ||
        !read_key_table(in, g_zob_w.data(), sizeof g_zob_w) ||
        !read_key_table(in, &g_zob_player_b, sizeof g_zob_player_b) ||
        !read_key_table(in, &g_zob_player_w, sizeof g_zob_player_w))
        return cut_short("the key tables");
    const uint8_t *count_bytes = in.take(4);
    if (!count_bytes) return cut_short("the entry count");
    const uint32_t count = load_le<uint32_t>(count_bytes);

    // Room for as many records as the file can actually hold, not for what
    // its count claims.
    if (sized && file_bytes > HEADER_BYTES) {
        const size_t fit = (file_bytes - HEADER_BYTES) / RECORD_FIXED_BYTES;
        tt.reserve(tt.size() + std::min<size_t>(count, fit));
    }
    std::string problem = read_entries(in, count);
    if (problem.empty()) g_keys_ready = true;
    if (!problem.empty() && in.error()) problem = std::strerror(in.error());
    return problem;
}

// Name of a temporary file beside `target`, not yet present.
int open_temporary(const std::string &target, std::string &name) {
    for (unsigned attempt = 0;; ++attempt) {
        name = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST || attempt > 1000) return fd;
    }
}

void write_file(FileWriter &out) {
    out.put_bytes(FILE_MAGIC.data(), FILE_MAGIC.size());
    out.put_bytes(FILE_VERSION.data(), sizeof FILE_VERSION);
    out.put_bytes(g_zob_b.data(), sizeof g_zob_b);
    out.put_bytes(g_zob_w.data(), sizeof g_zob_w);
    out.put(g_zob_player_b);
    out.put(g_zob_player_w);
    out.put(static_cast<uint32_t>(tt.size()));
    tt.for_each([&out](uint64_t key, double val, uint8_t flag, int32_t depth,
                       const std::vector<Square> &moves) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(moves.size(), MAX_FILE_MOVES));
        out.put(key);
        out.put(val);
        out.put(flag);
        out.put(depth);
        out.put(n);
        out.put_bytes(moves.data(), static_cast<size_t>(n) * sizeof(Square));
    });
}

// A symbolic link is followed, so that the file it names gets the new data.
std::string resolve_target(const std::string &path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string resolved(real);
    std::free(real);
    return resolved;
}

} // namespace

LoadStatus load_bin(const std::string &path, std::string &problem) {
    // Opening does not wait for a writer (a FIFO would block for ever); only
    // a regular file can be a data file.
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return LoadStatus::missing;
        problem = std::strerror(errno);
        return LoadStatus::unusable;
    }
    UniqueFd fd(raw);
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "not a regular file";
        return LoadStatus::unusable;
    }
    problem = read_file(fd.fd);
    return problem.empty() ? LoadStatus::loaded : LoadStatus::unusable;
}

int save_bin(const std::string &path) {
    static_assert(sizeof(Square) == 8);
    if (tt.size() > std::numeric_limits<uint32_t>::max())
        throw std::overflow_error("the table has more entries than a data file can hold");
    const std::string target = resolve_target(path);
    std::string temp;
    UniqueFd fd(open_temporary(target, temp));
    if (fd.fd < 0) return errno;

    struct stat old{};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        (void)::fchmod(fd.fd, old.st_mode & 07777);

    int error = 0;
    try {
        FileWriter out(fd.fd);
        write_file(out);
        error = out.flush();
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    if (error == 0 && ::fsync(fd.fd) != 0) error = errno;
    if (::close(fd.release()) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temp.c_str());
    return error;
}

} // namespace quadrel
