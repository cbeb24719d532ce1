// One item of a ZV_List: a data pointer it does not own and its two neighbours.
#pragma once

#include <cstddef>
#include <new>

#include "platform/WinTypes.h"

class ZV_ListItem {
 public:
  explicit ZV_ListItem(void* data = nullptr) : data(data), prev(nullptr), next(nullptr) {}
  virtual ~ZV_ListItem();
  // True when the other item carries the same data pointer.
  virtual bool holdsData(const ZV_ListItem* other) const;

  ZV_ListItem(const ZV_ListItem&) = delete;
  ZV_ListItem& operator=(const ZV_ListItem&) = delete;

  // Items come from the process heap, so that a failed allocation yields null.
  static void* operator new(size_t n, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept;

  void* getData() const { return data; }
  ZV_ListItem* getPrev() const { return prev; }
  ZV_ListItem* getNext() const { return next; }
  void setData(void* d) { data = d; }
  void setPrev(ZV_ListItem* p) { prev = p; }
  void setNext(ZV_ListItem* n) { next = n; }

 private:
  void* data;
  ZV_ListItem* prev;  // appended before this one
  ZV_ListItem* next;  // appended after this one
};
