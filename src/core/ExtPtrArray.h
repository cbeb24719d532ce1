// Growable ordered array of untyped pointers. It owns nothing: an owner that
// holds its elements deletes them with removeAllObjects.
#pragma once

#include "platform/WinTypes.h"

class LogBase;

class ExtPtrArray {
 public:
  ExtPtrArray();
  // Frees the slot array only; the elements are not deleted.
  virtual ~ExtPtrArray();

  ExtPtrArray(const ExtPtrArray&) = delete;
  ExtPtrArray& operator=(const ExtPtrArray&) = delete;

  // Appends p (null allowed). False when no room could be had; nothing is stored then.
  bool appendPtr(void* p);
  int getSize() const { return count; }
  int getCapacity() const { return capacity; }
  // Null when i is out of range.
  void* elementAt(int i) const;
  void* lastElement() const;
  // Takes the element out (not deleted) and closes the gap; null for a bad index.
  void* removeAt(int i);
  void* pop();
  // Forgets every element; the slots are kept.
  void removeAll();
  // Deletes every non-null element as a ZorvaneObject (elements must have been
  // appended as ZorvaneObject pointers), then forgets them.
  void removeAllObjects();
  // Logs each non-null element, which must be a StringBuffer, under tag.
  void logElements(LogBase* log, const char* tag) const;

 private:
  bool ensureSlots();
  bool growByOne();

  int32_t growBy;
  int32_t capacity;
  int32_t count;
  void** items;
};
