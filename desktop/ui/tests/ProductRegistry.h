// The shared registry of a test's own DUNVALE_HOME: the product key with the values given,
// then further REGEDIT4 sections (card models).
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

inline bool writeProductRegistry(const QString& home, const QByteArray& values,
                                 const QByteArray& more = QByteArray())
{
    QDir().mkpath(home + QStringLiteral("/.morvane"));
    QFile file(home + QStringLiteral("/.morvane/registry"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text =
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software]\n\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale]\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane]\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\n" +
        values + "\n" + more;
    return file.write(text) == text.size();
}
