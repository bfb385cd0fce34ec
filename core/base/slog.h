// The structured log channel: a levelled logger (Info, Error) that discards
// what it receives unless a handler is installed. Tests install one to see
// the lines.
#pragma once

#include <functional>
#include <string_view>

namespace qm::slog {

enum class Level { Info, Error };

using Handler = std::function<void(Level, std::string_view message)>;
void setHandler(Handler handler);

void info(std::string_view message);
void error(std::string_view message);

}  // namespace qm::slog
