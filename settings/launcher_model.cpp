/*
 * Keeps the launcher window's value for each setting, seeded once from the environment, the
 * preference store and the defaults, and exported on apply. The constructor reads environ, derives
 * the fixed and launch-only key sets and the TQ_SAVED_CHOICES switch, then calls start, which
 * reads all three. Every write goes through notify to the observers. apply sets the values that
 * are not fixed with setenv and, through store, keeps only non-default choices saved.
 */
#include "settings/launcher_model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/preferences.h"

extern char **environ;

namespace {

void log_line(const std::string &line) {
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

std::map<std::string, std::string> read_environment() {
  std::map<std::string, std::string> env;
  // Entries without an '=' are skipped; for a duplicate name, emplace keeps the first.
  for (char **e = environ; e && *e; e++) {
    const char *eq = strchr(*e, '=');
    if (eq) env.emplace(std::string(*e, size_t(eq - *e)), std::string(eq + 1));
  }
  return env;
}

// Splits a key list at single spaces, dropping empty pieces.
std::set<std::string> key_list(const std::map<std::string, std::string> &env, const char *name) {
  std::set<std::string> keys;
  auto it = env.find(name);
  if (it == env.end()) return keys;
  const std::string &text = it->second;
  size_t start = 0;
  // Example: "A  B" inserts A, skips the empty piece between the two spaces, inserts B, then start
  // reaches 5, past the size, and the loop ends; an empty text inserts nothing.
  while (start <= text.size()) {
    size_t space = text.find(' ', start);
    if (space == std::string::npos) space = text.size();
    if (space > start) keys.insert(text.substr(start, space - start));
    start = space + 1;
  }
  return keys;
}

std::string pref_key(const Setting &s) {
  return "launcher." + s.env;
}

// A product rounded half away from zero, or nullopt when it leaves int64.
std::optional<long long> rounded(double x) {
  double r = std::round(x);
  // The range check comes before the cast, which would be undefined outside int64; -2^63 and 2^63
  // are exact doubles, so the bounds are precise.
  if (!std::isfinite(r) || r < -0x1p63 || r >= 0x1p63) return std::nullopt;
  return (long long)r;
}

}  // namespace

LauncherModel::LauncherModel(std::vector<Setting> settings, std::string domain)
    : settings_(std::move(settings)), domain_(std::move(domain)) {
  std::map<std::string, std::string> env = read_environment();
  fromLaunch_ = key_list(env, "TQ_ENV_LAUNCH_KEYS");
  fixed_ = fromLaunch_;
  fixed_.merge(key_list(env, "TQ_ENV_FILE_KEYS"));
  auto saved = env.find("TQ_SAVED_CHOICES");
  if (saved != env.end() && saved->second == "0") {
    ignoreSaved_ = true;
    log_line("launcher: saved choices ignored (TQ_SAVED_CHOICES=0)\n");
  }
  start(env);
}

void LauncherModel::start(const std::map<std::string, std::string> &env) {
  for (const Setting &s : settings_) {
    auto given = env.find(s.env);
    // A fixed key that is absent from the environment falls through to the saved choice and the
    // default, like any other key.
    if (fixed_.count(s.env) && given != env.end()) {
      values_[s.env] = given->second;
      continue;
    }
    if (!ignoreSaved_ && !domain_.empty()) {
      Pref p = preference_get(domain_.c_str(), pref_key(s).c_str());
      // A saved value of another type, or one the setting does not accept, is ignored and leaves
      // the default.
      if (p.type == PrefType::string && s.accepts(p.text)) {
        values_[s.env] = p.text;
        continue;
      }
    }
    values_[s.env] = s.def;
  }
}

std::string LauncherModel::value(const Setting &s) const {
  auto it = values_.find(s.env);
  return it == values_.end() ? s.def : it->second;
}

void LauncherModel::setValue(const std::string &env, const std::string &value) {
  values_[env] = value;
  notify();
}

int LauncherModel::observe(Observer observer) {
  observers_.emplace(nextObserver_, std::move(observer));
  return nextObserver_++;
}

void LauncherModel::unobserve(int id) {
  observers_.erase(id);
}

void LauncherModel::notify() {
  // An observer may add or remove observers; call a snapshot.
  std::map<int, Observer> now = observers_;
  // An observer removed by an earlier one in this round is skipped; one added during the round is
  // first called on the next notify.
  for (auto &[id, observer] : now)
    if (observers_.count(id)) observer();
}

std::vector<std::string> LauncherModel::sections(bool basic) const {
  std::vector<std::string> titles;
  for (const Setting &s : settings_) {
    if (s.basic() != basic) continue;
    std::string title = s.sectionTitle();
    if (std::find(titles.begin(), titles.end(), title) == titles.end()) titles.push_back(title);
  }
  return titles;
}

bool LauncherModel::visible(const Setting &s) const {
  if (!s.needs) return true;
  // A needs text without an '=', or one naming a key that has no value, does not hide the row;
  // otherwise the row shows only when that value matches exactly.
  size_t eq = s.needs->find('=');
  if (eq == std::string::npos) return true;
  auto it = values_.find(s.needs->substr(0, eq));
  return it == values_.end() || it->second == s.needs->substr(eq + 1);
}

std::vector<Setting> LauncherModel::rows(const std::string &title) const {
  std::vector<Setting> out;
  for (const Setting &s : settings_)
    if (s.sectionTitle() == title && visible(s)) out.push_back(s);
  return out;
}

std::vector<Setting> LauncherModel::rows(const std::string &title, bool basic) const {
  std::vector<Setting> out;
  // Moving out of the temporary result of rows(title) avoids copying each setting.
  for (Setting &s : rows(title))
    if (s.basic() == basic) out.push_back(std::move(s));
  return out;
}

std::string LauncherModel::rangeLabel(const Setting &s, double x) const {
  // Example: x of 0.5 with a docked base of [1280, 720] and TQ_OPMODE not "0" gives "640 × 360 (50
  // %)"; a base size without exactly two numbers gives "50 %" alone.
  std::optional<long long> p = rounded(x * 100);
  if (!p) return "";
  std::string percent = std::to_string(*p) + " %";
  if (!s.base) return percent;
  auto mode = values_.find("TQ_OPMODE");
  bool handheld = mode != values_.end() && mode->second == "0";
  const std::vector<int64_t> &size = handheld ? s.base->handheld : s.base->docked;
  if (size.size() != 2) return percent;
  std::optional<long long> w = rounded(double(size[0]) * x);
  std::optional<long long> h = rounded(double(size[1]) * x);
  if (!w || !h) return "";
  return std::to_string(*w) + " \u00d7 " + std::to_string(*h) + " (" + percent + ")";
}

bool LauncherModel::changed() const {
  // Fixed settings never count as changed, since apply never writes them.
  for (const Setting &s : settings_)
    if (!fixed_.count(s.env) && !s.isDefault(value(s))) return true;
  return false;
}

void LauncherModel::reset() {
  for (const Setting &s : settings_)
    if (!fixed_.count(s.env)) values_[s.env] = s.def;
  notify();
  log_line("launcher: settings reset to the game's defaults\n");
}

void LauncherModel::store(const Setting &s, const std::string &value) {
  // A default value removes the key rather than writing it; nothing is stored while saved choices
  // are ignored or without a domain.
  if (ignoreSaved_ || domain_.empty()) return;
  bool ok = s.isDefault(value) ? preference_remove(domain_.c_str(), pref_key(s).c_str())
                               : preference_set_string(domain_.c_str(), pref_key(s).c_str(), value);
  if (!ok) {
    // errno is read before log_line, whose writes may change it.
    int err = errno;
    log_line("[RED] launcher: cannot store the choice for " + s.env + ": " + strerror(err) + "\n");
  }
}

void LauncherModel::apply() {
  for (const Setting &s : settings_) {
    std::string v = value(s);
    if (fixed_.count(s.env)) {
      const char *from = fromLaunch_.count(s.env) ? "launch environment" : "env file";
      log_line("launcher: " + s.env + " kept at " + v + " (" + from + ")\n");
      continue;
    }
    // A name that is empty or holds "=" or a zero byte names no variable,
    // and cut at the zero byte it could name a fixed one; a value cut there
    // would be one that the setting does not offer.
    bool nameable =
        !s.env.empty() && s.env.find_first_of(std::string("=\0", 2)) == std::string::npos;
    bool whole = v.find('\0') == std::string::npos;
    if (!nameable || !whole || setenv(s.env.c_str(), v.c_str(), 1) != 0) {
      // A refused name or value has no errno from setenv, so EINVAL is reported instead.
      int err = nameable && whole ? errno : EINVAL;
      log_line("[RED] launcher: cannot set " + s.env + ": " + strerror(err) + "\n");
      // Back at its default, the setting still forgets the stored choice.
      if (nameable && !whole && s.isDefault(v)) store(s, v);
      continue;
    }
    // Storing only after setenv succeeds leaves the saved choice untouched when the variable could
    // not be set.
    store(s, v);
    log_line("launcher: " + s.env + "=" + v + (s.isDefault(v) ? "\n" : " (changed)\n"));
  }
}
