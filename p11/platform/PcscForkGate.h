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

// The forks this process made: a connection made before one shares its pcscd socket with the
// child, which keeps whatever transaction it holds when the parent dies.
unsigned long PcscForks();

// Fork handlers beside the gate's: prepare runs before the gate closes, while PC/SC calls still go
// through; parent and child after the gate's own.
void PcscAtFork(void (*prepare)(), void (*parent)(), void (*child)());
