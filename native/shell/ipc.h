#pragma once
// The framework's side of the page-to-native call: plugin commands by the page grant, the
// program's own commands through the dispatcher, anything else "not found".

#include "commands/dispatcher.h"

namespace quorvel {

// Answers every call exactly once through call.respond.
void framework_invoke(Framework& framework, CommandCall call);

} // namespace quorvel
