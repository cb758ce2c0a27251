// The catalog of robot runtime bundles: the bundles that can run a robot,
// in registration order, and the choice of the one bundle for a robot's
// model, backend and backend profile.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/robotruntime/bundle.h"
#include "internal/robotruntime/records/virtual_robot.h"
#include "pkg/core/error.h"
#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::robotruntime {

class Catalog {
 public:
  Catalog() = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // A catalog of bundles, registered in order; the first refusal is
  // returned.
  static core::Result<std::unique_ptr<Catalog>> New(const std::vector<Bundle>& bundles);

  // Adds a bundle. Refused: a blank name or version, a blank field of the
  // match key, and a bundle equal in name, version and key to one already
  // registered. The same name and version with another key is allowed.
  core::Status Register(const Bundle& bundle) EXCLUDES(mu_);

  // The one bundle whose key equals key exactly. ErrBundleNotFound when
  // none does, ErrBundleAmbiguous when several do.
  core::Result<Bundle> Resolve(const MatchKey& key) const EXCLUDES(mu_);
  // Resolve of the descriptor's key.
  core::Result<Bundle> ResolveDescriptor(const VirtualRobotDescriptor& descriptor) const EXCLUDES(mu_);

  // The registered bundles, in registration order.
  std::vector<Bundle> Bundles() const EXCLUDES(mu_);

 private:
  mutable core::SharedMutex mu_;
  std::vector<Bundle> bundles_ GUARDED_BY(mu_);  // only grows
};

// Reads every file named exactly "bundle.yaml" under dir (folders before
// their contents, entries in byte order) and builds the catalog of their
// backend profiles. One unreadable folder or file, or one invalid manifest,
// fails the whole load; so does a tree without any backend profile.
core::Result<std::unique_ptr<Catalog>> LoadCatalog(const std::string& dir);

}  // namespace talveron::robotruntime
