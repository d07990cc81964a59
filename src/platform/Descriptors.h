#pragma once

// Pipes and socket pairs that no child process inherits: made so in one step where the
// system can (Linux). The Mac has no such call: there the flag is set right after, and a
// child started on another thread in that instant could still inherit one.
// Both return false when the system refuses; nothing is left open then.
bool closeOnExecPipe(int fds[2]);
bool closeOnExecSocketPair(int fds[2]);
