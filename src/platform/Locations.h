#pragma once

#include "platform/PlatformProfile.h"

#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

// The well-known places and addresses, fixed once at start-up from the user's home.
// Every outside address can be pointed elsewhere through the environment (tests,
// development); the defaults are the production values.
struct Locations {
    QString home;
    QString dataFolder;
    QString logFile;        // dataFolder/logs/server.log
    QString secretsFile;    // dataFolder/secrets.env
    QString welcomeMark;    // dataFolder/.welcome-done
    int serverPort = 8000;
    QUrl serverURL;         // http://127.0.0.1:{serverPort}
    QUrl ollamaBase;        // http://127.0.0.1:11434
    QUrl ollamaURL;         // ollamaBase + /api/tags
    QString supportEmail;
    QString agentLabel;     // com.korvela.server
    QString agentPlist;     // the profile's autostart file
    QString resourcesFolder;

    // Appends a relative path to serverURL ("health", "api/settings").
    QUrl serverEndpoint(const QString& path) const;

    // The data folder and its logs folder made the user's alone (created when missing),
    // with every file directly in them: the password, the key ring, the backend's record
    // and database, the logs. Done at each start; failures are left to the readers.
    void makeDataPrivate() const;

    // Environment overrides: KORVELA_SERVER_PORT, KORVELA_OLLAMA_URL (else OLLAMA_HOST),
    // KORVELA_RESOURCES. `appDir` is the folder of the running executable.
    static Locations make(const PlatformProfile& profile, const QString& home,
                          const QProcessEnvironment& env, const QString& appDir);

    // Fixed once by main(); tests install their own before they start anything.
    static const Locations& current();
    static void install(const Locations& locations);
};
