// The main bundle's Info.plist and identifier.
//
// The bundle's Contents folder holds Info.plist, an XML or binary property
// list. It is parsed once, on first use after bundle_info_open(), or without
// it from the bundle of the running executable (Contents/MacOS/<name>); a
// missing or unparsable file reads as a dictionary without keys. Values keep their
// property-list types and are borrowed: they live until the process ends.
#pragma once

#include <cstddef>

#include <plist/plist.h>

// Names the bundle's Contents folder. Later lookups read its Info.plist.
void bundle_info_open(const char *contents);

// The value of a top-level Info.plist key, or nullptr when absent.
plist_t bundle_info_value(const char *key);

// The bundle identifier (CFBundleIdentifier) when it is a usable string,
// else nullptr. An identifier that could not name a file ("", ".", "..", or
// one holding "/") counts as none.
const char *bundle_identifier();

// Converts a string value into buf as UTF-8 with a terminator. False when the
// value is not a string, is not valid UTF-8, or does not fit in size bytes.
// An empty string converts (callers that want a non-empty value check it).
bool plist_value_string(plist_t value, char *buf, size_t size);

// A number value (integer or real) as a double. False for other types.
bool plist_value_number(plist_t value, double *out);

bool plist_value_is_array(plist_t value);
bool plist_value_is_dict(plist_t value);
