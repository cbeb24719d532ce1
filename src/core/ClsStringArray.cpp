/*
 * Keeps an ordered list of owned strings and, while counting is on, a hash of how often each text
 * was added. Text passes through applyOptions before it is looked up or stored, and the encoding
 * tag put on it decides how getString decodes it later. appendString hands over to appendCounted
 * while counting is on; otherwise it stores the ANSI bytes and leaves the hash alone.
 */
#include "core/ClsStringArray.h"

#include <new>

#include "core/HashMap.h"
#include "core/StringBuffer.h"
#include "core/XString.h"

namespace {
const uint32_t kCountBuckets = 499;
const int kTagAnsi = 1;
const int kTagUtf8 = 2;
}  // namespace

ClsStringArray::ClsStringArray() : counting(true), unique(false), trim(false), crlf(true), counts(nullptr) {
  ensureHash();
}

ClsStringArray::~ClsStringArray() {
  strings.removeAllObjects();
  deleteCounts();
}

void ClsStringArray::deleteCounts() {
  delete counts;
  counts = nullptr;
}

int ClsStringArray::getCount() const { return strings.getSize(); }

StringBuffer* ClsStringArray::stringAt(int index) const {
  // appendPtr is given ZorvaneObject pointers, so an element is read back as that type before the
  // cast down to StringBuffer.
  return static_cast<StringBuffer*>(static_cast<ZorvaneObject*>(strings.elementAt(index)));
}

void ClsStringArray::ensureHash() {
  // If this allocation fails counts stays null; appendCounted tries again on its next call and
  // stores nothing until it succeeds.
  if (!counts) counts = new (std::nothrow) HashMap(kCountBuckets);
}

void ClsStringArray::applyOptions(StringBuffer& sb) const {
  if (trim) sb.trim2();
  if (crlf)
    sb.toCRLF();
  else
    sb.toLF();
}

void ClsStringArray::reapplyOptions() {
  for (int i = 0; i < strings.getSize(); ++i)
    if (StringBuffer* sb = stringAt(i)) applyOptions(*sb);
}

bool ClsStringArray::appendCounted(const char* utf8Text) {
  StringBuffer* sb = new (std::nothrow) StringBuffer(utf8Text);
  if (!sb) return false;
  if (utf8Text && *utf8Text && sb->getSize() == 0) {  // no block for the copy
    delete sb;
    return false;
  }
  sb->setEncodingTag(kTagUtf8);
  // Normalising before the lookup makes texts that differ only in line ends, or in trimmed edges,
  // count as the same string.
  applyOptions(*sb);

  ensureHash();
  if (!counts) {
    delete sb;
    return false;
  }
  ZorvaneInt* count = dynamic_cast<ZorvaneInt*>(counts->hashGetSb(*sb));
  // A refused repeat does not raise the count.
  if (count && unique) {
    delete sb;
    return false;
  }
  sb->minimizeMemory();
  if (!strings.appendPtr(static_cast<ZorvaneObject*>(sb))) {
    delete sb;
    return false;
  }
  // With unique off, adding "a" twice stores two list entries but one hash entry, whose value goes
  // from 1 to 2.
  if (count) {
    ++count->value;
    return true;
  }
  ZorvaneInt* first = new (std::nothrow) ZorvaneInt(1);
  if (!first || !counts->hashPutSb(*sb, first)) {
    // Nothing is stored for this call when its count cannot be.
    delete static_cast<ZorvaneObject*>(strings.pop());
    return false;
  }
  return true;
}

bool ClsStringArray::appendString(const char* ansiText) {
  if (counting) {
    XString x;
    x.setFromAnsi(ansiText);
    return appendCounted(x.getUtf8());
  }
  StringBuffer* sb = new (std::nothrow) StringBuffer(ansiText);
  if (!sb) return false;
  if (ansiText && *ansiText && sb->getSize() == 0) {
    delete sb;
    return false;
  }
  sb->setEncodingTag(kTagAnsi);
  applyOptions(*sb);
  sb->minimizeMemory();
  if (!strings.appendPtr(static_cast<ZorvaneObject*>(sb))) {
    delete sb;
    return false;
  }
  return true;
}

bool ClsStringArray::getString(int index, XString& out) {
  StringBuffer sb;
  bool ok = getStringSb(index, sb);
  // For a bad index sb is still empty, so either branch leaves out empty.
  if (sb.getEncodingTag() == kTagUtf8)
    out.setFromUtf8(sb.getString());
  else
    out.setFromAnsi(sb.getString());
  return ok;
}

bool ClsStringArray::getStringSb(int index, StringBuffer& out) {
  out.clear();
  StringBuffer* sb = stringAt(index);
  if (!sb) return false;
  applyOptions(*sb);
  out.setSb(*sb);
  out.setEncodingTag(sb->getEncodingTag());
  return true;
}

bool ClsStringArray::clear() {
  strings.removeAllObjects();
  deleteCounts();
  if (counting) ensureHash();
  return true;
}

bool ClsStringArray::setUnique(bool on) {
  unique = on;
  if (on) setCounting(true);
  return true;
}

bool ClsStringArray::setTrim(bool on) {
  if (trim != on) {
    trim = on;
    reapplyOptions();
  }
  return true;
}

bool ClsStringArray::setCrlf(bool on) {
  if (crlf != on) {
    crlf = on;
    reapplyOptions();
  }
  return true;
}

void ClsStringArray::setCounting(bool on) {
  // Setting the value already in force returns here, which keeps the existing counts.
  if (counting == on) return;
  counting = on;
  deleteCounts();
  if (on) ensureHash();
}
