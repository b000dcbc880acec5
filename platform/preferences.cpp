#include "platform/preferences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include <plist/plist.h>

#include "platform/file_util.h"

namespace {

constexpr off_t kMaxStore = 64 << 20;

// The store's numbers are written with a "." whatever the process's locale
// (the settings window's toolkit switches it to the player's): the store
// is parsed and written in the C locale, on this thread only.
class CLocale {
 public:
  CLocale() : old_(uselocale(c_locale())) {}
  ~CLocale() {
    if (old_) uselocale(old_);
  }
  CLocale(const CLocale &) = delete;
  CLocale &operator=(const CLocale &) = delete;

 private:
  static locale_t c_locale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
  }
  locale_t old_;
};

// What reading a store file found.
enum class Load { absent, ok, unreadable };

// Says once per store file why it cannot be read: the choices in it then
// seem forgotten, and every change to it is refused.
Load unreadable(const std::string &path, const char *why) {
  static std::mutex mu;
  static std::set<std::string> told;  // guarded by mu
  std::lock_guard<std::mutex> lock(mu);
  if (told.insert(path).second)
    fprintf(stderr,
            "[RED] launcher: the preferences in %s cannot be read (%s); the file is left as it "
            "is and nothing is stored in it\n",
            path.c_str(), why);
  return Load::unreadable;
}

Load load_store(const std::string &path, plist_t *out) {
  *out = nullptr;
  std::string data;
  int err = read_small_file(path.c_str(), kMaxStore, &data);
  if (err == ENOENT) return Load::absent;
  if (err == EINVAL) return unreadable(path, "not a regular file");
  if (err != 0) return unreadable(path, strerror(err));
  if (data.empty()) return unreadable(path, "an empty file");
  {
    CLocale c;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), out);
  }
  if (!*out) return unreadable(path, "not a property list");
  if (plist_get_node_type(*out) != PLIST_DICT) {
    plist_free(*out);
    *out = nullptr;
    return unreadable(path, "not a dictionary");
  }
  return Load::ok;
}

// Holds an exclusive advisory lock on the store's lock file.
class StoreLock {
 public:
  explicit StoreLock(const std::string &store) {
    fd_ = open((store + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads the store, lets `change` edit its dictionary and writes it back, all
// under the store's lock. An unreadable store is left alone.
bool update_store(const char *domain, const std::function<void(plist_t)> &change) {
  std::string path = preference_path(domain);
  if (path.empty()) {
    errno = EINVAL;
    return false;
  }
  mkdirs(path.substr(0, path.rfind('/')).c_str());
  StoreLock lock(path);
  if (!lock.held()) return false;
  plist_t dict = nullptr;
  switch (load_store(path, &dict)) {
    case Load::unreadable:
      errno = EINVAL;
      return false;
    case Load::absent:
      dict = plist_new_dict();
      break;
    case Load::ok:
      break;
  }
  change(dict);
  char *xml = nullptr;
  uint32_t len = 0;
  {
    CLocale c;
    plist_to_xml(dict, &xml, &len);
  }
  plist_free(dict);
  if (!xml) {
    errno = ENOMEM;
    return false;
  }
  bool ok = replace_file(path.c_str(), xml, len) == 0;
  int saved = errno;
  free(xml);
  errno = saved;
  return ok;
}

}  // namespace

std::string preference_path(const char *domain) {
  const char *home = getenv("HOME");
  if (!home || !*home || !domain || !*domain || strchr(domain, '/') || strcmp(domain, ".") == 0 ||
      strcmp(domain, "..") == 0)
    return "";
  return std::string(home) + "/Library/Preferences/" + domain + ".plist";
}

Pref preference_get(const char *domain, const char *key) {
  Pref pref;
  std::string path = preference_path(domain);
  plist_t dict = nullptr;
  if (path.empty() || load_store(path, &dict) != Load::ok) return pref;
  plist_t v = plist_dict_get_item(dict, key);
  switch (v ? plist_get_node_type(v) : PLIST_NONE) {
    case PLIST_NONE:
      break;
    case PLIST_STRING: {
      uint64_t len = 0;
      const char *s = plist_get_string_ptr(v, &len);
      pref.type = PrefType::string;
      pref.text.assign(s ? s : "", s ? len : 0);
      break;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(v, &b);
      pref.type = PrefType::boolean;
      pref.flag = b != 0;
      break;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(v, &u);
      pref.type = PrefType::integer;
      pref.integer = static_cast<int64_t>(u);
      break;
    }
    case PLIST_REAL:
      pref.type = PrefType::real;
      plist_get_real_val(v, &pref.real);
      break;
    default:
      pref.type = PrefType::other;
      break;
  }
  plist_free(dict);
  return pref;
}

bool preference_set_string(const char *domain, const char *key, const std::string &value) {
  if (value.find('\0') != std::string::npos) {  // the store's texts end at a zero byte
    errno = EINVAL;
    return false;
  }
  return update_store(domain, [&](plist_t dict) {
    plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
  });
}

bool preference_set_bool(const char *domain, const char *key, bool value) {
  return update_store(domain,
                      [&](plist_t dict) { plist_dict_set_item(dict, key, plist_new_bool(value)); });
}

bool preference_remove(const char *domain, const char *key) {
  // Nothing to remove is nothing to write: a store that is absent, or holds
  // no such key, is left alone, even where it could not be written.
  std::string path = preference_path(domain);
  plist_t dict = nullptr;
  Load load = path.empty() ? Load::unreadable : load_store(path, &dict);
  bool held = load == Load::ok && plist_dict_get_item(dict, key);
  if (dict) plist_free(dict);
  if (load == Load::absent || (load == Load::ok && !held)) return true;
  return update_store(domain, [&](plist_t dict) {
    if (plist_dict_get_item(dict, key)) plist_dict_remove_item(dict, key);
  });
}
