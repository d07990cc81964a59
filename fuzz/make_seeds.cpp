// Writes the seed corpus: real codes signed with the fuzzing key, payloads, code files,
// key-ring files and model download streams. Run once by hand (build-fuzz/fuzz/make_seeds fuzz/corpus); the
// output is kept in the repository.
#include "FuzzCodes.h"

#include "BuildSettings.h"
#include "enroll/Keyring.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <cstdio>

namespace {
QString root;

void write(const QString& folder, const QString& name, const QByteArray& bytes)
{
    QDir().mkpath(root + QLatin1Char('/') + folder);
    QFile file(root + QLatin1Char('/') + folder + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
}

QJsonObject payload(const QString& hostname, const QString& device, const QString& expires = QString())
{
    QJsonObject p = CodeMaker::payload();
    p.insert(QStringLiteral("client"), QStringLiteral("ops"));
    if (!hostname.isEmpty())
        p.insert(QStringLiteral("hostname"), hostname);
    if (!device.isEmpty())
        p.insert(QStringLiteral("device"), device);
    if (!expires.isEmpty())
        p.insert(QStringLiteral("expires"), expires);
    return p;
}

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds CORPUS_FOLDER\n");
        return 2;
    }
    root = QString::fromLocal8Bit(argv[1]);
    const CodeMaker& maker = Fuzz::maker();
    Fuzz::installKey();

    const QJsonObject server = payload(QStringLiteral("office"), QStringLiteral("server"), QStringLiteral("2099-12-31T23:59:59Z"));
    const QJsonObject phone = payload(QStringLiteral("Телефон"), QStringLiteral("iphone"), QStringLiteral("2099-01-01T00:00:00.250+03:00"));
    QJsonObject old = payload(QString(), QStringLiteral("mac"), QStringLiteral("2001-01-01T00:00:00Z"));
    QJsonObject newer = CodeMaker::payload();
    newer.insert(QStringLiteral("v"), 2);
    QJsonObject http = CodeMaker::payload();
    http.insert(QStringLiteral("login_server"), QStringLiteral("http://") + QLatin1String(BuildSettings::coordinationHost) + QStringLiteral(":8080/x"));

    const QString serverLink = maker.link(server);
    const QString phoneLink = maker.link(phone, true);
    write(QStringLiteral("parse"), QStringLiteral("server-link"), serverLink.toUtf8());
    write(QStringLiteral("parse"), QStringLiteral("phone-link-padded"), phoneLink.toUtf8());
    write(QStringLiteral("parse"), QStringLiteral("expired-link"), (QStringLiteral("  ") + maker.link(old) + QStringLiteral("/\n")).toUtf8());
    write(QStringLiteral("parse"), QStringLiteral("newer-link"), maker.link(newer).toUtf8());
    write(QStringLiteral("parse"), QStringLiteral("server-payload"), json(server));
    write(QStringLiteral("parse"), QStringLiteral("phone-payload"), json(phone));
    write(QStringLiteral("parse"), QStringLiteral("http-payload"), json(http));

    const QByteArray codeFile = (QStringLiteral("Коды для сети office\r\n\r\nсервер: ") + serverLink + QStringLiteral(" основной\r\n")
                                 + phoneLink + QStringLiteral("\u2028") + maker.link(old) + QLatin1Char('\n') + serverLink
                                 + QStringLiteral("\nkorvela://enroll/broken.code\n"))
                                    .toUtf8();
    write(QStringLiteral("bundle"), QStringLiteral("code-file"), codeFile);
    write(QStringLiteral("bundle"), QStringLiteral("device-file"),
          (phoneLink + QStringLiteral("\nserver: http://office\ntoken: abc\n")).toUtf8());

    Keyring keyring;
    const Enroll::Bundle bundle = Enroll::parseBundle(QString::fromUtf8(codeFile), Fuzz::now());
    if (bundle.codes.size() != 2 || bundle.rejected.size() != 2) {
        std::fprintf(stderr, "make_seeds: the code file did not parse as expected\n");
        return 1;
    }
    keyring.adopt(bundle.codes);
    keyring.claim(serverLink, QStringLiteral("office-pc"));
    keyring.issue(phoneLink, QStringLiteral("iPhone"));
    write(QStringLiteral("keyring"), QStringLiteral("written"), keyring.encode());
    // A download stream as Ollama sends it: the status selector (0: 200, 5: 400), the
    // seed of the piece sizes, then the lines.
    const QByteArray layer = R"("digest":"sha256:6a0746a1ec1aef3e7ec53868f220ff6e389f6f8ef87a01d77c96807de94ca2aa")";
    write(QStringLiteral("pull"), QStringLiteral("download"),
          QByteArray("\x00\x07", 2) + R"({"status":"pulling manifest"})" "\n"
              + R"({"status":"pulling 6a0746a1ec1a",)" + layer + R"(,"total":6594474711})" "\n"
              + R"({"status":"pulling 6a0746a1ec1a",)" + layer + R"(,"total":6594474711,"completed":1648618677})" "\r\n"
              + R"({"status":"verifying sha256 digest"})" "\n" + R"({"status":"writing manifest"})" "\n"
              + R"({"status":"success"})" "\n");
    write(QStringLiteral("pull"), QStringLiteral("unknown-model"),
          QByteArray("\x00\x01", 2) + R"({"status":"pulling manifest"})" "\n"
              + R"({"error":"pull model manifest: file does not exist"})" "\n");
    write(QStringLiteral("pull"), QStringLiteral("refused"),
          QByteArray("\x05\x02", 2) + R"({"error":"invalid model name"})");
    write(QStringLiteral("pull"), QStringLiteral("escapes-and-numbers"),
          QByteArray("\x00\x03", 2) + R"( { "status" : "pull\u0069ng \"x\"\ud83d\ude00", "total" : 1.5e3, "completed" : -0.0, "extra" : [ {}, [], null, true, false ] } )" "\n"
              + R"({"total":100,"completed":29}{"status":"success"})" "\n" + R"({"status":"success"})");
    write(QStringLiteral("keyring"), QStringLiteral("by-hand"),
          "[\n {\"code\": \"korvela://enroll/X.Y\", \"role\": \"server\", \"title\": \"office\", \"issued\": 0, \"mine\": false},\n"
          " {\"code\": \"korvela:\\/\\/enroll\\/Z.W\", \"role\": \"\", \"title\": \"\", \"device\": null, \"extra\": [1, {}]}\n]\n");
    return 0;
}
