/*
 * Links, unlinks and frees list items, keeping the count and both end pointers in step; searches
 * run from the newest item back, so of several duplicates the latest goes first.
 */
#include "core/ZV_List.h"

#include "platform/WinKernel.h"

ZV_List::~ZV_List() { deleteItems(); }

bool ZV_List::appendData(void* data) {
  ZV_ListItem* item = new (std::nothrow) ZV_ListItem(data);
  if (!item) return false;
  appendItem(item);
  return true;
}

void ZV_List::appendItem(ZV_ListItem* item) {
  if (!item) return;
  item->setPrev(last);
  item->setNext(nullptr);
  if (last)
    last->setNext(item);
  else
    first = item;
  last = item;
  ++count;
}

void ZV_List::removeItem(ZV_ListItem* item) {
  if (!item || count == 0) return;
  // Only unlink an item that belongs to this list.
  ZV_ListItem* p = last;
  while (p && p != item) p = p->getPrev();
  if (p) unlink(item);
}

void ZV_List::unlink(ZV_ListItem* item) {
  ZV_ListItem* prev = item->getPrev();
  ZV_ListItem* next = item->getNext();
  if (prev)
    prev->setNext(next);
  else
    first = next;
  if (next)
    next->setPrev(prev);
  else
    last = prev;
  --count;
  delete item;
}

void ZV_List::removeData(void* data) {
  for (ZV_ListItem* p = last; p; p = p->getPrev()) {
    if (p->getData() == data) {
      // unlink deletes p, so the method must return here: the loop step would read the freed item.
      unlink(p);
      return;
    }
  }
}

void ZV_List::deleteItems() {
  ZV_ListItem* p = last;
  while (p) {
    // Fetched first, because the delete takes the link with it.
    ZV_ListItem* prev = p->getPrev();
    delete p;
    p = prev;
  }
  count = 0;
  first = last = nullptr;
}

void ZV_List::deleteItemsAndData() {
  // A non-null data pointer must be a process-heap block carried by one item only, since it is
  // freed once per item.
  for (ZV_ListItem* p = last; p; p = p->getPrev())
    if (p->getData()) HeapFree(GetProcessHeap(), 0, p->getData());
  deleteItems();
}
