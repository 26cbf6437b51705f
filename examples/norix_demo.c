/* norix_demo: a tour of the client SDK against a platform (or the testbed).
 *
 *   norix_demo HOST PORT USER [--out DIR] [--headless]
 *
 * The password is read from the environment variable NORIX_DEMO_PASSWORD, so that it shows in
 * no process list. The program logs in through the platform's web server at HOST:PORT, lists
 * the organisations, DVSs and cameras, shows the first camera's live view, finds that camera's
 * records, plays the first one with one seek, downloads it into a ZRMD file pair, then logs out
 * and prints a summary. With an X display (DISPLAY set, and the program built with X11) the
 * pictures go to a window of its own; without one, decoded frames come to a callback and the
 * first picture of each stream is written as a PPM file into DIR. It stops at the first
 * failure, naming the call and the SDK's error. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <norix/norix_sdk.h>
#ifdef NORIX_DEMO_WITH_X11
#include <X11/Xlib.h>
#endif

/* What the callbacks of one stream saw; guarded by lock. */
typedef struct Watch {
    const char* name;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    double startMs, firstFrameMs; /* monotonic; firstFrameMs 0 until the first picture */
    /* frames counts pictures, not sound blocks. state is the last state told, while failed and
       ended are set once and not cleared, so a later state cannot hide them. */
    int frames, state, failed, ended;
    char stateText[128];
    int width, height;
    /* Owned by the Watch and released by watchFree. It stays NULL when the first picture could not
       be converted. */
    unsigned char* rgb; /* the first picture, when wanted */
    int wantPicture;
} Watch;

static double g_startMs;
/* This flag and g_user tell die which steps have succeeded and so must be undone. */
static int g_initialised;
static uint32_t g_user;
static char g_files[6][1100];
static int g_fileCount;

/* Monotonic milliseconds, so intervals do not jump when the system clock is set. For example, 12 s
   and 345000000 ns give 12345.0. */
static double nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

/* Ends the program after a failure: names what failed, logs out and cleans up. */
static void die(const char* fmt, ...) {
    /* Runs on the main thread with no Watch lock held. The logout waits for running callbacks, and
       those need that lock. The message is printed first because the logout may take several
       seconds. */
    va_list args;
    fprintf(stderr, "norix_demo: FAILED: ");
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
    if (g_user) NORIX_SDK_Logout(g_user);
    if (g_initialised) NORIX_SDK_Cleanup();
    exit(1);
}

/* Checks an SDK call's result; on failure names the call with the SDK's last error. */
static void check(int rc, const char* call) {
    /* The SDK keeps the last error per thread, so the text belongs to the failed call only if this
       runs on the same thread with no other SDK call in between. */
    int code = 0;
    char text[256] = "";
    if (rc == 0) return;
    NORIX_SDK_GetLastError(&code, text, (int)sizeof text);
    die("%s returned %d: %s (last error %d)", call, rc, text, code);
}

static void watchInit(Watch* w, const char* name, int wantPicture) {
    /* Zeroing gives the starting state the callbacks rely on: no pictures, no failure, no end and
       a NULL rgb. */
    memset(w, 0, sizeof *w);
    w->name = name;
    w->wantPicture = wantPicture;
    pthread_mutex_init(&w->lock, NULL);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    /* The condition variable must use the clock that waitFrames builds its deadline from. With the
       default realtime clock, a monotonic deadline would lie far in the past and each wait would
       time out at once. */
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&w->changed, &attr);
    pthread_condattr_destroy(&attr);
    /* Taken before the stream's start call, so the times measured from it include that call. */
    w->startMs = nowMs();
}

static void watchFree(Watch* w) {
    /* Call this only after the stream has stopped, since a callback could still use the lock and
       the picture until then. free accepts the NULL of a Watch without a picture. */
    free(w->rgb);
    pthread_cond_destroy(&w->changed);
    pthread_mutex_destroy(&w->lock);
}

