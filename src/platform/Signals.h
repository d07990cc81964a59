#pragma once

// Turns SIGTERM, SIGINT and SIGHUP into an orderly QCoreApplication::quit() on the main thread.
void quitOnTerminationSignals();
