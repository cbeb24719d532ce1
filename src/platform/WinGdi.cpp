/*
 * Does GDI drawing in plain memory: a bitmap is an array of 32-bit pixels, and a screen device
 * context has no surface, so drawing on it succeeds without effect. Handles are pointers to the
 * two structs below, and the public calls check a magic number before they use one. A memory
 * context starts with shared stock objects; SelectObject swaps in others and keeps the use counts
 * that DeleteObject consults. Rectangle, BitBlt and SetPixel then write into the selected bitmap,
 * and GetPixel and GetBitmapBits read it back. Bitmaps start out black or are decoded from DIB
 * data.
 */
#include "platform/WinGdi.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/WinKernel.h"
#include "platform/WinResource.h"

namespace {

const uint32_t kObjectMagic = 0x47444930;  // "GDI0"
const uint32_t kDcMagic = 0x47444331;      // "GDC1"

enum class Kind { Bitmap, Brush, Pen };

// One struct serves all three kinds, and kind tells which of the fields below have meaning. The
// magic number must stay the first member here and in DeviceContext: a handle of the wrong type is
// then read at the same offset and turned down.
struct GdiObject {
  uint32_t magic = kObjectMagic;
  Kind kind;
  // Stock objects are shared by all contexts, so they are neither counted in selections nor freed.
  bool stock = false;
  int selections = 0;  // DCs it is selected into
  // Bitmap
  int width = 0;
  int height = 0;
  // Rows run from the top down without padding, so pixel (x, y) is at y * width + x. Each value is
  // 0x00RRGGBB.
  std::vector<uint32_t> pixels;
  // Brush and pen
  bool hollow = false;
  COLORREF color = 0;
};

// The context borrows its three objects and never frees them. The bitmap is null for a screen
// context and never null for a memory context, which is why the drawing calls test screen before
// they touch it.
struct DeviceContext {
  uint32_t magic = kDcMagic;
  bool screen = false;
  GdiObject* bitmap = nullptr;
  GdiObject* pen = nullptr;
  GdiObject* brush = nullptr;
};

GdiObject* objectOf(HGDIOBJ h) {
  GdiObject* o = static_cast<GdiObject*>(h);
  return o != nullptr && o->magic == kObjectMagic ? o : nullptr;
}

DeviceContext* dcOf(HDC h) {
  DeviceContext* dc = static_cast<DeviceContext*>(h);
  return dc != nullptr && dc->magic == kDcMagic ? dc : nullptr;
}

GdiObject* makeStock(Kind kind, COLORREF color, bool hollow) {
  GdiObject* o = new GdiObject;
  o->kind = kind;
  o->stock = true;
  o->color = color;
  o->hollow = hollow;
  return o;
}

// The array is indexed by the stock object constants. GetStockObject returns a slot without
// looking at it, so a new constant needs its slot filled here and the array made larger.
struct Stock {
  GdiObject* objects[9];
  GdiObject* bitmap;  // the 1x1 bitmap of a fresh memory DC
  Stock() {
    const COLORREF brushes[5] = {RGB(255, 255, 255), RGB(192, 192, 192), RGB(128, 128, 128), RGB(64, 64, 64),
                                 RGB(0, 0, 0)};
    for (int i = 0; i < 5; ++i) objects[i] = makeStock(Kind::Brush, brushes[i], false);
    objects[NULL_BRUSH] = makeStock(Kind::Brush, 0, true);
    objects[WHITE_PEN] = makeStock(Kind::Pen, RGB(255, 255, 255), false);
    objects[BLACK_PEN] = makeStock(Kind::Pen, RGB(0, 0, 0), false);
    objects[NULL_PEN] = makeStock(Kind::Pen, 0, true);
    bitmap = makeStock(Kind::Bitmap, 0, false);
    bitmap->width = bitmap->height = 1;
    bitmap->pixels.assign(1, 0);
  }
};

// Built on first use and never freed, so stock handles stay valid until the process ends.
Stock& stock() {
  static Stock* s = new Stock;
  return *s;
}

// COLORREF keeps red in the low byte, pixels keep it in the third. RGB(255, 128, 0) is 0x0080FF as
// a COLORREF and becomes 0xFF8000 here; colorOf turns it back.
uint32_t pixelOf(COLORREF c) {
  return (uint32_t(GetRValue(c)) << 16) | (uint32_t(GetGValue(c)) << 8) | GetBValue(c);
}
COLORREF colorOf(uint32_t p) { return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF); }

