/*
 * Formats a card in three steps that take their references and access lists from mFamily.
 * DestroyLayout removes the old structure, keys and PINs, or has the applet installed anew, and
 * sets rebuild once the structure is gone. CreateLayout initialises an applet that has none,
 * creates the authentication objects and then the files; the order is fixed, since the references
 * that creation returns fill the key-reference map from which the multi-factor condition is
 * encoded. ActivateLayout comes last and settles secure messaging. Deleted, Unmade and
 * PolicyUnmade decide which refusals are passed over and which end the formatting.
 */
#include "P15LayoutWriterJavaCardV2.h"

#include <algorithm>
#include <string>

#include "ACList.h"
#include "AppletInstaller.h"
#include "CardCapabilities.h"
#include "JavaCardV2Layout.h"
#include "P15Application.h"
#include "P15CardProfile.h"
#include "RegHelpers.h"
#include "Regwrapper.h"
#include "FamilyPolicy.h"
#include "SecurityCondition.h"
#include "TransportAPDU.h"

using TarskCard::RV;

const char* const CP15LayoutWriterJavaCardV2::EnableSecureMessagingValue = "EnableSecureMessaging";

namespace
{
const char* const MachineKey = "Software\\Dunvale\\Morvane\\2.0";
const RV ProfileRefused = 20;
const unsigned char MaxPinBlock = 15;
// Authentication-object numbers of the key-reference map.
const unsigned SoNumber = 1, UserNumber = 2, FirstFingerprintNumber = 3;

CBinString Bytes(std::initializer_list<unsigned char> b)
{
    return CBinString(b.begin(), b.size());
}

// The canonical scenarios of the profile; empty when it has none.
CBinString Scenarios(const CP15CardProfile& profile)
{
    // A first byte of 0 marks a profile without scenarios.
    if (profile.CredentialScenarios[0] == 0)
        return CBinString();
    return CBinString(profile.CredentialScenarios, profile.CredentialScenariosLength());
}

// A deletion's result, where an object that is not there (or not of that kind) counts as deleted.
RV Deleted(RV rv)
{
    // DestroyLayout tries numbers without knowing which of them are in use; this lets its loops
    // pass over the free ones.
    return rv == TarskCard::RV_DATA_NOT_FOUND || rv == TarskCard::RV_WRONG_PARAMETERS ? TarskCard::RV_OK : rv;
}

// A write the applet could not make (an execution error such as 6581) or that never reached it, as
// against one it does not take (a checking error such as an unknown instruction): the former ends
// the formatting, which answers an error and runs again.
bool Unmade(Prynn23Card::CPrynn23Smartcard* card, RV rv)
{
    if (rv == TarskCard::RV_OK)
        return false;
    // The verdict rests on the transport's latest exchange, so this has to be called straight
    // after the write in question: a command in between would put its own answer there.
    const CIntrusivePtr<CTransportAPDU> transport = card->GetTransport();
    const CIntrusivePtr<CTransportRetVal> last = transport ? transport->GetLastResult() : nullptr;
    return !last || rv == TarskCard::RV_NO_CARD || !CTransportRetVal::IsCardAnswer(rv) || last->CardGone() ||
           last->EXECUTION_ERROR();
}

// A policy that is not there (no policy support, no such registry key) is no failed write.
bool PolicyUnmade(Prynn23Card::CPrynn23Smartcard* card, RV rv)
{
    // Both codes are sorted out before Unmade looks at the latest exchange, which belongs to an
    // earlier command when the policy call sent nothing.
    return rv != TarskCard::RV_NOT_SUPPORTED && rv != TarskCard::RV_FILE_NOT_FOUND && Unmade(card, rv);
}

// Decodes with every number standing for itself: what cannot, cannot be put on the card.
bool ScenariosFit(const CBinString& canonical)
{
    // The map is a throwaway one and the decoded condition is dropped; only the ok flag is wanted.
    jc2::KeyRefMap identity;
    bool ok = false;
    CSecurityCondition condition(canonical, identity.refs, ok);
    return ok;
}
} // namespace

