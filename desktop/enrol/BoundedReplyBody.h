// A reply body gathered as it arrives and inflated on the way, within a limit on the
// bytes received and one on the bytes they unpack to: a huge or a gzip-bomb reply is
// refused before it can take the memory.
#pragma once

#include <QByteArray>

#include <memory>

class BoundedReplyBody
{
  public:
    BoundedReplyBody(qint64 receivedLimit, qint64 unpackedLimit);
    ~BoundedReplyBody();
    BoundedReplyBody(const BoundedReplyBody&) = delete;
    BoundedReplyBody& operator=(const BoundedReplyBody&) = delete;

    // The Content-Encoding header; taken once, before the first bytes.
    void setEncoding(const QByteArray& contentEncoding);
    // False once a limit is passed; nothing more is kept then.
    bool append(const QByteArray& bytes);
    // After the last bytes: false when a compressed body did not inflate to its end.
    bool finish();

    bool tooLarge() const { return overLimit; }
    qint64 received() const { return receivedBytes; }
    // The unpacked body.
    const QByteArray& body() const { return plain; }

  private:
    bool inflateMore(const char* data, qint64 size);

    struct Inflater;
    qint64 receivedLimit;
    qint64 unpackedLimit;
    qint64 receivedBytes = 0;
    bool encodingKnown = false;
    bool unknownEncoding = false;
    bool overLimit = false;
    QByteArray pending; // the first bytes of a deflate body, until its kind shows
    QByteArray plain;
    std::unique_ptr<Inflater> inflater;
    bool deflate = false;
};
