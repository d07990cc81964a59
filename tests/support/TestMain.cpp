// Runs every test class registered in this program. KORVELA_TEST_CLASS=Name runs one;
// other arguments go to Qt Test (e.g. a test function's name).
#include "TestMain.h"

#include <QApplication>
#include <QTest>

#include <openssl/crypto.h>

#include <memory>
#include <vector>

namespace {
std::vector<std::pair<const char*, std::function<QObject*()>>>& registry()
{
    static std::vector<std::pair<const char*, std::function<QObject*()>>> classes;
    return classes;
}
} // namespace

int registerTestClass(const char* name, std::function<QObject*()> make)
{
    registry().emplace_back(name, std::move(make));
    return static_cast<int>(registry().size());
}

int main(int argc, char** argv)
{
    // As the app does: libcrypto's exit-time cleanup would run before the thread pool's
    // threads end, and the error state of a thread that verified a code would be lost.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const QByteArray only = qgetenv("KORVELA_TEST_CLASS");
    int failures = 0;
    for (const auto& [name, make] : registry()) {
        if (!only.isEmpty() && only != name)
            continue;
        std::unique_ptr<QObject> test(make());
        failures += QTest::qExec(test.get(), argc, argv);
    }
    return failures == 0 ? 0 : 1;
}
