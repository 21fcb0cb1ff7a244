// What the certificate, key and digital-ID objects share: passwords handed to
// OpenSSL and wiped afterwards, PEM password callbacks that never prompt on the
// terminal, OpenSSL's error text, certificate stacks, and files written whole or
// not at all.
#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>

struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Frees every certificate of the stack and the stack.
void freeCertificates(STACK_OF(X509) * stack);
// Copies of the certificates of stack from index `from` on, in order; null when
// there are none or a copy failed.
STACK_OF(X509) * copyCertificates(STACK_OF(X509) * stack, int from);
// Puts a copy of certificate at the front of *stack, made when there is none.
void insertCopyAtFront(STACK_OF(X509) * *stack, X509* certificate);

// A password's UTF-8 bytes, wiped when it goes.
class SecretUtf8
{
  public:
    explicit SecretUtf8(const QString& text);
    ~SecretUtf8();
    SecretUtf8(const SecretUtf8&) = delete;
    SecretUtf8& operator=(const SecretUtf8&) = delete;

    const char* data() const { return bytes.constData(); }
    int size() const { return bytes.size(); }

  private:
    QByteArray bytes;
};

// Overwrites the text's characters before it is emptied.
void wipeText(QString& text);
// A copy in a buffer of its own: a wipe by its holder then reaches the only buffer it
// holds, which no other holder keeps alive.
QString ownCopy(const QString& text);

// PEM callbacks: the SecretUtf8 passed as the user argument (an empty password
// too), or no password at all.
int pemPasswordCallback(char* buffer, int size, int rwflag, void* secret);
int refusePemPassword(char* buffer, int size, int rwflag, void* unused);

// The first error of OpenSSL's queue as text, without taking it off the queue.
QString firstOpenSslError();

// Writes bytes to path through a temporary file renamed into place: a failed or
// short write keeps the old file. ownerOnly makes the file 0600. 0 or 0x80001004.
quint32 writeWholeFile(const QString& path, const QByteArray& bytes, bool ownerOnly);
