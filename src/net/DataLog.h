// A trace of the bytes a socket handed out: chunks recorded under stream names, in the
// order they were recorded. Entry i of the chunk streams belongs to chunk i.
#pragma once

#include "core/ExtIntArray.h"
#include "core/ExtPtrArray.h"
#include "core/HashMap.h"
#include "platform/WinTypes.h"

class DataBuffer;
class StringBuffer;

class DataLog {
 public:
  DataLog();
  virtual ~DataLog();

  DataLog(const DataLog&) = delete;
  DataLog& operator=(const DataLog&) = delete;

  // Records the bytes of data from offset to its end; nothing when there are none.
  // A null stream name is recorded as "unnamed".
  void appendNamedData(const char* streamName, const DataBuffer& data, uint32_t offset);
  void appendNamedData(const char* streamName, const DataBuffer& data);
  void appendNamedData(const char* streamName, const uint8_t* bytes, uint32_t size, uint32_t offset);

  // Deletes every chunk together with its stream entry; the stream names keep their numbers.
  void clearDataLog();

  // ---- reading back ----
  int getNumChunks() const { return chunks.getSize(); }
  // Null for a bad index.
  const DataBuffer* getChunk(int index) const;
  // The stream number of chunk index; -1 for a bad index.
  int32_t getChunkStream(int index) const;
  // Appends the name of a stream number; false when no stream has it.
  bool getStreamName(uint32_t streamNumber, StringBuffer& out) const;
  uint32_t getNumStreams() const { return nextStreamNumber; }

 private:
  // The number of the stream, given a new one on first use; false when it could not be stored.
  bool streamNumberFor(const char* name, uint32_t& number);

  uint32_t nextStreamNumber;
  HashMap nameToNumber;
  HashMap numberToName;
  ExtIntArray chunkStreams;
  ExtPtrArray chunks;
};
