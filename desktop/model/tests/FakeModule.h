// The fake PKCS#11 module for one test: a fresh copy of the file in a
// directory of its own (so whether it is still mapped says something about
// this test alone), opened with dlopen for its control entries.
#pragma once

#include "FakeP11Control.h"

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <chrono>
#include <string>
#include <thread>

// Whether the file at `path` is mapped into this process.
inline bool isMapped(const QString& path)
{
    // RTLD_NOLOAD returns a handle only for a library that is already loaded, so asking does not
    // map it. The handle still counts as a reference, and without the dlclose below the module
    // would stay mapped after its last real user let go.
    void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
}

// A copy of `source` in `dir`, named `name`; empty when it could not be made.
inline QString copyInto(const QTemporaryDir& dir, const QString& source, const QString& name)
{
    const QString target = dir.filePath(name);
    // QFile::copy does not overwrite, so a name already taken in dir gives the empty result too.
    return QFile::copy(source, target) ? target : QString();
}

// The text a control entry `size_t entry(char* buffer, size_t size)` hands out.
template <typename Entry> std::string controlText(Entry entry)
{
    // The first call only asks for the length, without the terminator. A text of 5 characters
    // makes a string of 5, and the second call is told 6 because the terminator lands on the
    // string's own.
    std::string text(entry(nullptr, 0), '\0');
    entry(&text[0], text.size() + 1);
    return text;
}

// One instance owns a private copy of the module and one dlopen reference to it. A manager
// initialised with path() loads the same file, so the control entries act on the very module state
// that manager uses, while another FakeModule has a file, and so globals, of its own.
class FakeModule
{
  public:
    FakeModule()
    {
        path_ = copyInto(dir_, QStringLiteral(FAKEP11_PATH), QStringLiteral("libfakep11.so"));
        // RTLD_LOCAL keeps this copy's symbols out of the lookup for other libraries, which
        // matters when several copies export the same names. RTLD_NOW makes an unresolved function
        // fail here rather than at its first call.
        handle_ = dlopen(QFile::encodeName(path_).constData(), RTLD_NOW | RTLD_LOCAL);
        // Leaving here keeps the entries null. glibc takes a null handle in dlsym as RTLD_DEFAULT
        // and would search the whole process instead.
        if (handle_ == nullptr)
            return;
        // Type and name are given separately and nothing compares them, so both must name the same
        // function. A new entry needs a line here and a null-initialised member below.
        Reset = entry<decltype(&FakeP11_Reset)>("FakeP11_Reset");
        AddSlot = entry<decltype(&FakeP11_AddSlot)>("FakeP11_AddSlot");
        SetResult = entry<decltype(&FakeP11_SetResult)>("FakeP11_SetResult");
        GrowSlotListAfterCount =
            entry<decltype(&FakeP11_GrowSlotListAfterCount)>("FakeP11_GrowSlotListAfterCount");
        SetSessionState = entry<decltype(&FakeP11_SetSessionState)>("FakeP11_SetSessionState");
        SetLoginThrows = entry<decltype(&FakeP11_SetLoginThrows)>("FakeP11_SetLoginThrows");
        InjectSlotEvent = entry<decltype(&FakeP11_InjectSlotEvent)>("FakeP11_InjectSlotEvent");
        SetFinalizeWakeDelay = entry<decltype(&FakeP11_SetFinalizeWakeDelay)>("FakeP11_SetFinalizeWakeDelay");
        WaitersInside = entry<decltype(&FakeP11_WaitersInside)>("FakeP11_WaitersInside");
        CallLog = entry<decltype(&FakeP11_CallLog)>("FakeP11_CallLog");
        UserPin = entry<decltype(&FakeP11_UserPin)>("FakeP11_UserPin");
        SetSlotFlags = entry<decltype(&FakeP11_SetSlotFlags)>("FakeP11_SetSlotFlags");
        PullToken = entry<decltype(&FakeP11_PullToken)>("FakeP11_PullToken");
        AddObject = entry<decltype(&FakeP11_AddObject)>("FakeP11_AddObject");
        AddKeyPair = entry<decltype(&FakeP11_AddKeyPair)>("FakeP11_AddKeyPair");
        SetMechanisms = entry<decltype(&FakeP11_SetMechanisms)>("FakeP11_SetMechanisms");
        FailCall = entry<decltype(&FakeP11_FailCall)>("FakeP11_FailCall");
        HoldNext = entry<decltype(&FakeP11_HoldNext)>("FakeP11_HoldNext");
        WaitHeld = entry<decltype(&FakeP11_WaitHeld)>("FakeP11_WaitHeld");
        ReleaseHeld = entry<decltype(&FakeP11_ReleaseHeld)>("FakeP11_ReleaseHeld");
        StartStorm = entry<decltype(&FakeP11_StartStorm)>("FakeP11_StartStorm");
        WaitStorm = entry<decltype(&FakeP11_WaitStorm)>("FakeP11_WaitStorm");
        PendingEvents = entry<decltype(&FakeP11_PendingEvents)>("FakeP11_PendingEvents");
        SlotInfo = entry<decltype(&FakeP11_SlotInfo)>("FakeP11_SlotInfo");
        TestKeyPem = entry<decltype(&FakeP11_TestKeyPem)>("FakeP11_TestKeyPem");
        SetTokenInfo = entry<decltype(&FakeP11_SetTokenInfo)>("FakeP11_SetTokenInfo");
        RefuseSlotCall = entry<decltype(&FakeP11_RefuseSlotCall)>("FakeP11_RefuseSlotCall");
        AddCredential = entry<decltype(&FakeP11_AddCredential)>("FakeP11_AddCredential");
        AddCertificate = entry<decltype(&FakeP11_AddCertificate)>("FakeP11_AddCertificate");
        OpenSessions = entry<decltype(&FakeP11_OpenSessions)>("FakeP11_OpenSessions");
        ChangeSlot = entry<decltype(&FakeP11_ChangeSlot)>("FakeP11_ChangeSlot");
        SetTokenFlags = entry<decltype(&FakeP11_SetTokenFlags)>("FakeP11_SetTokenFlags");
        FailAttribute = entry<decltype(&FakeP11_FailAttribute)>("FakeP11_FailAttribute");
        SetObjectHandleBase = entry<decltype(&FakeP11_SetObjectHandleBase)>("FakeP11_SetObjectHandleBase");
        RefuseWrite = entry<decltype(&FakeP11_RefuseWrite)>("FakeP11_RefuseWrite");
    }
    ~FakeModule() { close(); }
    // A copy would hold the same handle and close it a second time.
    FakeModule(const FakeModule&) = delete;
    FakeModule& operator=(const FakeModule&) = delete;

