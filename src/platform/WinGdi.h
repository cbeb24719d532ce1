// The USER32/GDI32 drawing a control does, over in-memory 32-bit bitmaps.
// There is no screen: GetDC gives a device context whose capabilities are
// those of a 96-dpi, 32-bit display and on which drawing is discarded. A
// memory DC (CreateCompatibleDC) draws into the bitmap selected into it (at
// first a stock 1x1 bitmap). Handles are pointers to self-describing objects,
// so a DC or bitmap made by a host can be drawn on by a library it loaded.
// Pixels are 0x00RRGGBB words (blue first in memory), rows top-down.
#pragma once

#include "platform/WinTypes.h"

typedef HANDLE HWND;
typedef HANDLE HDC;
typedef HANDLE HGDIOBJ;
typedef HGDIOBJ HBITMAP;
typedef HGDIOBJ HBRUSH;
typedef HGDIOBJ HPEN;
typedef DWORD COLORREF;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;
typedef RECT RECTL;
typedef RECTL* LPRECTL;
typedef const RECTL* LPCRECTL;

struct POINT {
  LONG x;
  LONG y;
};
typedef POINT POINTL;

struct SIZE {
  LONG cx;
  LONG cy;
};
typedef SIZE SIZEL;
typedef SIZEL* LPSIZEL;

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};

#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | ((WORD)((BYTE)(g)) << 8) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(c) ((BYTE)(c))
#define GetGValue(c) ((BYTE)(((WORD)(c)) >> 8))
#define GetBValue(c) ((BYTE)((c) >> 16))
#define CLR_INVALID 0xFFFFFFFFu

// GetDeviceCaps indexes.
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define LOGPIXELSX 88
#define LOGPIXELSY 90

// Raster operations BitBlt knows.
#define SRCCOPY 0x00CC0020u
#define BLACKNESS 0x00000042u
#define WHITENESS 0x00FF0062u

// Stock objects.
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8

#define PS_SOLID 0
#define PS_NULL 5

HDC GetDC(HWND window);  // any window: the screen
int ReleaseDC(HWND window, HDC dc);
int GetDeviceCaps(HDC dc, int index);

HDC CreateCompatibleDC(HDC dc);  // dc may be null
BOOL DeleteDC(HDC dc);
// A black bitmap of the size (1..32767 each way); null otherwise.
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// The previous object of that kind; null for an unknown object (or a bitmap
// into a screen DC, or a bitmap already selected elsewhere).
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Stock objects cannot be deleted (TRUE, nothing happens); an object selected
// into a DC is refused.
BOOL DeleteObject(HGDIOBJ object);
HGDIOBJ GetStockObject(int which);
HBRUSH CreateSolidBrush(COLORREF color);
HPEN CreatePen(int style, int width, COLORREF color);  // every pen draws one pixel wide

// Outline in the current pen over left..right-1 and top..bottom-1, inside
// filled with the current brush (defaults: black pen, white brush).
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop);
COLORREF GetPixel(HDC dc, int x, int y);
COLORREF SetPixel(HDC dc, int x, int y, COLORREF color);
int GetObjectA(HGDIOBJ object, int size, LPVOID out);  // BITMAP of a bitmap
// Copies up to `bytes` bytes of the pixels; returns the count copied.
LONG GetBitmapBits(HBITMAP bitmap, LONG bytes, LPVOID bits);

// A bitmap resource of the module (WinResource.h): an uncompressed DIB of 1,
// 4, 8, 24 or 32 bits per pixel. Null (ERROR_RESOURCE_NAME_NOT_FOUND or
// ERROR_INVALID_DATA) otherwise.
HBITMAP LoadBitmapA(HINSTANCE module, LPCSTR name);
// The same decoding of DIB bytes, for code that has them in hand.
HBITMAP ZvCreateBitmapFromDib(const void* dib, DWORD size);
