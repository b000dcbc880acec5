/*
 * Without the window, copies saved launcher choices from the preference store into the environment
 * before launch. saved_choices reads the TQSettings array from the bundle's info. For each rule,
 * apply_rule looks up "launcher.<env>", checks its type, its size and that the rule offers it, and
 * sets the variable only when it is still unset. cloud_saves_folder does the same for the single
 * cloud-saves folder key.
 */
#include "settings/saved_choices.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <plist/plist.h>

#include "platform/bundle_info.h"
#include "platform/preferences.h"

namespace {

constexpr size_t kMaxValue = 255;
constexpr size_t kMaxFolder = 1023;

// A range value: a whole strtod number, no leading white space, no hex form,
// not NaN, within [min, max].
bool in_range(const char *value, double min, double max) {
  // Example: " 5" and "0x10" are refused before strtod; "1e2" reads as 100, and "5abc" fails the
  // end check.
  if (!*value || isspace(static_cast<unsigned char>(*value)) || strpbrk(value, "xX")) return false;
  char *end;
  double v = strtod(value, &end);
  return *end == '\0' && !std::isnan(v) && v >= min && v <= max;
}

bool offered(plist_t rule, const char *value) {
  plist_t values = plist_dict_get_item(rule, "values");
  // A rule with a values array offers only those strings; otherwise it needs numeric min and max,
  // and a rule with neither offers nothing.
  if (plist_value_is_array(values)) {
    char item[kMaxValue + 2];
    for (uint32_t i = 0; i < plist_array_get_size(values); i++)
      if (plist_value_string(plist_array_get_item(values, i), item, sizeof item) &&
          strcmp(item, value) == 0)
        return true;
    return false;
  }
  double min, max;
  return plist_value_number(plist_dict_get_item(rule, "min"), &min) &&
         plist_value_number(plist_dict_get_item(rule, "max"), &max) && in_range(value, min, max);
}

void apply_rule(plist_t rule, const char *domain) {
  char name[128];
  if (!plist_value_is_dict(rule) ||
      !plist_value_string(plist_dict_get_item(rule, "env"), name, sizeof name))
    return;
  char key[160];
  // A name of up to 127 bytes plus the 9-byte prefix fits in key.
  snprintf(key, sizeof key, "launcher.%s", name);
  Pref pref = preference_get(domain, key);
  // A missing key is silent; only a present but unusable value is logged.
  if (pref.type == PrefType::none) return;
  if (pref.type != PrefType::string || pref.text.size() > kMaxValue ||
      pref.text.find('\0') != std::string::npos) {
    fprintf(stderr, "launcher: saved choice for %s ignored: not a string of at most %zu bytes\n",
            name, kMaxValue);
    return;
  }
  const char *value = pref.text.c_str();
  if (!offered(rule, value)) {
    fprintf(stderr, "launcher: saved choice %s=%s ignored: this build does not offer it\n", name,
            value);
    return;
  }
  // A variable that is already set, by the launch environment or an env file, wins over the saved
  // choice.
  if (const char *current = getenv(name)) {
    fprintf(stderr,
            "launcher: saved choice %s=%s not used: %s=%s is set (environment or env.txt)\n", name,
            value, name, current);
    return;
  }
  // An empty name or one holding "=" cannot be set: say so rather than
  // report it as set.
  if (setenv(name, value, 1) != 0) {
    int err = errno;
    fprintf(stderr, "launcher: saved choice %s=%s not used: cannot set %s: %s\n", name, value, name,
            strerror(err));
    return;
  }
  fprintf(stderr, "launcher: env %s=%s (saved choice)\n", name, value);
}

}  // namespace

void saved_choices() {
  plist_t rules = bundle_info_value("TQSettings");
  const char *domain = bundle_identifier();
  if (!plist_value_is_array(rules) || !domain) return;
  const char *off = getenv("TQ_SAVED_CHOICES");
  if (off && strcmp(off, "0") == 0) {
    fputs("launcher: saved choices ignored (TQ_SAVED_CHOICES=0)\n", stderr);
    return;
  }
  for (uint32_t i = 0; i < plist_array_get_size(rules); i++)
    apply_rule(plist_array_get_item(rules, i), domain);
}

void cloud_saves_folder() {
  const char *domain = bundle_identifier();
  // An existing TQ_SAVE_SYNC wins; an empty, oversized or non-string folder is ignored without a
  // log line.
  if (getenv("TQ_SAVE_SYNC") || !domain) return;
  Pref pref = preference_get(domain, "cloudSaves.folder");
  if (pref.type != PrefType::string || pref.text.empty() || pref.text.size() > kMaxFolder ||
      pref.text.find('\0') != std::string::npos)
    return;
  setenv("TQ_SAVE_SYNC", pref.text.c_str(), 1);
  fprintf(stderr, "launcher: cloud saves through %s\n", pref.text.c_str());
}
