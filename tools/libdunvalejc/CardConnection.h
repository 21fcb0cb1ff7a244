// The library's own connection to the card in a reader, for the entries that
// talk to the card themselves (recognition, installation, recycling).
#pragma once

#include <winscard.h>

#include <cstdint>

#include "Scp02.h"

namespace JcCard
{
using Scp02::Bytes;

class CardConnection
{
  public:
    explicit CardConnection(const char* reader);
    ~CardConnection();
    CardConnection(const CardConnection&) = delete;
    CardConnection& operator=(const CardConnection&) = delete;

    // JC_OK when connected, else the JC_E_ code.
    long Result() const { return result_; }
    // One command; the T=0 answers (61xx, 6Cxx) are followed. JC_OK with the
    // data and status word, or JC_E_READER.
    long Send(const Bytes& command, Bytes& data, std::uint16_t& sw);
    // Send expecting 9000: JC_E_CARD_REFUSED for any other status word.
    long SendOk(const Bytes& command, Bytes& data);
    // Leave the card reset: every other connection to it then sees that its contents changed.
    void ResetWhenDone() { disposition_ = SCARD_RESET_CARD; }

  private:
    long Exchange(const Bytes& command, Bytes& answer);

    SCARDCONTEXT context_ = 0;
    SCARDHANDLE handle_ = 0;
    DWORD protocol_ = 0;
    DWORD disposition_ = SCARD_LEAVE_CARD;
    long result_;
};

// GET DATA 00 CA with the tag in P1 P2 and Le; JC_OK with the answer.
long GetData(CardConnection& card, std::uint16_t tag, std::uint8_t le, Bytes& data);
} // namespace JcCard
