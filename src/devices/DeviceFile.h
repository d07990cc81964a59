#pragma once

#include <QString>
#include <optional>

// The device file handed to another device: "{title}.korvela" on the user's Desktop.

// The user's Desktop folder (on Linux the XDG desktop directory, else ~/Desktop).
QString desktopFolder();

// "{title}.korvela" with the title made safe to stand in the Desktop folder as one
// visible file: path separators, control and text-direction characters become "_", so
// do leading dots; an empty title becomes "Устройство"; a very long one is shortened.
QString deviceFileName(const QString& title);

// Writes `text` as deviceFileName(title) into `folder`, owner-only, never in place of
// another file: a taken name gets a number ("iPhone (2).korvela"). The path written, or
// none with errno telling why.
std::optional<QString> writeDeviceFile(const QString& folder, const QString& title, const QString& text);

// The file's text, one line each, every line ended by "\n": the code; "server:
// http://{name}" when a network name is known and not empty; "token: {key}" when a key
// was given.
QString deviceFileText(const QString& code, const std::optional<QString>& name, const std::optional<QString>& key);

// Where a run that ended while handing a code out left things half-done, finished at the
// next start: the hidden temporary files of device files in `folder` (they hold a code
// and an access key) are removed, and a code marked as on its way to a device is free
// again unless its device file made it into `folder` (then it counts as handed out).
// Leaves a damaged key ring alone.
void finishInterruptedDeliveries(const QString& folder = desktopFolder());
