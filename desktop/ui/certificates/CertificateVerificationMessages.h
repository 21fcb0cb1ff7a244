// The one message box for a certificate check's result code, shared by the two
// certificate viewers.
#pragma once

#include <QString>

#include "VerificationDetail.h"
#include <QtGlobal>

#include <atomic>
#include <functional>

class QWidget;

// The box kind (QMessageDialog::Kind) and text that `code` gives in the viewer the
// flag names (false: certificate viewer, true: attribute-certificate viewer); what the detail
// names goes into the text (the certificate of the path, the responder's dates or fault).
struct VerificationMessage
{
    int kind;
    QString text;
};
VerificationMessage verificationMessage(quint32 code, bool attributeViewer,
                                        const VerificationDetail& detail = VerificationDetail());

// Shows that box modally over `parent` and returns when it is closed.
void showVerificationResult(quint32 code, bool attributeViewer, QWidget* parent,
                            const VerificationDetail& detail = VerificationDetail());

// Runs `check` off the window's thread (its OCSP exchanges wait on the network) under a wait
// overlay over `parent`, the window going on meanwhile, then shows the box of its code.
// `check` fills the detail it is handed and ends early once the flag it is handed turns true: the
// overlay's Cancel sets it, and then no box shows.
void verifyAndShow(const std::function<quint32(VerificationDetail*, const std::atomic<bool>*)>& check,
                   bool attributeViewer, QWidget* parent);
