// Test seams of the APDU transport: the card emulator as a link of its own (no
// resource manager at all), a recording link that keeps the APDUs any other
// link carries (and may change one on its way), the builds of the Java Card
// support library, and the registry settings the library reads its keys from.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BytesTestSupport.h"
#include "JavaCardLibrary.h"
#include "PcscTestSupport.h"
#include "RegHelpers.h"
#include "Regwrapper.h"
#include "TransportAPDU.h"
#include "TransportLink.h"
#include "cardemu/Bytes.h"
#include "cardemu/Card.h"

namespace transporttest
{
using CardEmu::Bytes;

using bytestest::Bin;
using bytestest::Hex;
using bytestest::ToBytes;

// Cards in named readers, served in process. Faults name the handle or link
// operation they hit ("Transmit", "Status", "BeginTransaction", "Connect", ...).
class EmulatorLink : public CTransportLink
{
  public:
    // Replaces a card already in that reader. Handles look their card up by reader name at each
    // operation, so a handle connected earlier talks to the new card from then on and is not told
    // of the exchange.
    void Insert(const std::string& reader, std::shared_ptr<CardEmu::Card> card)
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->cards[reader] = std::move(card);
    }
    // Open handles of this reader then get SCARD_W_REMOVED_CARD from their next operation, and a
    // new Connect gets SCARD_E_NO_SMARTCARD. A reader without a card is left as it is.
    void Remove(const std::string& reader)
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->cards.erase(reader);
    }
    // The fault stays until it is set again, hits that operation in all readers, and is lifted by
    // setting SCARD_S_SUCCESS.
    void SetFault(const std::string& operation, LONG rv)
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->faults[operation] = rv;
    }
    // Answers instead of the card when it returns something.
    void SetResponder(std::function<std::optional<Bytes>(const Bytes&)> responder)
    {
        // The responder is asked first for each command that a handle transmits, in any reader. An
        // empty function switches it off.
        std::lock_guard<std::mutex> lock(s_->mutex);
        s_->responder = std::move(responder);
    }
    // Calls are counted before their fault is looked up, so failed ones are included. Disconnects
    // are counted by what happens to the card, for example as "DisconnectReset", and a name never
    // called gives 0.
    unsigned long Count(const std::string& operation) const
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        auto it = s_->counts.find(operation);
        return it == s_->counts.end() ? 0 : it->second;
    }

    LONG EstablishContext(DWORD, CSCardContext&) override { return Call("EstablishContext"); }
    LONG ReleaseContext(CSCardContext&) override { return Call("ReleaseContext"); }
    LONG Connect(CSCardContext&, const char* reader, DWORD, DWORD protocols, CSCardHandle& handle,
                 DWORD* active) override
    {
        // Cleared before anything can fail, so that no failed Connect leaves the caller with the
        // handle of an earlier one.
        handle.Clear();
        // Call() takes the mutex itself and the mutex is not recursive, so this has to be finished
        // before the lock below is taken.
        const LONG fault = Call("Connect");
        if (fault != SCARD_S_SUCCESS)
            return fault;
        std::lock_guard<std::mutex> lock(s_->mutex);
        auto it = s_->cards.find(reader);
        if (it == s_->cards.end())
            return SCARD_E_NO_SMARTCARD;
        // The card decides on the protocol and the caller's mask can only accept or refuse it: a
        // T=0 card asked for with T=1 alone is a mismatch, with both it becomes T=0.
        const DWORD protocol = it->second->T0().enabled ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
        if ((protocol & protocols) == 0)
            return SCARD_E_PROTO_MISMATCH;
        // The handle gets the shared state, not the link, and keeps the protocol chosen here for
        // its whole life. The numbers start at 1, so no handle reads as 0.
        handle.Attach(new Handle(s_, reader, protocol, ++s_->handles));
        if (active != nullptr)
            *active = protocol;
        return SCARD_S_SUCCESS;
    }
    // The timeout is not waited for: with no change the answer is SCARD_E_TIMEOUT at once. A test
    // that expects a change must insert or remove the card before the call.
    LONG GetStatusChange(DWORD, SCARD_READERSTATE* states, DWORD count) override
    {
        const LONG fault = Call("GetStatusChange");
        if (fault != SCARD_S_SUCCESS)
            return fault;
        std::lock_guard<std::mutex> lock(s_->mutex);
        bool changed = false;
        for (DWORD i = 0; i < count; ++i)
        {
            SCARD_READERSTATE& st = states[i];
            auto it = s_->cards.find(st.szReader);
            const DWORD now = it != s_->cards.end() ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
            // Only the two presence bits of the caller's state are compared. A caller that starts
            // with SCARD_STATE_UNAWARE, which is 0, has neither bit set, so it is told of a change
            // whether or not a card is there.
            if (now != (st.dwCurrentState & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY)))
            {
                changed = true;
                st.dwEventState = now | SCARD_STATE_CHANGED;
            }
            else
            {
                st.dwEventState = now;
            }
            if (it != s_->cards.end())
            {
                const Bytes atr = it->second->Atr();
                // The ATR is cut to the size of the caller's fixed array, so the copy cannot run
                // past it. It is filled in for a present card even when nothing changed.
                st.cbAtr = static_cast<DWORD>(std::min(atr.size(), sizeof st.rgbAtr));
                std::memcpy(st.rgbAtr, atr.data(), st.cbAtr);
            }
        }
        return changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
    }

  private:
    // Held by shared pointers from the link and from each handle, so a handle can outlive its
    // link. The mutex guards all the other members.
    struct Shared
    {
        mutable std::mutex mutex;
        std::map<std::string, std::shared_ptr<CardEmu::Card>> cards;
        std::map<std::string, LONG> faults;
        std::map<std::string, unsigned long> counts;
        std::function<std::optional<Bytes>(const Bytes&)> responder;
        long handles = 0;
    };

    class Handle : public CSCardHandleImpl
    {
      public:
        Handle(std::shared_ptr<Shared> s, std::string reader, DWORD protocol, long id)
            : s_(std::move(s)), reader_(std::move(reader)), protocol_(protocol), id_(id)
        {
        }
        operator long() const override { return id_; }
        DWORD ActiveProtocol() const override { return protocol_; }
        // A removed card is reported by the operations themselves, through Reach(), and not here.
        bool ConnectionDropped() const override { return false; }
        bool ConnectionSurvivesPowerDown() const override { return false; }
        // Transactions are counted and can fail, but they keep no other handle out.
        LONG BeginTransaction() override { return Fault("BeginTransaction"); }
        LONG EndTransaction(DWORD) override { return Fault("EndTransaction"); }
        LONG Status(LPSTR, LPDWORD, LPDWORD state, LPDWORD protocol, LPBYTE atr, LPDWORD atrLength) override
        {
            std::shared_ptr<CardEmu::Card> card;
            if (LONG rv = Reach("Status", card))
                return rv;
            const Bytes a = card->Atr();
            // Checked before any output is written, so a call with too little room changes nothing
            // for the caller.
            if (atrLength == nullptr || *atrLength < a.size())
                return SCARD_E_INSUFFICIENT_BUFFER;
            std::memcpy(atr, a.data(), a.size());
            *atrLength = static_cast<DWORD>(a.size());
            *state = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE | SCARD_SPECIFIC;
            *protocol = protocol_;
            return SCARD_S_SUCCESS;
        }
        // The protocol cannot be renegotiated: the mask must include the one chosen at Connect.
        // The card is reset or powered off only after that check, so a refused call leaves its
        // state alone.
        LONG Reconnect(DWORD, DWORD protocols, DWORD initialization, LPDWORD active) override
        {
            std::shared_ptr<CardEmu::Card> card;
            if (LONG rv = Reach("Reconnect", card))
                return rv;
            if ((protocols & protocol_) == 0)
                return SCARD_E_PROTO_MISMATCH;
            Dispose(*card, initialization);
            *active = protocol_;
            return SCARD_S_SUCCESS;
        }
        // A handle of this link is made already connected, so a second way in is refused.
        LONG Connect(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPDWORD) override { return SCARD_E_INVALID_VALUE; }
        LONG Disconnect(DWORD disposition) override
        {
            std::shared_ptr<CardEmu::Card> card;
            // The disposition is part of the operation's name, so a test can make the reset fail
            // or count it apart from a plain disconnect. When it fails, the card is not touched.
            const LONG rv = Reach(DispositionName(disposition), card);
            if (rv == SCARD_S_SUCCESS)
                Dispose(*card, disposition);
            return rv;
        }
        LONG Transmit(const SCARD_IO_REQUEST* sendPci, LPCBYTE data, DWORD length, SCARD_IO_REQUEST*,
                      LPBYTE buffer, LPDWORD bufferLength) override
        {
            std::shared_ptr<CardEmu::Card> card;
            if (LONG rv = Reach("Transmit", card))
                return rv;
            // The protocol header must match the connection, which catches a caller that sends
            // with the T=1 header on a T=0 card.
            if (sendPci == nullptr || sendPci->dwProtocol != protocol_)
                return SCARD_E_PROTO_MISMATCH;
            const Bytes command(data, data + length);
            std::function<std::optional<Bytes>(const Bytes&)> responder;
            {
                // The responder is copied and then called without the lock, so it may itself
                // insert or remove cards, set faults or read counts. Under the lock those calls
                // would deadlock.
                std::lock_guard<std::mutex> lock(s_->mutex);
                responder = s_->responder;
            }
            std::optional<Bytes> answer = responder ? responder(command) : std::nullopt;
            // The card sees the command only when the responder returned nothing. A responder that
            // returns an empty byte string has answered, and the caller gets zero bytes.
            const Bytes response = answer ? *answer : card->Transmit(command);
            // By now the command has been carried out; only the answer is held back. The length
            // needed is reported, so 258 bytes for a 256-byte buffer sets the length to 258.
            if (response.size() > *bufferLength)
            {
                *bufferLength = static_cast<DWORD>(response.size());
                return SCARD_E_INSUFFICIENT_BUFFER;
            }
            // An empty answer (a card that says nothing) has no bytes to copy.
            if (!response.empty())
                std::memcpy(buffer, response.data(), response.size());
            *bufferLength = static_cast<DWORD>(response.size());
            return SCARD_S_SUCCESS;
        }
        LONG Transmit(LPCBYTE data, DWORD length, LPBYTE buffer, LPDWORD bufferLength) override
        {
            // Built from the handle's own protocol, so the protocol check in the full Transmit
            // passes.
            SCARD_IO_REQUEST pci{protocol_, sizeof(SCARD_IO_REQUEST)};
            return Transmit(&pci, data, length, nullptr, buffer, bufferLength);
        }
        LONG Control(DWORD, LPCVOID, DWORD, LPVOID, DWORD, LPDWORD) override
        {
            return SCARD_E_UNSUPPORTED_FEATURE;
        }

      private:
        // Values other than reset and unpower are named as leaving the card, which agrees with
        // Dispose(), where they do nothing.
        static const char* DispositionName(DWORD disposition)
        {
            switch (disposition)
            {
            case SCARD_RESET_CARD:
                return "DisconnectReset";
            case SCARD_UNPOWER_CARD:
                return "DisconnectUnpower";
            default:
                return "DisconnectLeave";
            }
        }
        static void Dispose(CardEmu::Card& card, DWORD disposition)
        {
            if (disposition == SCARD_RESET_CARD)
                card.Reset();
            else if (disposition == SCARD_UNPOWER_CARD)
                card.PowerOff();
        }
        // For operations that need no card themselves: they still fail when the card is gone or a
        // fault is set.
        LONG Fault(const std::string& operation)
        {
            std::shared_ptr<CardEmu::Card> card;
            return Reach(operation, card);
        }
        // Counts the call; its fault, a removed card, or the card.
        LONG Reach(const std::string& operation, std::shared_ptr<CardEmu::Card>& card)
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            ++s_->counts[operation];
            auto fault = s_->faults.find(operation);
            // A fault wins over a missing card, so a test gets the error it asked for even after
            // Remove(). A stored SCARD_S_SUCCESS falls through to the lookup.
            if (fault != s_->faults.end() && fault->second != SCARD_S_SUCCESS)
                return fault->second;
            auto it = s_->cards.find(reader_);
            if (it == s_->cards.end())
                return SCARD_W_REMOVED_CARD;
            // The copied pointer keeps the card alive after the lock is released, even if another
            // thread removes it from the reader while the operation runs.
            card = it->second;
            return SCARD_S_SUCCESS;
        }

        std::shared_ptr<Shared> s_;
        std::string reader_;
        DWORD protocol_;
        long id_;
    };

    // The link's counterpart of Reach(): it has no reader to look at, so it knows counts and
    // faults only. It must be called without the mutex held.
    LONG Call(const std::string& operation)
    {
        std::lock_guard<std::mutex> lock(s_->mutex);
        ++s_->counts[operation];
        auto fault = s_->faults.find(operation);
        return fault == s_->faults.end() ? SCARD_S_SUCCESS : fault->second;
    }

    std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// The emulator as the default link while it lives: every command reaches `seen`,
