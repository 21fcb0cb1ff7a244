/*
 * Loads a PKCS#11 module, starts it and passes Cryptoki calls on through its function list.
 * initialize() publishes the list in functionList, and the wrappers reach the module only through
 * it. A wrapper counts itself in callsInFlight while it runs; finalize() takes the list away,
 * calls C_Finalize and waits a limited time for the count to reach zero before it unloads the
 * module. These two shared values let wrappers on other threads overlap with finalize().
 */
#include "QPKCS.h"

#include "Log.h"
#include "ResultCodes.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

namespace
{
const int logCategory = 8;
const char* const className = "QPKCS";
} // namespace

// Counts one call for as long as the object lives, so the count drops on every way out, exceptions
// included. Copying is off because a copy would lower the counter without having raised it.
class QPKCS::InFlight
{
  public:
    explicit InFlight(std::atomic<int>& counter) : counter(counter) { ++counter; }
    ~InFlight() { --counter; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

  private:
    std::atomic<int>& counter;
};

QPKCS::QPKCS() = default;

QPKCS::~QPKCS() = default;

quint32 QPKCS::initialize(const QString& path)
{
    if (logLevel() <= LOG_TRACE)
        LogLine(LOG_TRACE) << "QPKCSManager thread = "
                           << QStringLiteral("0x%1").arg(quintptr(QThread::currentThreadId()), 0, 16);
    if (path.isEmpty() || !QFileInfo::exists(path))
    {
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << QStringLiteral("The %1 lib does not exist.").arg(path);
        return ZEDKA_COMPONENT_MISSING;
    }
    holdingLibrary.setFileName(path);
    if (!holdingLibrary.load())
    {
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "It was not possible load the library0" << holdingLibrary.errorString();
        return ZEDKA_LIBRARY_NOT_LOADED;
    }
    // Two QLibrary objects load the same file, and Qt unmaps it only when both have let go. Where
    // a later step fails, only resolvingLibrary is unloaded and holdingLibrary keeps the module
    // mapped.
    resolvingLibrary.setFileName(path);
    if (!resolvingLibrary.load())
    {
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "It was not possible load the library1:" << resolvingLibrary.errorString();
        return ZEDKA_LIBRARY_NOT_LOADED;
    }
    // The one symbol looked up by name; the other functions are reached through the list it fills
    // in.
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(resolvingLibrary.resolve("C_GetFunctionList"));
    if (getFunctionList == nullptr)
    {
        resolvingLibrary.unload();
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "It was not possible resolve the method";
        return ZEDKA_LIBRARY_NOT_LOADED;
    }
    CK_FUNCTION_LIST_PTR list = nullptr;
    const CK_RV listResult = getFunctionList(&list);
    if (listResult != CKR_OK)
    {
        resolvingLibrary.unload();
        return quint32(listResult);
    }
    if (list == nullptr)
    {
        // A library that answers 0 without a list: nothing could be called.
        resolvingLibrary.unload();
        return CKR_GENERAL_ERROR;
    }
    functionList = list;
    // No locking arguments: the library's own serialisation is what the
    // program relies on.
    const CK_RV initResult = list->C_Initialize(nullptr);
    if (initResult != CKR_OK)
    {
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "The pkcs11 lib did not initialize";
        resolvingLibrary.unload();
        return quint32(initResult);
    }
    return 0;
}

quint32 QPKCS::finalize()
{
    // The exchange gives the list to one caller only: a second finalize() finds null and returns 0
    // without touching the library. Wrappers that read the list after this point get null too.
    CK_FUNCTION_LIST_PTR list = functionList.exchange(nullptr);
    if (list != nullptr)
    {
        // Has to come before the wait, since a blocked slot-event call would otherwise just use up
        // the time limit.
        const quint32 result = quint32(list->C_Finalize(nullptr));
        // A slot-event wait that C_Finalize woke still returns through the
        // library's code: the last unload waits for it, within a bound.
        QElapsedTimer waited;
        waited.start();
        while (callsInFlight.load() != 0 && waited.elapsed() < unloadWaitLimitMs)
            QThread::msleep(1);
        // Read again because the loop ends on either condition. With a call still inside,
        // unloading would take the code away from under it, so both QLibrary objects stay loaded.
        const int stillInside = callsInFlight.load();
        if (stillInside != 0)
        {
            if (logLevel() <= LOG_WARN)
                LogLine(LOG_WARN) << QStringLiteral("Library PKCS11 stays loaded: %1 call(s) still inside it")
                                         .arg(stillInside);
        }
        else
        {
            // holdingLibrary goes first, so that resolvingLibrary.unload() is the last release and
            // its result tells whether the module was really unmapped.
            holdingLibrary.unload();
            if (logLevel() <= LOG_DEBUG)
                LogLine(LOG_DEBUG)
                    << QStringLiteral("Library %1 will be unloaded %1").arg(resolvingLibrary.fileName());
            if (resolvingLibrary.unload())
            {
                if (logLevel() <= LOG_DEBUG)
                    LogLine(LOG_DEBUG) << "Library PKCS11 was unloaded successfuly";
            }
            else if (logLevel() <= LOG_ERROR)
            {
                LogLine(LOG_ERROR) << "Library PKCS11 was NOT unloaded successfuly."
                                   << resolvingLibrary.errorString();
            }
        }
        // The result of C_Finalize is reported only now, so that a failure there does not stop the
        // unloading.
        if (result != 0)
        {
            if (logLevel() <= LOG_WARN)
                LogLine(LOG_WARN) << QStringLiteral("PKCS11 was not finalized successfully (0x%1)")
                                         .arg(resultCodeText(result));
            return result;
        }
    }
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "PKCS11 was finalized successfully.";
    return 0;
}

// Without a function list (before initialize, after finalize) a wrapper answers
// CKR_CRYPTOKI_NOT_INITIALIZED instead of following a null pointer.
#define QPKCS_DEFINE(name, params, args)                                                                     \
    quint32 QPKCS::name params                                                                               \
    {                                                                                                        \
        LogScope scope(logCategory, #name, className);                                                       \
        InFlight inFlight(callsInFlight);                                                                    \
        CK_FUNCTION_LIST_PTR list = functionList.load();                                                     \
        const quint32 rv = list ? quint32(list->name args) : quint32(CKR_CRYPTOKI_NOT_INITIALIZED);          \
        scope.result = int(rv);                                                                              \
        return rv;                                                                                           \
    }
QPKCS_WRAPPED(QPKCS_DEFINE)
#undef QPKCS_DEFINE

quint32 QPKCS::C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                       CK_ULONG ulPinLen)
{
    LogScope scope(logCategory, "C_Login", className);
    // Counted before the list is read, while finalize() clears the list before it reads the count.
    // So either finalize() sees this call and waits, or this call sees a null list; in the other
    // order a call could hold the list uncounted while the module is unloaded.
    InFlight inFlight(callsInFlight);
    CK_FUNCTION_LIST_PTR list = functionList.load();
    quint32 rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    if (list != nullptr)
    {
        // An exception out of the module's login is caught here and becomes the nonzero result 1,
        // so callers see a failed login.
        try
        {
            rv = quint32(list->C_Login(hSession, userType, pPin, ulPinLen));
        }
        catch (...)
        {
            if (logLevel() <= LOG_ERROR)
                LogLine(LOG_ERROR) << "Error doing login...";
            rv = 1;
        }
    }
    scope.result = int(rv);
    return rv;
}
