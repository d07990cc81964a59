#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <variant>

// Why there is no login password to use.
enum class PasswordProblem {
    Missing,    // not written yet: secrets.env or its line is not there
    Unreadable, // secrets.env is there but cannot be read as text (or is no file)
};

// The login password the backend wrote to secrets.env ("APP_AUTH_TOKEN=" line); also
// the bearer token for the backend's protected endpoints. Read through a link too. A file
// of this user's that others may read is first made the user's alone; one that stays
// readable by others (someone else's, on a file system that keeps its own rights) is
// used all the same, and the warner below hears of it once.
std::variant<QString, PasswordProblem> readLoginToken();
// The same, none for any problem.
std::optional<QString> loginToken();

// `warn` gets, on `context`'s thread, a Russian sentence saying why others may read the
// password file, the first time a read finds it so after this call (from any thread).
// A later call replaces the warner and warns again once.
void warnOfReadablePassword(QObject* context, std::function<void(const QString& why)> warn);

// Whether Ollama answers its model list with 200 within 2 seconds; reported on the
// main thread unless `context` is gone by then.
void ollamaAlive(QObject* context, std::function<void(bool)> done);
