/*
 * Draws into small memory bitmaps through the GDI calls and checks the exact pixels that come
 * back. For bitmap resources, a Python script encodes the samples and prints the pixels it
 * expects; the test turns the hex into bytes, registers them on its own module, loads them by id
 * and compares the colours. Drawing needs a bitmap selected into a memory DC first, and a selected
 * pen or bitmap has to leave its DC before it is deleted.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/PlatformTestUtil.h"
#include "platform/WinGdi.h"
#include "platform/WinKernel.h"
#include "platform/WinModule.h"
#include "platform/WinResource.h"

namespace {

using zvplattest::python;

// Bitmaps encoded by Python: "<dib hex> <pixels top-down as RRGGBB,...>" per line.
const char kEncoder[] = R"(
import struct
def dib(w, h, bpp, pix, palette=None, topdown=False, clrused=None, filehdr=False):
    stride = ((w * bpp + 31) // 32) * 4
    rows = []
    for row in pix:
        out = bytearray()
        if bpp <= 8:
            bits = nbits = 0
            for v in row:
                bits = (bits << bpp) | v
                nbits += bpp
                while nbits >= 8:
                    out.append((bits >> (nbits - 8)) & 0xFF)
                    nbits -= 8
            if nbits:
                out.append((bits << (8 - nbits)) & 0xFF)
        else:
            for r, g, b in row:
                out += bytes((b, g, r)) + (b'\0' if bpp == 32 else b'')
        out += b'\0' * (stride - len(out))
        rows.append(bytes(out))
    if not topdown:
        rows.reverse()
    palette = palette or []
    pal = b''.join(bytes((b, g, r, 0)) for r, g, b in palette)
    used = len(palette) if clrused is None else clrused
    hdr = struct.pack('<IiiHHIIiiII', 40, w, -h if topdown else h, 1, bpp, 0, stride * h, 2835, 2835, used, 0)
    data = hdr + pal + b''.join(rows)
    if filehdr:
        data = b'BM' + struct.pack('<IHHI', 14 + len(data), 0, 0, 14 + 40 + len(pal)) + data
    colours = [palette[v] if bpp <= 8 else v for row in pix for v in row]
    print(data.hex(), ','.join('%02X%02X%02X' % c for c in colours))
grey16 = [(i * 16, 255 - i * 16, i) for i in range(16)]
dib(5, 3, 8, [[(x + y) % 3 for x in range(5)] for y in range(3)], [(255, 0, 0), (0, 128, 0), (10, 20, 30)])
dib(5, 2, 4, [[(x * 3 + y * 5) % 16 for x in range(5)] for y in range(2)], grey16, clrused=0)
dib(10, 2, 1, [[(x + y) % 2 for x in range(10)] for y in range(2)], [(0, 0, 0), (255, 255, 255)])
dib(3, 2, 24, [[(x * 80, y * 100, 7) for x in range(3)] for y in range(2)])
dib(2, 2, 32, [[(x * 200, 50, y * 200) for x in range(2)] for y in range(2)], topdown=True)
dib(3, 1, 8, [[x % 2 for x in range(3)]], [(1, 2, 3), (4, 5, 6)], filehdr=True)
)";

// Takes two digits at a time, so "424d" gives the bytes 'B' and 'M'. An odd last digit is dropped,
// and testing i + 1 against the size keeps an empty string from wrapping below zero.
std::string bytesOf(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Asks the bitmap for its size first, then fetches four bytes per pixel, so a 5 by 3 bitmap must
// yield exactly 60 bytes. The resource test prints these values as RRGGBB in top-down order.
std::vector<DWORD> pixelsOf(HBITMAP bm) {
  BITMAP info;
  EXPECT_EQ(GetObjectA(bm, sizeof info, &info), static_cast<int>(sizeof info));
  std::vector<DWORD> px(size_t(info.bmWidth) * info.bmHeight);
  EXPECT_EQ(GetBitmapBits(bm, static_cast<LONG>(px.size() * 4), px.data()), static_cast<LONG>(px.size() * 4));
  return px;
}

// One character per pixel of a memory DC: '.' black, 'R' red, 'B' blue, 'W' white, 'G' grey, '?' other.
std::string picture(HDC dc, int width, int height) {
  // Each row ends in a newline, so an 8 pixel row takes 9 characters. A point outside the bitmap
  // reads as CLR_INVALID and would show as '?'.
  std::string s;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      COLORREF c = GetPixel(dc, x, y);
      s += c == RGB(0, 0, 0) ? '.' : c == RGB(255, 0, 0) ? 'R' : c == RGB(0, 0, 255) ? 'B'
         : c == RGB(255, 255, 255) ? 'W' : c == RGB(128, 128, 128) ? 'G' : '?';
    }
    s += '\n';
  }
  return s;
}

TEST(GdiTest, TheScreenIsA96DpiDisplay) {
  HDC screen = GetDC(nullptr);
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSX), 96);
  EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSY), 96);
  EXPECT_EQ(GetDeviceCaps(screen, BITSPIXEL), 32);
  EXPECT_EQ(GetDeviceCaps(screen, PLANES), 1);
  EXPECT_EQ(Rectangle(screen, 0, 0, 10, 10), TRUE);  // drawn nowhere
  HBITMAP bm = CreateCompatibleBitmap(screen, 2, 2);
  EXPECT_EQ(SelectObject(screen, bm), nullptr);  // a screen DC takes no bitmap
  DeleteObject(bm);
  EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
  EXPECT_EQ(GetDeviceCaps(nullptr, LOGPIXELSX), 0);
}

TEST(GdiTest, RectangleOutlinesWithThePenAndFillsWithTheBrush) {
  HDC dc = CreateCompatibleDC(nullptr);
  // The new bitmap is expected to start black, which the '.' border in the first picture relies
  // on.
  HBITMAP bm = CreateCompatibleBitmap(dc, 8, 6);
  HGDIOBJ oldBitmap = SelectObject(dc, bm);
  // A memory DC reports the width of the bitmap selected into it.
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 8);
  HPEN red = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  HGDIOBJ oldPen = SelectObject(dc, red);
  HGDIOBJ oldBrush = SelectObject(dc, blue);
  EXPECT_EQ(oldPen, GetStockObject(BLACK_PEN));
  EXPECT_EQ(oldBrush, GetStockObject(WHITE_BRUSH));
  // Sorted, the corners are (1,1) and (6,5). Right and bottom are exclusive, so the outline runs
  // over columns 1 to 5 and rows 1 to 4.
  ASSERT_EQ(Rectangle(dc, 6, 5, 1, 1), TRUE);  // corners in either order
  EXPECT_EQ(picture(dc, 8, 6),
            "........\n"
            ".RRRRR..\n"
            ".RBBBR..\n"
            ".RBBBR..\n"
            ".RRRRR..\n"
            "........\n");
  // The left and top edges fall at -2, outside the bitmap, so what shows is blue fill with red in
  // column 2 and row 2. The reds further right in row 1 are left from the first rectangle.
  ASSERT_EQ(Rectangle(dc, -2, -2, 3, 3), TRUE);  // clipped at the bitmap's edge
  // Eighteen characters are two rows of eight with their newlines.
  EXPECT_EQ(picture(dc, 8, 6).substr(0, 18),
            "BBR.....\n"
            "BBRRRR..\n");
  EXPECT_EQ(DeleteObject(red), FALSE);  // still selected
  SelectObject(dc, GetStockObject(NULL_PEN));
  SelectObject(dc, GetStockObject(GRAY_BRUSH));
  // The pixel lost on the right and bottom turns 9 by 7 into 8 by 6, which still covers the whole
  // bitmap.
  ASSERT_EQ(Rectangle(dc, 0, 0, 9, 7), TRUE);  // without a pen: one pixel smaller
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  ASSERT_EQ(Rectangle(dc, 2, 1, 7, 5), TRUE);  // the defaults: black outline, white inside
  EXPECT_EQ(picture(dc, 8, 6),
            "GGGGGGGG\n"
            "GG.....G\n"
            "GG.WWW.G\n"
            "GG.WWW.G\n"
            "GG.....G\n"
            "GGGGGGGG\n");
  // Both deletions succeed now because the old pen and brush were selected back above.
  EXPECT_EQ(DeleteObject(red), TRUE);
  EXPECT_EQ(DeleteObject(blue), TRUE);
  EXPECT_EQ(DeleteObject(GetStockObject(BLACK_PEN)), TRUE);  // stock objects stay
  EXPECT_EQ(GetPixel(dc, 8, 0), CLR_INVALID);
  SelectObject(dc, oldBitmap);
  DeleteObject(bm);
  DeleteDC(dc);
}

TEST(GdiTest, BitBltCopiesTheOverlapAndFillsForTheConstantOperations) {
  HDC src = CreateCompatibleDC(nullptr);
  HDC dst = CreateCompatibleDC(src);
  HBITMAP sb = CreateCompatibleBitmap(src, 4, 4);
  HBITMAP db = CreateCompatibleBitmap(dst, 5, 5);
  SelectObject(src, sb);
  SelectObject(dst, db);
  // The refused call leaves db selected, so the copies below still land in it.
  EXPECT_EQ(SelectObject(dst, sb), nullptr);  // a bitmap lives in one DC at a time
  // The colour of a pixel tells its position: (2,2) holds RGB(21, 21, 9). A copy with a wrong
  // offset therefore shows up as a wrong colour.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) SetPixel(src, x, y, RGB(x * 10 + 1, y * 10 + 1, 9));
  // Columns and rows 3 and 4 exist in the target, so a 2 by 2 part is copied: (1,1) goes to (3,3)
  // and (2,2) to (4,4).
  ASSERT_EQ(BitBlt(dst, 3, 3, 4, 4, src, 1, 1, SRCCOPY), TRUE);
  EXPECT_EQ(GetPixel(dst, 3, 3), RGB(11, 11, 9));
  EXPECT_EQ(GetPixel(dst, 4, 4), RGB(21, 21, 9));
  EXPECT_EQ(GetPixel(dst, 2, 3), RGB(0, 0, 0));
  // Source pixel (3,3) reaches (1,1), while (2,2) would need source (4,4), which does not exist,
  // and so stays black.
  ASSERT_EQ(BitBlt(dst, 0, 0, 3, 3, src, 2, 2, SRCCOPY), TRUE);  // the source ends after two
  EXPECT_EQ(GetPixel(dst, 1, 1), RGB(31, 31, 9));
  EXPECT_EQ(GetPixel(dst, 2, 2), RGB(0, 0, 0));
  // WHITENESS reads no source, so a null source DC is accepted here, unlike with SRCCOPY below.
  ASSERT_EQ(BitBlt(dst, 1, 0, 2, 1, nullptr, 0, 0, WHITENESS), TRUE);
  EXPECT_EQ(GetPixel(dst, 1, 0), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dst, 3, 0), RGB(0, 0, 0));
  EXPECT_EQ(BitBlt(dst, 0, 0, 1, 1, src, 0, 0, 0x00EE0086u), FALSE);  // SRCPAINT is not offered
  EXPECT_EQ(BitBlt(dst, 0, 0, 1, 1, nullptr, 0, 0, SRCCOPY), FALSE);
  // Deleting the DCs first releases the bitmaps, so that DeleteObject can succeed on them.
  DeleteDC(src);
  DeleteDC(dst);
  EXPECT_EQ(DeleteObject(sb), TRUE);
  EXPECT_EQ(DeleteObject(db), TRUE);
  EXPECT_EQ(CreateCompatibleBitmap(nullptr, 0, 3), nullptr);
}

TEST(GdiTest, LoadsBitmapResourcesAsPythonEncodedThem) {
  // The samples cover 1, 4, 8, 24 and 32 bits per pixel, one top-down image and one with a file
  // header. The 4 bit sample gives its colour count as 0 although 16 palette entries follow, so
  // the loader has to derive the count from the depth.
  std::stringstream in(python(kEncoder));
  std::vector<std::string> dibs, expected;
  for (std::string hex, pix; in >> hex >> pix;) {
    dibs.push_back(bytesOf(hex));
    expected.push_back(pix);
  }
  ASSERT_EQ(dibs.size(), 6u);
  std::vector<ZvResourceEntry> table;
  // The entries point into the strings in dibs, so these must stay unchanged while the table is
  // registered. The ids run from 301 to 306.
  for (size_t i = 0; i < dibs.size(); ++i)
    table.push_back({nullptr, ZV_RT_BITMAP, static_cast<WORD>(301 + i), dibs[i].data(),
                     static_cast<DWORD>(dibs[i].size())});
  std::string broken = dibs[0].substr(0, dibs[0].size() - 1);  // one byte short
  table.push_back({nullptr, ZV_RT_BITMAP, 400, broken.data(), static_cast<DWORD>(broken.size())});
  std::string rle = dibs[0];
  // Byte 16 is the low byte of the compression field, after fields of 4, 4, 4, 2 and 2 bytes.
  rle[16] = 1;  // BI_RLE8
  table.push_back({nullptr, ZV_RT_BITMAP, 401, rle.data(), static_cast<DWORD>(rle.size())});
  HMODULE self = GetModuleHandleA(nullptr);
  ASSERT_TRUE(ZvRegisterResources(self, table.data(), static_cast<UINT>(table.size())));

  for (size_t i = 0; i < dibs.size(); ++i) {
    HBITMAP bm = LoadBitmapA(self, MAKEINTRESOURCEA(301 + i));
    ASSERT_NE(bm, nullptr) << i;
    std::string got;
    for (DWORD p : pixelsOf(bm)) {
      char buf[8];
      // Six digits and the NUL fit in the buffer. A pixel with a nonzero top byte would print more
      // digits and fail the comparison.
      std::snprintf(buf, sizeof buf, "%06X", p);
      got += (got.empty() ? "" : ",") + std::string(buf);
    }
    EXPECT_EQ(got, expected[i]) << "bitmap " << i;
    DeleteObject(bm);
  }
  HBITMAP byName = LoadBitmapA(self, "#301");
  EXPECT_NE(byName, nullptr);
  DeleteObject(byName);
  // Cleared so that an error left by an earlier call cannot satisfy the check below.
  SetLastError(0);
  EXPECT_EQ(LoadBitmapA(self, MAKEINTRESOURCEA(400)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_EQ(LoadBitmapA(self, MAKEINTRESOURCEA(401)), nullptr);
  EXPECT_EQ(LoadBitmapA(self, MAKEINTRESOURCEA(999)), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  // Id 301 is registered as a bitmap, and the same id under another type must not match.
  EXPECT_EQ(FindResourceA(self, MAKEINTRESOURCEA(301), "REGISTRY"), nullptr);
  ZvUnregisterResources(self);
  EXPECT_EQ(LoadBitmapA(self, MAKEINTRESOURCEA(301)), nullptr);
}

}  // namespace
