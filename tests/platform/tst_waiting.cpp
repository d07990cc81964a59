#include "platform/UserInput.h"
#include "platform/Waiting.h"
#include "support/TestMain.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

class WaitingTest : public QObject {
    Q_OBJECT
private slots:
    void updateAndHideBeforeShowDoNothing()
    {
        Waiting waiting;
        waiting.update(this, QStringLiteral("текст"));
        waiting.hide(this);
        QVERIFY(!waiting.window());
        QVERIFY(!waiting.visible());
    }

    void panelShape()
    {
        // Shown on its own, long after any input: it leaves the keyboard where it is.
        const qint64 prompt = std::exchange(UserInput::promptMs, -1);
        Waiting waiting;
        waiting.show(this, QStringLiteral("Загружаю модель…"));
        QWidget* panel = waiting.window();
        QVERIFY(panel);
        QVERIFY(waiting.visible());
        QCOMPARE(panel->size(), QSize(340, 92));
        QVERIFY(panel->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(panel->testAttribute(Qt::WA_ShowWithoutActivating));
        QCOMPARE(waiting.label()->geometry(), QRect(58, 92 - 30 - 32, 258, 32));
        QCOMPARE(waiting.label()->text(), QStringLiteral("Загружаю модель…"));
        QVERIFY(!QApplication::activeWindow());
        UserInput::promptMs = prompt;
    }

    void reusedAndNotRecentred()
    {
        Waiting waiting;
        waiting.show(this, QStringLiteral("один"));
        QWidget* panel = waiting.window();
        panel->move(panel->pos() + QPoint(37, 11)); // the user dragged it
        const QPoint moved = panel->pos();
        waiting.show(this, QStringLiteral("два"));
        QCOMPARE(waiting.window(), panel);
        QCOMPARE(panel->pos(), moved);
        QCOMPARE(waiting.label()->text(), QStringLiteral("два"));

        waiting.hide(this);
        QVERIFY(!waiting.visible());
        waiting.update(this, QStringLiteral("три")); // the work has ended: nothing changes
        QVERIFY(!waiting.visible());
        QCOMPARE(waiting.label()->text(), QStringLiteral("два"));
        waiting.show(this, QStringLiteral("четыре"));
        QCOMPARE(waiting.window(), panel);
        QCOMPARE(panel->pos(), moved);
    }

    // A text longer than two lines shows whole: the panel widens, then wraps onto more
    // lines, from the longest texts the app shows to a short one.
    void textsShowWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("stoppable");
        QTest::newRow("publishing") << QStringLiteral("Открываю доступ и выпускаю сертификат — это может занять несколько минут…") << false;
        QTest::newRow("joining, long names")
            << QStringLiteral("Подключаю устройство «macbook-pro-glavnogo-bukhgaltera-2» к сети headscale.office-network.korvela-example.ru…")
            << false;
        QTest::newRow("a model download, stoppable")
            << QStringLiteral("qwen3-embedding:8b — 100% из 4.7 ГБ  ·  3\u00A0из\u00A03") << true;
        QTest::newRow("short") << QStringLiteral("Закрываю удалённый доступ…") << false;
    }
    void textsShowWhole()
    {
        QFETCH(QString, text);
        QFETCH(bool, stoppable);
        Waiting waiting;
        waiting.show(this, text, stoppable ? std::function<void()>([] {}) : nullptr);
        QLabel* label = waiting.label();
        QWidget* panel = waiting.window();
        QCOMPARE(label->text(), text);
        QVERIFY2(label->heightForWidth(label->width()) <= label->height(), qPrintable(text));
        QVERIFY(panel->rect().contains(label->geometry()));
        QVERIFY(panel->width() >= 340 && panel->height() >= 92);
        QVERIFY(panel->width() <= 540); // never wider than a sane panel
        if (stoppable)
            QVERIFY(waiting.cancelButton()->geometry().top() >= label->geometry().bottom());
        // Two lines at the usual width keep the usual panel.
        QFontMetrics metrics(label->font());
        if (metrics.boundingRect(QRect(0, 0, 258, 1000), Qt::TextWordWrap, text).height() < 3 * metrics.lineSpacing())
            QCOMPARE(panel->size(), QSize(340, stoppable ? 92 + 36 : 92));

        // A short text afterwards brings the usual panel back.
        waiting.show(this, QStringLiteral("Коротко"));
        QCOMPARE(panel->size(), QSize(340, 92));
        QCOMPARE(label->geometry(), QRect(58, 92 - 30 - 32, 258, 32));
    }

