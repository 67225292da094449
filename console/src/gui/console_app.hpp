// The program's start-up: environment, application context, GTK application
// and its one setup step.
#pragma once

namespace kelv::console {

// Runs the program; returns the process exit status.
int console_main();

}  // namespace kelv::console
