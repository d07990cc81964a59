#pragma once

#include "devices/DeviceApi.h"
#include "enroll/Keyring.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class Desktop;
class FlowHost;
class Waiting;

// "Устройства…": the backend's devices, handing a free code of the key ring to another
// device, revoking one device, clearing them all. The device calls run off the main
// thread behind the waiting window. Main thread only.
class DevicesFlow : public QObject {
    Q_OBJECT
public:
    DevicesFlow(Desktop& desktop, Waiting& waiting, FlowHost& host, DeviceCallLimits limits = {},
                QObject* parent = nullptr);

    // The backend's device list, then its dialog: add one, revoke one, clear them all.
    void manageDevices();
    // Hands a free code of the key ring to another device: clipboard, a device file on
    // the Desktop with the network name and a fresh access key, a QR code for phones.
    void addDevice();
    // Ends the flow: a call still under way shows nothing when it returns, and the entry
    // points do nothing more.
    void shutDown();

    // A device call is under way; "Устройства…" meanwhile only brings the waiting window forward.
    bool busy() const { return devicesBusy; }

private:
    // Runs one blocking device call off the main thread, then `then` with its result;
    // the waiting window shows `note` if the answer is slow to come.
    template <typename T>
    void call(const QString& note, std::function<T()> work, std::function<void(T)> then);
    // True (and the waiting window brought forward) while a call runs; also after shutDown.
    bool stillBusy();
    // The backend's devices (none when it did not give its register) and the main
    // dialog's text for them.
    struct DeviceList {
        std::optional<QList<DeviceEntry>> devices;
        QString text;
    };
    // Why an access key the backend sent was not handed over.
    enum class KeyRefusal {
        None,
        BreaksLine, // a line break or another control character: no one line of the file
        TooLong,    // the file's text with it would not fit a QR code
    };
    // What the device file needs, made off the main thread: the access key (none when
    // the backend gave no usable one, and why), the file's text, and its QR code for a phone.
    struct PreparedDevice {
        std::optional<IssuedDevice> issued;
        KeyRefusal refused = KeyRefusal::None;
        QString text;
        std::optional<QImage> qr;
    };
    // The device list's dialog and its actions, once the list has come.
    void presentDevices(const DeviceList& list);
    // The device file and the result alert, once the access key was asked for.
    void deviceReady(Keyring keyring, const Keyring::Slot& slot, const PreparedDevice& prepared);
    void revoke(const QList<DeviceEntry>& devices);
    void clear(const std::optional<QList<DeviceEntry>>& devices);
    void clearDone(const std::optional<int>& removed);
    // Says that the key ring file is damaged, so no code can be handed out now.
    void keyringDamaged();

    Desktop& ui;
    Waiting& waiting;
    FlowHost& host;
    const DeviceCallLimits limits;
    bool devicesBusy = false;
    bool ended = false;
};
