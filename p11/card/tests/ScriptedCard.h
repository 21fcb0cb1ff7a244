// A card whose answers a test scripts, behind a real transport: every command
// the command set sends is recorded as the card saw it, and each is answered
// by the next scripted response (9000 once the script is used up).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "TransportTestSupport.h"
#include "cardemu/CardImage.h"

namespace cardtest
{
class ScriptedCard
{
  public:
    static constexpr const char* Reader = "Scripted Reader 0";

    explicit ScriptedCard(bool t0 = false)
        : card_(CardEmu::Demo::MakeCard(t0)), emulator_(std::make_shared<transporttest::EmulatorLink>()),
          recorder_(std::make_shared<transporttest::RecordingLink>(emulator_)),
          script_(std::make_shared<std::deque<CardEmu::Bytes>>())
    {
        emulator_->Insert(Reader, card_);
        auto script = script_;
        emulator_->SetResponder(
            [script](const CardEmu::Bytes&) -> std::optional<CardEmu::Bytes>
            {
                if (script->empty())
                    return CardEmu::Bytes{0x90, 0x00};
                CardEmu::Bytes next = script->front();
                script->pop_front();
                return next;
            });
        transport_ = CIntrusivePtr<CTransportAPDU>(new CTransportAPDU(CBinString(Reader), recorder_));
        connected_ = transport_->Connect(t0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1) == 0;
    }

    bool Connected() const { return connected_; }
    const CIntrusivePtr<CTransportAPDU>& Transport() const { return transport_; }

    // Answers in hexadecimal, data then status word ("0102 9000"); blanks are ignored.
    void Script(const std::vector<std::string>& answers)
    {
        for (const std::string& a : answers)
            script_->push_back(CardEmu::FromHex(a));
    }
    std::vector<std::string> Sent() const { return recorder_->Commands(); }
    void ClearSent() { recorder_->Clear(); }

  private:
    std::shared_ptr<CardEmu::Card> card_;
    std::shared_ptr<transporttest::EmulatorLink> emulator_;
    std::shared_ptr<transporttest::RecordingLink> recorder_;
    std::shared_ptr<std::deque<CardEmu::Bytes>> script_;
    CIntrusivePtr<CTransportAPDU> transport_;
    bool connected_ = false;
};
} // namespace cardtest
