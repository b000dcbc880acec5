// The settings window's state: the current value of every setting, which
// settings the launch environment or an env file already decides, and the
// player's saved choices.
//
// Starting values come, first match wins, from the environment (for a fixed
// setting), the saved choice "launcher.<env>" in the preference store (when
// the setting accepts it and TQ_SAVED_CHOICES is not "0"), and the tested
// default. apply() exports every setting that is not fixed into the process
// environment and stores exactly the non-default values as saved choices.
//
// The model knows nothing of any window toolkit: views register observers,
// which are called after every write to the values.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "settings/settings_file.h"

class LauncherModel {
 public:
  using Observer = std::function<void()>;

  // A two-way view of one setting's current value.
  class Binding {
   public:
    Binding(LauncherModel *m, Setting s) : m_(m), s_(std::move(s)) {}
    std::string get() const { return m_->value(s_); }
    void set(const std::string &value) const { m_->setValue(s_.env, value); }

   private:
    LauncherModel *m_;
    Setting s_;
  };

  // domain names the preference store (the bundle identifier); an empty
  // domain reads no saved choice and stores none.
  LauncherModel(std::vector<Setting> settings, std::string domain);

  const std::vector<Setting> &settings() const { return settings_; }
  const std::set<std::string> &fixed() const { return fixed_; }
  const std::set<std::string> &fromLaunch() const { return fromLaunch_; }
  bool ignoreSaved() const { return ignoreSaved_; }
  const std::map<std::string, std::string> &values() const { return values_; }

  // The current value: the entry of values for the setting's env, else def.
  std::string value(const Setting &s) const;
  // Writes one entry of values, unchecked, and notifies the observers.
  void setValue(const std::string &env, const std::string &value);
  Binding binding(const Setting &s) { return Binding(this, s); }

  // Observers are called after every write; the id removes one again.
  int observe(Observer observer);
  void unobserve(int id);

  std::vector<std::string> sections(bool basic) const;
  bool visible(const Setting &s) const;
  std::vector<Setting> rows(const std::string &title) const;
  std::vector<Setting> rows(const std::string &title, bool basic) const;
  std::string rangeLabel(const Setting &s, double x) const;
  bool changed() const;
  void reset();
  void apply();

 private:
  void start(const std::map<std::string, std::string> &env);
  void store(const Setting &s, const std::string &value);
  void notify();

  std::vector<Setting> settings_;
  std::set<std::string> fixed_;
  std::set<std::string> fromLaunch_;
  bool ignoreSaved_ = false;
  std::map<std::string, std::string> values_;
  std::string domain_;
  std::map<int, Observer> observers_;
  int nextObserver_ = 0;
};
