// A software self-enrolment against the enrolment test server, with the dialogs answered
// by the driver: what the PKCS #12 file holds, and the moment after a folder was checked.
#pragma once

#include "EnrolServerProcess.h"
#include "OpensslTool.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QObject>
#include <QString>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <functional>
#include <utility>

// What a PKCS #12 file opened with its password holds.
struct P12Contents
{
    bool opened = false;
    int keyBits = 0;
    bool keyMatches = false;
    QString commonName;
    QString friendlyName;
    QByteArray certificateDer;
    int caCount = 0;
};

inline P12Contents readP12(const QString& path, const QByteArray& password)
{
    P12Contents contents;
    const QByteArray der = fileBytes(path);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, der.size());
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* cas = nullptr;
    if (p12 != nullptr && PKCS12_parse(p12, password.constData(), &key, &cert, &cas) == 1 && key != nullptr &&
        cert != nullptr)
    {
        contents.opened = true;
        contents.keyBits = EVP_PKEY_get_bits(key);
        contents.keyMatches = X509_check_private_key(cert, key) == 1;
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
        contents.commonName = QString::fromUtf8(name);
        int length = 0;
        const unsigned char* alias = X509_alias_get0(cert, &length);
        contents.friendlyName = QString::fromUtf8(reinterpret_cast<const char*>(alias), length);
        unsigned char* out = nullptr;
        const int size = i2d_X509(cert, &out);
        contents.certificateDer = QByteArray(reinterpret_cast<const char*>(out), size);
        OPENSSL_free(out);
        contents.caCount = cas == nullptr ? 0 : sk_X509_num(cas);
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(cas, X509_free);
    PKCS12_free(p12);
    return contents;
}

// Runs `what` with the file's full path the first time a folder dialog accepts a folder:
// after the dialog's own check, before the worker writes.
class AfterTheFolderCheck : public QObject
{
  public:
    explicit AfterTheFolderCheck(std::function<void(const QString&)> what) : what(std::move(what))
    {
        qApp->installEventFilter(this);
    }
    ~AfterTheFolderCheck() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Show || !watched->inherits("SelectFolderST"))
            return false;
        if (auto* edit = watched->findChild<QLineEdit*>(QStringLiteral("fileEdit")))
            connect(edit, &QLineEdit::textChanged, this,
                    [this](const QString& path)
                    {
                        if (ran || path.isEmpty())
                            return;
                        ran = true;
                        what(path);
                    });
        return false;
    }
    bool ran = false;

  private:
    std::function<void(const QString&)> what;
};

// The driver's step that chooses a folder and types the file's password twice.
inline QString folderStep(const QString& folder, bool ok = true)
{
    return QStringLiteral("SelectFolderST: choose fileButton=%1; type newPassword=p12pass9; type "
                          "confirmPassword=p12pass9%2")
        .arg(folder, ok ? QStringLiteral("; press okButton") : QString());
}
