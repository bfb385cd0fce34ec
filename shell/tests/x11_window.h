// What the X server says about the program's window: the top-level window
// with the given title, and whether it is mapped (shown).
#pragma once

namespace qm::shell::testing {

enum class WindowState { Missing, Hidden, Shown };

WindowState windowState(const char* title);

}  // namespace qm::shell::testing