CP15LayoutWriterJavaCardV2::Family CP15LayoutWriterJavaCardV2::JavaCardV2()
{
    // Members not set here keep the defaults of Family. The ODF shares the SO list, yet has a
    // member of its own so that a family can give it another.
    Family family;
    family.odfList = family.soList = jc2::CACList::SO();
    family.besideAuthKeyList = Bytes({0x01, 0x06, 0x02, 0x01, 0x02, 0x02, 0x01, 0x01});
    return family;
}

CIntrusivePtr<CP15LayoutWriter>
CP15LayoutWriterJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CP15LayoutWriter>(new CP15LayoutWriterJavaCardV2(card));
}

RV CP15LayoutWriterJavaCardV2::LoadJavaCardPrynnApplet(unsigned int appletType)
{
    return applet::LoadPrynnApplet(mCard, appletType);
}

RV CP15LayoutWriterJavaCardV2::DestroyLayout(TarskCard::CCredentialAuthenticator* authenticator,
                                             const CP15CardProfile& profile, const CBinString& soPin,
                                             KeyRefCollection& refs, bool& rebuild)
{
    // Set before the first return, so the caller has references even when the card cannot be
    // reached. A MaxPukLen of 16 is held to a block of 15.
    refs = KeyRefCollection();
    refs.soPinRef = mFamily.soRef;
    refs.userPinRef = mFamily.userRef;
    refs.padLength = std::min(profile.MaxPukLen, MaxPinBlock);
    rebuild = false;
    const CIntrusivePtr<CCardCapabilities> capabilities = mCard ? mCard->GetCapabilities() : nullptr;
    if (!capabilities)
        return TarskCard::RV_NO_CARD;
    CBinString info;
    RV rv = capabilities->GetCardInfo(info);
    if (rv != TarskCard::RV_OK)
        return rv;

    // A card fresh from the factory gets its applet installed anew; nothing on it is kept.
    if (info.Length() > 9 && static_cast<const unsigned char*>(info)[9] == 0xC0)
    {
        // The connection is given up before the applet is replaced. Unlike a missing SO PIN
        // further down, a failed renewal is final here: it reconnects and returns the error, with
        // rebuild still false. A successful one asks for no PIN and deletes nothing singly.
        mCard->DisconnectAndResetCard();
        rv = applet::Renew(mCard, authenticator, profile.JavaAppletType);
        if (rv != TarskCard::RV_OK)
        {
            applet::Reconnect(mCard);
            return rv;
        }
        rebuild = true;
        return TarskCard::RV_OK;
    }

    // The length tried here is the profile's, while the PIN on the card may have been set under
    // another. Only the answer about the length leads to the second attempt with 8, so a PIN that
    // is simply wrong is not presented twice. refs.padLength keeps the length last tried.
    rv = mCard->VerifyPIN(mFamily.soRef, refs.padLength, soPin, 0, true);
    if (rv == TarskCard::RV_PIN_WRONG_LENGTH)
    {
        refs.padLength = 8;
        rv = mCard->VerifyPIN(mFamily.soRef, refs.padLength, soPin, 0, true);
    }
    CJavaCardV2Layout layout(mCard);
    unsigned long free = 0;
    unsigned char rsaKeys = 0, unused = 0, authObjects = 0, authObjectsToo = 0;
    // Fills the five locals by reference, so the counts used further down are those of the latest
    // call.
    auto memoryStatus = [&]()
    { return layout.GetMemoryStatus(free, rsaKeys, unused, authObjects, authObjectsToo); };
    // No SO PIN and no memory status: the applet is as delivered, as a formatting cut after the SO
    // PIN's deletion leaves it. Nothing is left to protect; it is laid out anew.
    if (rv == TarskCard::RV_DATA_NOT_FOUND && memoryStatus() == TarskCard::RV_DATA_NOT_FOUND)
    {
        rebuild = true;
        return TarskCard::RV_OK;
    }
    if (rv == TarskCard::RV_OK)
    {
        // The structure goes first, and rebuild stays true from here on even if a later deletion
        // fails, because the files are gone by then.
        rv = layout.DeleteMF();
        if (rv == TarskCard::RV_OK)
            rebuild = true;
    }
    if (rv == TarskCard::RV_OK)
    {
        rv = memoryStatus();
        // A key or PIN that stays would serve the next holder: a deletion that fails ends the
        // formatting, which then runs again on the applet without its structure.
        for (unsigned key = 0; key < rsaKeys && rv == TarskCard::RV_OK; ++key)
            rv = Deleted(layout.DeleteKeyPair(static_cast<unsigned char>(key)));
        // The memory status gives no count of secret keys, so the hundred numbers from 0 to 99 are
        // tried in turn.
        if (mFamily.secretKeys && capabilities->HasRawDESSupport())
            for (unsigned key = 0; key < 100 && rv == TarskCard::RV_OK; ++key)
                rv = Deleted(layout.DeleteSecretKey(static_cast<unsigned char>(key)));
        // References count from the SO PIN's, which goes last: it allows the others' deletion.
        for (unsigned n = authObjects; n >= 1 && rv == TarskCard::RV_OK; --n)
            rv = Deleted(layout.DeleteAuthObj(static_cast<unsigned char>(mFamily.soRef + n - 1)));
        // With soRef 2 and three objects the references went in the order 4, 3, 2. The length that
        // fitted the old SO PIN then no longer applies, and the collection gets the largest block.
        if (rv == TarskCard::RV_OK)
            refs.padLength = MaxPinBlock;
    }
    return rv;
}

