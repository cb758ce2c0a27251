// Tools for tests, built from a definition and a function.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/tool/tool.h"

namespace talveron::tool {

using RunFunc = std::function<core::Result<std::string>(const core::Context& ctx, std::string_view args_json)>;

class FuncTool final : public Tool {
 public:
  FuncTool(Definition def, RunFunc run);

  Definition Def() const override;
  core::Result<std::string> Run(const core::Context& ctx, std::string_view args_json) override;

 private:
  Definition def_;
  RunFunc run_;
};

// A definition with the given name and namespace, a description and an
// empty object schema.
Definition TestDefinition(std::string name, std::string namespace_name, core::Duration timeout = {});

// A tool that answers every call with {"ok":true} (or run, when given).
std::shared_ptr<FuncTool> MakeTool(std::string name, std::string namespace_name, RunFunc run = nullptr);

}  // namespace talveron::tool