// and `intercept` answers in place of the card when it returns something.
struct RecordedEmulator
{
    RecordedEmulator()
        : link(std::make_shared<EmulatorLink>()), previous(CTransportLink::ReplaceDefault(link))
    {
        // The responder keeps a pointer to this object, which is why copying is deleted below.
        link->SetResponder(
            [this](const Bytes& apdu) -> std::optional<Bytes>
            {
                // Recorded before the interception, so answered commands are listed too, and an
                // interception finds the current command as the last entry.
                seen.push_back(apdu);
                return intercept ? intercept(apdu) : std::nullopt;
            });
    }
    ~RecordedEmulator()
    {
        // The interceptions hold the tests' locals.
        intercept = nullptr;
        CTransportLink::ReplaceDefault(previous);
    }
    RecordedEmulator(const RecordedEmulator&) = delete;
    RecordedEmulator& operator=(const RecordedEmulator&) = delete;

    // Declared before `previous` because members are initialised in this order: the link has to
    // exist when it is made the default.
    std::shared_ptr<EmulatorLink> link;
    std::shared_ptr<CTransportLink> previous;
    std::function<std::optional<Bytes>(const Bytes&)> intercept;
    std::vector<Bytes> seen;
};

// One APDU as the card saw it, in hexadecimal; the PC/SC result when it failed.
struct Apdu
{
    std::string command;
    // The answer's data followed by the status word, for example 000102039000. It stays empty when
    // the transfer failed.
    std::string response;
    // The default lets the tables write an APDU as a pair of command and response.
    LONG rv = SCARD_S_SUCCESS;
};

