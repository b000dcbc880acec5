/*
 * Reads and writes single typed preferences for StoredFlag and StoredText, returning the fallback
 * whenever there is no domain or the stored value has another type.
 */
#include "settings/stored_value.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/preferences.h"

namespace {

Pref read(const std::string &domain, const std::string &key) {
  if (domain.empty()) return Pref{};
  return preference_get(domain.c_str(), key.c_str());
}

bool report(bool ok, const std::string &key) {
  if (!ok) {
    int err = errno;
    fprintf(stderr, "[RED] launcher: cannot store %s: %s\n", key.c_str(), strerror(err));
    // errno is restored after logging, so callers of set still see the store's error.
    errno = err;
  }
  return ok;
}

}  // namespace

bool StoredFlag::get() const {
  Pref p = read(domain_, key_);
  return p.type == PrefType::boolean ? p.flag : fallback_;
}

bool StoredFlag::set(bool value) const {
  // Without a domain, set returns false and logs nothing.
  if (domain_.empty()) return false;
  return report(preference_set_bool(domain_.c_str(), key_.c_str(), value), key_);
}

std::string StoredText::get() const {
  Pref p = read(domain_, key_);
  return p.type == PrefType::string ? p.text : fallback_;
}

bool StoredText::set(const std::string &value) const {
  if (domain_.empty()) return false;
  return report(preference_set_string(domain_.c_str(), key_.c_str(), value), key_);
}
