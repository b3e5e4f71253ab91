#pragma once
// The application handle of the real program: the system's folders, URL opener, credential
// store and HTTPS client, Google's published endpoints and the build's client identifier.

#include <string_view>

#include "commands/app_handle.h"

namespace quorvel {

AppHandle system_app_handle(std::string_view identifier);

} // namespace quorvel
