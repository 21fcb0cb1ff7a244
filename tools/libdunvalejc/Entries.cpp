// The exported entries and the function table. Test builds of the library
// compile this file with DUNVALEJC_WITHOUT_WRAP (no JC_Wrap at all) or
// DUNVALEJC_FAILING_WRAP (JC_Wrap always fails).
#include "JavaCardSupport.h"

#include <cstring>
#include <openssl/crypto.h>
#include <vector>

#include "CardConnection.h"
#include "CardEntry.h"
#include "CardManagementCommands.h"
#include "SecureChannelContext.h"
#include "StaticKeyStore.h"

using JcCard::CardConnection;
using Scp02::Bytes;

namespace
{
const std::uint8_t kLe2 = 2;

// Copies an answer into a caller's buffer: a null buffer asks only for the
// length; a short one gets the length and JC_E_BUFFER_TOO_SMALL.
long GiveBytes(const Bytes& bytes, void* buffer, uint32_t* length)
{
    if (length == nullptr)
        return JC_E_ARGUMENTS;
    // The caller's room has to be saved before the real size overwrites it. A 14-byte answer with
    // room for 10 sets the length to 14 and copies nothing, so the caller can come back with a
    // larger buffer.
    const uint32_t room = *length;
    *length = static_cast<uint32_t>(bytes.size());
    if (buffer == nullptr)
        return JC_OK;
    if (room < bytes.size())
        return JC_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, bytes.data(), bytes.size());
    return JC_OK;
}

// Builds a four-byte header, plus Le when an answer is expected: instruction E6 with Le 8 gives B0
// E6 00 00 08. CardConnection::Send tells the two forms apart by their size when the card asks for
// another Le, so no command data may be added here.
Bytes ManagementCommand(std::uint8_t ins, std::uint8_t p1, std::optional<std::uint8_t> le)
{
    Bytes command{JcManagement::kCla, ins, p1, 0x00};
    if (le)
        command.push_back(*le);
    return command;
}

// Opens a connection for this one command and closes it on return, leaving the card as it is. A
// failed connection needs no check here because SendOk reports it.
long Management(const char* reader, std::uint8_t ins, std::uint8_t p1, std::optional<std::uint8_t> le,
                Bytes& answer)
{
    CardConnection card(reader);
    return card.SendOk(ManagementCommand(ins, p1, le), answer);
}

// The 4-byte chip identifier followed by the 10-byte card information: the
// same bytes the secure channel gets as card data. The card manager gives
// them whether the applet is there or not.
long ReadCardKey(CardConnection& card, Bytes& key)
{
    const long rv = card.SendOk(
        ManagementCommand(JcManagement::kInsCardKey, 0x00, std::uint8_t{JcManagement::kCardKeyLength}), key);
    // The key is used to find registry entries and static keys, so an answer that is not exactly 4
    // + 10 = 14 bytes is refused instead of being looked up.
    if (rv == JC_OK && key.size() != JcManagement::kCardKeyLength)
        return JC_E_CARD_REFUSED;
    return rv;
}

// Unlike GiveBytes, this leaves the length alone when the buffer is too small, and it has no
// length query. The callers check length and out for null first.
long WriteCommand(const Bytes& command, unsigned long capacity, uint64_t* length, unsigned char* out)
{
    if (capacity < command.size())
        return JC_E_BUFFER_TOO_SMALL;
    std::memcpy(out, command.data(), command.size());
    *length = command.size();
    return JC_OK;
}

// Fills places in the function table that have no entry of their own, so that the members after
// them keep their positions.
long Unused()
{
    return JC_E_NOT_SUPPORTED;
}
} // namespace

