#pragma once
// SIGTERM, SIGINT and SIGHUP ask the application to quit, so the backend is stopped through the
// ordinary exit path. The handler is installed first of all, so a signal during start-up waits
// for the thread that the built application starts.

#include "corvane/framework/app.h"

namespace corvane::desktop {

// Main thread, before any other thread exists. Without a pipe no signal is heard.
void install_quit_handler();
// Starts the thread that turns each signal into `app.exit(0, "signal SIGTERM")` and the like.
void start_signal_thread(framework::App app);

}  // namespace corvane::desktop