    // Only a text far beyond anything the app says is cut, with "…", at the widest panel.
    void endlessTextIsCut()
    {
        Waiting waiting;
        QString text;
        for (int i = 0; i < 40; ++i)
            text += QStringLiteral("очень длинное название модели ");
        waiting.show(this, text);
        const QString shown = waiting.label()->text();
        QVERIFY(shown.endsWith(QChar(0x2026)));
        QVERIFY(shown.size() < text.size());
        QCOMPARE(waiting.text(), text);
        QLabel* label = waiting.label();
        QVERIFY(label->heightForWidth(label->width()) <= label->height());
        QVERIFY(waiting.window()->rect().contains(label->geometry()));
        QVERIFY(waiting.window()->width() <= 540);
    }

    // "Прервать" is there only for work that can be stopped, and stops it once.
    void cancelOffer()
    {
        Waiting waiting;
        int cancelled = 0;
        waiting.show(this, QStringLiteral("Загружаю a… (1\u00A0из\u00A02)"), [&] { ++cancelled; });
        QPushButton* button = waiting.cancelButton();
        QVERIFY(button && button->isVisible());
        QCOMPARE(button->text(), QStringLiteral("Прервать"));
        QCOMPARE(waiting.window()->width(), 340);
        // Below the text, inside the panel, and reachable by keyboard.
        QVERIFY(button->geometry().top() >= waiting.label()->geometry().bottom());
        QVERIFY(waiting.window()->rect().contains(button->geometry()));
        QCOMPARE(button->focusPolicy(), Qt::StrongFocus);
        waiting.update(this, QStringLiteral("a — 5% из 1.0 ГБ"));
        QVERIFY(button->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(cancelled, 1);

        waiting.show(this, QStringLiteral("Спрашиваю сервер обновлений…")); // work that cannot be stopped
        QVERIFY(!button->isVisible());
        QCOMPARE(waiting.window()->size(), QSize(340, 92));
        waiting.show(this, QStringLiteral("снова"), [&] { ++cancelled; });
        waiting.hide(this);
        waiting.show(this, QStringLiteral("без кнопки"));
        QVERIFY(!waiting.cancellable());
        QCOMPARE(cancelled, 1);
    }

    // Work shown later covers earlier work still under way; when it ends, the earlier
    // work comes back with its latest text and its "Прервать".
    void laterWorkCoversEarlierWork()
    {
        Waiting waiting;
        const int download = 0, check = 0;
        int cancelled = 0;
        waiting.show(&download, QStringLiteral("Загружаю a…"), [&] { ++cancelled; });
        waiting.show(&check, QStringLiteral("Спрашиваю сервер обновлений…"));
        QVERIFY(!waiting.cancellable());
        waiting.update(&download, QStringLiteral("a — 50% из 1.0 ГБ")); // behind: not on screen
        QCOMPARE(waiting.label()->text(), QStringLiteral("Спрашиваю сервер обновлений…"));

        waiting.hide(&check);
        QVERIFY(waiting.visible());
        QCOMPARE(waiting.text(), QStringLiteral("a — 50% из 1.0 ГБ"));
        QVERIFY(waiting.cancellable());
        QVERIFY(waiting.cancelButton()->isVisible() && waiting.cancelButton()->isEnabled());

        // Ending work that is not on screen changes nothing there; raising brings it back.
        waiting.show(&check, QStringLiteral("снова"));
        QVERIFY(waiting.raise(&download));
        QCOMPARE(waiting.text(), QStringLiteral("a — 50% из 1.0 ГБ"));
        waiting.hide(&check);
        QCOMPARE(waiting.text(), QStringLiteral("a — 50% из 1.0 ГБ"));
        QVERIFY(!waiting.raise(&check));
        QTest::mouseClick(waiting.cancelButton(), Qt::LeftButton);
        QCOMPARE(cancelled, 1);
        waiting.hide(&download);
        QVERIFY(!waiting.visible());
    }

    // Shown as the answer to a click, the window takes the keyboard: "Прервать" has the
    // focus, and Space or Return stops the work, once.
    void keyboardStops_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Space") << int(Qt::Key_Space);
        QTest::newRow("Return") << int(Qt::Key_Return);
    }
    void keyboardStops()
    {
        QFETCH(int, key);
        UserInput::noted();
        Waiting waiting;
        int cancelled = 0;
        waiting.show(this, QStringLiteral("Загружаю a…"), [&] { ++cancelled; });
        QVERIFY(!waiting.window()->testAttribute(Qt::WA_ShowWithoutActivating));
        QTRY_VERIFY(waiting.cancelButton()->hasFocus());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QTest::keyClick(waiting.cancelButton(), Qt::Key(key));
        QCOMPARE(cancelled, 1);
        waiting.hide(this);
    }

