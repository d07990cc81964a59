#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

// The login password the backend wrote to secrets.env ("APP_AUTH_TOKEN=" line); also
// the bearer token for the backend's protected endpoints. None when there is none yet.
std::optional<QString> loginToken();

// Whether Ollama answers its model list with 200 within 2 seconds; reported on the
// main thread unless `context` is gone by then.
void ollamaAlive(QObject* context, std::function<void(bool)> done);
