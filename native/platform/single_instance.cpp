/*
 * Stores forwarded arguments as one bar-joined string that an iterator splits on read, and builds
 * and splits the cwd-first forwarding text; any_ tells no arguments apart from one empty argument,
 * since both leave joined_ empty.
 */
#include "platform/single_instance.h"

#include <algorithm>

// The forwarding text, the same on every platform: only its transport differs.

namespace quorvel {

// stop_ is the next bar or the text's end: for "a||b", starts 0, 2 and 3 read "a", "" and "b".
ForwardedArgs::iterator::iterator(std::string_view text, std::size_t start)
    : text_(text), start_(start), stop_(std::min(text.find('|', start), text.size())) {}

ForwardedArgs::iterator &ForwardedArgs::iterator::operator++() {
    // Past the last argument both positions become npos, matching end(), since iterators compare
    // start_ only.
    if (stop_ >= text_.size()) {
        start_ = stop_ = std::string_view::npos;
    } else {
        *this = iterator(text_, stop_ + 1);
    }
    return *this;
}

ForwardedArgs::ForwardedArgs(std::initializer_list<std::string_view> args) {
    for (std::string_view arg : args) {
        push_back(arg);
    }
}

ForwardedArgs::ForwardedArgs(const std::vector<std::string> &args) {
    for (const std::string &arg : args) {
        push_back(arg);
    }
}

ForwardedArgs ForwardedArgs::from_joined(std::string joined) {
    ForwardedArgs args;
    args.joined_ = std::move(joined);
    // An empty joined string still reads as one empty argument.
    args.any_ = true;
    return args;
}

void ForwardedArgs::push_back(std::string_view arg) {
    if (any_) {
        joined_ += '|';
    }
    joined_ += arg;
    any_ = true;
}

ForwardedArgs::iterator ForwardedArgs::begin() const {
    return any_ ? iterator(joined_, 0) : end();
}

std::size_t ForwardedArgs::size() const {
    // One more than the bars: "a|" counts two arguments.
    return any_ ? static_cast<std::size_t>(std::count(joined_.begin(), joined_.end(), '|')) + 1 : 0;
}

std::vector<std::string> ForwardedArgs::to_vector() const {
    return std::vector<std::string>(begin(), end());
}

std::string single_instance_text(const ForwardedStart &start) {
    std::string text = start.cwd;
    // With no arguments no bar is added, so the split returns empty args; one empty argument sends
    // a trailing bar.
    if (!start.args.empty()) {
        text += '|';
        text += start.args.joined();
    }
    return text;
}

ForwardedStart single_instance_split(std::string text) {
    ForwardedStart start;
    std::size_t bar = text.find('|');
    if (bar == std::string::npos) {
        start.cwd = std::move(text);
        return start;
    }
    start.cwd = text.substr(0, bar);
    // The arguments keep the text itself, without a copy.
    text.erase(0, bar + 1);
    start.args = ForwardedArgs::from_joined(std::move(text));
    return start;
}

} // namespace quorvel
