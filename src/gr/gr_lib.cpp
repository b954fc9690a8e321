// Loading the renderer library and starting it on the render window.
#include "gr/gr.h"

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_GR;

GrRendererType grGetRendererType(const std::string& renderer) {
  if (renderer == "dx9") return 2;
  if (renderer == "dx11") return 3;
  if (renderer == "dx") return 4;
  if (renderer == "vlcn") return 5;
  return 1;
}

int grLibInit(void* renderWindow, int32_t x, int32_t y, int32_t width, int32_t height, const std::string& instanceName,
              const std::string& mode, ImgdCallbacks* imgd, TmapGlHooks* tmap) {
  // Loaded once and kept for the life of the process: the renderer's threads run its code to the end.
  static Xlib* lib = new Xlib("KV-Opengl-Native.dll");
  auto init = reinterpret_cast<GrApiInitFn>(lib->resolve(kGrApiInitSymbol));
  if (!init) {
    XLOG_E("%s: renderer library not loaded or without %s", __func__, kGrApiInitSymbol);
    return XERR_NOENT;
  }
  GrApi* api = grGetApi();
  init(api, imgd, tmap, xlogGetLogger());
  if (api->init) {
    const int rc = api->init(renderWindow, x, y, width, height, grGetRendererType("gl"), instanceName.c_str());
    if (rc != 0) {
      XLOG_E("%s: renderer init failed: err %d", __func__, rc);
      return rc;
    }
  }
  XLOGF_I("{}: renderer started for {} ({}x{}, {})", __func__, instanceName, width, height, mode);
  return 0;
}
