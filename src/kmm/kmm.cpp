// The scheme's installation: reading the control definitions and handing them to the runtime.
#include "kmm/kmm.h"

#include <boost/json.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "imap/imap.h"
#include "kmm/kmm_cfg.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_KMM;

namespace {

struct KmmContext {
  // Taken before the input mapping lock, never after it.
  std::recursive_mutex lock;
  std::vector<std::unique_ptr<KmmControl>> controls;
};

KmmContext& kmm() {
  static KmmContext* context = new KmmContext();  // lives as long as the runtime objects made from it
  return *context;
}

// The scheme file's controls; a control of an unknown type is left out, any other error is raised.
std::vector<std::unique_ptr<KmmControl>> kmmReadControls(const std::string& path) {
  const boost::json::value scheme = xjsonReadFromFile(path);
  std::vector<std::unique_ptr<KmmControl>> controls;
  for (const boost::json::value& control : scheme.at("GameControls").as_array()) {
    if (auto c = KmmControl::fromJson(control)) controls.push_back(std::move(c));
  }
  return controls;
}

}  // namespace

void kmmOnActivityDisplayed(const std::string& package) {
  KmmContext& k = kmm();
  std::lock_guard<std::recursive_mutex> lock(k.lock);
  const char* path = std::getenv("LKV_KMM_SCHEME");
  std::vector<std::unique_ptr<KmmControl>> controls;
  if (path && *path) {
    try {
      controls = kmmReadControls(path);
    } catch (const std::exception& e) {
      XLOGF_E("{}: failed to parse cfg file: filename {}, exc {}", "kmmCfgLoadForPackage", path, e.what());
      return;
    }
  }
  std::vector<ImapControl*> installed;
  for (auto& c : controls) installed.push_back(c->getImapControl());
  imapSetControls(installed, package);
  // Only now is no runtime object left that points into the old definitions.
  k.controls.swap(controls);
  XLOG_I("%s: %zu controls installed for %s", __func__, k.controls.size(), package.c_str());
}
