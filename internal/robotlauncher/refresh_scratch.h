// The scratch space of a configuration refresh: the new instance document,
// which holds the pilot's credential, and a folder to render it into, both
// in the folder that holds the instance directory and both private.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace talveron::robotlauncher {

// Names of the scratch document and folder begin with this.
inline constexpr std::string_view kRefreshScratchPrefix = ".robot-instance-refresh-";

class RefreshScratch {
 public:
  RefreshScratch() = default;
  RefreshScratch(const RefreshScratch&) = delete;
  RefreshScratch& operator=(const RefreshScratch&) = delete;
  // Removes the document and the folder with everything in it.
  ~RefreshScratch();

  // Creates "<prefix><random>.yaml" in parent holding document, mode 0600,
  // then the empty folder "<prefix><random>", mode 0700. What was made
  // before a failure is still removed when the object goes.
  core::Status Create(const std::string& parent, std::string_view document);

  const std::string& Document() const { return document_; }
  const std::string& Folder() const { return folder_; }

 private:
  std::string document_;
  std::string folder_;
};

}  // namespace talveron::robotlauncher
