#include "FullDisk.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {
bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
} // namespace

FullDisk::FullDisk(const QString& path, Kind kind)
    : folder(path)
{
    QDir().mkpath(folder);
    const QString options = kind == ReadOnly ? QStringLiteral("ro,size=64k,mode=0755") : QStringLiteral("size=64k,mode=0755");
    isMounted = run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), options,
                                              QStringLiteral("korvela-test"), folder});
    if (isMounted && kind == Full)
        fill();
}

FullDisk::~FullDisk()
{
    if (isMounted)
        run(QStringLiteral("umount"), {QStringLiteral("-l"), folder});
}

void FullDisk::makeRoom()
{
    QFile::remove(QDir(folder).filePath(QStringLiteral(".filler")));
}

void FullDisk::fill()
{
    QFile filler(QDir(folder).filePath(QStringLiteral(".filler")));
    if (!filler.open(QIODevice::Append))
        return;
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    // The last partial block too.
    while (filler.write("x", 1) == 1 && filler.flush()) {
    }
}