    bool ok() const
    {
        // Entries not listed here are not checked, so one of them can be null with ok() true.
        // After close() the answer is false whatever they hold.
        return handle_ != nullptr && UserPin != nullptr && TestKeyPem != nullptr && OpenSessions != nullptr &&
               ChangeSlot != nullptr && SetTokenFlags != nullptr && FailAttribute != nullptr &&
               SetObjectHandleBase != nullptr && ReleaseHeld != nullptr && RefuseWrite != nullptr;
    }
    const QString& path() const { return path_; }
    // Lets go of the control handle; afterwards only the code under test holds the module.
    void close()
    {
        if (handle_ != nullptr)
            dlclose(handle_);
        // Turns a later close(), such as the destructor's, into a no-op. The entry pointers keep
        // their values, so calling one is valid only while another holder keeps the module loaded.
        handle_ = nullptr;
    }

    std::string log() const { return controlText(CallLog); }
    // The calls since the last mark.
    void mark() { marked_ = log().size(); }
    // A mark at 120 and a log of 150 characters give the last 30. Without a mark the whole log
    // comes back, as marked_ starts at 0.
    std::string transcript() const { return log().substr(marked_); }
    std::string userPin(CK_SLOT_ID slot) const
    {
        // The same length-then-text calls as in controlText, written out because this entry also
        // takes the slot.
        std::string text(UserPin(slot, nullptr, 0), '\0');
        UserPin(slot, &text[0], text.size() + 1);
        return text;
    }
    std::string testKeyPem() const { return controlText(TestKeyPem); }
    // Waits until `count` threads are inside C_WaitForSlotEvent.
    bool waitForWaiters(unsigned count) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for exactly count: 0 waits until all have left, and a higher number than asked for
        // keeps it waiting too. The deadline turns a hang into a false result the test can report.
        while (WaitersInside() != count)
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    // decltype only takes the type from the declaration in the control header. The address comes
    // from dlsym, so these members do not make a test link against the fake module.
    decltype(&FakeP11_Reset) Reset = nullptr;
    decltype(&FakeP11_AddSlot) AddSlot = nullptr;
    decltype(&FakeP11_SetResult) SetResult = nullptr;
    decltype(&FakeP11_GrowSlotListAfterCount) GrowSlotListAfterCount = nullptr;
    decltype(&FakeP11_SetSessionState) SetSessionState = nullptr;
    decltype(&FakeP11_SetLoginThrows) SetLoginThrows = nullptr;
    decltype(&FakeP11_InjectSlotEvent) InjectSlotEvent = nullptr;
    decltype(&FakeP11_SetFinalizeWakeDelay) SetFinalizeWakeDelay = nullptr;
    decltype(&FakeP11_WaitersInside) WaitersInside = nullptr;
    decltype(&FakeP11_CallLog) CallLog = nullptr;
    decltype(&FakeP11_UserPin) UserPin = nullptr;
    decltype(&FakeP11_SetSlotFlags) SetSlotFlags = nullptr;
    decltype(&FakeP11_PullToken) PullToken = nullptr;
    decltype(&FakeP11_AddObject) AddObject = nullptr;
    decltype(&FakeP11_AddKeyPair) AddKeyPair = nullptr;
    decltype(&FakeP11_SetMechanisms) SetMechanisms = nullptr;
    decltype(&FakeP11_FailCall) FailCall = nullptr;
    decltype(&FakeP11_HoldNext) HoldNext = nullptr;
    decltype(&FakeP11_WaitHeld) WaitHeld = nullptr;
    decltype(&FakeP11_ReleaseHeld) ReleaseHeld = nullptr;
    decltype(&FakeP11_StartStorm) StartStorm = nullptr;
    decltype(&FakeP11_WaitStorm) WaitStorm = nullptr;
    decltype(&FakeP11_PendingEvents) PendingEvents = nullptr;
    decltype(&FakeP11_SlotInfo) SlotInfo = nullptr;
    decltype(&FakeP11_TestKeyPem) TestKeyPem = nullptr;
    decltype(&FakeP11_SetTokenInfo) SetTokenInfo = nullptr;
    decltype(&FakeP11_RefuseSlotCall) RefuseSlotCall = nullptr;
    decltype(&FakeP11_AddCredential) AddCredential = nullptr;
    decltype(&FakeP11_AddCertificate) AddCertificate = nullptr;
    decltype(&FakeP11_OpenSessions) OpenSessions = nullptr;
    decltype(&FakeP11_ChangeSlot) ChangeSlot = nullptr;
    decltype(&FakeP11_SetTokenFlags) SetTokenFlags = nullptr;
    decltype(&FakeP11_FailAttribute) FailAttribute = nullptr;
    decltype(&FakeP11_SetObjectHandleBase) SetObjectHandleBase = nullptr;
    decltype(&FakeP11_RefuseWrite) RefuseWrite = nullptr;

    // A public X.509 certificate object with its label and iD (FakeP11_AddCertificate sets no iD).
    CK_OBJECT_HANDLE AddCertificateWithId(CK_SLOT_ID slot, const std::string& value, const std::string& label,
                                          const std::string& id)
    {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        // pValue is not a const pointer, hence the casts. The entries point at the locals above
        // and at the caller's strings, so they hold only until this function returns. Lengths come
        // from size(), so zero bytes inside id or value count.
        const CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &no, sizeof no},
            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
            {CKA_ID, const_cast<char*>(id.data()), id.size()},
            {CKA_VALUE, const_cast<char*>(value.data()), value.size()},
        };
        return AddObject(slot, attributes, sizeof attributes / sizeof attributes[0]);
    }

  private:
    // dlsym compares the plain text, so the module has to export the name unmangled.
    template <typename F> F entry(const char* name) { return reinterpret_cast<F>(dlsym(handle_, name)); }

    // Built before the constructor body copies into it, and removed only after the destructor body
    // has closed the handle.
    QTemporaryDir dir_;
    QString path_;
    void* handle_ = nullptr;
    size_t marked_ = 0;
};