    // A screen reader hears an alert with the window's text, and what stops the work.
    void announcedWithItsText()
    {
        Waiting waiting;
        waiting.show(this, QStringLiteral("Проверяю подключение к частной сети…"));
        QAccessibleInterface* panel = QAccessible::queryAccessibleInterface(waiting.window());
        QVERIFY(panel);
        QCOMPARE(panel->role(), QAccessible::AlertMessage);
        QCOMPARE(panel->text(QAccessible::Name), QStringLiteral("Проверяю подключение к частной сети…"));
        waiting.show(this, QStringLiteral("Загружаю a…"), [] {});
        QCOMPARE(panel->text(QAccessible::Name), QStringLiteral("Загружаю a…"));
        QVERIFY(panel->text(QAccessible::Description).contains(QStringLiteral("Прервать")));
        waiting.update(this, QStringLiteral("a — 5% из 1.0 ГБ"));
        QCOMPARE(panel->text(QAccessible::Name), QStringLiteral("a — 5% из 1.0 ГБ"));
    }

    // Waiting for an answer shows the window at once, so the click is answered; a quick
    // answer does not make it flash: it stays its least time, and only the show it
    // belongs to is hidden, never a newer one of the same work.
    void brieflyAnswersAtOnceWithoutAFlash()
    {
        Waiting waiting;
        waiting.leastShown = std::chrono::hours(1);
        const std::function<void()> done = waiting.briefly(this, QStringLiteral("Спрашиваю сервер об устройствах…"));
        QVERIFY(waiting.visible());
        QCOMPARE(waiting.text(), QStringLiteral("Спрашиваю сервер об устройствах…"));
        done();
        // The work is over, the window stays its least time.
        QVERIFY(!waiting.visible());
        QVERIFY(!waiting.raise(this));
        QVERIFY(waiting.window()->isVisible());
        done();
        QVERIFY(waiting.window()->isVisible());
        // New work takes the staying window over.
        const std::function<void()> next = waiting.briefly(this, QStringLiteral("Отзываю доступ…"));
        QVERIFY(waiting.visible());
        QCOMPARE(waiting.label()->text(), QStringLiteral("Отзываю доступ…"));

        // Once it has been on screen its least time, the answer hides it at once.
        waiting.leastShown = std::chrono::milliseconds(0);
        next();
        QVERIFY(!waiting.window()->isVisible());

        // A window that stays after its work does so only until its time is up, and a
        // hide put off for the first step leaves the second step's window alone.
        waiting.leastShown = std::chrono::milliseconds(30);
        waiting.briefly(this, QStringLiteral("первый шаг"))();
        QVERIFY(!waiting.visible());
        QTRY_VERIFY(!waiting.window()->isVisible());
        const std::function<void()> first = waiting.briefly(this, QStringLiteral("первый шаг"));
        first();
        const std::function<void()> second = waiting.briefly(this, QStringLiteral("второй шаг"));
        QTest::qWait(100);
        QVERIFY(waiting.visible());
        QCOMPARE(waiting.text(), QStringLiteral("второй шаг"));
        second();
        QTRY_VERIFY(!waiting.window()->isVisible());
    }

    // Qt's line edit brings the standard editing keys itself; no hidden menu is needed.
    void dialogFieldsHaveEditingShortcuts()
    {
        QLineEdit field;
        field.show();
        QApplication::setActiveWindow(&field);
        field.setFocus();
        QTest::keyClicks(&field, QStringLiteral("https://net.example"));
        QTest::keyClick(&field, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(field.selectedText(), QStringLiteral("https://net.example"));
        QTest::keyClick(&field, Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(field.text(), QString());
        QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(field.text(), QStringLiteral("https://net.example"));
        QTest::keyClick(&field, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(field.text(), QString());
    }
};

KORVELA_TEST(WaitingTest)
#include "tst_waiting.moc"
