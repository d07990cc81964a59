// Enroll::parse on any text, and on any payload bytes under a valid signature (otherwise
// almost every input would stop at the signature check).
#include "FuzzCodes.h"

#include "BuildSettings.h"

#include <cstddef>
#include <cstdint>

namespace {
void checkAccepted(const Enroll::Result& result)
{
    if (const auto* payload = std::get_if<Enroll::Payload>(&result)) {
        Fuzz::require(payload->v == 1);
        Fuzz::require(payload->authkey.startsWith(QLatin1String(BuildSettings::preauthKeyPrefix)));
        Fuzz::require(payload->loginServer.startsWith(QLatin1String("https://")));
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::installKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    const QString text = QString::fromUtf8(bytes);
    const Enroll::Result asText = Enroll::parse(text, Fuzz::now());
    checkAccepted(asText);
    if (std::holds_alternative<Enroll::Payload>(asText))
        Fuzz::require(text.contains(QLatin1String("korvela://enroll")));

    const QString link = Fuzz::maker().link(CodeMaker::base64Url(bytes));
    const Enroll::Result signedPayload = Enroll::parse(link, Fuzz::now());
    checkAccepted(signedPayload);
    // Only the join and the network yield these two.
    if (const auto* failure = std::get_if<Enroll::Failure>(&signedPayload))
        Fuzz::require(*failure != Enroll::Failure::used && *failure != Enroll::Failure::offline);
    return 0;
}
