// The module's resources read back by independent decoders: the two pictures as BMP
// files through Python, the version information and the string table through Python's
// struct, and the pictures once more through the platform's DIB loader.
#include <gtest/gtest.h>

#include <string>

#include "com/ModuleResources.h"
#include "platform/WinGdi.h"
#include "support/Subprocess.h"

namespace {

const ZvResourceEntry* find(const char* typeName, WORD typeId, WORD id) {
  UINT count = 0;
  const ZvResourceEntry* table = ModuleResources::table(&count);
  for (UINT i = 0; i < count; ++i) {
    const ZvResourceEntry& e = table[i];
    const bool sameType = typeName != nullptr ? (e.typeName != nullptr && std::string(e.typeName) == typeName)
                                              : (e.typeName == nullptr && e.typeId == typeId);
    if (sameType && e.id == id) return &e;
  }
  return nullptr;
}

std::string bytes(const ZvResourceEntry* e) { return std::string(static_cast<const char*>(e->data), e->size); }

// Python decodes a DIB (BITMAPINFOHEADER, colour table, bottom-up rows) and prints its
// size, depth and the colours at the given top-down coordinates.
const char* const kDecodeDib = R"(
import struct, sys
d = sys.stdin.buffer.read()
size, w, h, planes, bpp, comp, img, xr, yr, used, imp = struct.unpack_from('<IiiHHIIiiII', d, 0)
colours = used or (1 << bpp)
pal = [struct.unpack_from('<BBBx', d, size + 4 * i) for i in range(colours)]
stride = ((w * bpp + 31) // 32) * 4
bits = d[size + 4 * colours:]
def pixel(x, y):
    row = bits[(h - 1 - y) * stride:(h - y) * stride]
    if bpp == 8:
        i = row[x]
    else:
        i = (row[x // 2] >> (4 if x % 2 == 0 else 0)) & 15
    b, g, r = pal[i]
    return '%02x%02x%02x' % (r, g, b)
print(w, h, bpp, comp, len(bits) == stride * h, ' '.join(pixel(x, y) for x, y in PROBES))
)";

std::string decode(const std::string& dib, const std::string& probes) {
  std::string script = kDecodeDib;
  script.replace(script.find("PROBES"), 6, probes);
  zvtest::ProcessResult r = zvtest::runPython(script, dib);
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

}  // namespace

TEST(ModuleResources, ControlPictureIs32By32At8BitsWithTheDesignTimePicture) {
  const ZvResourceEntry* e = find(nullptr, ZV_RT_BITMAP, kResBitmapControl);
  ASSERT_NE(e, nullptr);
  // background, page outline, page, text line, arrow tip, arrow shaft, below the shaft
  EXPECT_EQ(decode(bytes(e), "[(0,0), (6,3), (7,4), (9,7), (15,8), (14,26), (14,27)]"),
            "32 32 8 0 True c0c0c0 000000 ffffff 000080 008000 008000 ffffff\n");

  HBITMAP bm = ZvCreateBitmapFromDib(e->data, e->size);
  ASSERT_NE(bm, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bm);
  EXPECT_EQ(GetPixel(dc, 15, 8), RGB(0, 128, 0));
  EXPECT_EQ(GetPixel(dc, 14, 8), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dc, 31, 31), RGB(192, 192, 192));
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(bm);
}

TEST(ModuleResources, ReceiverPictureIs16By16At4Bits) {
  const ZvResourceEntry* e = find(nullptr, ZV_RT_BITMAP, kResBitmapReceiver);
  ASSERT_NE(e, nullptr);
  // background, outline, inside, arrow (pointing down: widest row above the tip)
  EXPECT_EQ(decode(bytes(e), "[(0,0), (2,2), (3,3), (3,7), (7,11), (6,11)]"),
            "16 16 4 0 True c0c0c0 000000 ffffff 008000 008000 ffffff\n");
}

TEST(ModuleResources, VersionInformationNamesTheModule) {
  const ZvResourceEntry* e = find(nullptr, ZV_RT_VERSION, 1);
  ASSERT_NE(e, nullptr);
  const char* const parse = R"(
import struct, sys
d = sys.stdin.buffer.read()
def block(off):
    length, vlen, typ = struct.unpack_from('<HHH', d, off)
    end = off + length
    p = off + 6
    key = ''
    while True:
        c = struct.unpack_from('<H', d, p)[0]
        p += 2
        if c == 0:
            break
        key += chr(c)
    p = (p + 3) & ~3
    vbytes = vlen * 2 if typ == 1 else vlen
    value = d[p:p + vbytes]
    p = (p + vbytes + 3) & ~3
    kids = []
    while p < end:
        k, p2 = block(p)
        kids.append(k)
        p = (p2 + 3) & ~3
    return (key, typ, value, kids), end
(key, typ, fixed, kids), end = block(0)
assert key == 'VS_VERSION_INFO' and end == len(d), (key, end, len(d))
sig, sv, fms, fls, pms, pls, mask, flags, os_, ftype = struct.unpack_from('<10I', fixed)
out = ['%08x' % sig, '%d.%d.%d.%d' % (fms >> 16, fms & 0xffff, fls >> 16, fls & 0xffff),
       '%d.%d.%d.%d' % (pms >> 16, pms & 0xffff, pls >> 16, pls & 0xffff), str(ftype)]
for k in kids:
    if k[0] == 'StringFileInfo':
        table = k[3][0]
        out.append(table[0])
        strings = {s[0]: s[2].decode('utf-16-le').rstrip('\0') for s in table[3]}
        for name in ['FileDescription', 'FileVersion', 'ProductName', 'ProductVersion', 'InternalName',
                     'OriginalFilename', 'OLESelfRegister', 'Comments', 'LegalTrademarks', 'PrivateBuild',
                     'SpecialBuild']:
            out.append('%s=%s' % (name, strings[name]))
    if k[0] == 'VarFileInfo':
        lang, cp = struct.unpack('<HH', k[3][0][2])
        out.append('%04x/%d' % (lang, cp))
print('|'.join(out))
)";
  zvtest::ProcessResult r = zvtest::runPython(parse, bytes(e));
  EXPECT_EQ(r.out,
            "feef04bd|1.3.3.1|1.3.3.1|2|040904B0|FileDescription=Zorvane Upload ActiveX|FileVersion=1, 3, 3, 1|"
            "ProductName=Zorvane Upload ActiveX|ProductVersion=1, 3, 3, 1|InternalName=ZorvaneUpload|"
            "OriginalFilename=ZorvaneUpload.DLL|OLESelfRegister=|Comments=|LegalTrademarks=|PrivateBuild=|"
            "SpecialBuild=|0409/1200\n");
}

TEST(ModuleResources, StringHundredIsTheProjectName) {
  const ZvResourceEntry* e = find(nullptr, ZV_RT_STRING, kResProjectName / 16 + 1);
  ASSERT_NE(e, nullptr);
  const char* const parse = R"(
import struct, sys
d = sys.stdin.buffer.read()
p, out = 0, []
for i in range(16):
    n = struct.unpack_from('<H', d, p)[0]
    out.append(d[p + 2:p + 2 + 2 * n].decode('utf-16-le'))
    p += 2 + 2 * n
print(p == len(d), repr(out[100 % 16]), sum(1 for s in out if s))
)";
  EXPECT_EQ(zvtest::runPython(parse, bytes(e)).out, "True 'ZorvaneUpload' 1\n");
}

TEST(ModuleResources, ScriptsAndTypeLibraryAreInTheTable) {
  const ZvResourceEntry* control = find("REGISTRY", 0, kResRegistryControl);
  const ZvResourceEntry* receiver = find("REGISTRY", 0, kResRegistryReceiver);
  const ZvResourceEntry* lib = find("TYPELIB", 0, kResTypeLib);
  ASSERT_TRUE(control && receiver && lib);
  EXPECT_EQ(bytes(control), ModuleResources::controlScript());
  EXPECT_EQ(bytes(receiver), ModuleResources::receiverScript());
  EXPECT_NE(bytes(control).find("%MODULE%, 201"), std::string::npos);
  EXPECT_NE(bytes(receiver).find("%MODULE%, 103"), std::string::npos);
}
