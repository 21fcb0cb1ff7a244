// A PC/SC resource-manager context, called through the `scard` table.
#pragma once

#include <winscard.h>

class CSCardContext
{
  public:
    CSCardContext();
    // A copy carries the context value but does not own the context.
    CSCardContext(const CSCardContext& other);
    CSCardContext& operator=(const CSCardContext& other);
    // Does not release the context: its owner calls Release first.
    virtual ~CSCardContext();

    SCARDCONTEXT Value() const { return mContext; }
    bool IsEstablished() const { return mContext != 0; }
    void* Mutex() const { return mMutex; }

    LONG Establish(DWORD scope, LPCVOID reserved1, LPCVOID reserved2);
    LONG Release();
    LONG GetStatusChange(DWORD timeout, SCARD_READERSTATE* states, DWORD count);
    LONG Cancel();
    LONG ListReaders(LPCSTR groups, LPSTR buffer, LPDWORD length);
    // The resource manager allocates the multi-string; free it with FreeMemory.
    LONG AutoListReaders(LPSTR* buffer, LPDWORD length);
    LONG FreeMemory(LPCVOID memory);

  private:
    SCARDCONTEXT mContext;
    void* mMutex;
};