// Keeps every APDU that goes through the handles its inner link makes.
class RecordingLink : public CTransportLink
{
  public:
    explicit RecordingLink(std::shared_ptr<CTransportLink> inner) : inner_(std::move(inner)) {}

    std::vector<Apdu> Transcript() const
    {
        // Returns a copy, so the caller can walk through it while further commands are recorded.
        std::lock_guard<std::mutex> lock(log_->mutex);
        return log_->apdus;
    }
    std::vector<std::string> Commands() const
    {
        std::vector<std::string> out;
        for (const Apdu& a : Transcript())
            out.push_back(a.command);
        return out;
    }
    void Clear()
    {
        // Empties the transcript only; the rewrites stay in force until they are set to empty
        // functions.
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->apdus.clear();
    }
    // Changes commands on their way to the card (after they are recorded as sent).
    void SetRewrite(std::function<void(Bytes&)> rewrite)
    {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->rewrite = std::move(rewrite);
    }
    // Changes answers on their way back (the answer's data and status word, before they are
    // recorded), as a card of other habits would give them.
    void SetAnswerRewrite(std::function<void(const Bytes& command, Bytes& answer)> rewrite)
    {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->answerRewrite = std::move(rewrite);
    }

    LONG EstablishContext(DWORD scope, CSCardContext& context) override
    {
        return inner_->EstablishContext(scope, context);
    }
    LONG ReleaseContext(CSCardContext& context) override { return inner_->ReleaseContext(context); }
    LONG Connect(CSCardContext& context, const char* reader, DWORD shareMode, DWORD protocols,
                 CSCardHandle& handle, DWORD* active) override
    {
        const LONG rv = inner_->Connect(context, reader, shareMode, protocols, handle, active);
        // The inner handle is copied before the caller's handle is attached to the wrapper.
        // Wrapping the caller's handle after the change would make the wrapper forward to itself.
        CSCardHandle inner = handle;
        handle.Attach(new Handle(inner, log_));
        return rv;
    }
    LONG GetStatusChange(DWORD timeout, SCARD_READERSTATE* states, DWORD count) override
    {
        return inner_->GetStatusChange(timeout, states, count);
    }

