// The program's binding to the Java Card support library: loaded at run time
// by path, reached only through the table its JC_GetFunctionList returns, one
// forwarder per entry the program calls.
#pragma once

#include "JavaCardSupport.h"

#include <QLibrary>
#include <QObject>
#include <QString>

// The applet information could not be had (also: an answer the program cannot use).
constexpr quint32 ZEDKA_APPLET_INFO_NOT_AVAILABLE = 0x8000200A;

class QJavaCardWrapper : public QObject
{
  public:
    QJavaCardWrapper();
    // The library stays mapped until the process ends.
    ~QJavaCardWrapper() override;

    virtual quint32 initialize(const QString& fileName);
    virtual quint32 finalize();

    // Without a table every forwarder answers ZEDKA_LIBRARY_NOT_LOADED and calls nothing.
    quint32 JC_IsAJavaCard(const char* readerName, unsigned char* isJavaCard, unsigned char* isInitialized);
    quint32 JC_GetCardInfo(const char* readerName, char* buffer, quint32* length);
    quint32 JC_GetCardKey(const char* readerName, unsigned char* buffer, quint32* length);
    quint32 JC_TerminateCurrentApp(const char* readerName);
    // Tables older than kAppletInfoVersion have no such entry: 0x8000200A, nothing read past them.
    quint32 JC_GetAppletInfo(const char* readerName, quint32 infoType, void* buffer, quint32* length);

    quint32 get_Version() const;
    bool hasFunctionList() const { return functionList != nullptr; }

    static constexpr quint32 kAppletInfoVersion = 8;

  private:
    QLibrary library;
    const JC_FunctionList* functionList = nullptr;
};
