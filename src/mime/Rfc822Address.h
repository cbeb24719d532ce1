// One mailbox of an RFC 822 address list taken apart into display name and
// address, and the list reader that splits a "To", "Cc" or "From" value into them.
#pragma once

#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"

class ExtPtrArray;

class Rfc822ParseHelp {
 public:
  Rfc822ParseHelp() = default;
  virtual ~Rfc822ParseHelp();
};

class Rfc822Address : public Rfc822ParseHelp, public ZorvaneObject {
 public:
  // Parses one mailbox; valid tells whether it yielded an address.
  explicit Rfc822Address(const StringBuffer* text);
  ~Rfc822Address() override;

  // Appends the display name with its encoded words decoded; nothing when empty.
  void getDisplayName(StringBuffer& out) const;
  void getAddress(StringBuffer& out) const;
  const char* getAddressStr() const { return address.getString(); }

  bool valid;
  // The mailbox as handed in, trimmed of spaces and tabs.
  StringBuffer text;
  // Held as one RFC 2047 word when it is not 7-bit.
  StringBuffer displayName;
  StringBuffer address;

 private:
  void parse(const StringBuffer& in);
  bool parseX400();
  void parseGeneral();
};

// Null for a null or dead text, or when it holds no address.
Rfc822Address* parseOneAddress(const StringBuffer* text);

// Appends the valid mailboxes of a list to out as owned Rfc822Address objects
// (stored as ZorvaneObject pointers, so ExtPtrArray::removeAllObjects deletes them).
// Returns the number found; with dedupe, a mailbox whose address (ignoring case) is
// already in out is counted but not kept.
int parseAddressList(const char* text, ExtPtrArray& out, bool dedupe);

// The element i of an array filled by parseAddressList; null out of range.
Rfc822Address* addressAt(const ExtPtrArray& list, int i);

// out := in without CR and LF; a tab right after a LF becomes a space.
void unfoldHeaderText(const StringBuffer& in, StringBuffer& out);
