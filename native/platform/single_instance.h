#pragma once
// One running instance per user. The first start holds a named guard and listens for
// messages; a later start forwards its working folder and arguments to it and ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

inline constexpr std::uint32_t single_instance_tag = 1542;

// What a second start forwards: its working folder and its arguments, program path first.
struct ForwardedStart {
    std::string cwd;
    std::vector<std::string> args;
};

// The forwarding text: cwd + "|" + the arguments joined with "|".
std::string single_instance_text(const ForwardedStart &start);

// Splits at the first "|" into the folder and the rest, then the rest at every "|".
ForwardedStart single_instance_split(std::string_view text);

enum class InstanceRole {
    first,     // holds the guard and serves the forwarding endpoint on the main loop
    forwarded, // another instance runs; the message went out (taken or not): exit 0
    full,      // the guard is held but nobody of ours answers, or there is no private folder
               // for it: run as a full instance, not serving
};

struct SingleInstanceState;

struct SingleInstance {
    InstanceRole role = InstanceRole::full;
    // Keeps the guard and the endpoint for as long as it lives (the first instance only).
    std::shared_ptr<SingleInstanceState> state;
};

struct SingleInstanceSettings {
    std::string identifier;                         // the guard's names derive from it
    std::chrono::milliseconds wait{10'000};         // how long a second start waits to be taken
    std::function<void(ForwardedStart)> on_forward; // runs on the main loop
};

// Takes the guard or forwards this process's start to the instance that holds it.
SingleInstance single_instance_check(const SingleInstanceSettings &settings);

// The calling process's working folder (empty when unreadable) and arguments.
ForwardedStart current_start();

enum class ForwardResult { no_listener, taken, not_taken, other_user };

// Sends `start` to the instance serving under `identifier` and waits at most `wait` for it
// to be taken; no_listener at once when nobody listens, other_user (nothing sent) when the
// listener runs as another user.
ForwardResult single_instance_forward(std::string_view identifier, const ForwardedStart &start,
                                      std::chrono::milliseconds wait);

} // namespace quorvel
