// The engine's file input and output: a file descriptor's owner, buffered
// reads and writes, opening a file to read, and writing a file safely
// through a temporary file renamed over it. For the engine's own files.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine.h"

namespace quadrel::file_io {

constexpr size_t IO_BUFFER_BYTES = size_t{1} << 20;
constexpr size_t MIN_READ_BUFFER_BYTES = 4096;

// A file descriptor, closed when its owner goes (unless released first).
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

inline FileStatus status_of(FileStatus::Kind kind, int error, std::string problem) {
    return {kind, error, std::move(problem)};
}

inline FileStatus unusable(std::string problem) {
    return status_of(FileStatus::Kind::unusable, 0, std::move(problem));
}

// Buffered reads from a file descriptor, with whole fields handed out as
// pointers into the buffer.
class FileReader {
public:
    // `capacity` must hold the largest field read at once (a key table or
    // the moves of one record).
    FileReader(int fd, size_t capacity) : fd_(fd), buf_(new uint8_t[capacity]), size_(capacity) {}

    // Pointer to the next `n` bytes (n <= buffer size), or null when the
    // file ends first.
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
    FileWriter(int fd, Durability durability)
        : fd_(fd), buf_(IO_BUFFER_BYTES), durability_(durability) {}

    // Room for the next `n` bytes (at most the buffer's size), which the
    // caller fills at once.
    uint8_t *space(size_t n) {
        if (buf_.size() - len_ < n) flush();
        uint8_t *p = buf_.data() + len_;
        len_ += n;
        return p;
    }

    // A field: a copy of a size known here, which the compiler writes inline.
    template <typename T> void put(const T &value) {
        if (buf_.size() - len_ < sizeof(T)) flush();
        std::memcpy(buf_.data() + len_, &value, sizeof(T));
        len_ += sizeof(T);
    }

    // Any number of bytes: those that fill the buffer go through it, a run
    // longer than it straight to the file.
    void put_large(const void *data, size_t n) {
        if (n <= buf_.size()) return put_bytes(data, n);
        if (flush() != 0) return;
        write_all(static_cast<const uint8_t *>(data), n);
    }

    void put_bytes(const void *data, size_t n) {
        if (n == 0) return; // an empty move list has no data pointer
        if (buf_.size() - len_ < n) flush();
        std::memcpy(buf_.data() + len_, data, n);
        len_ += n;
    }

    // Writes out the buffer; returns 0 or the errno of the first failure.
    // The disk starts writing each block at once, so that the final sync
    // finds little left to do.
    int flush() {
        write_all(buf_.data(), len_);
        len_ = 0;
        return error_;
    }

private:
    void write_all(const uint8_t *data, size_t len) {
        size_t done = 0;
        while (error_ == 0 && done < len) {
            const ssize_t n = ::write(fd_, data + done, std::min(len - done, size_t{1} << 30));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_ = errno;
            if (n == 0) error_ = EIO;
            if (n > 0) done += static_cast<size_t>(n);
        }
        if (error_ == 0 && done > 0 && durability_ == Durability::on_disk)
            (void)::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(done),
                                    SYNC_FILE_RANGE_WRITE);
        written_ += done;
    }

    int fd_;
    std::vector<uint8_t> buf_;
    Durability durability_;
    size_t len_ = 0;
    size_t written_ = 0;
    int error_ = 0;
};

// Reads exactly the bytes asked for, straight into their place: an image is
// mostly one run of bucket memory.
struct WholeReads {
    int fd;
    int error = 0;

    bool operator()(void *into, size_t n) {
        auto *at = static_cast<uint8_t *>(into);
        while (n > 0) {
            const ssize_t got = ::read(fd, at, std::min(n, size_t{1} << 30));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) error = errno;
            if (got <= 0) return false;
            at += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
};

// Opens a data file for reading. Opening does not wait for a writer (a FIFO
// would block for ever); only a regular file can be a data file.
FileStatus open_for_reading(const std::string &path, UniqueFd &fd, struct stat &st);

// Writes what `fill` puts out through a temporary file beside `path`,
// renamed over it once complete (and on disk first, unless `passing`).
// Temporary files that saves of processes no longer running left behind
// are removed first; a failure leaves the old file as it was.
FileStatus write_safely(const std::string &path, Durability durability,
                        const std::function<void(FileWriter &)> &fill);

} // namespace quadrel::file_io