static void NORIX_CALLBACK onStatus(uint32_t handle, int state, const void* param, const char* text, void* user) {
    Watch* w = (Watch*)user;
    (void)param;
    /* Runs on an SDK thread. The line is printed and flushed before the lock is taken, so slow
       output does not hold up the main thread's waits. text may be null and then counts as empty. */
    printf("  %s: stream state %d%s%s\n", w->name, state, text && *text ? ": " : "", text ? text : "");
    fflush(stdout);
    pthread_mutex_lock(&w->lock);
    w->state = state;
    snprintf(w->stateText, sizeof w->stateText, "%s", text ? text : "");
    /* stream failed, start refused, decoder download failed, decryption failed */
    if (state == 2 || state == 4 || state == 11 || state == 16 || state == 19) w->failed = 1;
    /* State 12 is the regular end of a playback or download; the download loop in main finishes on
       it. */
    if (state == 12) w->ended = 1;
    /* Wakes waitFrames on a state change too, so a failed stream ends the wait at once instead of
       at its deadline. */
    pthread_cond_broadcast(&w->changed);
    pthread_mutex_unlock(&w->lock);
    (void)handle;
}

/* Colour conversion can leave the byte range, and a plain cast would wrap: 300 becomes 255 here
   instead of 44, and -20 becomes 0 instead of 236. */
static unsigned char clamp(int v) { return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v); }

/* Keeps the first picture as RGB (BT.601, studio range) for the PPM file. */
static void keepPicture(Watch* w, const NORIX_SDK_DecodedFrameInfo* f) {
    const int width = f->width, height = f->height;
    const size_t luma = (size_t)width * height, chroma = luma / 4;
    /* Each chroma plane holds a quarter of the luma samples, which needs even sides. A 640x480
       picture has 307200 luma and 76800 samples per chroma plane, so at least 460800 bytes must
       have arrived. A refused picture leaves rgb NULL. */
    if (width <= 0 || height <= 0 || (width | height) & 1 || f->size < luma + 2 * chroma) return;
    const uint8_t* y = f->data;
    const uint8_t* u = y + luma + (f->format == 13 ? chroma : 0); /* YV12 has V first */
    const uint8_t* v = y + luma + (f->format == 13 ? 0 : chroma);
    if (!(w->rgb = malloc(luma * 3))) return;
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            /* Each 2x2 block of pixels shares one chroma sample: with width 640, row 5 and column
               7 read index 2 * 320 + 3 = 643. The factors are scaled by 256, so adding 128 and
               shifting by 8 rounds. With neutral chroma, luma 16 gives 0 and luma 235 gives 255. */
            const int Y = 298 * (y[r * width + c] - 16), i = (r / 2) * (width / 2) + c / 2;
            const int U = u[i] - 128, V = v[i] - 128;
            unsigned char* p = w->rgb + ((size_t)r * width + c) * 3;
            p[0] = clamp((Y + 409 * V + 128) >> 8);
            p[1] = clamp((Y - 100 * U - 208 * V + 128) >> 8);
            p[2] = clamp((Y + 516 * U + 128) >> 8);
        }
    w->width = width;
    w->height = height;
}

static void NORIX_CALLBACK onFrame(uint32_t handle, const NORIX_SDK_DecodedFrameInfo* f, void* user) {
    Watch* w = (Watch*)user;
    (void)handle;
    /* Sound arrives through the same callback with sample rate and channel count in width and
       height, so it must not be counted or converted as a picture. */
    if (!f || (f->format != 12 && f->format != 13)) return; /* pictures only */
    pthread_mutex_lock(&w->lock);
    /* Only the first picture is timed and converted. The conversion happens inside the callback
       because the frame's data is valid only during the call. */
    if (w->frames++ == 0) {
        w->firstFrameMs = nowMs();
        if (w->wantPicture) keepPicture(w, f);
    }
    pthread_cond_broadcast(&w->changed);
    pthread_mutex_unlock(&w->lock);
}

