// Diagnostic events: a level, the emitting module as target ("zelvora_server::pipeline") and a text.
//
// Nothing consumes them by default: what an operator sees is the console output that the modules
// print themselves. Tests install a sink to capture events; setting ZELVORA_DIAG=1 in the
// environment echoes them to standard error, which helps when debugging a running server.
//
// Thread-safety: emit() and the sink functions may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelvora::diag {

enum class Level { Debug, Info, Warning, Error };

std::string_view level_name(Level l);

void emit(Level level, std::string_view target, std::string text);

using Sink = std::function<void(Level, std::string_view target, const std::string& text)>;
// Replaces the sink; an empty function removes it.
void set_sink(Sink sink);

}  // namespace zelvora::diag
