#pragma once

#include <QList>
#include <QString>
#include <chrono>
#include <optional>

// One device of the backend's register.
struct DeviceEntry {
    QString id;                  // sent back verbatim as one path segment
    QString name;
    std::optional<QString> seen; // last access as "dd.MM.yyyy HH:mm", local time

    bool operator==(const DeviceEntry&) const = default;
};

// How long one call may take: the request itself, and the caller's blocking wait from
// the start. Tests pass shorter values; the app uses the defaults.
struct DeviceCallLimits {
    std::chrono::milliseconds request{8000};
    std::chrono::milliseconds wait{10000};
};

// The backend's device register under "api/devices", with the login password as the
// bearer token. Each call blocks its thread until the answer is read or the wait limit
// passes (on the main thread input is held back, repaints go on; the dialogs run them on
// another thread), and folds every failure into its neutral result: no password, no
// answer, an unexpected body, a body far larger than a sound backend sends (reading
// stops there).

// The devices in the backend's order; none when the register could not be read: no
// password, no answer in time, an answer past the limit or one that is not a list of
// devices. Only a list the backend sent is a register, an empty one included.
std::optional<QList<DeviceEntry>> readDevices(const DeviceCallLimits& limits = {});
// The same, empty on any failure.
QList<DeviceEntry> listDevices(const DeviceCallLimits& limits = {});
// A new device named `name` and its access key; none on any failure.
std::optional<QString> issueAccessKey(const QString& name, const DeviceCallLimits& limits = {});
// The same with the new device's identifier (none when the answer had none), so a key
// that could not be handed over can be revoked again.
struct IssuedDevice {
    std::optional<QString> id;
    QString key;
};
std::optional<IssuedDevice> issueDevice(const QString& name, const DeviceCallLimits& limits = {});
// True when the backend confirmed the removal with a 2xx status; the status alone
// decides, whatever the body (one past the limit is not read further).
bool revokeDevice(const QString& id, const DeviceCallLimits& limits = {});
// How many devices the backend removed (0 when its 2xx answer does not say, or says it
// in a body past the limit); none when it did not confirm with a 2xx status.
std::optional<int> clearDevices(const DeviceCallLimits& limits = {});
