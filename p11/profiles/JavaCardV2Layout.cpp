/*
 * Turns requests for PIN policies, files, keys and authentication objects into applet commands,
 * mostly a 32-bit header plus tagged data sent through the card's transport. The applet works on
 * its current selection, so methods select a DF first, then create, select, write or delete in it,
 * and several return to the MF at the end. Creating commands share one exchange that answers a
 * one-byte key reference. Imported and unwrapped keys pass through a temporary EF that has to be
 * deleted while its DF is still selected. PIN policies are copied from the registry, with the
 * applet's policy version deciding which values are sent.
 */
#include "JavaCardV2Layout.h"

#include <algorithm>
#include <vector>

#include "ACList.h"
#include "FamilyPolicy.h"
#include "OSLayer.h"
#include "RegHelpers.h"
#include "Regwrapper.h"

using namespace TarskCard;

// Relative to HKEY_LOCAL_MACHINE; the name given to SetPINPolicy is a subkey of this one.
const char* const CJavaCardV2Layout::PoliciesKeyPath = "SOFTWARE\\Dunvale\\Morvane\\2.0\\Policies";

namespace
{
// Parameter 0 is read before anything is written and, when the policy asks for it, is the last one
// written.
const unsigned char kEditable = 0;
const unsigned char kVersion = 1;
const unsigned char kCharList = 64;

// Pairs a registry value name with the applet parameter it is written to. These values are
// integers sent as one byte; the character list has another form and is handled apart.
struct PolicyValue
{
    const char* name;
    unsigned char parameter;
};

// In the order the applet takes them, by the first policy version that has them.
const PolicyValue kVersion1[] = {{"P1Threshold", 16},   {"P1CaseSensitive", 17},   {"P2MinLen", 35},
                                 {"P2NbClass", 32},     {"P2PopMin", 33},          {"P3CaseInsensitive", 50},
                                 {"P3HistorySize", 49}, {"P3LengthNormalize", 51}, {"P3Threshold", 48}};
// Sent when the applet reports policy version 2 or higher, after the version 1 values.
const PolicyValue kVersion2[] = {{"PoliciesEnabled", 2}, {"P2ClassMask", 37}};
// Sent when the applet reports policy version 3 or higher.
const PolicyValue kVersion3[] = {{"P1FullPinCheck", 18}, {"P3StrictOnly", 52}, {"P4IsWhiteList", 67}};

// Owns the read-only registry handle of one named policy for the length of SetPINPolicy. A failed
// opening leaves the handle null, so IsOpen must be checked before Integer or Raw is used.
class CPolicyKey
{
  public:
    explicit CPolicyKey(const char* policyName)
    {
        Regwrapper::HKEY policies = nullptr;
        if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, CJavaCardV2Layout::PoliciesKeyPath,
                                Regwrapper::REG_ACCESS_READ, &policies) != Regwrapper::ERROR_SUCCESS)
            return;
        // A failed opening sets the handle back to null, because both IsOpen and the destructor go
        // by that value alone.
        if (Regwrapper::OpenKey(policies, policyName, Regwrapper::REG_ACCESS_READ, &mKey) !=
            Regwrapper::ERROR_SUCCESS)
            mKey = nullptr;
        // The parent handle is needed only to open the subkey and is closed whether or not that
        // worked.
        Regwrapper::CloseKey(policies);
    }
    ~CPolicyKey()
    {
        if (mKey != nullptr)
            Regwrapper::CloseKey(mKey);
    }
    // A copy would hold the same handle and close it a second time.
    CPolicyKey(const CPolicyKey&) = delete;
    CPolicyKey& operator=(const CPolicyKey&) = delete;

    bool IsOpen() const { return mKey != nullptr; }
    bool Integer(const char* name, unsigned& value) const { return RegQueryInteger(mKey, name, value); }
    // The value as stored, whatever its type.
    bool Raw(const char* name, CBinString& value) const
    {
        Regwrapper::DWORD type = 0;
        Regwrapper::DWORD size = 0;
        // Asked without a buffer first, to learn the size; the second query then fetches the
        // bytes.
        if (Regwrapper::QueryValue(mKey, name, &type, nullptr, &size) != Regwrapper::ERROR_SUCCESS)
            return false;
        // The extra byte keeps the vector from being empty, so data() still points to a buffer
        // when the stored value has no bytes. The size passed to the query stays the real one.
        std::vector<unsigned char> data(size + 1u);
        if (Regwrapper::QueryValue(mKey, name, &type, data.data(), &size) != Regwrapper::ERROR_SUCCESS)
            return false;
        value = CBinString(data.data(), size);
        return true;
    }

  private:
    Regwrapper::HKEY mKey = nullptr;
};
} // namespace

