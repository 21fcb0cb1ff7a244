// The program's questions to the operating system and its installation: product
// values and card models in the shared registry, the system description, the
// product libraries with their versions, and key-sequence helpers.
#pragma once

#include <QByteArray>
#include <QKeySequence>
#include <QList>
#include <QString>
#include <QVector>

class QShortcut;
class QWidget;

struct SmartCardModel
{
    QString name;
    QByteArray mask;
    QByteArray model;
};

struct SmartCardInfo
{
    QString name;
    QByteArray atr;
    QByteArray mask;
    QString provider;
};

struct OSInformation
{
    QString name;
    QString version;
    QString platform;
};

struct LibraryInfo
{
    QString path;
    QString description;
    QString name;
    QString version;
    bool found = false;
};

class QOSManager
{
  public:
    QOSManager() = delete;

    static QString getStringInRegistry(const char* valueName);
    static quint32 getIntegerInRegistry(const char* valueName);
    static quint32 enumerateSupportedSmartCards(QList<SmartCardModel>& models);
    static quint32 enumerateSupportedSmartCards(QList<SmartCardInfo>& cards);
    static quint32 getSmartCardInfo(const QString& card, SmartCardInfo& info);
    static quint32 getOSInformation(OSInformation& info);
    static quint32 enumerateLibrariesInfos(QVector<LibraryInfo>& libraries);
    static quint32 findSystemDigitalID(QByteArray& digitalId);
};

QKeySequence keySequenceFromText(const QString& text);
QString shortcutText(QShortcut* shortcut);
void emptyWidgetHook(QWidget* widget);
