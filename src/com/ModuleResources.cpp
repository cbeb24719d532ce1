#include "com/ModuleResources.h"

#include <cstring>
#include <string>

#include "com/TypeLibrary.h"

namespace {

// Registry scripts: keys under HKEY_CLASSES_ROOT. ForceRemove keys are replaced whole on
// registration; NoRemove keys (CLSID itself) stay on removal; every other key of a
// script goes on removal. %MODULE% stands for the module's full path.
const char kControlScript[] = R"(
HKCR
{
	ZorvaneUpload.ZorvaneUpload.1 = s 'Zorvane Upload'
	{
		CLSID = s '{BC64B07E-6F7E-41E5-913C-0CD001401369}'
		'Insertable'
	}
	ZorvaneUpload.ZorvaneUpload = s 'Zorvane Upload'
	{
		CLSID = s '{BC64B07E-6F7E-41E5-913C-0CD001401369}'
		CurVer = s 'ZorvaneUpload.ZorvaneUpload.1'
	}
	Zorvane.Upload.1 = s 'Zorvane Upload'
	{
		CLSID = s '{BC64B07E-6F7E-41E5-913C-0CD001401369}'
		'Insertable'
	}
	Zorvane.Upload = s 'Zorvane Upload'
	{
		CLSID = s '{BC64B07E-6F7E-41E5-913C-0CD001401369}'
		CurVer = s 'Zorvane.Upload.1'
	}
	NoRemove CLSID
	{
		ForceRemove {BC64B07E-6F7E-41E5-913C-0CD001401369} = s 'Zorvane Upload'
		{
			ProgID = s 'ZorvaneUpload.ZorvaneUpload.1'
			VersionIndependentProgID = s 'ZorvaneUpload.ZorvaneUpload'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			ForceRemove 'Control'
			ForceRemove 'Insertable'
			ForceRemove 'ToolboxBitmap32' = s '%MODULE%, 201'
			'MiscStatus' = s '0'
			{
				'1' = s '132497'
			}
			'TypeLib' = s '{BF6D8EE9-5069-415A-9616-4BC98A221C10}'
			'Version' = s '1.0'
		}
	}
}
)";

const char kReceiverScript[] = R"(
HKCR
{
	Zorvane.UploadRcv.1 = s 'Zorvane Upload Receiver'
	{
		CLSID = s '{2D6A67D2-68DA-4D3B-A3FF-E90C1DB86920}'
		'Insertable'
	}
	Zorvane.UploadRcv = s 'Zorvane Upload Receiver'
	{
		CLSID = s '{2D6A67D2-68DA-4D3B-A3FF-E90C1DB86920}'
		CurVer = s 'Zorvane.UploadRcv.1'
	}
	NoRemove CLSID
	{
		ForceRemove {2D6A67D2-68DA-4D3B-A3FF-E90C1DB86920} = s 'Zorvane Upload Receiver'
		{
			ProgID = s 'Zorvane.UploadRcv.1'
			VersionIndependentProgID = s 'Zorvane.UploadRcv'
			ForceRemove 'Programmable'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Apartment'
			}
			ForceRemove 'Control'
			ForceRemove 'Insertable'
			ForceRemove 'ToolboxBitmap32' = s '%MODULE%, 103'
			'MiscStatus' = s '0'
			{
				'1' = s '132497'
			}
			'TypeLib' = s '{BF6D8EE9-5069-415A-9616-4BC98A221C10}'
			'Version' = s '1.0'
		}
	}
}
)";

