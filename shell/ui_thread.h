// The thread that runs GTK's main loop. Every GTK and WebKit call happens
// there; other threads hand their work over with these. Once the loop has
// ended (close()), nothing runs there any more and waiters are let go.
#pragma once

#include <functional>

namespace qm::shell::ui {

// Queues the work for the UI thread, behind what is already queued. False
// when the loop has ended; the work is then dropped.
bool post(std::function<void()> work);

// Runs the work on the UI thread and waits until it is done (directly when
// called there). False when the loop ended before the work ran.
bool runAndWait(std::function<void()> work);

// The loop has ended: later work is dropped, waiters return false.
void close();

}  // namespace qm::shell::ui