// Asks the card first, whether its policy may be edited and which version it has, and opens the
// registry only then. An empty policy name, or a policy the card reports as not editable, is a
// success with nothing written. Writes go out one by one: when one is refused, its error is
// returned and those before it stay in force.
RV CJavaCardV2Layout::SetPINPolicy(unsigned char keyRef, const char* policyName)
{
    if (policyName == nullptr || *policyName == '\0')
        return RV_OK;
    CIntrusivePtr<CCardCapabilities> capabilities = mCard->GetCapabilities();
    if (!capabilities || !capabilities->HasPinPolicy())
        return RV_NOT_SUPPORTED;

    CBinString editable;
    editable.SetLength(1);
    RV rv = mCard->GetPINPolicyParameter(keyRef, kEditable, editable);
    if (rv != RV_OK)
        return rv;
    // An empty answer counts as not editable, the same as a zero byte.
    if (editable.Length() == 0 || static_cast<const unsigned char*>(editable)[0] == 0)
        return RV_OK;
    CBinString version;
    version.SetLength(1);
    rv = mCard->GetPINPolicyParameter(keyRef, kVersion, version);
    if (rv != RV_OK)
        return rv;
    // An empty answer counts as version 0, which skips all the versioned values and leaves only
    // the editable flag to handle.
    const unsigned char v = version.Length() != 0 ? static_cast<const unsigned char*>(version)[0] : 0;

    const CPolicyKey policy(policyName);
    if (!policy.IsOpen())
        return RV_FILE_NOT_FOUND;

    // A value missing from the registry is skipped; a refused write ends it all.
    auto write = [&](const PolicyValue* values, size_t count) -> RV
    {
        for (size_t i = 0; i < count; ++i)
        {
            unsigned value = 0;
            if (!policy.Integer(values[i].name, value))
                continue;
            // One byte goes to the card, so the registry value has to lie between 0 and 255.
            const RV r = mCard->SetPINPolicyParameter(keyRef, values[i].parameter,
                                                      UCharToBin(static_cast<unsigned char>(value)));
            if (r != RV_OK)
                return r;
        }
        return RV_OK;
    };
    // The tables add up: version 1 gets kVersion1 and the character list, version 2 also gets
    // kVersion2, and version 3 or higher gets all three.
    if (v != 0)
    {
        rv = write(kVersion1, sizeof kVersion1 / sizeof kVersion1[0]);
        if (rv != RV_OK)
            return rv;
        // Sent as the raw stored bytes, since its length varies. Like the integers, it is skipped
        // when the registry lacks it.
        CBinString charList;
        if (policy.Raw("P4CharList", charList))
        {
            rv = mCard->SetPINPolicyParameter(keyRef, kCharList, charList);
            if (rv != RV_OK)
                return rv;
        }
        if (v > 1)
        {
            rv = write(kVersion2, sizeof kVersion2 / sizeof kVersion2[0]);
            if (rv == RV_OK && v != 2)
                rv = write(kVersion3, sizeof kVersion3 / sizeof kVersion3[0]);
            if (rv != RV_OK)
                return rv;
        }
    }
    // Defaults to 1, so only a stored 0 closes the policy. This has to come last: once the flag is
    // 0, a later call stops at the editable check above.
    unsigned editableValue = 1;
    if (policy.Integer("PoliciesEditable", editableValue) && editableValue == 0)
        return mCard->SetPINPolicyParameter(keyRef, kEditable, UCharToBin(0x00));
    return RV_OK;
}

namespace
{
// Each goes on the logical channel of the card's current selection, where the applet keeps the
// DF a file is made in and the EF a resize applies to.
const unsigned kGetMemoryStatus = 0x00CA0102;
// The low 16 bits are left at zero for the new file's identifier, which is ORed in.
const unsigned kCreateFile = 0x80E00000;
const unsigned kResizeFile = 0x80E20000;
const unsigned kDeleteFile = 0x80E40000;
// Tells CreateDataObject that an identifier is taken and the next one may be tried.
const unsigned short kFileExists = 0x6A89;
const unsigned short kWrongData = 0x6A80;

// High byte first: 1024 (0x0400) becomes 04 00. Bits above the low 16 are dropped, so callers with
// longer lengths check them beforehand.
CBinString TwoBytes(unsigned value)
{
    const unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value)};
    return CBinString(bytes, 2);
}

// Builds tag, length, value: tag 0x20 with the value 04 00 gives 20 02 04 00. The length has one
// byte, so the value may hold at most 255 bytes.
CBinString Tagged(unsigned char tag, const CBinString& value)
{
    const unsigned char head[2] = {tag, static_cast<unsigned char>(value.Length())};
    return CBinString(head, 2) + value;
}

