// A card family's authentication object that answers from a script and
// records what the credentials asked of it, and AODF entries as cards hold them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AuthenticationObjectEntry.h"
#include "BinString.h"
#include "CardAuthentication.h"
#include "CredentialRecords.h"
#include "EFDF.h"
#include "EntryTestSupport.h"
#include "Prynn23Smartcard.h"
#include "Prynn23SmartcardDelegate.h"

namespace credtest
{
// The byte strings here are written in groups for reading, so Strip runs before HexToBin sees
// them.
inline CBinString Bin(const char* hex)
{
    return HexToBin(CBinString(entrytest::Strip(hex).c_str()));
}
// Built from pointer and length, so a zero byte inside the data does not cut the text short.
inline std::string Text(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}
inline std::string Hex(const CBinString& s)
{
    return Text(BinToHex(s));
}

using entrytest::kBiometric;
using entrytest::kBlankBiometric;
// A user PIN still holding its transport date.
inline const char* const kTransportPin = "3048 300E 0C08557365722050494E 03020640 3003 040101"
                                         "A131 302F 0302024C 0A0101 020104 020108 020108 800101 0401FF"
                                         "180F 30303030303030303030303030305A 3006 04043F005015";

// The caller owns the entry. A string that does not decode gives a null pointer, so a test has to
// assert the result before using it.
inline std::unique_ptr<CAuthenticationObjectEntry> Entry(const char* hex)
{
    // Decoded from bytes alone: the entry is given no directory object to belong to.
    std::unique_ptr<CAuthenticationObjectEntry> entry(
        new CAuthenticationObjectEntry(nullptr, CBinString(), nullptr));
    if (!entry->Decode(CDerString(Bin(hex))))
        return nullptr;
    return entry;
}

// A card object whose one file, the AODF, lives in memory: the entries a credential records its
// changes in, and what was written back. A write can be refused with a card result.
class MemoryAodf
{
    // Stands in for the reader side, which a file in memory does not have: the reader is present,
    // the card is in it and was never disconnected, and no ATR history is on offer.
    struct Delegate : Prynn23Card::CPrynn23SmartcardDelegate
    {
        CBinString GetReaderName(unsigned long) override { return CBinString("Memory"); }
        void PostModificationEvent(unsigned long) override {}
        bool GetATRHist(const CBinString&, unsigned long, CBinString&) override { return false; }
        bool IsReaderUnavailable(unsigned long) override { return false; }
        bool IsCardAbsent(unsigned long) override { return false; }
        bool WasDisconnected(unsigned long) override { return false; }
        void ForceDisconnect(unsigned long) override {}
    };
    // Only select, read and update are replaced, and all three work on the owner's file. What a
    // test puts into that file is therefore what the directory object reads next, and a
    // credential's changes land there.
    class Card : public Prynn23Card::CPrynn23Smartcard
    {
      public:
        Card(Delegate* delegate, MemoryAodf* owner) : CPrynn23Smartcard(delegate, 0), mOwner(owner) {}
        RV SelectEF(const TarskCard::BlockPath&, unsigned long& size) override
        {
            size = mOwner->file.Length();
            return 0;
        }
        RV ReadBinary(const TarskCard::BlockPath& path, CBinString& data, bool) override
        {
            const CBinString& f = mOwner->file;
            // A read that starts at the end or behind it is an error, not an empty result: in a
            // file of 1024 bytes, offset 1024 already fails. This also keeps the subtraction below
            // from wrapping.
            if (path.offset >= f.Length())
                return TarskCard::RV_CARD_ERROR;
            const uint64_t left = f.Length() - path.offset;
            // A read across the end is shortened: 100 bytes from offset 1000 of 1024 give 24.
            data = f.SubStr(path.offset, path.length < left ? path.length : left);
            return 0;
        }
        RV UpdateBinary(const TarskCard::BlockPath& path, const CBinString& data, bool) override
        {
            // Asked before anything else, so a refused write leaves both the file and the write
            // count as they were.
            if (mOwner->refusal != 0)
                return mOwner->refusal;
            // The file never grows: 8 bytes at offset 1020 of 1024 would end at 1028 and are
            // refused whole, with nothing written.
            if (path.offset + data.Length() > mOwner->file.Length())
                return TarskCard::RV_INPUT_TOO_LONG;
            CBinString changed = mOwner->file;
            // Setting the length it already has serves to get a writable pointer to the copy's
            // bytes.
            unsigned char* p = changed.SetLength(changed.Length());
            for (size_t i = 0; i < data.Length(); ++i)
                p[path.offset + i] = static_cast<const unsigned char*>(data)[i];
            mOwner->file = changed;
            // Counts successful updates only, so a test can tell a refused or missing write from
            // one that took place.
            ++mOwner->writes;
            return 0;
        }

      private:
        MemoryAodf* mOwner;
    };

