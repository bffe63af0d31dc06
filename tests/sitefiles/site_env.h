// Scoped environment variables and working directory for tests of code that reads them;
// both are put back as they were when the guard goes out of scope.
#ifndef HAZEVIEW_TESTS_SITEFILES_SITE_ENV_H_
#define HAZEVIEW_TESTS_SITEFILES_SITE_ENV_H_

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hazeview::testing {

// Saves each variable's earlier value before changing it, so the destructor can put every touched
// name back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Restoring in reverse matters when a name was changed twice: its second entry holds the first
  // new value, so the first entry, the true original, must be applied last.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    // A null from getenv becomes nullopt, so the destructor unsets the name instead of setting it
    // to an empty string.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    // If getcwd fails, for example on a path longer than the buffer, old_ stays empty and the
    // destructor does not change directory.
    if (getcwd(buf, sizeof buf) != nullptr) old_ = buf;
    ok_ = chdir(dir.c_str()) == 0;
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  ~ScopedCwd() {
    // Aborts rather than let later tests run in the wrong directory.
    if (!old_.empty() && chdir(old_.c_str()) != 0) std::abort();
  }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

}  // namespace hazeview::testing

#endif  // HAZEVIEW_TESTS_SITEFILES_SITE_ENV_H_