/* Waits until the stream has shown `frames` pictures; 0 when it failed or the time ran out. */
static int waitFrames(Watch* w, int frames, int timeoutMs) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeoutMs / 1000;
    until.tv_nsec += (timeoutMs % 1000) * 1000000L;
    /* tv_nsec must stay below one second, or the timed wait fails with an error other than
       ETIMEDOUT and the loop below would spin. For example, 700 ms plus 500 ms becomes one more
       second and 200 ms. */
    if (until.tv_nsec >= 1000000000L) until.tv_sec++, until.tv_nsec -= 1000000000L;
    pthread_mutex_lock(&w->lock);
    /* The condition is tested again after each wake-up, because a broadcast may announce only a
       state change and a wait may also wake for no reason. */
    while (w->frames < frames && !w->failed)
        if (pthread_cond_timedwait(&w->changed, &w->lock, &until) == ETIMEDOUT) break;
    /* Decided by the count alone, so a stream that failed after delivering enough pictures still
       succeeds, as does one whose last picture came just at the deadline. */
    const int ok = w->frames >= frames;
    pthread_mutex_unlock(&w->lock);
    return ok;
}

/* As waitFrames, but a missing picture ends the program with the count and the last state seen. */
static void needFrames(Watch* w, int frames, int timeoutMs) {
    if (waitFrames(w, frames, timeoutMs)) return;
    pthread_mutex_lock(&w->lock);
    const int seen = w->frames, state = w->state;
    /* Unlocked before die, whose logout waits for callbacks that may themselves be waiting for
       this lock. */
    pthread_mutex_unlock(&w->lock);
    die("%s: %d of %d pictures within %d s (last stream state %d: %s)", w->name, seen, frames, timeoutMs / 1000,
        state, w->stateText);
}

static void remember(const char* path) {
    /* Copies the path, so the caller may reuse its buffer. Beyond six entries a path is left out
       of the summary; main stores at most four. */
    if (g_fileCount < 6) snprintf(g_files[g_fileCount++], sizeof g_files[0], "%s", path);
}

/* Writes the first picture of a stream as a binary PPM file. */
static void writePicture(Watch* w, const char* dir, const char* name) {
    char path[1024];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    /* A NULL rgb means that keepPicture refused the first picture or had no memory for it. Later
       pictures are not tried. */
    if (!w->rgb) die("%s: the first picture was no I420/YV12 frame", w->name);
    FILE* f = fopen(path, "wb");
    if (!f) die("cannot create %s: %s", path, strerror(errno));
    fprintf(f, "P6\n%d %d\n255\n", w->width, w->height);
    const size_t n = (size_t)w->width * w->height * 3;
    /* fwrite may leave data in the stream's buffer, so a full disk can show up only in fclose;
       both results are needed. */
    if (fwrite(w->rgb, 1, n, f) != n || fclose(f) != 0) die("cannot write %s", path);
    printf("  %s: first picture %dx%d written to %s\n", w->name, w->width, w->height, path);
    remember(path);
}

/* Keeps the stream running until `ms` have passed since it started. */
static void runFor(Watch* w, int ms) {
    /* Counts from the Watch's start, not from the first picture: with 3000 ms and a first picture
       after 800 ms, about 2200 ms remain. Pictures are counted on the SDK's threads meanwhile. */
    const double end = w->startMs + ms;
    while (nowMs() < end) {
        struct timespec pause = {0, 20 * 1000000L};
        nanosleep(&pause, NULL);
    }
}

int main(int argc, char** argv) {
    const char *host = NULL, *portText = NULL, *userName = NULL, *out = ".";
    int headless = 0;
    /* Options may stand anywhere between the three positional arguments. A fourth positional
       argument clears userName and ends the loop, which leads to the usage text. */
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--out") && i + 1 < argc) out = argv[++i];
        else if (!strcmp(argv[i], "--headless")) headless = 1;
        else if (!host) host = argv[i];
        else if (!portText) portText = argv[i];
        else if (!userName) userName = argv[i];
        else userName = NULL, i = argc; /* too many: usage below */
    }
    const char* password = getenv("NORIX_DEMO_PASSWORD");
    if (!host || !portText || !userName || !password) {
        fprintf(stderr, "usage: NORIX_DEMO_PASSWORD=... norix_demo HOST PORT USER [--out DIR] [--headless]\n");
        /* Exit status 2 stands for wrong usage, 1 for a failure reported by die. */
        return 2;
    }
    g_startMs = nowMs();

    NORIX_HWND window = 0;
