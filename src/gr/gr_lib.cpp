// Loading the renderer library and starting it on the render window.
#include "conf/conf.h"
#include "gr/gr.h"
#include "gr/gr_published.h"
#include "xpl/xpl.h"

// Turns two instance settings into a running renderer: one picks the library, the other the
// renderer type. The shared function table has to be filled and published before it is used here,
// and the display settings go in only after the renderer's init returned 0.
static constexpr int kLogTag = XLOG_TAG_GR;

GrRendererType grGetRendererType(const std::string& renderer) {
  if (renderer == "gl") return 1;
  if (renderer == "dx9") return 2;
  if (renderer == "dx11") return 3;
  if (renderer == "dx") return 4;
  if (renderer == "vlcn") return 5;
  return 1;
}

int grLibInit(void* window, int32_t x, int32_t y, uint32_t width, uint32_t height, const std::string& vmName,
              const std::string& suffix, ImgdCallbacks* imgd, TmapGlHooks* tmap) {
  const std::string engine = confGetInstanceString("graphics_engine");
  const std::string renderer = confGetInstanceString("graphics_renderer");
  std::string libName;
  if (engine == "pga") {
    libName = "KV-Opengl-Native";
  } else if (engine == "aga") {
    libName = "libOpenglRender";
  } else {
    XLOG_E("Unknown graphics engine %s", engine.c_str());
    return -1;
  }
  // Xlib never unloads: the renderer's threads run its code until the process ends.
  Xlib lib(libName + ".dll");
  auto apiInit = reinterpret_cast<GrApiInitFn>(lib.resolve(kGrApiInitSymbol));
  if (!apiInit) {
    XLOG_E("Entry point grApiInit not found in %s", libName.c_str());
    return -1;
  }
  GrApi* api = grGetApi();
  apiInit(api, imgd, tmap, xlogGetLogger());
  // Has to follow apiInit: the release store pairs with the acquire in grApiPublished, so a thread
  // that reads true also sees the filled entries.
  grPublishApi();
  const GrRendererType type = grGetRendererType(renderer);
  const std::string name = vmName + "_" + suffix;
  // A non-zero result goes back to the caller unchanged and the settings below are skipped; the
  // table stays published even then.
  if (const int r = api->init(window, x, y, static_cast<int32_t>(width), static_cast<int32_t>(height), type,
                              name.c_str());
      r != 0)
    return r;
  api->enableFpsDisplay(confGetInstanceBool("enable_fps_display"));
  api->enableVsync(confGetInstanceBool("enable_vsync"));
  api->setAstcDecodingMode(confGetInstanceString("astc_decoding_mode").c_str());
  return 0;
}
