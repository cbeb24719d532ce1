/*
 * Supplies the base behaviour of a sink that reports success while storing nothing. The
 * non-virtual writeFull and writeBytes both forward to the virtual write, so a derived class
 * redirects them by overriding write alone.
 */
#include "core/Output.h"

#include "core/StringBuffer.h"

Output::Output() : monitor(nullptr) {}

Output::~Output() { monitor = nullptr; }

DWORD Output::write(const void*, DWORD, DWORD count, ProgressMonitor*, LogBase*) { return count; }

DWORD Output::write64(const void*, ULONGLONG, DWORD count, ProgressMonitor*, LogBase*) { return count; }

bool Output::seekToEnd() { return true; }

bool Output::seek(ULONGLONG) { return true; }

ULONGLONG Output::tell() { return 0; }

void Output::getDescription(StringBuffer& out) { out.setString("unknown"); }

void Output::rewind() {}

void Output::copyTo(DataBuffer&) {}

DataBuffer* Output::getDataBuffer() { return nullptr; }

DWORD Output::writeFull(const void* data, DWORD elemSize, DWORD count, ProgressMonitor* callMonitor, LogBase* log) {
  return write(data, elemSize, count, callMonitor, log);
}

// Passes no per-call monitor; a caller that has one goes through writeFull.
DWORD Output::writeBytes(const void* data, DWORD elemSize, DWORD count, LogBase* log) {
  return write(data, elemSize, count, nullptr, log);
}