// Gives 0 when there is no last result, which matches none of the status words compared here. It
// must be read before another command replaces the last result.
uint16_t LastStatusWord(const CIntrusivePtr<CTransportAPDU>& transport)
{
    const CIntrusivePtr<CTransportRetVal> last = transport->GetLastResult();
    return last ? last->GetStatusWord() : 0;
}
} // namespace

// Needs six bytes: two for the free memory, high byte first (12 34 gives 0x1234), then four single
// counts. The outputs are assigned only after the length check, so a failure leaves them
// untouched.
RV CJavaCardV2Layout::GetMemoryStatus(unsigned long& free, unsigned char& rsaKeys, unsigned char& unused,
                                      unsigned char& authObjects, unsigned char& authObjectsToo)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    CBinString status;
    status.SetLength(6);
    const RV rv = transport->ReceiveChannel(kGetMemoryStatus, status);
    if (rv != RV_OK)
        return rv;
    if (status.Length() < 6)
        return RV_CARD_ERROR;
    free = static_cast<unsigned long>(status[0]) << 8 | status[1];
    rsaKeys = status[2];
    unused = status[3];
    authObjects = status[4];
    authObjectsToo = status[5];
    return RV_OK;
}

// Makes the file in the current DF, so the caller selects that first. The identifier goes in the
// header; the data holds the block, the type bytes 11 01 02, the size and the two access lists. A
// size of 256 is sent as 12 02 01 00.
RV CJavaCardV2Layout::CreateEF(unsigned short fid, unsigned char block, unsigned short size,
                               const CBinString& readAcl, const CBinString& updateAcl)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    const unsigned char head[9] = {0x10, 0x01, block, 0x11, 0x01, 0x02, 0x12, 0x02, 0x00};
    const CBinString data =
        CBinString(head, 8) + TwoBytes(size) + Tagged(0x04, readAcl) + Tagged(0x05, updateAcl);
    return transport->TransmitChannel(kCreateFile | fid, data);
}

// The identifier goes in the data, not in the header as for a creation, and is looked up in the
// current DF.
RV CJavaCardV2Layout::DeleteEF(unsigned short fid)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    return transport->TransmitChannel(kDeleteFile, TwoBytes(fid));
}

// Names no file: the EF to be resized must be the one selected last.
RV CJavaCardV2Layout::ResizeEF(unsigned short size)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    const RV rv = transport->TransmitChannel(kResizeFile, TwoBytes(size));
    // A 6A80 answer counts as done for sizes below 0x8000. From 0x8000 on, the same answer is
    // returned as the failure it is, as are other errors at any size.
    if (rv != RV_OK && CTransportRetVal::IsCardAnswer(rv) && LastStatusWord(transport) == kWrongData &&
        size < 0x8000)
        return RV_OK;
    return rv;
}

// Lists up to count identifiers not in named, lowest first, and fewer when the range runs out.
// CreateDataObject and RemoveUnnamedObjectFiles both rely on this order: the cleanup finds cut
// creations only because it walks the candidates as the creation drew them. The counter is wider
// than an identifier, so it cannot wrap at the end of the range.
std::vector<unsigned short> CJavaCardV2Layout::UnnamedObjectFids(const std::vector<unsigned short>& named,
                                                                 unsigned count)
{
    std::vector<unsigned short> fids;
    for (unsigned fid = FirstObjectFid; fid <= LastObjectFid && fids.size() < count; ++fid)
        if (std::find(named.begin(), named.end(), fid) == named.end())
            fids.push_back(static_cast<unsigned short>(fid));
    return fids;
}

// Deletes object files that no entry names, in two passes: the run of lowest free identifiers,
// then the neighbours of named files. The named list must be complete, since a file missing from
// it may be deleted. A missing file is not an error; another failure ends the work and is returned
// after the MF is selected again.
RV CJavaCardV2Layout::RemoveUnnamedObjectFiles(const std::vector<unsigned short>& named)
{
    RV rv = mCard->SelectFID(DynamicDF);
    if (rv != RV_OK)
    {
        mCard->SelectMF();
        return rv;
    }
    // Each cut creation left its file at the lowest identifier free then: the first one missing
    // ends the run.
    // Looked for first: with nothing left, no write reaches the card.
    const std::vector<unsigned short> lowest = UnnamedObjectFids(named, MaxIdentifierDraws);
    for (unsigned short fid : lowest)
    {
        unsigned long size = 0;
        rv = mCard->SelectEF(fid, size);
        if (rv == RV_OK)
            rv = DeleteEF(fid);
        if (rv != RV_OK)
            break;
    }
    // A deletion takes the entry first: cut before its file went, the file sits where the entry
    // pointed, beside the files still named (the other objects' places stay as they were).
    if (rv == RV_FILE_NOT_FOUND)
        rv = RV_OK;
    // These identifiers are scattered, so a missing file here only moves on to the next one
    // instead of ending the pass.
    for (unsigned short fid : NeighbourObjectFids(named))
    {
        if (rv != RV_OK)
            break;
        // Identifiers in the first list belong to the pass above and are passed over here.
        if (std::find(lowest.begin(), lowest.end(), fid) != lowest.end())
            continue;
        unsigned long size = 0;
        rv = mCard->SelectEF(fid, size);
        if (rv == RV_OK)
            rv = DeleteEF(fid);
        if (rv == RV_FILE_NOT_FOUND)
            rv = RV_OK;
    }
    // The result of this selection is not taken, so rv still tells how the cleanup went.
    mCard->SelectMF();
    return rv;
}