extern "C"
{
    long JC_IsAJavaCard(const char* reader, unsigned char* isJavaCard, unsigned char* appletInitialized)
    {
        // Both outputs are optional and are cleared first, so they read 0 after every failure.
        if (isJavaCard != nullptr)
            *isJavaCard = 0;
        if (appletInitialized != nullptr)
            *appletInitialized = 0;
        CardConnection card(reader);
        // Checked here because the Send below maps its failures to JC_E_READER, which would hide
        // JC_E_ARGUMENTS for a null or empty reader name.
        if (card.Result() != JC_OK)
            return card.Result();
        Bytes answer;
        std::uint16_t sw = 0;
        if (card.Send({JcManagement::kCla, JcManagement::kInsStatus, 0x00, 0x00, kLe2}, answer, sw) != JC_OK)
            return JC_E_READER;
        // The answer 01 00 means a Java Card without the applet, 01 01 one with it; a first byte
        // of 00 or an answer of another size is reported as not a Java Card.
        if (sw != 0x9000 || answer.size() != 2 || answer[0] == 0)
            return JC_E_NOT_A_JAVACARD;
        if (isJavaCard != nullptr)
            *isJavaCard = 1;
        if (appletInitialized != nullptr)
            *appletInitialized = answer[1] != 0 ? 1 : 0;
        return JC_OK;
    }

    long JC_GetCardInfo(const char* reader, char* buffer, uint32_t* length)
    {
        if (length == nullptr)
            return JC_E_ARGUMENTS;
        CardConnection card(reader);
        Bytes info;
        const long rv =
            JcCard::GetData(card, JcManagement::kCardInfoTag, JcManagement::kCardInfoLength, info);
        return rv != JC_OK ? rv : GiveBytes(info, buffer, length);
    }

    // Asks the card first and turns to the registry when the status word is not 9000. A reader
    // error is returned at once, since the card key needed for the look-up could not be read
    // either.
    long JC_GetCardModelString(const char* reader, unsigned char* model)
    {
        if (model == nullptr)
            return JC_E_ARGUMENTS;
        CardConnection card(reader);
        Bytes answer;
        std::uint16_t sw = 0;
        long rv =
            card.Send(ManagementCommand(JcManagement::kInsModelString, 0x00, std::uint8_t{8}), answer, sw);
        if (rv != JC_OK)
            return rv;
        if (sw != 0x9000)
        {
            // The card names no model: the entry made when it was registered may.
            Bytes key;
            rv = ReadCardKey(card, key);
            if (rv != JC_OK)
                return rv;
            const auto registered = JcEntry::Model(key);
            if (!registered)
                return JC_E_CARD_REFUSED;
            answer = *registered;
        }
        // Both sources must give exactly eight bytes. They are copied without a terminating NUL,
        // so the caller provides room for eight and must not treat the result as a C string.
        if (answer.size() != JcEntry::kModelLength)
            return JC_E_CARD_REFUSED;
        std::memcpy(model, answer.data(), answer.size());
        return JC_OK;
    }

    long JC_InitCard(const char*, unsigned long, unsigned long, unsigned long)
    {
        return JC_E_NOT_SUPPORTED;
    }

    long JC_InitCardApp(const char* reader, uint32_t appletType, unsigned long, unsigned long, unsigned long)
    {
        // The type travels in the one-byte P1, where 0x100 would be cut to 00 and name another
        // type.
        if (appletType > 0xFF)
            return JC_E_ARGUMENTS;
        Bytes answer;
        return Management(reader, JcManagement::kInsInstallApplet, static_cast<std::uint8_t>(appletType),
                          std::nullopt, answer);
    }

    long JC_ReinstallCardApp(const char* reader, unsigned long, unsigned long, unsigned long)
    {
        Bytes answer;
        return Management(reader, JcManagement::kInsReinstallApplet, 0x00, std::nullopt, answer);
    }

    long JC_WriteKeySet(const char*, unsigned char, unsigned char, const unsigned char*, unsigned long,
                        const unsigned char*, unsigned char)
    {
        return JC_E_NOT_SUPPORTED;
    }

    // Reads the card on every call, including one with a null buffer that only asks for the
    // length.
    long JC_GetCardKey(const char* reader, unsigned char* buffer, uint32_t* length)
    {
        if (length == nullptr)
            return JC_E_ARGUMENTS;
        CardConnection card(reader);
        Bytes key;
        const long rv = ReadCardKey(card, key);
        return rv != JC_OK ? rv : GiveBytes(key, buffer, length);
    }

    long JC_SetCardStatus(const char*, uint32_t)
    {
        return JC_E_NOT_SUPPORTED;
    }

    long JC_InitCardAppEx(const char*, uint32_t, unsigned long, unsigned long, unsigned long, unsigned char,
                          unsigned char, unsigned long)
    {
        return JC_E_NOT_SUPPORTED;
    }

    // Holds its own connection instead of using Management, because how that connection closes
    // depends on the outcome. The reset happens when card is destroyed on return, so it follows
    // the command, and a refused removal leaves the card undisturbed for other programs.
    long JC_TerminateCurrentApp(const char* reader)
    {
        CardConnection card(reader);
        Bytes answer;
        const long rv =
            card.SendOk({JcManagement::kCla, JcManagement::kInsTerminateApplet, 0x00, 0x00}, answer);
        // The applet is gone: a token library holding the card must recognise it anew.
        if (rv == JC_OK)
            card.ResetWhenDone();
        return rv;
    }

    long JC_GetAppletInfo(const char* reader, uint32_t type, void* buffer, uint32_t* length)
    {
        if (length == nullptr)
            return JC_E_ARGUMENTS;
        if (type == JC_APPLET_INFO_VERSION)
        {
            // The Java Card v2 applet keeps its version in the data object 01 03.
            CardConnection card(reader);
            Bytes version;
            const long rv =
                JcCard::GetData(card, JcManagement::kChipIdTag, JcManagement::kChipIdLength, version);
            return rv != JC_OK ? rv : GiveBytes(version, buffer, length);
        }
        if (type == JC_APPLET_INFO_RECYCLE_COUNTER)
        {
            Bytes counter;
            // The information type itself serves as P1. The two bytes that come back are the
            // recycles used and the limit, in that order.
            const long rv = Management(reader, JcManagement::kInsAppletInfo, JC_APPLET_INFO_RECYCLE_COUNTER,
                                       kLe2, counter);
            return rv != JC_OK ? rv : GiveBytes(counter, buffer, length);
        }
        if (type == JC_APPLET_INFO_CAPABILITIES)
        {
            // The caller gets the address of the encoding, which stays valid
            // until this thread asks again.
            thread_local Bytes capabilities;
            CardConnection card(reader);
            // Le 00 asks for up to 256 bytes, as the length of this encoding is not fixed. The
            // read replaces the thread's stored bytes, so even a call that only asks for a length
            // ends the validity of an address given out earlier.
            const long rv = JcCard::GetData(card, JcManagement::kCapabilitiesTag, 0x00, capabilities);
            if (rv != JC_OK)
                return rv;
            const void* address = capabilities.data();
            // The length changes its meaning here: on the way in it is the room for a pointer, on
            // success it is the size of the encoding the pointer leads to. On a 64-bit build a
            // caller passes 8 and may get back 5, with the address in buffer.
            if (buffer == nullptr || *length < sizeof address)
            {
                *length = sizeof address;
                return buffer == nullptr ? JC_OK : JC_E_BUFFER_TOO_SMALL;
            }
            std::memcpy(buffer, &address, sizeof address);
            *length = static_cast<uint32_t>(capabilities.size());
            return JC_OK;
        }
        return JC_E_NOT_SUPPORTED;
    }

    long JC_AcquireSecureChannelContextEx(const char*, unsigned long, uint64_t*)
    {
        return JC_E_NOT_SUPPORTED;
    }

    // Starts the secure channel sequence. The caller then builds INITIALIZE UPDATE, sends it,
    // passes the card's answer to JC_ConstructExtAuth, sends that command, and wraps what follows
    // with JC_Wrap. The context carries the state between these calls until
    // JC_ReleaseSecureChannelContext gives it back.
    long JC_AcquireSecureChannelContextEx1(uint64_t* context)
    {
        if (context == nullptr)
            return JC_E_ARGUMENTS;
        *context = JcChannel::Acquire();
        return JC_OK;
    }

    void JC_ReleaseSecureChannelContext(uint64_t context)
    {
        JcChannel::Release(context);
    }

    // Finds the card's static keys from its 14-byte card data, writes the INITIALIZE UPDATE
    // command and stores in the context what JC_ConstructExtAuth will need. It does not look at
    // the context's state, so calling it again starts the handshake over.
    long JC_ConstructInitUpdate(uint64_t context, unsigned char keyVersion, unsigned long challengeLength,
                                const unsigned char* hostChallenge, unsigned long capacity, uint64_t* length,
                                unsigned char* command, unsigned long cardDataLength,
                                const unsigned char* cardData)
    {
        if (challengeLength != Scp02::kHostChallengeLength || hostChallenge == nullptr || length == nullptr ||
            command == nullptr || cardData == nullptr || cardDataLength != JcManagement::kCardKeyLength)
            return JC_E_ARGUMENTS;
        const Bytes challenge(hostChallenge, hostChallenge + challengeLength);
        // The keys are looked up before the context is entered, so an unknown card or an
        // incomplete key set leaves a running handshake as it was.
        auto keys = JcKeys::FindStaticKeys(Bytes(cardData, cardData + cardDataLength));
        if (!keys || !keys->Complete())
            return JC_E_NO_KEYS;
        return JcChannel::With(context,
                               [&](JcChannel::Context& c)
                               {
                                   // The last header byte is the length of the challenge that
                                   // follows; an 8-byte challenge makes a command of 13 bytes.
                                   Bytes out{Scp02::kClaGp, Scp02::kInsInitializeUpdate, keyVersion, 0x00,
                                             static_cast<std::uint8_t>(challenge.size())};
                                   out.insert(out.end(), challenge.begin(), challenge.end());
                                   // Written before the context changes: with too small a buffer
                                   // the old state, challenge and keys all stay, and the caller
                                   // can repeat the call.
                                   const long rv = WriteCommand(out, capacity, length, command);
                                   if (rv != JC_OK)
                                       return rv;
                                   c.state = JcChannel::State::InitUpdateSent;
                                   c.keyVersion = keyVersion;
                                   c.hostChallenge = challenge;
                                   c.keys = *keys;
                                   return JC_OK;
                               });
    }

    // Checks the card's answer to INITIALIZE UPDATE, derives the session keys and builds the
    // EXTERNAL AUTHENTICATE command with its MAC. The static keys come from the context, so the
    // card data is not needed a second time.
    long JC_ConstructExtAuth(uint64_t context, unsigned char keyVersion, unsigned long challengeLength,
                             const unsigned char* hostChallenge, unsigned long answerLength,
                             const unsigned char* answer, unsigned long capacity, uint64_t* length,
                             unsigned char* command)
    {
        if (challengeLength != Scp02::kHostChallengeLength || hostChallenge == nullptr || answer == nullptr ||
            length == nullptr || command == nullptr)
            return JC_E_ARGUMENTS;
        const Bytes challenge(hostChallenge, hostChallenge + challengeLength);
        const auto parsed = Scp02::InitUpdateAnswer::Parse(Bytes(answer, answer + answerLength));
        if (!parsed || parsed->scp != Scp02::kScpIdentifier)
            return JC_E_ARGUMENTS;
        return JcChannel::With(
            context,
            [&](JcChannel::Context& c)
            {
                // The challenge and key version must be those of the stored INITIALIZE UPDATE, or
                // the cryptograms would cover different data. Version 0 lets the card choose:
                // asked for 0, an answer with 0x20 passes, while asked for 1, an answer with 2
                // gives JC_E_CONTEXT.
                if (c.state != JcChannel::State::InitUpdateSent || c.hostChallenge != challenge ||
                    c.keyVersion != keyVersion || (keyVersion != 0 && parsed->keyVersion != keyVersion))
                    return JC_E_CONTEXT;
                // The card's sequence counter goes into the derivation, so both sides reach the
                // same session keys without sending them.
                const Scp02::SessionKeys session = Scp02::DeriveSessionKeys(c.keys, parsed->sequenceCounter);
                const Bytes expected =
                    Scp02::CardCryptogram(session, challenge, parsed->sequenceCounter, parsed->cardChallenge);
                // The card has to prove that it knows the keys before the host's own cryptogram is
                // computed. A mismatch leaves the state at InitUpdateSent.
                if (!Scp02::SameMac(expected, parsed->cardCryptogram))
                    return JC_E_CARD_CRYPTOGRAM;
                const Bytes host =
                    Scp02::HostCryptogram(session, challenge, parsed->sequenceCounter, parsed->cardChallenge);
                if (host.size() != Scp02::kCryptogramLength)
                    return JC_E_NOT_SUPPORTED;
                // Level 03: what the channel carries (PINs, key values) goes enciphered.
                Bytes out{Scp02::kClaGp | Scp02::kSecureMessagingBit, Scp02::kInsExternalAuthenticate,
                          Scp02::kSecurityLevelCDecryptionCMac, 0x00,
                          static_cast<std::uint8_t>(host.size() + Scp02::kMacLength)};
                // The header's length byte already counts the MAC that is added later, because the
                // MAC is computed over the header as it is sent. With 8 bytes each for cryptogram
                // and MAC it is 0x10.
                out.insert(out.end(), host.begin(), host.end());
                // A new chain starts with each handshake and takes this command as its first link,
                // so the first wrapped command continues from the MAC made here.
                c.chain = Scp02::CMacChain(session.cmac);
                c.sessionEnc = session.enc;
                const Bytes mac = c.chain.Next(out);
                if (mac.size() != Scp02::kMacLength)
                    return JC_E_NOT_SUPPORTED;
                out.insert(out.end(), mac.begin(), mac.end());
                const long rv = WriteCommand(out, capacity, length, command);
                // The state advances only once the caller has the command. After a short buffer
                // the same call can be repeated, and it builds the chain afresh.
                if (rv == JC_OK)
                    c.state = JcChannel::State::Authenticated;
                return rv;
            });
    }

#ifndef DUNVALEJC_WITHOUT_WRAP
    // Adds the secure messaging of the authenticated channel to one plain command. The MACs are
    // chained through the context, so commands must go to the card in the order in which they were
    // wrapped, with none left out.
    long JC_Wrap(uint64_t context, unsigned long length, const unsigned char* command, unsigned long capacity,
                 uint64_t* wrappedLength, unsigned char* wrapped)
    {
#ifdef DUNVALEJC_FAILING_WRAP
        return JC_E_NOT_SUPPORTED;
#else
        if (command == nullptr || wrappedLength == nullptr || wrapped == nullptr)
            return JC_E_ARGUMENTS;
        Bytes plain(command, command + length);
        const long rv = JcChannel::With(context,
                                        [&](JcChannel::Context& c)
                                        {
                                            if (c.state != JcChannel::State::Authenticated)
                                                return JC_E_CONTEXT;
                                            const Bytes out =
                                                Scp02::WrapCommand(c.chain, plain, c.sessionEnc);
                                            // An empty result means that the command could not be
                                            // wrapped, and it is reported as a bad argument.
                                            if (out.empty())
                                                return JC_E_ARGUMENTS;
                                            return WriteCommand(out, capacity, wrappedLength, wrapped);
                                        });
        // The plain copy may hold a PIN or key values, so it is wiped before returning, whether
        // wrapping gave a command or an error code.
        OPENSSL_cleanse(plain.data(), plain.size());
        return rv;
#endif
    }
#endif

    long JC_Transmit(uint64_t, const unsigned char*, unsigned long, unsigned char*, unsigned long, uint64_t*)
    {
        return JC_E_NOT_SUPPORTED;
    }

    // Returns the same static table on every call, so the caller must not free it. The entries are
    // matched by position and have to follow the member order of JC_FunctionList; a build without
    // JC_Wrap puts a null there, which keeps JC_GetAppletInfo in its place and which callers must
    // test for before calling.
    const JC_FunctionList* JC_GetFunctionList(void)
    {
        static const JC_FunctionList list = {
            JC_FUNCTION_LIST_VERSION,
            0,
            JC_IsAJavaCard,
            JC_GetCardInfo,
            JC_GetCardModelString,
            JC_InitCard,
            JC_InitCardApp,
            JC_ReinstallCardApp,
            JC_WriteKeySet,
            Unused,
            JC_GetCardKey,
            Unused,
            JC_SetCardStatus,
            JC_AcquireSecureChannelContextEx,
            JC_ReleaseSecureChannelContext,
            JC_Transmit,
            JC_InitCardAppEx,
            JC_TerminateCurrentApp,
            JC_AcquireSecureChannelContextEx1,
            JC_ConstructInitUpdate,
            JC_ConstructExtAuth,
#ifndef DUNVALEJC_WITHOUT_WRAP
            JC_Wrap,
#else
            nullptr,
#endif
            JC_GetAppletInfo,
        };
        return &list;
    }
} // extern "C"
