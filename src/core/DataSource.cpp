#include "core/DataSource.h"

#include "core/LogBase.h"
#include "core/Output.h"
#include "core/ProgressMonitor.h"
#include "platform/WinKernel.h"

namespace {
constexpr DWORD kCopyChunk = 20000;
constexpr DWORD kCopyBlock = 20008;

bool latched(const ProgressMonitor* m) { return m != nullptr && m->abortRequested(); }
}  // namespace

DataSource::DataSource() : m_byteCount(0), m_monitor(nullptr) { crc.resetCrc(); }

DataSource::~DataSource() { m_monitor = nullptr; }

bool DataSource::readChunk(void*, DWORD, DWORD* nRead, LogBase*) {
  if (nRead != nullptr) *nRead = 0;
  return false;
}

bool DataSource::peek(void*, DWORD, DWORD* nRead, LogBase*) {
  if (nRead != nullptr) *nRead = 0;
  return false;
}

bool DataSource::endOfStream() { return true; }

bool DataSource::seekAbsolute(ULONGLONG, LogBase*) { return false; }

bool DataSource::seekRelative(LONGLONG, LogBase*) { return false; }

bool DataSource::scanForSignature(DWORD, ULONGLONG* offset, LogBase*) {
  if (offset != nullptr) *offset = 0;
  return false;
}

ULONGLONG DataSource::getSourceSize() { return 0; }

bool DataSource::reportRead(ULONGLONG n, bool wide, LogBase* log) {
  if (m_monitor == nullptr) return true;
  bool abort = false;
  if (wide)
    m_monitor->consumeBytes(n, &abort);
  else
    m_monitor->consumeBytes32(static_cast<DWORD>(n), &abort);
  if (!abort) return true;
  if (log != nullptr) log->logInfo("Aborted by application");
  return false;
}

bool DataSource::copyToOutput(Output* out, ProgressMonitor* copyMonitor, LogBase* log) {
  HANDLE heap = GetProcessHeap();
  auto* block = static_cast<uint8_t*>(HeapAlloc(heap, 0, kCopyBlock));
  if (block == nullptr) return false;

  LogNull nullLog;
  if (log == nullptr) log = &nullLog;

  bool result = true;
  while (!endOfStream()) {
    // An abort latched earlier (by our reads, the copy or anyone sharing the
    // monitors) stops the copy before more bytes move.
    if (latched(m_monitor) || latched(copyMonitor)) {
      log->logError("Copy-to-output aborted in application event callback.");
      result = false;
      break;
    }

    DWORD n = 0;
    if (!readChunk(block, kCopyChunk, &n, log)) {
      // A memory source answers false at its end; anything else is a failed
      // or aborted read. The source has logged an abort already.
      if (!endOfStream() && !latched(m_monitor)) log->logError("Failed to read from data source.");
      result = endOfStream() && !latched(m_monitor);
      break;
    }
    if (n == 0) {
      // Nothing delivered and not at the end: the source is stuck, not finished.
      if (!endOfStream()) {
        log->logError("Failed to read from data source.");
        result = false;
      }
      break;
    }

    const DWORD written = out != nullptr ? out->writeBytes(block, 1, n, log) : 0;
    if (copyMonitor != nullptr) {
      bool abort = false;
      copyMonitor->consumeBytes32(written, &abort);
      if (abort) {
        log->logError("Copy-to-output aborted in application event callback.");
        result = false;
        break;
      }
    }
    if (written < n) {
      log->logError("Failed to write data to output.");
      result = false;
      break;
    }
  }
  if (result && (latched(m_monitor) || latched(copyMonitor))) {
    log->logError("Copy-to-output aborted in application event callback.");
    result = false;
  }

  HeapFree(heap, 0, block);
  return result;
}
