#pragma once
// Test helper: changes to the process environment that are undone when the object goes, also
// when a failed assertion ends the test early, so that no later test runs in them.
//
//   ScopedEnv env{{"HOME", "/tmp/x"}, {"XDG_CACHE_HOME", std::nullopt}}; // set, unset
//   env.set("TMPDIR", dir).unset("XDG_RUNTIME_DIR");
//   env.keep("XDG_CACHE_HOME"); // code under test changes it: put back as it is now

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class ScopedEnv {
public:
    using Value = std::optional<std::string>; // nullopt: unset

    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<std::string, Value>> values) {
        for (const auto &[name, value] : values) {
            put(name, value);
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    // Every variable touched, as it was before the first change; the last noted goes back first.
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            apply(it->first, it->second);
        }
    }

    ScopedEnv &set(const std::string &name, const std::string &value) { return put(name, value); }
    ScopedEnv &unset(const std::string &name) { return put(name, std::nullopt); }
    ScopedEnv &put(const std::string &name, const Value &value) {
        keep(name);
        apply(name, value);
        return *this;
    }
    // Notes `name` as it is, for code under test that changes it.
    ScopedEnv &keep(const std::string &name) {
        for (const auto &saved : saved_) {
            if (saved.first == name) {
                return *this;
            }
        }
        const char *now = std::getenv(name.c_str());
        saved_.emplace_back(name, now ? Value(now) : std::nullopt);
        return *this;
    }

private:
    static void apply(const std::string &name, const Value &value) {
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

    std::vector<std::pair<std::string, Value>> saved_;
};

} // namespace quorvel