// Right and bottom are exclusive. The rectangle is clipped to the bitmap first, and one that is
// empty or inverted after that paints nothing; Rectangle relies on this for shapes too thin to
// have an inside.
void fill(GdiObject* bm, int left, int top, int right, int bottom, uint32_t value) {
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, bm->width);
  bottom = std::min(bottom, bm->height);
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) bm->pixels[size_t(y) * bm->width + x] = value;
}

GdiObject* newBitmap(int width, int height) {
  if (width < 1 || height < 1 || width > 32767 || height > 32767) return nullptr;
  GdiObject* o = new (std::nothrow) GdiObject;
  if (o == nullptr) return nullptr;
  o->kind = Kind::Bitmap;
  o->width = width;
  o->height = height;
  o->pixels.assign(size_t(width) * height, 0);
  return o;
}

// The value is put together byte by byte in little-endian order, so the data needs no alignment.
DWORD readDword(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
WORD readWord(const BYTE* p) { return WORD(p[0] | p[1] << 8); }

}  // namespace

HDC GetDC(HWND) {
  DeviceContext* dc = new (std::nothrow) DeviceContext;
  if (dc == nullptr) return nullptr;
  dc->screen = true;
  dc->pen = stock().objects[BLACK_PEN];
  dc->brush = stock().objects[WHITE_BRUSH];
  return dc;
}

int ReleaseDC(HWND, HDC h) {
  DeviceContext* dc = dcOf(h);
  if (dc == nullptr || !dc->screen) return 0;
  dc->magic = 0;
  delete dc;
  return 1;
}

int GetDeviceCaps(HDC h, int index) {
  DeviceContext* dc = dcOf(h);
  if (dc == nullptr) return 0;
  switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    case BITSPIXEL: return 32;
    case PLANES: return 1;
    // Only a memory context reaches dc->bitmap here, so the pointer is set.
    case HORZRES: return dc->screen ? 1024 : dc->bitmap->width;
    case VERTRES: return dc->screen ? 768 : dc->bitmap->height;
    default: return 0;
  }
}

HDC CreateCompatibleDC(HDC) {
  DeviceContext* dc = new (std::nothrow) DeviceContext;
  if (dc == nullptr) return nullptr;
  dc->bitmap = stock().bitmap;
  dc->pen = stock().objects[BLACK_PEN];
  dc->brush = stock().objects[WHITE_BRUSH];
  return dc;
}

BOOL DeleteDC(HDC h) {
  DeviceContext* dc = dcOf(h);
  if (dc == nullptr || dc->screen) return FALSE;
  // The selected objects outlive the context. Dropping their counts lets DeleteObject accept them
  // afterwards.
  for (GdiObject* o : {dc->bitmap, dc->pen, dc->brush})
    if (o != nullptr && !o->stock) --o->selections;
  dc->magic = 0;
  delete dc;
  return TRUE;
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) { return newBitmap(width, height); }

HGDIOBJ SelectObject(HDC h, HGDIOBJ object) {
  DeviceContext* dc = dcOf(h);
  GdiObject* o = objectOf(object);
  if (dc == nullptr || o == nullptr) return nullptr;
  GdiObject** slot = o->kind == Kind::Bitmap ? &dc->bitmap : o->kind == Kind::Pen ? &dc->pen : &dc->brush;
  // A bitmap fits only a memory context, and one that is not stock can be in a single context at a
  // time. Selecting it again where it already is passes this test and returns below with the count
  // unchanged. Pens and brushes may be shared by several contexts.
  if (o->kind == Kind::Bitmap && (dc->screen || (!o->stock && o->selections > 0 && *slot != o))) return nullptr;
  GdiObject* old = *slot;
  if (old == o) return old;
  if (!o->stock) ++o->selections;
  if (old != nullptr && !old->stock) --old->selections;
  *slot = o;
  // The caller gets the previous object back, so that it can be selected again before the new one
  // is deleted.
  return old;
}

BOOL DeleteObject(HGDIOBJ object) {
  GdiObject* o = objectOf(object);
  // An object still selected somewhere is refused, since that context would be left pointing at
  // freed memory.
  if (o == nullptr || o->selections > 0) return FALSE;
  // Deleting a stock object reports success but leaves it in place.
  if (o->stock) return TRUE;
  o->magic = 0;
  delete o;
  return TRUE;
}

HGDIOBJ GetStockObject(int which) {
  if (which < 0 || which > NULL_PEN) return nullptr;
  return stock().objects[which];
}

HBRUSH CreateSolidBrush(COLORREF color) {
  GdiObject* o = new (std::nothrow) GdiObject;
  if (o == nullptr) return nullptr;
  o->kind = Kind::Brush;
  // The top byte is dropped, leaving only the three colour channels.
  o->color = color & 0xFFFFFF;
  return o;
}