// Gives the unnamed identifiers directly below or above a named one. With First+3 and First+4
// named, First+2 and First+5 come back. The range checks keep the result between FirstObjectFid
// and LastObjectFid.
std::vector<unsigned short> CJavaCardV2Layout::NeighbourObjectFids(const std::vector<unsigned short>& named)
{
    std::vector<unsigned short> fids;
    auto isNamed = [&named](unsigned fid)
    { return std::find(named.begin(), named.end(), fid) != named.end(); };
    for (unsigned fid = FirstObjectFid; fid <= LastObjectFid; ++fid)
        if (!isNamed(fid) &&
            ((fid > FirstObjectFid && isNamed(fid - 1)) || (fid < LastObjectFid && isNamed(fid + 1))))
            fids.push_back(static_cast<unsigned short>(fid));
    return fids;
}

// Creates an EF in DynamicDF at the lowest free identifier the card accepts, then selects and
// writes it. The path is filled in along the way, so it is meaningful only when RV_OK is returned.
// named steers the choice away from identifiers in use; the card's own refusal covers files the
// list does not know.
RV CJavaCardV2Layout::CreateDataObject(const CBinString& data, BlockPath& path, bool isPrivate,
                                       const std::vector<unsigned short>& named)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    // No EF holds more: the card has no room for such a value.
    if (data.Length() > 0xFFFF)
        return RV_NOT_ENOUGH_MEMORY;
    const CBinString updateAcl = jc2::SoOrUserList(mCard);
    // A list tag of length zero, a list without entries, is the read condition of a public object.
    // A private object is read under the same list that governs its updates.
    const unsigned char freeReading[2] = {jc2::CACList::ListTag, 0x00};
    const CBinString readAcl = isPrivate ? updateAcl : CBinString(freeReading, 2);

    path = BlockPath();
    path.fids[0] = BlockPath::CurrentDF;
    path.fids[1] = DynamicDF;
    // Three levels: the current DF, DynamicDF and the file, whose identifier is set in the loop
    // below for each candidate.
    path.count = 3;
    path.block = 0;
    path.offset = 0;
    path.length = data.Length();

    RV rv = mCard->SelectFID(DynamicDF);
    if (rv != RV_OK)
        return rv;
    unsigned short fid = 0;
    // An identifier that exists already leads to the next candidate; success or any other failure
    // ends the loop. When the last candidate is refused too, that refusal is returned.
    for (unsigned short candidate : UnnamedObjectFids(named, MaxIdentifierDraws))
    {
        fid = candidate;
        path.fids[2] = fid;
        rv = CreateEF(fid, ObjectBlock, static_cast<unsigned short>(data.Length()), readAcl, updateAcl);
        // Only an identifier that exists already is worth another draw.
        if (rv == RV_OK || !CTransportRetVal::IsCardAnswer(rv) || LastStatusWord(transport) != kFileExists)
            break;
    }
    if (rv != RV_OK)
    {
        mCard->SelectMF();
        return rv;
    }
    unsigned long size = 0;
    rv = mCard->SelectEF(fid, size);
    if (rv == RV_OK)
        rv = mCard->UpdateBinary(path, data, true);
    // A file whose value was not written is removed again, since no entry will name it. This comes
    // before the MF is selected because DeleteEF works in the current DF.
    if (rv != RV_OK)
        DeleteEF(fid);
    mCard->SelectMF();
    return rv;
}

// Keys.

