// The shared registry of a test's own DUNVALE_HOME: the product key with the values given,
// then further REGEDIT4 sections (card models).
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtGlobal>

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

// DUNVALE_HOME pointing at a folder of the test's own while it lives.
class ScopedDunvaleHome
{
  public:
    explicit ScopedDunvaleHome(const QString& path) : saved(qgetenv("DUNVALE_HOME"))
    {
        qputenv("DUNVALE_HOME", path.toLocal8Bit());
    }
    ~ScopedDunvaleHome() { qputenv("DUNVALE_HOME", saved); }
    ScopedDunvaleHome(const ScopedDunvaleHome&) = delete;
    ScopedDunvaleHome& operator=(const ScopedDunvaleHome&) = delete;

  private:
    QByteArray saved;
};
