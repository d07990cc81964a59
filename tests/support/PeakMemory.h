#pragma once

#include <QtGlobal>

// The peak resident memory of this process since the last reset (Linux: VmHWM, reset
// through clear_refs), and the ceiling a flood must stay under.
namespace PeakMemory {
inline constexpr qint64 ceiling = 300LL * 1000 * 1000;
// Makes the present size the peak; false when the system does not allow it.
bool reset();
qint64 peakBytes();
// The address sanitizer keeps freed memory in quarantine, so there the peak says
// nothing about the code's own appetite.
bool meaningful();
} // namespace PeakMemory
