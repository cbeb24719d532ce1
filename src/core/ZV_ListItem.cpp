/*
 * Takes list items from the Windows process heap and gives them back there; operator new is
 * noexcept, so a null from HeapAlloc skips the constructor.
 */
#include "core/ZV_ListItem.h"

#include "platform/WinKernel.h"

ZV_ListItem::~ZV_ListItem() {}

bool ZV_ListItem::holdsData(const ZV_ListItem* other) const { return other && other->data == data; }

void* ZV_ListItem::operator new(size_t n, const std::nothrow_t&) noexcept {
  return HeapAlloc(GetProcessHeap(), 0, n);
}

void ZV_ListItem::operator delete(void* p) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}

void ZV_ListItem::operator delete(void* p, const std::nothrow_t&) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}
