/*
 * Checks that StringPair returns the name and value it was given and that null parts come back as
 * empty strings, not as null pointers.
 */
#include <gtest/gtest.h>

#include "core/StringPair.h"

TEST(StringPair, AbsentPartsReadAsEmpty) {
  struct Case {
    const char* name;
    const char* value;
    const char* expectName;
    const char* expectValue;
  } cases[] = {
      {"field", "value", "field", "value"},
      {"", "v", "", "v"},
      {nullptr, nullptr, "", ""},
      {"n", "", "n", ""},
  };
  for (const Case& c : cases) {
    StringPair p(c.name, c.value);
    EXPECT_STREQ(p.getName(), c.expectName);
    EXPECT_STREQ(p.getValue(), c.expectValue);
  }
}
