/* An application image that uses the porting layer's audio streams, the
 * recorder, tones, PCM and the camera. It plays a WAV stream of its own and
 * follows the player's states, records the board's microphone into a file,
 * plays the recording back (the test finds the microphone's tone on the
 * loudspeaker), plays and stops tones, writes PCM, and runs the camera with
 * a decoder and one capture. */
#include "porting_image.h"
#include "vessik_audio.h"
#include "vessik_camera.h"
#include "vessik_os.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_Semaphore_Create)
IMPORT(Vessik_Semaphore_Acquire)
IMPORT(Vessik_Semaphore_Release)
IMPORT(Vessik_msleep)
IMPORT(Vessik_Audio_Init)
IMPORT(Vessik_Audio_SetVolume)
IMPORT(Vessik_Audio_FilePlayStart)
IMPORT(Vessik_Audio_StreamPlayStart)
IMPORT(Vessik_Audio_StreamPlayStop)
IMPORT(Vessik_Audio_FileRecordStart)
IMPORT(Vessik_Audio_FileRecordStop)
IMPORT(Vessik_Audio_Play_Tone)
IMPORT(Vessik_Audio_Stop_Tone)
IMPORT(Vessik_Audio_Stream_Seek)
IMPORT(Vessik_Audio_Stream_Jump)
IMPORT(Vessik_set_pcm_type)
IMPORT(Vessik_PCM_Open)
IMPORT(Vessik_PCM_Write)
IMPORT(Vessik_PCM_Close)
IMPORT(Vessik_camera_open)
IMPORT(Vessik_camera_close)
IMPORT(Vessik_camera_scandecode_start)
IMPORT(Vessik_camera_scandecode_stop)
IMPORT(Vessik_camera_capture)

#define V(name) CALL(name, __typeof__(&name))

#define RATE 8000
#define SAMPLES 4000 /* half a second */

static uint8_t wav[44 + 2 * SAMPLES];
static int16_t pcm[800];
static uint32_t done_sem;
static volatile int states[8];
static volatile int nstates;
static volatile int decoded;
static volatile uint32_t plane_w, plane_h;
static volatile int captured;
static volatile uint32_t capture_w;

/* A square wave of `hz`: no sine table in a freestanding image. */
static int16_t square(uint32_t i, uint32_t hz) { return ((i * 2 * hz / RATE) & 1) ? -8000 : 8000; }

static void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static void make_wav(uint32_t hz)
{
    static const char head[] = "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\0\0\0\0\0\0\0\0\x02\0\x10\0data";
    copy_bytes(wav, head, 40);
    put32(wav + 4, 36 + 2 * SAMPLES);
    put32(wav + 24, RATE);
    put32(wav + 28, RATE * 2);
    put32(wav + 40, 2 * SAMPLES);
    for (uint32_t i = 0; i < SAMPLES; i++) {
        const int16_t v = square(i, hz);
        wav[44 + 2 * i] = (uint8_t)v;
        wav[45 + 2 * i] = (uint8_t)((uint16_t)v >> 8);
    }
}

static int on_play(char *data, int len, int state)
{
    (void)data;
    (void)len;
    if (nstates < 8)
        states[nstates++] = state;
    if (state == 2 || state == -1)
        V(Vessik_Semaphore_Release)(done_sem);
    return 0;
}

static int on_record(char *data, int len, int state)
{
    (void)data;
    (void)len;
    (void)state;
    return 0;
}

static void on_decode(uint8_t *plane, uint32_t w, uint32_t h)
{
    (void)plane;
    plane_w = w;
    plane_h = h;
    decoded++;
}

static void on_save(uint16_t *frame, uint32_t w, uint32_t h)
{
    (void)frame;
    (void)h;
    capture_w = w;
    captured++;
}

static volatile int tone_rc;
static volatile int tone_stop_rc;
static volatile int32_t tone_id;
static uint32_t tone_sem;

static void tone_thread(void *argv)
{
    (void)argv;
    tone_rc = V(Vessik_Audio_Play_Tone)(tone_id, 5);
    V(Vessik_Semaphore_Release)(tone_sem);
}

/* The tone's result once Vessik_Audio_Stop_Tone ended it; 9 when it did not end. */
static int play_tone_stopped(int32_t tone)
{
    tone_id = tone;
    tone_rc = 9;
    Vessik_ThreadAttr attr = {"img_tone", 8192, 100, tone_thread, 0};
    V(Vessik_Thread_Create)(&attr);
    V(Vessik_msleep)(300);
    tone_stop_rc = V(Vessik_Audio_Stop_Tone)();
    return V(Vessik_Semaphore_Acquire)(tone_sem, 5000) == 0 ? tone_rc : 9;
}

