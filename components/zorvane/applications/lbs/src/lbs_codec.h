/* The location-service client's request record and its byte work: the
 * request's BER-TLV body and the answer's decoding and digest check. Apart
 * from the service thread and the HTTP exchange, so that the answer's
 * decoding can be driven on its own (the fuzz target does). */
#ifndef LBS_CODEC_H
#define LBS_CODEC_H

#include <stdint.h>

#include "zv_httpc.h"
#include "zv_lbs.h"

namespace lbs {

constexpr int kBodyMax = 2048;
/* Constructed elements nest no deeper in an answer than this: a real one
 * has one level; the limit keeps the walk's stack bounded. */
constexpr int kMaxAnswerDepth = 8;

struct lbs_data_buf {
    uint8_t data[kBodyMax];
    uint8_t *data_ptr;
    int size;
};

struct lbs_client_data_t {
    lbs_client_data_t *list;
    int pdp_cid;
    int sim_id;
    char *host;
    zv_httpc_t http_cli;
    int http_interval_tm;
    lbs_data_buf http_request_buf;
    lbs_data_buf http_response_buf;
    int http_response_code;
    int cell_num;
    int wifi_num;
    lbs_basic_info_t basic_info;
    lbs_auth_info_t auth_info;
    lbs_cell_info_t cell_info[ZV_LBS_MAX_CELLS];
    lbs_wifi_mac_info_t wifi_info[ZV_LBS_MAX_WIFI];
    uint8_t loc_md5[8];
    uint8_t pos_stat;
    lbs_basic_info_t pos_basic;
    uint16_t pos_rand;
    int pos_num;
    lbs_postion_info_t pos_info[ZV_LBS_MAX_POSITIONS];
    uint8_t pos_md5[8];
    zv_lbs_response_callback response_cb;
    void *response_arg;
    int request_sent; /* bytes of the request body handed to HTTP */
    char *date;
};
/* The whole request body into http_request_buf (the request digest into
 * loc_md5 on the way); false above 2048 bytes. */
bool buildRequest(lbs_client_data_t *r);

/* The answer in http_response_buf decoded into the pos_ fields and checked:
 * ZV_LBS_OK with pos_num positions, or the result code that refuses it (a
 * server status, a malformed or too deeply nested answer, a digest that
 * does not match). */
int decodeResponse(lbs_client_data_t *r);

} // namespace lbs

#endif