  private:
    // Shared by the link and all its handles, so the commands of several connections end up in one
    // transcript, in the order in which they finished.
    struct Log
    {
        std::mutex mutex;
        std::vector<Apdu> apdus;
        std::function<void(Bytes&)> rewrite;
        std::function<void(const Bytes&, Bytes&)> answerRewrite;
    };

    // Passes all operations on unchanged except Transmit, where the recording happens.
    class Handle : public CSCardHandleImpl
    {
      public:
        Handle(const CSCardHandle& inner, std::shared_ptr<Log> log) : inner_(inner), log_(std::move(log)) {}
        operator long() const override { return static_cast<long>(inner_.State()); }
        DWORD ActiveProtocol() const override { return inner_.State().ActiveProtocol(); }
        bool ConnectionDropped() const override { return inner_.State().ConnectionDropped(); }
        bool ConnectionSurvivesPowerDown() const override
        {
            return inner_.State().ConnectionSurvivesPowerDown();
        }
        LONG BeginTransaction() override { return inner_.State().BeginTransaction(); }
        LONG EndTransaction(DWORD d) override { return inner_.State().EndTransaction(d); }
        LONG Status(LPSTR n, LPDWORD nl, LPDWORD s, LPDWORD p, LPBYTE a, LPDWORD al) override
        {
            return inner_.State().Status(n, nl, s, p, a, al);
        }
        LONG Reconnect(DWORD s, DWORD p, DWORD i, LPDWORD a) override
        {
            return inner_.State().Reconnect(s, p, i, a);
        }
        LONG Connect(SCARDCONTEXT c, LPCSTR r, DWORD s, DWORD p, LPDWORD a) override
        {
            return inner_.State().Connect(c, r, s, p, a);
        }
        LONG Disconnect(DWORD d) override { return inner_.State().Disconnect(d); }
        LONG Transmit(const SCARD_IO_REQUEST* sendPci, LPCBYTE data, DWORD length, SCARD_IO_REQUEST* recvPci,
                      LPBYTE buffer, LPDWORD bufferLength) override
        {
            // The caller's bytes are read-only, so the rewrite works on a copy. The hexadecimal
            // text is taken first and keeps showing what the caller sent.
            Bytes command(data, data + length);
            Apdu apdu{Hex(command), "", SCARD_S_SUCCESS};
            std::function<void(Bytes&)> rewrite;
            std::function<void(const Bytes&, Bytes&)> answerRewrite;
            {
                // Both functions are copied and run outside the lock, so they may read or clear
                // the transcript.
                std::lock_guard<std::mutex> lock(log_->mutex);
                rewrite = log_->rewrite;
                answerRewrite = log_->answerRewrite;
            }
            if (rewrite)
                rewrite(command);
            // The inner call overwrites the length with that of the answer, so the room in the
            // buffer has to be remembered here for the check further down.
            const DWORD room = *bufferLength;
            apdu.rv = inner_.State().Transmit(sendPci, command.data(), static_cast<DWORD>(command.size()),
                                              recvPci, buffer, bufferLength);
            if (apdu.rv == SCARD_S_SUCCESS && answerRewrite)
            {
                Bytes answer(buffer, buffer + *bufferLength);
                // The function is given the command as it went to the card, after any rewrite, and
                // not as it was recorded.
                answerRewrite(command, answer);
                // An answer that grew beyond the buffer is dropped and the card's own answer
                // stands. With room for 258 bytes, one of 260 changes nothing.
                if (answer.size() <= room)
                {
                    std::copy(answer.begin(), answer.end(), buffer);
                    *bufferLength = static_cast<DWORD>(answer.size());
                }
            }
            // Read from the buffer after the rewrite, so the transcript shows what the caller
            // received.
            if (apdu.rv == SCARD_S_SUCCESS)
                apdu.response = Hex(Bytes(buffer, buffer + *bufferLength));
            std::lock_guard<std::mutex> lock(log_->mutex);
            // Failed transfers are recorded too, with their PC/SC result, so the number of entries
            // is the number of attempts.
            log_->apdus.push_back(apdu);
            return apdu.rv;
        }
        LONG Transmit(LPCBYTE data, DWORD length, LPBYTE buffer, LPDWORD bufferLength) override
        {
            const DWORD protocol = ActiveProtocol();
            const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
            // The predefined headers are constants, so the receive side needs a copy that can be
            // written to. Going through the full Transmit makes this form recorded as well.
            SCARD_IO_REQUEST received = *pci;
            return Transmit(pci, data, length, &received, buffer, bufferLength);
        }
        LONG Control(DWORD c, LPCVOID i, DWORD il, LPVOID o, DWORD os, LPDWORD ol) override
        {
            return inner_.State().Control(c, i, il, o, os, ol);
        }

