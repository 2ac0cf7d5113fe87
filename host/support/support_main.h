#pragma once
// The attended support mode's start: its configuration, the shared state,
// the agent when consent is already on record, and the support window with
// the painter that opens (Vulkan, then OpenGL), else a relaunch of the
// program forced to the software renderer, else an error box.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvo {

enum class Renderer { Gpu, Gl };

// Which painters TARVO_RENDERER asks for: "gl" OpenGL alone, "gpu" Vulkan
// alone, "soft" the software window directly, "none" no painter at all
// (straight to the relaunch); anything else, or nothing, both in turn.
struct RendererPlan {
  std::vector<Renderer> native;
  bool software_window = false;  // only for "soft"; no relaunch after it
  bool operator==(const RendererPlan&) const = default;
};
RendererPlan renderer_plan(const std::optional<std::string>& env_value);

// The text of the error box.
std::string ui_error_box_text(const std::string& last_window_error);

// Shows the error message box (caption "Merovia — Soporte remoto"); the
// button pressed is of no interest.
void show_ui_error_box(const std::string& text);

// The copy of the program that the relaunch starts carries this variable, so
// that it goes on writing the support log of the process that could not open
// a window: the reasons for the relaunch are what support staff need to read.
inline constexpr const char* kRelaunchVariable = "TARVO_RELAUNCHED";

// Whether this process is such a copy. The mark is taken out of the
// environment, so nothing started from here inherits it. Call it before any
// other thread exists.
bool take_relaunch_mark();

// Runs the support mode on the main thread: success once the window was
// closed, "error de UI: ..." when no window could be opened.
Status support_main();

}  // namespace tarvo
