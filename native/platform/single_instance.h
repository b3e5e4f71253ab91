#pragma once
// One running instance per user. The first start holds a named guard and listens for
// messages; a later start forwards its working folder and arguments to it and ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/private_folder.h"

namespace quorvel {

inline constexpr std::uint32_t single_instance_tag = 1542;

// The forwarded arguments, kept as the "|"-joined text they travel in and split when read: a
// start can forward millions of empty arguments, and a string apiece would cost many times the
// message. A bar inside an argument therefore separates two arguments already here.
class ForwardedArgs {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        iterator() = default;
        std::string_view operator*() const { return text_.substr(start_, stop_ - start_); }
        iterator &operator++();
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator &other) const { return start_ == other.start_; }

    private:
        friend class ForwardedArgs;
        iterator(std::string_view text, std::size_t start);
        std::string_view text_;
        std::size_t start_ = std::string_view::npos; // npos: past the last argument
        std::size_t stop_ = std::string_view::npos;
    };
    using const_iterator = iterator;
    using value_type = std::string_view;

    ForwardedArgs() = default;
    ForwardedArgs(std::initializer_list<std::string_view> args);
    explicit ForwardedArgs(const std::vector<std::string> &args);
    // `joined`: one or more arguments joined with "|".
    static ForwardedArgs from_joined(std::string joined);

    void push_back(std::string_view arg);
    iterator begin() const;
    iterator end() const { return {}; }
    bool empty() const { return !any_; }
    std::size_t size() const; // counts the bars
    // The arguments joined with "|"; empty for no arguments as for one empty argument.
    const std::string &joined() const { return joined_; }
    std::vector<std::string> to_vector() const;

    bool operator==(const ForwardedArgs &) const = default;

private:
    std::string joined_;
    bool any_ = false;
};

// What a second start forwards: its working folder and its arguments, program path first.
struct ForwardedStart {
    std::string cwd;
    ForwardedArgs args;
};

// The forwarding text: cwd + "|" + the arguments joined with "|".
std::string single_instance_text(const ForwardedStart &start);

// Splits at the first "|" into the folder and the rest, then the rest at every "|"; the
// arguments keep the text's own bytes.
ForwardedStart single_instance_split(std::string text);

enum class InstanceRole {
    serving,   // holds the guard and serves the forwarding endpoint on the main loop
    forwarded, // another instance runs; the message went out (taken or not): exit 0
    unguarded, // no instance of ours answered within the wait, or there is no private folder
               // for the guard: run as an instance of its own, serving nobody
};

struct SingleInstanceState;

struct SingleInstance {
    InstanceRole role = InstanceRole::unguarded;
    // Keeps the guard and the endpoint for as long as it lives (the serving instance only).
    std::shared_ptr<SingleInstanceState> state;
    // The guard's folder as the folder walk reached it, where one was found: private to the
    // user, with room for the sockets of the process's helpers, so it serves as their run-time
    // folder too.
    std::optional<std::filesystem::path> folder;
};

// A folder of the user's own that no other user can reach, where a link leads to the guard's
// folder when $XDG_RUNTIME_DIR cannot serve; made private on a first start, under `condition`.
struct OwnFolder {
    std::filesystem::path path;
    FolderCondition condition;
};

struct SingleInstanceSettings {
    std::string identifier;                         // the guard's names derive from it
    std::chrono::milliseconds wait{10'000};         // how long a later start tries to be taken
    std::function<void(ForwardedStart)> on_forward; // runs on the main loop
    std::optional<OwnFolder> own_folder = std::nullopt;
};

// Takes the guard or forwards this process's start to the instance that holds it. A start
// that finds the guard held but nobody answering tries both again until its wait is over.
SingleInstance single_instance_check(const SingleInstanceSettings &settings);

// The calling process's working folder (empty when unreadable) and arguments.
ForwardedStart current_start();

enum class ForwardResult { no_listener, taken, not_taken, other_user };

// Sends `start` to the instance serving under `identifier` and waits at most `wait` for it
// to be taken; no_listener at once when nobody listens or the listener closes the connection
// unanswered (it is ending), other_user (nothing sent) when the listener runs as another user.
ForwardResult single_instance_forward(std::string_view identifier, const ForwardedStart &start,
                                      std::chrono::milliseconds wait,
                                      const std::optional<OwnFolder> &own_folder = std::nullopt);

} // namespace quorvel
