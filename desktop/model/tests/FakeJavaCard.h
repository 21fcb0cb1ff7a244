// The fake Java Card support library for one test: a fresh copy of the file in
// a directory of its own (the binding never unloads a library it took), opened
// with dlopen for its control entries.
#pragma once

#include "FakeJcControl.h"
#include "FakeModule.h"

#include <QString>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <string>

// Copies the fake library into a temporary directory, opens the copy and looks up its control
// functions by name, which tests then call through the public pointers. Code under test that opens
// path() gets the same loaded instance, so the pointers steer what it sees. Check ok() before
// using a pointer, as a failed open leaves them null. mark() notes the length of the call log, and
// transcript() returns what was added after it.
class FakeJavaCard
{
  public:
    explicit FakeJavaCard(const char* source = FAKEJC_PATH)
    {
        path_ = copyInto(dir_, QString::fromLocal8Bit(source), QStringLiteral("libfakejc.so"));
        handle_ = dlopen(QFile::encodeName(path_).constData(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr)
            return;
        Reset = entry<decltype(&FakeJc_Reset)>("FakeJc_Reset");
        SetVersion = entry<decltype(&FakeJc_SetVersion)>("FakeJc_SetVersion");
        SetResult = entry<decltype(&FakeJc_SetResult)>("FakeJc_SetResult");
        FailCall = entry<decltype(&FakeJc_FailCall)>("FakeJc_FailCall");
        SetJavaCard = entry<decltype(&FakeJc_SetJavaCard)>("FakeJc_SetJavaCard");
        SetAnswer = entry<decltype(&FakeJc_SetAnswer)>("FakeJc_SetAnswer");
        SetAppletInfoFaults = entry<decltype(&FakeJc_SetAppletInfoFaults)>("FakeJc_SetAppletInfoFaults");
        CallLog = entry<decltype(&FakeJc_CallLog)>("FakeJc_CallLog");
    }
    ~FakeJavaCard()
    {
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    FakeJavaCard(const FakeJavaCard&) = delete;
    FakeJavaCard& operator=(const FakeJavaCard&) = delete;

    // dlsym gives null for a name the library does not export, so an open handle alone is not
    // enough.
    bool ok() const { return handle_ != nullptr && CallLog != nullptr; }
    const QString& path() const { return path_; }
    std::string log() const { return controlText(CallLog); }
    // The calls since the last mark.
    void mark() { marked_ = log().size(); }
    // substr throws std::out_of_range when the log has become shorter than the mark, so mark again
    // after anything that shortens it.
    std::string transcript() const { return log().substr(marked_); }

    decltype(&FakeJc_Reset) Reset = nullptr;
    decltype(&FakeJc_SetVersion) SetVersion = nullptr;
    decltype(&FakeJc_SetResult) SetResult = nullptr;
    decltype(&FakeJc_FailCall) FailCall = nullptr;
    decltype(&FakeJc_SetJavaCard) SetJavaCard = nullptr;
    decltype(&FakeJc_SetAnswer) SetAnswer = nullptr;
    decltype(&FakeJc_SetAppletInfoFaults) SetAppletInfoFaults = nullptr;
    decltype(&FakeJc_CallLog) CallLog = nullptr;

  private:
    template <typename F> F entry(const char* name) { return reinterpret_cast<F>(dlsym(handle_, name)); }

    // The destructor body closes the handle first; only then does dir_ remove the copy.
    QTemporaryDir dir_;
    QString path_;
    void* handle_ = nullptr;
    size_t marked_ = 0;
};
