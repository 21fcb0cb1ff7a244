/*
 * Loads the Java Card library from a path, takes its function table and forwards calls through it.
 * The methods share functionList: initialize() sets it as its last step, once loading and lookup
 * have worked, and the forwarders test it before use. They narrow the library's result to 32 bits
 * and record it in their log scope.
 */
#include "QJavaCardWrapper.h"

#include "Log.h"
#include "ResultCodes.h"

#include <QFileInfo>

namespace
{
const int logCategory = 8;
const char* const className = "QJavaCardWrapper";
} // namespace

QJavaCardWrapper::QJavaCardWrapper() = default;

QJavaCardWrapper::~QJavaCardWrapper() = default;

quint32 QJavaCardWrapper::initialize(const QString& fileName)
{
    LogScope scope(logCategory, "initialize", className);
    if (fileName.isEmpty() || !QFileInfo::exists(fileName))
        return ZEDKA_COMPONENT_MISSING;
    library.setFileName(fileName);
    if (!library.load())
        return ZEDKA_LIBRARY_NOT_LOADED;
    using GetFunctionList = const JC_FunctionList* (*)();
    // A library without JC_GetFunctionList and one whose function returns null end the same way,
    // as a null list.
    auto getFunctionList = reinterpret_cast<GetFunctionList>(library.resolve("JC_GetFunctionList"));
    const JC_FunctionList* list = getFunctionList != nullptr ? getFunctionList() : nullptr;
    if (list == nullptr)
    {
        // Nothing could be called through it: the library goes again.
        library.unload();
        return ZEDKA_LIBRARY_NOT_LOADED;
    }
    functionList = list;
    return 0;
}

// Does nothing: the library stays loaded and the table stays usable afterwards.
quint32 QJavaCardWrapper::finalize()
{
    return 0;
}

quint32 QJavaCardWrapper::get_Version() const
{
    return functionList != nullptr ? functionList->version : 0;
}

// The library's long results narrowed to the program's 32-bit codes.
#define QJC_FORWARD(entry, name, args)                                                                       \
    LogScope scope(logCategory, name, className);                                                            \
    quint32 rv = ZEDKA_LIBRARY_NOT_LOADED;                                                                   \
    if (functionList != nullptr && functionList->entry != nullptr)                                           \
        rv = quint32(functionList->entry args);                                                              \
    scope.result = int(rv);                                                                                  \
    return rv

quint32 QJavaCardWrapper::JC_IsAJavaCard(const char* readerName, unsigned char* isJavaCard,
                                         unsigned char* isInitialized)
{
    // Two tests stand before the call: with no table, or with a table whose entry is null, rv
    // keeps ZEDKA_LIBRARY_NOT_LOADED.
    QJC_FORWARD(IsAJavaCard, "JC_IsAJavaCard", (readerName, isJavaCard, isInitialized));
}

quint32 QJavaCardWrapper::JC_GetCardInfo(const char* readerName, char* buffer, quint32* length)
{
    QJC_FORWARD(GetCardInfo, "JC_GetCardInfo", (readerName, buffer, length));
}

quint32 QJavaCardWrapper::JC_GetCardKey(const char* readerName, unsigned char* buffer, quint32* length)
{
    QJC_FORWARD(GetCardKey, "JC_GetCardKey", (readerName, buffer, length));
}

quint32 QJavaCardWrapper::JC_TerminateCurrentApp(const char* readerName)
{
    QJC_FORWARD(TerminateCurrentApp, "JC_TerminateCurrentApp", (readerName));
}

quint32 QJavaCardWrapper::JC_GetAppletInfo(const char* readerName, quint32 infoType, void* buffer,
                                           quint32* length)
{
    // The version is compared before the entry is looked at, since an older table ends before it:
    // 7 is refused here, 8 goes on. Without a table the test is false and the forwarder below
    // answers ZEDKA_LIBRARY_NOT_LOADED.
    if (functionList != nullptr && functionList->version < kAppletInfoVersion)
    {
        LogScope scope(logCategory, "JC_GetAppletInfo", className);
        scope.result = int(ZEDKA_APPLET_INFO_NOT_AVAILABLE);
        return ZEDKA_APPLET_INFO_NOT_AVAILABLE;
    }
    QJC_FORWARD(GetAppletInfo, "JC_GetAppletInfo", (readerName, infoType, buffer, length));
}

#undef QJC_FORWARD