namespace
{
// Headers hold CLA, INS, P1 and P2 from the high byte down. A value shifted left by 8 lands in P1,
// and a key reference ORed in lands in P2.
const unsigned kGenerateKeyPair = 0x80380000;
const unsigned kCreateSecretKeySlot = 0x80380100;
// P1 selects the operation: 0x01 exports a wrapped key, 0x02 unwraps, 0x03 and 0x04 import a
// private and a public key.
const unsigned kKeyImport = 0x803C0000;
const unsigned kDeleteKey = 0x80390000;
const unsigned kDeleteKeyEven = 0x801E0000;
const unsigned char kUsageTag = 0x21;
const unsigned char kBitsTag = 0x20;
const unsigned char kFirstListTag = 0x06;
const unsigned char kSecondListTag = 0x07;
const unsigned char kKindKeyPair = 0x00;
const unsigned char kKindSecretKey = 0x03;
const unsigned char kImportUnwrap = 0x02;
const unsigned char kExportWrapped = 0x01;

// The order is fixed: usage, first list, second list. A usage of 0x05 starts the data with 21 01
// 05.
CBinString UsageAndLists(unsigned char usage, const CBinString& acl1, const CBinString& acl2)
{
    return Tagged(kUsageTag, UCharToBin(usage)) + Tagged(kFirstListTag, acl1) + Tagged(kSecondListTag, acl2);
}
} // namespace

CBinString CJavaCardV2Layout::UserList() const
{
    return jc2::UserList(mCard);
}

// The shared end of the commands that create something: exactly one answer byte is accepted, and
// keyRef is written only then. On failure it keeps the caller's value.
RV CJavaCardV2Layout::ExchangeForKeyRef(unsigned int header, const CBinString& data, unsigned char& keyRef)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    CBinString answer;
    answer.SetLength(1);
    const RV rv = transport->ExchangeChannel(header, data, answer);
    if (rv != RV_OK)
        return rv;
    if (answer.Length() != 1)
        return RV_CARD_ERROR;
    keyRef = answer[0];
    return RV_OK;
}

// Owner 1 gets the user's list, any other owner the list of SO or user, and the same list fills
// both access tags. The size comes first in the data: a 2048-bit pair starts with 20 02 08 00.
RV CJavaCardV2Layout::CreateKeyObject(unsigned int header, unsigned char owner, const CBinString& bits,
                                      unsigned char usage, unsigned char& keyRef)
{
    const CBinString acl = owner == 1 ? jc2::UserList(mCard) : jc2::SoOrUserList(mCard);
    return ExchangeForKeyRef(header, Tagged(kBitsTag, bits) + UsageAndLists(usage, acl, acl), keyRef);
}

RV CJavaCardV2Layout::GenerateKeyPair(unsigned char owner, unsigned short bits, unsigned char usage,
                                      unsigned char& keyRef)
{
    return CreateKeyObject(kGenerateKeyPair, owner, TwoBytes(bits), usage, keyRef);
}

// The bit count has a single byte here, unlike the two bytes for a key pair: a 16-byte key gives
// 128 and the data starts with 20 01 80. The largest key, 24 bytes, gives 192 and still fits.
RV CJavaCardV2Layout::CreateSecretKeySlot(unsigned char owner, unsigned char bits, unsigned char usage,
                                          unsigned char& keyRef)
{
    return CreateKeyObject(kCreateSecretKeySlot, owner, UCharToBin(bits), usage, keyRef);
}

// Puts the blob in a new EF of exactly its length, which is why more than 0xFFFF bytes are
// refused. On success the import DF stays selected; the key command and DeleteImportBufferHere
// that follow depend on that.
RV CJavaCardV2Layout::WriteImportInputBuffer(const CBinString& blob)
{
    if (blob.Length() > 0xFFFF)
        return RV_WRONG_PARAMETERS;
    RV rv = EnterImportDf();
    if (rv != RV_OK)
        return rv;
    unsigned long size = 0;
    // A buffer left by an earlier import goes first.
    if (mCard->SelectEF(ImportBufferFid, size) == RV_OK)
        DeleteEF(ImportBufferFid);
    rv = CreateEF(ImportBufferFid, ImportBufferBlock, static_cast<unsigned short>(blob.Length()),
                  jc2::SoList(mCard), UserList());
    if (rv != RV_OK)
        return rv;
    BlockPath path(ImportBufferFid, ImportBufferBlock, 0, blob.Length());
    rv = mCard->UpdateBinary(path, blob, false);
    // A buffer written in part is of no use to the key command, and may hold part of a key.
    if (rv != RV_OK)
        DeleteEF(ImportBufferFid);
    return rv;
}

// Makes current the DF in which the buffer is created, selected and deleted by its identifier
// alone.
RV CJavaCardV2Layout::EnterImportDf()
{
    return mCard->SelectDF(ImportBufferFid);
}

