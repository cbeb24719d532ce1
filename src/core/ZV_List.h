// Doubly linked list of data pointers; walked from the newest item backwards.
// It owns its items, not their data.
#pragma once

#include "core/ZV_ListItem.h"
#include "platform/WinTypes.h"

class ZV_List {
 public:
  ZV_List() : count(0), last(nullptr), first(nullptr) {}
  // Deletes the items, not their data.
  virtual ~ZV_List();

  ZV_List(const ZV_List&) = delete;
  ZV_List& operator=(const ZV_List&) = delete;

  // Links a new item carrying data at the end; false when no item could be had.
  bool appendData(void* data);
  // Links an item at the end and takes it over; null is ignored.
  void appendItem(ZV_ListItem* item);
  // Unlinks and deletes an item of this list (not its data).
  void removeItem(ZV_ListItem* item);
  // Removes the newest item carrying data.
  void removeData(void* data);
  void deleteItems();
  // Also frees each item's data as a plain heap block (no destructor runs).
  void deleteItemsAndData();

  int getCount() const { return count; }
  ZV_ListItem* getLast() const { return last; }
  ZV_ListItem* getFirst() const { return first; }

 private:
  // Unlinks and deletes an item known to be in this list.
  void unlink(ZV_ListItem* item);

  int32_t count;
  ZV_ListItem* last;   // most recently appended
  ZV_ListItem* first;  // oldest
};
