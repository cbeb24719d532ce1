// One file received by the upload receiver: kept in memory (data) or written
// under the upload directory (savedPath). Which of the two holds the file is
// decided by savedPath alone.
#pragma once

#include <cstdint>
#include <memory>

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"

class UploadedFile : public ZorvaneObject {
 public:
  UploadedFile();
  ~UploadedFile() override;

  UploadedFile(const UploadedFile&) = delete;
  UploadedFile& operator=(const UploadedFile&) = delete;

  bool isSaved() const { return savedPath.getSize() != 0; }

  // All texts are UTF-8.
  // The part's content type (lower-cased media type from memory; the field value
  // as written from standard input); empty when the part has none.
  StringBuffer contentType;
  // The client's file name without its directories.
  StringBuffer filename;
  // The form field name.
  StringBuffer name;
  // The request body that data points into when it borrows its bytes: held for
  // as long as the record, so that they cannot go away under it.
  std::shared_ptr<const DataBuffer> body;
  // The bytes when kept in memory (owned, or borrowed from body); empty when saved.
  DataBuffer data;
  // The Windows-form path of the saved file; empty when kept in memory.
  StringBuffer savedPath;
  // The SHA-256 of the bytes as received (64 lower-case hex digits) and their count.
  StringBuffer sha256;
  uint64_t size = 0;
};
