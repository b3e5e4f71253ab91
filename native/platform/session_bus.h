#pragma once
// The session bus of a start that found none.

namespace quorvel {

// Without a session bus address, GLib starts a bus at the first connection (dbus-launch, found
// again through the X display), and that bus and every service it starts would keep this
// process's file-creation mask and library folders for the rest of the session. Finds or
// starts it here the same way, with the mask and environment the program was given, and hands
// its address to this process and its web view's helpers only. Only in the start that keeps
// running, after keep_library_files_in; nothing when no bus can be had.
void find_session_bus_as_given();

} // namespace quorvel