      private:
        CSCardHandle inner_;
        std::shared_ptr<Log> log_;
    };

    std::shared_ptr<CTransportLink> inner_;
    std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

// One build of the Java Card support library loaded by its full path for the
// test's duration: the token library's load by name then finds this one. The
// binding is emptied around it so that no build outlives its test.
class SupportLibrary
{
  public:
    // Without a path the binding is only emptied and nothing is loaded. RTLD_NOW resolves the
    // symbols at once, so a build that lacks one fails here and not in the middle of a test.
    explicit SupportLibrary(const char* path = nullptr)
    {
        jclib::FinalizeJavaCardHandlingLibrary();
        if (path != nullptr)
            handle_ = dlopen(path, RTLD_NOW);
    }
    ~SupportLibrary()
    {
        // The binding is emptied before the handle is closed, so that it does not outlast the code
        // it was bound to.
        jclib::FinalizeJavaCardHandlingLibrary();
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    // A copy would close the same handle twice.
    SupportLibrary(const SupportLibrary&) = delete;
    SupportLibrary& operator=(const SupportLibrary&) = delete;
    // A failed dlopen shows only here, so a test that gave a path has to ask. Without a path this
    // is false as well.
    bool Loaded() const { return handle_ != nullptr; }

  private:
    void* handle_ = nullptr;
};

// The registry's typed writes take any byte string with Length() and a byte pointer.
struct ByteView
{
    Bytes b;
    // Takes the bytes over and is not explicit, so a byte string can be passed directly. The
    // pointer is good only while the view lives, which for a temporary is until the end of the
    // call.
    ByteView(Bytes bytes) : b(std::move(bytes)) {}
    size_t Length() const { return b.size(); }
    operator const unsigned char*() const { return b.data(); }
};

// The static keys the support library finds for a card: the machine's key
// set, or (with a card key) the card's own entry. Null keys remove the set.
inline void StoreStaticKeys(const Bytes* keys, const Bytes& cardKey = {})
{
    // The support library, a second registry reader in the process, finds the same file.
    pcsctest::UsePrivateRegistry();
    std::string path = "Software\\Dunvale\\Morvane\\2.0\\JavaCard";
    // The card's entry is named by the hexadecimal text of its key, so the same bytes must be
    // passed here to store and to remove it. An empty key means the machine's set.
    if (!cardKey.empty())
        path += "\\Cards\\" + Hex(cardKey);
    Regwrapper::HKEY key = nullptr;
    Regwrapper::DWORD disposition = 0;
    // A failed ASSERT leaves this function only and the calling test goes on, so a caller that
    // depends on the keys has to check for a fatal failure.
    ASSERT_EQ(Regwrapper::ERROR_SUCCESS,
              Regwrapper::CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), Regwrapper::REG_ACCESS_ALL, &key,
                                    &disposition));
    // All three values get the same bytes, so a card set up to match must use one key for all
    // three purposes.
    for (const char* name : {"EncKey", "MacKey", "DekKey"})
    {
        if (keys == nullptr)
        {
            // The result is not looked at, so removing keys that were never stored is no failure.
            Regwrapper::DeleteValue(key, name);
            continue;
        }
        ASSERT_TRUE(RegSetBinary(key, name, ByteView(*keys)));
    }
    Regwrapper::CloseKey(key);
    // The support library reads the file, not this process's copy.
    ASSERT_EQ(Regwrapper::ERROR_SUCCESS, Regwrapper::Discard());
}
} // namespace transporttest
