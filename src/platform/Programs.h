#pragma once

// Every program the app starts on Linux, in one place. The code takes them from here,
// and scripts/check-package reads this file (one quoted program a line) to check that
// the package depends on whatever brings each of them; the clean-root check finds each
// one on a fresh system with only the package's dependencies installed.
namespace Programs {

// Runs the backend's watchdog and, after an update, the restart script.
inline constexpr char shell[] = "/bin/sh";
// Asks the package database which version of our package is installed.
inline constexpr char packageQuery[] = "/usr/bin/dpkg-query";
// The backend's interpreter: the package's resources link python/bin/python3 here.
inline constexpr char python[] = "/usr/bin/python3";
// Opens addresses, folders, mail and the update package: Qt's QDesktopServices hands
// them to it on Linux desktops (outside a sandbox), looked up on PATH.
inline constexpr char opener[] = "xdg-open";

} // namespace Programs
