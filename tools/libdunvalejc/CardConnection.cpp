/*
 * Opens a PC/SC connection to the card in one reader and exchanges APDUs over it, following the
 * card's 61xx and 6Cxx answers so callers see one whole answer and a final status word. The
 * constructor's outcome is kept in result_, and Send returns it before touching the card, so a
 * failed connection can be used without a separate check. SendOk and GetData are built on Send,
 * and the destructor undoes whatever the constructor got as far as opening.
 */
#include "CardConnection.h"

#include "JavaCardSupport.h"

namespace JcCard
{
namespace
{
constexpr DWORD kAnswerRoom = 258 + 2;
constexpr std::size_t kMaxAnswer = 4096;
} // namespace

CardConnection::CardConnection(const char* reader) : result_(JC_E_ARGUMENTS)
{
    // result_ moves from JC_E_ARGUMENTS to JC_E_READER to JC_OK as the steps succeed, so each
    // early return leaves the right code behind.
    if (reader == nullptr || *reader == '\0')
        return;
    result_ = JC_E_READER;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS)
    {
        context_ = 0;
        return;
    }
    if (SCardConnect(context_, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle_,
                     &protocol_) != SCARD_S_SUCCESS)
    {
        // A zero handle tells the destructor not to disconnect; the context stays set and is still
        // released there.
        handle_ = 0;
        return;
    }
    result_ = JC_OK;
}

CardConnection::~CardConnection()
{
    if (handle_ != 0)
        SCardDisconnect(handle_, disposition_);
    if (context_ != 0)
        SCardReleaseContext(context_);
}

long CardConnection::Exchange(const Bytes& command, Bytes& answer)
{
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    answer.assign(kAnswerRoom, 0);
    DWORD length = kAnswerRoom;
    // An answer shorter than the two status bytes counts as a reader error. Send relies on this
    // when it indexes the last two bytes.
    if (SCardTransmit(handle_, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                      answer.data(), &length) != SCARD_S_SUCCESS ||
        length < 2 || length > kAnswerRoom)
        return JC_E_READER;
    answer.resize(length);
    return JC_OK;
}

long CardConnection::Send(const Bytes& command, Bytes& data, std::uint16_t& sw)
{
    data.clear();
    if (result_ != JC_OK || command.size() < 4)
        return result_ != JC_OK ? result_ : JC_E_ARGUMENTS;
    Bytes answer;
    if (Exchange(command, answer) != JC_OK)
        return JC_E_READER;
    // The library sends cases 1 and 2 only: a wrong Le is replaced, a missing one added.
    if (answer[answer.size() - 2] == 0x6C)
    {
        // With 00 CA 01 01 0A answered by 6C 08, the command goes out again as 00 CA 01 01 08.
        Bytes again = command;
        if (again.size() == 5)
            again.back() = answer.back();
        else
            again.push_back(answer.back());
        if (Exchange(again, answer) != JC_OK)
            return JC_E_READER;
    }
    data.assign(answer.begin(), answer.end() - 2);
    // The size limit ends the chain for a card that keeps promising more data; sw is then still
    // 61xx, which SendOk turns into JC_E_CARD_REFUSED.
    while (answer[answer.size() - 2] == 0x61 && data.size() <= kMaxAnswer)
    {
        // GET RESPONSE keeps the two low class bits, the logical channel, and asks for as many
        // bytes as SW2 announced.
        const Bytes getResponse{static_cast<std::uint8_t>(command[0] & 0x03), 0xC0, 0x00, 0x00,
                                answer.back()};
        if (Exchange(getResponse, answer) != JC_OK)
            return JC_E_READER;
        data.insert(data.end(), answer.begin(), answer.end() - 2);
    }
    sw = static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
    return JC_OK;
}

long CardConnection::SendOk(const Bytes& command, Bytes& data)
{
    std::uint16_t sw = 0;
    const long rv = Send(command, data, sw);
    if (rv != JC_OK)
        return rv;
    return sw == 0x9000 ? JC_OK : JC_E_CARD_REFUSED;
}

long GetData(CardConnection& card, std::uint16_t tag, std::uint8_t le, Bytes& data)
{
    return card.SendOk(
        {0x00, 0xCA, static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag & 0xFF), le}, data);
}
} // namespace JcCard
