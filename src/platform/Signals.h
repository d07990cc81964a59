#pragma once

// Turns SIGTERM and SIGINT into an orderly QCoreApplication::quit() on the main thread.
void quitOnTerminationSignals();
