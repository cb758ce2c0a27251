/*
 * Keeps a guarded list of bundles and picks the one whose match key equals the asked key. New
 * fills a catalog through Register, so a whole list and a single addition pass the same checks.
 * Lookups take the shared lock and hand out copies, which stay usable while other threads register
 * more.
 */
#include "internal/robotruntime/catalog.h"

#include "internal/robotruntime/blank.h"
#include "pkg/core/mutex.h"
#include "pkg/core/text.h"

namespace talveron::robotruntime {

namespace {

// Applied to stored and asked keys alike, so a blank field is reported as such and not as a
// missing bundle.
core::Status CheckKey(const MatchKey& key) {
  if (IsBlank(key.robot_model) || IsBlank(key.backend) || IsBlank(key.backend_profile)) {
    return core::Fail("Runtime Bundle 匹配需要 robot_model、backend 和 backend_profile");
  }
  return core::Ok();
}

}  // namespace

core::Result<std::unique_ptr<Catalog>> Catalog::New(const std::vector<Bundle>& bundles) {
  auto catalog = std::make_unique<Catalog>();
  for (const auto& bundle : bundles) {
    if (auto registered = catalog->Register(bundle); !registered) return core::Fail(registered.error());
  }
  return catalog;
}

core::Status Catalog::Register(const Bundle& bundle) {
  if (IsBlank(bundle.name) || IsBlank(bundle.version)) return core::Fail("Runtime Bundle name 和 version 必填");
  if (auto key = CheckKey(bundle.match); !key) return key;
  // The search and the push_back share one exclusive lock; otherwise two threads could both find
  // no duplicate and both add the bundle.
  core::MutexLock lock(mu_);
  for (const auto& known : bundles_) {
    if (known.name == bundle.name && known.version == bundle.version && known.match == bundle.match) {
      return core::Fail("Runtime Bundle " + bundle.name + "@" + bundle.version + " 已注册");
    }
  }
  bundles_.push_back(bundle);
  return core::Ok();
}

core::Result<Bundle> Catalog::Resolve(const MatchKey& key) const {
  if (auto checked = CheckKey(key); !checked) return core::Fail(checked.error());
  std::vector<Bundle> found;
  {
    core::ReaderLock lock(mu_);
    for (const auto& bundle : bundles_) {
      if (bundle.match == key) found.push_back(bundle);
    }
  }
  if (found.size() == 1) return found.front();
  const core::Error& sentinel = found.empty() ? ErrBundleNotFound : ErrBundleAmbiguous;
  // Wrapping the sentinel lets callers test the kind with core::Is while the text also shows the
  // key.
  return core::Fail(core::Error::WrapText(sentinel.Message() + ": " + MatchKeyText(key), sentinel));
}

core::Result<Bundle> Catalog::ResolveDescriptor(const VirtualRobotDescriptor& descriptor) const {
  return Resolve(MatchKeyOf(descriptor));
}

std::vector<Bundle> Catalog::Bundles() const {
  core::ReaderLock lock(mu_);
  return bundles_;
}

}  // namespace talveron::robotruntime
