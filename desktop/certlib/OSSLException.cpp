/*
 * Carries a message plus optional details, and drains OpenSSL's per-thread error queue into text
 * for them. The constructor stores the message first and builds the details inside a catch-all, so
 * a failure there leaves the message intact and the details empty. Because reading the queue
 * removes its entries, a second exception made right afterwards finds nothing left to report.
 */
#include "OSSLException.h"

#include <openssl/err.h>

#include <sstream>

OSSLException::OSSLException(const std::string& message, bool withErrorQueue, const std::string& extra)
    : message(message)
{
    // The details are a courtesy: failing to build them must not lose the exception itself.
    try
    {
        details = extra;
        if (withErrorQueue)
            details += GetErrorQueueText();
    }
    catch (...)
    {
        details.clear();
    }
}

OSSLException::~OSSLException() = default;

const char* OSSLException::what() const noexcept
{
    return message.c_str();
}

std::string OSSLException::GetDetails() const
{
    return details;
}

std::string OSSLException::GetErrorQueueText()
{
    std::ostringstream text;
    bool first = true;
    for (;;)
    {
        const char* data = nullptr;
        int flags = 0;
        // Peeking comes before ERR_get_error because that call removes the entry. The data pointer
        // belongs to the queue, so its text is copied while the entry is still there.
        ERR_peek_error_all(nullptr, nullptr, nullptr, &data, &flags);
        const std::string dataText = (flags & ERR_TXT_STRING) && data != nullptr ? data : "";
        const unsigned long code = ERR_get_error();
        if (code == 0)
            break;
        char rendered[2048] = {};
        ERR_error_string_n(code, rendered, sizeof rendered);
        if (!first)
            text << std::endl;
        first = false;
        text << rendered;
        if (!dataText.empty())
            text << " (" << dataText << ")";
    }
    return text.str();
}
