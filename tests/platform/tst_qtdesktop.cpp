// The real dialogs, driven through the widgets they put on screen (offscreen platform).
#include "platform/QtDesktop.h"
#include "platform/UserInput.h"
#include "support/TestHome.h"
#include "support/TestMain.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QClipboard>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QHeaderView>

namespace {
// Runs `act` on the modal dialog once it is up, from inside its modal loop.
void whenShown(const std::function<void(QDialog*)>& act)
{
    // desktop.alert runs a modal loop and returns only when the dialog closes, so the work has to
    // come from inside that loop: this timer, which has no parent, checks every 10 ms for the
    // dialog. Each call serves one dialog and has to be made before the call that opens it.
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        // The dialog has to be both the active modal widget and visible before anything acts on
        // it.
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()); dialog && dialog->isVisible()) {
            // The timer stops before act runs, because act may spin event loops of its own (qWait,
            // QTRY_VERIFY, mouse clicks). A running timer would fire again inside them and act a
            // second time.
            poll->stop();
            // The delete is deferred because this code runs inside the timer's own timeout signal.
            poll->deleteLater();
            act(dialog);
        }
    });
    // The first check comes 10 ms after start, by which time the caller has entered the dialog's
    // modal loop.
    poll->start();
}

// Buttons are found anywhere below the dialog, in findChildren order, which need not be screen
// order; buttonsInOrderWithTheChosenOne sorts them by x itself.
QList<QPushButton*> buttonsOf(QDialog* dialog)
{
    return dialog->findChildren<QPushButton*>();
}

// Returns the first button whose text matches exactly, or nullptr. Callers click the result
// directly, so the title must be one the dialog shows.
QPushButton* button(QDialog* dialog, const QString& title)
{
    for (QPushButton* b : buttonsOf(dialog))
        if (b->text() == title)
            return b;
    return nullptr;
}

// Swallows the app's quit after the dialog layer has seen it, so the test's own loops
// keep running.
class QuitSwallower : public QObject {
public:
    // As an application-wide filter it sees every event sent to any object. The destructor removes
    // it, so tests after gestures see quits as usual.
    QuitSwallower() { qApp->installEventFilter(this); }
    ~QuitSwallower() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only a Quit aimed at the application itself is dropped; every other event passes on.
        return watched == qApp && event->type() == QEvent::Quit;
    }
};

// Return and Escape are key presses on the focused widget, Close is the window's close, and Quit
// is an application Quit event.
enum class Gesture { Return, Escape, Close, Quit };
// The dialog stayed open: the gesture was ignored.
constexpr int stays = -2;

// The shape name doubles as the title, except for "one button". A name not listed here, such as
// "image", gets only that title, and the caller fills in the rest.
Alert alertNamed(const QString& shape)
{
    Alert a;
    a.title = shape;
    if (shape == QLatin1String("one button")) {
        // With no buttons given, the alert shows a single acknowledge button, as
        // shortTextsAreWideAndPlain checks, so every gesture picks index 0.
        a.title = QStringLiteral("Пароль ещё не создан");
    } else if (shape == QLatin1String("list, harmless last")) {
        a.buttons = {QStringLiteral("Выдать код"), QStringLiteral("Отмена")};
        a.popupItems = {QStringLiteral("iPhone — Анна"), QStringLiteral("Mac — Офис")};
        // With dismissButton at 1, Esc and close pick "Отмена" while Return still picks 0: the row
        // {0, 1, 1} in gestures_data.
        a.dismissButton = 1;
    } else if (shape == QLatin1String("field, harmless last")) {
        a.buttons = {QStringLiteral("Войти"), QStringLiteral("Отмена")};
        a.fieldPlaceholder = QStringLiteral("https://net.example.org");
        a.dismissButton = 1;
    } else if (shape == QLatin1String("harmless first, destructive last")) {
        a.buttons = {QStringLiteral("Готово"), QStringLiteral("Скопировать адрес"), QStringLiteral("Закрыть доступ"),
                     QStringLiteral("Сменить сеть")};
        a.dismissButton = 0;
    } else if (shape == QLatin1String("Return cancels")) {
        a.buttons = {QStringLiteral("Обнулить"), QStringLiteral("Отмена")};
        // returnButton moves Return off the first button, so this shape answers 1 to Return, Esc
        // and close alike.
        a.returnButton = 1;
        a.dismissButton = 1;
        a.style = Alert::Style::Warning;
    } else if (shape == QLatin1String("no harmless button")) {
        // No dismissButton is set, so Esc and close leave the dialog open (stays), while Return
        // still picks 0.
        a.buttons = {QStringLiteral("Первый"), QStringLiteral("Второй")};
    }
    return a;
}
} // namespace

class QtDesktopTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // layout checks that the dialog's window title is this display name and not the alert's
        // title.
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Korvela Server"));
        // Every alert here answers the user's click, unless a test says otherwise.
        UserInput::noted();
        // The largest value keeps every alert in this file counted as prompt.
        // lateAlertIgnoresStrayKeys lowers it for its own run and puts it back at the end.
        UserInput::promptMs = std::numeric_limits<qint64>::max();
    }

    // A screen reader names each alert by its title and reads its text; a field has a
    // name of its own (a list, on Linux, is read by its choice).
    void screenReaderNames_data()
    {
        // Both rows use a field. Any other value gives a popup list instead.
        QTest::addColumn<QString>("accessory");
        QTest::addColumn<QString>("accessoryName");
        QTest::newRow("address field") << "field" << "Адрес сервера частной сети";
        // An empty name makes the field take the alert's title as its accessible name (see the
        // last comparison).
        QTest::newRow("unnamed field: the title") << "field" << "";
    }
    void screenReaderNames()
    {
        QFETCH(QString, accessory);
        QFETCH(QString, accessoryName);
        QtDesktop desktop;
        Alert alert{QStringLiteral("Свой сервер частной сети"),
                    QStringLiteral("Укажите адрес сервера частной сети вашей организации. Откроется окно входа."),
                    {QStringLiteral("Войти"), QStringLiteral("Отмена")}};
        alert.dismissButton = 1;
        alert.accessoryName = accessoryName;
        if (accessory == QLatin1String("field"))
            alert.fieldPlaceholder = QStringLiteral("https://net.example.org");
        else
            alert.popupItems = {QStringLiteral("iPhone — Анна"), QStringLiteral("Mac — Офис")};
        // The readings are copied out and compared after the alert returns, because a QCOMPARE
        // inside the lambda would only return from the lambda.
        QString name, description, fieldName;
        QAccessible::Role role = QAccessible::NoRole;
        whenShown([&](QDialog* dialog) {
            QAccessibleInterface* window = QAccessible::queryAccessibleInterface(dialog);
            name = window->text(QAccessible::Name);
            description = window->text(QAccessible::Description);
            role = window->role();
            // QtDesktop gives its field or list the object name "accessory", and that is how it is
            // found here.
            fieldName = QAccessible::queryAccessibleInterface(dialog->findChild<QWidget*>(QStringLiteral("accessory")))
                            ->text(QAccessible::Name);
            // Clicking a button ends the modal loop, so desktop.alert below returns and the
            // comparisons run.
            QTest::mouseClick(button(dialog, QStringLiteral("Отмена")), Qt::LeftButton);
        });
        desktop.alert(alert);
        QCOMPARE(role, QAccessible::Dialog);
        QCOMPARE(name, alert.title);
        QCOMPARE(description, alert.text);
        QCOMPARE(fieldName, accessoryName.isEmpty() ? alert.title : accessoryName);
    }

    // An alert that comes on its own, long after the user's last input, does not take the
    // keyboard: a Return typed into another program never chooses. Once the user turns to
    // it, keys count only after a moment; a click counts at once.
    void lateAlertIgnoresStrayKeys()
    {
        // Setting promptMs to -1 makes this alert count as coming long after the last input. The
        // old value is restored at the end of the test.
        const qint64 prompt = std::exchange(UserInput::promptMs, -1);
        QtDesktop desktop;
        // An hour-long guard is still running when Return is pressed after activation, which shows
        // that keys are ignored for a moment even once the user has turned to the alert.
        desktop.lateKeyGuardMs = 3600 * 1000;
        Alert signIn{QStringLiteral("Удалённый доступ"), QStringLiteral("Войти?"),
                     {QStringLiteral("Войти"), QStringLiteral("Отмена")}};
        signIn.dismissButton = 1;
        bool withoutFocus = false, openAfterStrayKeys = false, openWhileGuarded = false;
        whenShown([&](QDialog* dialog) {
            withoutFocus = dialog->testAttribute(Qt::WA_ShowWithoutActivating);
            // Keys go to the focus widget if there is one, otherwise to the dialog itself.
            QWidget* focus = dialog->focusWidget() ? dialog->focusWidget() : dialog;
            QTest::keyClick(focus, Qt::Key_Return);
            QTest::keyClick(focus, Qt::Key_Escape);
            openAfterStrayKeys = dialog->isVisible();
            // Activating the window stands for the user turning to it. The guard is still running,
            // so the following Return must not choose.
            dialog->activateWindow(); // the user turns to it
            QTest::keyClick(focus, Qt::Key_Return);
            openWhileGuarded = dialog->isVisible();
            // A click counts at once despite the guard, so the answer is 1, "Отмена".
            QTest::mouseClick(button(dialog, QStringLiteral("Отмена")), Qt::LeftButton);
        });
        AlertAnswer answer = desktop.alert(signIn);
        QVERIFY(withoutFocus);
        QVERIFY(openAfterStrayKeys);
        QVERIFY(openWhileGuarded);
        QCOMPARE(answer.button, 1);

        // Its moment over, the keyboard works as in any alert.
        desktop.lateKeyGuardMs = 0;
        // With the guard at 0, the same alert shown again must accept Return as soon as it is
        // active.
        whenShown([&](QDialog* dialog) {
            dialog->activateWindow();
            // Activation arrives through the event loop, so the loop waits for it, up to 30 s,
            // before typing.
            QDeadlineTimer deadline(30000);
            while (!dialog->isActiveWindow() && !deadline.hasExpired())
                QTest::qWait(10);
            QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog, Qt::Key_Return);
            // If Return did not choose, the dialog is rejected so alert returns and the comparison
            // with 0 fails instead of hanging.
            if (dialog->isVisible())
                dialog->done(QDialog::Rejected);
        });
        answer = desktop.alert(signIn);
        QCOMPARE(answer.button, 0);
        UserInput::promptMs = prompt;
    }

    // A copy from the tray that the desktop refuses is never reported as done: a small
    // window offers the copy, and its one button makes it with the user's click.
    void copyThatReallyCopies()
    {
        // Overriding clipboardRefused lets the test switch between a desktop that refuses the copy
        // and one that takes it, without a real clipboard that refuses.
        struct Refusing : QtDesktop {
            bool refused = true;
            bool clipboardRefused() const override { return refused; }
        } desktop;
        // The earlier text on the clipboard proves that nothing was written while the copy was
        // refused.
        QGuiApplication::clipboard()->setText(QStringLiteral("прежнее"));
        int copied = 0;
        // The callback counts reports of a finished copy; it must not run until the copy has
        // really happened.
        desktop.copy(QStringLiteral("секрет"), QStringLiteral("Скопировать пароль для входа"), [&] { ++copied; });
        QCOMPARE(copied, 0);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("прежнее"));
        // copyWindow gives the offering window while it is open and null once it is gone.
        QWidget* window = desktop.copyWindow();
        QVERIFY(window && window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("Скопировать пароль для входа"));
        QCOMPARE(QAccessible::queryAccessibleInterface(window)->text(QAccessible::Name),
                 QStringLiteral("Скопировать пароль для входа"));
        auto* copy = window->findChild<QPushButton*>(QStringLiteral("copy"));
        QVERIFY(copy);
        QCOMPARE(copy->text(), QStringLiteral("Скопировать"));
        QTest::mouseClick(copy, Qt::LeftButton);
        QCOMPARE(copied, 1);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("секрет"));
        // The window closes through the event loop after the click, so the check polls.
        QTRY_VERIFY(!desktop.copyWindow());

        // Where the desktop takes it, the copy is made at once, without a window.
        desktop.refused = false;
        // When the copy is accepted, the callback runs inside copy itself, so the count is already
        // 2 when copy returns.
        desktop.copy(QStringLiteral("адрес"), QStringLiteral("Скопировать адрес"), [&] { ++copied; });
        QCOMPARE(copied, 2);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("адрес"));
        QVERIFY(!desktop.copyWindow());
    }

    void gestures_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<Gesture>("gesture");
        QTest::addColumn<int>("chosen");
        // Expected indexes per gesture: -2 (stays) means the dialog was left open, and -1 means
        // closed with nothing chosen.
        const struct {
            const char* shape;
            int onReturn, onEscape, onClose;
        } shapes[] = {
            {"one button", 0, 0, 0},
            {"list, harmless last", 0, 1, 1},
            {"field, harmless last", 0, 1, 1},
            {"harmless first, destructive last", 0, 0, 0},
            {"Return cancels", 1, 1, 1},
            {"no harmless button", 0, stays, stays},
        };
        // Each shape gives four rows, so six shapes make 24.
        for (const auto& s : shapes) {
            const QString shape = QString::fromUtf8(s.shape);
            // Row names read like "Return cancels: Esc".
            QTest::addRow("%s: Return", s.shape) << shape << Gesture::Return << s.onReturn;
            QTest::addRow("%s: Esc", s.shape) << shape << Gesture::Escape << s.onEscape;
            QTest::addRow("%s: close", s.shape) << shape << Gesture::Close << s.onClose;
            // Quitting while a dialog is open chooses nothing, whatever its buttons.
            QTest::addRow("%s: quit", s.shape) << shape << Gesture::Quit << -1;
        }
    }

    void gestures()
    {
        QFETCH(QString, shape);
        QFETCH(Gesture, gesture);
        QFETCH(int, chosen);
        QtDesktop desktop;
        // The swallower lives for the whole test, so the Quit sent below reaches the dialog but
        // does not end the test application.
        QuitSwallower swallower;
        bool stayedOpen = false;
        whenShown([&](QDialog* dialog) {
            // Keys go where the user's focus is: the list, the field or a button.
            QWidget* focus = dialog->focusWidget() ? dialog->focusWidget() : dialog;
            switch (gesture) {
            case Gesture::Return:
                QTest::keyClick(focus, Qt::Key_Return);
                break;
            case Gesture::Escape:
                QTest::keyClick(focus, Qt::Key_Escape);
                break;
            case Gesture::Close:
                dialog->close();
                break;
            case Gesture::Quit: {
                QEvent quit(QEvent::Quit);
                // sendEvent delivers the Quit synchronously, so the dialog's state can be checked
                // right after.
                QCoreApplication::sendEvent(qApp, &quit);
                break;
            }
            }
            // A dialog still open after the gesture is recorded and then rejected, so alert
            // returns and its answer is ignored. For example, "no harmless button: Esc" compares
            // stays with -2.
            if (dialog->isVisible()) {
                stayedOpen = true;
                dialog->done(QDialog::Rejected);
            }
        });
        const AlertAnswer answer = desktop.alert(alertNamed(shape));
        QCOMPARE(stayedOpen ? stays : answer.button, chosen);
        // Any chosen index of 0 or more must come back with that button's title as well.
        if (!stayedOpen && chosen >= 0)
            QVERIFY(!answer.buttonTitle.isEmpty());
    }

    void layout_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("accessoryClass");
        QTest::newRow("list") << QStringLiteral("list, harmless last") << QStringLiteral("QComboBox");
        QTest::newRow("field") << QStringLiteral("field, harmless last") << QStringLiteral("QLineEdit");
        // alertNamed has no "image" shape, so layout supplies its buttons and image itself.
        QTest::newRow("image") << QStringLiteral("image") << QStringLiteral("QLabel");
    }

    // Text first, then the accessory, then the buttons; the keys go to a list or field.
    void layout()
    {
        QFETCH(QString, shape);
        QFETCH(QString, accessoryClass);
        Alert alert = alertNamed(shape);
        alert.text = QStringLiteral("Выберите конкретное устройство из пачки.");
        if (shape == QLatin1String("image")) {
            alert.buttons = {QStringLiteral("Показать в папке"), QStringLiteral("Готово")};
            alert.dismissButton = 1;
            // A 100×100 white image is asked to show at 260×260. It comes up as a QLabel, and the
            // focus goes to a button.
            alert.image = QImage(100, 100, QImage::Format_RGB32);
            alert.image.fill(Qt::white);
            alert.imageSize = QSize(260, 260);
        }
        QtDesktop desktop;
        // buttonsTop starts at INT_MAX so the min over all buttons leaves the topmost one. All
        // positions are mapped into the dialog's coordinates.
        int textBottom = 0, accessoryTop = 0, accessoryBottom = 0, buttonsTop = INT_MAX;
        QString accessoryKind, focused, windowTitle, heading;
        bool bold = false;
        whenShown([&](QDialog* dialog) {
            windowTitle = dialog->windowTitle();
            auto* headingLabel = dialog->findChild<QLabel*>(QStringLiteral("heading"));
            heading = headingLabel->text();
            bold = headingLabel->font().bold();
            auto* text = dialog->findChild<QLabel*>(QStringLiteral("text"));
            textBottom = text->mapTo(dialog, QPoint(0, text->height())).y();
            QWidget* accessory = dialog->findChild<QWidget*>(QStringLiteral("accessory"));
            accessoryKind = QString::fromLatin1(accessory->metaObject()->className());
            accessoryTop = accessory->mapTo(dialog, QPoint(0, 0)).y();
            accessoryBottom = accessory->mapTo(dialog, QPoint(0, accessory->height())).y();
            for (QPushButton* b : buttonsOf(dialog))
                buttonsTop = std::min(buttonsTop, b->mapTo(dialog, QPoint(0, 0)).y());
            QTRY_VERIFY(dialog->focusWidget());
            focused = QString::fromLatin1(dialog->focusWidget()->metaObject()->className());
            // Clicking the last button found closes the dialog; which button it is does not matter
            // to the checks.
            buttonsOf(dialog).constLast()->click();
        });
        desktop.alert(alert);
        QCOMPARE(windowTitle, QStringLiteral("Korvela Server"));
        QCOMPARE(heading, alert.title);
        QVERIFY(bold);
        QCOMPARE(accessoryKind, accessoryClass);
        QVERIFY2(textBottom <= accessoryTop, "the accessory stands below the text");
        QVERIFY2(accessoryBottom <= buttonsTop, "the buttons stand below the accessory");
        // A list or field takes the keys. An image label takes no focus, so the focus lands on a
        // button.
        QCOMPARE(focused, shape == QLatin1String("image") ? QStringLiteral("QPushButton") : accessoryClass);
    }

    // A short text stays on one line; outside text is never read as markup.
    void shortTextsAreWideAndPlain()
    {
        QtDesktop desktop;
        int textHeight = 0, lineHeight = 0;
        Qt::TextFormat format = Qt::RichText;
        QStringList shownButtons;
        whenShown([&](QDialog* dialog) {
            auto* text = dialog->findChild<QLabel*>(QStringLiteral("text"));
            textHeight = text->height();
            lineHeight = text->fontMetrics().lineSpacing();
            format = text->textFormat();
            for (QPushButton* b : buttonsOf(dialog))
                shownButtons << b->text();
            button(dialog, QStringLiteral("ОК"))->click();
        });
        // An alert with only a title and text. The <b> tag must show as text, because the label is
        // plain text.
        desktop.alert({QStringLiteral("Модели загружены"), QStringLiteral("Korvela готова к работе. <b>не жирный</b>")});
        // One line fits in less than two line spacings: with a spacing of 17 px, the text must be
        // under 34 px tall.
        QVERIFY2(textHeight < 2 * lineHeight, qPrintable(QStringLiteral("%1 px for one line of %2").arg(textHeight).arg(lineHeight)));
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(shownButtons, QStringList{acknowledgeButton});
    }

    void buttonsInOrderWithTheChosenOne()
    {
        QtDesktop desktop;
        Alert alert = alertNamed(QStringLiteral("list, harmless last"));
        // Two identical entries: the answer gives an index, not text, so picking the second still
        // reads 1.
        alert.popupItems = {QStringLiteral("iPhone — Анна"), QStringLiteral("iPhone — Анна")};
        QStringList shownButtons;
        whenShown([&](QDialog* dialog) {
            QList<QPushButton*> all = buttonsOf(dialog);
            // Sorting by x puts the buttons in screen order, left to right, before they are
            // compared with the given order.
            std::sort(all.begin(), all.end(), [dialog](QPushButton* a, QPushButton* b) {
                return a->mapTo(dialog, QPoint()).x() < b->mapTo(dialog, QPoint()).x();
            });
            for (QPushButton* b : all)
                shownButtons << b->text();
            dialog->findChild<QComboBox*>()->setCurrentIndex(1);
            button(dialog, QStringLiteral("Выдать код"))->click();
        });
        const AlertAnswer answer = desktop.alert(alert);
        QCOMPARE(shownButtons, alert.buttons);
        QCOMPARE(answer.button, 0);
        QCOMPARE(answer.buttonTitle, QStringLiteral("Выдать код"));
        QCOMPARE(answer.popupSelected, 1);

        Alert field = alertNamed(QStringLiteral("field, harmless last"));
        QString placeholder;
        QSize size;
        whenShown([&](QDialog* dialog) {
            auto* edit = dialog->findChild<QLineEdit*>();
            placeholder = edit->placeholderText();
            size = edit->size();
            // The spaces are typed on purpose: fieldText must return them untrimmed.
            QTest::keyClicks(edit, QStringLiteral("  net.example.org "));
            QTest::keyClick(edit, Qt::Key_Return);
        });
        const AlertAnswer typed = desktop.alert(field);
        QCOMPARE(typed.button, 0);
        QCOMPARE(typed.fieldText, QStringLiteral("  net.example.org "));
        QCOMPARE(placeholder, QStringLiteral("https://net.example.org"));
        // The field has a fixed size of 320×24.
        QCOMPARE(size, QSize(320, 24));
    }

    // A register of thousands of devices: the text scrolls in a box and the dialog, its
    // buttons included, stays within a screen; the last device can still be chosen.
    void longTextsScroll()
    {
        Alert alert;
        alert.title = QStringLiteral("Устройства");
        alert.text = QStringLiteral("Заведены:\n");
        // 20000 lines of text and 20000 list entries, far taller than any screen.
        for (int i = 0; i < 20000; ++i) {
            const QString name = QStringLiteral("Устройство %1").arg(i);
            alert.text += QStringLiteral("\n  • %1 — заходило: 15.12.2026 13:10").arg(name);
            alert.popupItems << name;
        }
        alert.buttons = {QStringLiteral("Отозвать"), QStringLiteral("Отмена")};
        alert.dismissButton = 1;
        QtDesktop desktop;
        int height = 0, screenHeight = 0;
        QString shown;
        whenShown([&](QDialog* dialog) {
            height = dialog->sizeHint().height();
            screenHeight = dialog->screen()->availableGeometry().height();
            // Long text goes into a QPlainTextEdit named "text". If none is found, shown stays
            // empty and the comparison fails.
            if (auto* view = dialog->findChild<QPlainTextEdit*>(QStringLiteral("text")))
                shown = view->toPlainText();
            // Index 19999 is the last entry, which shows that the list still reaches its end.
            dialog->findChild<QComboBox*>()->setCurrentIndex(19999);
            button(dialog, QStringLiteral("Отозвать"))->click();
        });
        const AlertAnswer answer = desktop.alert(alert);
        QVERIFY2(height > 0 && height < screenHeight,
                 qPrintable(QStringLiteral("%1 px tall on a screen of %2").arg(height).arg(screenHeight)));
        QCOMPARE(shown, alert.text);
        QCOMPARE(answer.popupSelected, 19999);
    }

    // The code-file chooser, Qt's own, starts in the given folder and speaks Russian
    // throughout: its texts, and sizes and dates in Russian form whatever the
    // environment's locale, in columns wide enough to show them whole.
    void fileChooserInRussian()
    {
        QVERIFY2(installRussianQtTexts(), "the Russian catalogue of Qt is installed");
        // Qt's chooser keeps its column widths and history in the user's settings.
        TestHome home;
        QTemporaryDir downloads;
        QDir(downloads.path()).mkdir(QStringLiteral("Папка с кодами"));
        const QString codes = QDir(downloads.path()).filePath(QStringLiteral("Коды отдела.korvela"));
        {
            QFile file(codes);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 1086 bytes show in the size column as "1,1 КБ": one decimal, a comma, and a no-break
            // space.
            file.write(QByteArray(1086, 'k'));
            // Flushing first keeps buffered bytes from being written at close after the time is
            // set, which would move the modification time.
            QVERIFY(file.flush()); // written before the time is set
            QVERIFY(file.setFileTime(QDateTime(QDate(2026, 12, 15), QTime(13, 10)), QFileDevice::FileModificationTime));
        }
        QtDesktop desktop;
        QString directory, folderType;
        QStringList texts, row;
        bool native = true;
        QList<int> widths, needed;
        whenShown([&](QDialog* dialog) {
            auto* chooser = qobject_cast<QFileDialog*>(dialog);
            // The check must find Qt's own widget chooser, because only that one has the labels,
            // model and tree view read here.
            native = !chooser->testOption(QFileDialog::DontUseNativeDialog);
            directory = chooser->directory().absolutePath();
            for (QLabel* label : chooser->findChildren<QLabel*>())
                if (label->isVisible())
                    texts << label->text();
            for (QPushButton* b : chooser->findChildren<QPushButton*>())
                if (b->isVisible())
                    texts << b->text();
            auto* model = chooser->findChild<QFileSystemModel*>();
            // The model fills in the background, so the folder's index is waited for.
            const QModelIndex folder = model->index(QDir(downloads.path()).filePath(QStringLiteral("Папка с кодами")));
            QTRY_VERIFY(folder.isValid());
            folderType = model->type(folder);
            // The file's row as the detailed view shows it.
            auto* view = chooser->findChild<QTreeView*>(QStringLiteral("treeView"));
            QAbstractItemModel* shown = view->model();
            QModelIndex file;
            // Matching starts at the first row under the view's root. value(0) gives an invalid
            // index until the row appears, so QTRY_VERIFY keeps polling.
            QTRY_VERIFY((file = shown->match(view->rootIndex().isValid() ? shown->index(0, 0, view->rootIndex())
                                                                           : QModelIndex(),
                                             Qt::DisplayRole, QStringLiteral("Коды отдела.korvela"), 1,
                                             Qt::MatchExactly)
                                    .value(0))
                           .isValid());
            // Columns 0 to 3 are name, size, type and date, as the expected row shows.
            for (int column = 0; column < 4; ++column) {
                row << file.siblingAtColumn(column).data().toString();
                widths << view->header()->sectionSize(column);
                // The cast reaches the public sizeHintForColumn of QAbstractItemView, which
                // QTreeView overrides as protected.
                needed << static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column);
            }
            // Rejecting the chooser makes chooseFile return nullopt, as compared below.
            chooser->reject();
        });
        QCOMPARE(desktop.chooseFile({QStringLiteral("Выберите файл кода подключения"), QStringLiteral("Подключить"),
                                     {QStringLiteral("*.korvela")}, downloads.path()}),
                 std::nullopt);
        QVERIFY(!native);
        QCOMPARE(directory, QDir(downloads.path()).absolutePath());
        QCOMPARE(folderType, QStringLiteral("Папка"));
        QVERIFY(texts.contains(QStringLiteral("Подключить")));
        // Both "Cancel" and "&Cancel" are checked, since the English button may carry a mnemonic.
        for (const char* english : {"Look in:", "File &name:", "Files of type:", "Cancel", "&Cancel"})
            QVERIFY2(!texts.contains(QString::fromLatin1(english)), english);
        QVERIFY(texts.contains(QStringLiteral("Перейти к:")));
        QCOMPARE(row, (QStringList{"Коды отдела.korvela", "1,1\u00A0КБ", "Файл кода подключения", "15.12.2026 13:10"}));
        // Only the size, type and date columns must be wide enough for their contents; the name
        // column is left out.
        for (int column = 1; column < 4; ++column)
            QVERIFY2(widths[column] >= needed[column], qPrintable(row[column]));
    }
};

KORVELA_TEST(QtDesktopTest)
#include "tst_qtdesktop.moc"
