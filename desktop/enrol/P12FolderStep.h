// Where a software key's PKCS #12 file goes, for the software enrolment and the software
// renewal alike: the folder and password dialog; cancelling it asks before an issued
// certificate is thrown away; a file the worker could not make brings a box and the
// dialog again. The worker keeps the key until its file is written or discarded.
#pragma once

#include <QString>

class Features;
class QWidget;

class P12FolderStep
{
  public:
    // fileName: the file the worker writes (SoftwareKeyFile::fileName of the common name).
    P12FolderStep(Features* worker, const QString& fileName, QWidget* dialogParent);
    ~P12FolderStep();

    // The folder dialog until a folder is chosen (set on the worker: true, the file's
    // password in password()) or the discard is confirmed (the worker's key released:
    // false). Call while the worker runs nothing.
    bool choose();
    QString password() const { return filePassword; }
    void forgetPassword();

    // After the worker's storeFailed(message): the box, then choose(); a new folder is
    // stored into by the worker's storeCertificatesAgain. False: discarded, the workflow ends.
    bool again(const QString& message);

  private:
    Features* worker;
    QString fileName;
    QWidget* dialogParent;
    QString filePassword;
};