// The control's 32 x 32 picture (8 bits per pixel) and the receiver's 16 x 16 one
// (4 bits per pixel), top row first: '.' silver, '#' black, 'w' white, 'b' navy,
// 'g' green.
// clang-format off
const char* const kControlPicture[32] = {
    "................................",
    "................................",
    "................................",
    "......####################......",
    "......#wwwwwwwwwwwwwwwwww#......",
    "......#wwwwwwwwwwwwwwwwww#......",
    "......#wwwwwwwwwwwwwwwwww#......",
    "......#wwbbbbbbbbbbbbbbww#......",
    "......#wwwwwwwwggwwwwwwww#......",
    "......#wwwwwwwggggwwwwwww#......",
    "......#wwbbbbggggggbbbbww#......",
    "......#wwwwwggggggggwwwww#......",
    "......#wwwwggggggggggwwww#......",
    "......#wwbggggggggggggbww#......",
    "......#wwggggggggggggggww#......",
    "......#wwwwwwwggggwwwwwww#......",
    "......#wwbbbbbggggbbbbbww#......",
    "......#wwwwwwwggggwwwwwww#......",
    "......#wwwwwwwggggwwwwwww#......",
    "......#wwbbbbbggggbbbbbww#......",
    "......#wwwwwwwggggwwwwwww#......",
    "......#wwwwwwwggggwwwwwww#......",
    "......#wwbbbbbggggbbbbbww#......",
    "......#wwwwwwwggggwwwwwww#......",
    "......#wwwwwwwggggwwwwwww#......",
    "......#wwbbbbbggggbbbbbww#......",
    "......#wwwwwwwggggwwwwwww#......",
    "......#wwwwwwwwwwwwwwwwww#......",
    "......####################......",
    "................................",
    "................................",
    "................................",
};
const char* const kReceiverPicture[16] = {
    "................",
    "................",
    "..############..",
    "..#wwwwwwwwww#..",
    "..#wwwwggwwww#..",
    "..#wwwwggwwww#..",
    "..#wwwwggwwww#..",
    "..#gggggggggg#..",
    "..#wggggggggw#..",
    "..#wwggggggww#..",
    "..#wwwggggwww#..",
    "..#wwwwggwwww#..",
    "..#wwwwwwwwww#..",
    "..############..",
    "................",
    "................",
};
// clang-format on
const char kPaletteKeys[] = ".#wbg";
const BYTE kPalette[5][3] = {{192, 192, 192}, {0, 0, 0}, {255, 255, 255}, {0, 0, 128}, {0, 128, 0}};  // R, G, B

