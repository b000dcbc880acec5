// One value kept in the application's preference store under a key, read
// with a default while nothing (or a value of another type) is stored, and
// written at once on every change. Without a domain (the bundle has no
// identifier) there is no store: reads give the default, writes do nothing.
#pragma once

#include <string>

class StoredFlag {
 public:
  StoredFlag(std::string domain, std::string key, bool fallback)
      : domain_(std::move(domain)), key_(std::move(key)), fallback_(fallback) {}
  bool get() const;
  // False when there is no store, or (errno set, a line logged) when it
  // could not be written.
  bool set(bool value) const;

 private:
  std::string domain_;
  std::string key_;
  bool fallback_;
};

class StoredText {
 public:
  StoredText(std::string domain, std::string key, std::string fallback)
      : domain_(std::move(domain)), key_(std::move(key)), fallback_(std::move(fallback)) {}
  std::string get() const;
  bool set(const std::string &value) const;

 private:
  std::string domain_;
  std::string key_;
  std::string fallback_;
};
