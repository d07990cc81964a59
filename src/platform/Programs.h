#pragma once

// Every program the app starts on Linux, itself, through Qt or in its scripts, in one
// place. The code takes the paths it runs from here; scripts/check-package reads this
// file (one quoted program a line) to check that the package depends on whatever brings
// each of them, and the clean-root check finds each one on a fresh system that has only
// the package's dependencies.
namespace Programs {

// Runs the backend's watchdog and, after an update, the restart script.
inline constexpr char shell[] = "/bin/sh";
// The pause in the restart script's and the backend watchdog's loops.
inline constexpr char pause[] = "/bin/sleep";
// Asks the package database which version of our package is installed.
inline constexpr char packageQuery[] = "/usr/bin/dpkg-query";
// The backend's interpreter: the package's resources link python/bin/python3 here.
inline constexpr char python[] = "/usr/bin/python3";
// Opens addresses, folders, mail and the update package: Qt's QDesktopServices hands
// them to it on Linux desktops (outside a sandbox), looked up on PATH.
inline constexpr char opener[] = "xdg-open";

} // namespace Programs
