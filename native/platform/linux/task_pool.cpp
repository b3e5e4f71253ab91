#include "platform/task_pool.h"

#include <glib.h>

#include <thread>

namespace quorvel {
namespace {

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()> *>(data))();
    return G_SOURCE_REMOVE;
}

void destroy_task(gpointer data) {
    delete static_cast<std::function<void()> *>(data);
}

} // namespace

TaskPool system_task_pool() {
    return {
        [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
        [](std::function<void()> task) {
            g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run_once,
                                       new std::function<void()>(std::move(task)), destroy_task);
        },
    };
}

} // namespace quorvel
