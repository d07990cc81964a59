// The real dialogs, driven through the widgets they put on screen (offscreen platform).
#include "platform/QtDesktop.h"
#include "support/TestMain.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {
// Runs `act` on the alert once it is up, from inside its modal loop.
void whenShown(const std::function<void(QMessageBox*)>& act)
{
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            poll->stop();
            poll->deleteLater();
            act(box);
        }
    });
    poll->start();
}

QPushButton* button(QMessageBox* box, const QString& title)
{
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title)
            return qobject_cast<QPushButton*>(b);
    return nullptr;
}
} // namespace

class QtDesktopTest : public QObject {
    Q_OBJECT
private slots:
    void buttonsInOrderAndTextsPlain()
    {
        QtDesktop desktop;
        Alert alert;
        alert.title = QStringLiteral("Доступ открыт");
        alert.text = QStringLiteral("<b>не жирный</b> <img src=\"http://example.org/x.png\">");
        alert.buttons = {QStringLiteral("Готово"), QStringLiteral("Скопировать адрес"), QStringLiteral("Закрыть доступ")};
        QStringList shownButtons;
        Qt::TextFormat format = Qt::RichText;
        bool firstIsDefault = false;
        whenShown([&](QMessageBox* box) {
            for (QAbstractButton* b : box->buttons())
                shownButtons << b->text();
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
                format = label->textFormat();
            firstIsDefault = box->defaultButton() == button(box, QStringLiteral("Готово"));
            button(box, QStringLiteral("Скопировать адрес"))->click();
        });
        const AlertAnswer answer = desktop.alert(alert);
        QCOMPARE(answer.button, 1);
        QCOMPARE(answer.buttonTitle, QStringLiteral("Скопировать адрес"));
        QCOMPARE(shownButtons.size(), 3);
        QCOMPARE(format, Qt::PlainText);
        QVERIFY(firstIsDefault);
    }

    void returnCanBeGivenToAnotherButton()
    {
        QtDesktop desktop;
        Alert alert;
        alert.title = QStringLiteral("Обнулить устройства?");
        alert.buttons = {QStringLiteral("Обнулить"), QStringLiteral("Отмена")};
        alert.returnButton = 1;
        alert.style = Alert::Style::Warning;
        whenShown([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); });
        QCOMPARE(desktop.alert(alert).buttonTitle, QStringLiteral("Отмена"));
    }

    void accessories()
    {
        QtDesktop desktop;
        Alert choice;
        choice.title = QStringLiteral("Какое устройство подключаем?");
        choice.buttons = {QStringLiteral("Выдать код"), QStringLiteral("Отмена")};
        choice.popupItems = {QStringLiteral("iPhone — Анна"), QStringLiteral("iPhone — Анна")};
        whenShown([](QMessageBox* box) {
            box->findChild<QComboBox*>()->setCurrentIndex(1);
            button(box, QStringLiteral("Выдать код"))->click();
        });
        QCOMPARE(desktop.alert(choice).popupSelected, 1);

        Alert field;
        field.title = QStringLiteral("Свой сервер частной сети");
        field.buttons = {QStringLiteral("Войти"), QStringLiteral("Отмена")};
        field.fieldPlaceholder = QStringLiteral("https://net.example.org");
        QString placeholder;
        QSize size;
        whenShown([&](QMessageBox* box) {
            auto* edit = box->findChild<QLineEdit*>();
            placeholder = edit->placeholderText();
            size = edit->size();
            edit->setText(QStringLiteral("  net.example.org "));
            button(box, QStringLiteral("Войти"))->click();
        });
        const AlertAnswer typed = desktop.alert(field);
        QCOMPARE(typed.fieldText, QStringLiteral("  net.example.org "));
        QCOMPARE(placeholder, QStringLiteral("https://net.example.org"));
        QCOMPARE(size, QSize(320, 24));
    }

    void singleButtonIsTheAcknowledgement()
    {
        QtDesktop desktop;
        Alert alert;
        alert.title = QStringLiteral("Пароль ещё не создан");
        QString only;
        whenShown([&](QMessageBox* box) {
            only = box->buttons().value(0)->text();
            box->buttons().value(0)->click();
        });
        QCOMPARE(desktop.alert(alert).button, 0);
        QCOMPARE(only, acknowledgeButton);
    }
};

KORVELA_TEST(QtDesktopTest)
#include "tst_qtdesktop.moc"
