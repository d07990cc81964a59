#include "platform/QtDesktop.h"

#include "platform/Programs.h"
#include "platform/UserInput.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>
#include <QTreeView>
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

// Ignores the keyboard in a window for a moment after it becomes active: a window that
// appeared on its own must not turn a key typed for another program into a choice.
class KeyGuard : public QObject {
public:
    KeyGuard(QWidget& window, int ms)
        : window(&window)
        , ms(ms)
    {
        window.installEventFilter(this);
        qApp->installEventFilter(this);
    }
    ~KeyGuard() override { qApp->removeEventFilter(this); }
    bool guarding() const { return since.isValid() && since.elapsed() < ms; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == window && event->type() == QEvent::WindowActivate && !since.isValid())
            since.start();
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride
            && event->type() != QEvent::KeyRelease)
            return false;
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !window || widget->window() != window)
            return false;
        // Before the window was ever active no key can reach it; after, for a moment, none counts.
        return !since.isValid() || guarding();
    }

private:
    QPointer<QWidget> window;
    const int ms;
    QElapsedTimer since;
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

// A long text (a register of thousands of devices) in a label would be laid out whole
// on the main thread and stand taller than the screen: it scrolls in a box of this many
// lines instead, laid out only as far as it is seen.
constexpr int longTextLines = 20;

QWidget* textView(const QString& text)
{
    if (text.count(QLatin1Char('\n')) < longTextLines && text.size() <= 2000)
        return plainLabel(text);
    auto* view = new QPlainTextEdit;
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setFocusPolicy(Qt::NoFocus);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setPlainText(text);
    const int frame = 2 * (view->frameWidth() + int(view->document()->documentMargin()));
    view->setMinimumWidth(textWidth);
    view->setFixedHeight(longTextLines * view->fontMetrics().lineSpacing() + frame);
    return view;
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
const QString codeFileType = QStringLiteral("Файл кода подключения");
class RussianIconProvider : public QFileIconProvider {
public:
    QString type(const QFileInfo& info) const override
    {
        if (info.isDir())
            return info.isRoot() ? QStringLiteral("Диск") : QStringLiteral("Папка");
        const QString suffix = info.suffix();
        if (suffix.compare(QLatin1String("korvela"), Qt::CaseInsensitive) == 0)
            return codeFileType;
        if (suffix.compare(QLatin1String("txt"), Qt::CaseInsensitive) == 0)
            return QStringLiteral("Текстовый файл");
        return suffix.isEmpty() ? QStringLiteral("Файл") : QStringLiteral("Файл %1").arg(suffix);
    }
};

const QLocale russian(QLocale::Russian, QLocale::Russia);

// "512 байт", "1,1 КБ", "4,7 ГБ": as the app writes sizes elsewhere, in units of 1024
// (Qt's own form keeps the English unit names).
QString russianSize(qint64 bytes)
{
    if (bytes < 1024) {
        const qint64 last = bytes % 10, lastTwo = bytes % 100;
        const bool few = last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14);
        return QStringLiteral("%1 %2").arg(bytes).arg(few ? QStringLiteral("байта") : QStringLiteral("байт"));
    }
    static const char16_t* const units[] = {u"КБ", u"МБ", u"ГБ", u"ТБ"};
    double value = double(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return russian.toString(value, 'f', 1) + QChar(0x00A0) + QString::fromUtf16(units[unit]);
}

// The chooser's size and date columns as a Russian reader writes them ("1,1 КБ",
// "15.12.2026 13:10"): the file system model itself follows the environment's locale,
// which is often C.
class RussianDetails : public QIdentityProxyModel {
public:
    enum Column { Size = 1, Date = 3 };

    QVariant data(const QModelIndex& index, int role) const override
    {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || !files || (index.column() != Size && index.column() != Date))
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        if (index.column() == Size)
            return files->isDir(source) ? QString() : russianSize(files->size(source));
        return russian.toString(files->lastModified(source), QLocale::ShortFormat);
    }
};

// Columns wide enough for the longest type and a full date and time.
void widenColumns(QFileDialog& dialog)
{
    auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!view)
        return;
    const QFontMetrics metrics(view->font());
    // What the view adds around a cell's text.
    const int padding = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1) + 12;
    QHeaderView* header = view->header();
    const auto fit = [&](int column, const QString& longest) {
        header->resizeSection(column, qMax(header->sectionSize(column), metrics.horizontalAdvance(longest) + padding));
    };
    fit(RussianDetails::Size, russianSize(1023LL * 1024 * 1024 + 1000 * 1024));
    fit(2, codeFileType);
    fit(RussianDetails::Date, russian.toString(QDateTime(QDate(2088, 12, 28), QTime(20, 48)), QLocale::ShortFormat));
}
} // namespace

