/*
 * Counts and unpacks a reply while its pieces arrive, and drops the body once a byte limit is
 * passed. The encoding is settled first, append() then takes the pieces in order, and finish()
 * judges the whole after the last one. Plain bytes go straight to the body; compressed ones pass
 * through zlib in inflateMore(). A passed limit shows at once as false, while damaged data lets
 * append() go on returning true and shows in finish().
 */
#include "BoundedReplyBody.h"

#include <zlib.h>

// zlib's inflate state keeps a pointer back to its z_stream, so this struct must stay at one
// address once started; holding it by unique_ptr sees to that. `started` tells the destructor
// whether there is a state to free.
struct BoundedReplyBody::Inflater
{
    z_stream stream{};
    bool started = false;
    bool ended = false;
    bool broken = false;

    ~Inflater()
    {
        if (started)
            inflateEnd(&stream);
    }
};

BoundedReplyBody::BoundedReplyBody(qint64 receivedLimit, qint64 unpackedLimit)
    : receivedLimit(receivedLimit), unpackedLimit(unpackedLimit)
{
}

BoundedReplyBody::~BoundedReplyBody() = default;

void BoundedReplyBody::setEncoding(const QByteArray& contentEncoding)
{
    if (encodingKnown)
        return;
    encodingKnown = true;
    const QByteArray name = contentEncoding.trimmed().toLower();
    if (name.isEmpty() || name == "identity")
        return;
    if (name == "gzip" || name == "x-gzip" || name == "deflate")
    {
        inflater = std::make_unique<Inflater>();
        deflate = name == "deflate";
        return;
    }
    unknownEncoding = true;
}

bool BoundedReplyBody::append(const QByteArray& bytes)
{
    if (overLimit)
        return false;
    // Bytes that come before any setEncoding() fix the encoding as plain.
    encodingKnown = true;
    receivedBytes += bytes.size();
    if (receivedBytes > receivedLimit)
    {
        overLimit = true;
        plain.clear();
        pending.clear();
        return false;
    }
    if (unknownEncoding)
        return true;
    if (!inflater)
    {
        if (plain.size() + bytes.size() > unpackedLimit)
        {
            overLimit = true;
            plain.clear();
            return false;
        }
        plain.append(bytes);
        return true;
    }
    if (!inflater->started)
    {
        pending.append(bytes);
        // A deflate body is a zlib stream or, from some servers, a bare one: its first
        // two bytes tell.
        if (deflate && pending.size() < 2)
            return true;
        int windowBits = 15 + 32; // a gzip or a zlib header
        if (deflate)
        {
            const unsigned first = uchar(pending[0]);
            const unsigned second = uchar(pending[1]);
            // In a zlib header the low four bits are 8 and the two bytes, read big-endian, divide
            // by 31: 0x78 0x9c is 30876 = 31 * 996. Otherwise -15 selects bare deflate.
            if ((first & 0x0f) != 8 || ((first << 8) | second) % 31 != 0)
                windowBits = -15;
        }
        if (inflateInit2(&inflater->stream, windowBits) != Z_OK)
        {
            inflater->broken = true;
            return true;
        }
        inflater->started = true;
        const QByteArray first = pending;
        pending.clear();
        return inflateMore(first.constData(), first.size());
    }
    return inflateMore(bytes.constData(), bytes.size());
}

bool BoundedReplyBody::inflateMore(const char* data, qint64 size)
{
    Inflater& z = *inflater;
    if (z.ended || z.broken || size == 0)
        return true;
    z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.stream.avail_in = uInt(size);
    char chunk[16384];
    // A full chunk may mean that zlib holds more output, so the loop goes round again even with no
    // input left. If nothing more comes, Z_BUF_ERROR ends it and is no failure.
    do
    {
        z.stream.next_out = reinterpret_cast<Bytef*>(chunk);
        z.stream.avail_out = sizeof chunk;
        const int status = inflate(&z.stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        {
            z.broken = true;
            return true;
        }
        const int produced = int(sizeof chunk - z.stream.avail_out);
        // Tested before the append, so the body stays within unpackedLimit; a body of exactly that
        // size passes.
        if (plain.size() + produced > unpackedLimit)
        {
            overLimit = true;
            plain.clear();
            return false;
        }
        plain.append(chunk, produced);
        if (status == Z_STREAM_END)
            z.ended = true;
        else if (status == Z_BUF_ERROR)
            break;
    } while (!z.ended && (z.stream.avail_in > 0 || z.stream.avail_out == 0));
    return true;
}

bool BoundedReplyBody::finish()
{
    if (overLimit)
        return false;
    if (unknownEncoding)
        return receivedBytes == 0;
    if (!inflater)
        return true;
    if (!inflater->started && !pending.isEmpty())
    {
        // A deflate body of one byte: too short for either kind.
        inflater->broken = true;
        pending.clear();
    }
    return receivedBytes == 0 || (inflater->ended && !inflater->broken);
}
