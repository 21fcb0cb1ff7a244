/* The benchmark scripts' plain PC/SC program, which the module cannot see wait: every MS ms for
 * SECONDS it runs as a short program would, on the first reader: a context, a shared connection,
 * a transaction with one command (SELECT of the master file), its end, the disconnection leaving
 * the card, the context released. pcscd holds the connection back while another process has a
 * transaction, and pcsc-lite's begin asks again every 100 ms.
 *   pcsc_client every MS SECONDS    "rounds <count>", "median-ms", "longest-ms" (one round's)
 * Built by the scripts with cc. Exits 1 with the failing call on standard error. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <winscard.h>

#include "bench_time.h"

static int failed(const char* call, LONG rv)
{
    fprintf(stderr, "pcsc_client: %s: %s\n", call, pcsc_stringify_error(rv));
    return 1;
}

/* One round's milliseconds, or -1 when a call failed. */
static double round_once(void)
{
    SCARDCONTEXT context;
    SCARDHANDLE card;
    DWORD protocol = 0, length = 0;
    char readers[1024];
    BYTE answer[258];
    DWORD answerLength = sizeof answer;
    const BYTE selectMf[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
    if (rv != SCARD_S_SUCCESS)
        return failed("SCardEstablishContext", rv), -1;
    length = sizeof readers;
    if ((rv = SCardListReaders(context, NULL, readers, &length)) != SCARD_S_SUCCESS)
        return failed("SCardListReaders", rv), -1;
    const double start = now_ms();
    if ((rv = SCardConnect(context, readers, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                           &protocol)) != SCARD_S_SUCCESS)
        return failed("SCardConnect", rv), -1;
    if ((rv = SCardBeginTransaction(card)) != SCARD_S_SUCCESS)
        return failed("SCardBeginTransaction", rv), -1;
    rv = SCardTransmit(card, protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0, selectMf,
                       sizeof selectMf, NULL, answer, &answerLength);
    if (rv != SCARD_S_SUCCESS)
        return failed("SCardTransmit", rv), -1;
    if ((rv = SCardEndTransaction(card, SCARD_LEAVE_CARD)) != SCARD_S_SUCCESS)
        return failed("SCardEndTransaction", rv), -1;
    const double took = now_ms() - start;
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
    return took;
}

int main(int argc, char** argv)
{
    if (argc != 4 || strcmp(argv[1], "every") != 0)
    {
        fprintf(stderr, "usage: pcsc_client every MS SECONDS\n");
        return 2;
    }
    const double interval = atof(argv[2]);
    static double waits[1 << 16];
    long n = 0;
    const double end = now_ms() + atof(argv[3]) * 1e3;
    for (double next = now_ms(); now_ms() < end && n < (long)(sizeof waits / sizeof waits[0]);
         next += interval)
    {
        sleep_ms(next - now_ms());
        if ((waits[n] = round_once()) < 0)
            return 1;
        ++n;
    }
    qsort(waits, (size_t)n, sizeof waits[0], compare_doubles);
    printf("rounds %ld\n", n);
    if (n > 0)
        printf("median-ms %.1f\nlongest-ms %.1f\n", waits[n / 2], waits[n - 1]);
    return 0;
}
