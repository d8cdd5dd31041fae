#pragma once
// Writes to disk checked to their end. A write that the disk takes only in part (it is full, or
// over a quota) must never be taken for whole: each piece is written until all of it is in, and
// a file counts as written only once it is flushed to the disk and closed without an error, and
// its size on disk is what was meant. What the gateway stores goes through here, and so do the
// reads of what it serves.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace diskwrite {

// The seam under every write of this file: tests make the disk come short without filling one.
// Called as ::write is; nullptr restores ::write.
using WriteCall = ssize_t (*)(int fd, const void* data, size_t size);
void setWriteCall(WriteCall call);
// The same under the flush to the disk (called as ::fdatasync is).
using FlushCall = int (*)(int fd);
void setFlushCall(FlushCall call);
// The same under the reads of a stored file as it is served (called as ::pread is).
using ReadCall = ssize_t (*)(int fd, void* data, size_t size, off_t offset);
void setReadCall(ReadCall call);

// Writes all `size` bytes at `data` to `fd` (short writes are continued, interrupted ones
// repeated). False when the disk takes no more; errno then says why (ENOSPC for a write that
// came short with no error of its own).
bool writeAll(int fd, const char* data, qint64 size);
// Flushes `fd` to the disk and closes it; false when either fails (the descriptor is closed
// either way), errno saying why.
bool flushAndClose(int fd);
// The file at `path` holds exactly `size` bytes.
bool hasSize(const QString& path, qint64 size);
// Writes a new file holding `size` bytes at `data`, checked to its end; on failure nothing is
// left at `path` and errno says why.
bool writeFile(const QString& path, const char* data, qint64 size);

// Reads up to `size` bytes at `offset` of `fd` into `data` (an interrupted read is repeated): the
// count read, 0 at the end of the file, -1 on an error (errno says which).
ssize_t readAt(int fd, char* data, qint64 size, qint64 offset);

// The error means the disk (or the quota) is full.
bool noSpace(int error);

}  // namespace diskwrite
