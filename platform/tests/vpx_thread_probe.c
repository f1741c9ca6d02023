/* Opens a VP8 encoder for 640 x 480 the way the web engine configures it (two
 * threads from 640 pixels of width on) and prints how many threads the process
 * gained and the thread count the encoder was given: "<added> <g_threads>". */
#include <dirent.h>
#include <stdio.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

static int thread_count(void) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == NULL) return -1;
  for (struct dirent* e; (e = readdir(d)) != NULL;)
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

int main(void) {
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return 2;
  cfg.g_w = 640;
  cfg.g_h = 480;
  cfg.g_threads = 2;
  cfg.rc_target_bitrate = 550;
  cfg.g_lag_in_frames = 0;
  const int before = thread_count();
  vpx_codec_ctx_t codec;
  if (vpx_codec_enc_init(&codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return 3;
  const int added = thread_count() - before;
  if (vpx_codec_enc_config_set(&codec, &cfg) != VPX_CODEC_OK) return 4;
  printf("%d %u\n", added, cfg.g_threads);
  vpx_codec_destroy(&codec);
  return 0;
}
