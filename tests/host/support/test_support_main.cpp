/*
 * Checks the start-up choices of the support program as plain values, without opening a window:
 * which renderers to try, when to repaint and what the error box says.
 */
#include "host/support/support_main.h"

#include <gtest/gtest.h>

#include "host/support/support_window.h"
#include "tests/support/scratch.h"

namespace tarvo {
namespace {

TEST(RendererPlan, FollowsTheVariableExactly) {
  const RendererPlan both{{Renderer::Gpu, Renderer::Gl}, false};
  // Only the exact lower-case words count; "GL", an empty value and unknown names fall back to
  // trying Gpu, then Gl.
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

TEST(RepaintPlan, FromTheRequestedDelay) {
  using P = RepaintPlan;
  // A delay of 3600 s or more counts as no timer at all, so 3599 still waits and 3600 is left to
  // input.
  const std::vector<std::pair<std::optional<double>, RepaintPlan>> cases = {
      {0.0, {P::Now}},          {0.2, {P::After, 0.2}},   {0.4, {P::After, 0.4}},
      {3599.0, {P::After, 3599.0}}, {3600.0, {P::OnInput}}, {std::nullopt, {P::OnInput}},
  };
  for (const auto& [delay, plan] : cases) EXPECT_EQ(plan_repaint(delay), plan) << delay.value_or(-1);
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
