#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <variant>

// Why there is no login password to use.
enum class PasswordProblem {
    Missing,    // not written yet: secrets.env or its line is not there
    Unreadable, // secrets.env is there but cannot be read as text
    NotPrivate, // others may read it, or it is a link: refused rather than used
};

// The login password the backend wrote to secrets.env ("APP_AUTH_TOKEN=" line); also
// the bearer token for the backend's protected endpoints. A file that others may read is
// first made the user's alone; one that cannot be is refused.
std::variant<QString, PasswordProblem> readLoginToken();
// The same, none for any problem.
std::optional<QString> loginToken();

// Whether Ollama answers its model list with 200 within 2 seconds; reported on the
// main thread unless `context` is gone by then.
void ollamaAlive(QObject* context, std::function<void(bool)> done);