HPEN CreatePen(int style, int, COLORREF color) {
  if (style != PS_SOLID && style != PS_NULL) return nullptr;
  GdiObject* o = new (std::nothrow) GdiObject;
  if (o == nullptr) return nullptr;
  o->kind = Kind::Pen;
  o->color = color & 0xFFFFFF;
  o->hollow = style == PS_NULL;
  return o;
}

BOOL Rectangle(HDC h, int left, int top, int right, int bottom) {
  DeviceContext* dc = dcOf(h);
  if (dc == nullptr) return FALSE;
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  if (dc->screen || dc->bitmap->stock) return TRUE;  // nothing to draw on
  GdiObject* bm = dc->bitmap;
  if (right == left || bottom == top) return TRUE;
  // Without a pen the filled area ends one pixel earlier on the right and bottom: (0, 0, 10, 10)
  // fills columns and rows 0 to 8. With a pen the same call draws its border on 0 and 9 and fills
  // 1 to 8.
  if (dc->pen->hollow) {
    if (!dc->brush->hollow) fill(bm, left, top, right - 1, bottom - 1, pixelOf(dc->brush->color));
    return TRUE;
  }
  if (!dc->brush->hollow) fill(bm, left + 1, top + 1, right - 1, bottom - 1, pixelOf(dc->brush->color));
  uint32_t pen = pixelOf(dc->pen->color);
  fill(bm, left, top, right, top + 1, pen);
  fill(bm, left, bottom - 1, right, bottom, pen);
  fill(bm, left, top, left + 1, bottom, pen);
  fill(bm, right - 1, top, right, bottom, pen);
  return TRUE;
}

