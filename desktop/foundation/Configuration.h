// The configuration store: the INI files read once at start-up into three
// string maps, the paths of the data files, the theme and the user's settings file.
#pragma once

#include <QByteArray>
#include <QLocale>
#include <QMap>
#include <QString>
#include <QStringList>

extern QMap<QString, QString>* configurationSettings;
extern QMap<QString, QString>* oidSettings;
extern QMap<QString, QString>* vendorSettings;

// Path texts. Build settings give the defaults; only tests point them elsewhere.
extern QString dataRootPath;
// The local configuration's folder ("/etc/morvane"), whose configuration.ini is read over the
// installed one.
extern QString sysconfRootPath;
extern QString libPath;
extern QString lib64Path;
extern QString documentsPath;
extern const QString configurationFileName;
extern const QString oidsFileName;
extern const QString userConfigFileName;
extern const QString pathSeparator;
extern const QString vendorFolderName;
extern const QString starterLogFileName;

// The effective user's entry in the password database; both empty without one.
struct AccountEntry
{
    QByteArray name;
    QByteArray home;
};
AccountEntry accountEntry();

// Started without HOME (a service, cron, `env -i`), the toolkit would take "/" for the home:
// HOME becomes the account's home from the password database, as the module finds it, and the
// folders above are taken again from it. Call before anything reads the user's folders.
void useAccountHomeWhenUnset();

// The folder in which the program's file and folder choosers start; choosers that read a file
// or folder store the chosen folder back, save dialogs only read it.
extern QString defaultFileDialogFolder;

quint32 loadConfiguration(QString& startupDetail);
quint32 setPlatformDefaults(QString& startupDetail);
void freeSettings();

QString readSetting(const QString& key);
QStringList keysWithPrefix(const QString& prefix);
QString oidName(const QString& key);
QString vendorProperty(const QString& key);
QString themeFilePath(const QString& name);

QString logDirectory();
QString userConfigFilePath();
QString dataDirectory();
QString oidsFilePath();
QString configurationFilePath();
// The local configuration file; empty in the developer tree, which has none.
QString localConfigurationFilePath();
QString vendorDirectory();

QString readUserSetting(const QString& key);
quint32 writeUserSetting(const QString& key, const QString& value);
// A user setting kept protected: AES-256-GCM under the user's own key in
// $XDG_DATA_HOME/morvane (never beside the settings file). A value stored in clear
// by an older file reads as it stands; one that does not decrypt reads as empty.
QString readUserSecret(const QString& key);
quint32 writeUserSecret(const QString& key, const QString& value);
// The stored proxy password, as the proxy settings keep it.
QString readProxyPassword();

// "local" resolved for a locale: Portuguese "br", Dutch "nl", Arabic "ar", else "en".
QString languageForLocale(const QLocale& locale);

// DEBUG_KELMO_DEV is "1": every data path leads into the developer tree.
bool developerMode();

// The folder of the running program, which the developer tree hangs below.
QString applicationFolder();
// Tests only: the folder applicationFolder() answers instead of the program's own.
void setApplicationFolderForTesting(const QString& folder);
