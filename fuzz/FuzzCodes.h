#pragma once

// What every enrollment fuzzer shares: a fixed issuer key (so the seed corpus holds real
// codes that verify), that key installed as the key list, and a fixed "now".
#include "enroll/Enroll.h"
#include "support/CodeMaker.h"

#include <QDateTime>

#include <cstdlib>

namespace Fuzz {

inline const CodeMaker& maker()
{
    static const CodeMaker instance(QByteArrayLiteral("korvela-enroll-fuzzing-seed-0001"));
    return instance;
}

inline void installKey()
{
    Enroll::publicKeysOverride = QStringList{maker().publicKey()};
}

inline const QDateTime& now()
{
    static const QDateTime moment(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
    return moment;
}

// A broken invariant is a finding: stop here so libFuzzer keeps the input.
inline void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace Fuzz