// Expects the import DF to be current already. It returns RV_OK when the deletion worked or the
// card answers that the file cannot be selected. Otherwise a buffer that is still there is
// overwritten with zeros and the deletion's error is returned. length serves for the overwriting
// only when the selection gives no usable size.
RV CJavaCardV2Layout::DeleteImportBufferHere(unsigned long length)
{
    RV rv = DeleteEF(ImportBufferFid);
    // The buffer may hold a key in plain: a deletion the card refused is asked once more.
    if (rv != RV_OK && CTransportRetVal::IsCardAnswer(rv))
        rv = DeleteEF(ImportBufferFid);
    if (rv == RV_OK)
        return RV_OK;
    // Gone only when the card says so; no answer (a card taken out) proves nothing.
    unsigned long size = 0;
    const RV selected = mCard->SelectEF(ImportBufferFid, size);
    if (selected == RV_OK)
    {
        // Still there: what it carried does not stay readable until the next import's sweep.
        if (size != 0 && size <= 0xFFFF)
            length = size;
        if (length != 0 && length <= 0xFFFF)
        {
            CBinString zeros;
            zeros.Pad(length, 0x00);
            // The outcome is not taken: the file still exists, so the caller gets the deletion's
            // error either way.
            mCard->UpdateBinary(BlockPath(ImportBufferFid, ImportBufferBlock, 0, length), zeros, false);
        }
        return rv;
    }
    return CTransportRetVal::IsCardAnswer(selected) ? RV_OK : selected;
}

// Clears a buffer left by an earlier, interrupted import, so it selects the DF itself and does not
// rely on the current selection. An error without a card answer is returned, since it does not
// show whether a buffer exists.
RV CJavaCardV2Layout::RemoveImportBuffer()
{
    // Only a buffer that is there is deleted: looking writes nothing.
    RV rv = mCard->SelectDF(ImportBufferFid);
    unsigned long size = 0;
    if (rv == RV_OK)
        rv = mCard->SelectEF(ImportBufferFid, size);
    if (rv == RV_OK)
        rv = DeleteImportBufferHere();
    else if (CTransportRetVal::IsCardAnswer(rv))
        rv = RV_OK; // no DF or no EF: no buffer
    mCard->SelectMF();
    return rv;
}

// The one route for RSA imports and unwrapping: write the buffer, send the key command, delete the
// buffer, select the MF. The deletion runs even when the writing or the command failed, and must
// come before the MF is selected, as it needs the import DF.
RV CJavaCardV2Layout::ThroughImportBuffer(unsigned int header, const CBinString& blob, const CBinString& data,
                                          unsigned char& keyRef)
{
    RV rv = WriteImportInputBuffer(blob);
    if (rv == RV_OK)
        rv = ExchangeForKeyRef(header, data, keyRef);
    // The buffer holds the key in plain (a PKCS #8 private key): never left behind. A key the card
    // took while the buffer stays is given up again, so that the import answers a failure.
    const RV removed = DeleteImportBufferHere(blob.Length());
    // The removal's error counts only when the key command succeeded; otherwise the first error is
    // the one returned.
    if (rv == RV_OK && removed != RV_OK)
    {
        DeleteKeyPair(keyRef);
        rv = removed;
    }
    mCard->SelectMF();
    return rv;
}

// The kind goes in P1: 0x03 makes the header 0x803C0300.
RV CJavaCardV2Layout::ImportRsaKey(unsigned char kind, const CBinString& blob, unsigned char usage,
                                   const CBinString& acl1, const CBinString& acl2, unsigned char& keyRef)
{
    return ThroughImportBuffer(kKeyImport | static_cast<unsigned>(kind) << 8, blob,
                               UsageAndLists(usage, acl1, acl2), keyRef);
}

RV CJavaCardV2Layout::ImportPrivateKey(const CBinString& blob, unsigned char usage, unsigned char& keyRef)
{
    const CBinString user = UserList();
    return ImportRsaKey(0x03, blob, usage, user, user, keyRef);
}

RV CJavaCardV2Layout::ImportPublicKey(const CBinString& blob, unsigned char usage, unsigned char& keyRef)
{
    const CBinString user = UserList();
    return ImportRsaKey(0x04, blob, usage, user, user, keyRef);
}

// Takes the same route as a plain import; P1 of 0x02 tells the card that the buffer holds a
// wrapped key.
RV CJavaCardV2Layout::UnwrapPrivateKey(const CBinString& wrapped, unsigned char usage, unsigned char& keyRef)
{
    const CBinString user = UserList();
    return ThroughImportBuffer(kKeyImport | static_cast<unsigned>(kImportUnwrap) << 8, wrapped,
                               UsageAndLists(usage, user, user), keyRef);
}