BOOL BitBlt(HDC destH, int x, int y, int width, int height, HDC srcH, int srcX, int srcY, DWORD rop) {
  DeviceContext* dest = dcOf(destH);
  if (dest == nullptr) return FALSE;
  if (rop != SRCCOPY && rop != BLACKNESS && rop != WHITENESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only SRCCOPY needs a source; for the two constant fills the source handle is not looked at.
  DeviceContext* src = rop == SRCCOPY ? dcOf(srcH) : nullptr;
  if (rop == SRCCOPY && src == nullptr) return FALSE;
  if (dest->screen || dest->bitmap->stock || width <= 0 || height <= 0) return TRUE;
  GdiObject* d = dest->bitmap;
  if (rop != SRCCOPY) {
    fill(d, x, y, x + width, y + height, rop == WHITENESS ? 0xFFFFFF : 0);
    return TRUE;
  }
  if (src->screen) return TRUE;
  GdiObject* s = src->bitmap;
  for (int row = 0; row < height; ++row) {
    int sy = srcY + row, dy = y + row;
    // Source and destination are clipped pixel by pixel. Where either falls outside its bitmap,
    // the destination pixel keeps its old value.
    if (sy < 0 || sy >= s->height || dy < 0 || dy >= d->height) continue;
    for (int col = 0; col < width; ++col) {
      int sx = srcX + col, dx = x + col;
      if (sx < 0 || sx >= s->width || dx < 0 || dx >= d->width) continue;
      d->pixels[size_t(dy) * d->width + dx] = s->pixels[size_t(sy) * s->width + sx];
    }
  }
  return TRUE;
}

COLORREF GetPixel(HDC h, int x, int y) {
  DeviceContext* dc = dcOf(h);
  if (dc == nullptr || dc->screen) return CLR_INVALID;
  GdiObject* bm = dc->bitmap;
  // The 1x1 stock bitmap of a fresh memory context can be read here, while SetPixel refuses to
  // change it because all contexts share it.
  if (x < 0 || y < 0 || x >= bm->width || y >= bm->height) return CLR_INVALID;
  return colorOf(bm->pixels[size_t(y) * bm->width + x]);
}

COLORREF SetPixel(HDC h, int x, int y, COLORREF color) {
  DeviceContext* dc = dcOf(h);
  if (dc == nullptr || dc->screen) return CLR_INVALID;
  GdiObject* bm = dc->bitmap;
  if (bm->stock || x < 0 || y < 0 || x >= bm->width || y >= bm->height) return CLR_INVALID;
  bm->pixels[size_t(y) * bm->width + x] = pixelOf(color);
  return color & 0xFFFFFF;
}

int GetObjectA(HGDIOBJ object, int size, LPVOID out) {
  GdiObject* o = objectOf(object);
  if (o == nullptr || o->kind != Kind::Bitmap) return 0;
  // A null buffer asks for the size needed.
  if (out == nullptr) return sizeof(BITMAP);
  if (size < static_cast<int>(sizeof(BITMAP))) return 0;
  BITMAP bm = {0, o->width, o->height, o->width * 4, 1, 32, nullptr};
  std::memcpy(out, &bm, sizeof bm);
  return sizeof(BITMAP);
}

LONG GetBitmapBits(HBITMAP bitmap, LONG bytes, LPVOID bits) {
  GdiObject* o = objectOf(bitmap);
  if (o == nullptr || o->kind != Kind::Bitmap || bits == nullptr || bytes <= 0) return 0;
  // Copies no more than the bitmap holds, and a smaller request may end in the middle of a row or
  // pixel. The result never exceeds bytes, so it fits a LONG.
  size_t n = std::min<size_t>(static_cast<size_t>(bytes), o->pixels.size() * 4);
  std::memcpy(bits, o->pixels.data(), n);
  return static_cast<LONG>(n);
}

// Accepts a DIB that starts at its info header, or a whole file with 14 bytes in front of it.
// Everything is checked against size before a palette entry or pixel is read. The caller owns the
// result and frees it with DeleteObject.
HBITMAP ZvCreateBitmapFromDib(const void* dibData, DWORD size) {
  const BYTE* p = static_cast<const BYTE*>(dibData);
  if (p != nullptr && size >= 14 && p[0] == 'B' && p[1] == 'M') {  // a whole .bmp file
    p += 14;
    size -= 14;
  }
  if (p == nullptr || size < 40 || readDword(p) < 40 || readDword(p) > size) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  DWORD headerSize = readDword(p);
  int32_t width = static_cast<int32_t>(readDword(p + 4));
  int32_t rawHeight = static_cast<int32_t>(readDword(p + 8));
  WORD planes = readWord(p + 12);
  WORD bpp = readWord(p + 14);
  DWORD compression = readDword(p + 16);
  DWORD colorsUsed = readDword(p + 32);
  bool topDown = rawHeight < 0;
  // Negated in 64 bits because the most negative 32-bit height has no positive 32-bit counterpart;
  // the range check below then rejects it.
  int64_t height = topDown ? -int64_t(rawHeight) : rawHeight;
  if (planes != 1 || compression != 0 || width < 1 || width > 32767 || height < 1 || height > 32767 ||
      (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // A colour count of zero means a full palette, such as 16 entries for 4 bits per pixel.
  uint64_t paletteCount = bpp <= 8 ? (colorsUsed != 0 ? colorsUsed : (1u << bpp)) : 0;
  if (paletteCount > 256) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits are 120 bits, which gives 16
  // bytes.
  uint64_t stride = ((uint64_t(width) * bpp + 31) / 32) * 4;
  uint64_t needed = headerSize + paletteCount * 4 + stride * uint64_t(height);
  if (needed > size) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  const BYTE* palette = p + headerSize;
  const BYTE* rows = palette + paletteCount * 4;
  GdiObject* bm = newBitmap(width, static_cast<int>(height));
  if (bm == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  for (int64_t y = 0; y < height; ++y) {
    // A positive height means the rows are stored bottom up, so row 0 of the result comes from the
    // last stored row.
    const BYTE* row = rows + stride * uint64_t(topDown ? y : height - 1 - y);
    for (int x = 0; x < width; ++x) {
      uint32_t value;
      if (bpp <= 8) {
        unsigned bit = unsigned(x) * bpp;
        // Pixels are packed from the high bits down. With 4 bits per pixel, x = 3 starts at bit
        // 12, so it is the low half of byte 1 (shift 0), and x = 2 is the high half (shift 4).
        unsigned index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A short palette may not cover every index. Entry 0 always exists, because the count is
        // at least 1 here.
        if (index >= paletteCount) index = 0;
        const BYTE* q = palette + index * 4;  // blue, green, red, reserved
        value = uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0];
      } else {
        const BYTE* q = row + size_t(x) * (bpp / 8);
        value = uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0];
      }
      bm->pixels[size_t(y) * width + x] = value;
    }
  }
  return bm;
}

// Each call decodes the resource into a new bitmap that the caller must delete.
HBITMAP LoadBitmapA(HINSTANCE module, LPCSTR name) {
  HRSRC resource = FindResourceA(module, name, RT_BITMAP);
  if (resource == nullptr) return nullptr;
  return ZvCreateBitmapFromDib(LockResource(LoadResource(module, resource)), SizeofResource(module, resource));
}
