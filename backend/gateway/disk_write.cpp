/*
 * Writes whole files in checked steps and reads them back at an offset, on plain POSIX
 * descriptors. A new file is created exclusively, filled, flushed, closed and then measured by its
 * path; a failure after creation unlinks it. Reasons for failure travel in errno, so the cleanup
 * steps have to preserve it. Three process-wide atomic pointers can stand in for the system calls
 * underneath.
 */
#include "disk_write.h"

#include <QFile>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace diskwrite {

namespace {

std::atomic<WriteCall> g_write{nullptr};
std::atomic<FlushCall> g_flush{nullptr};
std::atomic<ReadCall> g_read{nullptr};

}  // namespace

void setWriteCall(WriteCall call) { g_write = call; }

void setFlushCall(FlushCall call) { g_flush = call; }

void setReadCall(ReadCall call) { g_read = call; }

ssize_t readAt(int fd, char* data, qint64 size, qint64 offset) {
    const ReadCall call = g_read.load();
    for (;;) {
        const ssize_t n = call ? call(fd, data, size_t(size), off_t(offset)) : ::pread(fd, data, size_t(size), off_t(offset));
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool writeAll(int fd, const char* data, qint64 size) {
    // Loaded once, so one call keeps to the same writer to its end even if setWriteCall() runs
    // meanwhile.
    const WriteCall call = g_write.load();
    while (size > 0) {
        const ssize_t n = call ? call(fd, data, size_t(size)) : ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // Nothing taken and no error: the disk has no room for the rest.
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

bool flushAndClose(int fd) {
    const FlushCall flush = g_flush.load();
    const bool flushed = (flush ? flush(fd) : ::fdatasync(fd)) == 0;
    // close() may overwrite errno, so the flush's reason is kept; when both fail, the flush's is
    // reported.
    const int flushError = errno;
    const bool closed = ::close(fd) == 0;
    if (!flushed) errno = flushError;
    return flushed && closed;
}

bool hasSize(const QString& path, qint64 size) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && qint64(info.st_size) == size;
}

bool writeFile(const QString& path, const char* data, qint64 size) {
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL refuses a path that already exists, and the return below comes before any unlink, so
    // a file that was there stays.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const auto fail = [&name](int error) {
        ::unlink(name.constData());
        errno = error;
        return false;
    };
    if (!writeAll(fd, data, size)) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    if (!flushAndClose(fd)) return fail(errno);
    if (!hasSize(path, size)) return fail(ENOSPC);
    return true;
}

bool noSpace(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace diskwrite