#ifdef NORIX_DEMO_WITH_X11
    Display* display = NULL;
    Window xwindow = 0;
    if (!headless && getenv("DISPLAY") && *getenv("DISPLAY")) {
        /* Must come before the display is opened, as Xlib requires for use from several threads. */
        XInitThreads(); /* the SDK draws from its own threads */
        if ((display = XOpenDisplay(NULL))) {
            xwindow = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 480, 0, 0, 0);
            XStoreName(display, xwindow, "norix_demo");
            XMapWindow(display, xwindow);
            /* Waits until the X server has handled the requests, so the window exists before its
               id is given to the SDK. */
            XSync(display, False);
            window = (NORIX_HWND)xwindow;
        } else {
            printf("cannot open the display %s: pictures go to files instead\n", getenv("DISPLAY"));
        }
    }
#endif
    /* Recomputed from the window that really exists. A display that cannot be opened, or a build
       without X11, thus ends in the same mode as --headless. */
    headless = window == 0;
    printf("pictures: %s\n", headless ? "decoded-frame callback, first picture to a PPM file" : "X window");

    NORIX_SDK_Version version;
    /* The version can be asked for before NORIX_SDK_Init. */
    check(NORIX_SDK_GetSDKVersion(&version), "NORIX_SDK_GetSDKVersion");
    printf("SDK version %u.%u.%u.%u\n", version.major, version.minor, version.build, version.revision);
    check(NORIX_SDK_Init(), "NORIX_SDK_Init");
    g_initialised = 1;

    NORIX_SDK_LoginInfo info;
    /* The fields left unset must read as empty texts, since the SDK reads each up to its first
       NUL. */
    memset(&info, 0, sizeof info);
    snprintf(info.appUserName, sizeof info.appUserName, "norix_demo");
    snprintf(info.appType, sizeof info.appType, "SDK demo");
    double t = nowMs();
    /* g_user is written only when the login succeeds, so after a failed one die skips the logout.
       The 10 seconds apply to the broker lookup and again to the platform login. */
    check(NORIX_SDK_Login(&g_user, host, atoi(portText), userName, password, &info, 10), "NORIX_SDK_Login");
    const double loginMs = nowMs() - t;
    printf("logged in as %s at %s:%s in %.0f ms\n", userName, host, portText, loginMs);

    NORIX_SDK_KelInfo kel;
    check(NORIX_SDK_QueryKelInfo(g_user, 0, &kel), "NORIX_SDK_QueryKelInfo");
    /* The list requests and the camera URL below all use this centre code. */
    const uint32_t centre = kel.zrqId;
    printf("platform \"%s\" %u.%u.%u, centre %u\n", kel.name, kel.major, kel.minor, kel.build, centre);

    /* The lists come in pages: ask for the next page while fewer entries came than the total. */
    uint32_t total = 0, seen = 0, organisations = 0, dvss = 0, cameras = 0, alarmInputs = 0;
    /* The pages are large, the camera page alone 144644 bytes, so they live on the heap. Each is
       overwritten by the next request. */
    NORIX_SDK_OrganizationInfos* orgs = malloc(sizeof *orgs);
    NORIX_SDK_DvsListInfos* dvsPage = malloc(sizeof *dvsPage);
    NORIX_SDK_CameraListInfos* camPage = malloc(sizeof *camPage);
    NORIX_SDK_AlarmInputListInfos* alarmPage = malloc(sizeof *alarmPage);
    NORIX_SDK_RecordFileInfos* records = malloc(sizeof *records);
    if (!orgs || !dvsPage || !camPage || !alarmPage || !records) die("out of memory");
    /* Page 0 is asked for unconditionally because total is not known yet. With 40 entries, page 0
       brings 32 and page 1 brings 8; then seen is 40 and the loop ends. */
    for (uint32_t page = 0; page == 0 || seen < total; ++page, seen += orgs->count) {
        check(NORIX_SDK_GetOrganizationInfos(g_user, centre, page, &total, orgs), "NORIX_SDK_GetOrganizationInfos");
        /* Without this, a total larger than what the pages deliver would keep the loop asking for
           ever. */
        if (orgs->count == 0) break;
        for (uint32_t i = 0; i < orgs->count; ++i, ++organisations)
            printf("organisation %u \"%s\" (parent %u)\n", orgs->infos[i].code, orgs->infos[i].name,
                   orgs->infos[i].parentCode);
    }
    char cameraUrl[128] = "";
    for (uint32_t page = 0, seenDvs = 0; page == 0 || seenDvs < total; ++page, seenDvs += dvsPage->count) {
        check(NORIX_SDK_GetDvsList(g_user, centre, page, &total, dvsPage), "NORIX_SDK_GetDvsList");
        if (dvsPage->count == 0) break;
        for (uint32_t i = 0; i < dvsPage->count; ++i, ++dvss) {
            const NORIX_SDK_DvsListInfo* d = &dvsPage->infos[i];
            printf("DVS %u \"%s\" (%s) at %s:%u, organisation %u: %u cameras, %u alarm inputs%s\n", d->dvsId, d->name,
                   d->devType, d->netAddress, d->port, d->organizationCode, d->cameraCount, d->alarmInputCount,
                   d->enable ? "" : ", disabled");
        }
    }
    for (uint32_t page = 0, seenCam = 0; page == 0 || seenCam < total; ++page, seenCam += camPage->count) {
        check(NORIX_SDK_GetDvsCameraList(g_user, centre, page, &total, camPage), "NORIX_SDK_GetDvsCameraList");
        if (camPage->count == 0) break;
        for (uint32_t i = 0; i < camPage->count; ++i, ++cameras) {
            const NORIX_SDK_CameraListInfo* c = &camPage->infos[i];
            printf("camera \"%s\" of DVS %u, channel %u\n", c->name, c->dvsId, c->index);
            if (!cameraUrl[0] && c->enable)
                snprintf(cameraUrl, sizeof cameraUrl, "VDR://%u/dvsid=%u/Cameras=%u", centre, c->dvsId, c->index);
        }
    }
    for (uint32_t page = 0, seenIn = 0; page == 0 || seenIn < total; ++page, seenIn += alarmPage->count) {
        check(NORIX_SDK_GetDvsAlarmInputChannelInfoList(g_user, centre, page, &total, alarmPage),
              "NORIX_SDK_GetDvsAlarmInputChannelInfoList");
        if (alarmPage->count == 0) break;
        alarmInputs += alarmPage->count;
    }
    printf("%u organisations, %u DVSs, %u cameras, %u alarm inputs\n", organisations, dvss, cameras, alarmInputs);
    if (!cameraUrl[0]) die("the platform lists no enabled camera");

    /* Live view of the first camera. */
    Watch live;
    watchInit(&live, "live view", headless);
    uint32_t play = 0;
    printf("live view of %s\n", cameraUrl);
    /* live must outlive the stream, because the callbacks get its address until the stop returns.
       onFrame is registered with a window too, as the picture count depends on it. */
    check(NORIX_SDK_StartRealPlayEx(g_user, &play, cameraUrl, window, NULL, onStatus, onFrame, &live),
          "NORIX_SDK_StartRealPlayEx");
    needFrames(&live, 1, 20000);
    const double firstPictureMs = live.firstFrameMs - live.startMs;
    printf("  live view: first picture after %.0f ms\n", firstPictureMs);
    runFor(&live, 3000);
    /* Once the stop returns, no callback runs, so the count and the picture can be read below
       without the lock. */
    check(NORIX_SDK_StopRealPlay(play), "NORIX_SDK_StopRealPlay");
    printf("  live view: %d pictures in 3 s\n", live.frames);
    if (headless) writePicture(&live, out, "live.ppm");

    /* The camera's records, and a playback of the first one with one seek. */
    char condition[256];
    snprintf(condition, sizeof condition, "%s?starttime=20000101T000000Z&stoptime=20991231T235959Z", cameraUrl);
    uint32_t query = 0;
    uint8_t finished = 0;
    /* From here on total holds the number of records found, which the summary prints. */
    check(NORIX_SDK_QueryRecordOpen(g_user, &query, condition, &total), "NORIX_SDK_QueryRecordOpen");
    const int found = NORIX_SDK_QueryRecordFindNext(query, records, &finished);
    NORIX_SDK_QueryRecordClose(query);
    check(found, "NORIX_SDK_QueryRecordFindNext");
    printf("%u records of %s\n", total, cameraUrl);
    /* Lists the first page only, at most 50 records: with 120 found, the line above says 120 and
       50 are shown. */
    for (uint32_t i = 0; i < records->count; ++i) {
        const NORIX_SDK_RecordFileInfo* r = &records->files[i];
        printf("record \"%s\" %04u-%02u-%02u %02u:%02u:%02u to %02u:%02u:%02u\n", r->fileName, r->startTime.year,
               r->startTime.month, r->startTime.day, r->startTime.hour, r->startTime.minute, r->startTime.second,
               r->stopTime.hour, r->stopTime.minute, r->stopTime.second);
    }
    if (records->count == 0) die("the camera %s has no record", cameraUrl);
    /* Points into records, so that block must stay allocated and unchanged until the download has
       started. */
    const char* recordUrl = records->files[0].url;

    Watch back;
    watchInit(&back, "playback", headless);
    printf("playback of \"%s\"\n", records->files[0].fileName);
    check(NORIX_SDK_StartPlaybackEx(g_user, &play, recordUrl, window, NULL, onStatus, onFrame, &back),
          "NORIX_SDK_StartPlaybackEx");
    needFrames(&back, 1, 20000);
    printf("  playback: first picture after %.0f ms\n", back.firstFrameMs - back.startMs);
    int64_t duration = 0, at = 0;
    check(NORIX_SDK_ControlPlaybackState(play, 6, NULL, &duration), "NORIX_SDK_ControlPlaybackState (duration)");
    NORIX_SDK_PlaybackSeekParam seek;
    memset(&seek, 0, sizeof seek);
    seek.seekType = 1;
    /* The duration is in seconds and the seek position in milliseconds: 61 s gives 30500 ms, and
       the loop below then waits for a play time of at least 30 s. */
    seek.milliseconds = duration * 1000 / 2;
    pthread_mutex_lock(&back.lock);
    const int beforeSeekFrames = back.frames;
    pthread_mutex_unlock(&back.lock);
    check(NORIX_SDK_ControlPlaybackState(play, 5, &seek, NULL), "NORIX_SDK_ControlPlaybackState (seek)");
    const double seekDeadline = nowMs() + 20000;
    /* The play time is polled every 50 ms until it reaches the middle. A duration of 0 skips the
       loop. */
    while (at < duration / 2) {
        if (nowMs() > seekDeadline) die("playback: the play time stayed at %lld s after a seek to %lld s",
                                        (long long)at, (long long)(duration / 2));
        struct timespec pause = {0, 50 * 1000000L};
        nanosleep(&pause, NULL);
        check(NORIX_SDK_ControlPlaybackState(play, 13, NULL, &at), "NORIX_SDK_ControlPlaybackState (play time)");
    }
    needFrames(&back, beforeSeekFrames + 1, 20000); /* a picture from behind the seek */
    printf("  playback: duration %lld s, seek to %lld s, playing at %lld s\n", (long long)duration,
           (long long)(duration / 2), (long long)at);
    check(NORIX_SDK_StopPlayback(play), "NORIX_SDK_StopPlayback");
    printf("  playback: %d pictures\n", back.frames);
    if (headless) writePicture(&back, out, "playback.ppm");

    /* The same record into a ZRMD file pair, with its progress. */
    Watch down;
    /* A download decodes nothing, so no picture is wanted and only onStatus is registered. */
    watchInit(&down, "download", 0);
    char zrmd[1024];
    snprintf(zrmd, sizeof zrmd, "%s/record.zrmd", out);
    printf("download of \"%s\" to %s\n", records->files[0].fileName, zrmd);
    check(NORIX_SDK_StartDownload(g_user, &play, recordUrl, zrmd, NULL, onStatus, &down), "NORIX_SDK_StartDownload");
    uint32_t pos = 0, shown = 0;
    for (int done = 0; !done;) {
        if (nowMs() - down.startMs > 60000) die("download: not finished within 60 s (at %u%%)", pos);
        struct timespec pause = {0, 20 * 1000000L};
        nanosleep(&pause, NULL);
        pthread_mutex_lock(&down.lock);
        /* The end flag is read before the position. When it is set the position is already 100, so
           the last line printed shows the final value. */
        done = down.ended;
        const int failed = down.failed;
        pthread_mutex_unlock(&down.lock);
        if (failed) die("download: stream state %d: %s", down.state, down.stateText);
        check(NORIX_SDK_GetDownloadPos(play, &pos), "NORIX_SDK_GetDownloadPos");
        /* Prints only changes, plus the final position even when it was shown before. */
        if (pos != shown || done) printf("  download: %u%%\n", shown = pos);
    }
    /* Taken before the stop, so closing the files does not count in the download rate. */
    const double downloadMs = nowMs() - down.startMs;
    /* The stop closes the record file and its index, so the size is read only afterwards. */
    check(NORIX_SDK_StopDownload(play), "NORIX_SDK_StopDownload");
    FILE* data = fopen(zrmd, "rb");
    if (!data || fseek(data, 0, SEEK_END) != 0) die("cannot read %s", zrmd);
    const long bytes = ftell(data);
    fclose(data);
    printf("  download: %ld bytes in %.0f ms\n", bytes, downloadMs);
    remember(zrmd);
    /* Turns the path into that of the index file beside the record, such as ./record.zrmd.index.
       The record's own path was already copied by remember. */
    strncat(zrmd, ".index", sizeof zrmd - strlen(zrmd) - 1);
    remember(zrmd);

    check(NORIX_SDK_Logout(g_user), "NORIX_SDK_Logout");
    /* Cleared so that a failing cleanup does not make die log out a second time. */
    g_user = 0;
    check(NORIX_SDK_Cleanup(), "NORIX_SDK_Cleanup");
    g_initialised = 0;