// The card puts the wrapped key in an EF and answers four bytes: the length, then the file's
// identifier, both high byte first. A length of 02 80 means 640 bytes to read.
RV CJavaCardV2Layout::WrapPrivateKey(unsigned char keyRef, CBinString& wrapped)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    RV rv = mCard->SelectDF(ImportBufferFid);
    if (rv != RV_OK)
        return rv;
    CBinString answer;
    rv = transport->ReceiveChannel(kKeyImport | static_cast<unsigned>(kExportWrapped) << 8 | keyRef, answer);
    if (rv != RV_OK)
        return rv;
    if (answer.Length() != 4)
        return RV_CARD_ERROR;
    const unsigned short length = static_cast<unsigned short>(answer[0] << 8 | answer[1]);
    const unsigned short fid = static_cast<unsigned short>(answer[2] << 8 | answer[3]);
    unsigned long size = 0;
    rv = mCard->SelectEF(fid, size);
    if (rv == RV_OK)
        rv = mCard->ReadBinary(BlockPath(fid, 0, 0, length), wrapped, true);
    // Done whether or not the reading worked, so the card's temporary file does not stay; the
    // result returned is that of the reading.
    DeleteEF(fid);
    mCard->SelectMF();
    return rv;
}

// The kind goes in P1 and the reference in P2: secret key 5 gives 0x80390305, or 0x801E0305 on
// cards limited to even instruction bytes.
RV CJavaCardV2Layout::DeleteKey(unsigned char kind, unsigned char keyRef)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    return transport->SignalChannel((EvenIns() ? kDeleteKeyEven : kDeleteKey) |
                                    static_cast<unsigned>(kind) << 8 | keyRef);
}

// Also used by ThroughImportBuffer to give up a key that was just imported.
RV CJavaCardV2Layout::DeleteKeyPair(unsigned char keyRef)
{
    return DeleteKey(kKindKeyPair, keyRef);
}

RV CJavaCardV2Layout::DeleteSecretKey(unsigned char keyRef)
{
    return DeleteKey(kKindSecretKey, keyRef);
}

// Sends a key command through the applet's own command set when the card has one, where secured
// selects the messaging mode. With another command set it goes straight to the transport.
RV CJavaCardV2Layout::KeyCommand(unsigned char p1, unsigned char keyRef, const CBinString& data, bool secured)
{
    const CIntrusivePtr<CCardCommands> commands = mCard->GetCommands();
    // The raw pointer stays valid because commands holds the object until the method returns. The
    // variable hides the namespace of the same name, yet jc2::SM_PLAIN still resolves, as a name
    // before :: is looked up among namespaces and types only.
    auto* jc2 = dynamic_cast<CJavaCardV2Commands*>(commands.get());
    const unsigned int header = kKeyImport | static_cast<unsigned>(p1) << 8 | keyRef;
    if (jc2 != nullptr)
        return jc2->Send(secured ? jc2::SM_KEY_VALUE : jc2::SM_PLAIN, header, data);
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    // Without data the command goes out as a bare header.
    return data.Length() != 0 ? transport->TransmitChannel(header, data) : transport->SignalChannel(header);
}

namespace
{
const unsigned kInitializeCard = 0x80AE0000;
const unsigned kGetAppletVersion = 0x00CA0103;
const unsigned kCreatePin = 0x80300000;
const unsigned kCreateFingerprint = 0x80310000;
const unsigned kCreateFingerprintEven = 0x80180000;
const unsigned kCreateAuthKey = 0x80360001;
const unsigned kDeleteAuthObj = 0x80330000;
const unsigned kDeleteAuthObjEven = 0x80060000;
const unsigned kSecureMessagingOn = 0x803F0100;
const unsigned kSecureMessagingOff = 0x803F0000;
const unsigned char kPinListTag = 0x03;
const unsigned char kFingerprintListTag = 0x09;
const unsigned char kAuthKeyListTag = 0x0A;
const unsigned char kDfListTag = 0x08;
const unsigned char kDfBlock = 32;

// P1 of the authentication-object creations: the tries, bit 80 for the flag.
unsigned TriesByte(bool flag, unsigned char retries)
{
    // Three tries with the flag set give 0x83 and so 0x8300 in the header. The tries must stay
    // below 0x80, or they would run into the flag's bit.
    return static_cast<unsigned>(retries | (flag ? 0x80 : 0x00)) << 8;
}
} // namespace

// Without capabilities the answer is false, and the odd instruction bytes are used.
bool CJavaCardV2Layout::EvenIns() const
{
    const CIntrusivePtr<CCardCapabilities> capabilities = mCard->GetCapabilities();
    return capabilities && capabilities->UseEvenInsBytesExclusively();
}