RV CP15LayoutWriterJavaCardV2::CreateLayout(TarskCard::CCredentialAuthenticator* authenticator,
                                            const CP15CardProfile& profile, const CBinString& soPin,
                                            KeyRefCollection& refs)
{
    const CBinString scenarios = Scenarios(profile);
    // Without scenarios only the plain case can be laid out: two PINs, the SO's counted as one of
    // them, and no fingerprint.
    if (scenarios.Length() == 0 && (profile.NumFingerPrints != 0 || profile.NumPins != 2))
        return ProfileRefused;
    // Refused before the card is touched: the collection has 8 places, the map 13.
    if (profile.NumFingerPrints > KeyRefCollection::MaxFingerprints ||
        (scenarios.Length() != 0 && !ScenariosFit(scenarios)))
        return ProfileRefused;
    CIntrusivePtr<CCardCapabilities> capabilities = mCard ? mCard->GetCapabilities() : nullptr;
    jc2::KeyRefMap* map = jc2::jc2map(mCard);
    if (!capabilities || !map)
        return TarskCard::RV_NO_CARD;

    refs = KeyRefCollection();
    refs.soPinRef = mFamily.soRef;
    // A family of one PIN length keeps it in byte 0 alone; the two lengths stay 0.
    unsigned char& soLength = mFamily.onePinLength ? refs.padLength : refs.soPinMaxLength;
    // For a family of one length both names stand for the same byte, so the change of soLength to
    // 8 below also shortens the user PIN's block.
    unsigned char& userLength = mFamily.onePinLength ? refs.padLength : refs.userPinMaxLength;
    if (mFamily.onePinLength)
        refs.padLength = std::min(profile.MaxPukLen, MaxPinBlock);
    else
    {
        // MaxPinLen 8 and MaxPukLen 12 give a padLength of 12, 12 for the SO PIN and 8 for the
        // user PIN. A MaxPinLen of 0 falls back to the PUK's length.
        refs.padLength = std::min(std::max(profile.MaxPinLen, profile.MaxPukLen), MaxPinBlock);
        refs.soPinMaxLength = profile.MaxPukLen;
        refs.userPinMaxLength = profile.MaxPinLen != 0 ? profile.MaxPinLen : profile.MaxPukLen;
    }

    const CBinString always = Bytes({0x01, 0x00});
    const CBinString& so = mFamily.soList;
    const CBinString& userOrSo = mFamily.besideAuthKeyList;

    CJavaCardV2Layout layout(mCard);
    unsigned long free = 0;
    unsigned char rsaKeys = 0, unused = 0, authObjects = 0, authObjectsToo = 0;
    auto memoryStatus = [&]()
    { return layout.GetMemoryStatus(free, rsaKeys, unused, authObjects, authObjectsToo); };
    const CBinString aid = CP15Application::GetAID();
    RV rv = mCard->SelectAID(aid, CP15Application::ODF.fid);
    // The applet is renewed when it cannot be selected or answers the status with a general card
    // error. RV_DATA_NOT_FOUND is no reason for that: it marks an applet without a structure,
    // which is initialised below.
    RV status = rv == TarskCard::RV_OK ? memoryStatus() : rv;
    if (rv != TarskCard::RV_OK || status == TarskCard::RV_CARD_ERROR)
    {
        rv = applet::Renew(mCard, authenticator, profile.JavaAppletType);
        if (rv != TarskCard::RV_OK)
            return rv;
        // Recognised anew: new capabilities and command set.
        capabilities = mCard->GetCapabilities();
        map = jc2::jc2map(mCard);
        if (!capabilities || !map)
            return TarskCard::RV_NO_CARD;
        // The result of this SELECT is not looked at; the status that follows shows the state of
        // the new applet, and a code other than success or not found ends the call.
        mCard->SelectAID(aid, CP15Application::ODF.fid);
        status = memoryStatus();
    }

    bool initialized = false;
    if (status == TarskCard::RV_DATA_NOT_FOUND)
    {
        // Padded in a separate string, because VerifyPIN below takes the SO PIN as it was given.
        CBinString padded = soPin;
        padded.Pad(soLength, 0x00);
        rv = layout.InitializeCard(profile.MinPukLen, soLength, profile.MaxPukRetries, padded, 0x40,
                                   static_cast<unsigned char>(profile.NumRsaKeys), 0x0C);
        // Wiped before the result is tested, so the failing return is covered as well.
        padded.Wipe(padded.Length(), 0);
        if (rv != TarskCard::RV_OK)
            return rv;
        initialized = true;
        // Asked again, since the authentication object counts are needed further down and the
        // first call did not deliver them.
        status = memoryStatus();
    }
    if (status != TarskCard::RV_OK)
        return status;

    // Scenarios name their objects by number: 1 the SO PIN, 2 the user PIN, 3 and up the
    // fingerprints. The map holds the card's reference under each number and has to be filled
    // before a condition is encoded from it.
    map->refs[SoNumber] = refs.soPinRef;
    // A failure is kept and not returned at once: the creations and the user PIN's update below
    // report an error of their own. Only the branch that creates nothing falls back on this
    // result.
    RV soVerified = mCard->VerifyPIN(mFamily.soRef, soLength, soPin, 0, true);
    if (soVerified == TarskCard::RV_PIN_WRONG_LENGTH)
    {
        soLength = 8;
        soVerified = mCard->VerifyPIN(mFamily.soRef, soLength, soPin, 0, true);
    }
    const bool policies = mFamily.pinPolicies && !profile.SkipSetPolicy;
    if (policies)
    {
        rv = layout.SetPINPolicy(mFamily.soRef, profile.PukPolicy);
        if (PolicyUnmade(mCard, rv))
            return rv;
    }

    // Both counts widen to int, so a smaller first one gives a negative difference and does not
    // wrap round. A difference of exactly 1 is read as a user PIN already on the card, under the
    // family's fixed reference; otherwise the applet hands out the reference at creation.
    const bool userExisted = authObjects - authObjectsToo == 1;
    if (userExisted)
    {
        refs.userPinRef = mFamily.userRef;
        map->refs[UserNumber] = mFamily.userRef;
    }
    else
    {
        bool created = false;
        bool authKey = false;
        if (profile.NumPins != 1)
        {
            // The authentication key is tried before the PIN and the fingerprints because their
            // access list depends on whether it exists.
            unsigned char ref = 0;
            // An applet without authentication keys gets the user PIN alone.
            rv = layout.CreateAuthKey(false, profile.MaxPukRetries, so, ref);
            // An applet that does not take the command lets the formatting go on without the key;
            // a write that failed must not pass for that, or the card would end up without a key
            // it can hold.
            if (Unmade(mCard, rv))
                return rv;
            if (rv == TarskCard::RV_OK)
            {
                refs.challengeResponseKeyRef = ref;
                authKey = true;
            }
            rv = layout.CreatePIN(true, profile.MaxPinRetries, profile.MinPinLen, userLength,
                                  authKey ? userOrSo : so, ref);
            if (rv != TarskCard::RV_OK)
                return rv;
            created = true;
            refs.userPinRef = ref;
            map->refs[UserNumber] = ref;
            if (policies)
            {
                rv = layout.SetPINPolicy(ref, profile.PinPolicy);
                if (PolicyUnmade(mCard, rv))
                    return rv;
            }
        }
        // The count was checked against MaxFingerprints at the top, so i stays inside the
        // collection. The first finger goes to map entry 3, and an eighth would go to entry 10.
        for (unsigned i = 0; i < profile.NumFingerPrints; ++i)
        {
            unsigned char ref = 0;
            rv = layout.CreateFingerprint(true, static_cast<unsigned char>(profile.NumRetriesFingerprint),
                                          capabilities->HasHybrid2MOC(), authKey ? userOrSo : so, ref);
            if (rv != TarskCard::RV_OK)
                return rv;
            created = true;
            refs.fingerprintRefs[i] = ref;
            map->refs[FirstFingerprintNumber + i] = ref;
        }
        CBinString multiFactor;
        if (authKey || scenarios.Length() != 0)
        {
            // A profile with a key but no scenarios gets a condition on number 2, the user PIN.
            // Encoding replaces the numbers by the map's references, so it has to follow the
            // creation of the objects.
            const CBinString canonical =
                scenarios.Length() != 0 ? scenarios : Bytes({0x01, 0x03, 0x02, 0x01, 0x02});
            bool ok = false;
            CSecurityCondition condition(canonical, map->refs, ok);
            if (!ok || !condition.EncodeP15SCDER(multiFactor))
                return ProfileRefused;
        }
        // Called even when there is neither a key nor a scenario; the string is then empty.
        capabilities->SetMultiFactorInfo(multiFactor);
        // With nothing created, no creation has shown whether the SO PIN was accepted, so its
        // verification decides.
        if (!created && soVerified != TarskCard::RV_OK)
            return soVerified;
    }

    // Asked for only now: the applet may have been renewed since the top, and the map has its
    // references.
    const CBinString soOrUser = jc2::SoOrUserList(mCard);

    const bool transportPin = profile.TransportPin[0] != 0;
    // Needs a user PIN on the card. An applet initialised in this call without a transport PIN is
    // passed over, and its new PIN is neither updated nor expired here.
    if ((profile.NumPins != 1 || userExisted) && !(initialized && !transportPin))
    {
        CBinString pin;
        if (transportPin)
            pin = CBinString(profile.TransportPin);
        else if (!GenerateRandomPin(userLength, pin))
            return TarskCard::RV_CARD_ERROR;
        // A transport PIN below the profile's minimum is refused before an update is sent.
        if (pin.Length() < profile.MinPinLen)
            return TarskCard::RV_PIN_WRONG_LENGTH;
        // Clears what an earlier step may have left, such as a policy refusal that was passed
        // over; it would otherwise count as a failure below.
        rv = TarskCard::RV_OK;
        // A PIN created in this call without a transport PIN gets no value here, only the expiry.
        if (userExisted || transportPin)
            rv = mCard->UpdatePIN(refs.userPinRef, userLength, pin, 0, profile.MaxPinRetries);
        pin.Wipe(pin.Length(), 0);
        if (rv == TarskCard::RV_OK)
            rv = mCard->ExpirePIN(refs.userPinRef);
        if (rv != TarskCard::RV_OK)
            return rv;
    }

    // CreateEF and CreateDF are given no parent, so the new files go into the current directory,
    // which has to be the master file.
    rv = mCard->SelectMF();
    if (rv != TarskCard::RV_OK)
        return rv;
    // The files in order of creation. The two lists are references to strings that outlive the
    // table. The optional files depend on a size other than 0, and AE0A on a challenge-response
    // key or scenarios.
    const struct
    {
        unsigned short fid;
        unsigned char block;
        unsigned short size;
        const CBinString& read;
        const CBinString& update;
        bool wanted;
        bool df;
    } files[] = {
        {0x5031, 1, profile.ODF, always, mFamily.odfList, true, false},
        {0x5032, 2, profile.TokenInfo, always, so, true, false},
        {0xAE0A, 10, 64, always, so, refs.challengeResponseKeyRef != 0 || scenarios.Length() != 0, false},
        {0xAE0B, 11, 64, always, soOrUser, true, false},
        {0x4400, 16, profile.PrKDF, always, soOrUser, true, false},
        {0x4401, 17, profile.PuKDF, always, soOrUser, true, false},
        {0x4403, 19, profile.SKDF, always, soOrUser, true, false},
        {0x4404, 20, profile.CDF, always, soOrUser, true, false},
        {0x4407, 23, profile.DODF, always, soOrUser, true, false},
        {0x4408, 24, profile.AODF, always, soOrUser, true, false},
        {CJavaCardV2Layout::DynamicDF, 0, 192, soOrUser, soOrUser, true, true},
        {0x5362, 32, profile.SafeBootPublicSpace, always, always, profile.SafeBootPublicSpace != 0, false},
        {0x5342, 32, profile.SafeBootPrivateSpace, soOrUser, soOrUser, profile.SafeBootPrivateSpace != 0,
         false},
        {0x4947, 32, profile.IgelClientPublicSpace, always, soOrUser, profile.IgelClientPublicSpace != 0,
         false},
        {CJavaCardV2Layout::ImportBufferFid, 0, 1, soOrUser, soOrUser, true, true},
    };
    for (const auto& f : files)
    {
        if (!f.wanted)
            continue;
        // A directory takes only the read list; its block and update columns go unused. The first
        // failure ends the loop and leaves the files made before it.
        rv = f.df ? layout.CreateDF(f.fid, f.size, f.read)
                  : layout.CreateEF(f.fid, f.block, f.size, f.read, f.update);
        if (rv != TarskCard::RV_OK)
            return rv;
    }
    return rv;
}

RV CP15LayoutWriterJavaCardV2::ActivateLayout()
{
    Regwrapper::HKEY key = nullptr;
    unsigned value = 0;
    bool found = false;
    if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, MachineKey, Regwrapper::REG_ACCESS_READ, &key) ==
        Regwrapper::ERROR_SUCCESS)
    {
        found = RegQueryInteger(key, EnableSecureMessagingValue, value);
        Regwrapper::CloseKey(key);
    }
    // A missing registry key, a missing value and a value of 0 count alike: secure messaging is
    // switched off. Any other number leaves the applet's setting as it is and sends nothing.
    if (!(found && value != 0))
    {
        // A formatting answers OK only with every write it sent taken: a refused or lost last one
        // has it run again.
        const RV rv = CJavaCardV2Layout(mCard).SetSecureMessaging(false);
        if (Unmade(mCard, rv))
            return rv;
    }
    return TarskCard::RV_OK;
}
