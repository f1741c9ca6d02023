/* Loaded into the web engine's processes (LD_PRELOAD): every VPx encoder the
 * engine opens runs on one thread.
 *
 * The engine gives its software VP8 encoder two threads from 640 pixels of
 * width on. libvpx then keeps the rows of the two threads in step by spinning
 * (a pause loop, no sleep): for a live 640 x 480 camera at 30 frames per
 * second that waiting is about a quarter of the encoder's CPU on an idle
 * machine, and more than the encoding itself on a busy one. One thread encodes
 * that camera well within real time. The engine offers no setting for this, so the
 * encoder's configuration is adjusted on its way into libvpx.
 *
 * Only the first two fields of vpx_codec_enc_cfg_t are touched (g_usage,
 * g_threads); their order has not changed since the first encoder ABI. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

struct enc_cfg_head {
  unsigned int g_usage;
  unsigned int g_threads;
};

typedef int (*init_fn)(void* ctx, void* iface, struct enc_cfg_head* cfg, long flags, int ver);
typedef int (*config_set_fn)(void* ctx, struct enc_cfg_head* cfg);

static void one_thread(struct enc_cfg_head* cfg) {
  /* The configuration belongs to the caller, which reuses it for later
     reconfigurations; it stays one thread then as well. */
  if (cfg != NULL && cfg->g_threads > 1) cfg->g_threads = 1;
}

__attribute__((visibility("default"))) int vpx_codec_enc_init_ver(void* ctx, void* iface, struct enc_cfg_head* cfg,
                                                                  long flags, int ver) {
  static init_fn real;
  if (real == NULL) real = (init_fn)dlsym(RTLD_NEXT, "vpx_codec_enc_init_ver");
  if (real == NULL) return 8; /* VPX_CODEC_INVALID_PARAM */
  one_thread(cfg);
  return real(ctx, iface, cfg, flags, ver);
}

__attribute__((visibility("default"))) int vpx_codec_enc_config_set(void* ctx, struct enc_cfg_head* cfg) {
  static config_set_fn real;
  if (real == NULL) real = (config_set_fn)dlsym(RTLD_NEXT, "vpx_codec_enc_config_set");
  if (real == NULL) return 8;
  one_thread(cfg);
  return real(ctx, cfg);
}