  public:
    // The entries (hex, one after another) in a file of 1024 bytes.
    explicit MemoryAodf(const char* entries) : card(&delegate, this), aodf(nullptr, &card)
    {
        file = Bin(entries);
        // The zero bytes behind the entries are room for an entry that gets longer, since
        // UpdateBinary refuses to write past the end.
        file.Pad(1024, 0x00);
        // A constructor has no result to return, so the outcome is kept for the test to check.
        loaded = aodf.ReloadEntries();
    }
    // The entry as the directory object holds it in memory; Written() is its counterpart for what
    // reached the file.
    CAuthenticationObjectEntry* Entry(unsigned char keyRef) const { return aodf.GetCredentialEntry(keyRef); }
    // The entry as the file now says, read apart from the directory object.
    std::unique_ptr<CAuthenticationObjectEntry> Written(unsigned char keyRef) const
    {
        CEFAuthenticationObjectsDF fresh(nullptr, const_cast<Card*>(&card));
        if (!fresh.ReloadEntries() || !fresh.GetCredentialEntry(keyRef))
            return nullptr;
        // The entry found belongs to the directory object above, which ends with this function, so
        // the caller gets a copy made by encoding and decoding it.
        std::unique_ptr<CAuthenticationObjectEntry> copy(
            new CAuthenticationObjectEntry(nullptr, CBinString(), nullptr));
        copy->Decode(fresh.GetCredentialEntry(keyRef)->Encode());
        return copy;
    }

    CBinString file;
    // Any value but 0 is handed back by UpdateBinary as its result; 0 lets writes through.
    TarskCard::RV refusal = 0;
    int writes = 0;
    bool loaded = false;

  private:
    // The order of these members matters: aodf is given the card and the card the delegate, so
    // each is declared after what it uses, and is destroyed before it.
    Delegate delegate;
    Card card;

  public:
    CEFAuthenticationObjectsDF aodf;
};

// Operations note their name in `calls` and answer from the script: a test sets `answers` or
// `status` beforehand and compares `calls` afterwards. Most arguments are dropped; the response to
// a challenge is kept.
class FakeAuthentication : public CCardAuthentication
{
  public:
    FakeAuthentication() : CCardAuthentication(nullptr) { mMethods = 1; }

    // Status word per operation name; 9000 when not set.
    std::map<std::string, uint16_t> answers;
    std::vector<std::string> calls;
    CredentialStatus status;
    bool statusFails = false;
    unsigned long mergeCount = 3;
    // The same eight bytes on each request until a test sets others.
    CBinString challenge = HexToBin(CBinString("0102030405060708"));
    CBinString lastResponse;
    CBinString templ;

    // The name is noted before the answer is looked up, so a refused operation shows in `calls`
    // too. With answers["Expire"] = 0x6982 only Expire fails; the others still give 9000.
    Result Answer(const std::string& name)
    {
        calls.push_back(name);
        auto it = answers.find(name);
        return Result(new CTransportRetVal(0, it == answers.end() ? 0x9000 : it->second));
    }

    // Does not look at `answers`: a failure is scripted with statusFails, which gives 6A88 and
    // leaves `out` untouched.
    Result GetStatus(unsigned char, CredentialStatus& out) override
    {
        calls.push_back("GetStatus");
        if (statusFails)
            return Result(new CTransportRetVal(0, 0x6A88));
        out = status;
        return Result(new CTransportRetVal(0, 0x9000));
    }
    Result Expire(unsigned char) override { return Answer("Expire"); }
    Result UnExpire(unsigned char) override { return Answer("UnExpire"); }
    Result DisableChange(unsigned char) override { return Answer("DisableChange"); }
    Result InitPin(Device, unsigned char, unsigned char, char) override { return Answer("InitPin"); }
    Result ChangePin(Device, unsigned char, unsigned char, char, char) override
    {
        return Answer("ChangePin");
    }
    Result VerifyPin(Device, unsigned char, unsigned char, char) override { return Answer("VerifyPin"); }
    // Noted under a name of its own, so a test can tell a PIN passed as a value from one the
    // device asks for.
    Result VerifyPin(Device, unsigned char, unsigned char, char, const unsigned char*, unsigned long) override
    {
        return Answer("VerifyPinValue");
    }
    // The template is handed out even when the scripted status word is a failure.
    Result GetPublicTemplate(unsigned char, CBinString& out) override
    {
        out = templ;
        return Answer("GetPublicTemplate");
    }
    unsigned long EnrollMergeCount() override
    {
        calls.push_back("EnrollMergeCount");
        return mergeCount;
    }
    Result EnrollFingerprintInit(Device, unsigned char) override { return Answer("EnrollFingerprintInit"); }
    Result EnrollFingerprintUpdate(Device, unsigned char) override
    {
        return Answer("EnrollFingerprintUpdate");
    }
    Result EnrollFingerprintFinal(Device, unsigned char) override { return Answer("EnrollFingerprintFinal"); }
    Result VerifyFingerprint(Device, unsigned char) override { return Answer("VerifyFingerprint"); }
    Result EnrollFingerprint(Device, unsigned char, const unsigned char*, unsigned long) override
    {
        return Answer("EnrollFingerprint");
    }
    Result VerifyFingerprint(Device, unsigned char, const unsigned char*, unsigned long) override
    {
        return Answer("VerifyFingerprintTemplate");
    }
    Result GetChallenge(unsigned char, CBinString& out) override
    {
        out = challenge;
        return Answer("GetChallenge");
    }
    Result GetWitnessChallenge(unsigned char, CBinString& out) override
    {
        out = challenge;
        return Answer("GetWitnessChallenge");
    }
    Result VerifyResponse(unsigned char, const unsigned char* response, unsigned long length) override
    {
        // Kept whatever the answer is, so a refused response can be examined as well.
        lastResponse = CBinString(response, length);
        return Answer("VerifyResponse");
    }
};
} // namespace credtest
