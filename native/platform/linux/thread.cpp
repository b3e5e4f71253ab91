/*
 * Runs a function on a new pthread with a chosen stack size and name, and blocks until it returns,
 * so work gets a bigger stack than the caller's.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>

namespace quorvel {
namespace {

void *thread_main(void *data) {
    (*static_cast<std::function<void()> *>(data))();
    return nullptr;
}

std::string error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

} // namespace

std::expected<void, std::string> run_on_own_thread(const std::string &name, std::size_t stack_bytes,
                                                   std::function<void()> body) {
    pthread_attr_t attributes;
    if (int code = pthread_attr_init(&attributes); code != 0) {
        return std::unexpected(error_text(code));
    }
    // A failed stack size skips thread creation, but the attributes are still destroyed before the
    // error is returned.
    int code = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread{};
    if (code == 0) {
        // Passing &body is valid only because the join below keeps this frame alive until the
        // thread ends.
        code = pthread_create(&thread, &attributes, thread_main, &body);
    }
    pthread_attr_destroy(&attributes);
    if (code != 0) {
        return std::unexpected(error_text(code));
    }
    // Linux limits thread names to 15 bytes; a longer name is only cosmetic, so ignore it.
    pthread_setname_np(thread, name.substr(0, 15).c_str());
    pthread_join(thread, nullptr);
    return {};
}

} // namespace quorvel