#ifdef NORIX_DEMO_WITH_X11
    /* The window must remain valid until the streams drawing into it have stopped, so it goes
       after the SDK's cleanup. */
    if (display) {
        XDestroyWindow(display, xwindow);
        XCloseDisplay(display);
    }
#endif

    printf("summary: done in %.1f s: login, %u organisations, %u DVSs, %u cameras, %u alarm inputs, live view (%s), "
           "%u records found, playback with one seek, download, logout\n",
           (nowMs() - g_startMs) / 1000, organisations, dvss, cameras, alarmInputs, headless ? "frames" : "window",
           total);
    for (int i = 0; i < g_fileCount; ++i) printf("summary: file %s\n", g_files[i]);
    printf("summary: login time %.0f ms\n", loginMs);
    printf("summary: time to first picture %.0f ms\n", firstPictureMs);
    /* For example, 2097152 bytes in 4000 ms are 2048 KiB in 4 s, which prints 512 KiB/s. */
    printf("summary: download rate %.0f KiB/s (%ld bytes in %.0f ms)\n", bytes / 1024.0 / (downloadMs / 1000), bytes,
           downloadMs);
    watchFree(&live);
    watchFree(&back);
    watchFree(&down);
    free(orgs);
    free(dvsPage);
    free(camPage);
    free(alarmPage);
    free(records);
    return 0;
}
