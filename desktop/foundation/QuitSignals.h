// SIGTERM and SIGINT end the event loop with 0, so the program's normal
// shutdown runs.
#pragma once

void quitOnTerminationSignals();