// The first data byte packs two lengths of four bits each: a minimum of 4 and a length of 8 give
// 0x48, so both must stay below 16. The tries, the PIN and the three closing bytes follow.
// soLength is sent as given and not taken from soPin, so the caller must keep the two in step.
RV CJavaCardV2Layout::InitializeCard(unsigned char soMinLength, unsigned char soLength,
                                     unsigned char soRetries, const CBinString& soPin, unsigned char c,
                                     unsigned char d, unsigned char e)
{
    const unsigned char head[2] = {static_cast<unsigned char>(soMinLength << 4 | (soLength & 0x0F)),
                                   soRetries};
    const unsigned char tail[3] = {c, d, e};
    const CBinString data = CBinString(head, 2) + soPin + CBinString(tail, 3);
    const CIntrusivePtr<CCardCommands> commands = mCard->GetCommands();
    if (auto* jc2 = dynamic_cast<CJavaCardV2Commands*>(commands.get()))
        return jc2->Send(jc2::SM_INITIALIZE_CARD, kInitializeCard, data);
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    return transport->TransmitChannel(kInitializeCard, data);
}

// The outputs are assigned only when at least four bytes arrived.
RV CJavaCardV2Layout::GetAppletVersion(unsigned char& a, unsigned char& b, unsigned char& c, unsigned char& d)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    CBinString version;
    version.SetLength(4);
    const RV rv = transport->ReceiveChannel(kGetAppletVersion, version);
    if (rv != RV_OK)
        return rv;
    if (version.Length() < 4)
        return RV_CARD_ERROR;
    a = version[0];
    b = version[1];
    c = version[2];
    d = version[3];
    return RV_OK;
}

// P1 carries the flag and the tries, P2 the two lengths of four bits each. With the flag, 3 tries
// and lengths 4 to 8, the header is 0x80308348.
RV CJavaCardV2Layout::CreatePIN(bool flag, unsigned char retries, unsigned char minLength,
                                unsigned char maxLength, const CBinString& acl, unsigned char& keyRef)
{
    const unsigned p2 = static_cast<unsigned char>(minLength << 4 | (maxLength & 0x0F));
    return ExchangeForKeyRef(kCreatePin | TriesByte(flag, retries) | p2, Tagged(kPinListTag, acl), keyRef);
}

// P2 is 0x02 for hybrid and 0x01 otherwise. Five tries without the flag and with hybrid give
// 0x80310502, or 0x80180502 with even instruction bytes.
RV CJavaCardV2Layout::CreateFingerprint(bool flag, unsigned char retries, bool hybrid, const CBinString& acl,
                                        unsigned char& keyRef)
{
    const unsigned header = (EvenIns() ? kCreateFingerprintEven : kCreateFingerprint) |
                            TriesByte(flag, retries) | (hybrid ? 0x02u : 0x01u);
    return ExchangeForKeyRef(header, Tagged(kFingerprintListTag, acl), keyRef);
}

// P2 of 0x01 is already part of the constant, so only P1 is added: five tries without the flag
// give 0x80360501.
RV CJavaCardV2Layout::CreateAuthKey(bool flag, unsigned char retries, const CBinString& acl,
                                    unsigned char& keyRef)
{
    return ExchangeForKeyRef(kCreateAuthKey | TriesByte(flag, retries), Tagged(kAuthKeyListTag, acl), keyRef);
}

// The reference goes in P2 and P1 stays zero; no data is sent.
RV CJavaCardV2Layout::DeleteAuthObj(unsigned char keyRef)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    return transport->SignalChannel((EvenIns() ? kDeleteAuthObjEven : kDeleteAuthObj) | keyRef);
}

// Differs from CreateEF in the type bytes, 11 01 01 instead of 11 01 02, and in carrying one
// access list under tag 0x08 instead of separate read and update lists.
RV CJavaCardV2Layout::CreateDF(unsigned short fid, unsigned short size, const CBinString& acl)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    const unsigned char head[8] = {0x10, 0x01, kDfBlock, 0x11, 0x01, 0x01, 0x12, 0x02};
    return transport->Transmit(kCreateFile | fid,
                               CBinString(head, 8) + TwoBytes(size) + Tagged(kDfListTag, acl));
}

// P1 alone carries the choice, 0x01 for on and 0x00 for off.
RV CJavaCardV2Layout::SetSecureMessaging(bool on)
{
    const CIntrusivePtr<CTransportAPDU> transport = mCard->GetTransport();
    if (!transport)
        return RV_NO_CARD;
    return transport->SignalChannel(on ? kSecureMessagingOn : kSecureMessagingOff);
}
