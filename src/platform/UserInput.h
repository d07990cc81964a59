#pragma once

#include <QElapsedTimer>

// When the user last did something to the app: a key or a click in one of its windows,
// or an item chosen from its tray menu (which a StatusNotifier panel draws in a process
// of its own). A window that appears long after that appears on its own, and may find the
// user typing into another program: it must not take the keyboard.
namespace UserInput {

// Starts noting input to the app's windows (once; the application object must exist).
void watch();
// Notes input that reaches the app another way (a tray menu drawn by the panel).
void noted();
// Milliseconds since the last input; very large when there was none.
qint64 sinceLast();
// The app's answer to a click comes soon enough to count as part of it.
bool recent();
// How long after the last input a window counts as coming on its own (tests change it).
inline qint64 promptMs = 1000;

} // namespace UserInput
