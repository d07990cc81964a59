# Sourced by the package checks: the programs the app starts on Linux, one a line, as
# src/platform/Programs.h lists them (one quoted program a line there).
linux_programs() { # SOURCE_ROOT
  sed -n 's/^inline constexpr char [A-Za-z]*\[\] = "\([^"]*\)";$/\1/p' "$1/src/platform/Programs.h"
}
