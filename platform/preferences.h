// The application's preferences: one store per bundle identifier.
//
// The store is the property-list file
// $HOME/Library/Preferences/<identifier>.plist holding one dictionary. Values
// keep their types. Every change reads, changes and writes the file under an
// advisory lock on a lock file beside it, and replaces the file atomically
// (temporary file, fsync, rename, fsync of the folder), so concurrent writers
// never lose each other's changes and readers never see half a file. A file
// that exists but cannot be parsed reads as empty and is never overwritten;
// the first time a process meets it, a line on standard error says why.
#pragma once

#include <cstdint>
#include <string>

enum class PrefType { none, string, boolean, integer, real, other };

struct Pref {
  PrefType type = PrefType::none;
  std::string text;     // PrefType::string
  bool flag = false;    // PrefType::boolean
  int64_t integer = 0;  // PrefType::integer
  double real = 0;      // PrefType::real
};

// Reads one key of the domain's store. A missing store, key or HOME gives
// PrefType::none.
Pref preference_get(const char *domain, const char *key);

// Each change returns true when the store file now holds it, false (errno
// set) when it could not be written; the store is then unchanged.
bool preference_set_string(const char *domain, const char *key, const std::string &value);
bool preference_set_bool(const char *domain, const char *key, bool value);
bool preference_remove(const char *domain, const char *key);

// The store's file path for a domain, or "" when HOME or the domain cannot
// name one.
std::string preference_path(const char *domain);