void putWord(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void putDword(std::string& out, uint32_t v) {
  putWord(out, v & 0xFFFF);
  putWord(out, v >> 16);
}

// A bottom-up DIB with a full colour table for the bit depth.
std::string makeDib(const char* const* rows, int size, int bitsPerPixel) {
  const int stride = ((size * bitsPerPixel + 31) / 32) * 4;
  const int colours = 1 << bitsPerPixel;
  std::string dib;
  putDword(dib, 40);  // BITMAPINFOHEADER
  putDword(dib, static_cast<uint32_t>(size));
  putDword(dib, static_cast<uint32_t>(size));
  putWord(dib, 1);
  putWord(dib, static_cast<uint32_t>(bitsPerPixel));
  putDword(dib, 0);  // BI_RGB
  putDword(dib, static_cast<uint32_t>(stride * size));
  putDword(dib, 0);
  putDword(dib, 0);
  putDword(dib, 0);
  putDword(dib, 0);
  for (int i = 0; i < colours; ++i) {
    const BYTE* c = i < 5 ? kPalette[i] : kPalette[1];
    dib.push_back(static_cast<char>(c[2]));
    dib.push_back(static_cast<char>(c[1]));
    dib.push_back(static_cast<char>(c[0]));
    dib.push_back(0);
  }
  for (int y = size - 1; y >= 0; --y) {
    std::string row(static_cast<size_t>(stride), '\0');
    for (int x = 0; x < size; ++x) {
      const int index = static_cast<int>(std::strchr(kPaletteKeys, rows[y][x]) - kPaletteKeys);
      if (bitsPerPixel == 8) {
        row[static_cast<size_t>(x)] = static_cast<char>(index);
      } else {
        const int shift = (x % 2 == 0) ? 4 : 0;
        row[static_cast<size_t>(x / 2)] = static_cast<char>(row[static_cast<size_t>(x / 2)] | (index << shift));
      }
    }
    dib += row;
  }
  return dib;
}

void putUtf16(std::string& out, const char* ascii, bool withNul) {
  for (const char* p = ascii; *p != 0; ++p) putWord(out, static_cast<unsigned char>(*p));
  if (withNul) putWord(out, 0);
}
void padTo4(std::string& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// One block of a version resource: length, value length, type (1 text, 0 binary),
// key, value, children, each aligned to 4 bytes.
std::string versionBlock(const char* key, const std::string& value, uint32_t valueLength, bool text,
                         const std::string& children) {
  std::string b;
  putWord(b, 0);  // length, filled in below
  putWord(b, valueLength);
  putWord(b, text ? 1 : 0);
  putUtf16(b, key, true);
  padTo4(b);
  b += value;
  if (!children.empty()) {
    padTo4(b);
    b += children;
  }
  b[0] = static_cast<char>(b.size() & 0xFF);
  b[1] = static_cast<char>((b.size() >> 8) & 0xFF);
  return b;
}

std::string versionString(const char* key, const char* text) {
  std::string value;
  putUtf16(value, text, true);
  std::string b = versionBlock(key, value, static_cast<uint32_t>(value.size() / 2), true, std::string());
  padTo4(b);
  return b;
}

// File and product version 1.3.3.1, a DLL, US English in the Unicode code page.
std::string makeVersionInfo() {
  std::string fixed;
  putDword(fixed, 0xFEEF04BDu);      // signature
  putDword(fixed, 0x00010000u);      // structure version
  putDword(fixed, (1u << 16) | 3u);  // file version 1.3
  putDword(fixed, (3u << 16) | 1u);  //              .3.1
  putDword(fixed, (1u << 16) | 3u);  // product version
  putDword(fixed, (3u << 16) | 1u);
  putDword(fixed, 0x3Fu);        // flags mask
  putDword(fixed, 0);            // flags
  putDword(fixed, 0x00040004u);  // NT, 32-bit Windows
  putDword(fixed, 2);            // DLL
  putDword(fixed, 0);            // subtype
  putDword(fixed, 0);            // date
  putDword(fixed, 0);

  static const char* const kStrings[][2] = {
      {"Comments", ""},
      {"CompanyName", "Zorvane"},
      {"FileDescription", "Zorvane Upload ActiveX"},
      {"FileVersion", "1, 3, 3, 1"},
      {"InternalName", "ZorvaneUpload"},
      {"LegalCopyright", "Copyright (C) 2009 Zorvane"},
      {"LegalTrademarks", ""},
      {"OLESelfRegister", ""},
      {"OriginalFilename", "ZorvaneUpload.DLL"},
      {"PrivateBuild", ""},
      {"ProductName", "Zorvane Upload ActiveX"},
      {"ProductVersion", "1, 3, 3, 1"},
      {"SpecialBuild", ""},
  };
  std::string strings;
  for (const auto& s : kStrings) strings += versionString(s[0], s[1]);
  std::string table = versionBlock("040904B0", std::string(), 0, true, strings);
  padTo4(table);
  std::string stringInfo = versionBlock("StringFileInfo", std::string(), 0, true, table);
  padTo4(stringInfo);

  std::string translation;
  putWord(translation, 0x0409);
  putWord(translation, 1200);
  std::string var = versionBlock("Translation", translation, 4, false, std::string());
  padTo4(var);
  std::string varInfo = versionBlock("VarFileInfo", std::string(), 0, true, var);
  padTo4(varInfo);

  return versionBlock("VS_VERSION_INFO", fixed, static_cast<uint32_t>(fixed.size()), false, stringInfo + varInfo);
}

// String table block 7 holds strings 96 to 111, each a count of UTF-16 units and the
// units; only string 100 is set.
std::string makeStringBlock() {
  std::string block;
  for (int id = 96; id < 112; ++id) {
    if (id == kResProjectName) {
      const char* text = "ZorvaneUpload";
      putWord(block, static_cast<uint32_t>(std::strlen(text)));
      putUtf16(block, text, false);
    } else {
      putWord(block, 0);
    }
  }
  return block;
}

struct Resources {
  std::string controlDib;
  std::string receiverDib;
  std::string version;
  std::string strings;
  ZvResourceEntry entries[7];
};

const Resources& resources() {
  static const Resources* built = [] {
    Resources* r = new Resources;
    r->controlDib = makeDib(kControlPicture, 32, 8);
    r->receiverDib = makeDib(kReceiverPicture, 16, 4);
    r->version = makeVersionInfo();
    r->strings = makeStringBlock();
    const ZvTypeLibDesc& lib = zorvaneUploadTypeLib();
    r->entries[0] = {"REGISTRY", 0, kResRegistryControl, kControlScript, sizeof kControlScript - 1};
    r->entries[1] = {"REGISTRY", 0, kResRegistryReceiver, kReceiverScript, sizeof kReceiverScript - 1};
    r->entries[2] = {"TYPELIB", 0, kResTypeLib, &lib, sizeof lib};
    r->entries[3] = {nullptr, ZV_RT_BITMAP, kResBitmapControl, r->controlDib.data(),
                     static_cast<DWORD>(r->controlDib.size())};
    r->entries[4] = {nullptr, ZV_RT_BITMAP, kResBitmapReceiver, r->receiverDib.data(),
                     static_cast<DWORD>(r->receiverDib.size())};
    r->entries[5] = {nullptr, ZV_RT_STRING, kResProjectName / 16 + 1, r->strings.data(),
                     static_cast<DWORD>(r->strings.size())};
    r->entries[6] = {nullptr, ZV_RT_VERSION, 1, r->version.data(), static_cast<DWORD>(r->version.size())};
    return r;
  }();
  return *built;
}

}  // namespace

const ZvResourceEntry* ModuleResources::table(UINT* count) {
  const Resources& r = resources();
  if (count != nullptr) *count = sizeof r.entries / sizeof r.entries[0];
  return r.entries;
}

const char* ModuleResources::controlScript() { return kControlScript; }
const char* ModuleResources::receiverScript() { return kReceiverScript; }
