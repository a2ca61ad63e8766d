#pragma once
// The program's entry: builds the configuration, prepares the data directory and the desktop
// log, claims the single-copy lock, chooses the port, installs the sample resources on a first
// run, starts the first backend, then builds and runs the application. Each decision is logged.
// Fatal stops (exit code 101) happen only before the event loop runs. SIGTERM, SIGINT and SIGHUP
// ask the application to quit, which stops the backend. Runs on the main thread; never returns.

namespace corvane::desktop {

[[noreturn]] void desktop_main(int argc, char** argv);

}  // namespace corvane::desktop
