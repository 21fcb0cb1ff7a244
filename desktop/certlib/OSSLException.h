// The exception of the OpenSSL helpers: a message, and details that may carry the text of
// OpenSSL's error queue at the moment it was made.
#pragma once

#include <exception>
#include <string>

class OSSLException : public virtual std::exception
{
  public:
    // With withErrorQueue the details are extra followed by the queue's text, which empties the
    // calling thread's queue.
    explicit OSSLException(const std::string& message, bool withErrorQueue = false,
                           const std::string& extra = std::string());
    ~OSSLException() override;

    const char* what() const noexcept override;
    std::string GetDetails() const;

    // One line per queued error, oldest first, without a final line end; empty for an empty queue.
    static std::string GetErrorQueueText();

  private:
    std::string message;
    std::string details;
};
