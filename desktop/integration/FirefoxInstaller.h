// Registers the token library as a PKCS#11 module in the user's Firefox profile:
// through the profile's pkcs11.txt when it has one, else through NSS's softoken.
#pragma once

#include <QByteArrayList>
#include <QObject>
#include <QString>

class Pkcs11TxtSection;
using Pkcs11TxtSections = QList<Pkcs11TxtSection>;

class FirefoxInstaller : public QObject
{
    Q_OBJECT

  public:
    using QObject::QObject;

    // The libraries the database road loads, each list tried in order.
    struct NssLibraries
    {
        QList<QByteArrayList> support; // NSPR, PLDS, PLC, NSS util
        QByteArrayList sqlite;
        QByteArrayList softoken;
    };
    static NssLibraries defaultNssLibraries();
    // Tests: other names; an empty set restores the default.
    static void setNssLibrariesForTests(const NssLibraries& libraries);

  public slots:
    bool GetFFConfigDir(QString& configDir);
    // True when a Firefox holds the profile open (its lock link, or a lock on .parentlock):
    // it reads pkcs11.txt at start only.
    bool ProfileInUse();
    bool FireFox58Install(const char* szModuleFileName);
    bool FireFox58Uninstall(const char* szModuleFileName);
    bool SECMODModuleDB(unsigned long operation, const char* tszBrowserExecutable,
                        const char* szModuleFileName);
    bool DoInstallInBrowser(const QByteArray& szBrowserExecutable);
    bool DoUninstallFromBrowser(const QByteArray& szBrowserExecutable);

  private:
    // The profile's pkcs11.txt path and its sections; false when either is missing.
    bool readModuleList(QByteArray& path, Pkcs11TxtSections& sections);
};

extern const char* const firefoxModuleFileName;
extern const char* const firefoxModuleName;