AlertAnswer QtDesktop::alert(const Alert& alert)
{
    // The answer to a click just made takes the keyboard; one that comes on its own,
    // while the app has no window in front, does not (see lateKeyGuardMs).
    const bool late = !UserInput::recent() && !QGuiApplication::focusWindow();
    if (!late)
        bringToFront();
    AlertDialog dialog;
    dialog.setWindowTitle(QGuiApplication::applicationDisplayName());
    // A screen reader names the window by what it is about, not by the app.
    dialog.setAccessibleName(alert.title);
    if (alert.text.size() <= 2000)
        dialog.setAccessibleDescription(alert.text);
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
    QWidget* body = textView(alert.text);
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
        // Sized by its longest item only while that is cheap: thousands of entries are
        // not measured one by one on the main thread.
        if (alert.popupItems.size() > 200) {
            popup->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            popup->setMinimumContentsLength(40);
        }
        popup->addItems(alert.popupItems);
        popup->setCurrentIndex(alert.popupSelected);
        popup->setMinimumWidth(260);
        popup->setAccessibleName(alert.accessoryName.isEmpty() ? alert.title : alert.accessoryName);
        accessory = popup;
    } else if (alert.fieldPlaceholder) {
        field = new QLineEdit;
        field->setPlaceholderText(*alert.fieldPlaceholder);
        field->setFixedSize(alert.fieldSize);
        field->setAccessibleName(alert.accessoryName.isEmpty() ? alert.title : alert.accessoryName);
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

    std::optional<KeyGuard> guard;
    if (late) {
        dialog.setAttribute(Qt::WA_ShowWithoutActivating);
        guard.emplace(dialog, lateKeyGuardMs);
    }
    QTimer::singleShot(0, &dialog, [&dialog, focus, late] {
        dialog.raise();
        if (!late)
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
    // Qt's own chooser, which speaks Russian whatever the desktop's would.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    RussianIconProvider types;
    dialog.setIconProvider(&types);
    dialog.setProxyModel(new RussianDetails);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setWindowTitle(panel.message);
    dialog.setLabelText(QFileDialog::Accept, panel.confirmButton);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(panel.nameFilters.join(QLatin1Char(' ')));
    if (!panel.folder.isEmpty())
        dialog.setDirectory(panel.folder);
    widenColumns(dialog);
    // Room for the name and every column beside it.
    dialog.resize(dialog.size().expandedTo(QSize(860, 500)));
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

Alert cannotOpen(const QUrl& url)
{
    if (!url.isLocalFile())
        return {QStringLiteral("Браузер не открылся"),
                QStringLiteral("Откройте адрес %1 в браузере сами.").arg(url.toString())};
    const QString path = QDir::toNativeSeparators(url.toLocalFile());
    if (QFileInfo(path).isDir())
        return {QStringLiteral("Файловый менеджер не открылся"),
                QStringLiteral("Откройте папку %1 в файловом менеджере сами.").arg(path)};
    return {QStringLiteral("Файл не открылся"),
            QStringLiteral("Для файла %1 не нашлось программы, которая его показывает.").arg(path)};
}

bool QtDesktop::open(const QUrl& url)
{
    // On Linux the opener's own answer counts: it is there but finds no browser or file
    // manager more often than it is missing, and then exits with an error that Qt,
    // which starts it detached, never sees.
    const QString opener = profile.kind == PlatformProfile::Kind::Linux
                               ? QStandardPaths::findExecutable(QString::fromLatin1(Programs::opener))
                               : QString();
    if (opener.isEmpty())
        return QDesktopServices::openUrl(url);
    auto* process = new QProcess(qApp);
    process->setProgram(opener);
    process->setArguments({url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, qApp, [this, process, url](int code, QProcess::ExitStatus status) {
        process->deleteLater();
        if (status == QProcess::NormalExit && code != 0)
            alert(cannotOpen(url));
    });
    process->start();
    if (!process->waitForStarted(5000)) {
        delete process;
        return false;
    }
    return true;
}

void QtDesktop::reveal(const QString& path)
{
    // Selects the file in the file manager; where nobody takes the call, its folder opens.
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    carryOut(profile.revealCall(path), trayIcon, [this, folder] {
        if (!open(folder))
            alert(cannotOpen(folder));
    });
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

bool QtDesktop::clipboardRefused() const
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && !QGuiApplication::focusWindow();
}

void QtDesktop::copy(const QString& text, const QString& title, std::function<void()> copied)
{
    if (!clipboardRefused()) {
        setClipboardText(text);
        if (clipboardText() == text) {
            if (copied)
                copied();
            return;
        }
    }
    // One click in a window of the app is input the desktop accepts: the button copies.
    delete copier;
    auto* window = new QDialog(nullptr, Qt::Window | Qt::WindowCloseButtonHint);
    copier = window;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    window->setAccessibleName(title);
    auto* note = plainLabel(QStringLiteral("Рабочий стол разрешает копировать только из окна программы: нажмите «Скопировать»."));
    note->setObjectName(QStringLiteral("text"));
    auto* button = new QPushButton(QStringLiteral("Скопировать"));
    button->setObjectName(QStringLiteral("copy"));
    button->setDefault(true);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(note);
    layout->addWidget(button, 0, Qt::AlignRight);
    QObject::connect(button, &QPushButton::clicked, window, [this, window, text, copied = std::move(copied)] {
        setClipboardText(text);
        if (clipboardText() != text)
            return; // still refused: the window stays, the user may try again
        if (copied)
            copied();
        window->close();
    });
    button->setFocus();
    window->show();
    window->raise();
    window->activateWindow();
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
