#include "host/support/support_main.h"

#include <gtest/gtest.h>

#include "tests/support/scratch.h"

namespace tarvo {
namespace {

TEST(RendererPlan, FollowsTheVariableExactly) {
  const RendererPlan both{{Renderer::Gpu, Renderer::Gl}, false};
  const std::vector<std::pair<std::optional<std::string>, RendererPlan>> cases = {
      {std::nullopt, both},
      {"gl", {{Renderer::Gl}, false}},
      {"gpu", {{Renderer::Gpu}, false}},
      {"soft", {{}, true}},
      {"none", {{}, false}},
      {"GL", both},
      {"Soft", both},
      {"", both},
      {"vulkan", both},
  };
  for (const auto& [value, plan] : cases) EXPECT_EQ(renderer_plan(value), plan) << value.value_or("<sin valor>");
}

TEST(UiErrorBox, NamesTheErrorAndTheLog) {
  test::ScopedEnv env;
  env.set("TEMP", "/tmp/caja").set("TMP", "/tmp/caja").set("TMPDIR", "/tmp/caja");
  const std::string text = ui_error_box_text("; relanzar: sin programa");
  EXPECT_TRUE(text.starts_with("No se pudo abrir la ventana de Soporte.\n\n; relanzar: sin programa\n\nDetalle en:\n"))
      << text;
  EXPECT_TRUE(text.ends_with("tarvo-soporte.log")) << text;
}

}  // namespace
}  // namespace tarvo
