/*
 * Keeps copies of recorded bytes and files each under a numbered stream. A record call first turns
 * the stream name into its number, then appends the number and a copy of the bytes to two parallel
 * lists. The reading side looks up both lists by the same index, so they must grow and shrink
 * together.
 */
#include "net/DataLog.h"

#include <cstdio>
#include <new>

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"

namespace {
constexpr uint32_t kBuckets = 400;
}  // namespace

DataLog::DataLog() : nextStreamNumber(0), nameToNumber(kBuckets), numberToName(kBuckets) {}

DataLog::~DataLog() { clearDataLog(); }

void DataLog::appendNamedData(const char* streamName, const DataBuffer& data, uint32_t offset) {
  appendNamedData(streamName, data.getData(), data.getSize(), offset);
}

void DataLog::appendNamedData(const char* streamName, const DataBuffer& data) {
  appendNamedData(streamName, data.getData(), data.getSize(), 0);
}

// The counter moves on only after both maps hold the pair, so a failed store uses up no number and
// the name can be tried again later.
bool DataLog::streamNumberFor(const char* name, uint32_t& number) {
  const ZorvaneInt* known = dynamic_cast<const ZorvaneInt*>(nameToNumber.hashGet(name));
  if (known != nullptr) {
    number = static_cast<uint32_t>(known->value);
    return true;
  }
  ZorvaneInt* boxed = new (std::nothrow) ZorvaneInt(static_cast<int>(nextStreamNumber));
  if (boxed == nullptr || !nameToNumber.hashPut(name, boxed)) return false;
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(nextStreamNumber));
  if (!numberToName.hashPutString(text, name)) {
    // Takes the first half back, or the name would map to a number that has no name.
    nameToNumber.hashRemove(name);
    return false;
  }
  number = nextStreamNumber++;
  return true;
}

void DataLog::appendNamedData(const char* streamName, const uint8_t* bytes, uint32_t size, uint32_t offset) {
  if (bytes == nullptr || offset >= size) return;
  if (streamName == nullptr) streamName = "unnamed";

  uint32_t number = 0;
  if (!streamNumberFor(streamName, number)) return;

  // Stream entry and chunk go in together or not at all, so the two lists stay paired.
  const uint32_t n = size - offset;
  DataBuffer* chunk = new (std::nothrow) DataBuffer();
  if (chunk == nullptr) return;
  chunk->append(bytes + offset, n);
  // The size check notices an append that could not store the bytes.
  if (chunk->getSize() != n || !chunkStreams.append(number)) {
    delete chunk;
    return;
  }
  if (!chunks.appendPtr(static_cast<ZorvaneObject*>(chunk))) {
    // Undoes the append of the stream number made just above.
    --chunkStreams.count;
    delete chunk;
  }
}

void DataLog::clearDataLog() {
  chunks.removeAllObjects();
  chunkStreams.count = 0;
}

const DataBuffer* DataLog::getChunk(int index) const {
  return static_cast<const DataBuffer*>(static_cast<ZorvaneObject*>(chunks.elementAt(index)));
}

int32_t DataLog::getChunkStream(int index) const {
  if (index < 0 || index >= chunkStreams.count) return -1;
  return static_cast<int32_t>(chunkStreams.items[index]);
}

bool DataLog::getStreamName(uint32_t streamNumber, StringBuffer& out) const {
  // The key must be formatted just as streamNumberFor does it: stream 7 is found under "7".
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(streamNumber));
  return numberToName.hashGetString(text, out);
}
