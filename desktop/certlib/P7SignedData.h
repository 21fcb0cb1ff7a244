// CMS SignedData around one content object, encoded anew from the collected parts on every call.
#pragma once

#include "P7Base.h"
#include "P7SignerInfo.h"

#include <string>
#include <vector>

namespace P7
{

class P7SignedData : public P7Base
{
  public:
    // content is not owned and must outlive this object: signers reach it through
    // GetEncapsulatedContent.
    explicit P7SignedData(P7Base& content);
    ~P7SignedData() override;
    P7SignedData(const P7SignedData&) = delete;
    P7SignedData& operator=(const P7SignedData&) = delete;

    // A byte-equal certificate is kept once.
    void AddCertificate(const std::string& certificateDer);
    void AddCRL(const std::string& crlDer);
    // Takes a copy: the signature must be set before.
    void AddSignerInfo(const P7SignerInfo& signer);
    std::string GetDataToSign(const P7SignerInfo& signer) const;

  protected:
    std::string DoGetContent() const override;
    std::string DoGetContentInfo() const override;
    std::string DoGetContentType() const override;
    P7Base& DoGetEncapsulatedContent() override;

  private:
    friend class ::P7SignerInfo; // digests the content octets

    std::string contentOctets;
    std::string contentInfo;
    std::string contentType;
    std::vector<std::string> certificates;
    std::vector<std::string> crls;
    std::vector<P7SignerInfo> signers;
    P7Base& content;
};

} // namespace P7
