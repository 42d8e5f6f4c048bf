/* The open A2DP sink and AVRCP controller API: music a phone streams to the
 * module is played through a pipe player on the "bt audio" task, the
 * phone's absolute volume is followed, and the application drives play,
 * pause, previous, next, volume and disconnect. Events 300..304 (A2DP) and
 * 400..402 (AVRCP) carry a zv_bt_a2dp_event_info_t / zv_bt_avrcp_event_info_t
 * payload {state, addr}. */
#ifndef ZV_BT_A2DP_H
#define ZV_BT_A2DP_H

#include <stdbool.h>
#include <stdint.h>

#include "audio_player.h"
#include "bt_a2dp.h"
#include "bt_avrcp.h"
#include "osi_pipe.h"
#include "zv_bt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ZV_BTA2DP_MODE_NORMAL = 0,
    ZV_BTA2DP_MODE_ALLOW_INT = 1,
} zv_bta2dp_mode_e;

typedef struct {
    uint8_t mode; /* zv_bta2dp_mode_e */
} zv_bt_a2dp_audio_cfg_t;

typedef enum {
    ZORV_BTA2DP_CONNECTION_STATE_DISCONNECTED = 0,
    ZORV_BTA2DP_CONNECTION_STATE_CONNECTING = 1,
    ZORV_BTA2DP_CONNECTION_STATE_CONNECTED = 2,
    ZORV_BTA2DP_CONNECTION_STATE_DISCONNECTING = 3,
} zorv_bta2dp_connection_state_e;

typedef enum {
    BTAVRCP_CONNECTION_STATE_DISCONNECTED = 0,
    BTAVRCP_CONNECTION_STATE_CONNECTING = 1,
    BTAVRCP_CONNECTION_STATE_CONNECTED = 2,
    BTAVRCP_CONNECTION_STATE_DISCONNECTING = 3,
} btavrcp_connection_state_t;

/* Bit positions in zv_bt_protocol_connect_state. */
typedef enum {
    BT_SWITCH_POS = 0,
    BT_AVRCP_POS = 1,
    BT_A2DP_POS = 2,
    BT_HFP_POS = 3,
    BT_SPP_POS = 4,
    BT_GATT_POS = 5,
} BT_PROTOCOL_POSTION;

typedef enum {
    BT_AVRCP_PAUSE = 0,
    BT_AVRCP_START = 1, /* received packets go to the player */
    BT_AVRCP_PREVI = 2,
    BT_AVRCP_NEXT = 3,
} bt_handle_avrcp_state_t;

typedef enum {
    ZORV_AVRCP_PLAYBACK_STATUS_STOPPED = 0,
    ZORV_AVRCP_PLAYBACK_STATUS_PLAYING = 1,
    ZORV_AVRCP_PLAYBACK_STATUS_PAUSED = 2,
    ZORV_AVRCP_PLAYBACK_STATUS_FWD_SEEK = 3,
    ZORV_AVRCP_PLAYBACK_STATUS_REV_SEEK = 4,
    ZORV_AVRCP_PLAYBACK_STATUS_ERROR = 255,
} ZORV_AVRCP_PLAYBACK_STATUS_e;

typedef struct {
    auStreamFormat_t format;
    auPlayer_t *player;
    osiPipe_t *pipe;         /* 8192 bytes */
    volatile bool is_waiting; /* "bt audio" is writing into the pipe */
} zv_auPipePlayerContext_t;

typedef struct {
    volatile uint8_t state; /* bt_handle_avrcp_state_t */
    uint32_t error_code;
    zv_auPipePlayerContext_t *volatile d;
} zv_a2dp_player_ctrl_t;

typedef struct {
    bt_conn_t *a2dp_conn; /* the peer's classic connection, set when its link comes up */
    uint8_t acl_conn;     /* 1 while that link is up */
    zv_bt_a2dp_audio_cfg_t zv_bt_a2dp_audio_cfg;
} zorv_bt_a2dp_avrcp_ctx_t;

/* Messages of the "bt audio" task. */
#define ZV_BT_AUDIO_MSG_AVRCP_VOLUME 0xA500 /* msg_data: 1 byte, 0..127 */
#define ZV_BT_AUDIO_MSG_A2DP_MEDIA 0xA501   /* msg_data: zv_bt_a2dp_audio_info_tag */
#define ZV_BT_PIPE_SIZE 8192

typedef struct {
    uint16_t msg_id;
    uint16_t reserved;
    void *msg_data; /* owned by the message */
} zv_bt_audio_msg_tag;

typedef struct {
    uint16_t seq_num;
    uint16_t reserved;
    uint32_t length;
    uint8_t *data; /* owned by the record */
} zv_bt_a2dp_audio_info_tag;

extern zorv_bt_a2dp_avrcp_ctx_t zorv_bt_a2dp_avrcp_ctx;
extern zv_a2dp_player_ctrl_t zv_a2dp_player_cb;
extern volatile uint32_t zv_bt_protocol_connect_state;
extern uint32_t zv_audio_sample_rate;
extern uint8_t zv_audio_channel_mod;

/* ZV_BT_NOT_SUPPORTED_ERR in a build without the SBC decoder: there is no
 * sink to play a phone's music then. */
int32_t zv_bt_a2dp_avrcp_init(zv_bt_callback cb);
int32_t zv_bt_a2dp_avrcp_release(void);
void zorv_bt_stack_a2dp_init(void);
void zorv_bt_stack_avrcp_init(void);
int32_t zv_bt_a2dp_disconnect(zv_bt_addr_s addr);
int32_t zv_bt_a2dp_get_addr(zv_bt_addr_s *addr);
int32_t zv_bt_a2dp_avrcp_get_cfg(zv_bt_a2dp_audio_cfg_t *cfg);
zorv_bta2dp_connection_state_e zv_bt_a2dp_connection_state_get(void);
btavrcp_connection_state_t zv_bt_avrcp_connection_state_get(void);
bt_handle_avrcp_state_t zorv_bt_player_state_get(void);
/* Asked by the audio API before local playback starts. */
bool zorv_bt_a2dp_is_allow_play(void);
int32_t zv_bt_avrcp_start(void);
int32_t zv_bt_avrcp_pause(void);
int32_t zv_bt_avrcp_previ(void);
int32_t zv_bt_avrcp_next(void);
int32_t zv_bt_avrcp_play_state_get(ZORV_AVRCP_PLAYBACK_STATUS_e *status);
/* Volume on the API's scale 0..11. */
int32_t zv_bt_avrcp_vol_set(uint32_t vol);
int32_t zv_bt_avrcp_vol_get(uint32_t *vol);
void zorv_set_player_status(ZORV_AVRCP_PLAYBACK_STATUS_e status);
void zv_bt_audio_init(void);
int32_t zv_bt_send_msg_btAud_task(uint16_t msg_id, void *data);
void zorv_bt_a2dp_avrcp_set_acl_state(bt_conn_t *conn, int state);
void zv_set_bt_protocol_state(uint32_t pos, uint32_t on);
uint32_t zv_get_bt_specific_protocol_state(uint32_t pos);

/* The stack's callback records this API registers. */
extern const bt_a2dp_cb_t zv_bta2dp_callbacks;
extern const bt_avrcp_cb_t zv_btavrcp_callbacks;

#ifdef __cplusplus
}
#endif

#endif
