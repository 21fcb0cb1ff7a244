// A security condition: which authentications open an access. It holds when
// any one of its access-control entries (ACEs) holds, and an ACE holds when
// every key reference in it has been verified on the card. Two encodings: the
// DER pkcs15::SecurityCondition of the card's access rules and multi-factor
// file, and a short canonical form that names key references by their position
// in a 13-entry table, kept in card-profile information.
#pragma once

#include <cstdint>

#include "BinString.h"

class CSecurityCondition
{
  public:
    static constexpr uint32_t MaxACEs = 8;
    static constexpr uint32_t MaxReferences = 8; // per ACE; AddACE(refs, n) takes at most 7
    static constexpr unsigned TableSize = 13;

    CSecurityCondition();
    explicit CSecurityCondition(unsigned char keyRef);
    // Decodes the canonical form; ok tells whether it could.
    CSecurityCondition(const CBinString& canonical, const unsigned char table[TableSize], bool& ok);
    virtual ~CSecurityCondition();

    // Appends an ACE of n references; refused, with nothing changed, for n above
    // 7 or when 8 ACEs exist.
    bool AddACE(const unsigned char* refs, uint32_t n);
    bool AddACE(unsigned char keyRef);
    // Appends the ACEs of a DER pkcs15::SecurityCondition; false, with nothing
    // changed, when it cannot be decoded or its ACEs do not fit.
    bool AddACE(const CBinString& der);
    // Appends the ACEs of a canonical form; false, with nothing changed, when it
    // is malformed, names a position outside the table or its ACEs do not fit.
    bool AddACE(const CBinString& canonical, const unsigned char table[TableSize]);

    // Appends the canonical groups to out and puts 01 and the length in front.
    bool EncodeCanonical(const unsigned char table[TableSize], CBinString& out) const;
    // False for a condition without ACEs or with an ACE without references.
    bool EncodeP15SCDER(CBinString& out) const;

    uint32_t GetNumACEs() const { return mNumACEs; }
    uint32_t GetNumReferences(uint32_t ace) const { return ace < mNumACEs ? mACEs[ace].count : 0; }
    // The ACE's key references, or empty for an index outside the condition.
    CBinString GetACE(uint32_t ace) const;

  protected:
    struct ACE
    {
        unsigned char refs[MaxReferences];
        uint32_t count;
    };
    // Appends without the limit of 7 references that AddACE keeps.
    bool AppendACE(const unsigned char* refs, uint32_t n);

    ACE mACEs[MaxACEs];
    uint32_t mNumACEs;
};
