#include "platform/QtDesktop.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>
#include <functional>

namespace {
// Wide enough that a short text stays on one or two lines.
constexpr int textWidth = 400;

// An alert laid out as people read it: the bold title, the text, the accessory, the
// buttons. Return presses the default button; Esc and the close button choose the
// harmless button or, without one, do nothing.
class AlertDialog : public QDialog {
public:
    int chosen = -1;
    std::optional<int> harmless;

    void choose(int index)
    {
        chosen = index;
        accept();
    }

    // Ends the dialog without a choice (the app is quitting).
    void abandon()
    {
        chosen = -1;
        QDialog::reject();
    }

    void reject() override
    {
        if (harmless)
            choose(*harmless);
    }
};

// While an alert is open, the app's quit ends it without a choice; otherwise the quit
// would close it like the close button, or be refused by an alert that ignores close.
class QuitWatch : public QObject {
public:
    explicit QuitWatch(AlertDialog& dialog)
        : dialog(&dialog)
    {
        qApp->installEventFilter(this);
    }
    ~QuitWatch() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == qApp && event->type() == QEvent::Quit && dialog)
            dialog->abandon();
        return false;
    }

private:
    QPointer<AlertDialog> dialog;
};

QLabel* plainLabel(const QString& text)
{
    auto* label = new QLabel(text);
    // Texts can carry outside words (release notes, tool output): never read them as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setMinimumWidth(textWidth);
    return label;
}

// Hands `call` to the desktop without waiting for it; `failed` runs on the main thread
// when nobody took it (no such service on the bus, a program that did not start, no
// tray icon).
void carryOut(const DesktopCall& call, QSystemTrayIcon* tray, const std::function<void()>& failed)
{
    if (const auto* bus = std::get_if<BusCall>(&call)) {
        QDBusMessage message =
            QDBusMessage::createMethodCall(bus->service, bus->objectPath, bus->interface, bus->method);
        message.setArguments(bus->arguments);
        // The answer comes as an event: a file manager started on demand must not hold the
        // user's input meanwhile. Three seconds without one count as nobody.
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message, 3000), qApp);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [watcher, failed] {
            if (watcher->isError())
                failed();
            watcher->deleteLater();
        });
    } else if (const auto* program = std::get_if<ProgramCall>(&call)) {
        QProcess process;
        process.setProgram(program->program);
        process.setArguments(program->arguments);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        if (!process.startDetached())
            failed();
    } else if (const auto* message = std::get_if<TrayMessage>(&call)) {
        if (tray)
            tray->showMessage(message->title, message->text);
        else
            failed();
    }
}

// The file chooser's type column: Qt's catalogue has no Russian for these.
class RussianIconProvider : public QFileIconProvider {
public:
    QString type(const QFileInfo& info) const override
    {
        if (info.isDir())
            return info.isRoot() ? QStringLiteral("Диск") : QStringLiteral("Папка");
        const QString suffix = info.suffix();
        return suffix.isEmpty() ? QStringLiteral("Файл") : QStringLiteral("Файл %1").arg(suffix);
    }
};
} // namespace

