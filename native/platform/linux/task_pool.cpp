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
            // A source, not g_main_context_invoke: that runs the function right here when no
            // thread holds the context at this moment, and the answer must come on the loop.
            GSource* source = g_idle_source_new();
            g_source_set_priority(source, G_PRIORITY_DEFAULT);
            g_source_set_callback(source, run_once, new std::function<void()>(std::move(task)),
                                  destroy_task);
            g_source_attach(source, g_main_context_default());
            g_source_unref(source);
        },
    };
}

} // namespace quorvel
