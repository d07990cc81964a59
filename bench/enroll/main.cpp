// parseBundle of a code file with 10,000 code lines against bare Ed25519 verification of
// the same 10,000 signatures, one core. Run: scripts/bench enroll [LINES] [ROUNDS]
#include "enroll/Enroll.h"
#include "support/CodeMaker.h"

#include <QElapsedTimer>
#include <QStringList>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
// One signed code as the bare verification loop sees it: the UTF-8 bytes of the payload segment
// and the raw signature over exactly those bytes.
struct Signed {
    QByteArray message;
    QByteArray signature;
};

// The floor: one verification per code with the key object made once, nothing else.
bool verifyAll(EVP_PKEY* key, const std::vector<Signed>& items)
{
    bool all = true;
    for (const Signed& item : items) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // `all` comes last in the chain so the verification call runs for every item even after a
        // failure; with `all &&` first, a failing round would skip work and look faster.
        all = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1
            && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(item.signature.constData()),
                                size_t(item.signature.size()),
                                reinterpret_cast<const unsigned char*>(item.message.constData()),
                                size_t(item.message.size())) == 1
            && all;
        // A new context per signature, so the floor pays the same per-code setup that a one-shot
        // Ed25519 check needs.
        EVP_MD_CTX_free(ctx);
    }
    return all;
}

// Wall-clock time of one call of `work`, in seconds, from the timer's nanoseconds.
template <typename Work>
double seconds(Work work)
{
    QElapsedTimer clock;
    clock.start();
    work();
    return double(clock.nsecsElapsed()) / 1e9;
}
} // namespace

int main(int argc, char** argv)
{
    // A non-numeric argument makes atoi return 0, which the check below turns into the usage
    // message.
    const int lines = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (lines <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_enroll [LINES] [ROUNDS]\n");
        return 2;
    }

    CodeMaker maker;
    // Sets the override to the maker's key before any code is parsed, so parseBundle checks the
    // generated codes against that key.
    Enroll::publicKeysOverride = QStringList{maker.publicKey()};
    QStringList file;
    std::vector<Signed> items;
    items.reserve(size_t(lines));
    static const char* const devices[] = {"server", "mac", "iphone", "ipad"};
    for (int i = 0; i < lines; ++i) {
        QJsonObject payload = CodeMaker::payload();
        payload.insert(QStringLiteral("device"), QString::fromLatin1(devices[i % 4]));
        payload.insert(QStringLiteral("hostname"), QStringLiteral("device-%1").arg(i));
        payload.insert(QStringLiteral("client"), QStringLiteral("bench"));
        payload.insert(QStringLiteral("expires"), QStringLiteral("2099-12-31T23:59:59Z"));
        const QString segment = CodeMaker::segment(payload);
        const QByteArray signature = maker.sign(segment.toUtf8());
        // The bytes kept here are the same bytes that were signed, so the floor verifies exactly
        // the codes the file carries.
        items.push_back({segment.toUtf8(), signature});
        // Each line puts a non-ASCII label before the code, so parseBundle has to find the code
        // inside surrounding text.
        file.append(QStringLiteral("устройство %1: korvela://enroll/%2.%3").arg(i).arg(segment, CodeMaker::base64Url(signature)));
    }
    const QString text = file.join(QLatin1Char('\n'));

    const QByteArray rawKey = QByteArray::fromBase64(maker.publicKey().toLatin1());
    // 32 is the length of a raw Ed25519 public key.
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(rawKey.constData()), 32);

    // One warm-up of each, checked, then the best of `rounds`.
    const Enroll::Bundle check = Enroll::parseBundle(text);
    // The warm-up also checks the result: every line must give a code, none may be rejected and
    // every bare signature must verify, or timing would compare unequal work.
    if (check.codes.size() != lines || !check.rejected.isEmpty() || !verifyAll(key, items)) {
        std::fprintf(stderr, "bench_enroll: the generated codes did not all verify\n");
        return 1;
    }
    // Rounds alternate so that a busy neighbour on a shared machine weighs on both alike.
    double parseTime = 1e9, verifyTime = 1e9;
    for (int i = 0; i < rounds; ++i) {
        parseTime = std::min(parseTime, seconds([&] { (void)Enroll::parseBundle(text); }));
        verifyTime = std::min(verifyTime, seconds([&] { (void)verifyAll(key, items); }));
    }
    EVP_PKEY_free(key);

    std::printf("code file: %d lines, %.1f KiB\n", lines, double(text.toUtf8().size()) / 1024.0);
    std::printf("parseBundle:        %8.3f s  %9.0f codes/s\n", parseTime, lines / parseTime);
    std::printf("bare verification:  %8.3f s  %9.0f signatures/s\n", verifyTime, lines / verifyTime);
    // Example: parse 0.55 s and verify 0.50 s give a ratio of 1.100, printed as "parsing adds
    // 10.0%".
    std::printf("ratio parse/verify: %.3f (parsing adds %.1f%%)\n", parseTime / verifyTime,
                (parseTime / verifyTime - 1.0) * 100.0);
    return 0;
}
