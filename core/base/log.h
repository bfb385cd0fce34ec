// The standard log channel: one line per message on standard error,
//   2026/12/15 05:26:06 model_proxy.cpp:120: [PROXY] started ...
// with the local date and time and the short name and line of the source file.
//
//   QLOG("[PROXY] stopped %s", name);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/text.h"

namespace qm::log {

// Writes one finished line (prefix added here) to the current sink.
void write(const char* file, int line, std::string_view message);

// Replaces where lines go (standard error by default); an empty function
// restores standard error. The sink receives each whole line with its newline.
using Sink = std::function<void(std::string_view line)>;
void setSink(Sink sink);

// The prefix for the given moment: "YYYY/MM/DD HH:MM:SS file:line: ".
std::string prefix(const char* file, int line);

}  // namespace qm::log

#define QLOG(...) ::qm::log::write(__FILE_NAME__, __LINE__, ::qm::format(__VA_ARGS__))