static void audio(void)
{
    tone_sem = V(Vessik_Semaphore_Create)(1, 0);
    done_sem = V(Vessik_Semaphore_Create)(4, 0);
    V(Vessik_Audio_Init)();
    int set = -1;
    for (int i = 0; i < 200 && set != 0; i++) {
        set = V(Vessik_Audio_SetVolume)(1, 9);
        if (set != 0)
            V(Vessik_msleep)(100);
    }
    /* The stream's states go to the last file playback's callback. */
    const int missing = V(Vessik_Audio_FilePlayStart)("UFS:none.wav", 1, on_play);
    make_wav(1000);
    nstates = 0;
    const int bad_format = V(Vessik_Audio_StreamPlayStart)(8, wav, sizeof wav, 1, 2, 0);
    const int stream = V(Vessik_Audio_StreamPlayStart)(2, wav, sizeof wav, 1, 2, 0);
    const int stream_done = stream == 0 && V(Vessik_Semaphore_Acquire)(done_sem, 20000) == 0;
    /* A finished player holds the audio device until stopped. */
    const int stream_stop = V(Vessik_Audio_StreamPlayStop)();
    REPORT("media volume=%d missing=%d bad_format=%d stream=%d stream_done=%d stream_first=%d stream_last=%d "
           "stream_stop=%d",
           set, missing, bad_format, stream, stream_done, nstates > 0 ? states[0] : 9,
           nstates > 0 ? states[nstates - 1] : 9, stream_stop);

    /* A tone plays in its caller for 100 s unless stopped from elsewhere. */
    const int tone = play_tone_stopped(16);
    const int tone_stop = tone_stop_rc;
    const int dtmf = play_tone_stopped(5);
    const Vessik_JumpInfoStruct jump = V(Vessik_Audio_Stream_Jump)(3, 0);
    REPORT("media tone=%d tone_stop=%d dtmf=%d tone_bad=%d seek=%d jump=%u,%u pcm_type_bad=%d", tone, tone_stop,
           dtmf, V(Vessik_Audio_Play_Tone)(17, 5), (int)V(Vessik_Audio_Stream_Seek)(3), jump.bytenow, jump.ofs,
           V(Vessik_set_pcm_type)(4, 0));

    const int pcm_type = V(Vessik_set_pcm_type)(1, 0);
    Vessik_PCM_CONFIG_T cfg = {1, RATE, 2};
    Vessik_PCM_HANDLE h = V(Vessik_PCM_Open)(&cfg, 0x08);
    for (uint32_t i = 0; i < 800; i++)
        pcm[i] = square(i, 500);
    int written = 0;
    for (int i = 0; h != 0 && i < 5; i++)
        written += V(Vessik_PCM_Write)(h, pcm, sizeof pcm);
    const int pcm_close = h != 0 ? V(Vessik_PCM_Close)(h) : -9;
    REPORT("media pcm_type=%d pcm_open=%d pcm_written=%d pcm_close=%d pcm_stale=%d pcm_made_up=%d", pcm_type,
           h != 0, written, pcm_close, V(Vessik_PCM_Write)(h, pcm, 2), V(Vessik_PCM_Close)((void *)pcm));

    /* The microphone (the test's mic.wav) into a file, then played back. */
    Vessik_AudRecordConfig rec = {1, RATE, 0, {0, {0, 0}}, {0, {0, 0}}};
    Vessik_AUDRecordInitStruct init = {&rec, 2, 1, on_record};
    const int rec_bad = V(Vessik_Audio_FileRecordStart)("UFS:rec.wav", 0);
    const int rec_start = V(Vessik_Audio_FileRecordStart)("UFS:rec.wav", &init);
    V(Vessik_msleep)(1500);
    const int rec_stop = V(Vessik_Audio_FileRecordStop)();
    nstates = 0;
    const int play = V(Vessik_Audio_FilePlayStart)("UFS:rec.wav", 1, on_play);
    const int play_done = play == 0 && V(Vessik_Semaphore_Acquire)(done_sem, 20000) == 0;
    REPORT("media rec_bad=%d rec_start=%d rec_stop=%d play=%d play_done=%d", rec_bad, rec_start, rec_stop, play,
           play_done);
}

static void camera(void)
{
    Vessik_CAMConfig cfg = {0, 320, 240, 1, 0, 1, 160, 120, on_decode, on_save};
    const int open = V(Vessik_camera_open)(&cfg);
    const int again = V(Vessik_camera_open)(&cfg);
    V(Vessik_camera_scandecode_start)();
    const int capture = V(Vessik_camera_capture)();
    for (int i = 0; i < 50 && (decoded < 2 || captured < 1); i++)
        V(Vessik_msleep)(200);
    V(Vessik_camera_scandecode_stop)();
    const int close = V(Vessik_camera_close)();
    const int reopen = V(Vessik_camera_open)(&cfg);
    V(Vessik_msleep)(600); /* the camera thread sets the sensor up */
    const int reclose = V(Vessik_camera_close)();
    REPORT("media cam_open=%d cam_again=%d cam_capture=%d decoded=%d plane=%ux%u captured=%d capture_w=%u "
           "cam_close=%d cam_reopen=%d cam_reclose=%d",
           open, again, capture, decoded >= 2, plane_w, plane_h, captured, capture_w, close, reopen, reclose);

    /* The sensor's full size: its frames take four times as long to move. */
    Vessik_CAMConfig vga = {0, 640, 480, 1, 0, 0, 0, 0, on_decode, on_save};
    decoded = 0;
    plane_w = plane_h = 0;
    const int vga_open = V(Vessik_camera_open)(&vga);
    V(Vessik_camera_scandecode_start)();
    for (int i = 0; i < 50 && decoded < 2; i++)
        V(Vessik_msleep)(200);
    V(Vessik_camera_scandecode_stop)();
    const int vga_close = V(Vessik_camera_close)();
    REPORT("media vga_open=%d vga_decoded=%d vga_plane=%ux%u vga_close=%d", vga_open, decoded >= 2, plane_w, plane_h,
           vga_close);
}

static void main_thread(void *argv)
{
    (void)argv;
    audio();
    camera();
    REPORT("media done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_media", 16384, 100, main_thread, 0};
    V(Vessik_Thread_Create)(&main_attr);
}