AlertAnswer QtDesktop::alert(const Alert& alert)
{
    bringToFront();
    AlertDialog dialog;
    dialog.setWindowTitle(QGuiApplication::applicationDisplayName());
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    const QStringList titles = alert.buttons.isEmpty() ? QStringList{acknowledgeButton} : alert.buttons;
    // One button is harmless by nature; of several, only the one the alert names.
    dialog.harmless = alert.dismissButton;
    if (titles.size() == 1)
        dialog.harmless = 0;

    auto* icon = new QLabel;
    const QStyle::StandardPixmap kind = alert.style == Alert::Style::Warning ? QStyle::SP_MessageBoxWarning
                                                                              : QStyle::SP_MessageBoxInformation;
    const int iconSize = dialog.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &dialog);
    icon->setPixmap(dialog.style()->standardIcon(kind, nullptr, &dialog).pixmap(iconSize, iconSize));
    icon->setAlignment(Qt::AlignTop);

    auto* heading = plainLabel(alert.title);
    heading->setObjectName(QStringLiteral("heading"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    auto* body = plainLabel(alert.text);
    body->setObjectName(QStringLiteral("text"));
    body->setVisible(!alert.text.isEmpty());

    auto* column = new QVBoxLayout;
    column->addWidget(heading);
    column->addWidget(body);

    QComboBox* popup = nullptr;
    QLineEdit* field = nullptr;
    QWidget* accessory = nullptr;
    if (!alert.popupItems.isEmpty()) {
        popup = new QComboBox;
        popup->addItems(alert.popupItems);
        popup->setCurrentIndex(alert.popupSelected);
        popup->setMinimumWidth(260);
        accessory = popup;
    } else if (alert.fieldPlaceholder) {
        field = new QLineEdit;
        field->setPlaceholderText(*alert.fieldPlaceholder);
        field->setFixedSize(alert.fieldSize);
        accessory = field;
    } else if (!alert.image.isNull()) {
        auto* picture = new QLabel;
        if (alert.imageSize.isEmpty()) {
            picture->setPixmap(QPixmap::fromImage(alert.image));
        } else {
            picture->setPixmap(QPixmap::fromImage(
                alert.image.scaled(alert.imageSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
            picture->setFixedSize(alert.imageSize);
            picture->setAlignment(Qt::AlignCenter);
        }
        accessory = picture;
    }
    if (accessory) {
        accessory->setObjectName(QStringLiteral("accessory"));
        column->addSpacing(6);
        column->addWidget(accessory, 0, Qt::AlignLeft);
    }

    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addSpacing(8);
    top->addLayout(column, 1);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    QList<QPushButton*> buttons;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        auto* button = new QPushButton(titles.at(i));
        // Return means the default button only, wherever the focus is.
        button->setAutoDefault(false);
        QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, i] { dialog.choose(static_cast<int>(i)); });
        row->addWidget(button);
        buttons << button;
    }
    const int returnIndex = alert.returnButton.value_or(0);
    QPushButton* defaultButton = returnIndex >= 0 ? buttons.value(returnIndex) : nullptr;
    if (defaultButton)
        defaultButton->setDefault(true);

    auto* layout = new QVBoxLayout(&dialog);
    layout->addLayout(top);
    layout->addSpacing(10);
    layout->addLayout(row);

    // The list or field takes the keys; without one, the default button (or the
    // harmless one), never a button that changes something by a stray Space.
    QWidget* focus = popup || field ? accessory : nullptr;
    if (!focus)
        focus = defaultButton ? defaultButton : buttons.value(dialog.harmless.value_or(-1));
    if (focus)
        focus->setFocus();

    QTimer::singleShot(0, &dialog, [&dialog, focus] {
        dialog.raise();
        dialog.activateWindow();
        if (focus)
            focus->setFocus();
    });
    QuitWatch quitWatch(dialog);
    dialog.exec();

    AlertAnswer answer;
    answer.button = dialog.chosen;
    answer.buttonTitle = titles.value(dialog.chosen);
    answer.popupSelected = popup ? popup->currentIndex() : -1;
    answer.fieldText = field ? field->text() : QString();
    return answer;
}

std::optional<QString> QtDesktop::chooseFile(const OpenPanel& panel)
{
    bringToFront();
    QFileDialog dialog;
    RussianIconProvider types;
    dialog.setIconProvider(&types);
    dialog.setWindowTitle(panel.message);
    dialog.setLabelText(QFileDialog::Accept, panel.confirmButton);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(panel.nameFilters.join(QLatin1Char(' ')));
    if (!panel.folder.isEmpty())
        dialog.setDirectory(panel.folder);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

bool installRussianQtTexts()
{
    static QTranslator* texts = nullptr;
    if (texts)
        return true;
    auto* translator = new QTranslator(qApp);
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    texts = translator;
    return true;
}

QtDesktop::QtDesktop(const PlatformProfile& profile)
    : profile(profile)
{
}

bool QtDesktop::open(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

void QtDesktop::reveal(const QString& path)
{
    // Selects the file in the file manager; where nobody takes the call, its folder opens.
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    carryOut(profile.revealCall(path), trayIcon, [folder] { QDesktopServices::openUrl(folder); });
}

void QtDesktop::setClipboardText(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

QString QtDesktop::clipboardText() const
{
    return QGuiApplication::clipboard()->text();
}

void QtDesktop::bringToFront()
{
    // A tray app has no window of its own to raise: each dialog raises and activates
    // itself when it appears (see alert).
}

void QtDesktop::notify(const QString& title, const QString& text)
{
    // Without a notification service (or a tray icon) the notice is simply not shown: the
    // tray icon and the status line still tell.
    carryOut(profile.noticeCall(title, text), trayIcon, [] {});
}

void QtDesktop::setTrayIcon(QSystemTrayIcon* icon)
{
    trayIcon = icon;
}
