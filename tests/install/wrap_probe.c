/* An application that wraps its own pthread_mutex_lock (as lock profilers and lock-order checkers
 * do: linked with -Wl,--wrap=pthread_mutex_lock) and uses the SDK. Its wrapper must see its own
 * calls only: the SDK's libraries call the C library's lock directly. The wrapper counts the calls
 * made while the program itself is locking and those made at any other time (during
 * NORIX_SDK_Init and NORIX_SDK_Cleanup: the SDK's calls, when they reach it).
 *
 *   wrap_probe none   exits 0 when the SDK's calls never reached the wrapper (an installed build)
 *   wrap_probe some   exits 0 when they did (a build with the timing noise: the probe sees them)
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include <norix/norix_sdk.h>

int __real_pthread_mutex_lock(pthread_mutex_t* m);

static atomic_int g_ownTurn;
static atomic_long g_own, g_sdk;

int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
    if (atomic_load(&g_ownTurn))
        atomic_fetch_add(&g_own, 1);
    else
        atomic_fetch_add(&g_sdk, 1);
    return __real_pthread_mutex_lock(m);
}

int main(int argc, char** argv) {
    if (argc != 2 || (strcmp(argv[1], "none") != 0 && strcmp(argv[1], "some") != 0)) {
        fprintf(stderr, "usage: wrap_probe none|some\n");
        return 2;
    }
    const int wantNone = strcmp(argv[1], "none") == 0;
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    atomic_store(&g_ownTurn, 1);
    for (int i = 0; i < 5; ++i) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
    atomic_store(&g_ownTurn, 0);
    /* -201: the player library did not start (no decoder plug-ins where it looks); the rest of the
     * SDK is up, which is all this needs. */
    const int init = NORIX_SDK_Init();
    const int cleanup = NORIX_SDK_Cleanup();
    const long own = atomic_load(&g_own), sdk = atomic_load(&g_sdk);
    printf("wrap_probe: Init %d, Cleanup %d; the program's own lock calls seen: %ld of 5; the SDK's seen: %ld\n",
           init, cleanup, own, sdk);
    if (init != 0 && init != -201) return 1;
    if (cleanup != 0) return 1;
    if (own != 5) return 1;
    return (wantNone ? sdk == 0 : sdk > 0) ? 0 : 1;
}
