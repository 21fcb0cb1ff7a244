#pragma once

#include <winscard.h>

// pcsc-lite cannot be forked from at just any moment: a thread inside one of its
// calls may hold the library's client mutex, which the child then finds locked for
// ever (its first SCardEstablishContext hangs). Every PC/SC call of ours goes through
// a CPcscCall; a fork waits until none is in progress, cancelling status waits so it
// never waits out their round. A call made while a fork is pending waits for it.
class CPcscCall
{
  public:
    // waiting: the context of a status-change wait that a fork may cancel.
    explicit CPcscCall(SCARDCONTEXT waiting = 0);
    ~CPcscCall();
    CPcscCall(const CPcscCall&) = delete;
    CPcscCall& operator=(const CPcscCall&) = delete;

  private:
    SCARDCONTEXT mWaiting;
};
